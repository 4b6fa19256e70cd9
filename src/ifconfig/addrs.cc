// The addresses of an interface with their prefix lengths, from the kernel's address list
// (getifaddrs works the same on Linux and macOS).

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "ifconfig/ifconfig.h"

namespace skiffgate::ifconfig {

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

// The length of a contiguous netmask; -1 when it has holes.
int maskLen(const base::Addr& mask) {
  int n = 0;
  bool ended = false;
  for (uint8_t byte : mask.Bytes()) {
    for (int i = 7; i >= 0; i--) {
      bool bit = (byte >> i) & 1;
      if (bit && ended) return -1;
      if (bit) n++;
      else ended = true;
    }
  }
  return n;
}

}  // namespace

base::Result<std::vector<base::Prefix>> InterfaceAddrs(std::string_view iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Errorf("ifconfig: addresses of {}: {}", iface,
                        base::ErrnoError("getifaddrs", errno));
  }
  std::vector<base::Prefix> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr || iface != i->ifa_name) continue;
    base::Addr own = sockAddr(i->ifa_addr);
    base::Addr mask = sockAddr(i->ifa_netmask);
    if (!own.IsValid() || !mask.IsValid() || own.BitLen() != mask.BitLen()) continue;
    int bits = maskLen(mask);
    if (bits < 0) continue;
    out.push_back(base::Prefix(own, bits));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace skiffgate::ifconfig
