// osSys on Linux: /dev/net/tun, rtnetlink, systemd-resolved and SO_BINDTODEVICE.

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

#include "desktop/sys.h"
#include "ifconfig/ifconfig.h"

namespace skiffgate::desktop {

// Carries out the host's system operations by handing nearly all of them straight to ifconfig,
// sysdns and client, whose errors come back unchanged. Two methods do work of their own: OnLink
// compares an address with the interface's subnets, and OpenDevice creates a device and configures
// it step by step. No state is kept between calls, so a caller that removes a route or reverts DNS
// has to name the same device, prefix and gateway again.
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
  auto own = ifconfig::InterfaceAddrs(iface);
  if (!own.ok()) return false;
  for (const base::Prefix& p : *own) {
    // A single address is no subnet.
    if (p.Bits() < p.addr().BitLen() && p.Masked().Contains(a)) return true;
  }
  return false;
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
  // The kernel picks the number, so a request for "utun%d" may yield utun3; the steps below need
  // this real name, not the requested one.
  const std::string dn = dev->Name();
  base::Error err = ifconfig::SetMTU(dn, mtu);
  // The loop tests err first, so a failed MTU or address skips the remaining steps and err keeps
  // the first failure. The device comes up only after its MTU and all addresses are set.
  for (size_t i = 0; !err && i < addrs.size(); i++) err = ifconfig::AddAddr(dn, addrs[i]);
  if (!err) err = ifconfig::SetUp(dn);
  // The device is closed here so that a half-configured one never reaches the caller, who gets the
  // error of the failed step.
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
