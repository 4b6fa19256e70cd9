/*
 * Checks route and address planning at two levels. The PlanTest cases call the planning functions
 * directly with literal ranges and prefixes and mostly compare their text forms. The ApplyTest
 * cases drive a whole engine against a fake host: a configuration goes in through Apply, and the
 * test reads back the recorded Settings, the engine's status and the captured log attributes. The
 * engine, host and log are new for each test but keep their state between Apply calls within it,
 * so later steps build on the device and rules left by earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/testing/fakes.h"

namespace skiffgate::engine {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using capsule::RouteRange;

std::vector<base::Prefix> P(std::initializer_list<const char*> texts) {
  std::vector<base::Prefix> out;
  for (const char* t : texts) out.push_back(MustParsePrefix(t));
  return out;
}

// The protocol defaults to 0, the one value advertisedPrefixes accepts, so a test names a protocol
// only when the range should be ignored.
RouteRange R(const char* start, const char* end, uint8_t proto = 0) {
  return RouteRange{MustParseAddr(start), MustParseAddr(end), proto};
}

// Comparing text keeps failure messages readable, and comparing whole vectors checks the order as
// well as the contents.
std::vector<std::string> Texts(const std::vector<base::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

// The rows include ranges that end at the last address of a family, where the loop must stop
// without stepping further. From 2001:db8:: to 2001:db8::1:0 there are 65537 addresses: a /112
// takes 65536 and a /128 the last one.
TEST(PlanTest, RangePrefixes) {
  const struct {
    const char* start;
    const char* end;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"10.0.0.0", "10.0.1.255", {"10.0.0.0/23"}},
      {"192.0.2.7", "192.0.2.7", {"192.0.2.7/32"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"2001:db8::", "2001:db8::1:0", {"2001:db8::/112", "2001:db8::1:0/128"}},
      {"255.255.255.254", "255.255.255.255", {"255.255.255.254/31"}},
      {"10.0.0.6", "10.0.0.1", {}},        // end below start
      {"10.0.0.1", "2001:db8::1", {}},     // mixed families
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(rangePrefixes(MustParseAddr(c.start), MustParseAddr(c.end))), c.want)
        << c.start << " to " << c.end;
  }
  // A default-constructed address is invalid and is rejected before any arithmetic.
  EXPECT_TRUE(rangePrefixes(base::Addr(), MustParseAddr("10.0.0.1")).empty());
}

TEST(PlanTest, SortedPrefixesOrder) {
  EXPECT_EQ(Texts(sortedPrefixes(P({"2001:db8::/32", "10.0.0.2/32", "10.0.0.0/8", "10.0.0.1/32",
                                    "9.0.0.0/8", "::/1"}))),
            (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.1/32", "10.0.0.2/32",
                                      "::/1", "2001:db8::/32"}));
}

TEST(PlanTest, AdvertisedSplitsHalvesAndFullTunnel) {
  // One protocol only adds nothing; neighbours are not merged.
  EXPECT_EQ(Texts(advertisedPrefixes({R("10.0.0.0", "10.0.0.255"), R("10.0.1.0", "10.0.1.255"),
                                      R("192.0.2.0", "192.0.2.255", 6)})),
            (std::vector<std::string>{"10.0.0.0/24", "10.0.1.0/24"}));

  auto full4 = routePrefixes({R("0.0.0.0", "255.255.255.255")}, std::nullopt, {});
  EXPECT_EQ(Texts(full4), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_TRUE(fullTunnel(full4));
  auto full6 =
      routePrefixes({R("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}, std::nullopt, {});
  EXPECT_EQ(Texts(full6), (std::vector<std::string>{"::/1", "8000::/1"}));
  EXPECT_TRUE(fullTunnel(full6));
  // One half of each family leaves half of both address spaces outside the tunnel.
  EXPECT_FALSE(fullTunnel(P({"0.0.0.0/1", "::/1"})));
  EXPECT_FALSE(fullTunnel(P({"0.0.0.0/0"})));

  // Bit 8 is the top bit of the second byte, worth 128, hence 10.128.0.0. For the IPv6 /32 below,
  // bit 32 is the top bit of the third group, hence 8000.
  auto [lo, hi] = split(MustParsePrefix("10.0.0.0/8"));
  EXPECT_EQ(lo.String(), "10.0.0.0/9");
  EXPECT_EQ(hi.String(), "10.128.0.0/9");
  auto [lo6, hi6] = split(MustParsePrefix("2001:db8::/32"));
  EXPECT_EQ(lo6.String(), "2001:db8::/33");
  EXPECT_EQ(hi6.String(), "2001:db8:8000::/33");
}

TEST(PlanTest, RoutePrefixesWithLocalRoutes) {
  const std::vector<RouteRange> adv = {R("0.0.0.0", "255.255.255.255"),
                                       R("10.0.0.0", "10.0.0.255")};
  const struct {
    const char* title;
    std::optional<std::vector<base::Prefix>> local;
    std::vector<base::Prefix> own;
    std::vector<std::string> want;
  } cases[] = {
      {"allowed routes are masked and the own subnet joins them",
       P({"192.168.1.5/24"}), P({"10.0.0.7/32"}), {"10.0.0.0/24", "192.168.1.0/24"}},
      {"an own address outside every range (or only in /0) adds nothing",
       P({"192.168.1.5/24"}), P({"172.16.0.1/32"}), {"192.168.1.0/24"}},
      {"no server routes: only the own subnets", std::vector<base::Prefix>{},
       P({"10.0.0.7/32"}), {"10.0.0.0/24"}},
      {"native with fallback proxy: four halves plus own subnets",
       P({"0.0.0.0/0", "::/0"}), P({"10.0.0.7/32"}),
       {"0.0.0.0/1", "10.0.0.0/24", "128.0.0.0/1", "::/1", "8000::/1"}},
      {"duplicates go", P({"10.0.0.0/24", "10.0.0.9/24"}), P({"10.0.0.7/32"}),
       {"10.0.0.0/24"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(routePrefixes(adv, c.local, c.own)), c.want) << c.title;
  }
}

TEST(PlanTest, OwnSubnetsTakeTheLongestRange) {
  const std::vector<RouteRange> adv = {R("10.0.0.0", "10.255.255.255"),
                                       R("10.0.0.0", "10.0.0.255"), R("10.1.0.0", "10.1.255.255")};
  EXPECT_EQ(Texts(ownSubnets(adv, P({"10.0.0.7/32", "10.1.2.3/32", "10.9.0.1/32",
                                      "192.0.2.1/32", "10.0.0.8/32"}))),
            (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/16", "10.0.0.0/8",
                                      "10.0.0.0/24"}));
}

TEST(PlanTest, CoveredAndNotRouted) {
  const struct {
    const char* title;
    std::vector<RouteRange> adv;
    std::vector<base::Prefix> allowed;
    std::vector<std::string> want;
  } cases[] = {
      {"two halves cover their parent", {R("10.0.0.0", "10.0.0.255"), R("10.0.1.0", "10.0.1.255")},
       P({"10.0.0.0/23"}), {}},
      {"one half does not", {R("10.0.0.0", "10.0.0.255")}, P({"10.0.0.0/23"}), {"10.0.0.0/23"}},
      {"a shorter range covers", {R("10.0.0.0", "10.255.255.255")}, P({"10.1.2.3/16"}), {}},
      {"other family never covers", {R("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
       P({"10.0.0.0/8"}), {"10.0.0.0/8"}},
      {"a gap inside is found", {R("10.0.0.0", "10.0.0.127"), R("10.0.0.129", "10.0.0.255")},
       P({"10.0.0.0/24"}), {"10.0.0.0/24"}},
      {"a range for one protocol does not count", {R("10.0.0.0", "10.0.0.255", 17)},
       P({"10.0.0.0/24"}), {"10.0.0.0/24"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(notRouted(c.adv, c.allowed)), c.want) << c.title;
  }
  EXPECT_TRUE(covered(MustParsePrefix("10.0.0.5/32"), P({"10.0.0.0/24"})));
  EXPECT_FALSE(covered(MustParsePrefix("10.0.0.0/24"), P({"10.0.0.5/32"})));
}

// An empty alpn leaves key 1 out altogether, so the nameserver counts as plain DNS. A key that is
// present but empty cannot be built here; the protocol test fills its own map for that.
capsule::Nameserver NS(uint16_t prio, std::vector<const char*> v4, std::vector<const char*> v6,
                       std::vector<uint8_t> alpn = {}) {
  capsule::Nameserver n;
  n.ServicePriority = prio;
  for (const char* a : v4) n.IPv4Addresses.push_back(MustParseAddr(a));
  for (const char* a : v6) n.IPv6Addresses.push_back(MustParseAddr(a));
  if (!alpn.empty()) n.ServiceParameters[1] = alpn;
  return n;
}

TEST(PlanTest, DNSProtocolsAndAddresses) {
  const struct {
    std::vector<uint8_t> alpn;
    bool present;
    const char* want;
  } cases[] = {
      {{}, false, "dns"},
      {{2, 'h', '2'}, true, "https"},
      {{2, 'h', '3'}, true, "https"},
      {{3, 'd', 'o', 't'}, true, "tls"},
      {{2, 'h', '3', 3, 'd', 'o', 't'}, true, "alpn \"\\x02h3\\x03dot\""},
      {{}, true, "alpn \"\""},
  };
  for (const auto& c : cases) {
    std::map<uint16_t, std::vector<uint8_t>> params;
    // An unrelated key is there in each case, so the result must come from key 1 and not from the
    // map being empty or filled.
    params[7] = {1};
    // The present flag separates a missing key, which means plain DNS, from an empty value, which
    // is reported as an unknown protocol.
    if (c.present) params[1] = c.alpn;
    EXPECT_EQ(dnsProtocol(params), c.want);
  }

  std::vector<capsule::AssignedDNS> dns(2);
  dns[0].Nameservers = {NS(2, {"10.0.0.2"}, {"2001:db8::2"}), NS(1, {"10.0.0.1"}, {}),
                        NS(1, {"10.0.0.11"}, {}), NS(0, {"10.0.0.3"}, {}, {2, 'h', '3'})};
  dns[1].Nameservers = {NS(5, {"10.0.0.1"}, {})};
  std::vector<std::string> got;
  for (const auto& a : dnsAddrs(dns)) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.11", "10.0.0.2", "2001:db8::2",
                                           "10.0.0.1"}));
}

// apply with a host that keeps its device.
struct ApplyTest : ::testing::Test {
  // Shared with the engine, so a test can look up what the host was asked after each Apply.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<base::log::MemoryHandler> logs = std::make_shared<base::log::MemoryHandler>();
  Engine e;
  const base::Addr server = MustParseAddr("192.0.2.1");

  ApplyTest() {
    e.Host = host;
    e.Logger = base::log::Logger(logs);
  }
  // The destructor body runs before the members are destroyed, so the teardown happens while host,
  // logs and engine still exist. The device tasks hold a pointer to the engine.
  ~ApplyTest() override { EngineInternals::teardown(e); }

  // An error converts to true, so ASSERT_FALSE around this call means the configuration was
  // applied.
  base::Error Apply(client::Config c) {
    return EngineInternals::apply(e, base::Background(), server, c);
  }
  static client::Config Cfg(std::vector<base::Prefix> addrs, std::vector<RouteRange> routes,
                            std::vector<capsule::AssignedDNS> dns = {}) {
    client::Config c;
    c.Addresses = std::move(addrs);
    c.Routes = std::move(routes);
    c.DNS = std::move(dns);
    return c;
  }
};

// The first two configurations hold the same addresses in a different order and must share one
// device; the third has a new address and must get another.
TEST_F(ApplyTest, SortsAddressesAndKeepsTheDeviceForTheSameSet) {
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.2/32", "10.0.0.1/32"}), {R("0.0.0.0", "255.255.255.255")})));
  auto first = host->Configured().back();
  EXPECT_EQ(Texts(first.Addresses), (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32"}));
  EXPECT_EQ(Texts(first.Routes), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_EQ(Texts(first.Excluded), (std::vector<std::string>{"192.0.2.1/32"}));
  // The fixture sets no MTU, so this is the engine's default passed through to the host.
  EXPECT_EQ(first.MTU, 1280);
  EXPECT_FALSE(first.Rules);

  auto st = e.Status();
  EXPECT_EQ(st.Device, "tun0");
  EXPECT_EQ(Texts(st.Addresses), Texts(first.Addresses));
  EXPECT_EQ(Texts(st.Routes), Texts(first.Routes));

  // Once sorted, these addresses equal the ones the device has. The routes shrink to one /24, and
  // the status must show that although the device stays.
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.1/32", "10.0.0.2/32"}), {R("10.0.0.0", "10.0.0.255")})));
  EXPECT_EQ(host->Devices(), 1);
  EXPECT_EQ(Texts(e.Status().Routes), (std::vector<std::string>{"10.0.0.0/24"}));
  EXPECT_TRUE(logs->AttrsOf("addresses changed; recreating the device").empty());
  // Two attributes over both calls mean one record: the second call got the same device back and
  // skipped the whole device-up step.
  EXPECT_EQ(logs->AttrsOf("device up").size(), 2u);  // name and addresses, once

  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.3/32"}), {R("10.0.0.0", "10.0.0.255")})));
  EXPECT_EQ(host->Devices(), 2);
  EXPECT_EQ(e.Status().Device, "tun1");
  EXPECT_THAT(logs->AttrsOf("addresses changed; recreating the device"),
              ::testing::ElementsAre(::testing::Pair("old", "[10.0.0.1/32 10.0.0.2/32]"),
                                     ::testing::Pair("new", "[10.0.0.3/32]")));
}

// Covers a failure before the host is called and one reported by the host itself.
TEST_F(ApplyTest, FailuresLeaveTheStatusAlone) {
  auto err = Apply(Cfg({}, {R("0.0.0.0", "255.255.255.255")}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "the server assigned no address");
  EXPECT_TRUE(host->Configured().empty());

  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.1/32"}), {R("10.0.0.0", "10.0.0.255")})));
  const auto before = e.Status();
  const auto boom = base::Error::New("ifconfig: boom");
  host->FailConfigure(boom);
  // The routes differ from the applied ones on purpose: a status updated before the host had
  // succeeded would no longer equal the saved copy.
  err = Apply(Cfg(P({"10.0.0.1/32"}), {R("0.0.0.0", "255.255.255.255")}));
  EXPECT_TRUE(base::Is(err, boom));
  EXPECT_EQ(e.Status(), before);
}

// The server offers only the lower /24 of the allowed /23. The warning names the whole /23,
// because notRouted does not cut out the missing part.
TEST_F(ApplyTest, AllowedRoutesWarnOutsideTheServersRoutes) {
  e.AllowedRoutes = P({"10.0.0.0/23"});
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), {R("10.0.0.0", "10.0.0.255")})));
  EXPECT_THAT(logs->AttrsOf(
                  "AllowedRoutes outside the server's routes: the server drops their packets"),
              ::testing::ElementsAre(::testing::Pair("routes", "[10.0.0.0/23]")));
  // Still installed, with the own subnet.
  EXPECT_EQ(Texts(host->Configured().back().Routes),
            (std::vector<std::string>{"10.0.0.0/23", "10.0.0.0/24"}));

  // Without this the first warning would still be on record and the check below would fail. This
  // time two neighbouring /24 ranges cover the /23 together.
  logs->Clear();
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}),
                         {R("10.0.0.0", "10.0.0.255"), R("10.0.1.0", "10.0.1.255")})));
  EXPECT_TRUE(logs->AttrsOf(
                      "AllowedRoutes outside the server's routes: the server drops their packets")
                  .empty());
}

TEST_F(ApplyTest, DNSChoices) {
  std::vector<capsule::AssignedDNS> dns(1);
  // The second server speaks h3, so its address never reaches Settings.DNS, while the resolver
  // settings are built from the full offer.
  dns[0].Nameservers = {NS(1, {"10.0.0.53"}, {}), NS(2, {"10.0.0.54"}, {}, {2, 'h', '3'})};
  dns[0].InternalDomains = {"corp.example"};

  // The server's offer, for every name on a full tunnel.
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), {R("0.0.0.0", "255.255.255.255")}, dns)));
  auto s = host->Configured().back();
  EXPECT_EQ(s.DNS, std::vector<base::Addr>{MustParseAddr("10.0.0.53")});
  // The second argument is true because the planned routes hold both IPv4 halves.
  EXPECT_TRUE(s.Resolver.Equal(sysdns::Offered(dns, true)));
  EXPECT_EQ(e.Status().DNS, s.DNS);

  // Our own servers for every name; the offered ones still listed.
  e.OwnDNS = {MustParseAddr("1.1.1.1")};
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), {R("0.0.0.0", "255.255.255.255")}, dns)));
  s = host->Configured().back();
  ASSERT_EQ(s.Resolver.Servers.size(), 1u);
  sysdns::Server want;
  want.Addr = MustParseAddr("1.1.1.1");
  EXPECT_EQ(s.Resolver.Servers[0], want);
  EXPECT_EQ(s.Resolver.Domains, std::vector<std::string>{""});
  EXPECT_EQ(s.DNS, std::vector<base::Addr>{MustParseAddr("10.0.0.53")});

  // OwnDNS is still set here, but NoDNS is checked first, so the resolver stays empty. The list of
  // offered addresses is filled regardless.
  e.NoDNS = true;
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), {R("0.0.0.0", "255.255.255.255")}, dns)));
  EXPECT_TRUE(host->Configured().back().Resolver.IsZero());
  EXPECT_EQ(host->Configured().back().DNS, std::vector<base::Addr>{MustParseAddr("10.0.0.53")});
}

// A host with native rules support that records what it was asked.
class NativeHost : public FakeHost, public NativeRuler {
 public:
  // Notes the device and the first excluded address as one string, so a test can compare a call at
  // a glance. at() throws if the list is empty, so a call without an excluded address cannot pass
  // unnoticed.
  base::Error ApplyRules(std::string_view device, std::shared_ptr<const rules::Set>,
                         const std::vector<base::Addr>& exclude) override {
    std::lock_guard lock(mu_);
    applied_.push_back(std::string(device) + " " + exclude.at(0).String());
    return {};
  }
  void ClearRules(std::string_view device) override {
    std::lock_guard lock(mu_);
    cleared_.push_back(std::string(device));
  }
  // The answer that lets SetRules accept native mode with this host.
  bool NativeSupported() override { return true; }

  // Returns a copy made under the lock, so the caller can read it while further calls are
  // recorded.
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  std::vector<std::string> Cleared() {
    std::lock_guard lock(mu_);
    return cleared_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> applied_;  // guarded by mu_
  std::vector<std::string> cleared_;  // guarded by mu_
};

// The ASSERT macros only work in functions returning void, hence EXPECT here.
std::shared_ptr<const rules::Set> RuleSet(const char* text) {
  auto parsed = rules::Parse(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text();
  return std::make_shared<const rules::Set>(parsed->set);
}

TEST_F(ApplyTest, NativeRulesShapeTheRoutes) {
  auto native = std::make_shared<NativeHost>();
  // Swapped in before the first Apply, so the engine never configures the fixture's plain host.
  e.Host = native;
  const std::vector<RouteRange> adv = {R("0.0.0.0", "255.255.255.255"),
                                       R("10.0.0.0", "10.0.0.255")};

  ASSERT_FALSE(e.SetRules(RuleSet("10.0.0.0/8, direct\nall, proxy\n"), true));
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), adv)));
  auto s = native->Configured().back();
  EXPECT_EQ(Texts(s.Routes), (std::vector<std::string>{"0.0.0.0/1", "10.0.0.0/24",
                                                         "128.0.0.0/1", "::/1", "8000::/1"}));
  EXPECT_TRUE(s.Rules);
  EXPECT_EQ(native->Applied(), std::vector<std::string>{"tun0 192.0.2.1"});
  EXPECT_EQ(logs->AttrsOf("rules on"),
            (std::vector<std::pair<std::string, std::string>>{{"mode", "native"}}));

  // With direct as the fallback the full routes go away and just the own subnet is left.
  ASSERT_FALSE(e.SetRules(RuleSet("10.0.0.0/8, proxy\nall, direct\n"), true));
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), adv)));
  EXPECT_EQ(Texts(native->Configured().back().Routes), (std::vector<std::string>{"10.0.0.0/24"}));

  // Turning native mode off clears the host's rules at the next application.
  ASSERT_FALSE(e.SetRules(nullptr, false));
  ASSERT_FALSE(Apply(Cfg(P({"10.0.0.7/32"}), adv)));
  EXPECT_EQ(native->Cleared(), std::vector<std::string>{"tun0"});
  EXPECT_FALSE(native->Configured().back().Rules);
  EXPECT_EQ(Texts(native->Configured().back().Routes),
            (std::vector<std::string>{"0.0.0.0/1", "10.0.0.0/24", "128.0.0.0/1"}));
}

TEST_F(ApplyTest, SetRulesRefusals) {
  // The fake host has no native support.
  auto err = e.SetRules(RuleSet("all, proxy\n"), true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "native mode is not available on this platform yet");
  // A refused call stores nothing, so there is still no rule set.
  EXPECT_FALSE(e.Rules().first);

  auto set = RuleSet("10.0.0.0/8, direct\nall, proxy\n");
  ASSERT_FALSE(e.SetRules(set, false));
  // Set after the first userspace rules were accepted, so the next call meets the conflict while a
  // valid set is in force.
  e.NoServerRoutes = true;
  err = e.SetRules(RuleSet("all, direct\n"), false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "rules in userspace mode need the server's routes: turn the rules off, use native "
            "mode, or remove ServerRoutes = off");
  // Compares pointers: the engine must still hold the very object passed earlier, not an equal
  // copy.
  EXPECT_EQ(e.Rules().first, set);  // the previous rules stay in force
  EXPECT_FALSE(e.Rules().second);
}

}  // namespace
}  // namespace skiffgate::engine
