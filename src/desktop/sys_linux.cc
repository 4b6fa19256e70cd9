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
#include "ifconfig/rtnl_linux.h"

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

// A route to a whole prefix through a gateway on a physical interface (native rules send
// direct exceptions there); ifconfig's host routes take single addresses only. An existing route
// is replaced; a missing one on delete is no error.
base::Error gatewayRoute(bool add, const base::Prefix& dst, const base::Addr& gateway,
                         std::string_view iface) {
  const base::Addr gw = gateway.IsValid() ? gateway.Unmap() : gateway;
  const std::string op = fmt::format("{} route {} via {} on {}", add ? "add" : "delete",
                                     dst.Masked().String(),
                                     gw.IsValid() ? gw.String() : "the interface", iface);
  auto fail = [&](const base::Error& e) { return base::Errorf("ifconfig: {}: {}", op, e); };
  if (!dst.IsValid() || dst.addr().Is4In6() || !dst.addr().Zone().empty()) {
    return fail(base::Errorf("invalid prefix {}", dst.String()));
  }
  if (gw.IsValid() && gw.BitLen() != dst.addr().BitLen()) {
    return fail(base::Error::New("gateway and destination differ in family"));
  }
  const std::string name(iface);
  const unsigned idx = name.empty() || name.size() >= IFNAMSIZ ? 0 : ::if_nametoindex(name.c_str());
  if (idx == 0) return fail(base::ErrnoError("", ENODEV));
  ifconfig::rtnlConn c;
  if (base::Error e = c.Open()) return fail(e);
  ifconfig::rtnlRequest req =
      add ? ifconfig::routeRequest(RTM_NEWROUTE, NLM_F_REPLACE, static_cast<int>(idx), dst, gw)
          : ifconfig::routeRequest(RTM_DELROUTE, 0, static_cast<int>(idx), dst, gw);
  base::Error e = c.Exec(req);
  if (e && !add && base::IsErrno(e, ESRCH)) return {};
  if (e) return fail(e);
  return {};
}

}  // namespace

base::Error osSys::AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                                std::string_view iface) {
  if (!dst.IsSingleIP()) return gatewayRoute(true, dst, gateway, iface);
  return ifconfig::AddHostRoute(dst, gateway, iface);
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
  if (!dst.IsSingleIP()) return gatewayRoute(false, dst, gateway, iface);
  return ifconfig::DeleteHostRoute(dst, gateway, iface);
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
