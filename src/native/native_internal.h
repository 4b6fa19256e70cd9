#pragma once
// The routes of a plan, exposed for the package's tests.

#include <string>
#include <vector>

#include "native/native.h"

namespace skiffgate::native {

// One route of a plan: into the tunnel device `iface` (proxy), or through the gateway `gw` on
// the physical interface `iface`.
struct route {
  base::Prefix dst;
  base::Addr gw;
  std::string iface;
  bool proxy = false;
  bool operator==(const route&) const = default;
};

// The routes the plan asks for: IPv4 first, then IPv6, each in the order of its exceptions; then
// one route into the device per DNS server.
std::vector<route> wanted(const Plan& plan);
// The routes installed for the slot, in the order they are recorded.
std::vector<route> installed(int slot);

base::Error add(Router& r, const route& rt);
base::Error del(Router& r, const route& rt);

}  // namespace skiffgate::native
