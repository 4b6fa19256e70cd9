// Route and address planning: turning a session's assigned configuration into the Settings the
// host configures, and the exact prefix arithmetic behind it.

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "engine/engine.h"
#include "packet/packet.h"

namespace skiffgate::engine {

namespace {

// The address with bit i (0 is the most significant) set.
base::Addr withBit(const base::Addr& a, int i) {
  if (a.Is4()) {
    auto b = a.As4();
    b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return base::Addr::From4(b);
  }
  auto b = a.As16();
  b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return base::Addr::From16(b);
}

bool sameFamily(const base::Addr& a, const base::Addr& b) { return a.BitLen() == b.BitLen(); }

}  // namespace

// Sorts a copy, so the caller's list keeps its order. apply compares sorted address lists, so the
// same set assigned in another order does not count as a change.
std::vector<base::Prefix> sortedPrefixes(const std::vector<base::Prefix>& ps) {
  std::vector<base::Prefix> out = ps;
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<base::Prefix> rangePrefixes(const base::Addr& start, const base::Addr& end) {
  std::vector<base::Prefix> out;
  if (!start.IsValid() || !end.IsValid() || !sameFamily(start, end) || end < start) return out;
  const base::Addr last = end.WithZone("");
  base::Addr cur = start.WithZone("");
  const int bits = cur.BitLen();
  for (;;) {
    base::Prefix found;
    base::Addr foundLast;
    for (int l = 0; l <= bits; l++) {
      base::Prefix p(cur, l);
      if (!(p.Masked().addr() == cur)) continue;
      base::Addr pl = packet::LastAddr(p);
      if (last < pl) continue;
      found = p;
      foundLast = pl;
      break;
    }
    // A single address always qualifies, so a prefix is always found.
    out.push_back(found);
    if (foundLast == last) break;
    cur = foundLast.Next();
  }
  return out;
}

// Ranges are expanded one by one in the server's order. Neighbours are not merged and overlapping
// ranges can repeat a prefix, so callers have to cope with both.
std::vector<base::Prefix> advertisedPrefixes(const std::vector<capsule::RouteRange>& routes) {
  std::vector<base::Prefix> out;
  for (const auto& r : routes) {
    // Only ranges for protocol 0 count. One limited to a single protocol, such as 6, does not
    // carry all traffic for its addresses.
    if (r.IPProtocol != 0) continue;
    auto ps = rangePrefixes(r.StartIP, r.EndIP);
    out.insert(out.end(), ps.begin(), ps.end());
  }
  return out;
}

// Picks the longest advertised prefix around each own address. An address in no range adds nothing
// and two addresses may yield the same subnet, so the result does not line up with own by index.
std::vector<base::Prefix> ownSubnets(const std::vector<capsule::RouteRange>& routes,
                                     const std::vector<base::Prefix>& own) {
  std::vector<base::Prefix> out;
  const auto adv = advertisedPrefixes(routes);
  for (const auto& o : own) {
    const base::Prefix* best = nullptr;
    for (const auto& q : adv) {
      // A /0 contains every address of its family and says nothing about a subnet, so it is left
      // out. best points into adv, which must not change during the loop.
      if (q.Bits() > 0 && q.Contains(o.addr()) && (!best || q.Bits() > best->Bits())) best = &q;
    }
    if (best) out.push_back(*best);
  }
  return out;
}

std::pair<base::Prefix, base::Prefix> split(const base::Prefix& p) {
  return {base::Prefix(p.addr(), p.Bits() + 1),
          base::Prefix(withBit(p.addr(), p.Bits()), p.Bits() + 1)};
}

// Only the family of p matters. Two /1 routes are more specific than an existing default route, so
// they win over it without replacing it.
std::pair<base::Prefix, base::Prefix> halves(const base::Prefix& p) {
  if (p.addr().Is4()) {
    return {base::MustParsePrefix("0.0.0.0/1"), base::MustParsePrefix("128.0.0.0/1")};
  }
  return {base::MustParsePrefix("::/1"), base::MustParsePrefix("8000::/1")};
}

// Looks for both exact halves of one family, the form routePrefixes produces. A plain /0, or one
// half from each family, does not count.
bool fullTunnel(const std::vector<base::Prefix>& ps) {
  auto has = [&](std::string_view text) {
    const base::Prefix want = base::MustParsePrefix(text);
    return std::find(ps.begin(), ps.end(), want) != ps.end();
  };
  return (has("0.0.0.0/1") && has("128.0.0.0/1")) || (has("::/1") && has("8000::/1"));
}

bool covered(const base::Prefix& p, const std::vector<base::Prefix>& list) {
  if (!p.IsValid()) return false;
  bool partly = false;
  for (const auto& q : list) {
    if (!q.IsValid() || !sameFamily(q.addr(), p.addr())) continue;
    if (q.Bits() <= p.Bits() && q.Contains(p.addr())) return true;
    if (q.Bits() > p.Bits() && p.Contains(q.addr())) partly = true;
  }
  // If no longer prefix lies inside p, splitting cannot help. This keeps the recursion to branches
  // that hold listed prefixes instead of descending to every single address.
  if (!partly || p.Bits() >= p.addr().BitLen()) return false;
  auto [lo, hi] = split(p);
  return covered(lo, list) && covered(hi, list);
}

// A prefix that is only partly covered is returned whole, in masked form.
std::vector<base::Prefix> notRouted(const std::vector<capsule::RouteRange>& routes,
                                    const std::vector<base::Prefix>& allowed) {
  std::vector<base::Prefix> out;
  const auto adv = advertisedPrefixes(routes);
  for (const auto& a : allowed) {
    base::Prefix m = a.Masked();
    if (!covered(m, adv)) out.push_back(m);
  }
  return out;
}

std::vector<base::Prefix> routePrefixes(const std::vector<capsule::RouteRange>& routes,
                                        const std::optional<std::vector<base::Prefix>>& local,
                                        const std::vector<base::Prefix>& own) {
  std::vector<base::Prefix> out;
  auto add = [&](const base::Prefix& p) {
    if (!p.IsValid()) return;
    if (p.Bits() == 0) {
      auto [lo, hi] = halves(p);
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(p);
    }
  };
  // An empty list and no list differ: the first leaves just the own subnets, the second takes
  // everything the server advertised.
  if (local) {
    for (const auto& p : *local) add(p.Masked());
    auto subs = ownSubnets(routes, own);
    out.insert(out.end(), subs.begin(), subs.end());
  } else {
    for (const auto& p : advertisedPrefixes(routes)) add(p);
  }
  out = sortedPrefixes(out);
  // std::unique drops only adjacent repeats, so it depends on the sort above.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The value is compared whole, length bytes included, so a list of two protocols matches none of
// the known ones and is returned quoted. A missing key means plain DNS; a present but empty value
// does not.
std::string dnsProtocol(const std::map<uint16_t, std::vector<uint8_t>>& params) {
  auto it = params.find(1);
  if (it == params.end()) return "dns";
  const auto& v = it->second;
  static const std::vector<uint8_t> kH2 = {2, 'h', '2'}, kH3 = {2, 'h', '3'},
                                    kDoT = {3, 'd', 'o', 't'};
  if (v == kH2 || v == kH3) return "https";
  if (v == kDoT) return "tls";
  return "alpn " + base::QuoteBytes(v);
}

std::vector<base::Addr> dnsAddrs(const std::vector<capsule::AssignedDNS>& dns) {
  std::vector<base::Addr> out;
  for (const auto& d : dns) {
    std::vector<const capsule::Nameserver*> ns;
    for (const auto& n : d.Nameservers) ns.push_back(&n);
    // Lower priority values come first and equal ones keep the offered order. The sort stays
    // within one assignment.
    std::stable_sort(ns.begin(), ns.end(), [](const auto* a, const auto* b) {
      return a->ServicePriority < b->ServicePriority;
    });
    for (const auto* n : ns) {
      if (dnsProtocol(n->ServiceParameters) != "dns") continue;
      out.insert(out.end(), n->IPv4Addresses.begin(), n->IPv4Addresses.end());
      out.insert(out.end(), n->IPv6Addresses.begin(), n->IPv6Addresses.end());
    }
  }
  return out;
}

// The order of the checks is the precedence: AllowedRoutes, then native rules, then
// NoServerRoutes. No value at all tells routePrefixes to use the server's routes.
std::optional<std::vector<base::Prefix>> Engine::localRoutes() const {
  if (AllowedRoutes) return *AllowedRoutes;
  if (rules_.native.load() && rules_.set.load()) return nativeRoutes();
  if (NoServerRoutes) return std::vector<base::Prefix>{};
  return std::nullopt;
}

void Engine::logDNS(const std::vector<capsule::AssignedDNS>& dns) {
  for (const auto& d : dns) {
    for (const auto& n : d.Nameservers) {
      Logger.Info("DNS server offered", base::log::Int("priority", n.ServicePriority),
                  base::log::Any("ipv4", n.IPv4Addresses), base::log::Any("ipv6", n.IPv6Addresses),
                  base::log::String("name", n.AuthenticationDomainName),
                  base::log::String("protocol", dnsProtocol(n.ServiceParameters)));
    }
  }
}

// The plan is built first, then the host configured, and only after that are the device fields and
// status updated. A failure on the way leaves those at their last successful values.
base::Error Engine::apply(const base::Context& ctx, const base::Addr& server,
                          const std::vector<base::Prefix>& addresses,
                          const std::vector<capsule::RouteRange>& routes,
                          const std::vector<capsule::AssignedDNS>& dns) {
  std::vector<base::Prefix> addrs = sortedPrefixes(addresses);
  if (addrs.empty()) return base::Error::New("the server assigned no address");

  if (AllowedRoutes) {
    auto outside = notRouted(routes, *AllowedRoutes);
    if (!outside.empty()) {
      Logger.Warn("AllowedRoutes outside the server's routes: the server drops their packets",
                  base::log::Any("routes", outside));
    }
  }
  std::vector<base::Prefix> planned = routePrefixes(routes, localRoutes(), addrs);

  Settings st;
  st.Addresses = addrs;
  st.Routes = planned;
  const base::Addr host = server.WithZone("");
  st.Excluded = {base::Prefix(host, host.BitLen())};
  st.DNS = dnsAddrs(dns);
  st.MTU = MTU;
  auto set = rules_.set.load();
  if (rules_.native.load() && set) st.Rules = set;
  if (!NoDNS) {
    if (!OwnDNS.empty()) {
      for (const auto& a : OwnDNS) {
        sysdns::Server srv;
        srv.Addr = a;
        st.Resolver.Servers.push_back(srv);
      }
      st.Resolver.Domains = {""};
    } else {
      st.Resolver = sysdns::Offered(dns, fullTunnel(planned));
    }
  }
  // The offered DNS servers always go through the tunnel, whatever the rules say.
  rules_.always.store(std::make_shared<const std::vector<base::Addr>>(st.DNS));

  if (dev_ && addrs != devAddrs_) {
    Logger.Info("addresses changed; recreating the device", base::log::Any("old", devAddrs_),
                base::log::Any("new", addrs));
  }
  auto dev = Host->Configure(ctx, st);
  if (!dev.ok()) return dev.error();
  if (!*dev) return base::Error::New("the host configured no device");
  installed_ = planned;

  // The host decides whether the device is replaced. If it returns the same one, the running
  // reader tasks carry on and only routes, rules and status change.
  if (*dev != dev_) {
    // The host closed the old device when it made the new one, which ended its tasks; closing
    // again is harmless and makes sure the join below returns.
    std::erase_if(devTasks_, [&](devTask& t) {
      if (t.dev == *dev) return false;
      (void)t.dev->Close();
      t.task.join();
      return true;
    });
    dev_ = *dev;
    devAddrs_ = addrs;
    allowSrc_.store(std::make_shared<const std::vector<base::Prefix>>(addrs));
    // One reader task per queue. q is captured by value because the loop reference ends with each
    // iteration.
    for (auto& q : tun::Queues(dev_)) {
      devTasks_.push_back(devTask{dev_, std::jthread([this, q] { fromDevice(q); })});
    }
    Logger.Info("device up", base::log::String("name", dev_->Name()),
                base::log::Any("addresses", addrs));
    devUp(dev_, addrs);
  }
  const std::string name = dev_ ? dev_->Name() : std::string();
  // Runs even when the device was kept, since the rules may have changed since the last call.
  applyNative(name, host);

  update([&](engine::Status& s) {
    s.Device = name;
    s.Addresses = addrs;
    s.Routes = planned;
    s.DNS = st.DNS;
  });
  return {};
}

}  // namespace skiffgate::engine
