// The native plan from rule sets, and its reconciliation against a recording route table.

#include "native/native.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "native/native_internal.h"

namespace skiffgate::native {

void PrintTo(const route& r, std::ostream* os) {
  *os << r.dst.String() << (r.proxy ? " dev " : " via ")
      << (r.proxy ? "" : (r.gw.IsValid() ? r.gw.String() + " dev " : "- dev ")) << r.iface;
}

namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A text that does not parse marks the test as failed but lets it run on with an empty set, since
// an ASSERT cannot be used in a function that returns a value.
rules::Set ruleSet(std::string_view text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p->set : rules::Set();
}

// An empty gw stands for the empty address, that is, a route through the link itself.
route viaGateway(std::string_view dst, std::string_view gw, std::string iface) {
  return route{MustParsePrefix(dst), gw.empty() ? base::Addr() : MustParseAddr(gw),
               std::move(iface), false};
}
route intoDevice(std::string_view dst, std::string iface) {
  return route{MustParsePrefix(dst), {}, std::move(iface), true};
}

TEST(NewPlan, FromRuleSets) {
  const Physical eth0{MustParseAddr("192.168.1.1"), "eth0"};
  const Physical eth0v6{MustParseAddr("fe80::1%eth0"), "eth0"};
  struct {
    const char* title;
    const char* rules;
    Physical phys4, phys6;
    bool proxyExceptions;
    std::vector<route> want;
  } cases[] = {
      {"direct exceptions go through the physical gateway",
       "10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n", eth0, eth0v6, false,
       {viaGateway("10.0.0.0/8", "192.168.1.1", "eth0"),
        viaGateway("2001:db8::/32", "fe80::1%eth0", "eth0")}},
      {"no IPv6 default route: no IPv6 exception routes",
       "10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n", eth0, {}, false,
       {viaGateway("10.0.0.0/8", "192.168.1.1", "eth0")}},
      {"a default route through the link itself",
       "192.0.2.0/24, direct\nall, proxy\n", Physical{base::Addr(), "ppp0"}, {}, false,
       {viaGateway("192.0.2.0/24", "", "ppp0")}},
      {"proxy exceptions go into the device, with or without a physical path",
       "10.0.0.0/8, proxy\nfd00::/8, proxy\nall, direct\n", {}, {}, true,
       {intoDevice("10.0.0.0/8", "tun7"), intoDevice("fd00::/8", "tun7")}},
      {"exceptions are the smallest disjoint list in address order",
       "172.16.0.0/12, direct\n10.0.0.0/8, direct\n10.128.0.0/9, proxy\n"
       "all, proxy\n",
       eth0, {}, false,
       {viaGateway("10.0.0.0/9", "192.168.1.1", "eth0"),
        viaGateway("172.16.0.0/12", "192.168.1.1", "eth0")}},
      {"only a fallback: nothing to route", "all, proxy\n", eth0, eth0v6, false, {}},
  };
  for (const auto& c : cases) {
    Plan p = NewPlan("tun7", 3, ruleSet(c.rules), {MustParseAddr("203.0.113.7")});
    EXPECT_TRUE(p.DNS.empty()) << c.title;
    EXPECT_EQ(p.Device, "tun7") << c.title;
    EXPECT_EQ(p.ProxyExceptions, c.proxyExceptions) << c.title;
    EXPECT_THAT(p.Servers, ElementsAre(MustParseAddr("203.0.113.7"))) << c.title;
    // Has to be checked before the next two lines play the host's part and fill in the physical
    // paths.
    EXPECT_TRUE(p.Physical4.Interface.empty() && p.Physical6.Interface.empty()) << c.title;
    p.Physical4 = c.phys4;
    p.Physical6 = c.phys6;
    EXPECT_EQ(wanted(p), c.want) << c.title;
  }
}

TEST(NewPlan, DNSServersStayInTheTunnel) {
  // The DNS server lies in a direct exception: its own route into the device is more specific.
  Plan p = NewPlan("tun7", 3, ruleSet("192.0.2.0/24, direct\nall, proxy\n"), {});
  p.Physical4 = {MustParseAddr("192.168.1.1"), "eth0"};
  // The first two are the same server in two notations, so they must collapse into one /32 route.
  // The third shows that the zone is dropped: three servers give two device routes.
  p.DNS = {MustParseAddr("192.0.2.53"), MustParseAddr("::ffff:192.0.2.53"),
           MustParseAddr("fe80::53%tun7")};
  EXPECT_EQ(wanted(p), (std::vector<route>{viaGateway("192.0.2.0/24", "192.168.1.1", "eth0"),
                                           intoDevice("192.0.2.53/32", "tun7"),
                                           intoDevice("fe80::53/128", "tun7")}));
}

// A route table that records every call; an entry of `fail` makes that call fail.
class fakeRouter final : public Router {
 public:
  std::vector<std::string> calls;
  std::map<std::string, base::Error> fail;

  base::Error AddRoute(std::string_view iface, const base::Prefix& p) override {
    return record(fmt::format("add {} dev {}", p.String(), iface));
  }
  base::Error DeleteRoute(std::string_view iface, const base::Prefix& p) override {
    return record(fmt::format("del {} dev {}", p.String(), iface));
  }
  base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gw,
                              std::string_view iface) override {
    return record(fmt::format("add {} via {} dev {}", dst.String(), gw.String(), iface));
  }
  base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gw,
                                 std::string_view iface) override {
    return record(fmt::format("del {} via {} dev {}", dst.String(), gw.String(), iface));
  }
  // Hands over the calls and empties the list, so each check sees only what happened since the
  // previous take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

 private:
  // The call is logged before the failure lookup, so refused calls show up in the list too. An
  // empty error means success.
  base::Error record(std::string call) {
    calls.push_back(call);
    if (auto it = fail.find(call); it != fail.end()) return it->second;
    return {};
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  // The installed routes are process-wide and outlive the fixture, and its tests share one slot.
  // Without this a test would start with the routes of the one before it. The member r still
  // exists while the destructor body runs.
  ~ApplyTest() override { Clear("tun0", kSlot, r); }

  Plan plan(std::string_view rules) {
    Plan p = NewPlan("tun0", kSlot, ruleSet(rules), {});
    // Only IPv4 gets a physical path, so a direct IPv6 exception in the rules would yield no route
    // here.
    p.Physical4 = {MustParseAddr("192.168.1.1"), "eth0"};
    return p;
  }

  static constexpr int kSlot = 41;
  fakeRouter r;
};

TEST_F(ApplyTest, ReconcilesWithWhatIsInstalled) {
  const Plan two = plan("10.0.0.0/8, direct\n172.16.0.0/12, direct\nall, proxy\n");
  ASSERT_TRUE(Apply(kSlot, two, r).ok());
  EXPECT_THAT(r.take(), ElementsAre("add 10.0.0.0/8 via 192.168.1.1 dev eth0",
                                    "add 172.16.0.0/12 via 192.168.1.1 dev eth0"));

  // The same plan again adds and deletes nothing.
  ASSERT_TRUE(Apply(kSlot, two, r).ok());
  EXPECT_THAT(r.take(), IsEmpty());

  // One rule removed: exactly that route goes.
  ASSERT_TRUE(Apply(kSlot, plan("10.0.0.0/8, direct\nall, proxy\n"), r).ok());
  EXPECT_THAT(r.take(), ElementsAre("del 172.16.0.0/12 via 192.168.1.1 dev eth0"));

  // A new gateway moves the route; proxy exceptions replace direct ones.
  Plan moved = plan("10.0.0.0/8, direct\nall, proxy\n");
  // The gateway takes part in the comparison of routes, so changing it alone makes the installed
  // route stale and a new one wanted.
  moved.Physical4.Gateway = MustParseAddr("192.168.1.254");
  ASSERT_TRUE(Apply(kSlot, moved, r).ok());
  // The order matters here: the old route is deleted before its replacement for the same prefix is
  // added.
  EXPECT_THAT(r.take(), ElementsAre("del 10.0.0.0/8 via 192.168.1.1 dev eth0",
                                    "add 10.0.0.0/8 via 192.168.1.254 dev eth0"));
  ASSERT_TRUE(Apply(kSlot, plan("10.1.0.0/16, proxy\nall, direct\n"), r).ok());
  EXPECT_THAT(r.take(), ElementsAre("del 10.0.0.0/8 via 192.168.1.254 dev eth0",
                                    "add 10.1.0.0/16 dev tun0"));
  EXPECT_THAT(installed(kSlot), ElementsAre(intoDevice("10.1.0.0/16", "tun0")));

  // Another slot is a record of its own.
  ASSERT_TRUE(Apply(kSlot + 1, plan("10.1.0.0/16, proxy\nall, direct\n"), r).ok());
  // Both slots hold the same route at this point, so the next check proves that clearing one
  // leaves the other's record alone. The deletion uses the interface stored in the route, tun0,
  // and not the name passed here.
  Clear("tun1", kSlot + 1, r);
  EXPECT_THAT(installed(kSlot), ElementsAre(intoDevice("10.1.0.0/16", "tun0")));
  // Drops the other slot's add and delete, which would otherwise appear in the check after the
  // next Clear.
  r.take();

  Clear("tun0", kSlot, r);
  EXPECT_THAT(r.take(), ElementsAre("del 10.1.0.0/16 dev tun0"));
  EXPECT_THAT(installed(kSlot), IsEmpty());
  // The slot has no entry any more, so a second Clear returns before it reaches the router.
  Clear("tun0", kSlot, r);
  EXPECT_THAT(r.take(), IsEmpty());
}

TEST_F(ApplyTest, FailedAddsAreJoinedAndTriedAgain) {
  const Plan four = plan(
      "10.0.0.0/8, direct\n100.64.0.0/10, direct\n172.16.0.0/12, direct\n192.168.0.0/16, direct\n"
      "all, proxy\n");
  for (const char* p : {"10.0.0.0/8", "100.64.0.0/10", "172.16.0.0/12", "192.168.0.0/16"}) {
    // The key must follow the format in AddGatewayRoute and the gateway set by plan.
    r.fail[fmt::format("add {} via 192.168.1.1 dev eth0", p)] =
        base::Errorf("refused {}", p);
  }
  base::Error err = Apply(kSlot, four, r);
  EXPECT_EQ(err.text(), "refused 10.0.0.0/8\nrefused 100.64.0.0/10\nrefused 172.16.0.0/12");
  EXPECT_THAT(installed(kSlot), IsEmpty());

  // Only the failed ones are tried again; one still fails, and a failed delete of a stale route
  // changes nothing.
  r.fail.erase("add 10.0.0.0/8 via 192.168.1.1 dev eth0");
  r.fail.erase("add 172.16.0.0/12 via 192.168.1.1 dev eth0");
  r.fail.erase("add 192.168.0.0/16 via 192.168.1.1 dev eth0");
  r.take();
  err = Apply(kSlot, four, r);
  EXPECT_EQ(err.text(), "refused 100.64.0.0/10");
  // The failure in the middle does not stop the adds after it, and the refused route stays out of
  // the record.
  EXPECT_THAT(installed(kSlot),
              UnorderedElementsAre(viaGateway("10.0.0.0/8", "192.168.1.1", "eth0"),
                                   viaGateway("172.16.0.0/12", "192.168.1.1", "eth0"),
                                   viaGateway("192.168.0.0/16", "192.168.1.1", "eth0")));
  // Makes one of the three coming deletes fail, to show that the failure neither reaches the
  // caller nor keeps the route on record.
  r.fail["del 10.0.0.0/8 via 192.168.1.1 dev eth0"] = base::Error::New("busy");
  r.take();
  // A set with nothing but a fallback has no exceptions, so every installed route becomes stale.
  ASSERT_TRUE(Apply(kSlot, plan("all, proxy\n"), r).ok());
  EXPECT_THAT(r.take(), UnorderedElementsAre("del 10.0.0.0/8 via 192.168.1.1 dev eth0",
                                             "del 172.16.0.0/12 via 192.168.1.1 dev eth0",
                                             "del 192.168.0.0/16 via 192.168.1.1 dev eth0"));
  EXPECT_THAT(installed(kSlot), IsEmpty());
}

}  // namespace
}  // namespace skiffgate::native
