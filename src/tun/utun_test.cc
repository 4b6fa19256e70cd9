/*
 * Checks the utun name rule and both framing directions against literal units, bytes and error
 * texts, so a change of wording fails here too. The calls need no device or socket: names go in as
 * tables, packets as small vectors. Limits are probed on both sides, with the last accepted value
 * and the first refused one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tun/utun_internal.h"

namespace skiffgate::tun {
namespace {

TEST(UtunUnit, NamesAndUnits) {
  struct {
    const char* name;
    // The last row is the largest accepted number; adding 1 gives 2147483648, which needs the
    // unsigned type.
    uint32_t unit;
  } good[] = {{"utun", 0}, {"utun0", 1}, {"utun3", 4}, {"utun2147483647", 2147483648u}};
  for (const auto& c : good) {
    auto u = utunUnit(c.name);
    ASSERT_TRUE(u.ok()) << c.name << ": " << u.error().text();
    EXPECT_EQ(*u, c.unit) << c.name;
  }
  struct {
    std::string_view name;
    // The expected texts are raw strings, so the newline row expects a backslash and an n: the
    // quoting must escape the name. The run of nines is refused at its tenth digit.
    const char* text;
  } bad[] = {
      {"utun03", R"(tun: "utun03": name must be utun or utunN)"},
      {"utun-1", R"(tun: "utun-1": name must be utun or utunN)"},
      {"utun2147483648", R"(tun: "utun2147483648": name must be utun or utunN)"},
      {"utun99999999999999999999", R"(tun: "utun99999999999999999999": name must be utun or utunN)"},
      {"tun0", R"(tun: "tun0": name must be utun or utunN)"},
      {"", R"(tun: "": name must be utun or utunN)"},
      {"uTun1", R"(tun: "uTun1": name must be utun or utunN)"},
      {"utun1x", R"(tun: "utun1x": name must be utun or utunN)"},
      {std::string_view("utun1\n", 6), R"(tun: "utun1\n": name must be utun or utunN)"},
  };
  for (const auto& c : bad) {
    auto u = utunUnit(c.name);
    ASSERT_FALSE(u.ok()) << c.name;
    EXPECT_EQ(u.error().text(), c.text);
  }
}

TEST(UtunFrame, FamilyHeader) {
  // Larger than the biggest frame, 65535 + 4 = 65539 bytes, so the buffer-size error cannot mask
  // the one under test. Later calls overwrite it from the front.
  std::vector<uint8_t> out(70000);
  // IPv4: 00 00 00 02 in front.
  std::vector<uint8_t> v4 = {0x45, 0x00, 0x00, 0x14, 0xaa};
  auto n = utunFrame(v4, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 9u);
  EXPECT_THAT(std::vector<uint8_t>(out.begin(), out.begin() + 9),
              testing::ElementsAre(0, 0, 0, 2, 0x45, 0x00, 0x00, 0x14, 0xaa));
  // IPv6: 00 00 00 1E.
  std::vector<uint8_t> v6 = {0x60, 0x01};
  n = utunFrame(v6, out);
  ASSERT_TRUE(n.ok());
  EXPECT_THAT(std::vector<uint8_t>(out.begin(), out.begin() + 6),
              testing::ElementsAre(0, 0, 0, 0x1e, 0x60, 0x01));
  // Neither.
  std::vector<uint8_t> v5 = {0x50, 0x00};
  n = utunFrame(v5, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "tun: not an IPv4 or IPv6 packet");
  // Nothing to send for an empty packet.
  n = utunFrame({}, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  // 65535 bytes fit; 65536 do not.
  std::vector<uint8_t> max(65535, 0);
  // A zero first byte would be refused for its version nibble before the length of a full-size
  // packet could be shown to pass.
  max[0] = 0x45;
  n = utunFrame(max, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 65539u);
  max.push_back(0);
  n = utunFrame(max, out);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "tun: packet too large");
}

TEST(UtunFrame, StripOnRead) {
  std::vector<uint8_t> small = {0, 0, 0};
  std::vector<uint8_t> buf(2000);
  auto n = utunUnframe(small, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "tun: short read");

  // A bare header is an empty packet.
  std::vector<uint8_t> hdr = {0, 0, 0, 2};
  n = utunUnframe(hdr, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);

  // A 1500-byte packet into a 100-byte buffer: the first 100 bytes. The family is not examined.
  std::vector<uint8_t> dgram(4 + 1500);
  // 0x7f matches neither family number, yet the packet must still come through.
  dgram[3] = 0x7f;
  // Neighbouring bytes differ, so a copy starting at the wrong offset fails the comparison.
  for (size_t i = 0; i < 1500; i++) dgram[4 + i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> into(100);
  n = utunUnframe(dgram, into);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 100u);
  EXPECT_TRUE(std::equal(into.begin(), into.end(), dgram.begin() + 4));
  // With 2000 bytes of room, the datagram sets the count: 1504 - 4 = 1500.
  n = utunUnframe(dgram, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1500u);
}

}  // namespace
}  // namespace skiffgate::tun
