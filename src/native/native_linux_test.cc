// Apply and Clear against the kernel's routing table, inside a throw-away network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ifconfig/testing/netns.h"
#include "native/native.h"

namespace skiffgate::native {
namespace {

using base::MustParseAddr;
using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

rules::Set ruleSet(std::string_view text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p->set : rules::Set();
}

TEST(NativeKernel, ApplyAndClear) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    // phys0: the physical network with its default gateway; ntun0: the tunnel device.
    MustSh("ip link add phys0 type veth peer name phys0p && ip link set phys0p up");
    MustSh("ip addr add 192.168.60.2/24 dev phys0 && ip link set phys0 up");
    MustSh("ip -6 addr add fd00:60::2/64 dev phys0 nodad");
    MustSh("ip route add default via 192.168.60.1 dev phys0");
    MustSh("ip -6 route add default via fd00:60::1 dev phys0");
    MustSh("ip link add ntun0 type veth peer name ntun0p && ip link set ntun0p up");
    MustSh("ip link set ntun0 up");
    const int slot = 7;

    Plan p = NewPlan("ntun0", slot,
                     ruleSet("192.0.2.0/24, direct\n198.51.100.0/24, direct\n"
                             "2001:db8:9::/48, direct\nall, proxy\n"),
                     {MustParseAddr("203.0.113.7")});
    p.Physical4 = {MustParseAddr("192.168.60.1"), "phys0"};
    p.Physical6 = {MustParseAddr("fd00:60::1"), "phys0"};
    ASSERT_TRUE(Apply(slot, p).ok());
    EXPECT_THAT(MustSh("ip route show 192.0.2.0/24"), HasSubstr("via 192.168.60.1 dev phys0"));
    EXPECT_THAT(MustSh("ip route show 198.51.100.0/24"), HasSubstr("via 192.168.60.1 dev phys0"));
    EXPECT_THAT(MustSh("ip -6 route show 2001:db8:9::/48"), HasSubstr("via fd00:60::1 dev phys0"));
    // Applying it again is harmless.
    ASSERT_TRUE(Apply(slot, p).ok());

    // A rule less: its route goes, the others stay.
    Plan less = NewPlan("ntun0", slot, ruleSet("192.0.2.0/24, direct\nall, proxy\n"), {});
    less.Physical4 = p.Physical4;
    ASSERT_TRUE(Apply(slot, less).ok());
    EXPECT_EQ(MustSh("ip route show 198.51.100.0/24"), "");
    EXPECT_EQ(MustSh("ip -6 route show 2001:db8:9::/48"), "");
    EXPECT_THAT(MustSh("ip route show 192.0.2.0/24"), HasSubstr("via 192.168.60.1 dev phys0"));

    // Proxy exceptions: into the tunnel device; the direct route goes.
    Plan proxy = NewPlan("ntun0", slot, ruleSet("10.20.0.0/16, proxy\nall, direct\n"), {});
    proxy.Physical4 = p.Physical4;
    ASSERT_TRUE(Apply(slot, proxy).ok());
    EXPECT_THAT(MustSh("ip route show 10.20.0.0/16"), HasSubstr("dev ntun0"));
    EXPECT_EQ(MustSh("ip route show 192.0.2.0/24"), "");

    // A route the kernel refuses is reported with its cause and is not recorded.
    Plan bad = NewPlan("ntun0", slot, ruleSet("192.0.2.0/24, direct\nall, proxy\n"), {});
    bad.Physical4 = {MustParseAddr("10.99.0.1"), "phys0"};  // not reachable from phys0
    base::Error err = Apply(slot, bad);
    EXPECT_EQ(err.text(),
              "ifconfig: add gateway route 192.0.2.0/24 via 10.99.0.1 on phys0: network is "
              "unreachable");
    EXPECT_EQ(MustSh("ip route show 10.20.0.0/16"), "");

    ASSERT_TRUE(Apply(slot, less).ok());
    Clear("ntun0", slot);
    EXPECT_EQ(MustSh("ip route show 192.0.2.0/24"), "");
    // The tunnel's and the physical network's own routes are untouched.
    EXPECT_THAT(MustSh("ip route show default"), HasSubstr("via 192.168.60.1 dev phys0"));
    EXPECT_THAT(MustSh("ip route show"), Not(HasSubstr("192.0.2.0")));
  });
}

}  // namespace
}  // namespace skiffgate::native
