// The desktop host with the real system operations, inside throw-away network namespaces: TUN
// devices, routes in the kernel's table, socket binding and marks, and a system without
// systemd-resolved.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/net.h"
#include "desktop/desktop.h"
#include "ifconfig/testing/netns.h"

namespace skiffgate::desktop {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;
using skiffgate::testing::Sh;
using ::testing::HasSubstr;
using ::testing::Not;

// Every test namespace gets phys0 (one end of a veth pair whose other end answers nothing) with
// 192.168.50.2/24 and a default route through 192.168.50.1, standing in for the physical network.
void physicalNetwork() {
  MustSh("ip link add phys0 type veth peer name phys0p");
  MustSh("ip addr add 192.168.50.2/24 dev phys0");
  MustSh("ip link set phys0 up && ip link set phys0p up");
  MustSh("ip route add default via 192.168.50.1 dev phys0");
}

bool linkExists(const std::string& name) {
  int st = 0;
  Sh("ip link show " + name, &st);
  return st == 0;
}

TEST(OSSys, OpenDevice) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    osSys s;
    auto a = s.OpenDevice("utun", 1, 1400,
                          {MustParsePrefix("10.9.0.2/32"), MustParsePrefix("fd00::2/128")});
    ASSERT_TRUE(a.ok()) << a.error().text();
    auto b = s.OpenDevice("", 2, 1280, {MustParsePrefix("10.9.0.3/32")});
    ASSERT_TRUE(b.ok()) << b.error().text();
    // "utun" is the next free unit: every tunnel gets a device of its own.
    EXPECT_EQ((*a)->Name(), "utun0");
    EXPECT_EQ((*b)->Name(), "utun1");
    EXPECT_EQ(tun::Queues(*b).size(), 2u);
    std::string link = MustSh("ip -o link show utun0");
    EXPECT_THAT(link, HasSubstr("mtu 1400"));
    EXPECT_THAT(link, HasSubstr(",UP"));
    std::string addrs = MustSh("ip -o addr show dev utun0");
    EXPECT_THAT(addrs, HasSubstr("inet 10.9.0.2"));
    EXPECT_THAT(addrs, HasSubstr("inet6 fd00::2/128"));

    // A device that cannot be set up is not left behind.
    auto c = s.OpenDevice("utun", 1, 40, {});
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().text(), ::testing::StartsWith("ifconfig: "));
    EXPECT_FALSE(linkExists("utun2"));

    auto d = s.OpenDevice("bad/name", 1, 1280, {});
    ASSERT_FALSE(d.ok());
    EXPECT_THAT(d.error().text(), ::testing::StartsWith("creating TUN device bad/name: "));

    (*a)->Close();
    (*b)->Close();
  });
}

TEST(OSSys, OnLink) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    physicalNetwork();
    MustSh("ip addr add 10.1.1.1/32 dev phys0");
    MustSh("ip -6 addr add 2001:db8:5::2/64 dev phys0 nodad");
    osSys s;
    struct {
      std::string iface, addr;
      bool want;
    } cases[] = {
        {"phys0", "192.168.50.9", true},
        {"phys0", "::ffff:192.168.50.9", true},
        {"phys0", "2001:db8:5::9", true},
        {"phys0", "192.168.51.9", false},
        {"phys0", "10.1.1.1", false},  // a /32 assignment is no subnet
        {"lo", "192.168.50.9", false},
        {"nope0", "192.168.50.9", false},
    };
    for (const auto& tc : cases) {
      EXPECT_EQ(s.OnLink(tc.iface, MustParseAddr(tc.addr)), tc.want) << tc.iface << " " << tc.addr;
    }
  });
}

TEST(Host, ATunnelsLifeInTheKernel) {
  SKIFF_REQUIRE_NETNS();
  // No system bus: the DNS cannot be applied, and the tunnel runs without it.
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = bus ? bus : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/skiffgate-test-bus", 1);
  InNetns([] {
    physicalNetwork();
    auto logs = std::make_shared<base::log::MemoryHandler>();
    Host h;
    h.Name = "utun";
    h.Logger = base::log::Logger(logs);

    engine::Settings s;
    s.Addresses = {MustParsePrefix("10.9.0.2/32")};
    s.Routes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("172.16.0.0/12")};
    s.MTU = 1280;
    sysdns::Server dns;
    dns.Addr = MustParseAddr("10.9.0.53");
    s.Resolver.Servers = {dns};
    s.Resolver.Domains = {""};
    auto d = h.Configure(base::Background(), s);
    ASSERT_TRUE(d.ok()) << d.error().text();
    EXPECT_EQ((*d)->Name(), "utun0");
    EXPECT_FALSE(logs->AttrsOf("the server's DNS is not applied").empty());
    std::string routes = MustSh("ip route show dev utun0");
    EXPECT_THAT(routes, HasSubstr("10.0.0.0/8"));
    EXPECT_THAT(routes, HasSubstr("172.16.0.0/12"));

    // The route to the server goes through the physical gateway.
    auto p = h.Protect(base::Background(), MustParseAddr("203.0.113.7"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Interface, "phys0");
    EXPECT_THAT(MustSh("ip route show 203.0.113.7"), HasSubstr("via 192.168.50.1 dev phys0"));

    // Routes deleted or taken by another interface are put back.
    MustSh("ip route del 10.0.0.0/8 dev utun0");
    MustSh("ip route replace 172.16.0.0/12 dev phys0");
    MustSh("ip route del 203.0.113.7");
    h.Repair({});
    routes = MustSh("ip route show dev utun0");
    EXPECT_THAT(routes, HasSubstr("10.0.0.0/8"));
    EXPECT_THAT(routes, HasSubstr("172.16.0.0/12"));
    EXPECT_THAT(MustSh("ip route show dev phys0"), Not(HasSubstr("172.16.0.0/12")));
    EXPECT_THAT(MustSh("ip route show 203.0.113.7"), HasSubstr("via 192.168.50.1 dev phys0"));

    // A server on the physical subnet needs no route: the old one goes.
    ASSERT_TRUE(h.Protect(base::Background(), MustParseAddr("192.168.50.9")).ok());
    EXPECT_EQ(MustSh("ip route show 203.0.113.7"), "");
    EXPECT_EQ(MustSh("ip route show 192.168.50.9"), "");

    // Native rules: a direct exception through the physical gateway.
    ASSERT_TRUE(h.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
    auto set = rules::Parse("10.20.0.0/16, direct\nall, proxy\n");
    ASSERT_TRUE(set.ok());
    ASSERT_TRUE(h.ApplyRules("utun0", std::make_shared<const rules::Set>(set->set), {}).ok());
    EXPECT_THAT(MustSh("ip route show 10.20.0.0/16"), HasSubstr("via 192.168.50.1 dev phys0"));

    EXPECT_TRUE(h.Close().ok());
    EXPECT_FALSE(linkExists("utun0"));
    EXPECT_EQ(MustSh("ip route show 203.0.113.7"), "");
    EXPECT_EQ(MustSh("ip route show 10.20.0.0/16"), "");
  });
  if (bus) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(Host, DirectDialsLeaveBoundAndMarked) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    physicalNetwork();
    Host h;
    h.Interface = "lo";
    h.Mark = 0x2a;
    auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
    ASSERT_TRUE(ln.ok());
    auto fd = h.DirectDial("utun0")(base::Background(), "tcp", (*ln)->Addr());
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
    EXPECT_STREQ(dev, "lo");
    uint32_t mark = 0;
    len = sizeof mark;
    ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
    EXPECT_EQ(mark, 0x2au);

    // ICMP over a datagram socket: an echo request comes back as a reply.
    MustSh("sysctl -qw net.ipv4.ping_group_range='0 0'");
    auto icmp = h.DirectDial("utun0")(base::Background(), "ip4:icmp", "127.0.0.1");
    ASSERT_TRUE(icmp.ok()) << icmp.error().text();
    uint8_t echo[8] = {ICMP_ECHO, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(::send(icmp->get(), echo, sizeof echo, 0), 8);
    uint8_t reply[64];
    ASSERT_GE(::recv(icmp->get(), reply, sizeof reply, 0), 8);
    EXPECT_EQ(reply[0], ICMP_ECHOREPLY);

    // A connection that never completes ends with the dial's context. Nothing answers on
    // phys0's subnet.
    h.Interface = "";
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(50));
    auto hung = h.DirectDial("utun0")(ctx, "tcp", "192.168.50.99:80");
    ASSERT_FALSE(hung.ok());
    EXPECT_TRUE(base::Is(hung.error(), base::ErrDeadlineExceeded)) << hung.error().text();
    cancel();
  });
}

}  // namespace
}  // namespace skiffgate::desktop
