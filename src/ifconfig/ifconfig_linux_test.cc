// The Linux layer against the real kernel, each test inside its own network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "ifconfig/ifconfig.h"
#include "ifconfig/testing/netns.h"

namespace skiffgate::ifconfig {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;
using skiffgate::testing::Sh;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using json = nlohmann::json;

// Runs ip with JSON output and parses it. The false argument turns parse exceptions off, so bad
// output comes back as a discarded value and the failure message can print the raw text.
json ipJSON(const std::string& args) {
  std::string out = MustSh("ip -j " + args);
  json j = json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

// The routes of the main table as "dst dev" texts (dst as ip prints it).
std::vector<std::string> routes(const std::string& family, const std::string& filter = "") {
  std::vector<std::string> out;
  for (const json& r : ipJSON(family + " route show " + filter)) {
    std::string s = r.value("dst", "?") + " dev " + r.value("dev", "?");
    if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
    // Only protocol static is marked, so an expected text ending in "static" also checks the
    // protocol that the tested code gave the route.
    if (r.value("protocol", "") == "static") s += " static";
    out.push_back(s);
  }
  return out;
}

// An interface that is up with its carrier on: one end of a veth pair whose other end (the
// name with "p" appended) is up too. The kernel here may lack the dummy driver.
void link(const std::string& name) {
  // The commands are chained with &&, so a failing step stops the rest.
  MustSh("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name +
         "p up && ip link set " + name + " up");
}

class IfconfigLinux : public ::testing::Test {
 protected:
  // gtest calls SetUp before each test body, so this check comes ahead of the first InNetns.
  void SetUp() override { SKIFF_REQUIRE_NETNS(); }
};

// Changes go through the tested functions and are read back with ip, so a mistake in the request
// encoding cannot hide behind the same mistake in a reader of our own.
TEST_F(IfconfigLinux, LinkSettingsAndAddresses) {
  InNetns([] {
    MustSh("ip link add d0 type veth peer name d0p");
    ASSERT_TRUE(SetMTU("d0", 1280).ok());
    // The namespace is needed here: inside a fixture, plain SetUp would name the fixture's own
    // method.
    ASSERT_TRUE(ifconfig::SetUp("d0").ok());
    // ip prints an array even for a single device, hence the index.
    json link = ipJSON("link show d0")[0];
    EXPECT_EQ(link["mtu"], 1280);
    EXPECT_THAT(link["flags"].get<std::vector<std::string>>(), ::testing::Contains("UP"));

    ASSERT_TRUE(AddAddr("d0", MustParsePrefix("10.7.0.2/24")).ok());
    ASSERT_TRUE(AddAddr("d0", MustParsePrefix("fd00:7::2/64")).ok());
    // Adding an address that is there already is not an error.
    base::Error again = AddAddr("d0", MustParsePrefix("10.7.0.2/24"));
    EXPECT_TRUE(again.ok()) << again.text();

    json addrs = ipJSON("addr show dev d0")[0]["addr_info"];
    bool v4 = false, v6 = false;
    for (const json& a : addrs) {
      if (a["local"] == "10.7.0.2") {
        v4 = true;
        EXPECT_EQ(a["prefixlen"], 24);
        // ip prints a separate peer address only if it differs from the local one, so its absence
        // shows that the request set both alike.
        EXPECT_FALSE(a.contains("address")) << "peer differs from the address: " << a.dump();
      }
      if (a["local"] == "fd00:7::2") {
        v6 = true;
        EXPECT_EQ(a["prefixlen"], 64);
        // Without duplicate address detection the address is usable at once; the tentative check
        // below confirms that it is not waiting.
        EXPECT_EQ(a.value("nodad", false), true) << a.dump();
        EXPECT_EQ(a.value("tentative", false), false) << a.dump();
        // 4294967295 is the largest 32-bit value, which stands for an address that does not
        // expire.
        EXPECT_EQ(a["valid_life_time"], 4294967295u);
      }
    }
    // If ip listed neither address, the loop would run none of its checks and pass. The two flags
    // rule that out.
    EXPECT_TRUE(v4 && v6) << addrs.dump();
  });
}

// Takes a route of each family through add, repeated add, move, delete, add by replace, and two
// deletes. Each round ends with the route gone, so the steps depend on their order but the rounds
// do not depend on each other.
TEST_F(IfconfigLinux, NetworkRoutes) {
  InNetns([] {
    link("d0");
    link("d1");
    struct {
      const char* family;
      const char* prefix;
      const char* installed;
    } cases[] = {{"-4", "10.1.2.3/8", "10.0.0.0/8"}, {"-6", "fd00:1:2:3::77/48", "fd00:1:2::/48"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.prefix);
      base::Prefix p = MustParsePrefix(c.prefix);
      std::string want = std::string(c.installed) + " dev d0 static";
      ASSERT_TRUE(AddRoute("d0", p).ok());
      // ElementsAre with one text also proves that there is no second route to the prefix.
      EXPECT_THAT(routes(c.family, std::string("to ") + c.installed), ElementsAre(want));
      // An existing route is success.
      EXPECT_TRUE(AddRoute("d0", p).ok());

      // Replace moves the route to another interface...
      ASSERT_TRUE(ReplaceRoute("d1", p).ok());
      // One element again: the route on d0 is gone, not merely joined by one on d1.
      EXPECT_THAT(routes(c.family, std::string("to ") + c.installed),
                  ElementsAre(std::string(c.installed) + " dev d1 static"));
      // ...and adds one that is missing.
      ASSERT_TRUE(DeleteRoute("d1", p).ok());
      EXPECT_TRUE(routes(c.family, std::string("to ") + c.installed).empty());
      ASSERT_TRUE(ReplaceRoute("d0", p).ok());
      EXPECT_THAT(routes(c.family, std::string("to ") + c.installed), ElementsAre(want));

      ASSERT_TRUE(DeleteRoute("d0", p).ok());
      EXPECT_TRUE(routes(c.family, std::string("to ") + c.installed).empty());
      // Deleting what is not there is success.
      base::Error gone = DeleteRoute("d0", p);
      EXPECT_TRUE(gone.ok()) << gone.text();
    }
  });
}

// Walks one IPv4 destination through gateway, other gateway, no gateway and deletion, then does
// IPv6 with a link-local gateway, and last provokes a refusal.
TEST_F(IfconfigLinux, HostRoutes) {
  InNetns([] {
    link("d0");
    MustSh("ip addr add 192.168.5.2/24 dev d0 && ip addr add fd00:5::2/64 dev d0 nodad");
    base::Prefix dst4 = MustParsePrefix("203.0.113.9/32");
    base::Prefix dst6 = MustParsePrefix("2001:db8::9/128");

    ASSERT_TRUE(AddHostRoute(dst4, MustParseAddr("192.168.5.1"), "d0").ok());
    EXPECT_THAT(routes("-4", "to 203.0.113.9"),
                ElementsAre("203.0.113.9 dev d0 via 192.168.5.1 static"));
    // A second add with another gateway replaces the first.
    ASSERT_TRUE(AddHostRoute(dst4, MustParseAddr("192.168.5.254"), "d0").ok());
    EXPECT_THAT(routes("-4", "to 203.0.113.9"),
                ElementsAre("203.0.113.9 dev d0 via 192.168.5.254 static"));
    // An empty gateway replaces the route that had one, so "via" disappears from the listing.
    ASSERT_TRUE(AddHostRoute(dst4, base::Addr(), "d0").ok());
    EXPECT_THAT(routes("-4", "to 203.0.113.9"), ElementsAre("203.0.113.9 dev d0 static"));
    ASSERT_TRUE(DeleteHostRoute(dst4, base::Addr(), "d0").ok());
    EXPECT_TRUE(routes("-4", "to 203.0.113.9").empty());
    // The route was just deleted, so this call meets ESRCH and must still succeed.
    EXPECT_TRUE(DeleteHostRoute(dst4, base::Addr(), "d0").ok());

    // IPv6 through a link-local gateway: the interface scopes it.
    ASSERT_TRUE(AddHostRoute(dst6, MustParseAddr("fe80::1%d0"), "d0").ok());
    EXPECT_THAT(routes("-6", "to 2001:db8::9"),
                ElementsAre("2001:db8::9 dev d0 via fe80::1 static"));
    // The route was added through fe80::1%d0 and is deleted through fe80::1. Both must mean the
    // same gateway, since the interface argument already gives the scope.
    ASSERT_TRUE(DeleteHostRoute(dst6, MustParseAddr("fe80::1"), "d0").ok());
    EXPECT_TRUE(routes("-6", "to 2001:db8::9").empty());

    // A gateway the kernel cannot reach: its refusal, with errno, inside the op text.
    base::Error e = AddHostRoute(dst4, MustParseAddr("198.51.100.1"), "d0");
    // The errno is checked apart from the text, because callers decide by errno and wrapping must
    // not lose it.
    EXPECT_TRUE(base::IsErrno(e, ENETUNREACH)) << e.text();
    EXPECT_EQ(e.text(),
              "ifconfig: add host route 203.0.113.9/32 via 198.51.100.1 on d0: network is "
              "unreachable");
  });
}

TEST_F(IfconfigLinux, GatewayRoutes) {
  InNetns([] {
    link("d0");
    MustSh("ip addr add 192.168.5.2/24 dev d0 && ip addr add fd00:5::2/64 dev d0 nodad");
    // The host bits 1.2 must vanish from the installed route and also from the error text at the
    // end of the test.
    base::Prefix dst4 = MustParsePrefix("10.20.1.2/16");
    base::Prefix dst6 = MustParsePrefix("2001:db8:7::/48");

    // The prefix is masked; a second add with another gateway replaces the first.
    ASSERT_TRUE(AddGatewayRoute(dst4, MustParseAddr("192.168.5.1"), "d0").ok());
    EXPECT_THAT(routes("-4", "to 10.20.0.0/16"),
                ElementsAre("10.20.0.0/16 dev d0 via 192.168.5.1 static"));
    ASSERT_TRUE(AddGatewayRoute(dst4, MustParseAddr("192.168.5.254"), "d0").ok());
    EXPECT_THAT(routes("-4", "to 10.20.0.0/16"),
                ElementsAre("10.20.0.0/16 dev d0 via 192.168.5.254 static"));
    // Deleting it through its gateway removes it; a second delete is no error.
    EXPECT_TRUE(DeleteGatewayRoute(dst4, MustParseAddr("192.168.5.254"), "d0").ok());
    EXPECT_TRUE(routes("-4", "to 10.20.0.0/16").empty());
    EXPECT_TRUE(DeleteGatewayRoute(dst4, MustParseAddr("192.168.5.254"), "d0").ok());

    // Through the interface itself.
    ASSERT_TRUE(AddGatewayRoute(dst4, base::Addr(), "d0").ok());
    // No "via" here: the route goes straight out of d0.
    EXPECT_THAT(routes("-4", "to 10.20.0.0/16"), ElementsAre("10.20.0.0/16 dev d0 static"));
    ASSERT_TRUE(DeleteGatewayRoute(dst4, base::Addr(), "d0").ok());

    ASSERT_TRUE(AddGatewayRoute(dst6, MustParseAddr("fe80::1%d0"), "d0").ok());
    EXPECT_THAT(routes("-6", "to 2001:db8:7::/48"),
                ElementsAre("2001:db8:7::/48 dev d0 via fe80::1 static"));
    // As with host routes, the zone used when adding is not needed for deleting.
    ASSERT_TRUE(DeleteGatewayRoute(dst6, MustParseAddr("fe80::1"), "d0").ok());
    EXPECT_TRUE(routes("-6", "to 2001:db8:7::/48").empty());

    base::Error e = AddGatewayRoute(dst4, MustParseAddr("198.51.100.1"), "d0");
    EXPECT_TRUE(base::IsErrno(e, ENETUNREACH)) << e.text();
    EXPECT_EQ(e.text(),
              "ifconfig: add gateway route 10.20.0.0/16 via 198.51.100.1 on d0: network is "
              "unreachable");
  });
}

// One story told in order: later checks rely on the routes that earlier commands added or removed,
// so steps cannot be moved on their own.
TEST_F(IfconfigLinux, DefaultInterfaceAndGateway) {
  InNetns([] {
    // A new namespace starts without routes, which gives the plain "none" case before anything is
    // set up.
    EXPECT_TRUE(base::Is(DefaultInterface(false, "").error(), ErrNoDefaultRoute));

    MustSh("ip link add va type veth peer name vb && ip link set va up && ip link set vb up");
    // No metric is given, which for IPv4 means 0, so this route is preferred to the one with 500
    // below.
    MustSh("ip addr add 192.168.50.2/24 dev va && ip route add default via 192.168.50.1 dev va");
    link("d1");
    // The different metric lets this route stand beside the first; the kernel refuses a second one
    // with the same destination and metric.
    MustSh("ip route add default dev d1 metric 500");

    auto dev = DefaultInterface(false, "");
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    EXPECT_EQ(*dev, "va");
    auto next = DefaultInterface(false, "va");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(*next, "d1");
    // An interface that goes down loses its routes with it.
    MustSh("ip link set d1 down");
    // va is excluded and the route of d1 went down with its link, so no candidate is left.
    EXPECT_TRUE(base::Is(DefaultInterface(false, "va").error(), ErrNoDefaultRoute));

    auto gw = DefaultGateway(false, "va");
    ASSERT_TRUE(gw.ok()) << gw.error().text();
    EXPECT_EQ(*gw, MustParseAddr("192.168.50.1"));

    // A default through the link itself: the empty address.
    MustSh("ip link set d1 up && ip route add default dev d1 metric 500");
    auto link = DefaultGateway(false, "d1");
    ASSERT_TRUE(link.ok()) << link.error().text();
    // Success with an invalid address is the sign for "no gateway needed", as opposed to the error
    // for "no default route".
    EXPECT_FALSE(link->IsValid());

    // An interface without a default route of the family.
    auto none = DefaultGateway(true, "va");
    // va does have an IPv4 default route at this point, so the error proves that the families are
    // kept apart. The IPv6 route is therefore added only further down.
    EXPECT_TRUE(base::Is(none.error(), ErrNoDefaultRoute));
    // "ifconfig:" appears twice because the wrapped sentinel error brings its own prefix.
    EXPECT_EQ(none.error().text(), "ifconfig: default gateway on va: ifconfig: no default route");
    auto missing = DefaultGateway(false, "nosuch0");
    EXPECT_TRUE(base::IsErrno(missing.error(), ENODEV)) << missing.error().text();

    // IPv6 with a link-local gateway: zoned by the interface.
    MustSh("ip -6 route add default via fe80::1 dev va");
    auto dev6 = DefaultInterface(true, "");
    ASSERT_TRUE(dev6.ok()) << dev6.error().text();
    EXPECT_EQ(*dev6, "va");
    auto gw6 = DefaultGateway(true, "va");
    ASSERT_TRUE(gw6.ok()) << gw6.error().text();
    // The command gave no zone; DefaultGateway added it from the interface name.
    EXPECT_EQ(gw6->String(), "fe80::1%va");
  });
}

TEST_F(IfconfigLinux, RouteInterfaces) {
  InNetns([] {
    link("d0");
    link("d1");
    // Two routes to one prefix need different metrics. The listing has metric 0 before 10, which
    // gives the order d0, d1 expected below.
    MustSh("ip route add 10.20.0.0/16 dev d0 && ip route add 10.20.0.0/16 dev d1 metric 10");
    MustSh("ip route add 10.20.0.0/24 dev d1 && ip route add 198.51.100.7/32 dev d1");
    MustSh("ip route add default dev d0 && ip route add default dev d1 metric 9");
    MustSh("ip -6 route add fd00:20::/64 dev d0");
    struct {
      const char* prefix;
      // The /20 case expects nothing although the /16 covers it, because only routes to exactly
      // the asked prefix count. The /24 and /16 cases share an address and are told apart by
      // length.
      std::vector<std::string> want;
    } cases[] = {
        {"10.20.0.0/16", {"d0", "d1"}},
        {"10.20.9.9/16", {"d0", "d1"}},  // masked first
        {"10.20.0.0/24", {"d1"}},
        {"10.20.0.0/20", {}},
        {"198.51.100.7/32", {"d1"}},
        {"0.0.0.0/0", {"d0", "d1"}},
        {"fd00:20::/64", {"d0"}},
    };
    for (const auto& c : cases) {
      auto got = RouteInterfaces(MustParsePrefix(c.prefix));
      ASSERT_TRUE(got.ok()) << c.prefix << ": " << got.error().text();
      // Comparing vectors checks order as well as content.
      EXPECT_EQ(*got, c.want) << c.prefix;
    }
  });
}

// Every call fails at the index lookup. That holds for DeleteRoute too: a missing route is success
// there, a missing interface is not.
TEST_F(IfconfigLinux, MissingInterface) {
  InNetns([] {
    base::Error e = AddRoute("nosuch0", MustParsePrefix("10.0.0.0/8"));
    EXPECT_EQ(e.text(), "ifconfig: add route 10.0.0.0/8 on nosuch0: no such device");
    EXPECT_TRUE(base::IsErrno(e, ENODEV));
    EXPECT_TRUE(base::IsErrno(SetMTU("nosuch0", 1400), ENODEV));
    EXPECT_TRUE(base::IsErrno(ifconfig::SetUp("nosuch0"), ENODEV));
    EXPECT_TRUE(base::IsErrno(DeleteRoute("nosuch0", MustParsePrefix("10.0.0.0/8")), ENODEV));
  });
}

}  // namespace
}  // namespace skiffgate::ifconfig
