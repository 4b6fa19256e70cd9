#include "tun/offload.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/sum16.h"
#include "tun/tun.h"

namespace skiffgate::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAck = 0x10;
constexpr uint8_t kTCPCwr = 0x80;

constexpr size_t kMaxIPLen = 65535;

// Built once, so that dropping a packet allocates nothing.
const base::Error& malformed(int which) {
  static const base::Error errs[] = {
      base::Error::Wrap("tun: short virtio-net header", ErrMalformedPacket),
      base::Error::Wrap("tun: offload: unsupported GSO type", ErrMalformedPacket),
      base::Error::Wrap("tun: offload: IP header does not match the packet", ErrMalformedPacket),
      base::Error::Wrap("tun: offload: transport header does not match the GSO type",
                        ErrMalformedPacket),
      base::Error::Wrap("tun: offload: checksum position outside the packet", ErrMalformedPacket),
      base::Error::Wrap("tun: offload: empty packet", ErrMalformedPacket),
  };
  return errs[which];
}
enum { kErrShortHdr, kErrGSOType, kErrIP, kErrL4, kErrCsumPos, kErrEmpty };


uint32_t sum16(std::span<const uint8_t> data) {
  return base::SumWords<false>(nullptr, data.data(), data.size());
}

// Copies n bytes from src to dst and returns their sum as sum16 would.
uint32_t copySum16(uint8_t* dst, const uint8_t* src, size_t n) {
  return base::SumWords<true>(dst, src, n);
}

uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The pseudo-header sum of an IPv4 or IPv6 packet whose fixed header starts at ip.
uint32_t pseudoSum(const uint8_t* ip, bool v4, uint8_t proto, size_t l4len) {
  uint32_t s = proto + static_cast<uint32_t>(l4len >> 16) + static_cast<uint32_t>(l4len & 0xffff);
  if (v4) {
    s += sum16({ip + 12, 8});
  } else {
    s += sum16({ip + 8, 32});
  }
  return s;
}

// Walks an IPv6 packet's header chain to the transport header: its offset and protocol. Only
// hop-by-hop and destination options are passed over; a routing header changes the pseudo-
// header's destination and a fragment header makes segmenting meaningless, so they end the walk
// with false, as does a chain that leaves the packet.
bool ipv6Transport(std::span<const uint8_t> pkt, size_t& off, uint8_t& proto) {
  proto = pkt[6];
  off = 40;
  for (int i = 0; i < 8; i++) {
    if (proto != 0 && proto != 60) return true;
    if (off + 8 > pkt.size()) return false;
    proto = pkt[off];
    off += (size_t{pkt[off + 1]} + 1) * 8;
  }
  return false;
}

// The IP header of a packet: version, length of the headers before the transport header,
// transport protocol. False when the header is cut short or its lengths disagree with the
// packet's (an IPv4 fragment too).
bool parseIP(std::span<const uint8_t> pkt, bool& v4, size_t& ipLen, uint8_t& proto) {
  if (pkt.empty()) return false;
  if (pkt[0] >> 4 == 4) {
    if (pkt.size() < 20) return false;
    v4 = true;
    ipLen = size_t{pkt[0] & 0x0fu} * 4;
    if (ipLen < 20 || ipLen > pkt.size() || base::LoadU16(&pkt[2]) != pkt.size()) return false;
    if ((base::LoadU16(&pkt[6]) & 0x3fff) != 0) return false;  // MF or an offset: a fragment
    proto = pkt[9];
    return true;
  }
  if (pkt[0] >> 4 == 6) {
    if (pkt.size() < 40) return false;
    v4 = false;
    if (size_t{base::LoadU16(&pkt[4])} + 40 != pkt.size()) return false;
    return ipv6Transport(pkt, ipLen, proto) && ipLen <= pkt.size();
  }
  return false;
}

}  // namespace

// --- The virtio-net header ---

base::Result<VirtioNetHdr> ParseVirtioNetHdr(std::span<const uint8_t> b) {
  if (b.size() < kVirtioNetHdrLen) return malformed(kErrShortHdr);
  auto le16 = [&](size_t i) { return static_cast<uint16_t>(b[i] | b[i + 1] << 8); };
  VirtioNetHdr h;
  h.flags = b[0];
  h.gso_type = b[1];
  h.hdr_len = le16(2);
  h.gso_size = le16(4);
  h.csum_start = le16(6);
  h.csum_offset = le16(8);
  return h;
}

void EncodeVirtioNetHdr(const VirtioNetHdr& h, std::span<uint8_t> out) {
  auto le16 = [&](size_t i, uint16_t v) {
    out[i] = static_cast<uint8_t>(v);
    out[i + 1] = static_cast<uint8_t>(v >> 8);
  };
  out[0] = h.flags;
  out[1] = h.gso_type;
  le16(2, h.hdr_len);
  le16(4, h.gso_size);
  le16(6, h.csum_start);
  le16(8, h.csum_offset);
}

// --- Checksums ---

uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial) {
  return static_cast<uint16_t>(~fold(uint64_t{sum16(data)} + initial));
}

bool ChecksumsValid(std::span<const uint8_t> pkt) {
  bool v4;
  size_t ipLen;
  uint8_t proto;
  if (!parseIP(pkt, v4, ipLen, proto)) return false;
  if (v4 && InternetChecksum(pkt.first(ipLen)) != 0) return false;
  const size_t l4 = pkt.size() - ipLen;
  if (proto == kProtoTCP) {
    if (l4 < 20) return false;
  } else if (proto == kProtoUDP) {
    if (l4 < 8) return false;
    if (v4 && base::LoadU16(&pkt[ipLen + 6]) == 0) return true;  // no checksum: allowed over IPv4
  } else {
    return true;
  }
  return InternetChecksum(pkt.subspan(ipLen), pseudoSum(pkt.data(), v4, proto, l4)) == 0;
}

// --- Splitting ---

base::Error Splitter::Reset(const VirtioNetHdr& h, std::span<const uint8_t> pkt) {
  *this = Splitter();
  if (pkt.empty()) return malformed(kErrEmpty);
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~kGSOECN);
  if (gso == kGSONone) {
    if (h.flags & kVirtioNeedsCsum) {
      const size_t at = size_t{h.csum_start} + h.csum_offset;
      if (h.csum_start >= pkt.size() || at + 2 > pkt.size()) return malformed(kErrCsumPos);
      kind_ = Kind::kCsum;
      csumFrom_ = h.csum_start;
      csumAt_ = at;
    }
    pkt_ = pkt;
    count_ = 1;
    return base::Error();
  }
  if (gso != kGSOTCPv4 && gso != kGSOTCPv6 && gso != kGSOUDPL4) return malformed(kErrGSOType);
  bool v4;
  size_t ipLen;
  uint8_t proto;
  if (!parseIP(pkt, v4, ipLen, proto)) return malformed(kErrIP);
  if ((gso == kGSOTCPv4 && !v4) || (gso == kGSOTCPv6 && v4)) return malformed(kErrIP);
  size_t l4Len;
  if (gso == kGSOUDPL4) {
    if (proto != kProtoUDP || ipLen + 8 > pkt.size()) return malformed(kErrL4);
    l4Len = 8;
    kind_ = Kind::kUDP;
  } else {
    if (proto != kProtoTCP || ipLen + 20 > pkt.size()) return malformed(kErrL4);
    l4Len = size_t{pkt[ipLen + 12]} >> 4 << 2;
    if (l4Len < 20 || ipLen + l4Len > pkt.size()) return malformed(kErrL4);
    kind_ = Kind::kTCP;
  }
  if (h.gso_size == 0) return malformed(kErrL4);
  pkt_ = pkt;
  v4_ = v4;
  ipLen_ = ipLen;
  hdrLen_ = ipLen + l4Len;
  mss_ = h.gso_size;
  const size_t payload = pkt.size() - hdrLen_;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  return base::Error();
}

bool Splitter::TakeWhole(bool partial) {
  if (!TCPSuperPacket()) return false;
  // The checksum offload's path finishes it: everything from the transport header on is summed
  // over the pseudo-header sum the kernel left at offset 16 of it.
  kind_ = partial ? Kind::kPlain : Kind::kCsum;
  csumFrom_ = ipLen_;
  csumAt_ = ipLen_ + 16;
  hdrLen_ = 0;
  count_ = 1;
  return true;
}

size_t Splitter::NextLen() const {
  if (next_ >= count_) return 0;
  if (kind_ == Kind::kPlain || kind_ == Kind::kCsum) return pkt_.size();
  const size_t payload = pkt_.size() - hdrLen_;
  return hdrLen_ + std::min(mss_, payload - next_ * mss_);
}

size_t Splitter::Next(std::span<uint8_t> out) {
  const size_t len = NextLen();
  if (len == 0 || out.size() < len) return 0;
  uint8_t* o = out.data();
  if (kind_ == Kind::kPlain || kind_ == Kind::kCsum) {
    if (kind_ == Kind::kCsum) {
      // The kernel left the pseudo-header sum in the checksum field: summing over it finishes
      // the checksum.
      std::memcpy(o, pkt_.data(), csumFrom_);
      const uint32_t sum = copySum16(o + csumFrom_, pkt_.data() + csumFrom_, len - csumFrom_);
      const auto c = static_cast<uint16_t>(~fold(sum));
      base::StoreU16(o + csumAt_, c == 0 ? 0xffff : c);
    } else {
      std::memcpy(o, pkt_.data(), len);
    }
    next_++;
    return len;
  }
  const size_t i = next_++;
  const bool last = next_ == count_;
  const size_t plen = len - hdrLen_;
  std::memcpy(o, pkt_.data(), hdrLen_);
  // The transport header has an even length, so the payload's words line up with the segment's
  // and its sum joins the header's as it is.
  const uint32_t paySum = copySum16(o + hdrLen_, pkt_.data() + hdrLen_ + i * mss_, plen);
  if (v4_) {
    base::StoreU16(o + 2, static_cast<uint16_t>(len));
    base::StoreU16(o + 4, static_cast<uint16_t>(base::LoadU16(o + 4) + i));
    base::StoreU16(o + 10, 0);
    base::StoreU16(o + 10, InternetChecksum(out.first(ipLen_)));
  } else {
    base::StoreU16(o + 4, static_cast<uint16_t>(len - 40));
  }
  uint8_t* l4 = o + ipLen_;
  const size_t l4len = len - ipLen_;
  const std::span<const uint8_t> l4hdr(l4, hdrLen_ - ipLen_);
  if (kind_ == Kind::kTCP) {
    base::StoreU32(l4 + 4, base::LoadU32(l4 + 4) + static_cast<uint32_t>(i * mss_));
    if (!last) l4[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
    if (i != 0) l4[13] &= static_cast<uint8_t>(~kTCPCwr);
    base::StoreU16(l4 + 16, 0);
    base::StoreU16(l4 + 16,
                   InternetChecksum(l4hdr, pseudoSum(o, v4_, kProtoTCP, l4len) + paySum));
  } else {
    base::StoreU16(l4 + 4, static_cast<uint16_t>(l4len));
    base::StoreU16(l4 + 6, 0);
    uint16_t c = InternetChecksum(l4hdr, pseudoSum(o, v4_, kProtoUDP, l4len) + paySum);
    base::StoreU16(l4 + 6, c == 0 ? 0xffff : c);
  }
  return len;
}

// --- Coalescing ---

namespace {

// What the Coalescer needs of one packet.
struct tcpSeg {
  bool flow = false;   // a TCP packet whose addresses and ports could be read
  bool merge = false;  // a segment that may join or start a group
  bool v4 = false;
  size_t ipLen = 0;
  size_t hdrLen = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

tcpSeg parseSeg(std::span<const uint8_t> p) {
  tcpSeg s;
  uint8_t proto;
  if (!parseIP(p, s.v4, s.ipLen, proto) || proto != kProtoTCP) return s;
  if (s.ipLen + 20 > p.size()) return s;
  s.flow = true;
  const uint8_t* t = p.data() + s.ipLen;
  const size_t tcpLen = size_t{t[12]} >> 4 << 2;
  if (tcpLen < 20 || s.ipLen + tcpLen > p.size()) return s;
  s.hdrLen = s.ipLen + tcpLen;
  s.payload = p.size() - s.hdrLen;
  s.seq = base::LoadU32(t + 4);
  s.flags = t[13];
  // IPv4 options and IPv6 extension headers stay out: the kernel's segmentation would copy
  // them to every segment, which is not what the sender sent.
  if ((s.v4 && s.ipLen != 20) || (!s.v4 && s.ipLen != 40)) return s;
  if (s.payload == 0) return s;
  if ((s.flags & ~kTCPPsh) != kTCPAck) return s;
  // The kernel takes the merged payload as verified: a segment that arrived damaged must
  // reach the kernel as it came, to be dropped there.
  const size_t l4len = p.size() - s.ipLen;
  if (InternetChecksum(p.subspan(s.ipLen), pseudoSum(p.data(), s.v4, kProtoTCP, l4len)) != 0) {
    return s;
  }
  s.merge = true;
  return s;
}

// Whether b belongs to the flow of a, the first packet of a group (its version and IP header
// length given).
bool sameFlow(std::span<const uint8_t> a, bool v4, size_t ipLen, std::span<const uint8_t> b,
              const tcpSeg& sb) {
  if (v4 != sb.v4) return false;
  const bool addrs = v4 ? std::memcmp(&a[12], &b[12], 8) == 0 : std::memcmp(&a[8], &b[8], 32) == 0;
  return addrs && std::memcmp(&a[ipLen], &b[sb.ipLen], 4) == 0;
}

}  // namespace

Coalescer::Coalescer(size_t maxPackets) { reserve(maxPackets); }

void Coalescer::reserve(size_t n) {
  groups_.reserve(n);
  states_.reserve(n);
  members_.reserve(n);
  chain_.reserve(n);
}

std::span<const Coalescer::Group> Coalescer::Plan(std::span<const std::span<uint8_t>> pkts) {
  const size_t n = pkts.size();
  if (n > groups_.capacity()) reserve(n);
  groups_.clear();
  states_.clear();
  members_.clear();
  chain_.assign(n, UINT32_MAX);
  // The index of the flow's group that still takes segments is found by a scan of the open
  // groups: a batch holds few flows, and the scan stops at the first of the same flow.
  for (uint32_t i = 0; i < n; i++) {
    std::span<const uint8_t> p = pkts[i];
    const tcpSeg s = parseSeg(p);
    state* into = nullptr;
    if (s.flow) {
      for (size_t g = states_.size(); g-- > 0;) {
        state& st = states_[g];
        if (st.closed) continue;
        std::span<const uint8_t> lead = pkts[st.head];
        if (!sameFlow(lead, st.v4, st.ipLen, p, s)) continue;
        // Whatever happens below, the flow's open group takes nothing after this packet unless
        // this packet joins it.
        st.closed = true;
        if (!s.merge || s.hdrLen != st.hdrLen || s.seq != st.nextSeq || s.payload > st.mss ||
            st.push || st.hdrLen + st.payload + s.payload > kMaxIPLen) {
          break;
        }
        const uint8_t* a = lead.data();
        const uint8_t* b = p.data();
        bool same;
        if (s.v4) {
          // TOS (with ECN), flags and TTL; the ID either counts up or DF makes it irrelevant.
          const bool df = (a[6] & 0x40) && (b[6] & 0x40);
          same = a[1] == b[1] && a[6] == b[6] && a[8] == b[8] &&
                 (df || base::LoadU16(b + 4) == static_cast<uint16_t>(base::LoadU16(a + 4) + st.count));
        } else {
          same = std::memcmp(a, b, 4) == 0 && a[7] == b[7];  // class, flow label, hop limit
        }
        const uint8_t* ta = a + s.ipLen;
        const uint8_t* tb = b + s.ipLen;
        // The acknowledgment, data offset, window, urgent pointer and every option byte; of the
        // flags only PSH may differ.
        same = same && std::memcmp(ta + 8, tb + 8, 5) == 0 &&
               std::memcmp(ta + 14, tb + 14, 2) == 0 &&
               std::memcmp(ta + 18, tb + 18, s.hdrLen - s.ipLen - 18) == 0 &&
               (ta[13] & ~kTCPPsh) == (tb[13] & ~kTCPPsh);
        if (!same) break;
        chain_[st.tail] = i;
        st.tail = i;
        st.count++;
        st.payload += s.payload;
        st.nextSeq = s.seq + static_cast<uint32_t>(s.payload);
        st.push = (s.flags & kTCPPsh) != 0;
        st.closed = s.payload < st.mss || st.push;
        into = &st;
        break;
      }
    }
    if (into != nullptr) continue;
    state st;
    st.head = st.tail = i;
    st.count = 1;
    st.v4 = s.v4;
    st.ipLen = s.ipLen;
    if (s.merge) {
      st.hdrLen = s.hdrLen;
      st.mss = s.payload;
      st.payload = s.payload;
      st.nextSeq = s.seq + static_cast<uint32_t>(s.payload);
      st.push = (s.flags & kTCPPsh) != 0;
      st.closed = st.push || s.hdrLen + s.payload >= kMaxIPLen;
    } else {
      st.closed = true;
    }
    states_.push_back(st);
  }
  for (state& st : states_) {
    Group g;
    const size_t from = members_.size();
    for (uint32_t m = st.head; m != UINT32_MAX; m = chain_[m]) members_.push_back(m);
    g.members = std::span<const uint32_t>(members_.data() + from, members_.size() - from);
    g.len = pkts[st.head].size();
    if (st.count > 1) finish(pkts, st, g);
    groups_.push_back(g);
  }
  return groups_;
}

void Coalescer::finish(std::span<const std::span<uint8_t>> pkts, state& st, Group& g) {
  uint8_t* p = pkts[st.head].data();
  const bool v4 = p[0] >> 4 == 4;
  const size_t ipLen = v4 ? 20 : 40;
  const size_t total = st.hdrLen + st.payload;
  if (v4) {
    base::StoreU16(p + 2, static_cast<uint16_t>(total));
    base::StoreU16(p + 10, 0);
    base::StoreU16(p + 10, InternetChecksum({p, ipLen}));
  } else {
    base::StoreU16(p + 4, static_cast<uint16_t>(total - 40));
  }
  uint8_t* t = p + ipLen;
  if (st.push) t[13] |= kTCPPsh;
  // The kernel finishes the checksum from csum_start on, over the pseudo-header sum left here.
  base::StoreU16(t + 16, fold(pseudoSum(p, v4, kProtoTCP, total - ipLen)));
  g.len = total;
  g.hdr.flags = kVirtioNeedsCsum;
  g.hdr.gso_type = v4 ? kGSOTCPv4 : kGSOTCPv6;
  g.hdr.hdr_len = static_cast<uint16_t>(st.hdrLen);
  g.hdr.gso_size = static_cast<uint16_t>(st.mss);
  g.hdr.csum_start = static_cast<uint16_t>(ipLen);
  g.hdr.csum_offset = 16;
}

size_t Coalescer::Assemble(std::span<const std::span<uint8_t>> pkts, const Group& g,
                           std::span<uint8_t> out) {
  if (g.members.empty() || out.size() < g.len) return 0;
  std::span<const uint8_t> lead = pkts[g.members[0]];
  if (g.members.size() == 1) {
    if (!lead.empty()) std::memcpy(out.data(), lead.data(), lead.size());
    return lead.size();
  }
  const size_t hdr = g.hdr.hdr_len;
  std::memcpy(out.data(), lead.data(), lead.size());
  size_t off = lead.size();
  for (size_t k = 1; k < g.members.size(); k++) {
    std::span<const uint8_t> m = pkts[g.members[k]];
    std::memcpy(out.data() + off, m.data() + hdr, m.size() - hdr);
    off += m.size() - hdr;
  }
  return off;
}

}  // namespace skiffgate::tun
