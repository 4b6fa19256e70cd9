// The native rules' route plan and its reconciliation with what is installed per slot.

#include "native/native.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "ifconfig/ifconfig.h"
#include "native/native_internal.h"

namespace skiffgate::native {

namespace {

class kernelRouter final : public Router {
 public:
  base::Error AddRoute(std::string_view iface, const base::Prefix& prefix) override {
    return ifconfig::AddRoute(iface, prefix);
  }
  base::Error DeleteRoute(std::string_view iface, const base::Prefix& prefix) override {
    return ifconfig::DeleteRoute(iface, prefix);
  }
  base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                              std::string_view iface) override {
    return ifconfig::AddGatewayRoute(dst, gateway, iface);
  }
  base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gateway,
                                 std::string_view iface) override {
    return ifconfig::DeleteGatewayRoute(dst, gateway, iface);
  }
};

std::mutex mu;
// A slot gains its entry on its first Apply and loses it in Clear. An entry can also be an empty
// vector, when nothing could be added or the plan asked for nothing.
std::map<int, std::vector<route>> routes;  // guarded by mu: the routes installed per slot

}  // namespace

Router& Kernel() {
  // Built on the first call and kept until the process ends, so the reference that Apply and Clear
  // take as their default argument stays valid.
  static kernelRouter k;
  return k;
}

Plan NewPlan(std::string_view device, int, const rules::Set& set,
             const std::vector<base::Addr>& servers) {
  Plan p;
  p.Device = std::string(device);
  p.ProxyExceptions = set.Fallback != rules::Action::kProxy;
  p.Exceptions4 = set.Exceptions(false);
  p.Exceptions6 = set.Exceptions(true);
  p.Servers = servers;
  return p;
}

std::vector<route> wanted(const Plan& plan) {
  std::vector<route> want;
  for (bool v6 : {false, true}) {
    const Physical& phys = v6 ? plan.Physical6 : plan.Physical4;
    for (const base::Prefix& p : v6 ? plan.Exceptions6 : plan.Exceptions4) {
      if (plan.ProxyExceptions) {
        want.push_back(route{p, {}, plan.Device, true});
      } else if (!phys.Interface.empty()) {
        want.push_back(route{p, phys.Gateway, phys.Interface, false});
      }
      // A direct exception of a family without a physical path has nowhere to go: the
      // tunnel's routes keep it.
    }
  }
  for (const base::Addr& a : plan.DNS) {
    if (!a.IsValid()) continue;
    const base::Addr host = a.Unmap().WithZone("");
    route r{base::Prefix(host, host.BitLen()), {}, plan.Device, true};
    // Apply strikes one match from the wanted list per installed route, so a duplicate left here
    // would be added again on each later Apply.
    if (std::find(want.begin(), want.end(), r) == want.end()) want.push_back(std::move(r));
  }
  return want;
}

// Returns a copy, which the caller can read without the lock. Looking up with find keeps a mere
// query from creating an entry.
std::vector<route> installed(int slot) {
  std::lock_guard lock(mu);
  auto it = routes.find(slot);
  return it == routes.end() ? std::vector<route>{} : it->second;
}

base::Error add(Router& r, const route& rt) {
  if (rt.proxy) return r.AddRoute(rt.iface, rt.dst);
  return r.AddGatewayRoute(rt.dst, rt.gw, rt.iface);
}

// Has to choose its call by the same flag as add, so that a route is removed in the form it was
// installed.
base::Error del(Router& r, const route& rt) {
  if (rt.proxy) return r.DeleteRoute(rt.iface, rt.dst);
  return r.DeleteGatewayRoute(rt.dst, rt.gw, rt.iface);
}

base::Error Apply(int slot, const Plan& plan, Router& router) {
  std::vector<route> want = wanted(plan);
  std::lock_guard lock(mu);
  std::vector<route> kept;
  // Stale routes go before new ones are added: a changed gateway gives the same prefix twice, once
  // as a deletion and once as an addition. The router is called with mu held, so it must not call
  // back into Apply, Clear or installed.
  for (const route& r : routes[slot]) {
    auto it = std::find(want.begin(), want.end(), r);
    if (it != want.end()) {
      kept.push_back(r);
      // What remains in want after this loop is exactly what has to be added.
      want.erase(it);
    } else {
      (void)del(router, r);  // a stale route that is already gone is no concern
    }
  }
  std::vector<base::Error> failed;
  for (const route& r : want) {
    if (base::Error err = add(router, r)) {
      failed.push_back(std::move(err));
      continue;
    }
    kept.push_back(r);
  }
  routes[slot] = std::move(kept);
  // Shortens the message only; the record above already reflects every failure.
  if (failed.size() > 3) failed.resize(3);
  return base::Join(std::move(failed));
}

void Clear(std::string_view, int slot, Router& router) {
  std::lock_guard lock(mu);
  auto it = routes.find(slot);
  if (it == routes.end()) return;
  for (const route& r : it->second) (void)del(router, r);
  routes.erase(it);
}

}  // namespace skiffgate::native
