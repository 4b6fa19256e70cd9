// macOS: interface ioctls, routing-socket messages and the kernel's route dump. The records are
// built and read by the portable functions of rtmsg_internal.h; this file only moves their bytes.

#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/unique_fd.h"
#include "ifconfig/ifconfig.h"
#include "ifconfig/ifconfig_internal.h"
#include "ifconfig/rtmsg_internal.h"

namespace skiffgate::ifconfig {

namespace {

// Falls back to ENXIO when the failed lookup left errno at zero, so the error always carries a
// testable errno. Callers clear errno first, or a stale value from an earlier call would be
// reported.
base::Error lookupError() { return base::ErrnoError("", errno != 0 ? errno : ENXIO); }

base::Result<uint16_t> interfaceIndex(std::string_view iface) {
  std::string name(iface);
  errno = 0;
  unsigned idx = name.empty() ? 0 : if_nametoindex(name.c_str());
  // Zero means no such interface. Indexes above 65535 are refused too, because the cast to 16 bits
  // would silently select another interface; errno is still zero then, which gives ENXIO.
  if (idx == 0 || idx > 0xffff) return lookupError();
  return static_cast<uint16_t>(idx);
}

// Turns an index from a route record back into a name. This can fail when the interface disappears
// after the dump was taken, so callers skip such entries.
base::Result<std::string> interfaceName(int index) {
  char buf[IF_NAMESIZE] = {};
  errno = 0;
  if (if_indextoname(static_cast<unsigned>(index), buf) == nullptr) return lookupError();
  return std::string(buf);
}

// One ioctl on a datagram socket of the family, opened for it alone.
template <size_t N>
base::Error withSocketIoctl(int family, unsigned long req, std::array<uint8_t, N>& buf) {
  // The family must suit the request: the IPv6 address ioctl needs an AF_INET6 socket, while the
  // others here use AF_INET. For reading requests the kernel writes its answer into the same
  // buffer.
  base::UniqueFd s(::socket(family, SOCK_DGRAM, 0));
  if (!s) return base::ErrnoError("", errno);
  if (::ioctl(s.get(), req, buf.data()) < 0) return base::ErrnoError("", errno);
  return {};
}

// Writes one routing message; the kernel reports a refusal as the write's error.
base::Error writeRoute(const std::vector<uint8_t>& msg) {
  base::UniqueFd s(::socket(PF_ROUTE, SOCK_RAW, 0));
  if (!s) return base::ErrnoError("", errno);
  if (::write(s.get(), msg.data(), msg.size()) < 0) return base::ErrnoError("", errno);
  return {};
}

// Sends the message as RTM_ADD, and as RTM_CHANGE when the route exists.
base::Error addOrChange(std::vector<uint8_t> msg) {
  base::Error e = writeRoute(msg);
  if (base::IsErrno(e, EEXIST)) {
    // Byte 3 of a routing message header is its type, after the two-byte length and the version.
    // Patching it in the local copy turns the add into a change with the same destination, gateway
    // and interface.
    msg[3] = kRtmChange;
    e = writeRoute(msg);
  }
  return e;
}

// Fetches the kernel's routes of one family as raw back-to-back records. The size is asked first
// and the data second, and the table may change in between.
base::Result<std::vector<uint8_t>> routeDump(bool ipv6) {
  int mib[6] = {CTL_NET, PF_ROUTE, 0, ipv6 ? AF_INET6 : AF_INET, NET_RT_DUMP, 0};
  for (int attempt = 0; attempt < 5; attempt++) {
    size_t n = 0;
    if (::sysctl(mib, 6, nullptr, &n, nullptr, 0) < 0) {
      return base::Errorf("ifconfig: listing routes: {}", base::ErrnoError("", errno));
    }
    // The slack absorbs routes added between the two calls: a reported 8000 bytes gives a buffer
    // of 8000 + 1000 + 512 = 9512.
    std::vector<uint8_t> buf(n + n / 8 + 512);
    n = buf.size();
    if (::sysctl(mib, 6, buf.data(), &n, nullptr, 0) == 0) {
      // The second call sets n to the bytes really written; trimming keeps the parsers from
      // reading the unused zero tail as records.
      buf.resize(n);
      return buf;
    }
    // The table grew between the two calls: ask again.
    if (errno != ENOMEM) {
      return base::Errorf("ifconfig: listing routes: {}", base::ErrnoError("", errno));
    }
  }
  // Reached only after five attempts in which the table outgrew the buffer each time.
  return base::Errorf("ifconfig: listing routes: {}", base::ErrnoError("", ENOMEM));
}

// An interface whose flags cannot be read counts as down, so DefaultInterface passes over it.
bool interfaceUp(const std::string& name) {
  std::array<uint8_t, 32> req = encodeIfreq(name);
  if (withSocketIoctl(AF_INET, kSIOCGIFFLAGS, req)) return false;
  // The flags follow the 16-byte name as a little-endian 16-bit value: bytes 0x63 and 0x88 combine
  // to 0x8863 before the up bit is tested.
  return (req[16] | req[17] << 8) & kDarwinIffUp;
}

base::Error checkGateway(const base::Prefix& dst, const base::Addr& gw) {
  // An invalid gateway means a route through the interface itself and has no family to compare.
  // Otherwise the unmapped bit lengths must agree, 32 with 32 or 128 with 128.
  if (gw.IsValid() && gw.Unmap().BitLen() != dst.addr().BitLen()) {
    return base::Error::New("gateway and destination differ in family");
  }
  return {};
}

}  // namespace

base::Error SetMTU(std::string_view iface, int mtu) {
  // Unlike the flags in SetUp, the MTU is a single value that the request replaces whole, so
  // nothing needs to be read first.
  std::array<uint8_t, 32> req = encodeIfreqMTU(iface, static_cast<uint32_t>(mtu));
  if (base::Error e = withSocketIoctl(AF_INET, kSIOCSIFMTU, req)) {
    return opError("set MTU", iface, e);
  }
  return {};
}

base::Error SetUp(std::string_view iface) {
  if (base::Error e = validName(iface)) return opError("bring up", iface, e);
  std::array<uint8_t, 32> req = encodeIfreq(iface);
  // The set request overwrites the whole flag word, so the current flags are read into req first;
  // sending only the up bit would clear the others. The same buffer then goes back with the name
  // still in place.
  if (base::Error e = withSocketIoctl(AF_INET, kSIOCGIFFLAGS, req)) {
    return opError("bring up", iface, e);
  }
  req[16] |= kDarwinIffUp;
  if (base::Error e = withSocketIoctl(AF_INET, kSIOCSIFFLAGS, req)) {
    return opError("bring up", iface, e);
  }
  return {};
}

base::Error AddAddr(std::string_view iface, const base::Prefix& prefix) {
  // The prefix is checked before its text goes into the operation name, so a refused prefix is
  // reported under the short name. The route functions below keep the same order.
  if (base::Error e = validPrefix(prefix)) return opError("add address", iface, e);
  std::string op = "add address " + prefix.String();
  if (base::Error e = validName(iface)) return opError(op, iface, e);
  base::Error e;
  // Each family has its own request layout, 64 bytes for IPv4 and 128 for IPv6, its own ioctl
  // number and a matching socket family.
  if (prefix.addr().Is4()) {
    std::array<uint8_t, 64> req = encodeIfaliasreq(iface, prefix);
    e = withSocketIoctl(AF_INET, kSIOCAIFADDR, req);
  } else {
    std::array<uint8_t, 128> req = encodeIn6Aliasreq(iface, prefix);
    e = withSocketIoctl(AF_INET6, kSIOCAIFADDR_IN6, req);
  }
  if (e && !base::IsErrno(e, EEXIST)) return opError(op, iface, e);
  return {};
}

base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("add route", iface, e);
  std::string op = "add route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = writeRoute(encodeRoute(kRtmAdd, *idx, prefix));
  // EEXIST counts as success, which makes repeated adds harmless. The existing route is left as it
  // is, even if it points at another interface; ReplaceRoute is the call that moves it.
  if (e && !base::IsErrno(e, EEXIST)) return opError(op, iface, e);
  return {};
}

base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("delete route", iface, e);
  std::string op = "delete route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = writeRoute(encodeRoute(kRtmDelete, *idx, prefix));
  // ESRCH is the routing socket's answer for a route that is not in the table, so deleting twice
  // succeeds.
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

base::Error ReplaceRoute(std::string_view iface, const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) return opError("replace route", iface, e);
  std::string op = "replace route " + prefix.String();
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  // A single add message is enough: addOrChange resends it as a change if the kernel answers
  // EEXIST, so there is no delete step that would leave a gap without the route.
  if (base::Error e = addOrChange(encodeRoute(kRtmAdd, *idx, prefix))) return opError(op, iface, e);
  return {};
}

base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                         std::string_view iface) {
  if (base::Error e = hostPrefix(dst)) return opError("add host route", iface, e);
  std::string op = hostRouteOp(dst, gateway);
  if (base::Error e = checkGateway(dst, gateway)) return opError(op, iface, e);
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  if (base::Error e = addOrChange(encodeHostRoute(kRtmAdd, *idx, dst.addr(), gateway))) {
    return opError(op, iface, e);
  }
  return {};
}

base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface) {
  if (base::Error e = hostPrefix(dst)) return opError("delete host route", iface, e);
  // The error text leaves the gateway out, yet the gateway is still checked and encoded into the
  // delete message.
  std::string op = "delete host route " + dst.String();
  if (base::Error e = checkGateway(dst, gateway)) return opError(op, iface, e);
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  base::Error e = writeRoute(encodeHostRoute(kRtmDelete, *idx, dst.addr(), gateway));
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                            std::string_view iface) {
  if (base::Error e = validPrefix(dst)) return opError("add gateway route", iface, e);
  std::string op = gatewayRouteOp(true, dst, gateway);
  if (base::Error e = gatewayFamily(dst, gateway)) return opError(op, iface, e);
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  // The whole prefix is passed here, not just its address as for a host route, because the encoder
  // needs the length to describe the network.
  if (base::Error e = addOrChange(encodeGatewayRoute(kRtmAdd, *idx, dst, gateway))) {
    return opError(op, iface, e);
  }
  return {};
}

base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                               std::string_view iface) {
  if (base::Error e = validPrefix(dst)) return opError("delete gateway route", iface, e);
  std::string op = gatewayRouteOp(false, dst, gateway);
  if (base::Error e = gatewayFamily(dst, gateway)) return opError(op, iface, e);
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError(op, iface, idx.error());
  // Deletion goes straight through writeRoute, since the change fallback of addOrChange applies
  // only to adds.
  base::Error e = writeRoute(encodeGatewayRoute(kRtmDelete, *idx, dst, gateway));
  if (e && !base::IsErrno(e, ESRCH)) return opError(op, iface, e);
  return {};
}

base::Result<std::string> DefaultInterface(bool ipv6, std::string_view exclude) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> dump, routeDump(ipv6));
  for (const defaultRoute& r : parseDefaultRoutes(dump, ipv6)) {
    auto name = interfaceName(r.index);
    // Candidates are tried in the parser's order and the first survivor wins. With routes through
    // utun3 and then en0, both up, excluding utun3 yields en0. The name test comes first because
    // the other two dereference it.
    if (!name.ok() || !interfaceUp(*name) || *name == exclude) continue;
    return *name;
  }
  return ErrNoDefaultRoute;
}

base::Result<base::Addr> DefaultGateway(bool ipv6, std::string_view iface) {
  auto idx = interfaceIndex(iface);
  if (!idx.ok()) return opError("default gateway", iface, idx.error());
  ASSIGN_OR_RETURN(std::vector<uint8_t> dump, routeDump(ipv6));
  std::optional<base::Addr> gw = parseDefaultGateway(dump, ipv6, *idx, iface);
  // An empty optional means the interface has no default route. A present but invalid address is a
  // valid answer, a default route through the link itself, and must not be treated as an error.
  if (!gw) return opError("default gateway", iface, ErrNoDefaultRoute);
  return *gw;
}

base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& prefix) {
  if (base::Error e = validPrefix(prefix)) {
    return base::Errorf("ifconfig: routes to {}: {}", prefix.String(), e);
  }
  base::Prefix m = prefix.Masked();
  ASSIGN_OR_RETURN(std::vector<uint8_t> dump, routeDump(m.addr().Is6()));
  std::vector<std::string> out;
  for (int idx : routeIndexes(dump, m)) {
    auto name = interfaceName(idx);
    if (!name.ok()) continue;
    // Several records can lead to the same interface; the search keeps its first position and
    // drops repeats. No match at all gives an empty list, not an error.
    if (std::find(out.begin(), out.end(), *name) == out.end()) out.push_back(*name);
  }
  return out;
}

}  // namespace skiffgate::ifconfig
