#pragma once
// The desktop host's process-wide state and helpers, exposed for its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "client/dialer.h"
#include "desktop/sys.h"
#include "rules/rules.h"
#include "sysdns/sysdns.h"

namespace skiffgate::desktop {

// --- Slots: one number per tunnel device, shared by every host of the process ---

// The device's slot, or the smallest number from 1 up that no device holds, now given to it.
int slotOf(std::string_view dev);
// The device's slot, if it has one.
std::optional<int> findSlot(std::string_view dev);
// Gives the device's slot back.
void freeSlot(std::string_view dev);

// --- Native routes ---

// One route of a native plan: through the tunnel device (proxy) or through a gateway on a
// physical interface.
struct route {
  base::Prefix dst;
  base::Addr gw;
  std::string iface;
  bool proxy = false;
  bool operator==(const route&) const = default;
};

// The physical way out of one address family; an empty Interface: the family has none.
struct physical {
  base::Addr Gateway;
  std::string Interface;
};

// The native-mode routes of one tunnel: the exceptions of its rule set, routed into the device
// when the fallback is not proxy, else to the physical path of their family.
struct Plan {
  std::string Device;
  bool ProxyExceptions = false;
  std::vector<base::Prefix> Exceptions4;
  std::vector<base::Prefix> Exceptions6;
  std::vector<base::Addr> Servers;
  physical Physical4;
  physical Physical6;
};

Plan NewPlan(std::string_view device, int slot, const rules::Set& set,
             const std::vector<base::Addr>& servers);
// Reconciles the routes recorded for the slot with the plan: keeps the wanted ones, deletes the
// others, adds the missing ones. Returns up to three add failures joined, one per line; the
// failed routes are tried again at the next Apply.
base::Error applyPlan(sys& s, int slot, const Plan& plan);
// Deletes every route recorded for the slot and forgets the slot.
void clearPlan(sys& s, std::string_view device, int slot);
// The routes recorded for the slot (tests).
std::vector<route> planRoutes(int slot);

// --- Log texts ---

// The servers' text forms as a list: "[dns://192.0.2.53 dns://[2001:db8::53]]".
std::string servers(const std::vector<sysdns::Server>& list);
// "all" when the domains hold the empty name, else the list: "[corp.example lab.example]".
std::string domains(const sysdns::Config& config);

}  // namespace skiffgate::desktop

namespace skiffgate::desktop {

// Connects a socket of the network's kind ("tcp", "udp", "ip4:icmp", "ip6:ipv6-icmp") to `to`,
// with `control` run on it before it connects; the whole dial ends when ctx does. Errors read
// "dial tcp 192.0.2.1:80: connect: connection refused".
// The control itself without a mark; with one, the control and then the one that marks the
// socket (SO_MARK), stopping at the first error.
client::Control marked(client::Control control, uint32_t mark);

base::Result<base::UniqueFd> dialBound(const base::Context& ctx, std::string_view network,
                                       const base::AddrPort& to, const client::Control& control);

}  // namespace skiffgate::desktop
