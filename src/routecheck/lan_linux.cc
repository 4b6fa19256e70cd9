// The local networks of an interface, from the kernel's address list (getifaddrs).

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "routecheck/routecheck.h"

namespace skiffgate::routecheck {

namespace {

// The address of a sockaddr of either family; invalid for anything else.
base::Addr sockAddr(const sockaddr* sa) {
  if (sa == nullptr) return base::Addr();
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return base::Addr::From4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return base::Addr::From16(b);
  }
  return base::Addr();
}

// The length of a contiguous mask; -1 for a mask with holes.
int maskBits(const base::Addr& mask) {
  int bits = 0;
  bool ended = false;
  for (uint8_t b : mask.Bytes()) {
    for (int i = 7; i >= 0; i--) {
      bool set = (b >> i) & 1;
      if (set && ended) return -1;
      if (set) bits++;
      else ended = true;
    }
  }
  return bits;
}

}  // namespace

std::vector<base::Prefix> LAN(const std::string& iface) {
  std::vector<base::Prefix> out;
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (struct ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || iface != ifa->ifa_name) continue;
    base::Addr a = sockAddr(ifa->ifa_addr);
    base::Addr mask = sockAddr(ifa->ifa_netmask);
    if (!a.IsValid() || !mask.IsValid() || mask.BitLen() != a.BitLen()) continue;
    if (a.Is4In6() || a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
    int bits = maskBits(mask);
    if (bits < 0 || bits == a.BitLen()) continue;
    out.push_back(base::Prefix(a, bits).Masked());
  }
  ::freeifaddrs(all);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace skiffgate::routecheck
