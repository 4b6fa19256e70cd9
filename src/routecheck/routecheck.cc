/*
 * Find compares each tunnel's routes with those of every other tunnel and then with the networks
 * of its own interface, and returns the overlaps by tunnel name. Checker::Check runs Find,
 * compares the outcome with last_ from the call before, and logs only what is new. The LAN source
 * is passed in as a function, so Find itself reads nothing from the system.
 */
#include "routecheck/routecheck.h"

#include <algorithm>

namespace skiffgate::routecheck {

namespace log = base::log;

namespace {

// A route and a local network conflict when they overlap, unless the route is one of the two
// halves that stand for a default route: those leave the more specific local routes in charge,
// so they clash only with a local network of length 0 or 1.
bool lanConflict(const base::Prefix& route, const base::Prefix& network) {
  return Overlap(route, network) && (route.Bits() >= network.Bits() || route.Bits() != 1);
}

}  // namespace

bool Overlap(const base::Prefix& a, const base::Prefix& b) {
  if (!a.IsValid() || !b.IsValid() || a.addr().BitLen() != b.addr().BitLen()) return false;
  return a.Overlaps(b);
}

std::map<std::string, std::vector<Conflict>> Find(const std::vector<Tunnel>& tunnels,
                                                  const LANFunc& lan) {
  std::map<std::string, std::vector<Conflict>> out;
  for (size_t i = 0; i < tunnels.size(); i++) {
    const Tunnel& t = tunnels[i];
    std::vector<Conflict> found;
    for (size_t j = 0; j < tunnels.size(); j++) {
      // Compared by index, so a tunnel is never checked against itself. Each pair is visited
      // twice, once from either side.
      if (j == i) continue;
      const Tunnel& u = tunnels[j];
      for (const base::Prefix& r : t.Routes) {
        for (const base::Prefix& o : u.Routes) {
          if (Overlap(r, o)) found.push_back({r, u.Name, o, ""});
        }
      }
    }
    if (lan && !t.Interface.empty()) {
      std::vector<base::Prefix> networks = lan(t.Interface);
      for (const base::Prefix& r : t.Routes) {
        for (const base::Prefix& n : networks) {
          if (lanConflict(r, n)) found.push_back({r, "", n, t.Interface});
        }
      }
    }
    // Results are keyed by name, so names must be distinct for each tunnel to keep its own list.
    if (!found.empty()) out[t.Name] = std::move(found);
  }
  return out;
}

std::map<std::string, std::vector<Conflict>> Checker::Check(const std::vector<Tunnel>& tunnels) {
  // The member LAN hides the function of that name, hence the qualified routecheck::LAN.
  auto result = Find(tunnels, LAN ? LAN : LANFunc(routecheck::LAN));
  for (const Tunnel& t : tunnels) {
    auto now = result.find(t.Name);
    if (now == result.end()) continue;
    auto before = last_.find(t.Name);
    for (const Conflict& c : now->second) {
      // Conflicts are compared whole, so a change of interface or of the other route counts as
      // new.
      if (before != last_.end() &&
          std::find(before->second.begin(), before->second.end(), c) != before->second.end()) {
        continue;
      }
      if (c.With.empty()) {
        Logger.Warn("a route overlaps the local network", log::String("tunnel", t.Name),
                    log::String("route", c.Route.String()),
                    log::String("network", c.Other.String()),
                    log::String("interface", c.Interface));
      } else {
        Logger.Warn("routes overlap another tunnel's", log::String("tunnel", t.Name),
                    log::String("route", c.Route.String()), log::String("with", c.With),
                    log::String("other", c.Other.String()));
      }
    }
  }
  // Replaces the old result entirely: a conflict that goes away and later returns is logged again.
  last_ = result;
  return result;
}

}  // namespace skiffgate::routecheck
