/*
 * Checks the packet operations on packets assembled byte by byte in this test. tcpPacket builds
 * TCP packets with valid checksums for the ClampMSS tests, and findMSS and tcpChecksumOK then read
 * the result back on their own. The ICMP tests pass what ICMPPacket built to ICMP, then spoil one
 * field at a time and expect a refusal. As the helpers themselves rely on Checksum and
 * PseudoHeaderSum, the last tests pin those two to fixed values and to a plain reference loop.
 */
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace skiffgate::packet {
namespace {

using base::Addr;
using base::LoadU16;
using base::MustParseAddr;
using base::MustParsePrefix;
using base::StoreU16;
using Bytes = std::vector<uint8_t>;

// A TCP segment's checksum verifies when the sum over pseudo-header and segment is zero.
bool tcpChecksumOK(const Bytes& pkt) {
  Addr src, dst;
  if (!Addrs(pkt, src, dst)) return false;
  // The low nibble of the first IPv4 byte counts 32-bit words, so 0x45 gives 5 * 4 = 20. IPv6 is
  // taken to have its fixed 40-byte header only.
  size_t off = src.Is4() ? size_t{pkt[0] & 0x0fu} * 4 : 40;
  // The IPv4 total length includes the IP header and the IPv6 payload length does not, hence the
  // subtraction on one side only. An IPv4 SYN with just an MSS option has 44 - 20 = 24.
  size_t len = src.Is4() ? LoadU16(&pkt[2]) - off : LoadU16(&pkt[4]);
  std::span<const uint8_t> seg(pkt.data() + off, len);
  // The stored checksum is part of the summed bytes, so a correct one brings the folded sum to
  // 0xffff, whose complement is 0.
  return Checksum(seg, PseudoHeaderSum(src, dst, kProtoTCP, static_cast<uint32_t>(len))) == 0;
}

struct SynSpec {
  bool v6 = false;
  Bytes options;           // TCP options, padded to a multiple of 4 by the builder
  uint8_t flags = 0x02;    // SYN
  uint16_t frag = 0;       // IPv4 flags and fragment offset
  // Goes into the IPv4 protocol or IPv6 next-header byte only. The segment and its checksum stay
  // TCP whatever the value, so tcpChecksumOK also holds for the UDP and hop-by-hop cases.
  uint8_t next = kProtoTCP;
  size_t payload = 0;
};

// A TCP packet with a correct TCP checksum (and IPv4 header checksum).
Bytes tcpPacket(const SynSpec& s) {
  // Padding is needed because the data offset counts 4-byte words. The zero bytes used for it read
  // as the end of the option list.
  Bytes opts = s.options;
  while (opts.size() % 4) opts.push_back(0);
  size_t tcpLen = 20 + opts.size() + s.payload;
  size_t ipLen = s.v6 ? 40 : 20;
  // The vector starts zeroed, and both checksum fields must still be zero when their sums are
  // taken below.
  Bytes p(ipLen + tcpLen);
  Addr src = MustParseAddr(s.v6 ? "2001:db8::1" : "10.0.0.1");
  Addr dst = MustParseAddr(s.v6 ? "2001:db8::2" : "192.0.2.7");
  if (s.v6) {
    p[0] = 0x60;
    StoreU16(&p[4], static_cast<uint16_t>(tcpLen));
    p[6] = s.next;
    p[7] = 64;
    std::memcpy(&p[8], src.Bytes().data(), 16);
    std::memcpy(&p[24], dst.Bytes().data(), 16);
  } else {
    p[0] = 0x45;
    StoreU16(&p[2], static_cast<uint16_t>(p.size()));
    StoreU16(&p[6], s.frag);
    p[8] = 64;
    p[9] = s.next;
    std::memcpy(&p[12], src.Bytes().data(), 4);
    std::memcpy(&p[16], dst.Bytes().data(), 4);
    // Has to follow every other write to the IPv4 header, because the sum covers all 20 bytes with
    // this field still zero.
    StoreU16(&p[10], Checksum(std::span<const uint8_t>(p.data(), 20)));
  }
  uint8_t* t = &p[ipLen];
  StoreU16(t, 40000);
  StoreU16(t + 2, 443);
  // The header length in 4-byte words sits in the high nibble: with 4 option bytes, 24 / 4 = 6,
  // stored as 0x60. The nibble ends at 15 words, so options may take at most 40 bytes.
  t[12] = static_cast<uint8_t>((20 + opts.size()) / 4 << 4);
  t[13] = s.flags;
  StoreU16(t + 14, 65535);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!opts.empty()) std::memcpy(t + 20, opts.data(), opts.size());
  // A varying pattern makes the payload count in the checksum. The 33-byte case gives a segment of
  // 20 + 4 + 33 = 57 bytes, so an odd last byte is summed too.
  for (size_t i = 0; i < s.payload; i++) t[20 + opts.size() + i] = static_cast<uint8_t>(i * 7);
  // Comes last because it covers the ports, flags, options and payload written above.
  StoreU16(t + 16, Checksum(std::span<const uint8_t>(t, tcpLen),
                            PseudoHeaderSum(src, dst, kProtoTCP, static_cast<uint32_t>(tcpLen))));
  return p;
}

// Kind 2, then length 4, which counts the kind and length bytes themselves, then the value in
// network order: 1460 is 0x05b4 and gives 2, 4, 0x05, 0xb4.
Bytes mssOpt(uint16_t mss) { return {2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The MSS option's value, or -1.
int findMSS(const Bytes& pkt) {
  // Expects a whole packet laid out as tcpPacket does it; the offsets are taken from the packet
  // without comparing them to its size.
  size_t off = (pkt[0] >> 4) == 4 ? size_t{pkt[0] & 0x0fu} * 4 : 40;
  const uint8_t* t = &pkt[off];
  // Shifting right by 4 gives the words and left by 2 the bytes: 0x60 becomes 6, then 24.
  size_t doff = size_t{t[12]} >> 4 << 2;
  // The bound i + 1 < doff keeps both the kind and the length byte inside the header. Options
  // begin after the 20 fixed bytes.
  for (size_t i = 20; i + 1 < doff;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      i++;
      continue;
    }
    // Kind 2 with another length is stepped over like an unknown option. For {2, 3, 5, 1} the walk
    // goes from 20 to 23, finds a NOP there and ends at 24 with -1.
    if (t[i] == 2 && t[i + 1] == 4) return LoadU16(t + i + 2);
    // A length includes its own two bytes. Going on with 0 would leave i in place and loop
    // forever.
    if (t[i + 1] < 2) break;
    i += t[i + 1];
  }
  return -1;
}

TEST(AddrsTest, Table) {
  Bytes v4(20);
  v4[0] = 0x45;
  StoreU16(&v4[2], 1500);  // the total length is not examined
  std::memcpy(&v4[12], MustParseAddr("192.0.2.1").Bytes().data(), 4);
  std::memcpy(&v4[16], MustParseAddr("10.0.0.2").Bytes().data(), 4);
  Bytes v6(40);
  v6[0] = 0x60;
  std::memcpy(&v6[8], MustParseAddr("2001:db8::1").Bytes().data(), 16);
  std::memcpy(&v6[24], MustParseAddr("fe80::2").Bytes().data(), 16);

  struct Case {
    std::string name;
    Bytes pkt;
    bool ok;
    std::string src, dst;
  };
  std::vector<Case> cases = {
      {"IPv4 20 bytes, any total length", v4, true, "192.0.2.1", "10.0.0.2"},
      {"IPv4 19 bytes", Bytes(v4.begin(), v4.end() - 1), false, "", ""},
      {"IPv6 40 bytes", v6, true, "2001:db8::1", "fe80::2"},
      {"IPv6 39 bytes", Bytes(v6.begin(), v6.end() - 1), false, "", ""},
      {"empty", {}, false, "", ""},
      {"version 5", Bytes(40, 0x50), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Addr src, dst;
    ASSERT_EQ(Addrs(c.pkt, src, dst), c.ok);
    if (!c.ok) {
      // Addr starts out invalid, so this shows that a refused packet left src unwritten.
      EXPECT_FALSE(src.IsValid());
      continue;
    }
    EXPECT_EQ(src.String(), c.src);
    EXPECT_EQ(dst.String(), c.dst);
  }
}

// The expected values are mtu - 40 for IPv4 (1157 gives 1117) and mtu - 60 for IPv6 (1157 gives
// 1097). An MTU of 40 leaves 0 for the segment, and the option is expected to stay as it was.
// Where an MSS sits behind the end of the list or a broken option, findMSS stops there as well and
// reports -1.
TEST(ClampMSSTest, Table) {
  const Bytes ts = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};  // timestamps
  struct Case {
    std::string name;
    SynSpec spec;
    int mtu;
    bool changed;
    int mss;  // the option's value afterwards
  };
  std::vector<Case> cases = {
      {"IPv4 SYN 1460 at 1157", {.options = mssOpt(1460)}, 1157, true, 1117},
      {"IPv4 SYN 1000 at 1157", {.options = mssOpt(1000)}, 1157, false, 1000},
      {"IPv4 SYN equal to the clamp", {.options = mssOpt(1117)}, 1157, false, 1117},
      {"IPv4 SYN-ACK", {.options = mssOpt(1460), .flags = 0x12}, 1280, true, 1240},
      {"IPv6 SYN 1440 at 1157", {.v6 = true, .options = mssOpt(1440)}, 1157, true, 1097},
      {"MSS after NOPs and timestamps", {.options = cat({{1, 1}, ts, mssOpt(1460)})}, 1400, true,
       1360},
      {"no options", {}, 1157, false, -1},
      {"ACK without SYN", {.options = mssOpt(1460), .flags = 0x10}, 1157, false, 1460},
      {"first fragment", {.options = mssOpt(1460), .frag = 0x2000}, 1157, false, 1460},
      {"later fragment", {.options = mssOpt(1460), .frag = 0x0010}, 1157, false, 1460},
      {"UDP", {.options = mssOpt(1460), .next = 17}, 1157, false, 1460},
      {"IPv6 hop-by-hop header first", {.v6 = true, .options = mssOpt(1440), .next = 0}, 1157,
       false, 1440},
      // An MSS after the end of the option list is not read (the packet stays as it was).
      {"end of options before MSS", {.options = cat({{0, 1, 1, 1}, mssOpt(1460)})}, 1157, false,
       -1},
      {"option of length 0 ends the walk", {.options = cat({{5, 0, 1, 1}, mssOpt(1460)})}, 1157,
       false, -1},
      {"MSS with length 3 is not the MSS", {.options = {2, 3, 5, 1}}, 1157, false, -1},
      {"MTU below the headers", {.options = mssOpt(1460)}, 40, false, 1460},
      {"SYN with payload", {.options = mssOpt(1460), .payload = 33}, 1157, true, 1117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = tcpPacket(c.spec);
    Bytes before = pkt;
    // An incremental update carries an existing error along, so a wrong checksum from the builder
    // would look like a fault of ClampMSS further down.
    ASSERT_TRUE(tcpChecksumOK(pkt));
    EXPECT_EQ(ClampMSS(pkt, c.mtu), c.changed);
    EXPECT_EQ(findMSS(pkt), c.mss);
    if (c.changed) {
      EXPECT_TRUE(tcpChecksumOK(pkt)) << "incremental checksum update is wrong";
    } else {
      EXPECT_EQ(pkt, before);
    }
  }
}

// Each case changes one length field of a packet that would otherwise be clamped, so the refusal
// can only come from that field. The checksums are not recomputed.
TEST(ClampMSSTest, InconsistentLengthsLeaveThePacketAlone) {
  Bytes good4 = tcpPacket({.options = mssOpt(1460)});
  Bytes good6 = tcpPacket({.v6 = true, .options = mssOpt(1460)});
  struct Case {
    std::string name;
    Bytes pkt;
  };
  std::vector<Case> cases;
  {
    Bytes p = good4;
    StoreU16(&p[2], static_cast<uint16_t>(p.size() + 1));
    cases.push_back({"total length beyond the packet", p});
  }
  {
    Bytes p = good4;
    StoreU16(&p[2], 19);
    cases.push_back({"total length below the header", p});
  }
  {
    Bytes p = good4;
    // The low nibble 4 means 16 bytes, below the 20-byte minimum of IPv4.
    p[0] = 0x44;
    cases.push_back({"IPv4 header length 16", p});
  }
  {
    Bytes p = good4;
    // Byte 12 of the TCP header, behind 20 bytes of IP header. An offset of 4 words is 16 bytes,
    // less than the fixed TCP header.
    p[20 + 12] = 0x40;
    cases.push_back({"data offset 4", p});
  }
  {
    Bytes p = good4;
    // 15 words are 60 bytes, while the segment has 24.
    p[20 + 12] = 0xf0;
    cases.push_back({"data offset beyond the segment", p});
  }
  {
    Bytes p = good6;
    // The packet has 64 bytes, so this claims 64 - 39 = 25 bytes of payload where 24 follow the
    // fixed header.
    StoreU16(&p[4], static_cast<uint16_t>(p.size() - 39));
    cases.push_back({"IPv6 payload length beyond the packet", p});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = c.pkt;
    EXPECT_FALSE(ClampMSS(pkt, 1157));
    EXPECT_EQ(pkt, c.pkt);
  }
  // Every truncation of a valid SYN is refused without reading past its end.
  for (const Bytes& good : {good4, good6}) {
    // The length fields keep their full values while the buffer shrinks, down to the empty packet
    // at n = 0. Each prefix is copied to a vector of its own, so no bytes of the rest lie behind
    // it.
    for (size_t n = 0; n < good.size(); n++) {
      Bytes p(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_FALSE(ClampMSS(p, 1157)) << "length " << n;
    }
  }
}

TEST(LastAddrTest, Table) {
  struct Case {
    std::string prefix, want;
  };
  std::vector<Case> cases = {
      {"10.1.2.3/8", "10.255.255.255"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"0.0.0.0/0", "255.255.255.255"},
      {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/128", "2001:db8::1"},
      {"::ffff:10.0.0.0/104", "::ffff:10.255.255.255"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastAddr(MustParsePrefix(c.prefix)).String(), c.want) << c.prefix;
  }
  EXPECT_FALSE(LastAddr(base::Prefix()).IsValid());
}

TEST(ICMPTest, SplitAndBuild) {
  // Bytes 2 and 3 are the checksum field, left zero for ICMPPacket to fill. The sizes below are 20
  // + 10 = 30 and 40 + 10 = 50.
  const Bytes echo = {0, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'i'};
  struct Case {
    std::string src, dst;
    size_t size;
    uint8_t hops;
  };
  for (const Case& c : {Case{"192.0.2.1", "10.0.0.2", 30, 64}, Case{"2001:db8::1", "fe80::2", 50, 255}}) {
    SCOPED_TRACE(c.src);
    Addr src = MustParseAddr(c.src), dst = MustParseAddr(c.dst);
    auto pkt = ICMPPacket(src, dst, echo);
    ASSERT_TRUE(pkt.ok()) << pkt.error().text();
    ASSERT_EQ(pkt->size(), c.size);
    Addr s, d;
    std::span<const uint8_t> msg;
    ASSERT_TRUE(ICMP(*pkt, s, d, msg));
    EXPECT_EQ(s, src);
    EXPECT_EQ(d, dst);
    ASSERT_EQ(msg.size(), echo.size());
    EXPECT_EQ(msg.data(), pkt->data() + (c.size - echo.size())) << "the message is a view";
    // Starts at byte 4 because the checksum in bytes 2 and 3 now differs from the input.
    EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), echo.begin() + 4));
    if (src.Is4()) {
      const Bytes& p = *pkt;
      EXPECT_EQ(p[0], 0x45);
      EXPECT_EQ(LoadU16(&p[2]), 30);
      EXPECT_EQ(p[8], c.hops);
      EXPECT_EQ(p[9], kProtoICMP);
      EXPECT_EQ(Checksum(std::span<const uint8_t>(p.data(), 20)), 0) << "header checksum";
      // ICMP for IPv4 sums the message alone, whereas ICMPv6 below also needs the pseudo-header as
      // its starting sum.
      EXPECT_EQ(Checksum(msg), 0) << "ICMP checksum";
    } else {
      const Bytes& p = *pkt;
      EXPECT_EQ(p[0], 0x60);
      EXPECT_EQ(LoadU16(&p[4]), echo.size());
      EXPECT_EQ(p[6], kProtoICMPv6);
      EXPECT_EQ(p[7], c.hops);
      EXPECT_EQ(Checksum(msg, PseudoHeaderSum(src, dst, kProtoICMPv6,
                                              static_cast<uint32_t>(msg.size()))),
                0);
    }
  }

  // The eight-byte echo reply of the documentation's example.
  auto reply = ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("10.0.0.2"),
                          Bytes{0, 0, 0xff, 0xff, 0, 1, 0, 2});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->size(), 28u);
  reply = ICMPPacket(MustParseAddr("2001:db8::1"), MustParseAddr("2001:db8::2"),
                     Bytes{129, 0, 0, 0, 0, 1, 0, 2});
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->size(), 48u);
}

TEST(ICMPTest, NotICMP) {
  // Eight bytes is the shortest message ICMP accepts, so taking one byte off a length is enough to
  // be refused.
  const Bytes echo(8, 0);
  Bytes v4 = *ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("10.0.0.2"), echo);
  Bytes v6 = *ICMPPacket(MustParseAddr("2001:db8::1"), MustParseAddr("2001:db8::2"), echo);
  struct Case {
    std::string name;
    Bytes pkt;
  };
  std::vector<Case> cases;
  {
    Bytes p = v4;
    // One less than 20 + 8. The 29 in the next case is one more than the 28 bytes present.
    StoreU16(&p[2], 27);
    cases.push_back({"total length below header + 8", p});
  }
  {
    Bytes p = v4;
    StoreU16(&p[2], 29);
    cases.push_back({"total length beyond the packet", p});
  }
  {
    Bytes p = v4;
    // Sets the more-fragments bit with offset 0, so the ICMP header is all there and the packet
    // must still be refused.
    p[6] = 0x20;
    cases.push_back({"first fragment", p});
  }
  {
    Bytes p = v4;
    p[9] = kProtoTCP;
    cases.push_back({"TCP", p});
  }
  {
    Bytes p = v6;
    p[6] = 0;  // hop-by-hop options before ICMPv6
    cases.push_back({"IPv6 extension header", p});
  }
  {
    Bytes p = v6;
    StoreU16(&p[4], 7);
    cases.push_back({"IPv6 payload below 8", p});
  }
  cases.push_back({"IPv6 truncated", Bytes(v6.begin(), v6.end() - 1)});
  cases.push_back({"empty", {}});
  for (const Case& c : cases) {
    Addr s, d;
    std::span<const uint8_t> msg;
    EXPECT_FALSE(ICMP(c.pkt, s, d, msg)) << c.name;
  }
}

TEST(ICMPTest, PacketErrors) {
  const Bytes echo(8, 0);
  EXPECT_FALSE(ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("10.0.0.2"), Bytes(3)).ok());
  EXPECT_FALSE(ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("2001:db8::2"), echo).ok());
  EXPECT_FALSE(ICMPPacket(Addr(), MustParseAddr("10.0.0.2"), echo).ok());
  // 20 + 65516 = 65536, one more than the 16-bit total length can hold.
  EXPECT_FALSE(ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("10.0.0.2"), Bytes(65516)).ok());
  // A mapped destination with an IPv4 source is the IPv4 address.
  auto p = ICMPPacket(MustParseAddr("192.0.2.1"), MustParseAddr("::ffff:10.0.0.2"), echo);
  ASSERT_TRUE(p.ok());
  Addr s, d;
  std::span<const uint8_t> msg;
  ASSERT_TRUE(ICMP(*p, s, d, msg));
  EXPECT_EQ(d.String(), "10.0.0.2");
}

TEST(ChecksumTest, RFC1071) {
  // The example of RFC 1071 section 3: the sum is ddf2, the checksum its complement.
  const Bytes data = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0; folding gives 0xddf0 + 2 = 0xddf2, and its complement is 0x220d.
  EXPECT_EQ(Checksum(data), 0x220d);
  // An odd last byte is the high byte of a word.
  EXPECT_EQ(Checksum(Bytes{0x01}), static_cast<uint16_t>(~0x0100));
  // Without data only the starting sum is folded: 0xfffe + 1 = 0xffff.
  EXPECT_EQ(Checksum(Bytes{}, 0x1fffe), static_cast<uint16_t>(~0xffff));
  // Carries beyond 32 bits of a large buffer still fold correctly.
  Bytes big(1 << 20, 0xff);
  // 524288 words of 0xffff exceed 32 bits in total, and any nonzero multiple of 0xffff folds to
  // 0xffff.
  EXPECT_EQ(Checksum(big), 0);

  EXPECT_EQ(PseudoHeaderSum(MustParseAddr("10.0.0.1"), MustParseAddr("10.0.0.2"), 6, 20),
            0x0a00u + 0x0001 + 0x0a00 + 0x0002 + 6 + 20);
}

// The word-at-a-time sum agrees with the plain 16-bit one for every length around its 16-byte
// blocks, any alignment, and starting sums up to the pseudo-header's largest.
TEST(ChecksumTest, AgreesWithTheSumOfBigEndianWords) {
  // Adds one word at a time into 64 bits, so no carry is lost before the folding, and pairs an odd
  // last byte with a zero low byte.
  auto reference = [](std::span<const uint8_t> d, uint32_t initial) {
    uint64_t sum = initial;
    for (size_t i = 0; i < d.size(); i += 2) {
      sum += uint32_t{d[i]} << 8 | (i + 1 < d.size() ? d[i + 1] : 0);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  Bytes buf(1600);
  uint32_t x = 12345;
  for (uint8_t& b : buf) {
    // A generator with a fixed seed, so a failure repeats with the same bytes on the next run.
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (size_t off : {0, 1, 3}) {
    // Lengths 0 to 69 cover up to four whole 16-byte blocks with every possible remainder. The
    // offsets 1 and 3 make the data start at odd addresses.
    for (size_t len = 0; len < 70; len++) {
      for (uint32_t initial : {0u, 1u, 0xffffu, 0x3fffcu}) {
        std::span<const uint8_t> d(buf.data() + off, len);
        ASSERT_EQ(Checksum(d, initial), reference(d, initial))
            << "offset " << off << " length " << len << " initial " << initial;
      }
    }
    std::span<const uint8_t> d(buf.data() + off, 1500);
    EXPECT_EQ(Checksum(d), reference(d, 0));
  }
  // Zero has two forms in one's complement. Only a sum of nothing but zeros folds to 0 and yields
  // 0xffff; data with a correct checksum folds to 0xffff and yields 0.
  EXPECT_EQ(Checksum(Bytes(40, 0)), 0xffff) << "zeros sum to 0, never to 0xffff";
}

}  // namespace
}  // namespace skiffgate::packet
