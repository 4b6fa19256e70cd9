// The rtnetlink requests as bytes, and the dump parsers, without touching the kernel.

#include "ifconfig/rtnl_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cctype>
#include <cstring>

#include "base/testing/hex.h"

namespace skiffgate::ifconfig {
namespace {

using base::hex;
using base::MustParseAddr;
using base::MustParsePrefix;

// Copies the bytes, because the span only views the request's own buffer and the tests pass
// temporary requests.
std::vector<uint8_t> bytes(const rtnlRequest& r) {
  auto b = r.bytes();
  return {b.begin(), b.end()};
}

// The length is 16 (netlink header) + 12 (rtmsg) + 8 + 8 (two IPv4-sized attributes) = 44, or
// 0x2c. The flag bytes 05 06 read little-endian as 0x0605: REQUEST 1, ACK 4, EXCL 0x200 and CREATE
// 0x400, the last added by routeRequest itself. Header fields are in host order, addresses in
// network order.
TEST(RtnlRequest, AddRouteIPv4) {
  EXPECT_EQ(bytes(routeRequest(RTM_NEWROUTE, NLM_F_EXCL, 5, MustParsePrefix("10.1.2.3/8"),
                               base::Addr())),
            hex(R"(
    2c 00 00 00 18 00 05 06   # length 44, RTM_NEWROUTE, REQUEST|ACK|EXCL|CREATE
    00 00 00 00 00 00 00 00   # sequence and port: filled in when sent
    02 08 00 00 fe 04 fd 01   # AF_INET /8, main table, static, scope link, unicast
    00 00 00 00
    08 00 01 00 0a 00 00 00   # RTA_DST 10.0.0.0 (masked)
    08 00 04 00 05 00 00 00   # RTA_OIF 5
  )"));
}

// A valid gateway adds RTA_GATEWAY and turns the scope from link into universe. The zone has no
// place in the 16 address bytes, so the interface travels only as RTA_OIF. Length: 16 + 12 + 20 +
// 8 + 20 = 76.
TEST(RtnlRequest, HostRouteIPv6ThroughLinkLocalGateway) {
  EXPECT_EQ(bytes(routeRequest(RTM_NEWROUTE, NLM_F_REPLACE, 3, MustParsePrefix("2001:db8::9/128"),
                               MustParseAddr("fe80::1%eth0"))),
            hex(R"(
    4c 00 00 00 18 00 05 05   # length 76, RTM_NEWROUTE, REQUEST|ACK|REPLACE|CREATE
    00 00 00 00 00 00 00 00
    0a 80 00 00 fe 04 00 01   # AF_INET6 /128, main, static, scope universe, unicast
    00 00 00 00
    14 00 01 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 09   # RTA_DST
    08 00 04 00 03 00 00 00                                       # RTA_OIF 3
    14 00 05 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01   # RTA_GATEWAY, no zone
  )"));
}

// For an IPv4 delete the kernel takes RT_SCOPE_NOWHERE as a wildcard, so the caller need not know
// the scope the route was added with.
TEST(RtnlRequest, DeleteRouteMatchesAnyScope) {
  std::vector<uint8_t> b = bytes(
      routeRequest(RTM_DELROUTE, 0, 7, MustParsePrefix("192.0.2.0/24"), base::Addr()));
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(b[4], RTM_DELROUTE);
  // The flags are the 16-bit field at offset 6 of the netlink header, put together low byte first.
  EXPECT_EQ(b[6] | b[7] << 8, NLM_F_REQUEST | NLM_F_ACK);  // no CREATE on delete
  // The rtmsg starts after the 16-byte netlink header, and its scope is the byte at offset 6.
  EXPECT_EQ(b[16 + 6], RT_SCOPE_NOWHERE);
}

// In ifinfomsg the change mask selects which flag bits the kernel applies. It is 0 for the MTU
// request, and IFF_UP alone for the other, so the remaining flags of the link stay as they are.
TEST(RtnlRequest, Links) {
  EXPECT_EQ(bytes(setMTURequest(4, 1280)), hex(R"(
    28 00 00 00 10 00 05 00 00 00 00 00 00 00 00 00   # RTM_NEWLINK, REQUEST|ACK
    00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00   # ifinfomsg: index 4, no flag change
    08 00 04 00 00 05 00 00                           # IFLA_MTU 1280
  )"));
  EXPECT_EQ(bytes(setUpRequest(4)), hex(R"(
    20 00 00 00 10 00 05 00 00 00 00 00 00 00 00 00
    00 00 00 00 04 00 00 00 01 00 00 00 01 00 00 00   # flags IFF_UP, change IFF_UP
  )"));
}

TEST(RtnlRequest, Addresses) {
  // IPv4: the peer is the address itself.
  EXPECT_EQ(bytes(addAddrRequest(6, MustParsePrefix("10.7.0.2/24"))), hex(R"(
    28 00 00 00 14 00 05 06 00 00 00 00 00 00 00 00   # RTM_NEWADDR, REQUEST|ACK|EXCL|CREATE
    02 18 00 00 06 00 00 00                           # AF_INET /24, index 6
    08 00 02 00 0a 07 00 02                           # IFA_LOCAL
    08 00 01 00 0a 07 00 02                           # IFA_ADDRESS
  )"));
  // IPv6: no duplicate-address detection, infinite lifetimes.
  EXPECT_EQ(bytes(addAddrRequest(6, MustParsePrefix("fd00::2/64"))), hex(R"(
    48 00 00 00 14 00 05 06 00 00 00 00 00 00 00 00
    0a 40 02 00 06 00 00 00                           # AF_INET6 /64, IFA_F_NODAD, index 6
    14 00 01 00 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02   # IFA_ADDRESS
    08 00 08 00 02 00 00 00                           # IFA_FLAGS NODAD
    14 00 06 00 ff ff ff ff ff ff ff ff 00 00 00 00 00 00 00 00   # IFA_CACHEINFO
  )"));
}

// A route message as the kernel sends it in a dump.
std::vector<uint8_t> routeMsg(std::string_view rtmsgAndAttrs) {
  std::vector<uint8_t> body = hex(rtmsgAndAttrs);
  // Only the length and type of the 16-byte header are filled in; flags, sequence and port stay
  // zero.
  std::vector<uint8_t> m(16 + body.size(), 0);
  uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  m[4] = RTM_NEWROUTE;
  if (!body.empty()) std::memcpy(m.data() + 16, body.data(), body.size());
  return m;
}

// Returns a view into the vector, which must outlive every use of the pointer.
const nlmsghdr* asMsg(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const nlmsghdr*>(b.data());
}

TEST(RtnlParse, Routes) {
  // default via 192.168.50.1 dev 3 metric 100
  auto def = routeMsg(R"(
    02 00 00 00 fe 03 00 01 00 00 00 00
    08 00 0f 00 fe 00 00 00   # RTA_TABLE main
    08 00 06 00 64 00 00 00   # RTA_PRIORITY 100
    08 00 05 00 c0 a8 32 01   # RTA_GATEWAY
    08 00 04 00 03 00 00 00   # RTA_OIF
  )");
  // One entry serves all the parses below, so parseRoute must not keep hops of an earlier message:
  // after this route's single hop, the next one must give exactly two.
  routeEntry r;
  ASSERT_TRUE(parseRoute(asMsg(def), r));
  // The message has no RTA_DST, so the destination is the unspecified address of its family.
  EXPECT_EQ(r.dst, MustParseAddr("0.0.0.0"));
  EXPECT_EQ(r.dstLen, 0);
  EXPECT_EQ(r.priority, 100u);
  EXPECT_TRUE(isMainUnicast(r));
  ASSERT_EQ(r.hops.size(), 1u);
  EXPECT_EQ(r.hops[0].ifindex, 3);
  EXPECT_EQ(r.hops[0].gateway, MustParseAddr("192.168.50.1"));

  // 10.0.0.0/8 over two next hops, in a table of its own.
  auto multi = routeMsg(R"(
    02 08 00 00 64 03 00 01 00 00 00 00
    08 00 01 00 0a 00 00 00        # RTA_DST
    1c 00 09 00                    # RTA_MULTIPATH, two rtnexthop
      08 00 00 00 04 00 00 00      #   ifindex 4, no attributes
      10 00 00 00 05 00 00 00      #   ifindex 5 with
        08 00 05 00 0a 00 00 01    #     RTA_GATEWAY 10.0.0.1
  )");
  ASSERT_TRUE(parseRoute(asMsg(multi), r));
  // Without an RTA_TABLE the table comes from the rtmsg byte 0x64, which is 100 and not the main
  // table's 254.
  EXPECT_FALSE(isMainUnicast(r));
  ASSERT_EQ(r.hops.size(), 2u);
  EXPECT_EQ(r.hops[0].ifindex, 4);
  EXPECT_FALSE(r.hops[0].gateway.IsValid());
  EXPECT_EQ(r.hops[1].ifindex, 5);
  EXPECT_EQ(r.hops[1].gateway, MustParseAddr("10.0.0.1"));

  // Damaged: a destination of the wrong size, a next hop longer than its attribute.
  auto badDst = routeMsg("02 08 00 00 fe 03 00 01 00 00 00 00  07 00 01 00 0a 00 00 00");
  // The attribute length 7 leaves 3 bytes after its 4-byte header, where an IPv4 address needs 4.
  EXPECT_FALSE(parseRoute(asMsg(badDst), r));
  auto badHop = routeMsg(R"(
    02 00 00 00 fe 03 00 01 00 00 00 00
    0c 00 09 00 40 00 00 00 04 00 00 00
  )");
  // The hop claims 0x40 = 64 bytes while its attribute holds 8. The hop is dropped, yet the
  // message itself still parses.
  ASSERT_TRUE(parseRoute(asMsg(badHop), r));
  EXPECT_TRUE(r.hops.empty());
  // A payload too short for its header.
  auto tiny = routeMsg("02 00 00 00");
  // The body has 4 bytes, fewer than the 12 of an rtmsg.
  EXPECT_FALSE(parseRoute(asMsg(tiny), r));
}

}  // namespace
}  // namespace skiffgate::ifconfig
