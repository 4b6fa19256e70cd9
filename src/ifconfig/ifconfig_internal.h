#pragma once
// Checks and error texts shared by the platform layers.

#include <string_view>

#include "base/error.h"
#include "base/netip.h"

namespace skiffgate::ifconfig {

// A prefix we can write to the kernel: valid, without zone, not IPv4-mapped.
base::Error validPrefix(const base::Prefix& p);
// validPrefix, and a single address (/32 or /128).
base::Error hostPrefix(const base::Prefix& p);
// An interface name of 1 to 15 bytes.
base::Error validName(std::string_view iface);
// "ifconfig: <op> on <iface>: <err>", wrapping err.
base::Error opError(std::string_view op, std::string_view iface, const base::Error& err);

// The op text of a host route: "add host route <dst> via <gw>" or "via the interface".
std::string hostRouteOp(const base::Prefix& dst, const base::Addr& gw);
// The op text of a gateway route: "add gateway route <masked dst> via <gw>" or "via the
// interface"; "delete gateway route <masked dst>".
std::string gatewayRouteOp(bool add, const base::Prefix& dst, const base::Addr& gw);
// A gateway of the destination's family (an IPv4-mapped one taken as IPv4), or none.
base::Error gatewayFamily(const base::Prefix& dst, const base::Addr& gw);

}  // namespace skiffgate::ifconfig
