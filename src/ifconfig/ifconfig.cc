/*
 * Checks arguments and words the errors for interface and route operations, without touching the
 * kernel. A check returns an empty error for acceptable input, and hostPrefix runs validPrefix
 * before its own test. The op builders name the attempted operation, and opError joins that name
 * with the interface and the cause.
 */
#include <fmt/format.h>

#include "ifconfig/ifconfig_internal.h"

namespace skiffgate::ifconfig {

base::Error validPrefix(const base::Prefix& p) {
  if (!p.IsValid()) return base::Error::New("invalid prefix");
  if (!p.addr().Zone().empty() || p.addr().Is4In6()) {
    return base::Errorf("prefix {}: zones and IPv4-mapped addresses are not supported",
                        p.String());
  }
  return {};
}

base::Error hostPrefix(const base::Prefix& p) {
  RETURN_IF_ERROR(validPrefix(p));
  if (!p.IsSingleIP()) return base::Errorf("prefix {} is not a single address", p.String());
  return {};
}

base::Error validName(std::string_view iface) {
  // Interface names live in 16-byte kernel fields, so 15 characters leave room for the terminating
  // NUL.
  if (iface.empty() || iface.size() > 15) return base::Error::New("invalid interface name");
  return {};
}

base::Error opError(std::string_view op, std::string_view iface, const base::Error& err) {
  return base::Errorf("ifconfig: {} on {}: {}", op, iface, err);
}

std::string hostRouteOp(const base::Prefix& dst, const base::Addr& gw) {
  return fmt::format("add host route {} via {}", dst.String(),
                     gw.IsValid() ? gw.String() : "the interface");
}

std::string gatewayRouteOp(bool add, const base::Prefix& dst, const base::Addr& gw) {
  if (!add) return "delete gateway route " + dst.Masked().String();
  return fmt::format("add gateway route {} via {}", dst.Masked().String(),
                     gw.IsValid() ? gw.String() : "the interface");
}

base::Error gatewayFamily(const base::Prefix& dst, const base::Addr& gw) {
  if (gw.IsValid() && gw.Unmap().BitLen() != dst.addr().BitLen()) {
    return base::Error::New("gateway and destination differ in family");
  }
  return {};
}

}  // namespace skiffgate::ifconfig
