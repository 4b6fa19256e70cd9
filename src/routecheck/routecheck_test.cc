/*
 * These tests pin down how routes of tunnels are compared with each other and with the networks of
 * a local interface. The first two check Overlap and Find as stateless functions over tables of
 * cases. The Checker tests then run a series of Check calls on one object, where the order
 * matters: what is logged depends on what the previous call found. Expected conflicts are built by
 * small helpers, so a table row reads as route, counterpart and overlapping prefix.
 */
#include "routecheck/routecheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skiffgate::routecheck {
namespace {

using base::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<base::Prefix> P(std::initializer_list<const char*> ps) {
  std::vector<base::Prefix> out;
  for (const char* p : ps) out.push_back(MustParsePrefix(p));
  return out;
}

// A conflict between tunnels carries the other tunnel's name and leaves the interface empty. Local
// below does the reverse, so a whole-value comparison also tells the two kinds apart.
Conflict Tun(const char* route, const char* with, const char* other) {
  return {MustParsePrefix(route), with, MustParsePrefix(other), ""};
}
Conflict Local(const char* route, const char* network, const char* iface) {
  return {MustParsePrefix(route), "", MustParsePrefix(network), iface};
}

TEST(OverlapTest, Cases) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},
      {"0.0.0.0/0", "192.0.2.1/32", true},
      {"0.0.0.0/1", "128.0.0.0/1", false},
      {"192.0.2.7/32", "192.0.2.7/32", true},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
      // Families never mix, not even through the mapped form or a default route.
      {"0.0.0.0/0", "::/0", false},
      {"10.0.0.0/8", "::ffff:10.0.0.0/104", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(Overlap(MustParsePrefix(c.a), MustParsePrefix(c.b)), c.want);
  }
  // A default-constructed prefix overlaps nothing, not even the route that covers every IPv4
  // address.
  EXPECT_FALSE(Overlap(base::Prefix(), MustParsePrefix("0.0.0.0/0")));
}

TEST(FindTest, Cases) {
  // en0 holds 192.168.1.0/24 and 2001:db8:1::/64; wlan0 a /1 and a /0 network.
  LANFunc lan = [](const std::string& iface) {
    if (iface == "en0") return P({"192.168.1.0/24", "2001:db8:1::/64"});
    if (iface == "wlan0") return P({"0.0.0.0/1", "::/0"});
    // The type is spelled out because all returns of the lambda must deduce to the same type as P
    // gives.
    return std::vector<base::Prefix>{};
  };
  struct Case {
    const char* title;
    std::vector<Tunnel> tunnels;
    // Keyed by tunnel name. A tunnel without conflicts has no entry at all, so a clean result is
    // an empty map and not a map of empty lists.
    std::map<std::string, std::vector<Conflict>> want;
  };
  const std::vector<Case> cases = {
      {"two full tunnels conflict half by half",
       {{"a", P({"0.0.0.0/1", "128.0.0.0/1"}), ""}, {"b", P({"0.0.0.0/1", "128.0.0.0/1"}), ""}},
       {{"a", {Tun("0.0.0.0/1", "b", "0.0.0.0/1"), Tun("128.0.0.0/1", "b", "128.0.0.0/1")}},
        {"b", {Tun("0.0.0.0/1", "a", "0.0.0.0/1"), Tun("128.0.0.0/1", "a", "128.0.0.0/1")}}}},
      {"a wider and a narrower route, each from its own side",
       {{"a", P({"10.0.0.0/8"}), ""}, {"b", P({"10.1.0.0/16"}), ""}},
       {{"a", {Tun("10.0.0.0/8", "b", "10.1.0.0/16")}},
        {"b", {Tun("10.1.0.0/16", "a", "10.0.0.0/8")}}}},
      {"IPv4 never meets IPv6",
       {{"a", P({"0.0.0.0/1", "128.0.0.0/1"}), "en0"}, {"b", P({"::/1", "8000::/1"}), ""}},
       {}},
      {"default halves leave the local network alone",
       {{"a", P({"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}), "en0"}}, {}},
      {"a route over the local network",
       {{"a", P({"192.168.0.0/16", "2001:db8::/32"}), "en0"}},
       {{"a",
         {Local("192.168.0.0/16", "192.168.1.0/24", "en0"),
          Local("2001:db8::/32", "2001:db8:1::/64", "en0")}}}},
      {"a route inside the local network",
       {{"a", P({"192.168.1.128/25"}), "en0"}},
       {{"a", {Local("192.168.1.128/25", "192.168.1.0/24", "en0")}}}},
      {"halves against networks of length 1 and 0",
       {{"a", P({"0.0.0.0/1", "128.0.0.0/1", "::/1"}), "wlan0"}},
       {{"a", {Local("0.0.0.0/1", "0.0.0.0/1", "wlan0"), Local("::/1", "::/0", "wlan0")}}}},
      {"no interface: no local check",
       {{"a", P({"192.168.0.0/16"}), ""}}, {}},
      {"both kinds, tunnels first, in route order",
       {{"a", P({"10.0.0.0/8", "192.168.1.0/24"}), "en0"},
        {"b", P({"192.168.1.7/32", "10.2.0.0/16"}), ""}},
       {{"a",
         {Tun("10.0.0.0/8", "b", "10.2.0.0/16"), Tun("192.168.1.0/24", "b", "192.168.1.7/32"),
          Local("192.168.1.0/24", "192.168.1.0/24", "en0")}},
        {"b",
         {Tun("192.168.1.7/32", "a", "192.168.1.0/24"), Tun("10.2.0.0/16", "a", "10.0.0.0/8")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The lists inside the map compare element by element, so the order of the conflicts is tested
    // too: tunnels before the local network, each in route order.
    EXPECT_EQ(Find(c.tunnels, lan), c.want);
  }
  // Without a local-network function only tunnels are compared.
  EXPECT_THAT(Find({{"a", P({"192.168.0.0/16"}), "en0"}}, nullptr), IsEmpty());
}

TEST(CheckerTest, LogsEachConflictOncePerAppearance) {
  auto mem = std::make_shared<base::log::MemoryHandler>();
  int lanCalls = 0;
  Checker c;
  c.Logger = base::log::Logger(mem);
  // The counter is captured by reference and shows how often Check asks for the local networks.
  // Tunnel b has no interface and must not add to it.
  c.LAN = [&](const std::string&) {
    lanCalls++;
    return P({"192.168.1.0/24"});
  };
  const std::vector<Tunnel> both = {{"a", P({"10.0.0.0/8", "192.168.0.0/16"}), "en0"},
                                    {"b", P({"10.1.0.0/16"}), ""}};
  auto first = c.Check(both);
  // Two entries, one per tunnel, although three lines are logged: a has two conflicts and b has
  // one.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(lanCalls, 1);  // once per tunnel with an interface
  EXPECT_THAT(
      mem->Lines(),
      ElementsAre(
          "level=WARN msg=\"routes overlap another tunnel's\" tunnel=a route=10.0.0.0/8 with=b "
          "other=10.1.0.0/16",
          "level=WARN msg=\"a route overlaps the local network\" tunnel=a route=192.168.0.0/16 "
          "network=192.168.1.0/24 interface=en0",
          "level=WARN msg=\"routes overlap another tunnel's\" tunnel=b route=10.1.0.0/16 with=a "
          "other=10.0.0.0/8"));

  // The same check again: nothing new to say, the same result.
  mem->Clear();
  // The returned map holds the current conflicts whether or not they were logged before; only the
  // logging depends on the earlier call.
  EXPECT_EQ(c.Check(both), first);
  EXPECT_THAT(mem->Lines(), IsEmpty());

  // b ends: its overlap disappears; the local conflict persists and stays quiet.
  auto alone = c.Check({both[0]});
  EXPECT_THAT(alone["a"], ElementsAre(Local("192.168.0.0/16", "192.168.1.0/24", "en0")));
  EXPECT_THAT(mem->Lines(), IsEmpty());

  // b comes back: the overlap is new again and logged again, for both sides.
  c.Check(both);
  // The handler was last cleared before the second check and has stayed empty since, so both lines
  // come from this call. A third line would mean that the lasting local conflict was logged again.
  EXPECT_EQ(mem->Lines().size(), 2u);
}

TEST(CheckerTest, DefaultsToThePackageLAN) {
  // No interface by this name exists: the package's LAN gives nothing, so no conflict.
  Checker c;
  auto got = c.Check({{"a", P({"0.0.0.0/0"}), "no-such-if0"}});
  EXPECT_THAT(got, IsEmpty());
}

}  // namespace
}  // namespace skiffgate::routecheck
