// osSys on Linux: /dev/net/tun, rtnetlink, systemd-resolved and SO_BINDTODEVICE.

#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "desktop/sys.h"
#include "ifconfig/ifconfig.h"

namespace skiffgate::desktop {

namespace {

// The address of a socket address of either family; the invalid address for anything else.
base::Addr sockAddr(const sockaddr* sa) {
  if (sa == nullptr) return {};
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
  return {};
}

// The length of a contiguous netmask; -1 when it is not one.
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

base::Error osSys::AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                                std::string_view iface) {
  return ifconfig::AddHostRoute(dst, gateway, iface);
}

base::Error osSys::AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                   std::string_view iface) {
  return ifconfig::AddGatewayRoute(dst, gateway, iface);
}

base::Error osSys::AddRoute(std::string_view iface, const base::Prefix& prefix) {
  return ifconfig::AddRoute(iface, prefix);
}

sysdns::Applied osSys::ApplyDNS(std::string_view device, const sysdns::Config& config) {
  return sysdns::Apply(device, config.Servers, config.Domains, config.Search);
}

base::Result<client::Control> osSys::Bind(std::string_view iface) {
  return client::BindToInterface(iface);
}

base::Result<base::Addr> osSys::DefaultGateway(bool ipv6, std::string_view iface) {
  return ifconfig::DefaultGateway(ipv6, iface);
}

base::Result<std::string> osSys::DefaultInterface(bool ipv6, std::string_view exclude) {
  return ifconfig::DefaultInterface(ipv6, exclude);
}

base::Error osSys::DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                                   std::string_view iface) {
  return ifconfig::DeleteHostRoute(dst, gateway, iface);
}

base::Error osSys::DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                      std::string_view iface) {
  return ifconfig::DeleteGatewayRoute(dst, gateway, iface);
}

base::Error osSys::DeleteRoute(std::string_view iface, const base::Prefix& prefix) {
  return ifconfig::DeleteRoute(iface, prefix);
}

bool osSys::OnLink(std::string_view iface, const base::Addr& addr) {
  const base::Addr a = addr.Unmap().WithZone("");
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool on = false;
  for (ifaddrs* i = list; i != nullptr && !on; i = i->ifa_next) {
    if (i->ifa_name == nullptr || iface != i->ifa_name) continue;
    base::Addr own = sockAddr(i->ifa_addr);
    base::Addr mask = sockAddr(i->ifa_netmask);
    if (!own.IsValid() || !mask.IsValid() || own.BitLen() != mask.BitLen()) continue;
    int bits = maskLen(mask);
    if (bits < 0 || bits >= own.BitLen()) continue;  // a single address is no subnet
    on = base::Prefix(own, bits).Masked().Contains(a);
  }
  ::freeifaddrs(list);
  return on;
}

base::Result<tun::DevicePtr> osSys::OpenDevice(std::string_view name, int queues, int mtu,
                                               const std::vector<base::Prefix>& addrs) {
  // "utun" is the next free unit, as on macOS; the kernel fills in the number for "%d".
  std::string ask = name.empty() || name == "utun" ? "utun%d" : std::string(name);
  base::Result<tun::Opened> opened = tun::OpenDevice(ask, queues);
  if (!opened.ok()) {
    return base::Errorf("creating TUN device {}: {}", name.empty() ? "utun" : name,
                        opened.error());
  }
  tun::DevicePtr dev = std::move(opened->device);
  const std::string dn = dev->Name();
  base::Error err = ifconfig::SetMTU(dn, mtu);
  for (size_t i = 0; !err && i < addrs.size(); i++) err = ifconfig::AddAddr(dn, addrs[i]);
  if (!err) err = ifconfig::SetUp(dn);
  if (err) {
    dev->Close();
    return err;
  }
  return dev;
}

base::Error osSys::ReplaceRoute(std::string_view iface, const base::Prefix& prefix) {
  return ifconfig::ReplaceRoute(iface, prefix);
}

base::Error osSys::RevertDNS(std::string_view device) { return sysdns::Revert(device); }

base::Result<std::vector<std::string>> osSys::RouteInterfaces(const base::Prefix& prefix) {
  return ifconfig::RouteInterfaces(prefix);
}

}  // namespace skiffgate::desktop
