/*
 * Checks the parts of the package that only compute: the printed forms, the reading of service
 * parameters, the merging of assignments and the exact text of the macOS script. The helpers ns
 * and server build inputs and expected values, which are compared with the types' own equality.
 * Nothing here calls Apply or Revert, so the tests leave the system's DNS alone.
 */
#include "sysdns/sysdns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sysdns/sysdns_internal.h"

namespace skiffgate::sysdns {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Server's own namespace,
// outside the unnamed one. It adds port and path because String() omits them, and two servers
// differing only there would print alike in a failure.
void PrintTo(const Server& s, std::ostream* os) {
  *os << s.String() << " port " << s.Port << " path " << s.Path;
}

namespace {

using base::MustParseAddr;
using ::testing::ElementsAre;

// A plain literal ends at its first zero byte here; data holding one needs a string_view with an
// explicit length.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Inside this helper the argument params hides the function of that name.
capsule::Nameserver ns(uint16_t prio, std::vector<std::string> v4, std::vector<std::string> v6,
                       std::map<uint16_t, std::vector<uint8_t>> params = {},
                       std::string name = "") {
  capsule::Nameserver n;
  n.ServicePriority = prio;
  for (const auto& a : v4) n.IPv4Addresses.push_back(MustParseAddr(a));
  for (const auto& a : v6) n.IPv6Addresses.push_back(MustParseAddr(a));
  n.ServiceParameters = std::move(params);
  n.AuthenticationDomainName = std::move(name);
  return n;
}

Server server(std::string_view addr, Proto p = Proto::kDNS, uint16_t port = 0,
              std::string name = "", std::string path = "") {
  Server s;
  s.Addr = MustParseAddr(addr);
  s.Proto = p;
  s.Port = port;
  s.Name = std::move(name);
  s.Path = std::move(path);
  return s;
}

TEST(Texts, ProtoAndServer) {
  EXPECT_EQ(String(Proto::kDNS), "dns");
  EXPECT_EQ(String(Proto::kTLS), "tls");
  EXPECT_EQ(String(Proto::kHTTPS), "https");
  EXPECT_EQ(String(Proto::kUnknown), "dns");
  EXPECT_EQ(server("192.0.2.53").String(), "dns://192.0.2.53");
  // Port 853 is set but must not appear in the text.
  EXPECT_EQ(server("192.0.2.53", Proto::kTLS, 853, "dns.example").String(),
            "tls://dns.example@192.0.2.53");
  // An empty name leaves out the '@' too, and the IPv6 address gets no brackets.
  EXPECT_EQ(server("2001:db8::53", Proto::kHTTPS, 0, "", "/q{?dns}").String(),
            "https://2001:db8::53");
}

TEST(Params, ServiceParameters) {
  // The map keys are those params reads: 1 for the ALPN list, 3 for the port, 7 for the path.
  // Literals such as "\x03" "dot" are split because a hex escape takes every hex digit that
  // follows, and 'd' is one; "\x02h3" needs no split.
  struct {
    const char* title;
    std::map<uint16_t, std::vector<uint8_t>> p;
    Proto proto;
    uint16_t port;
    std::string path;
  } cases[] = {
      {"none", {}, Proto::kDNS, 0, ""},
      {"port only", {{3, {0x14, 0xe9}}}, Proto::kDNS, 5353, ""},
      {"port of the wrong size", {{3, {0x14}}}, Proto::kDNS, 0, ""},
      {"h3 with path", {{1, bytes("\x02h3")}, {7, bytes("/dns-query{?dns}")}}, Proto::kHTTPS, 0,
       "/dns-query{?dns}"},
      {"h2 without path", {{1, bytes("\x02h2")}}, Proto::kHTTPS, 0, ""},
      {"dot with port", {{1, bytes("\x03" "dot")}, {3, {0x03, 0x55}}}, Proto::kTLS, 853, ""},
      {"first known wins", {{1, bytes("\x03" "doq\x03" "dot\x02h2")}}, Proto::kTLS, 0, ""},
      {"unknown only", {{1, bytes("\x03" "doq")}}, Proto::kUnknown, 0, ""},
      {"empty list", {{1, {}}}, Proto::kUnknown, 0, ""},
      {"empty entry then h2", {{1, bytes(std::string_view("\x00\x02h2", 4))}}, Proto::kHTTPS, 0,
       ""},
      {"entry running past the end", {{1, bytes("\x05h2")}}, Proto::kUnknown, 0, ""},
      {"h2 cut short", {{1, bytes("\x03" "doq\x03h2")}}, Proto::kUnknown, 0, ""},
      {"last entry ends at the end", {{1, bytes("\x01" "a\x02h3")}}, Proto::kHTTPS, 0, ""},
      {"a 255-byte entry", {{1, [] {
                               // One length byte of 255, then 255 times 'x' up to size 256, then 3
                               // and "dot". The scan must step from 0 to exactly 256 to find the
                               // second name, which fails if the length is read as signed.
                               std::vector<uint8_t> v(1, 255);
                               v.resize(256, 'x');
                               v.push_back(3);
                               for (char c : std::string("dot")) v.push_back(static_cast<uint8_t>(c));
                               return v;
                             }()}},
       Proto::kTLS, 0, ""},
  };
  for (const auto& c : cases) {
    capsule::Nameserver n;
    n.ServiceParameters = c.p;
    svcParams got = params(n);
    EXPECT_EQ(got.Proto, c.proto) << c.title;
    EXPECT_EQ(got.Port, c.port) << c.title;
    EXPECT_EQ(got.Path, c.path) << c.title;
  }
}

TEST(Offered, FullAndSplitTunnels) {
  // Nothing offered, full tunnel: every name, no servers, nothing to apply.
  Config none = Offered({}, true);
  // The empty name is present even without servers, while IsZero looks at the servers alone.
  EXPECT_THAT(none.Domains, ElementsAre(""));
  EXPECT_TRUE(none.IsZero());
  EXPECT_TRUE(none.AllNames());

  capsule::AssignedDNS a;
  // Priorities are out of order on purpose. The two entries of priority 1 must come first in their
  // given order, then 2, and so on.
  a.Nameservers = {
      ns(2, {"10.0.0.2"}, {}),
      ns(1, {"10.0.0.1"}, {"fd00::1"}),
      ns(1, {"10.0.0.3"}, {}, {{1, bytes("\x02h3")}, {7, bytes("/q")}}, "doh.example"),
      ns(3, {"10.0.0.1"}, {}),                              // the same server again
      ns(4, {"10.0.0.1"}, {}, {{3, {0x14, 0xe9}}}),         // the same address, another port
      ns(5, {"10.0.0.4"}, {}, {{1, bytes("\x03" "dot")}}, "dot.example"),
      ns(6, {"10.0.0.5"}, {}, {}, "ignored.example"),       // a name only for encrypted servers
  };
  a.InternalDomains = {"corp.example", "corp.example", "lab.example"};
  a.SearchDomains = {"corp.example"};
  capsule::AssignedDNS b;
  b.InternalDomains = {"lab.example", "b.example"};
  b.SearchDomains = {"corp.example", "b.example"};

  std::vector<capsule::AssignedDNS> both = {a, b};
  Config full = Offered(both, true);
  EXPECT_THAT(full.Servers,
              ElementsAre(server("10.0.0.1"), server("fd00::1"),
                          server("10.0.0.3", Proto::kHTTPS, 0, "doh.example", "/q"),
                          server("10.0.0.2"), server("10.0.0.1", Proto::kDNS, 5353),
                          server("10.0.0.4", Proto::kTLS, 0, "dot.example"),
                          server("10.0.0.5")));
  // The full tunnel's empty name leads; the others follow in order of first appearance across both
  // assignments.
  EXPECT_THAT(full.Domains, ElementsAre("", "corp.example", "lab.example", "b.example"));
  EXPECT_THAT(full.Search, ElementsAre("corp.example", "b.example"));

  Config split = Offered(both, false);
  EXPECT_THAT(split.Domains, ElementsAre("corp.example", "lab.example", "b.example"));
  EXPECT_FALSE(split.AllNames());
  // With internal domains present, the kind of tunnel changes the domains but not the servers.
  EXPECT_EQ(split.Servers, full.Servers);

  // A split tunnel whose assignment names no internal domain uses none of its servers.
  capsule::AssignedDNS bare;
  bare.Nameservers = {ns(1, {"10.0.0.1"}, {})};
  bare.SearchDomains = {"x.example"};
  std::vector<capsule::AssignedDNS> bareList = {bare};
  // The search domain is dropped along with the server: the whole result is empty.
  EXPECT_TRUE(Offered(bareList, false).Equal(Config{}));
}

TEST(ConfigOps, Equal) {
  Config a{{server("10.0.0.1")}, {""}, {}};
  Config b = a;
  EXPECT_TRUE(a.Equal(b));
  // Port 0 and port 53 compare unequal, although DarwinScript accepts both as classic DNS.
  b.Servers[0].Port = 53;
  EXPECT_FALSE(a.Equal(b));
  // Starting again from a fresh copy leaves one field different at a time, so each comparison is
  // tested alone.
  b = a;
  b.Search.push_back("x");
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.Domains = {"a"};
  EXPECT_FALSE(a.Equal(b));
  Config domainsOnly{{}, {"a"}, {}};
  EXPECT_TRUE(domainsOnly.IsZero());
}

TEST(DarwinScript, FullTunnel) {
  // One server has port 0 and one port 53; both count as the default port.
  std::vector<Server> servers = {server("10.0.0.53"), server("fd00::53", Proto::kDNS, 53)};
  std::vector<std::string> domains = {""};
  Script s = DarwinScript("utun5", servers, domains, {});
  EXPECT_EQ(s.text,
            "d.init\n"
            "d.add ServerAddresses * 10.0.0.53 fd00::53\n"
            "d.add SupplementalMatchDomains * \"\"\n"
            "d.add SupplementalMatchDomainsNoSearch # 1\n"
            "set State:/Network/Service/skiffgate-utun5/DNS\n");
  EXPECT_TRUE(s.skipped.empty());
}

TEST(DarwinScript, SkipsAndSearch) {
  // Only the second and last are usable: classic DNS on the default port, the last with a zone
  // made of plain characters. The fourth fails on its port alone.
  std::vector<Server> servers = {
      server("10.0.0.3", Proto::kHTTPS, 0, "doh.example", "/q"),
      server("10.0.0.1"),
      server("10.0.0.4", Proto::kTLS, 853, "dot.example"),
      server("10.0.0.2", Proto::kDNS, 5353),
      server("10.0.0.6", Proto::kUnknown),
      server("fe80::53%en0"),
  };
  std::vector<std::string> domains = {"corp.example", ""};
  std::vector<std::string> search = {"corp.example", "lab.example"};
  Script s = DarwinScript("utun2", servers, domains, search);
  EXPECT_EQ(s.text,
            "d.init\n"
            "d.add ServerAddresses * 10.0.0.1 fe80::53%en0\n"
            "d.add SupplementalMatchDomains * corp.example \"\"\n"
            "d.add SearchDomains * corp.example lab.example\n"
            "set State:/Network/Service/skiffgate-utun2/DNS\n");
  // Skipped servers keep their input order, here indexes 0, 2, 3 and 4.
  EXPECT_THAT(s.skipped, ElementsAre(servers[0], servers[2], servers[3], servers[4]));

  // No usable server: no script, everything skipped.
  std::vector<Server> encrypted = {servers[0], servers[2]};
  Script none = DarwinScript("utun2", encrypted, domains, search);
  EXPECT_EQ(none.text, "");
  EXPECT_THAT(none.skipped, ElementsAre(servers[0], servers[2]));
}

TEST(DarwinScript, NamesCannotAddCommands) {
  std::vector<Server> servers = {server("10.0.0.1")};
  // Three entries hold a character plainName refuses: a line break, a blank or a quote. Each is
  // dropped whole, not cut at that character, so "corp.example" must not show up either.
  std::vector<std::string> domains = {"corp.example\nremove State:/Network/Global/DNS",
                                      "ok.example", "two words", "quote\"d"};
  std::vector<std::string> search = {"x.example\nquit", "s.example"};
  Script s = DarwinScript("utun1", servers, domains, search);
  EXPECT_EQ(s.text,
            "d.init\n"
            "d.add ServerAddresses * 10.0.0.1\n"
            "d.add SupplementalMatchDomains * ok.example\n"
            "d.add SearchDomains * s.example\n"
            "set State:/Network/Service/skiffgate-utun1/DNS\n");

  // When no name is left, the servers have nothing to answer for and nothing is written.
  std::vector<std::string> bad = {"a b"};
  Script empty = DarwinScript("utun1", servers, bad, {});
  EXPECT_EQ(empty.text, "");
  // The server itself is usable, yet comes back as skipped because no domain was left for it.
  EXPECT_THAT(empty.skipped, ElementsAre(servers[0]));
}

}  // namespace
}  // namespace skiffgate::sysdns
