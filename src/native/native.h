#pragma once
// native: the routes of the native rules mode. There the routing table carries a tunnel's rules
// instead of the direct stack: the tunnel routes everything (fallback proxy) or only its own
// subnets (fallback direct), and each exception prefix of the rule set gets one route of its
// own: through the physical gateway of its family for direct exceptions, into the tunnel device
// for proxy exceptions. The tunnel's offered DNS servers get single-address routes into the
// device, so that they stay in the tunnel as they do in the userspace mode.
//
// NewPlan makes a tunnel's plan from its rule set; the host fills in the physical path of each
// address family and calls Apply, which reconciles the routes installed for the tunnel's slot
// with the plan, and Clear when the rules go. The routes installed per slot are process-wide
// state under one lock, so Apply and Clear of every tunnel of the daemon may be called from any
// thread; each slot has its own record.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "rules/rules.h"

namespace skiffgate::native {

// The way out of one address family outside the tunnel: its default gateway (the empty address:
// the default route points at the link itself) and interface. An empty Interface: the family
// has no physical path.
struct Physical {
  base::Addr Gateway;
  std::string Interface;
};

// The native-mode routes of one tunnel.
struct Plan {
  // The tunnel device's name.
  std::string Device;
  // True when the set's fallback is not proxy: the exceptions are proxy rules and go into the
  // device. False: they are direct rules and go to the physical path of their family.
  bool ProxyExceptions = false;
  // The set's exceptions of each family.
  std::vector<base::Prefix> Exceptions4;
  std::vector<base::Prefix> Exceptions6;
  // The tunnel's server addresses.
  std::vector<base::Addr> Servers;
  // The DNS servers the tunnel offers. They always go through the tunnel, whatever the rules
  // say: each gets a route of its own into the device, so that a direct exception around it
  // cannot carry the tunnel's DNS queries outside. Filled in by the host.
  std::vector<base::Addr> DNS;
  // Filled in by the host; empty: no route for direct exceptions of that family.
  Physical Physical4;
  Physical Physical6;
};

// The kernel operations a plan is applied with. Kernel() is the operating system's (ifconfig);
// hosts with a fake system put their own in its place.
class Router {
 public:
  virtual ~Router() = default;
  // A route to the prefix through the interface (the tunnel device).
  virtual base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) = 0;
  virtual base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) = 0;
  // A route to the prefix through the gateway on the interface (the empty gateway: through the
  // interface itself); an existing one is replaced.
  virtual base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                      std::string_view iface) = 0;
  virtual base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                         std::string_view iface) = 0;
};

// The kernel's routing table through ifconfig. Stateless; shared by every caller.
Router& Kernel();

// The plan of a tunnel device with its rule set and server addresses; no physical paths yet.
Plan NewPlan(std::string_view device, int slot, const rules::Set& set,
             const std::vector<base::Addr>& servers);

// Reconciles the routes installed for the slot with the plan: routes still wanted stay, the
// others are deleted (a failed delete is ignored), the missing ones are added. Routes that could
// not be added are not recorded, so the next Apply tries them again. Error: the first three add
// failures joined, one per line.
base::Error Apply(int slot, const Plan& plan, Router& router = Kernel());

// Deletes every route installed for the slot (failures ignored) and forgets the slot.
void Clear(std::string_view device, int slot, Router& router = Kernel());

}  // namespace skiffgate::native
