// The local networks of an interface, from the kernel's address list (getifaddrs).

#include <algorithm>

#include "ifconfig/ifconfig.h"
#include "routecheck/routecheck.h"

namespace skiffgate::routecheck {

std::vector<base::Prefix> LAN(const std::string& iface) {
  std::vector<base::Prefix> out;
  auto own = ifconfig::InterfaceAddrs(iface);
  if (!own.ok()) return out;
  for (const base::Prefix& p : *own) {
    const base::Addr& a = p.addr();
    if (a.Is4In6() || a.IsLinkLocalUnicast() || a.IsLoopback()) continue;
    if (p.Bits() == a.BitLen()) continue;
    out.push_back(p.Masked());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace skiffgate::routecheck
