// Linux: interface and route configuration through rtnetlink.

#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ifconfig/ifconfig.h"
#include "ifconfig/ifconfig_internal.h"
#include "ifconfig/rtnl_linux.h"

namespace skiffgate::ifconfig {

namespace {

// The index of a named interface; the lookup error ("no such device") otherwise.
base::Result<int> interfaceIndex(std::string_view iface) {
  // The name is checked before the lookup, so an empty or 16-byte name fails with the name error
  // and not with "no such device".
  RETURN_IF_ERROR(validName(iface));
  // if_nametoindex needs a terminated string, which a string_view does not promise, so the name is
  // copied.
  std::string name(iface);
  unsigned idx = if_nametoindex(name.c_str());
  // Index 0 means the lookup failed. ENODEV fills in if errno was left at 0, so the error carries
  // a real errno for callers that test it with IsErrno.
  if (idx == 0) return base::ErrnoError("", errno == 0 ? ENODEV : errno);
  return static_cast<int>(idx);
}

// Runs one request over a connection of its own. The connection is local to the call, so no two
// changes share a socket or its state.
base::Error exec(rtnlRequest req) {
  rtnlConn c;
  RETURN_IF_ERROR(c.Open());
  return c.Exec(req);
}

// The routes the kernel would use as the family's default: unicast default routes of the main
// table, lowest metric first (the kernel's own preference), in table order among equals.
std::vector<routeEntry> defaultRoutes(const std::vector<routeEntry>& routes) {
  std::vector<routeEntry> out;
  for (const routeEntry& r : routes) {
    // Length 0 is enough to pick out a default route, because no destination bits are left to
    // compare.
    if (isMainUnicast(r) && r.dstLen == 0) out.push_back(r);
  }
  // The sort must be stable: DefaultInterface and DefaultGateway take the first match, and a plain
  // sort could swap routes of equal metric. Metrics 500, 0, 500 become 0, then the two 500s in
  // their old order.
  std::stable_sort(out.begin(), out.end(), [](const routeEntry& a, const routeEntry& b) {
    return a.priority < b.priority;
  });
  return out;
}

uint8_t familyOf(bool ipv6) { return ipv6 ? AF_INET6 : AF_INET; }

}  // namespace

base::Error SetMTU(std::string_view iface, int mtu) {
  auto fail = [&](base::Error e) { return opError("set MTU", iface, e); };
  // Refused before the cast below, which would turn -1 into 4294967295.
  if (mtu <= 0) return fail(base::Errorf("invalid MTU {}", mtu));
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return fail(idx.error());
  if (base::Error e = exec(setMTURequest(*idx, static_cast<uint32_t>(mtu)))) return fail(e);
  return {};
}

base::Error SetUp(std::string_view iface) {
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError("bring up", iface, idx.error());
  if (base::Error e = exec(setUpRequest(*idx))) return opError("bring up", iface, e);
  return {};
}

// Can be repeated: an address that is already on the interface counts as success. The prefix is
// passed on with its host bits, since they are the address itself.
base::Error AddAddr(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("add address", iface, e);
  // The prefix enters the error text only once it is known to be valid; the check above reports
  // under the bare operation name.
  std::string op = "add address " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = exec(addAddrRequest(*idx, prefix));
  if (e && !base::IsErrno(e, EEXIST)) return opError(op, iface, e);
  return {};
}

// NLM_F_EXCL makes the kernel refuse a route that exists, and that refusal is taken as success.
// The existing route stays as it is, even on another interface; ReplaceRoute is the call that
// moves it.
base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("add route", iface, e);
  std::string op = "add route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = exec(routeRequest(RTM_NEWROUTE, NLM_F_EXCL, *idx, prefix, base::Addr()));
  if (e && !base::IsErrno(e, EEXIST)) return opError(op, iface, e);
  return {};
}

// A route that is already gone is success, but a missing interface is still an error, because the
// index lookup runs before the kernel is asked about the route.
base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("delete route", iface, e);
  std::string op = "delete route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = exec(routeRequest(RTM_DELROUTE, 0, *idx, prefix, base::Addr()));
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

base::Error ReplaceRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("replace route", iface, e);
  std::string op = "replace route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  // One request adds the route or moves the existing one (same destination and metric in the
  // main table, whatever its interface) onto this interface.
  if (base::Error e = exec(routeRequest(RTM_NEWROUTE, NLM_F_REPLACE, *idx, prefix, base::Addr()))) {
    return opError(op, iface, e);
  }
  return {};
}

// Checks run from the cheapest on: single address, gateway family, then the interface lookup. An
// invalid gateway is not an error here; it asks for a route through the interface itself.
base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                         std::string_view iface) {
  if (base::Error e = hostPrefix(dst)) return opError("add host route", iface, e);
  std::string op = hostRouteOp(dst, gateway);
  base::Addr gw = gateway.IsValid() ? gateway.Unmap() : gateway;
  if (gw.IsValid() && gw.BitLen() != dst.addr().BitLen()) {
    return opError(op, iface, base::Error::New("gateway and destination differ in family"));
  }
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  // With NLM_F_REPLACE a second call with another gateway takes over the route instead of failing
  // with EEXIST.
  if (base::Error e = exec(routeRequest(RTM_NEWROUTE, NLM_F_REPLACE, *idx, dst, gw))) {
    return opError(op, iface, e);
  }
  return {};
}

// Takes the same gateway forms as AddHostRoute and normalizes them in the same way, so a route can
// be deleted with the arguments that added it.
base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface) {
  if (base::Error e = hostPrefix(dst)) return opError("delete host route", iface, e);
  std::string op = "delete host route " + dst.String();
  base::Addr gw = gateway.IsValid() ? gateway.Unmap() : gateway;
  if (gw.IsValid() && gw.BitLen() != dst.addr().BitLen()) {
    return opError(op, iface, base::Error::New("gateway and destination differ in family"));
  }
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = exec(routeRequest(RTM_DELROUTE, 0, *idx, dst, gw));
  // ESRCH says that no such route exists, which is the state the caller asked for.
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

// The counterpart of AddHostRoute for a prefix of any length. Repeating it with another gateway
// replaces the route.
base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface) {
  if (base::Error e = validPrefix(dst)) return opError("add gateway route", iface, e);
  std::string op = gatewayRouteOp(true, dst, gateway);
  if (base::Error e = gatewayFamily(dst, gateway)) return opError(op, iface, e);
  // gatewayFamily accepts an IPv4-mapped gateway but gives back only an error, so the address
  // still has to be unmapped here for the request.
  const base::Addr gw = gateway.IsValid() ? gateway.Unmap() : gateway;
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  if (base::Error e = exec(routeRequest(RTM_NEWROUTE, NLM_F_REPLACE, *idx, dst, gw))) {
    return opError(op, iface, e);
  }
  return {};
}

base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                               std::string_view iface) {
  if (base::Error e = validPrefix(dst)) return opError("delete gateway route", iface, e);
  std::string op = gatewayRouteOp(false, dst, gateway);
  if (base::Error e = gatewayFamily(dst, gateway)) return opError(op, iface, e);
  const base::Addr gw = gateway.IsValid() ? gateway.Unmap() : gateway;
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = exec(routeRequest(RTM_DELROUTE, 0, *idx, dst, gw));
  // Only a missing route is forgiven; other kernel errors reach the caller with their errno.
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

// Joins two kernel listings by interface index and returns the first usable hop in metric order.
// With va at metric 0 and d1 at 500, an empty exclude gives va, and excluding va gives d1.
base::Result<std::string> DefaultInterface(bool ipv6, std::string_view exclude) {
  auto routes = listRoutes(familyOf(ipv6));
  if (!routes.ok()) return base::Errorf("ifconfig: listing routes: {}", routes.error());
  auto links = listLinks();
  if (!links.ok()) return base::Errorf("ifconfig: listing interfaces: {}", links.error());
  for (const routeEntry& r : defaultRoutes(*routes)) {
    for (const nextHop& h : r.hops) {
      if (h.ifindex == 0) continue;
      auto l = std::find_if(links->begin(), links->end(),
                            [&](const linkEntry& x) { return x.index == h.ifindex; });
      // The end check comes first because the other two read through l. Routes and links are
      // listed separately, so an interface may be gone by the second listing. A skipped hop does
      // not end the search: later hops and higher metrics still get their turn.
      if (l == links->end() || !(l->flags & IFF_UP) || l->name == exclude) continue;
      return l->name;
    }
  }
  // Returned unwrapped, so callers can tell "no default route" from a failed listing with
  // base::Is.
  return ErrNoDefaultRoute;
}

// Gives the gateway of the best default route that has a hop on iface. An empty address is a
// success too: the route leaves through the link without a gateway.
base::Result<base::Addr> DefaultGateway(bool ipv6, std::string_view iface) {
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError("default gateway", iface, idx.error());
  auto routes = listRoutes(familyOf(ipv6));
  if (!routes.ok()) return base::Errorf("ifconfig: listing routes: {}", routes.error());
  for (const routeEntry& r : defaultRoutes(*routes)) {
    for (const nextHop& h : r.hops) {
      if (h.ifindex != *idx) continue;
      base::Addr gw = h.gateway;
      // A link-local address means something only together with its interface, so fe80::1 on va is
      // returned as fe80::1%va.
      if (gw.Is6() && gw.IsLinkLocalUnicast()) gw = gw.WithZone(std::string(iface));
      return gw;
    }
  }
  return opError("default gateway", iface, ErrNoDefaultRoute);
}

// Looks for routes to exactly this prefix, not for routes that cover it. No match is a success
// with an empty list.
base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return base::Errorf("ifconfig: routes to {}: {}",
                                                               prefix.String(), e);
  base::Prefix m = prefix.Masked();
  auto routes = listRoutes(familyOf(m.addr().Is6()));
  if (!routes.ok()) return base::Errorf("ifconfig: listing routes: {}", routes.error());
  auto links = listLinks();
  if (!links.ok()) return base::Errorf("ifconfig: listing interfaces: {}", links.error());
  std::vector<std::string> out;
  for (const routeEntry& r : *routes) {
    if (!isMainUnicast(r) || r.dstLen != m.Bits() || !(r.dst == m.addr())) continue;
    for (const nextHop& h : r.hops) {
      auto l = std::find_if(links->begin(), links->end(),
                            [&](const linkEntry& x) { return x.index == h.ifindex; });
      if (l == links->end()) continue;
      // Routes to one prefix with different metrics can share an interface. The search keeps each
      // name once, at its first place in the table.
      if (std::find(out.begin(), out.end(), l->name) == out.end()) out.push_back(l->name);
    }
  }
  return out;
}

}  // namespace skiffgate::ifconfig
