#include "ifconfig/rtmsg_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include "base/testing/hex.h"

namespace skiffgate::base {
void PrintTo(const Addr& a, std::ostream* os) { *os << a.String(); }
}  // namespace skiffgate::base

namespace skiffgate::ifconfig {
namespace {

using base::hex;
using base::MustParseAddr;
using base::MustParsePrefix;
using ::testing::ElementsAre;

std::vector<uint8_t> zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 92-byte header as the routing socket writes it (sequence number 1).
std::vector<uint8_t> header(uint16_t len, uint8_t type, uint16_t index, uint32_t flags,
                            uint32_t addrs) {
  std::vector<uint8_t> h = zeros(92);
  h[0] = static_cast<uint8_t>(len);
  h[1] = static_cast<uint8_t>(len >> 8);
  h[2] = 5;
  h[3] = type;
  h[4] = static_cast<uint8_t>(index);
  h[5] = static_cast<uint8_t>(index >> 8);
  for (int i = 0; i < 4; i++) h[8 + i] = static_cast<uint8_t>(flags >> (8 * i));
  for (int i = 0; i < 4; i++) h[12 + i] = static_cast<uint8_t>(addrs >> (8 * i));
  h[20] = 1;
  return h;
}

TEST(EncodeRoute, IPv4NetworkRouteIsMasked) {
  // AddRoute of 10.1.2.3/8 on interface 5 installs 10.0.0.0/8.
  std::vector<uint8_t> want = hex(R"(
    90 00 05 01 05 00 00 00   # length 144, version 5, RTM_ADD, index 5
    01 08 00 00 07 00 00 00   # flags RTF_UP|RTF_STATIC, addrs dst|gateway|netmask
    00 00 00 00 01 00 00 00   # pid, seq 1
    00 00 00 00 00 00 00 00 00 00 00 00   # errno, use, inits
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    10 02 00 00 0a 00 00 00 00 00 00 00 00 00 00 00   # destination 10.0.0.0
    14 12 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00   # link address, index 5
    10 02 00 00 ff 00 00 00 00 00 00 00 00 00 00 00   # netmask 255.0.0.0
  )");
  ASSERT_EQ(want.size(), 144u);
  EXPECT_EQ(encodeRoute(kRtmAdd, 5, MustParsePrefix("10.1.2.3/8")), want);
  // Delete and change differ only in the type byte.
  want[3] = kRtmChange;
  EXPECT_EQ(encodeRoute(kRtmChange, 5, MustParsePrefix("10.0.0.0/8")), want);
}

TEST(EncodeRoute, IPv6NetworkRoute) {
  std::vector<uint8_t> got = encodeRoute(kRtmDelete, 0x1234, MustParsePrefix("fd00:1:2::77/48"));
  std::vector<uint8_t> want = cat({
      header(168, kRtmDelete, 0x1234, 0x801, 7),
      hex("1c 1e 00 00 00 00 00 00  fd 00 00 01 00 02 00 00 00 00 00 00 00 00 00 00  00 00 00 00"),
      hex("14 12 34 12"), zeros(16),
      hex("1c 1e 00 00 00 00 00 00  ff ff ff ff ff ff 00 00 00 00 00 00 00 00 00 00  00 00 00 00"),
  });
  ASSERT_EQ(want.size(), 168u);
  EXPECT_EQ(got, want);
}

TEST(EncodeHostRoute, Layouts) {
  // Through the interface: the link address as gateway, flags 0x8805, 128 bytes.
  EXPECT_EQ(encodeHostRoute(kRtmAdd, 4, MustParseAddr("192.0.2.7"), base::Addr()),
            cat({header(128, kRtmAdd, 4, 0x8805, 3),
                 hex("10 02 00 00 c0 00 02 07"), zeros(8),
                 hex("14 12 04 00"), zeros(16)}));
  // Through a gateway: flags 0x8807, 124 bytes.
  EXPECT_EQ(encodeHostRoute(kRtmAdd, 4, MustParseAddr("192.0.2.7"), MustParseAddr("192.168.1.1")),
            cat({header(124, kRtmAdd, 4, 0x8807, 3),
                 hex("10 02 00 00 c0 00 02 07"), zeros(8),
                 hex("10 02 00 00 c0 a8 01 01"), zeros(8)}));
  // IPv6 through the interface: 140 bytes.
  EXPECT_EQ(encodeHostRoute(kRtmDelete, 9, MustParseAddr("2001:db8::1"), base::Addr()),
            cat({header(140, kRtmDelete, 9, 0x8805, 3),
                 hex("1c 1e 00 00 00 00 00 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"),
                 zeros(4), hex("14 12 09 00"), zeros(16)}));
  // IPv6 through a link-local gateway: the interface index as its scope id; the zone itself is
  // not written. 148 bytes.
  EXPECT_EQ(encodeHostRoute(kRtmAdd, 9, MustParseAddr("2001:db8::1"), MustParseAddr("fe80::1%en0")),
            cat({header(148, kRtmAdd, 9, 0x8807, 3),
                 hex("1c 1e 00 00 00 00 00 00 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"),
                 zeros(4),
                 hex("1c 1e 00 00 00 00 00 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"),
                 hex("09 00 00 00")}));
  // A global IPv6 gateway has scope id 0.
  std::vector<uint8_t> global =
      encodeHostRoute(kRtmAdd, 9, MustParseAddr("2001:db8::1"), MustParseAddr("2001:db8::fe"));
  ASSERT_EQ(global.size(), 148u);
  EXPECT_EQ(std::vector<uint8_t>(global.begin() + 144, global.end()), zeros(4));
}

TEST(EncodeGatewayRoute, Layouts) {
  // 10.1.2.3/8 through 192.168.1.1 on interface 4: flags 0x803, the gateway's sockaddr_in in
  // place of the link address, 140 bytes.
  std::vector<uint8_t> want = hex(R"(
    8c 00 05 01 04 00 00 00   # length 140, version 5, RTM_ADD, index 4
    03 08 00 00 07 00 00 00   # flags RTF_UP|RTF_GATEWAY|RTF_STATIC, addrs dst|gateway|netmask
    00 00 00 00 01 00 00 00   # pid, seq 1
    00 00 00 00 00 00 00 00 00 00 00 00   # errno, use, inits
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
    10 02 00 00 0a 00 00 00 00 00 00 00 00 00 00 00   # destination 10.0.0.0 (masked)
    10 02 00 00 c0 a8 01 01 00 00 00 00 00 00 00 00   # gateway 192.168.1.1
    10 02 00 00 ff 00 00 00 00 00 00 00 00 00 00 00   # netmask 255.0.0.0
  )");
  ASSERT_EQ(want.size(), 140u);
  EXPECT_EQ(encodeGatewayRoute(kRtmAdd, 4, MustParsePrefix("10.1.2.3/8"),
                               MustParseAddr("192.168.1.1")),
            want);
  // An IPv4-mapped gateway is written as IPv4.
  EXPECT_EQ(encodeGatewayRoute(kRtmAdd, 4, MustParsePrefix("10.0.0.0/8"),
                               MustParseAddr("::ffff:192.168.1.1")),
            want);

  // IPv6 through a link-local gateway: its scope id is the interface index. 176 bytes.
  EXPECT_EQ(encodeGatewayRoute(kRtmDelete, 9, MustParsePrefix("2001:db8:77::/48"),
                               MustParseAddr("fe80::1%en0")),
            cat({header(176, kRtmDelete, 9, 0x803, 7),
                 hex("1c 1e 00 00 00 00 00 00 20 01 0d b8 00 77 00 00 00 00 00 00 00 00 00 00"),
                 zeros(4),
                 hex("1c 1e 00 00 00 00 00 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"),
                 hex("09 00 00 00"),
                 hex("1c 1e 00 00 00 00 00 00 ff ff ff ff ff ff 00 00 00 00 00 00 00 00 00 00"),
                 zeros(4)}));

  // Without a gateway it is the network route through the interface.
  EXPECT_EQ(encodeGatewayRoute(kRtmAdd, 5, MustParsePrefix("10.0.0.0/8"), base::Addr()),
            encodeRoute(kRtmAdd, 5, MustParsePrefix("10.0.0.0/8")));
}

TEST(PrefixMask, Lengths) {
  EXPECT_EQ(prefixMask(0, 32), MustParseAddr("0.0.0.0"));
  EXPECT_EQ(prefixMask(8, 32), MustParseAddr("255.0.0.0"));
  EXPECT_EQ(prefixMask(23, 32), MustParseAddr("255.255.254.0"));
  EXPECT_EQ(prefixMask(32, 32), MustParseAddr("255.255.255.255"));
  EXPECT_EQ(prefixMask(0, 128), MustParseAddr("::"));
  EXPECT_EQ(prefixMask(65, 128), MustParseAddr("ffff:ffff:ffff:ffff:8000::"));
  EXPECT_EQ(prefixMask(128, 128), MustParseAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(InterfaceRequests, Layouts) {
  std::array<uint8_t, 32> mtu = encodeIfreqMTU("utun4", 1280);
  EXPECT_EQ(std::vector<uint8_t>(mtu.begin(), mtu.end()),
            cat({hex("75 74 75 6e 34"), zeros(11), hex("00 05 00 00"), zeros(12)}));
  // A name of 16 bytes or more is cut to 16 (no terminating zero).
  std::array<uint8_t, 32> longName = encodeIfreq("abcdefghijklmnopqrs");
  EXPECT_EQ(std::string(longName.begin(), longName.begin() + 16), "abcdefghijklmnop");
  EXPECT_EQ(longName[16], 0);

  std::array<uint8_t, 64> a4 = encodeIfaliasreq("utun4", MustParsePrefix("10.0.0.2/24"));
  EXPECT_EQ(std::vector<uint8_t>(a4.begin(), a4.end()),
            cat({hex("75 74 75 6e 34"), zeros(11),
                 hex("10 02 00 00 0a 00 00 02"), zeros(8),    // address
                 hex("10 02 00 00 0a 00 00 02"), zeros(8),    // destination: the same
                 hex("10 02 00 00 ff ff ff 00"), zeros(8)}));  // netmask

  std::array<uint8_t, 128> a6 = encodeIn6Aliasreq("utun4", MustParsePrefix("fd00::2/64"));
  EXPECT_EQ(std::vector<uint8_t>(a6.begin(), a6.end()),
            cat({hex("75 74 75 6e 34"), zeros(11),
                 hex("1c 1e 00 00 00 00 00 00 fd 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02"),
                 zeros(4),
                 zeros(28),  // destination
                 hex("1c 1e 00 00 00 00 00 00 ff ff ff ff ff ff ff ff 00 00 00 00 00 00 00 00"),
                 zeros(4),
                 hex("20 00 00 00"),   // IN6_IFF_NODAD
                 zeros(16),            // expire, preferred times
                 hex("ff ff ff ff ff ff ff ff")}));  // lifetimes: infinite
}

// --- The route-dump walk ---

std::vector<uint8_t> sin(std::string_view a) {
  auto b = MustParseAddr(a).As4();
  return cat({hex("10 02 00 00"), std::vector<uint8_t>(b.begin(), b.end()), zeros(8)});
}
// A sockaddr_in6; scope goes into bytes 2-3 of the address, where the kernel embeds it.
std::vector<uint8_t> sin6(std::string_view a, uint16_t embeddedScope = 0) {
  auto b = MustParseAddr(a).As16();
  if (embeddedScope != 0) {
    b[2] = static_cast<uint8_t>(embeddedScope >> 8);
    b[3] = static_cast<uint8_t>(embeddedScope);
  }
  return cat({hex("1c 1e 00 00 00 00 00 00"), std::vector<uint8_t>(b.begin(), b.end()), zeros(4)});
}
std::vector<uint8_t> dl(uint16_t index) {
  return cat({hex("14 12"), {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)},
              zeros(16)});
}

// One dump message with the given socket addresses (each padded to 4 bytes, as the kernel
// does); addrs is the mask of which are present.
std::vector<uint8_t> msg(uint16_t index, uint32_t flags, uint32_t addrs,
                         std::initializer_list<std::vector<uint8_t>> sas, uint8_t version = 5) {
  std::vector<uint8_t> body;
  for (const auto& sa : sas) {
    body.insert(body.end(), sa.begin(), sa.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<uint8_t> h = header(static_cast<uint16_t>(92 + body.size()), 4, index, flags, addrs);
  h[2] = version;
  return cat({h, body});
}

constexpr uint32_t kUp = 0x1, kGw = 0x2, kHost = 0x4, kScope = 0x1000000;

TEST(SockaddrAddr, Forms) {
  EXPECT_EQ(sockaddrAddr(sin("192.0.2.1")), MustParseAddr("192.0.2.1"));
  EXPECT_EQ(sockaddrAddr(hex("08 02 00 00 0a 01 02 03")), MustParseAddr("10.1.2.3"));
  EXPECT_FALSE(sockaddrAddr(hex("07 02 00 00 0a 01 02")).IsValid());
  EXPECT_EQ(sockaddrAddr(sin6("2001:db8::5")), MustParseAddr("2001:db8::5"));
  // The scope the kernel embeds in a link-local address is cleared; the zone is the caller's.
  EXPECT_EQ(sockaddrAddr(sin6("fe80::1", 4), "en0"), MustParseAddr("fe80::1%en0"));
  EXPECT_EQ(sockaddrAddr(sin6("fe80::1", 4)), MustParseAddr("fe80::1"));
  // Global addresses keep bytes 2-3 and get no zone.
  EXPECT_EQ(sockaddrAddr(sin6("2001:db8::5"), "en0"), MustParseAddr("2001:db8::5"));
  EXPECT_FALSE(sockaddrAddr(dl(3)).IsValid());
  EXPECT_FALSE(sockaddrAddr({}).IsValid());
  // A length byte longer than the bytes at hand reads no further than they go.
  EXPECT_FALSE(sockaddrAddr(hex("1c 1e 00 00 00 00 00 00 fe 80")).IsValid());
}

// A table the three walks share: IPv4 first.
std::vector<uint8_t> table4() {
  return cat({
      // 1: interface-scoped default on 4 (never DefaultInterface's).
      msg(4, kUp | kGw | kScope, 7, {sin("0.0.0.0"), sin("192.168.9.1"), hex("00 00 00 00")}),
      // 2: a message of another version: skipped.
      msg(6, kUp | kGw, 7, {sin("0.0.0.0"), sin("10.9.9.9"), hex("00 00 00 00")}, 4),
      // 3: a route that is down.
      msg(7, kGw, 7, {sin("0.0.0.0"), sin("10.7.7.7"), hex("00 00 00 00")}),
      // 4: not a default: 0.0.0.0/1 (netmask 128.0.0.0, compacted to 5 bytes).
      msg(8, kUp, 7, {sin("0.0.0.0"), dl(8), hex("05 02 00 00 80")}),
      // 5: the unscoped default on 5, netmask absent.
      msg(5, kUp | kGw, 3, {sin("0.0.0.0"), sin("192.168.1.1")}),
      // 6: a host default?! RTF_HOST is never a default route.
      msg(9, kUp | kHost, 3, {sin("0.0.0.0"), dl(9)}),
      // 7: another unscoped default, on 4, after the first.
      msg(4, kUp | kGw, 7, {sin("0.0.0.0"), sin("192.168.9.254"), hex("00 00")}),
      // 8: index 0.
      msg(0, kUp | kGw, 3, {sin("0.0.0.0"), sin("10.0.0.1")}),
      // 9: a network route 10.0.0.0/8 on 8, netmask compacted.
      msg(8, kUp, 7, {sin("10.0.0.0"), dl(8), hex("05 02 00 00 ff")}),
      // 10: a host route 203.0.113.5 on 5 and on 4 (twice), and a scoped one on 3.
      msg(5, kUp | kHost | kGw, 3, {sin("203.0.113.5"), sin("192.168.1.1")}),
      msg(4, kUp | kHost | kGw, 3, {sin("203.0.113.5"), sin("192.168.9.1")}),
      msg(4, kUp | kHost | kGw, 3, {sin("203.0.113.5"), sin("192.168.9.1")}),
      msg(3, kUp | kHost | kGw | kScope, 3, {sin("203.0.113.5"), sin("192.168.3.1")}),
  });
}

std::vector<int> indexes(const std::vector<defaultRoute>& rs) {
  std::vector<int> out;
  for (const auto& r : rs) out.push_back(r.index);
  return out;
}

TEST(RouteDump, DefaultRoutes) {
  auto t = table4();
  EXPECT_THAT(indexes(parseDefaultRoutes(t, false)), ElementsAre(5, 4));
  EXPECT_TRUE(parseDefaultRoutes(t, true).empty());

  auto t6 = cat({
      msg(4, kUp | kGw, 7, {sin6("::"), sin6("fe80::1", 4), hex("00 00 00 00")}),
      msg(5, kUp, 7, {sin6("::"), dl(5), hex("09 1e 00 00 00 00 00 00 80")}),  // ::/1
  });
  EXPECT_THAT(indexes(parseDefaultRoutes(t6, true)), ElementsAre(4));
  EXPECT_TRUE(parseDefaultRoutes(t6, false).empty());
}

TEST(RouteDump, DefaultGateway) {
  auto t = table4();
  // Interface 4 has a scoped default first and an unscoped one later: the unscoped one wins.
  EXPECT_EQ(parseDefaultGateway(t, false, 4, "en1"), MustParseAddr("192.168.9.254"));
  EXPECT_EQ(parseDefaultGateway(t, false, 5, "en0"), MustParseAddr("192.168.1.1"));
  // No default route at all on 8, 7 is down, 6 only in a foreign version.
  EXPECT_EQ(parseDefaultGateway(t, false, 8, "x"), std::nullopt);
  EXPECT_EQ(parseDefaultGateway(t, false, 7, "x"), std::nullopt);
  EXPECT_EQ(parseDefaultGateway(t, false, 6, "x"), std::nullopt);

  // Only a scoped default: it is the gateway. A link-local gateway gets the interface as zone.
  auto t6 = cat({
      msg(4, kUp | kGw | kScope, 7, {sin6("::"), sin6("fe80::1", 4), hex("00 00 00 00")}),
      msg(4, kUp | kGw | kScope, 7, {sin6("::"), sin6("fe80::2", 4), hex("00 00 00 00")}),
      // A point-to-point default: the gateway is a link address.
      msg(9, kUp, 3, {sin6("::"), dl(9)}),
  });
  EXPECT_EQ(parseDefaultGateway(t6, true, 4, "en0"), MustParseAddr("fe80::1%en0"));
  std::optional<base::Addr> link = parseDefaultGateway(t6, true, 9, "utun3");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->IsValid());
}

TEST(RouteDump, RouteIndexes) {
  auto t = table4();
  EXPECT_THAT(routeIndexes(t, MustParsePrefix("0.0.0.0/0")), ElementsAre(5, 4));
  EXPECT_THAT(routeIndexes(t, MustParsePrefix("10.0.0.0/8")), ElementsAre(8));
  EXPECT_THAT(routeIndexes(t, MustParsePrefix("0.0.0.0/1")), ElementsAre(8));
  EXPECT_THAT(routeIndexes(t, MustParsePrefix("203.0.113.5/32")), ElementsAre(5, 4, 4));
  EXPECT_TRUE(routeIndexes(t, MustParsePrefix("10.0.0.0/16")).empty());
  EXPECT_TRUE(routeIndexes(t, MustParsePrefix("::/0")).empty());
}

TEST(RouteDump, DamagedInput) {
  auto t = table4();
  // Every truncation ends the walk cleanly, keeping the messages that were whole.
  for (size_t n = 0; n < t.size(); n++) {
    std::span<const uint8_t> cut(t.data(), n);
    size_t found = parseDefaultRoutes(cut, false).size();
    EXPECT_LE(found, 2u);
    routeIndexes(cut, MustParsePrefix("203.0.113.5/32"));
    parseDefaultGateway(cut, false, 4, "en1");
  }
  // A length below the header's ends the walk; the routes before it count.
  auto bad = cat({msg(5, kUp | kGw, 3, {sin("0.0.0.0"), sin("192.168.1.1")}),
                  header(40, 4, 6, kUp, 0),
                  msg(6, kUp | kGw, 3, {sin("0.0.0.0"), sin("192.168.2.1")})});
  EXPECT_THAT(indexes(parseDefaultRoutes(bad, false)), ElementsAre(5));
  // A socket address longer than its message stops the address parsing: no destination.
  auto longSa = msg(5, kUp | kGw, 3, {hex("ff 02 00 00 00 00 00 00")});
  EXPECT_TRUE(parseDefaultRoutes(longSa, false).empty());
  // A zero-length socket address takes 4 bytes: the netmask behind it (/1) is found.
  auto zeroLen = msg(5, kUp, 7, {sin("0.0.0.0"), hex("00 00 00 00"), hex("05 02 00 00 80")});
  EXPECT_TRUE(parseDefaultRoutes(zeroLen, false).empty());
  EXPECT_THAT(routeIndexes(zeroLen, MustParsePrefix("0.0.0.0/1")), ElementsAre(5));
}

}  // namespace
}  // namespace skiffgate::ifconfig
