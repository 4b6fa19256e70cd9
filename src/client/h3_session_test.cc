/*
 * Checks the packet rules as plain functions, on packets built in memory against one fixed
 * configuration, so no session or connection is needed. The helper echo makes a well-formed ICMP
 * packet, and the tests vary its addresses, size, TTL or type to reach each verdict, with 1200
 * bytes as the largest packet the path takes. The limiter runs on a fake clock, so tokens come
 * back only when the test moves the time.
 */
#include "client/h3_session.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "packet/packet.h"

namespace skiffgate::client {
namespace {

using h3rules::Verdict;

Config config() {
  Config c;
  c.Addresses = {base::MustParsePrefix("10.88.0.2/32"), base::MustParsePrefix("fd88::2/128")};
  c.Routes = {{base::MustParseAddr("10.0.0.0"), base::MustParseAddr("10.255.255.255"), 0},
              {base::MustParseAddr("192.0.2.1"), base::MustParseAddr("192.0.2.1"), 6},
              {base::MustParseAddr("2001:db8::"), base::MustParseAddr("2001:db8::ffff"), 0}};
  return c;
}

// An echo request of `size` bytes with this TTL or hop limit.
std::vector<uint8_t> echo(const char* src, const char* dst, uint8_t ttl, size_t size = 64,
                          uint8_t type = 0) {
  bool v4 = base::MustParseAddr(src).Is4();
  // What is left after the fixed IP header: 64 bytes give a message of 44 for IPv4 and 24 for
  // IPv6. The size must be larger than the header, since the subtraction is unsigned and msg[0] is
  // written next.
  std::vector<uint8_t> msg(size - (v4 ? 20 : 40), 0);
  msg[0] = type ? type : (v4 ? 8 : 128);
  auto pkt = packet::ICMPPacket(base::MustParseAddr(src), base::MustParseAddr(dst), msg);
  EXPECT_TRUE(pkt.ok());
  std::vector<uint8_t> p = *pkt;
  if (v4) {
    p[8] = ttl;
    // The IPv4 header checksum covers the TTL, so it is zeroed and computed again. IPv6 has no
    // header checksum, and its hop limit can be changed alone.
    p[10] = p[11] = 0;
    base::StoreU16(&p[10], packet::Checksum(std::span<const uint8_t>(p.data(), 20)));
  } else {
    p[7] = ttl;
  }
  return p;
}

TEST(H3RulesTest, Inbound) {
  Config c = config();
  EXPECT_TRUE(h3rules::inboundAllowed(echo("10.1.1.1", "10.88.0.2", 64), c));
  EXPECT_TRUE(h3rules::inboundAllowed(echo("2001:db8::5", "fd88::2", 64), c));
  // Not to us, from outside the routes, a route for TCP only, garbage.
  EXPECT_FALSE(h3rules::inboundAllowed(echo("10.1.1.1", "10.88.0.3", 64), c));
  EXPECT_FALSE(h3rules::inboundAllowed(echo("11.1.1.1", "10.88.0.2", 64), c));
  EXPECT_FALSE(h3rules::inboundAllowed(echo("192.0.2.1", "10.88.0.2", 64), c));
  // The first byte announces IPv4 with a 20-byte header, but only three bytes are there.
  EXPECT_FALSE(h3rules::inboundAllowed(std::vector<uint8_t>{0x45, 0, 0}, c));
}

TEST(H3RulesTest, OutboundSendsWithTheTTLLowered) {
  Config c = config();
  std::vector<uint8_t> out, reply;
  auto pkt = echo("10.88.0.2", "10.1.1.1", 64);
  ASSERT_EQ(h3rules::outbound(pkt, c, 1200, out, reply), Verdict::kSend);
  EXPECT_EQ(out[8], 63);
  // A header summed together with its own correct checksum gives 0, so this fails if the TTL is
  // lowered without updating the checksum.
  EXPECT_EQ(packet::Checksum(std::span<const uint8_t>(out.data(), 20)), 0);
  auto pkt6 = echo("fd88::2", "2001:db8::1", 2);
  ASSERT_EQ(h3rules::outbound(pkt6, c, 1200, out, reply), Verdict::kSend);
  // A hop limit of 2 is the lowest that still passes; the packet leaves with 1.
  EXPECT_EQ(out[7], 1);
  // A source that is not ours is dropped without an answer.
  EXPECT_EQ(h3rules::outbound(echo("10.88.0.9", "10.1.1.1", 64), c, 1200, out, reply),
            Verdict::kDrop);
}

struct ReplyCase {
  const char* title;
  std::vector<uint8_t> pkt;
  uint8_t type, code;
  uint32_t rest;  // the second word of the ICMP message (MTU)
};

TEST(H3RulesTest, ICMPReplies) {
  Config c = config();
  // ICMP and ICMPv6 number their messages separately: an expired TTL is type 11 in the first and 3
  // in the second, while 3 in the first is an unreachable destination. The 1400-byte packets
  // exceed the 1200 given below, and that limit must come back as the MTU.
  std::vector<ReplyCase> cases = {
      {"ttl 1", echo("10.88.0.2", "10.1.1.1", 1), 11, 0, 0},
      {"hop limit 1", echo("fd88::2", "2001:db8::1", 1), 3, 0, 0},
      {"too big v4", echo("10.88.0.2", "10.1.1.1", 64, 1400), 3, 4, 1200},
      {"too big v6", echo("fd88::2", "2001:db8::1", 64, 1400), 2, 0, 1200},
      {"outside the routes v4", echo("10.88.0.2", "11.1.1.1", 64), 3, 13, 0},
      {"outside the routes v6", echo("fd88::2", "2001:db9::1", 64), 1, 1, 0},
      {"protocol not routed", echo("10.88.0.2", "192.0.2.1", 64), 3, 13, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    std::vector<uint8_t> out, reply;
    ASSERT_EQ(h3rules::outbound(tc.pkt, c, 1200, out, reply), Verdict::kReply);
    // The batch's first pass decides without building the answer, and decides the same.
    EXPECT_EQ(h3rules::check(tc.pkt, c, 1200, nullptr), Verdict::kReply);
    base::Addr src, dst, osrc, odst;
    std::span<const uint8_t> msg;
    ASSERT_TRUE(packet::ICMP(reply, src, dst, msg));
    ASSERT_TRUE(packet::Addrs(tc.pkt, osrc, odst));
    EXPECT_EQ(src, odst);  // from the destination, so the host accepts it
    EXPECT_EQ(dst, osrc);
    EXPECT_EQ(msg[0], tc.type);
    EXPECT_EQ(msg[1], tc.code);
    EXPECT_EQ(base::LoadU32(&msg[4]), tc.rest);
    EXPECT_EQ(msg[8], tc.pkt[0]);  // the offending packet is quoted
  }
}

TEST(H3RulesTest, ICMPErrorsAreNeverAnswered) {
  Config c = config();
  std::vector<uint8_t> out, reply;
  // A time-exceeded message with TTL 1 and a destination-unreachable outside the routes.
  EXPECT_EQ(h3rules::outbound(echo("10.88.0.2", "10.1.1.1", 1, 64, 11), c, 1200, out, reply),
            Verdict::kDrop);
  // ICMPv6 errors have types below 128, so type 1 counts as an error where the default 128 would
  // get a reply.
  EXPECT_EQ(h3rules::outbound(echo("fd88::2", "2001:db9::1", 64, 64, 1), c, 1200, out, reply),
            Verdict::kDrop);
  EXPECT_EQ(h3rules::check(echo("10.88.0.2", "10.1.1.1", 1, 64, 11), c, 1200, nullptr),
            Verdict::kDrop);
}

TEST(H3RulesTest, LimiterRefills) {
  base::FakeClock clock;
  // Ten tokens a second with room for two: both go at once, and 100 ms bring back exactly one.
  icmpLimiter l(clock, 10, 2);
  EXPECT_TRUE(l.Allow());
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
  clock.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(l.Allow());
  EXPECT_FALSE(l.Allow());
}

}  // namespace
}  // namespace skiffgate::client
