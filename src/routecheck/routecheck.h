#pragma once
// The route conflict check: for each running tunnel, the routes that overlap another running
// tunnel's routes, and the routes that overlap the local network of the physical interface
// through which the tunnel reaches its server. Such routes take traffic away from the other
// tunnel or from the local network, which the user should hear about.
//
// Overlap, Find and LAN are plain functions, safe from any thread. A Checker remembers its last
// result so that each conflict is logged once when it appears; it is not safe for concurrent use
// (the daemon calls Check under its own lock).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/netip.h"

namespace skiffgate::routecheck {

// One running tunnel as the check sees it.
struct Tunnel {
  std::string Name;
  std::vector<base::Prefix> Routes;  // the routes the tunnel installed
  std::string Interface;             // the physical interface to its server; may be empty
};

// A route of one tunnel that overlaps another tunnel's route or the local network.
struct Conflict {
  base::Prefix Route;     // the tunnel's own route
  std::string With;       // the other tunnel's name; empty for a local-network conflict
  base::Prefix Other;     // the other tunnel's route, or the local network
  std::string Interface;  // the local network's interface (local-network conflicts only)
  bool operator==(const Conflict&) const = default;
};

// Where the local networks of an interface come from.
using LANFunc = std::function<std::vector<base::Prefix>(const std::string& iface)>;

// Whether both prefixes are of the same address family and share at least one address.
bool Overlap(const base::Prefix& a, const base::Prefix& b);

// The conflicts of each tunnel, by name; tunnels without conflicts have no entry. An overlap
// between two tunnels is listed for both, each from its own side. Without lan, or for a tunnel
// without an interface, no local-network check is made.
std::map<std::string, std::vector<Conflict>> Find(const std::vector<Tunnel>& tunnels,
                                                  const LANFunc& lan);

// The networks of the interface's addresses (masked), without host prefixes, IPv4-mapped,
// link-local and loopback addresses, in prefix order and without duplicates. An interface that
// does not exist, or cannot be read, has none.
std::vector<base::Prefix> LAN(const std::string& iface);

class Checker {
 public:
  // Where the local networks come from; absent: the package's LAN.
  LANFunc LAN;
  // Where new conflicts are logged at warn level; the default discards.
  base::log::Logger Logger;

  // Find with the checker's LAN; logs every conflict that was not in the previous result for
  // the same tunnel, and remembers this result.
  std::map<std::string, std::vector<Conflict>> Check(const std::vector<Tunnel>& tunnels);

 private:
  std::map<std::string, std::vector<Conflict>> last_;
};

}  // namespace skiffgate::routecheck
