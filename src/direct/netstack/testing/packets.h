#pragma once
// Packets as the device writes and reads them, for the stack's tests and its fuzz harness:
// building TCP and UDP packets over IPv4 and IPv6, and parsing what the stack sends with every
// checksum checked. Independent of the stack's own code on purpose.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/netip.h"
#include "packet/packet.h"

namespace skiffgate::direct::netstack::testing {

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Seg {
  base::AddrPort src;
  base::AddrPort dst;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t wnd = 65535;
  uint16_t mss = 0;  // 0: no option
  int ws = -1;       // window scale shift; -1: no option
  bool sack_ok = false;
  bool has_ts = false;
  uint32_t tsval = 0;
  uint32_t tsecr = 0;
  std::vector<std::pair<uint32_t, uint32_t>> sacks;  // SACK blocks [left, right)
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// An IP packet around a transport header and payload already in l4; fills the transport
// checksum at csum_off (when csum_off is not npos).
inline std::vector<uint8_t> WrapIP(const base::Addr& src, const base::Addr& dst, uint8_t proto,
                                   std::vector<uint8_t> l4, size_t csum_off) {
  if (csum_off != std::string::npos) {
    base::StoreU16(l4.data() + csum_off, 0);
    uint16_t sum = packet::Checksum(
        l4, packet::PseudoHeaderSum(src, dst, proto, static_cast<uint32_t>(l4.size())));
    if (proto == 17 && sum == 0) sum = 0xffff;
    base::StoreU16(l4.data() + csum_off, sum);
  }
  std::vector<uint8_t> p;
  if (src.Is4()) {
    p.resize(20);
    p[0] = 0x45;
    base::StoreU16(&p[2], static_cast<uint16_t>(20 + l4.size()));
    p[8] = 64;
    p[9] = proto;
    auto s = src.As4(), d = dst.As4();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    base::StoreU16(&p[10], packet::Checksum(p));
  } else {
    p.resize(40);
    p[0] = 0x60;
    base::StoreU16(&p[4], static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    auto s = src.As16(), d = dst.As16();
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

inline std::vector<uint8_t> BuildTCP(const Seg& s) {
  // Options as Linux lays them out: MSS, SACK-permitted with timestamps, window scale, SACK.
  std::vector<uint8_t> o;
  if (s.mss) o.insert(o.end(), {2, 4, static_cast<uint8_t>(s.mss >> 8), static_cast<uint8_t>(s.mss)});
  if (s.sack_ok) o.insert(o.end(), {1, 1, 4, 2});
  if (s.has_ts) {
    o.insert(o.end(), {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0});
    base::StoreU32(&o[o.size() - 8], s.tsval);
    base::StoreU32(&o[o.size() - 4], s.tsecr);
  }
  if (s.ws >= 0) o.insert(o.end(), {1, 3, 3, static_cast<uint8_t>(s.ws)});
  if (!s.sacks.empty()) {
    o.insert(o.end(), {1, 1, 5, static_cast<uint8_t>(2 + 8 * s.sacks.size())});
    for (auto [l, r] : s.sacks) {
      o.resize(o.size() + 8);
      base::StoreU32(&o[o.size() - 8], l);
      base::StoreU32(&o[o.size() - 4], r);
    }
  }
  size_t th = 20 + o.size();
  std::vector<uint8_t> t(20);
  base::StoreU16(&t[0], s.src.port());
  base::StoreU16(&t[2], s.dst.port());
  base::StoreU32(&t[4], s.seq);
  base::StoreU32(&t[8], s.ack);
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = s.flags;
  base::StoreU16(&t[14], s.wnd);
  t.insert(t.end(), o.begin(), o.end());
  t.insert(t.end(), s.payload.begin(), s.payload.end());
  return WrapIP(s.src.addr(), s.dst.addr(), 6, std::move(t), 16);
}

inline std::vector<uint8_t> BuildUDP(const base::AddrPort& src, const base::AddrPort& dst,
                                     std::span<const uint8_t> payload) {
  std::vector<uint8_t> u(8);
  base::StoreU16(&u[0], src.port());
  base::StoreU16(&u[2], dst.port());
  base::StoreU16(&u[4], static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  return WrapIP(src.addr(), dst.addr(), 17, std::move(u), 6);
}

// The transport part of an unfragmented IPv4 or IPv6 packet (no extension headers), with the
// IP header checked. False for anything else.
inline bool SplitIP(std::span<const uint8_t> pkt, base::Addr& src, base::Addr& dst,
                    uint8_t& proto, std::span<const uint8_t>& l4) {
  if (pkt.empty()) return false;
  if ((pkt[0] >> 4) == 4) {
    if (pkt.size() < 20 || (pkt[0] & 0x0f) != 5) return false;
    if (base::LoadU16(&pkt[2]) != pkt.size() || packet::Checksum(pkt.first(20)) != 0) return false;
    proto = pkt[9];
    l4 = pkt.subspan(20);
  } else if ((pkt[0] >> 4) == 6) {
    if (pkt.size() < 40 || base::LoadU16(&pkt[4]) + 40u != pkt.size()) return false;
    proto = pkt[6];
    l4 = pkt.subspan(40);
  } else {
    return false;
  }
  return packet::Addrs(pkt, src, dst);
}

// A TCP packet the stack sent, with its IP and TCP checksums checked.
inline bool ParseTCP(std::span<const uint8_t> pkt, Seg& s) {
  base::Addr src, dst;
  uint8_t proto;
  std::span<const uint8_t> t;
  if (!SplitIP(pkt, src, dst, proto, t) || proto != 6 || t.size() < 20) return false;
  if (packet::Checksum(t, packet::PseudoHeaderSum(src, dst, 6, static_cast<uint32_t>(t.size()))) !=
      0) {
    return false;
  }
  size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  if (doff < 20 || doff > t.size()) return false;
  s = Seg{};
  s.src = base::AddrPort(src, base::LoadU16(&t[0]));
  s.dst = base::AddrPort(dst, base::LoadU16(&t[2]));
  s.seq = base::LoadU32(&t[4]);
  s.ack = base::LoadU32(&t[8]);
  s.flags = t[13];
  s.wnd = base::LoadU16(&t[14]);
  for (size_t i = 20; i + 1 < doff;) {
    if (t[i] == 0) break;
    if (t[i] == 1) {
      i++;
      continue;
    }
    size_t len = t[i + 1];
    if (len < 2 || i + len > doff) return false;  // the stack never sends a broken option
    if (t[i] == 2 && len == 4) s.mss = base::LoadU16(&t[i + 2]);
    if (t[i] == 3 && len == 3) s.ws = t[i + 2];
    if (t[i] == 4 && len == 2) s.sack_ok = true;
    if (t[i] == 8 && len == 10) {
      s.has_ts = true;
      s.tsval = base::LoadU32(&t[i + 2]);
      s.tsecr = base::LoadU32(&t[i + 6]);
    }
    if (t[i] == 5) {
      if ((len - 2) % 8 != 0) return false;
      for (size_t b = i + 2; b + 8 <= i + len; b += 8) {
        s.sacks.emplace_back(base::LoadU32(&t[b]), base::LoadU32(&t[b + 4]));
      }
    }
    i += len;
  }
  s.payload.assign(t.begin() + static_cast<long>(doff), t.end());
  return true;
}

struct Datagram {
  base::AddrPort src;
  base::AddrPort dst;
  std::vector<uint8_t> payload;
};

// A whole (unfragmented) UDP packet, with its checksums checked.
inline bool ParseUDP(std::span<const uint8_t> pkt, Datagram& d) {
  base::Addr src, dst;
  uint8_t proto;
  std::span<const uint8_t> u;
  if (!SplitIP(pkt, src, dst, proto, u) || proto != 17 || u.size() < 8) return false;
  if (base::LoadU16(&u[4]) != u.size()) return false;
  if (packet::Checksum(u, packet::PseudoHeaderSum(src, dst, 17, static_cast<uint32_t>(u.size()))) !=
      0) {
    return false;
  }
  d.src = base::AddrPort(src, base::LoadU16(&u[0]));
  d.dst = base::AddrPort(dst, base::LoadU16(&u[2]));
  d.payload.assign(u.begin() + 8, u.end());
  return true;
}

}  // namespace skiffgate::direct::netstack::testing
