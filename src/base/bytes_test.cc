/*
 * Checks varint coding and the byte reader and writer against exact bytes. One table of varints
 * goes through AppendVarint, ByteWriter and ByteReader in turn, so all three must agree on the
 * same wire form. The other tests pin what a reader and a writer report once they run out of
 * bytes.
 */
#include "base/bytes.h"

#include <vector>

#include <gtest/gtest.h>

namespace skiffgate::base {
namespace {

struct VarintCase {
  uint64_t value;
  // The top two bits of the first byte give the length: 15293 is 0x3bbd, and the two-byte mark 01
  // turns it into 0x7b 0xbd.
  std::vector<uint8_t> wire;
};

// RFC 9000 appendix A.1 examples, plus each length boundary.
const VarintCase kVarints[] = {
    {0, {0x00}},
    {37, {0x25}},
    {63, {0x3f}},
    {64, {0x40, 0x40}},
    {15293, {0x7b, 0xbd}},
    {16383, {0x7f, 0xff}},
    {16384, {0x80, 0x00, 0x40, 0x00}},
    {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
    {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
    {1u << 30, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
    {151288809941952652, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
    {kMaxVarint, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
};

TEST(Bytes, VarintBothWaysAndEveryTruncationFails) {
  for (const auto& c : kVarints) {
    SCOPED_TRACE(c.value);
    std::vector<uint8_t> out;
    AppendVarint(out, c.value);
    EXPECT_EQ(out, c.wire);
    uint8_t buf[8];
    ByteWriter w(buf);
    ASSERT_TRUE(w.WriteVarint(c.value));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + w.Length()), c.wire);

    ByteReader r(c.wire);
    uint64_t v = 0;
    ASSERT_TRUE(r.ReadVarint(v, "length"));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(r.Empty());
    // Starts at n = 0, so empty input must fail as well.
    for (size_t n = 0; n < c.wire.size(); n++) {
      ByteReader t(std::span(c.wire).first(n));
      EXPECT_FALSE(t.ReadVarint(v, "length"));
      EXPECT_EQ(t.error().text(), "short length");
    }
  }
  uint8_t buf[8];
  ByteWriter w(buf);
  // The largest value fills all 62 bits beside the length mark; one more needs a 63rd.
  EXPECT_FALSE(w.WriteVarint(kMaxVarint + 1));
}

TEST(Bytes, FailedReadPoisonsAndNamesFirstField) {
  const uint8_t data[] = {0x12, 0x34, 0x56};
  ByteReader r(data);
  uint16_t a = 0;
  uint32_t b = 0;
  uint8_t c = 0;
  EXPECT_TRUE(r.ReadU16(a, "type"));
  EXPECT_EQ(a, 0x1234);
  // One byte is left and four are needed.
  EXPECT_FALSE(r.ReadU32(b, "address"));
  EXPECT_FALSE(r.ReadU8(c, "prefix length"));  // would fit, but the reader is poisoned
  EXPECT_EQ(r.failed_field(), "address");
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(r.ReadRest().empty());
}

TEST(Bytes, WriterRefusesOverflow) {
  uint8_t buf[3];
  ByteWriter w(buf);
  EXPECT_TRUE(w.WriteU16(0xabcd));
  // Needs two bytes with one left; the length must stay 2, with no half-written value counted.
  EXPECT_FALSE(w.WriteU16(1));
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.Length(), 2u);
  EXPECT_EQ(buf[0], 0xab);
}

}  // namespace
}  // namespace skiffgate::base
