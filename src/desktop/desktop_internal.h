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
