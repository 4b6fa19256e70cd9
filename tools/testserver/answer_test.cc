/*
 * Sends a table of packets through one port of the echo answerer and compares each reply with its
 * request. The deliver callback fills got during Send, so the result can be checked right after
 * the call without waiting. The counters add up over the whole table and are compared once at the
 * end, so a new case changes those totals.
 */
#include "testserver/answer.h"

#include <gtest/gtest.h>

#include "packet/packet.h"

namespace skiffgate::testserver {
namespace {

// Builds an echo-shaped message: type, code 0, a zero checksum for ICMPPacket to fill in,
// identifier 0xabcd, sequence 7 and the data "ping".
std::vector<uint8_t> ICMP(const char* src, const char* dst, uint8_t type) {
  std::vector<uint8_t> msg = {type, 0, 0, 0, 0xab, 0xcd, 0, 7, 'p', 'i', 'n', 'g'};
  return packet::ICMPPacket(base::MustParseAddr(src), base::MustParseAddr(dst), msg).value();
}

TEST(EchoAnswerer, RepliesToEchoFromAssignedSources) {
  auto counters = std::make_shared<EchoCounters>();
  auto answerer = NewEchoAnswerer(counters);
  std::vector<std::vector<uint8_t>> got;
  auto port = answerer->Open(
      {base::MustParsePrefix("10.88.0.2/32"), base::MustParsePrefix("fd88::/64")},
      [&](std::span<const std::span<const uint8_t>> ps) {
        // The views end with the call, so the bytes are copied.
        for (auto p : ps) got.emplace_back(p.begin(), p.end());
      });

  struct Case {
    const char* title;
    std::vector<uint8_t> pkt;
    bool answered;
  };
  const Case cases[] = {
      {"IPv4 echo", ICMP("10.88.0.2", "192.0.2.1", 8), true},
      {"IPv6 echo", ICMP("fd88::9", "2001:db8::1", 128), true},
      {"IPv4 echo reply", ICMP("10.88.0.2", "192.0.2.1", 0), false},
      {"IPv6 neighbour solicitation", ICMP("fd88::9", "2001:db8::1", 135), false},
      {"source not assigned", ICMP("10.88.0.3", "192.0.2.1", 8), false},
      {"not ICMP", std::vector<uint8_t>(40, 0x45), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    got.clear();
    port->Send(c.pkt);
    ASSERT_EQ(got.size(), c.answered ? 1u : 0u);
    if (!c.answered) continue;
    base::Addr src, dst, rsrc, rdst;
    std::span<const uint8_t> msg, rmsg;
    ASSERT_TRUE(packet::ICMP(c.pkt, src, dst, msg));
    ASSERT_TRUE(packet::ICMP(got[0], rsrc, rdst, rmsg));
    EXPECT_EQ(rsrc, dst);
    EXPECT_EQ(rdst, src);
    EXPECT_EQ(rmsg[0], src.Is4() ? 0 : 129);
    // Identifier, sequence and data come back unchanged; the checksum is right.
    EXPECT_EQ(std::vector<uint8_t>(rmsg.begin() + 4, rmsg.end()),
              std::vector<uint8_t>(msg.begin() + 4, msg.end()));
    // The ICMPv6 checksum also covers a pseudo-header of addresses, length and next header 58; the
    // IPv4 one covers the message alone, hence the sum of 0.
    uint32_t pseudo = src.Is4() ? 0 : packet::PseudoHeaderSum(rsrc, rdst, 58, rmsg.size());
    // Summing a message together with its own correct checksum gives 0.
    EXPECT_EQ(packet::Checksum(rmsg, pseudo), 0);
  }
  EXPECT_EQ(counters->answered, 2u);
  EXPECT_EQ(counters->bad_source, 1u);
  // The echo reply, the neighbour solicitation, the non-ICMP bytes and the empty packet.
  EXPECT_EQ(counters->not_echo, 4u);
}

}  // namespace
}  // namespace skiffgate::testserver
