#pragma once
// Interface and route configuration through the kernel: MTU, up flag and addresses of an
// interface, network, host and gateway routes, and reads of the routing table (the default interface, the
// default gateway of an interface, the interfaces that carry a route). Linux speaks rtnetlink;
// macOS uses ioctls and routing-socket messages.
//
// Every function opens and closes its own sockets and keeps no state, so calls from different
// threads are independent. Errors read "ifconfig: <op> on <interface>: <cause>" and keep the
// kernel's errno testable (base::IsErrno). Expected kernel answers are not errors: an existing
// address or route on add, a missing route on delete. Prefixes with a zone or an IPv4-mapped
// address, and interface names that are empty or longer than 15 bytes, are refused before any
// socket is opened.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::ifconfig {

// No usable default route ("ifconfig: no default route").
inline const base::Error ErrNoDefaultRoute = base::NewSentinel("ifconfig: no default route");

base::Error SetMTU(std::string_view iface, int mtu);
// Sets the up flag.
base::Error SetUp(std::string_view iface);
// Adds an address with the prefix's length: IPv4 as a point-to-point address whose peer is the
// same address; IPv6 without duplicate-address detection and with infinite lifetimes.
base::Error AddAddr(std::string_view iface, const base::Prefix& prefix);
// Routes the prefix (masked) through the interface.
base::Error AddRoute(std::string_view iface, const base::Prefix& prefix);
base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix);
// Adds the route, or moves it to this interface when it exists (on this or another interface).
base::Error ReplaceRoute(std::string_view iface, const base::Prefix& prefix);
// A route to one address (a /32 or /128) through `gateway`, or through the interface itself
// when the gateway is the empty address; an existing route to the address is replaced.
base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                         std::string_view iface);
base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface);
// A route to a whole prefix (masked) through `gateway` on the interface, or through the
// interface itself when the gateway is the empty address: how native rules send a direct
// exception to the physical network. An existing route to the prefix is replaced. Errors read
// "ifconfig: add gateway route 10.0.0.0/8 via 192.168.1.1 on eth0: <cause>".
base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface);
// Removes that route; one that is not there is no error.
base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                               std::string_view iface);

// The interface of the default route of the family, skipping interfaces that are down and the
// one named `exclude`. ErrNoDefaultRoute when none is left.
base::Result<std::string> DefaultInterface(bool ipv6, std::string_view exclude);
// The gateway of the interface's default route of the family. The empty address with no error
// means the default route points at the link itself. Errors wrap ErrNoDefaultRoute when the
// interface has no default route.
base::Result<base::Addr> DefaultGateway(bool ipv6, std::string_view iface);
// The interfaces that carry a route of exactly this prefix (masked), each listed once, in table
// order.
base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& prefix);
// The interface's addresses, each with the length of its netmask (not masked), in the kernel's
// order; addresses whose mask has holes are left out. An unknown interface has none.
base::Result<std::vector<base::Prefix>> InterfaceAddrs(std::string_view iface);

}  // namespace skiffgate::ifconfig
