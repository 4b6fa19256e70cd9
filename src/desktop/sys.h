#pragma once
// The system operations the desktop host works through, and osSys, their implementation on the
// running operating system: TUN devices (tun), interface and route configuration (ifconfig), the
// system DNS (sysdns) and binding sockets to a physical interface (client). Tests put a recording
// fake in its place.
//
// osSys keeps no state: every call opens what it needs and closes it again, so one osSys may be
// shared by every host of the process and called from any thread.
//
// A sys is also the route table that native rules are applied with (native::Router), so the
// host's native routes go through the same seam as everything else it changes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "client/dialer.h"
#include "native/native.h"
#include "sysdns/sysdns.h"
#include "tun/tun.h"

namespace skiffgate::desktop {

class sys : public native::Router {
 public:
  ~sys() override = default;

  // A route to one address (the server, a /32 or /128) through a gateway on a physical
  // interface; the empty gateway: through the interface itself.
  virtual base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                                   std::string_view iface) = 0;
  // A route to a whole prefix (a direct exception of native rules) through a gateway on a
  // physical interface; an existing one is replaced.
  base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                              std::string_view iface) override = 0;
  base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) override = 0;
  // Hands the configuration's servers, domains and search domains to the system for the device.
  // The skipped servers are those the system cannot use from here; errors wrap sysdns::ErrNoWay
  // when the system has no way to set a device's DNS at all.
  virtual sysdns::Applied ApplyDNS(std::string_view device, const sysdns::Config& config) = 0;
  // A socket control that binds each socket to the interface; fails when it does not exist.
  virtual base::Result<client::Control> Bind(std::string_view iface) = 0;
  // The gateway of the interface's default route; the empty address means the link itself.
  virtual base::Result<base::Addr> DefaultGateway(bool ipv6, std::string_view iface) = 0;
  // The interface of the default route of the family, other than `exclude`.
  virtual base::Result<std::string> DefaultInterface(bool ipv6, std::string_view exclude) = 0;
  virtual base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                                      std::string_view iface) = 0;
  base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                 std::string_view iface) override = 0;
  base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) override = 0;
  // Whether the address lies on one of the interface's own subnets (a /32 or /128 assignment is
  // no subnet). False when the interface or its addresses cannot be read.
  virtual bool OnLink(std::string_view iface, const base::Addr& addr) = 0;
  // Creates the device with this many queues and brings it up with the MTU and the addresses.
  // A device that cannot be set up completely is closed before the error returns.
  virtual base::Result<tun::DevicePtr> OpenDevice(std::string_view name, int queues, int mtu,
                                                  const std::vector<base::Prefix>& addrs) = 0;
  // Adds the route through the interface, or moves it there from another interface.
  virtual base::Error ReplaceRoute(std::string_view iface, const base::Prefix& prefix) = 0;
  // Takes back what ApplyDNS set for the device.
  virtual base::Error RevertDNS(std::string_view device) = 0;
  // The interfaces that carry a route of exactly this prefix.
  virtual base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& prefix) = 0;
};

class osSys final : public sys {
 public:
  base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                           std::string_view iface) override;
  base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                              std::string_view iface) override;
  base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) override;
  sysdns::Applied ApplyDNS(std::string_view device, const sysdns::Config& config) override;
  base::Result<client::Control> Bind(std::string_view iface) override;
  base::Result<base::Addr> DefaultGateway(bool ipv6, std::string_view iface) override;
  base::Result<std::string> DefaultInterface(bool ipv6, std::string_view exclude) override;
  base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                              std::string_view iface) override;
  base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                 std::string_view iface) override;
  base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) override;
  bool OnLink(std::string_view iface, const base::Addr& addr) override;
  // `name` "utun" (or empty) asks for the next free unit: on Linux the kernel names the device
  // utun0, utun1, ... so that every tunnel of the daemon gets a device of its own. Errors:
  // "creating TUN device <name>: ..." when the device cannot be created; the ifconfig error of
  // the step that failed when it cannot be set up.
  base::Result<tun::DevicePtr> OpenDevice(std::string_view name, int queues, int mtu,
                                          const std::vector<base::Prefix>& addrs) override;
  base::Error ReplaceRoute(std::string_view iface, const base::Prefix& prefix) override;
  base::Error RevertDNS(std::string_view device) override;
  base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& prefix) override;
};

}  // namespace skiffgate::desktop
