// The offload codecs on byte fixtures: the virtio-net header, splitting the kernel's
// super-packets (TSO, USO, checksum offload) and coalescing segments for the kernel, each checked
// against a checksum written independently here, and the round trips between the two.

#include "tun/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/testing/hex.h"
#include "tun/tun.h"

namespace skiffgate::tun {
namespace {

using Bytes = std::vector<uint8_t>;

// The bits of byte 13 of the TCP header, where build() stores them and the split tests read them
// back.
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40,
                  CWR = 0x80;

// The reference checksum: RFC 1071 word by word, nothing clever.
uint16_t refSum(const uint8_t* p, size_t n, uint32_t s = 0) {
  // The 32-bit accumulator can't overflow on an IP packet: 32767 words of at most 0xffff stay
  // below 2^31, which leaves ample room for the starting sum. Folding can therefore wait until the
  // end.
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte is the high half of a word padded with zero, so a trailing 0xab adds 0xab00.
  if (n % 2) s += uint32_t{p[n - 1]} << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  // The sum is returned uncomplemented: callers invert it to fill a checksum field, and compare it
  // with 0xffff to verify data that already holds its checksum.
  return static_cast<uint16_t>(s);
}
// There is no bounds check here or in get32 and put16: i and the bytes after it must lie inside b.
uint16_t get16(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }
uint32_t get32(const Bytes& b, size_t i) {
  return uint32_t{get16(b, i)} << 16 | get16(b, i + 2);
}
void put16(Bytes& b, size_t i, uint16_t v) {
  b[i] = static_cast<uint8_t>(v >> 8);
  b[i + 1] = static_cast<uint8_t>(v);
}

// The pseudo-header sum, to be passed to refSum as its starting value; it may exceed 16 bits,
// since refSum folds it. len counts the transport header and payload, and proto is the transport
// protocol even when an IPv6 extension header makes p[6] something else. A 1032-byte TCP segment
// adds 6 + 1032 to the sum of the addresses.
uint32_t refPseudo(const Bytes& p, bool v4, uint8_t proto, size_t len) {
  uint32_t s = proto + static_cast<uint32_t>(len);
  if (v4) return s + refSum(&p[12], 8);
  return s + refSum(&p[8], 32);
}

// Twelve bytes, which make the TCP header 32 long and the headers together 52 bytes over IPv4 and
// 72 over IPv6. The header lengths given to tso() count on this.
constexpr uint8_t kTimestamps[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps

// One IP packet, built field by field.
struct Pkt {
  bool v4 = true;
  // 6 builds a TCP header; any other value gets the 8-byte UDP layout, and 17 also gets UDP's rule
  // for a zero checksum.
  uint8_t proto = 6;
  uint8_t tos = 0;          // IPv4 TOS or IPv6 traffic class (ECN in the low two bits)
  uint16_t id = 0x1000;
  bool df = true;
  uint8_t ttl = 64;
  uint16_t sport = 40000, dport = 80;
  uint32_t seq = 1000, ack = 7777;
  uint8_t flags = ACK;
  uint16_t window = 512;
  // TCP options must be a multiple of 4 bytes and at most 40, because the data offset counts
  // 4-byte words in four bits.
  Bytes options = Bytes(std::begin(kTimestamps), std::end(kTimestamps));
  Bytes ipOptions;  // IPv4 options (a multiple of 4)
  Bytes ext;        // IPv6 extension headers (the first one's next header is set by us)
  // Goes into the fixed header's next-header byte only when ext is not empty: 0 is hop-by-hop, 43
  // a routing header. The first byte of ext must then name the transport protocol.
  uint8_t extType = 0;
  Bytes payload;
  uint8_t src = 1;  // last byte of the source address: another flow

  // With every checksum right unless partial: then the transport checksum field holds the
  // pseudo-header sum, as the kernel leaves it for checksum offload.
  Bytes build(bool partial = false) const {
    Bytes p;
    const size_t l4hdr = proto == 6 ? 20 + options.size() : 8;
    const size_t l4len = l4hdr + payload.size();
    size_t ipLen;
    if (v4) {
      ipLen = 20 + ipOptions.size();
      p.resize(ipLen);
      // The low four bits count 4-byte words: 20 bytes give 0x45, and 24 with options give 0x46.
      p[0] = static_cast<uint8_t>(0x40 | ipLen / 4);
      p[1] = tos;
      put16(p, 2, static_cast<uint16_t>(ipLen + l4len));
      put16(p, 4, id);
      p[6] = df ? 0x40 : 0;
      p[8] = ttl;
      p[9] = proto;
      Bytes a = {10, 0, 0, src, 10, 0, 1, 2};
      std::memcpy(&p[12], a.data(), 8);
      std::copy(ipOptions.begin(), ipOptions.end(), p.begin() + 20);
      // Must come after all other IPv4 fields and the options are in place, while the checksum
      // field is still the zero that resize left there.
      put16(p, 10, static_cast<uint16_t>(~refSum(p.data(), ipLen)));
    } else {
      ipLen = 40 + ext.size();
      p.resize(ipLen);
      // The traffic class straddles two bytes: tos 0x02 gives 0x60 and 0x2a. The low bits of p[1]
      // with p[2] and p[3] form the flow label 0xabcde, nonzero so that losing it would show in
      // the comparisons.
      p[0] = static_cast<uint8_t>(0x60 | tos >> 4);
      p[1] = static_cast<uint8_t>(tos << 4 | 0x0a);
      p[2] = 0xbc;
      p[3] = 0xde;
      // Unlike the IPv4 total length, this leaves out the 40 fixed bytes but counts the extension
      // headers.
      put16(p, 4, static_cast<uint16_t>(ext.size() + l4len));
      p[6] = ext.empty() ? proto : extType;
      p[7] = ttl;
      p[8] = 0xfd;
      p[23] = src;
      p[24] = 0xfd;
      p[39] = 2;
      std::copy(ext.begin(), ext.end(), p.begin() + 40);
    }
    // The transport header starts here. The resize zero-fills it, which leaves the checksum field
    // at zero for the sum below and the TCP urgent pointer at zero for good.
    const size_t t = p.size();
    p.resize(t + l4hdr);
    put16(p, t, sport);
    put16(p, t + 2, dport);
    if (proto == 6) {
      put16(p, t + 4, static_cast<uint16_t>(seq >> 16));
      put16(p, t + 6, static_cast<uint16_t>(seq));
      put16(p, t + 8, static_cast<uint16_t>(ack >> 16));
      put16(p, t + 10, static_cast<uint16_t>(ack));
      // The header length in 4-byte words sits in the high four bits: 32 bytes give 0x80.
      p[t + 12] = static_cast<uint8_t>(l4hdr / 4 << 4);
      p[t + 13] = flags;
      put16(p, t + 14, window);
      std::copy(options.begin(), options.end(), p.begin() + static_cast<ptrdiff_t>(t) + 20);
    } else {
      put16(p, t + 4, static_cast<uint16_t>(l4len));
    }
    // The payload has to be in place before the checksum, which covers it.
    p.insert(p.end(), payload.begin(), payload.end());
    const size_t at = t + (proto == 6 ? 16 : 6);
    const uint32_t ps = refPseudo(p, v4, proto, l4len);
    if (partial) {
      // With no data, refSum only folds the pseudo-header sum to 16 bits. It is stored
      // uncomplemented, so that whoever finishes the checksum can sum from the transport header
      // on, field included, and invert the result.
      put16(p, at, refSum(nullptr, 0, ps));
    } else {
      uint16_t c = static_cast<uint16_t>(~refSum(&p[t], l4len, ps));
      // In UDP a zero field means that no checksum was sent, so a computed zero is written as
      // 0xffff, its equal in ones' complement. TCP keeps the zero.
      put16(p, at, proto == 17 && c == 0 ? 0xffff : c);
    }
    return p;
  }
};

// Multiples of 7 alone would repeat every 256 bytes; adding i >> 8 shifts each block of 256 by
// one, so that data copied from an offset wrong by 256 is noticed too.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Every checksum of a finished packet, by the reference.
bool refValid(const Bytes& p) {
  const bool v4 = p[0] >> 4 == 4;
  size_t ipLen = v4 ? (p[0] & 15u) * 4 : 40;
  uint8_t proto = v4 ? p[9] : p[6];
  // A field holding the complement of the rest brings the whole sum to 0xffff.
  if (v4 && refSum(p.data(), ipLen) != 0xffff) return false;
  if (!v4 && proto == 0) {  // one hop-by-hop header in these fixtures
    proto = p[40];
    // The length byte counts 8-byte units beyond the first, so 0 stands for 8 bytes.
    ipLen += (p[41] + 1u) * 8;
  }
  // The transport length comes from the buffer's size, not from the header's length fields, which
  // the tests compare separately.
  const size_t l4 = p.size() - ipLen;
  return refSum(&p[ipLen], l4, refPseudo(p, v4, proto, l4)) == 0xffff;
}

// Runs a packet through the Splitter and collects what comes out. A refused packet gives an empty
// vector, which callers notice through the number of packets they expect.
std::vector<Bytes> split(const VirtioNetHdr& h, const Bytes& pkt, base::Error* err = nullptr) {
  Splitter s;
  base::Error e = s.Reset(h, pkt);
  if (err) *err = e;
  std::vector<Bytes> out;
  while (s.Remaining() > 0) {
    // The buffer is exactly NextLen() long, so it also checks that this length is enough for Next.
    // It must be asked for before Next moves on to the following packet.
    Bytes b(s.NextLen());
    EXPECT_EQ(s.Next(b), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

// The header of a TCP super-packet as the kernel would give it. The checksum start is the fixed IP
// header's length, and 16 is the place of the checksum within the TCP header.
VirtioNetHdr tso(bool v4, uint16_t mss, size_t hdrLen) {
  return VirtioNetHdr{kVirtioNeedsCsum, v4 ? kGSOTCPv4 : kGSOTCPv6, static_cast<uint16_t>(hdrLen),
                      mss, static_cast<uint16_t>(v4 ? 20 : 40), 16};
}

// --- The header ---

TEST(VirtioNetHdr, EncodesLittleEndianBothWays) {
  const Bytes wire = base::hex(
      "01 04"   // NEEDS_CSUM, TCPV6
      "5c 00"   // hdr_len 92
      "78 05"   // gso_size 1400
      "28 00"   // csum_start 40
      "10 00");  // csum_offset 16
  const VirtioNetHdr h{kVirtioNeedsCsum, kGSOTCPv6, 92, 1400, 40, 16};
  auto got = ParseVirtioNetHdr(wire);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, h);
  Bytes out(10);
  EncodeVirtioNetHdr(h, out);
  EXPECT_EQ(out, wire);
  // Lengths 0 to 9 must all be refused; only the full ten bytes make a header.
  for (size_t n = 0; n < wire.size(); n++) {
    auto r = ParseVirtioNetHdr(std::span(wire).first(n));
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_TRUE(base::Is(r.error(), ErrMalformedPacket));
  }
}

TEST(InternetChecksum, MatchesTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  Bytes buf(300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  // Offsets 0 to 8 cover all alignments within an eight-byte word, and the lengths take in zero,
  // odd ones and ones that end inside a word.
  for (size_t off = 0; off < 9; off++) {
    for (size_t n = 0; n < 200; n++) {
      // Starting sums of up to 18 bits reach past 16, as an unfolded pseudo-header sum can, so the
      // carries of the initial value are tested as well.
      uint32_t init = rng() & 0x3ffff;
      uint16_t want = static_cast<uint16_t>(~refSum(&buf[off], n, init));
      ASSERT_EQ(InternetChecksum(std::span(buf).subspan(off, n), init), want) << off << " " << n;
    }
  }
  // All ones: the carries wrap around many times.
  Bytes ones(4097, 0xff);
  EXPECT_EQ(InternetChecksum(ones), static_cast<uint16_t>(~refSum(ones.data(), ones.size())));
}

// --- Splitting ---

class SplitTCP : public ::testing::TestWithParam<bool> {};

// TCP super-packets, each with the timestamps option: what cutting them gives, and taking them
// whole.
struct TSOCase {
  std::string title;
  size_t payload;
  uint16_t mss;
  uint8_t flags;
  // The payload divided by mss and rounded up, but at least one, since a packet of headers alone
  // still has to come out.
  size_t segments;
};
// 5000 bytes at 1400 give three full segments and one of 800. The last case has 65463 bytes of
// payload: 45 segments of 1448 and one of 303. Its IPv6 packet is 65535 bytes long, and the same
// payload over IPv4 makes 65515.
const TSOCase kTSOCases[] = {
    {"last segment short, FIN PSH CWR", 5000, 1400, ACK | PSH | FIN | CWR, 4},
    {"exact multiple", 4200, 1400, ACK | PSH, 3},
    {"one segment", 900, 1400, ACK | PSH, 1},
    {"headers only", 0, 1400, ACK | FIN, 1},
    {"tiny segments", 100, 7, ACK, 15},
    {"the largest IPv6 one", 65535 - 40 - 32, 1448, ACK | PSH, 46},
};

TEST_P(SplitTCP, SegmentsCarryTheirOwnHeadersAndChecksums) {
  const bool v4 = GetParam();
  for (const auto& c : kTSOCases) {
    SCOPED_TRACE(c.title);
    Pkt super;
    super.v4 = v4;
    super.flags = c.flags;
    super.seq = 0xfffff000;  // the sequence numbers wrap within the packet
    super.id = 0xfffe;       // and the IPv4 IDs
    super.payload = pattern(c.payload, 3);
    const Bytes in = super.build(true);
    const size_t hdrLen = (v4 ? 20 : 40) + 32;
    std::vector<Bytes> segs = split(tso(v4, c.mss, hdrLen), in);
    ASSERT_EQ(segs.size(), c.segments);
    Bytes joined;
    for (size_t i = 0; i < segs.size(); i++) {
      const Bytes& s = segs[i];
      SCOPED_TRACE(i);
      ASSERT_GE(s.size(), hdrLen);
      // The inner min keeps the unsigned subtraction from wrapping below zero. Segment 3 of the
      // first case gets min(1400, 5000 - 4200) = 800, and the packet without payload gets 0.
      const size_t want = std::min<size_t>(c.mss, c.payload - std::min(c.payload, i * c.mss));
      EXPECT_EQ(s.size(), hdrLen + want);
      EXPECT_TRUE(refValid(s));
      EXPECT_TRUE(ChecksumsValid(s));
      if (v4) {
        EXPECT_EQ(get16(s, 2), s.size());
        // The cast wraps as the 16-bit field does: 0xfffe, 0xffff, then 0.
        EXPECT_EQ(get16(s, 4), static_cast<uint16_t>(0xfffe + i));
      } else {
        EXPECT_EQ(get16(s, 4), s.size() - 40);
      }
      const size_t t = v4 ? 20 : 40;
      // The sum is cut to 32 bits: segment 3 of the first case starts 4200 bytes after 0xfffff000,
      // which is sequence number 104.
      EXPECT_EQ(get32(s, t + 4), static_cast<uint32_t>(0xfffff000 + i * c.mss));
      const bool last = i + 1 == segs.size();
      const uint8_t f = s[t + 13];
      // FIN and PSH speak of the end of the data, so an earlier segment carrying them would end
      // the stream or push too soon. A single segment is both first and last and keeps all its
      // flags.
      EXPECT_EQ(f & (FIN | PSH), last ? c.flags & (FIN | PSH) : 0);
      // CWR reports one reduction of the congestion window, so it belongs on the first segment
      // only.
      EXPECT_EQ(f & CWR, i == 0 ? c.flags & CWR : 0);
      EXPECT_EQ(f & ACK, ACK);
      // Everything else of the headers (ports, ack, window, options) is the super-packet's.
      EXPECT_TRUE(std::equal(s.begin() + t, s.begin() + t + 4, in.begin() + t));
      // The ranges compared here skip bytes 4 to 7 (sequence number), 13 (flags) and 16 to 17
      // (checksum), which may differ between segments and are checked above.
      EXPECT_TRUE(std::equal(s.begin() + t + 8, s.begin() + t + 13, in.begin() + t + 8));
      EXPECT_TRUE(std::equal(s.begin() + t + 14, s.begin() + t + 16, in.begin() + t + 14));
      EXPECT_TRUE(std::equal(s.begin() + t + 18, s.begin() + hdrLen, in.begin() + t + 18));
      joined.insert(joined.end(), s.begin() + hdrLen, s.end());
    }
    EXPECT_EQ(joined, super.payload);
  }
}

TEST_P(SplitTCP, TakenWholeItIsOnePacketWithItsChecksumFinished) {
  // What a reader whose consumer takes segments above the MTU gets: the super-packet as the
  // kernel wrote it (options, flags, IDs, lengths), with the checksum the kernel left partial
  // now complete (or, asked to, still partial), whatever the segments would have been.
  const bool v4 = GetParam();
  for (const auto& c : kTSOCases) {
    for (bool partial : {false, true}) {
      SCOPED_TRACE(c.title + (partial ? ", checksum left partial" : ""));
      Pkt super;
      super.v4 = v4;
      super.flags = c.flags;
      super.seq = 0xfffff000;
      super.payload = pattern(c.payload, 5);
      const Bytes in = super.build(true);
      Splitter s;
      ASSERT_FALSE(s.Reset(tso(v4, c.mss, (v4 ? 20 : 40) + 32), in));
      ASSERT_TRUE(s.TCPSuperPacket());
      ASSERT_TRUE(s.TakeWhole(partial));
      EXPECT_FALSE(s.TCPSuperPacket());
      // A second call has to fail: the super-packet is now one ordinary packet waiting for Next.
      EXPECT_FALSE(s.TakeWhole());
      ASSERT_EQ(s.Remaining(), 1u);
      ASSERT_EQ(s.NextLen(), in.size());
      // Three spare bytes show that Next returns the packet's length and not the buffer's.
      Bytes out(in.size() + 3);
      ASSERT_EQ(s.Next(out), in.size());
      out.resize(in.size());
      EXPECT_EQ(s.Remaining(), 0u);
      // The two builds differ only in the TCP checksum field, so this also proves that no other
      // byte was touched.
      EXPECT_EQ(out, partial ? in : super.build(false));
      EXPECT_EQ(refValid(out), !partial);
    }
  }

  // Nothing else is a TCP super-packet: a UDP one (USO), a segment with its checksum left to
  // us, a plain packet, one whose first segment has been handed out.
  Pkt u;
  u.v4 = v4;
  u.proto = 17;
  u.payload = pattern(3000, 9);
  const uint16_t ipLen = v4 ? 20 : 40;
  Pkt t;
  t.v4 = v4;
  t.payload = pattern(3000, 1);
  struct Not {
    std::string title;
    VirtioNetHdr h;
    Bytes pkt;
    // Hand out one segment before asking, so that a started super-packet can no longer be taken
    // whole.
    bool takeOne;
  };
  const Not nots[] = {
      {"UDP", {kVirtioNeedsCsum, kGSOUDPL4, static_cast<uint16_t>(ipLen + 8), 1200, ipLen, 6},
       u.build(true), false},
      {"checksum offload", {kVirtioNeedsCsum, kGSONone, 0, 0, ipLen, 16}, t.build(true), false},
      {"plain", {}, t.build(false), false},
      {"first segment taken", tso(v4, 1400, ipLen + 32u), t.build(true), true},
  };
  for (const auto& n : nots) {
    SCOPED_TRACE(n.title);
    Splitter s;
    ASSERT_FALSE(s.Reset(n.h, n.pkt));
    const size_t remaining = s.Remaining();
    if (n.takeOne) {
      Bytes b(s.NextLen());
      ASSERT_EQ(s.Next(b), b.size());
    }
    EXPECT_FALSE(s.TCPSuperPacket());
    EXPECT_FALSE(s.TakeWhole());
    // A refused TakeWhole must leave the count alone: the started TCP packet still has two of its
    // three segments to come.
    EXPECT_EQ(s.Remaining(), remaining - (n.takeOne ? 1 : 0));
  }
}

INSTANTIATE_TEST_SUITE_P(IP, SplitTCP, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "IPv4" : "IPv6"; });

TEST(Split, UDPSegmentsAndChecksumOffload) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    Pkt u;
    u.v4 = v4;
    u.proto = 17;
    u.payload = pattern(3000, 9);
    const Bytes in = u.build(true);
    const size_t ipLen = v4 ? 20 : 40;
    std::vector<Bytes> segs = split(
        {kVirtioNeedsCsum, kGSOUDPL4, static_cast<uint16_t>(ipLen + 8), 1200,
         static_cast<uint16_t>(ipLen), 6},
        in);
    // 3000 bytes at 1200 give 1200, 1200 and 600, so the UDP lengths checked below are 1208, 1208
    // and 608.
    ASSERT_EQ(segs.size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < segs.size(); i++) {
      EXPECT_EQ(get16(segs[i], ipLen + 4), segs[i].size() - ipLen) << i;
      EXPECT_TRUE(refValid(segs[i])) << i;
      EXPECT_TRUE(ChecksumsValid(segs[i])) << i;
      if (v4) {
        EXPECT_EQ(get16(segs[i], 4), 0x1000 + i);
      }
      joined.insert(joined.end(), segs[i].begin() + ipLen + 8, segs[i].end());
    }
    EXPECT_EQ(joined, u.payload);

    // Checksum offload without segmentation: the same datagram comes out whole and finished.
    std::vector<Bytes> one =
        split({kVirtioNeedsCsum, kGSONone, 0, 0, static_cast<uint16_t>(ipLen), 6}, in);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], u.build(false));
  }
  // A TCP segment with checksum offload, and a plain header that leaves a packet alone (even
  // one that is not IP at all).
  Pkt t;
  t.payload = pattern(100, 1);
  std::vector<Bytes> tcp = split({kVirtioNeedsCsum, kGSONone, 0, 0, 20, 16}, t.build(true));
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0], t.build(false));
  const Bytes junk = {0x99, 1, 2};
  EXPECT_EQ(split({}, junk), std::vector<Bytes>{junk});
}

TEST(Split, RefusesWhatDoesNotMatchItsHeader) {
  Pkt good;
  good.payload = pattern(3000, 2);
  const Bytes g4 = good.build(true);
  Pkt six = good;
  six.v4 = false;
  const Bytes g6 = six.build(true);
  const VirtioNetHdr h4 = tso(true, 1400, 52), h6 = tso(false, 1400, 72);

  // Takes the packet by value, so that the good one stays intact for the other cases.
  auto with = [](Bytes b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  Pkt frag = good;
  frag.df = false;
  Bytes fragment = frag.build(true);
  fragment[6] = 0x20;  // MF
  Pkt udp = good;
  udp.proto = 17;
  Pkt routed = six;
  // A zero second byte makes this header 8 bytes long, so TCP follows where it should and the type
  // alone is the reason to refuse the packet.
  routed.ext = Bytes(8, 0);
  routed.ext[0] = 6;
  routed.extType = 43;  // a routing header changes the pseudo-header
  Pkt runaway = six;
  // The length byte claims (200 + 1) * 8 = 1608 bytes, in a packet of 180.
  runaway.ext = {6, 200, 0, 0, 0, 0, 0, 0};  // an extension header longer than the packet
  runaway.extType = 0;
  runaway.payload = pattern(100, 1);
  Pkt tiny = good;
  // Four bytes of payload make a packet of 56 bytes. A data offset of 0xf0 claims a 60-byte TCP
  // header, which would end at byte 80; in the 3000-byte packet the same value would still fit.
  tiny.payload = pattern(4, 1);
  const Bytes s4 = tiny.build(true);

  struct Case {
    std::string title;
    VirtioNetHdr h;
    Bytes pkt;
  };
  VirtioNetHdr zeroMSS = h4;
  zeroMSS.gso_size = 0;
  VirtioNetHdr ufo = h4;
  ufo.gso_type = kGSOUDP;
  VirtioNetHdr unknown = h4;
  unknown.gso_type = 9;
  // Adding one to byte 2 raises the IPv4 total length by 256, from 3052 to 3308. Byte 32 is the
  // TCP data offset behind a 20-byte IP header. A checksum start of 190 with offset 9 puts the
  // two-byte field at 199 and 200, one byte beyond a 200-byte packet. An empty packet is refused
  // even under a plain header, which lets three bytes of junk through.
  const Case cases[] = {
      {"UDP fragmentation offload", ufo, g4},
      {"unknown type", unknown, g4},
      {"TCPV4 over IPv6", h4, g6},
      {"TCPV6 over IPv4", h6, g4},
      {"UDP under a TCP type", h4, udp.build(true)},
      {"IPv4 fragment", h4, fragment},
      {"total length too long", h4, with(g4, 2, static_cast<uint8_t>(g4[2] + 1))},
      {"IPv6 payload length short", h6, with(g6, 5, static_cast<uint8_t>(g6[5] - 1))},
      {"IHL below 5", h4, with(g4, 0, 0x44)},
      {"TCP data offset below 5", h4, with(g4, 32, 0x40)},
      {"TCP data offset past the end", h4, with(s4, 32, 0xf0)},
      {"not IP", h4, with(g4, 0, 0x55)},
      {"zero segment size", zeroMSS, g4},
      {"routing header", h6, routed.build(true)},
      {"extension header past the end", h6, runaway.build(true)},
      {"checksum start past the end", {kVirtioNeedsCsum, kGSONone, 0, 0, 200, 0}, Bytes(200, 0)},
      {"checksum field past the end", {kVirtioNeedsCsum, kGSONone, 0, 0, 190, 9}, Bytes(200, 0)},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Splitter s;
    base::Error err = s.Reset(c.h, c.pkt);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrMalformedPacket)) << err.text();
    EXPECT_EQ(s.Remaining(), 0u);
    // Larger than any IP packet here, so a return of 0 means that nothing is left, not that the
    // buffer was short.
    Bytes out(70000);
    EXPECT_EQ(s.Next(out), 0u);
  }
  // Every truncated prefix of a super-packet is refused: its lengths no longer agree.
  for (const auto* full : {&g4, &g6}) {
    for (size_t n = 0; n < full->size(); n++) {
      Splitter s;
      ASSERT_TRUE(s.Reset(full == &g4 ? h4 : h6, std::span(*full).first(n))) << n;
    }
  }
  // A buffer too small for the next segment is left alone.
  Splitter s;
  ASSERT_FALSE(s.Reset(h4, g4));
  // One byte less than the 1452 of a full segment. The 0xee filling reveals a partial write, and
  // the count of 3 below shows that the segment is still there for a second try.
  Bytes small(s.NextLen() - 1, 0xee);
  EXPECT_EQ(s.Next(small), 0u);
  EXPECT_EQ(small, Bytes(small.size(), 0xee));
  EXPECT_EQ(s.Remaining(), 3u);
}

TEST(Split, IPv6HopByHopHeaderIsCarriedToEverySegment) {
  Pkt p;
  p.v4 = false;
  p.ext = {6, 0, 1, 4, 0, 0, 0, 0};  // hop-by-hop, PadN
  p.extType = 0;
  p.payload = pattern(2500, 4);
  // The headers to repeat are 40 + 8 + 32 = 80 bytes, and 2500 bytes of payload at 1000 make three
  // segments. The first one's IPv6 payload length is 1040, extension header included.
  std::vector<Bytes> segs = split(tso(false, 1000, 80), p.build(true));
  ASSERT_EQ(segs.size(), 3u);
  for (const auto& s : segs) {
    EXPECT_TRUE(refValid(s));
    EXPECT_TRUE(std::equal(s.begin() + 40, s.begin() + 48, p.ext.begin()));
    EXPECT_EQ(get16(s, 4), s.size() - 40);
  }
}

// --- Coalescing ---

struct Planned {
  // Copies, because a group's members are a view into the Coalescer, which is gone when plan()
  // returns.
  std::vector<std::vector<uint32_t>> groups;
  std::vector<VirtioNetHdr> hdrs;
  std::vector<Bytes> wire;  // each group's super-packet
};

// Plan rewrites the leading packets' headers in place, so pkts is changed by this call; a test
// that compares with the input afterwards needs its own copy.
Planned plan(std::vector<Bytes>& pkts) {
  std::vector<std::span<uint8_t>> views(pkts.begin(), pkts.end());
  // Room for four packets only, so the larger batches also test that the arrays grow.
  Coalescer c(4);
  Planned out;
  for (const auto& g : c.Plan(views)) {
    out.groups.emplace_back(g.members.begin(), g.members.end());
    out.hdrs.push_back(g.hdr);
    Bytes w(g.len);
    EXPECT_EQ(Coalescer::Assemble(views, g, w), g.len);
    out.wire.push_back(std::move(w));
  }
  return out;
}

using Groups = std::vector<std::vector<uint32_t>>;

// Segments of one flow: n packets of `size` payload bytes from seq on.
std::vector<Bytes> flow(Pkt base, size_t n, size_t size, size_t lastSize = 0) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; i++) {
    Pkt p = base;
    p.id = static_cast<uint16_t>(base.id + i);
    p.seq = base.seq + static_cast<uint32_t>(i * size);
    p.payload = pattern(i + 1 == n && lastSize ? lastSize : size, static_cast<uint8_t>(i));
    out.push_back(p.build());
  }
  return out;
}

TEST(Coalesce, GroupsOnlyWhatTheKernelCanSegmentBack) {
  Pkt b;
  // Rebuilds packet i as flow(b, n, 1000) made it, with the same ID, sequence number and payload,
  // and then applies f, so that the packet differs only in what f changes. It works on a copy of v
  // and fits only flows of b with 1000-byte payloads.
  auto tweak = [&](std::vector<Bytes> v, size_t i, auto f) {
    Pkt p = b;
    p.id = static_cast<uint16_t>(b.id + i);
    p.seq = b.seq + static_cast<uint32_t>(i * 1000);
    p.payload = pattern(1000, static_cast<uint8_t>(i));
    f(p);
    v[i] = p.build();
    return v;
  };
  auto v6 = [&] {
    Pkt p = b;
    p.v4 = false;
    return p;
  }();
  struct Case {
    std::string title;
    std::vector<Bytes> pkts;
    Groups want;
  };
  std::vector<Bytes> two = flow(b, 2, 1000);
  Pkt other = b;
  other.src = 9;
  std::vector<Bytes> a = flow(b, 3, 1000), o = flow(other, 2, 1000);
  std::vector<Bytes> interleaved = {a[0], o[0], a[1], o[1], a[2]};
  std::vector<Bytes> gap = flow(b, 4, 1000);
  // Packet 2 doesn't continue packet 0, so it closes that group and opens one of its own, which
  // packet 3 then joins.
  gap.erase(gap.begin() + 1);
  std::vector<Bytes> swapped = flow(b, 3, 1000);
  // The order is now 0, 2, 1. The last one would continue packet 0, but that group was closed by
  // the packet between them; joining it would put the data on the wire in another order than it
  // came.
  std::swap(swapped[1], swapped[2]);
  std::vector<Bytes> badsum = flow(b, 3, 1000);
  // Flips a payload bit after the checksum was computed. Merging this segment would hide the
  // damage, since the kernel computes new checksums for a super-packet. The third can't join the
  // first either, as 1000 bytes lie between them.
  badsum[1].back() ^= 1;
  std::vector<Bytes> dup = flow(b, 2, 1000);
  dup.push_back(dup[1]);
  Pkt udp = b;
  udp.proto = 17;
  udp.payload = pattern(1000, 1);
  Pkt ackOnly = b;
  Pkt ect = b;
  ect.tos = 0x02;
  Pkt noDF = b;
  noDF.df = false;
  // The third packet continues the sequence numbers, but its ID is 0x2222 instead of 0x1002.
  // Without DF the ID matters for reassembly, so the packet must stay apart; with DF it may join,
  // and its ID is lost.
  auto idJumps = [](Pkt base) {
    std::vector<Bytes> v = flow(base, 3, 1000);
    base.id = 0x2222;
    base.seq += 2000;
    base.payload = pattern(1000, 2);
    v[2] = base.build();
    return v;
  };
  std::vector<Bytes> idJump = idJumps(noDF), dfJump = idJumps(b);
  Pkt hbh = v6;
  hbh.ext = {6, 0, 1, 4, 0, 0, 0, 0};

  const Case cases[] = {
      {"one flow, equal segments", flow(b, 4, 1000), {{0, 1, 2, 3}}},
      {"IPv6", flow(v6, 3, 1000), {{0, 1, 2}}},
      {"the last shorter", flow(b, 3, 1000, 10), {{0, 1, 2}}},
      {"a shorter one ends the group",
       [&] {
         // The 10-byte segment ends at b.seq + 1010, where the next two begin. They follow on
         // without a gap and still need a new group, because the kernel cuts equal pieces and only
         // the last may be shorter.
         auto v = flow(b, 2, 1000, 10);
         auto more = flow([&] { Pkt p = b; p.seq = b.seq + 1010; p.id = b.id + 2; return p; }(),
                          2, 1000);
         v.insert(v.end(), more.begin(), more.end());
         return v;
       }(),
       {{0, 1}, {2, 3}}},
      {"a longer one does not join", tweak(two, 1, [](Pkt& p) { p.payload.resize(1001); }),
       {{0}, {1}}},
      {"PSH on the last", tweak(flow(b, 3, 1000), 2, [](Pkt& p) { p.flags = ACK | PSH; }),
       {{0, 1, 2}}},
      {"PSH in the middle ends the group",
       tweak(flow(b, 4, 1000), 1, [](Pkt& p) { p.flags = ACK | PSH; }), {{0, 1}, {2, 3}}},
      {"FIN stays alone", tweak(flow(b, 3, 1000), 2, [](Pkt& p) { p.flags = ACK | FIN; }),
       {{0, 1}, {2}}},
      {"SYN, URG, ECE, CWR stay alone",
       [&] {
         auto v = flow(b, 5, 1000);
         v = tweak(v, 1, [](Pkt& p) { p.flags = ACK | URG; });
         v = tweak(v, 2, [](Pkt& p) { p.flags = ACK | ECE; });
         v = tweak(v, 3, [](Pkt& p) { p.flags = ACK | CWR; });
         v = tweak(v, 4, [](Pkt& p) { p.flags = SYN | ACK; });
         return v;
       }(),
       {{0}, {1}, {2}, {3}, {4}}},
      {"a gap", gap, {{0}, {1, 2}}},
      {"out of order", swapped, {{0}, {1}, {2}}},
      {"a repeated segment", dup, {{0, 1}, {2}}},
      {"a damaged segment", badsum, {{0}, {1}, {2}}},
      {"two flows interleaved", interleaved, {{0, 2, 4}, {1, 3}}},
      {"another acknowledgment", tweak(two, 1, [](Pkt& p) { p.ack++; }), {{0}, {1}}},
      {"another window", tweak(two, 1, [](Pkt& p) { p.window++; }), {{0}, {1}}},
      {"other options", tweak(two, 1, [](Pkt& p) { p.options[11]++; }), {{0}, {1}}},
      {"other ECN bits", tweak(two, 1, [](Pkt& p) { p.tos = 0x01; }), {{0}, {1}}},
      {"the same ECN bits", flow(ect, 2, 1000), {{0, 1}}},
      {"other TTL", tweak(two, 1, [](Pkt& p) { p.ttl = 63; }), {{0}, {1}}},
      {"IPv4 ID jumps without DF", idJump, {{0, 1}, {2}}},
      {"IPv4 ID jumps with DF", dfJump, {{0, 1, 2}}},
      {"IPv4 options", flow([&] { Pkt p = b; p.ipOptions = {1, 1, 1, 0}; return p; }(), 2, 1000),
       {{0}, {1}}},
      {"IPv6 extension header", flow(hbh, 2, 1000), {{0}, {1}}},
      {"pure acknowledgments", {ackOnly.build(), ackOnly.build()}, {{0}, {1}}},
      {"UDP", {udp.build(), udp.build()}, {{0}, {1}}},
      {"not IP", {Bytes{0x00, 1, 2}, Bytes{}}, {{0}, {1}}},
      {"at most 64 KiB", flow(b, 70, 1000), {[] {
                                                  std::vector<uint32_t> v;
                                                  // With 52 bytes of headers, 65 segments make 65052
                                                  // bytes, while a 66th would make 66052 and overflow
                                                  // the 16-bit total length. The other five form a
                                                  // second group.
                                                  for (uint32_t i = 0; i < 65; i++) v.push_back(i);
                                                  return v;
                                                }(),
                                                {65, 66, 67, 68, 69}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A copy goes through the plan, so that c.pkts still holds the original bytes for the
    // comparisons below.
    std::vector<Bytes> pkts = c.pkts;
    Planned p = plan(pkts);
    EXPECT_EQ(p.groups, c.want);
    for (size_t g = 0; g < p.groups.size(); g++) {
      const auto& m = p.groups[g];
      if (m.size() == 1) {
        // Untouched and sent with a zero header.
        EXPECT_EQ(p.hdrs[g], VirtioNetHdr{});
        EXPECT_EQ(p.wire[g], c.pkts[m[0]]);
        continue;
      }
      // What the kernel makes of the super-packet is exactly what came in.
      const Bytes& w = p.wire[g];
      const bool v4 = w[0] >> 4 == 4;
      EXPECT_EQ(p.hdrs[g].gso_type, v4 ? kGSOTCPv4 : kGSOTCPv6);
      EXPECT_EQ(p.hdrs[g].flags, kVirtioNeedsCsum);
      if (v4) {
        EXPECT_EQ(refSum(w.data(), 20), 0xffff);
      }
      // Splitting the super-packet stands in for the kernel: the members must come back byte for
      // byte, with their own IDs, sequence numbers, PSH and checksums.
      std::vector<Bytes> back = split(p.hdrs[g], w);
      ASSERT_EQ(back.size(), m.size());
      for (size_t k = 0; k < m.size(); k++) {
        // Found by its title, so renaming that case means changing this line too.
        if (c.title == "IPv4 ID jumps with DF" && k == 2) {
          // DF: the ID is of no use; the kernel counts on from the first.
          Bytes want = c.pkts[m[k]];
          put16(want, 4, static_cast<uint16_t>(b.id + 2));
          // The checksum field has to be zero while the header is summed again with its new ID.
          put16(want, 10, 0);
          put16(want, 10, static_cast<uint16_t>(~refSum(want.data(), 20)));
          EXPECT_EQ(back[k], want);
          continue;
        }
        EXPECT_EQ(back[k], c.pkts[m[k]]) << "member " << k;
      }
    }
  }
}

TEST(Coalesce, SplitThenCoalesceKeepsTheSuperPacket) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    Pkt super;
    super.v4 = v4;
    super.flags = ACK | PSH;
    super.payload = pattern(60000, 5);
    const Bytes in = super.build(true);
    const VirtioNetHdr h = tso(v4, 1448, (v4 ? 20 : 40) + 32);
    std::vector<Bytes> segs = split(h, in);
    // 41 segments of 1448 bytes and one of 632 make up the 60000.
    ASSERT_EQ(segs.size(), 42u);
    Planned p = plan(segs);
    ASSERT_EQ(p.groups.size(), 1u);
    // All header fields must come back, hdr_len and gso_size included, and below them the bytes:
    // the first ID, PSH moved from the last segment back to the front, and the partial checksum.
    EXPECT_EQ(p.hdrs[0], h);
    EXPECT_EQ(p.wire[0], in);
  }
}

}  // namespace
}  // namespace skiffgate::tun
