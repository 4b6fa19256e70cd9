// Native split routing: the slot of each tunnel device and the routes installed per slot. Both
// maps are shared by every host of the process, each under its own lock.

#include <map>
#include <mutex>
#include <set>

#include "desktop/desktop_internal.h"

namespace skiffgate::desktop {

namespace {

std::mutex slotMu;
std::map<std::string, int, std::less<>> slots;  // guarded by slotMu

std::mutex planMu;
std::map<int, std::vector<route>> planned;  // guarded by planMu: the routes in place per slot

base::Error add(sys& s, const route& r) {
  if (r.proxy) return s.AddRoute(r.iface, r.dst);
  return s.AddHostRoute(r.dst, r.gw, r.iface);
}

base::Error del(sys& s, const route& r) {
  if (r.proxy) return s.DeleteRoute(r.iface, r.dst);
  return s.DeleteHostRoute(r.dst, r.gw, r.iface);
}

}  // namespace

int slotOf(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) return it->second;
  std::set<int> taken;
  for (const auto& [name, slot] : slots) taken.insert(slot);
  int slot = 1;
  while (taken.count(slot) != 0) slot++;
  slots.emplace(std::string(dev), slot);
  return slot;
}

std::optional<int> findSlot(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) return it->second;
  return std::nullopt;
}

void freeSlot(std::string_view dev) {
  std::lock_guard lock(slotMu);
  if (auto it = slots.find(dev); it != slots.end()) slots.erase(it);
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

base::Error applyPlan(sys& s, int slot, const Plan& plan) {
  std::vector<route> want;
  for (bool v6 : {false, true}) {
    const physical& phys = v6 ? plan.Physical6 : plan.Physical4;
    for (const base::Prefix& p : v6 ? plan.Exceptions6 : plan.Exceptions4) {
      if (plan.ProxyExceptions) {
        want.push_back(route{p, {}, plan.Device, true});
      } else if (!phys.Interface.empty()) {
        want.push_back(route{p, phys.Gateway, phys.Interface, false});
      }
    }
  }
  std::lock_guard lock(planMu);
  std::vector<route> kept;
  for (const route& r : planned[slot]) {
    auto it = std::find(want.begin(), want.end(), r);
    if (it != want.end()) {
      kept.push_back(r);
      want.erase(it);
    } else {
      del(s, r);  // a stale route that is already gone is no concern
    }
  }
  std::vector<base::Error> failed;
  for (const route& r : want) {
    if (base::Error err = add(s, r)) {
      failed.push_back(std::move(err));
      continue;
    }
    kept.push_back(r);
  }
  planned[slot] = std::move(kept);
  if (failed.size() > 3) failed.resize(3);
  return base::Join(std::move(failed));
}

void clearPlan(sys& s, std::string_view, int slot) {
  std::lock_guard lock(planMu);
  auto it = planned.find(slot);
  if (it == planned.end()) return;
  for (const route& r : it->second) del(s, r);
  planned.erase(it);
}

std::vector<route> planRoutes(int slot) {
  std::lock_guard lock(planMu);
  auto it = planned.find(slot);
  return it == planned.end() ? std::vector<route>{} : it->second;
}

}  // namespace skiffgate::desktop
