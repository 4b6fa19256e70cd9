// LAN against the kernel: a veth pair in a network namespace of the test's own, with known
// addresses of both families.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ifconfig/testing/netns.h"
#include "routecheck/routecheck.h"

namespace skiffgate::routecheck {
namespace {

using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const std::vector<base::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(LANTest, NetworksOfAVethInANamespace) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    MustSh("ip link add rclan0 type veth peer name rclan1");
    MustSh("ip link set rclan0 up");
    MustSh("ip link set rclan1 up");
    // Two addresses of one network (one entry), a host prefix (dropped), a second IPv4
    // network, a global IPv6 network; the kernel adds a link-local IPv6 address (dropped).
    MustSh("ip addr add 192.168.77.5/24 dev rclan0");
    MustSh("ip addr add 192.168.77.6/24 dev rclan0");
    MustSh("ip addr add 10.9.8.7/32 dev rclan0");
    MustSh("ip addr add 172.16.3.1/12 dev rclan0");
    MustSh("ip addr add 2001:db8:1::5/64 dev rclan0 nodad");
    MustSh("ip addr add 2001:db8:2::5/128 dev rclan0 nodad");
    MustSh("ip addr add fe80::1234/64 dev rclan0 nodad");
    MustSh("ip addr add 198.51.100.1/24 dev rclan1");

    EXPECT_THAT(Texts(LAN("rclan0")),
                ElementsAre("172.16.0.0/12", "192.168.77.0/24", "2001:db8:1::/64"));
    EXPECT_THAT(Texts(LAN("rclan1")), ElementsAre("198.51.100.0/24"));
    // Loopback addresses are never a local network; a missing interface has none.
    EXPECT_THAT(LAN("lo"), IsEmpty());
    EXPECT_THAT(LAN("rclan9"), IsEmpty());

    // A checker on the real interface: a route over its network conflicts, the default halves
    // do not.
    Checker c;
    auto got = c.Check({{"a",
                         {base::MustParsePrefix("0.0.0.0/1"), base::MustParsePrefix("128.0.0.0/1"),
                          base::MustParsePrefix("192.168.0.0/16")},
                         "rclan0"}});
    ASSERT_EQ(got.count("a"), 1u);
    EXPECT_THAT(got["a"], ElementsAre(Conflict{base::MustParsePrefix("192.168.0.0/16"), "",
                                               base::MustParsePrefix("192.168.77.0/24"),
                                               "rclan0"}));
  });
}

}  // namespace
}  // namespace skiffgate::routecheck
