/*
 * Reads, adjusts and builds raw IP packets in byte buffers: it takes out addresses and ICMP
 * messages, lowers the MSS option of TCP SYNs in place, and wraps ICMP messages in new IP headers.
 * The readers choose the family by the version in the first byte, compare lengths with the buffer
 * before they use an offset, and on false leave their outputs and the packet as they were. IPv6
 * extension headers are not walked, so TCP or ICMPv6 is seen only directly behind the fixed
 * header. The builder gets its checksums from Checksum, seeded with PseudoHeaderSum for ICMPv6.
 * Nothing is kept between calls.
 */
#include "packet/packet.h"

#include <array>
#include <cstring>

#include "base/bytes.h"
#include "base/sum16.h"

namespace skiffgate::packet {

namespace {

using base::LoadU16;
using base::StoreU16;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPMinHeader = 20;
constexpr size_t kICMPMinMessage = 8;

constexpr uint8_t kTCPFlagSYN = 0x02;
constexpr uint8_t kTCPOptEnd = 0;
constexpr uint8_t kTCPOptNop = 1;
constexpr uint8_t kTCPOptMSS = 2;

base::Addr addr4(const uint8_t* p) { return base::Addr::From4({p[0], p[1], p[2], p[3]}); }

base::Addr addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::Addr::From16(b);
}

// Adds the carries back in until 16 bits are left. One pass may not do: 0x1ffff becomes 0x10000
// and only then 1.
uint32_t fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint32_t>(sum);
}

// The unfolded sum of data as big-endian 16-bit words.
uint64_t sumWords(std::span<const uint8_t> data) {
  uint64_t sum = 0;
  size_t n = data.size();
  const uint8_t* p = data.data();
  size_t i = 0;
  for (; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: 0xab adds 0xab00.
  if (i < n) sum += uint32_t{p[i]} << 8;
  return sum;
}

// The mask covers the more-fragments bit and the 13-bit offset but not don't-fragment: 0x4000 is
// no fragment, 0x2000 is a first one. A later fragment has payload where the transport header
// would be.
bool isFragment(const uint8_t* ip4) { return (LoadU16(ip4 + 6) & 0x3fff) != 0; }

}  // namespace

bool Addrs(std::span<const uint8_t> pkt, base::Addr& src, base::Addr& dst) {
  if (pkt.empty()) return false;
  switch (pkt[0] >> 4) {
    case 4:
      // The addresses lie in the fixed part of the header, so the header length and total length
      // fields are not checked here.
      if (pkt.size() < kIPv4MinHeader) return false;
      src = addr4(pkt.data() + 12);
      dst = addr4(pkt.data() + 16);
      return true;
    case 6:
      if (pkt.size() < kIPv6Header) return false;
      src = addr16(pkt.data() + 8);
      dst = addr16(pkt.data() + 24);
      return true;
    default:
      return false;
  }
}

bool ClampMSS(std::span<uint8_t> pkt, int mtu) {
  if (pkt.size() < kIPv4MinHeader) return false;
  uint8_t* p = pkt.data();
  size_t off = 0;
  size_t len = 0;
  int mss = 0;
  switch (p[0] >> 4) {
    case 4: {
      if (p[9] != kProtoTCP || isFragment(p)) return false;
      size_t hl = size_t{p[0] & 0x0fu} * 4;
      size_t total = LoadU16(p + 2);
      // The total length may be smaller than the buffer; bytes behind it are padding and stay out
      // of len.
      if (hl < kIPv4MinHeader || total > pkt.size() || total < hl) return false;
      off = hl;
      len = total - hl;
      // Room for a 20-byte IPv4 and a 20-byte TCP header: an MTU of 1500 gives 1460. The IPv6 case
      // takes off 60 and gives 1440.
      mss = mtu - 40;
      break;
    }
    case 6: {
      if (pkt.size() < kIPv6Header || p[6] != kProtoTCP) return false;
      size_t plen = LoadU16(p + 4);
      if (plen + kIPv6Header > pkt.size()) return false;
      off = kIPv6Header;
      len = plen;
      mss = mtu - 60;
      break;
    }
    default:
      return false;
  }
  if (len < kTCPMinHeader) return false;
  uint8_t* tcp = p + off;
  // The high half of byte 12 is the header length in 32-bit words, so anything below 0x50 is less
  // than the 20-byte minimum.
  if ((tcp[13] & kTCPFlagSYN) == 0 || tcp[12] < 0x50) return false;
  // Words to bytes: 0x60 means 6 words, hence 24 bytes, 4 of them options.
  size_t doff = size_t{tcp[12]} >> 4 << 2;
  if (doff > len) return false;
  // An MTU too small to carry any TCP payload leaves nothing sensible to clamp to.
  if (mss <= 0) return false;

  size_t i = kTCPMinHeader;
  while (i < doff) {
    uint8_t kind = tcp[i];
    if (kind == kTCPOptEnd) break;
    if (kind == kTCPOptNop) {
      i++;
      continue;
    }
    if (i + 1 >= doff) break;
    size_t olen = tcp[i + 1];
    // The length counts the kind and length bytes themselves. A length of 0 would keep the loop on
    // the same option forever, and one past doff would lead out of the header.
    if (olen < 2 || i + olen > doff) break;
    if (kind == kTCPOptMSS && olen == 4) {
      uint16_t old = LoadU16(tcp + i + 2);
      // The option is only ever lowered. Past this check mss is below a 16-bit value, so the cast
      // that follows loses nothing.
      if (old <= mss) return false;
      uint16_t now = static_cast<uint16_t>(mss);
      StoreU16(tcp + i + 2, now);
      // RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m').
      uint16_t hc = LoadU16(tcp + 16);
      uint32_t sum = fold(uint64_t{static_cast<uint16_t>(~hc)} + static_cast<uint16_t>(~old) + now);
      StoreU16(tcp + 16, static_cast<uint16_t>(~sum));
      return true;
    }
    i += olen;
  }
  return false;
}

base::Addr LastAddr(const base::Prefix& prefix) {
  if (!prefix.IsValid()) return base::Addr();
  const base::Addr& a = prefix.addr();
  int bits = prefix.Bits();
  if (a.Is4()) {
    std::array<uint8_t, 4> b = a.As4();
    for (int i = bits; i < 32; i++) b[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    return base::Addr::From4(b);
  }
  std::array<uint8_t, 16> b = a.As16();
  for (int i = bits; i < 128; i++) b[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
  return base::Addr::From16(b);
}

bool ICMP(std::span<const uint8_t> pkt, base::Addr& src, base::Addr& dst,
          std::span<const uint8_t>& msg) {
  if (pkt.empty()) return false;
  const uint8_t* p = pkt.data();
  switch (p[0] >> 4) {
    case 4: {
      if (pkt.size() < kIPv4MinHeader || p[9] != kProtoICMP || isFragment(p)) return false;
      size_t hl = size_t{p[0] & 0x0fu} * 4;
      size_t total = LoadU16(p + 2);
      if (hl < kIPv4MinHeader || total < hl + kICMPMinMessage || total > pkt.size()) return false;
      src = addr4(p + 12);
      dst = addr4(p + 16);
      // A view into pkt, not a copy: it is valid only as long as the caller's buffer.
      msg = pkt.subspan(hl, total - hl);
      return true;
    }
    case 6: {
      if (pkt.size() < kIPv6Header || p[6] != kProtoICMPv6) return false;
      size_t plen = LoadU16(p + 4);
      if (plen < kICMPMinMessage || plen + kIPv6Header > pkt.size()) return false;
      src = addr16(p + 8);
      dst = addr16(p + 24);
      msg = pkt.subspan(kIPv6Header, plen);
      return true;
    }
    default:
      return false;
  }
}

base::Result<std::vector<uint8_t>> ICMPPacket(const base::Addr& src, const base::Addr& dst,
                                              std::span<const uint8_t> msg) {
  // The checksum is written to bytes 2 and 3 of the message, so shorter input would be overrun.
  if (msg.size() < 4) {
    return base::Error::New("packet: an ICMP message needs at least 4 bytes");
  }
  if (src.Is4()) {
    base::Addr d = dst.Unmap();
    if (!d.Is4()) return base::Errorf("packet: {} and {} are of different families", src.String(),
                                      dst.String());
    // The IPv4 total length includes the header, which leaves 65515 bytes. The IPv6 payload length
    // does not, so there the limit is the full 65535.
    if (msg.size() > 0xffff - kIPv4MinHeader) {
      return base::Errorf("packet: ICMP message of {} bytes does not fit an IPv4 packet",
                          msg.size());
    }
    std::vector<uint8_t> out(kIPv4MinHeader + msg.size());
    uint8_t* p = out.data();
    p[0] = 0x45;
    StoreU16(p + 2, static_cast<uint16_t>(out.size()));
    p[8] = 64;
    p[9] = kProtoICMP;
    std::array<uint8_t, 4> s = src.As4(), t = d.As4();
    std::memcpy(p + 12, s.data(), 4);
    std::memcpy(p + 16, t.data(), 4);
    // Comes after the other header fields are filled in. Its own field is still zero from the
    // vector's initialization, as the sum requires.
    StoreU16(p + 10, Checksum(std::span<const uint8_t>(p, kIPv4MinHeader)));
    uint8_t* m = p + kIPv4MinHeader;
    std::memcpy(m, msg.data(), msg.size());
    // The caller's message may carry an old checksum, which must not enter the new sum.
    StoreU16(m + 2, 0);
    StoreU16(m + 2, Checksum(std::span<const uint8_t>(m, msg.size())));
    return out;
  }
  if (src.Is6()) {
    if (!dst.IsValid()) return base::Error::New("packet: invalid destination address");
    if (msg.size() > 0xffff) {
      return base::Errorf("packet: ICMPv6 message of {} bytes does not fit an IPv6 packet",
                          msg.size());
    }
    std::vector<uint8_t> out(kIPv6Header + msg.size());
    uint8_t* p = out.data();
    p[0] = 0x60;
    StoreU16(p + 4, static_cast<uint16_t>(msg.size()));
    p[6] = kProtoICMPv6;
    // Receivers discard neighbour discovery messages that arrive with a hop limit other than 255.
    p[7] = 255;
    std::array<uint8_t, 16> s = src.As16(), t = dst.As16();
    std::memcpy(p + 8, s.data(), 16);
    std::memcpy(p + 24, t.data(), 16);
    uint8_t* m = p + kIPv6Header;
    std::memcpy(m, msg.data(), msg.size());
    StoreU16(m + 2, 0);
    // Rebuilt from the bytes just written, so that the pseudo-header covers the same 16 bytes as
    // the packet's destination field.
    base::Addr d = base::Addr::From16(t);
    uint32_t pseudo = PseudoHeaderSum(src, d, kProtoICMPv6, static_cast<uint32_t>(msg.size()));
    StoreU16(m + 2, Checksum(std::span<const uint8_t>(m, msg.size()), pseudo));
    return out;
  }
  return base::Error::New("packet: invalid source address");
}

uint32_t PseudoHeaderSum(const base::Addr& src, const base::Addr& dst, uint8_t proto,
                         uint32_t length) {
  // The length is a 32-bit field of the pseudo-header: both halves count as words, which
  // equals adding it whole for every length below 65536 and cannot overflow above.
  uint64_t sum = sumWords(src.Bytes()) + sumWords(dst.Bytes()) + proto + (length >> 16) +
                 (length & 0xffff);
  return static_cast<uint32_t>(sum);
}

// The initial sum goes in before the folding, so it may be passed unfolded, as PseudoHeaderSum
// returns it.
uint16_t Checksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(
      ~fold(uint64_t{initial} + base::SumWords<false>(nullptr, data.data(), data.size())));
}

}  // namespace skiffgate::packet
