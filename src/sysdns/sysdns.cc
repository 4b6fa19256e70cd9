/*
 * Merges the server's DNS assignments into one Config and renders such lists as an scutil script.
 * Offered asks params for each nameserver's transport and gathers servers, domains and search
 * names in order of preference. DarwinScript takes lists of that kind, sets aside the servers it
 * cannot use and writes the rest as text. The functions share no state and run no tool; they only
 * compute values.
 */
#include <fmt/format.h>

#include <algorithm>

#include "sysdns/sysdns.h"
#include "sysdns/sysdns_internal.h"

namespace skiffgate::sysdns {

namespace {

// SvcParamKeys of RFC 9460.
constexpr uint16_t kKeyALPN = 1;
constexpr uint16_t kKeyPort = 3;
constexpr uint16_t kKeyDoHPath = 7;

// Keeps the first of equal entries, so the order of preference survives repeats.
template <typename T>
void appendNew(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::string_view String(Proto p) {
  switch (p) {
    case Proto::kTLS:
      return "tls";
    case Proto::kHTTPS:
      return "https";
    default:
      return "dns";
  }
}

std::string Server::String() const {
  std::string out(sysdns::String(Proto));
  out += "://";
  if (!Name.empty()) {
    out += Name;
    out += '@';
  }
  out += Addr.String();
  return out;
}

bool Config::Equal(const Config& o) const {
  return Servers == o.Servers && Domains == o.Domains && Search == o.Search;
}

bool Config::AllNames() const {
  return std::find(Domains.begin(), Domains.end(), std::string()) != Domains.end();
}

svcParams params(const capsule::Nameserver& ns) {
  svcParams out;
  const auto& sp = ns.ServiceParameters;
  // The port is two bytes, high byte first: 0x14 0xe9 gives 5120 + 233 = 5353. Another size leaves
  // 0, the default.
  if (auto it = sp.find(kKeyPort); it != sp.end() && it->second.size() == 2) {
    out.Port = static_cast<uint16_t>(it->second[0] << 8 | it->second[1]);
  }
  auto alpn = sp.find(kKeyALPN);
  // No ALPN key means classic DNS; a key with an empty list ends as kUnknown below.
  if (alpn == sp.end()) return out;
  const std::vector<uint8_t>& v = alpn->second;
  // A list of length-prefixed protocol names; a name that runs past the end ends the list.
  size_t i = 0;
  while (i < v.size()) {
    size_t len = v[i];
    // The remaining count includes the length byte, so a name needs len + 1 bytes: 02 'h' '3'
    // passes as 2 < 3, 05 'h' '2' stops as 5 >= 3.
    if (len >= v.size() - i) break;
    std::string_view id(reinterpret_cast<const char*>(v.data() + i + 1), len);
    if (id == "h2" || id == "h3") {
      out.Proto = Proto::kHTTPS;
      if (auto p = sp.find(kKeyDoHPath); p != sp.end()) {
        out.Path.assign(p->second.begin(), p->second.end());
      }
      return out;
    }
    if (id == "dot") {
      out.Proto = Proto::kTLS;
      return out;
    }
    i += 1 + len;
  }
  // With kUnknown instead of the initial kDNS, DarwinScript skips the server rather than treating
  // it as classic DNS.
  out.Proto = Proto::kUnknown;
  return out;
}

Config Offered(std::span<const capsule::AssignedDNS> dns, bool fullTunnel) {
  Config c;
  if (fullTunnel) c.Domains.push_back("");
  for (const capsule::AssignedDNS& d : dns) {
    std::vector<capsule::Nameserver> nss = d.Nameservers;
    // Priorities rank servers within one assignment only; ties keep their given order, and earlier
    // assignments come first.
    std::stable_sort(nss.begin(), nss.end(),
                     [](const capsule::Nameserver& a, const capsule::Nameserver& b) {
                       return a.ServicePriority < b.ServicePriority;
                     });
    for (const capsule::Nameserver& ns : nss) {
      svcParams p = params(ns);
      auto add = [&](const base::Addr& a) {
        Server s;
        s.Addr = a;
        s.Proto = p.Proto;
        s.Port = p.Port;
        s.Path = p.Path;
        // Server equality includes Name, so for classic DNS it stays empty and entries differing
        // only in it merge.
        if (p.Proto != Proto::kDNS) s.Name = ns.AuthenticationDomainName;
        appendNew(c.Servers, s);
      };
      for (const base::Addr& a : ns.IPv4Addresses) add(a);
      for (const base::Addr& a : ns.IPv6Addresses) add(a);
    }
    for (const std::string& n : d.InternalDomains) appendNew(c.Domains, n);
    for (const std::string& n : d.SearchDomains) appendNew(c.Search, n);
  }
  // Servers bound to no domain, in a tunnel that does not carry every name, are not used.
  if (c.Domains.empty()) return Config{};
  return c;
}

bool plainName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_' || ch == '.';
  });
}

std::string DarwinKey(std::string_view device) {
  return fmt::format("State:/Network/Service/skiffgate-{}/DNS", device);
}

Script DarwinScript(std::string_view device, std::span<const Server> servers,
                    std::span<const std::string> domains, std::span<const std::string> search) {
  Script out;
  std::vector<const Server*> usable;
  for (const Server& s : servers) {
    bool classic = s.Proto == Proto::kDNS && (s.Port == 0 || s.Port == 53);
    bool zoneOK = s.Addr.Zone().empty() || plainName(s.Addr.Zone());
    if (classic && s.Addr.IsValid() && zoneOK) {
      usable.push_back(&s);
    } else {
      out.skipped.push_back(s);
    }
  }
  if (usable.empty()) return out;

  // Each name becomes one word of an scutil command line: a name with blanks, quotes or line
  // breaks could start commands of its own, so only plain DNS names are written.
  std::string matchLine = "d.add SupplementalMatchDomains *";
  int matches = 0;
  for (const std::string& d : domains) {
    if (d.empty()) {
      // A bare blank would add no word, so the name that matches everything is written as a quoted
      // empty string.
      matchLine += " \"\"";
    } else if (plainName(d)) {
      matchLine += " " + d;
    } else {
      continue;
    }
    matches++;
  }
  if (matches == 0) {
    // Nothing these servers could be used for.
    for (const Server* s : usable) out.skipped.push_back(*s);
    return out;
  }
  std::string searchLine = "d.add SearchDomains *";
  int searches = 0;
  for (const std::string& s : search) {
    if (!plainName(s)) continue;
    searchLine += " " + s;
    searches++;
  }

  // Text is filled only from here on, so both early returns above leave it empty. The d.init line
  // starts a fresh dictionary, the d.add lines fill it and set stores it, so set has to come last.
  std::string& t = out.text;
  t += "d.init\n";
  t += "d.add ServerAddresses *";
  for (const Server* s : usable) t += " " + s->Addr.String();
  t += "\n";
  t += matchLine + "\n";
  // Without search names, this flag tells macOS not to use the match domains as search domains.
  t += searches > 0 ? searchLine + "\n" : "d.add SupplementalMatchDomainsNoSearch # 1\n";
  t += "set " + DarwinKey(device) + "\n";
  return out;
}

}  // namespace skiffgate::sysdns
