/*
 * Builds and reads Darwin route messages and interface requests as plain bytes, without calling
 * the kernel itself. A route encoder starts with a cleared header, appends the socket addresses in
 * the order of their mask bits and writes the total length last. The parsers all go through one
 * walker, which cuts a dump into messages and hands each to a callback that filters it and may
 * stop the walk. A message with an impossible length ends the walk, and what was collected before
 * it is kept. Nothing is shared between calls.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "ifconfig/rtmsg_internal.h"

namespace skiffgate::ifconfig {

namespace {

// Writing single bytes gives the same layout on any host and needs no alignment: an MTU of 1280
// (0x500) becomes 00 05 00 00 through putLE32.
void putLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t getLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bit i of the header's address mask stands for slot i of rtMsg::addrs, so these three are slots
// 0, 1 and 2.
constexpr uint32_t kRtaDst = 0x1;
constexpr uint32_t kRtaGateway = 0x2;
constexpr uint32_t kRtaNetmask = 0x4;

// Appends the 92-byte rt_msghdr; the length is patched in by finish.
void putHeader(std::vector<uint8_t>& out, uint8_t type, uint16_t ifindex, uint32_t flags,
               uint32_t addrs) {
  // assign drops whatever the vector held, so the header has to come before any socket address.
  out.assign(kRtMsghdrLen, 0);
  out[2] = kRtmVersion;
  out[3] = type;
  putLE16(&out[4], ifindex);
  putLE32(&out[8], flags);
  putLE32(&out[12], addrs);
  putLE32(&out[20], 1);  // sequence number
}

// Must run last, since it records the size reached so far. An IPv4 network route is 92 + 16 + 20 +
// 16 = 144 bytes.
void finish(std::vector<uint8_t>& out) { putLE16(&out[0], static_cast<uint16_t>(out.size())); }

void putName(std::span<uint8_t> out, std::string_view name) {
  // Longer names are cut at 16 bytes. Up to 15 bytes, the zeroed array of the callers leaves a
  // terminating zero.
  std::memcpy(out.data(), name.data(), std::min(name.size(), size_t{16}));
}

// One message of a route dump: header fields and up to eight socket addresses.
struct rtMsg {
  uint16_t index = 0;
  uint32_t flags = 0;
  std::array<std::span<const uint8_t>, 8> addrs{};
  // Presence is told by the pointer, not the size: an address of length 0 is present but empty.
  bool has(int i) const { return addrs[i].data() != nullptr; }
};

// Calls fn for each version-5 message of the dump, in order.
template <typename Fn>
void walkDump(std::span<const uint8_t> dump, Fn&& fn) {
  size_t pos = 0;
  // pos cannot pass the end, because each length is checked against the rest first, so this
  // subtraction does not wrap.
  while (dump.size() - pos >= kRtMsghdrLen) {
    const uint8_t* m = dump.data() + pos;
    size_t len = getLE16(m);
    // A length of 0 would loop for ever and one beyond the rest would read past the dump. Neither
    // tells where the next message starts, so the walk ends.
    if (len < kRtMsghdrLen || len > dump.size() - pos) return;
    // Advancing before the version check lets continue step over a foreign message.
    pos += len;
    if (m[2] != kRtmVersion) continue;
    rtMsg msg;
    msg.index = getLE16(m + 4);
    msg.flags = getLE32(m + 8);
    uint32_t mask = getLE32(m + 12);
    size_t off = kRtMsghdrLen;
    for (int i = 0; i < 8; i++) {
      // Absent addresses take no space, so the offset moves only for bits that are set.
      if (!(mask & (1u << i))) continue;
      if (off >= len) break;
      size_t salen = m[off];
      if (salen > len - off) break;
      msg.addrs[i] = std::span<const uint8_t>(m + off, salen);
      // Addresses are padded to 4 bytes: a length of 5 takes 8, 20 stays 20, and an empty one
      // still takes 4.
      size_t step = salen == 0 ? 4 : (salen + 3) & ~size_t{3};
      // Keeping off within len protects the subtraction in the next round from wrapping.
      off = std::min(off + step, len);
    }
    if (!fn(msg)) return;
  }
}

bool allZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool isDefault(const rtMsg& m, bool ipv6) {
  std::span<const uint8_t> dst = m.addrs[0];
  if (dst.size() < 2) return false;
  if (ipv6) {
    if (dst[1] != kDarwinAFInet6 || dst.size() < 24 || !allZero(dst.subspan(8, 16))) return false;
  } else {
    if (dst[1] != kDarwinAFInet || dst.size() < 8 || !allZero(dst.subspan(4, 4))) return false;
  }
  std::span<const uint8_t> mask = m.addrs[2];
  // The first two bytes are length and family, not mask bits. A missing or shorter mask counts as
  // all zero.
  return mask.size() <= 2 || allZero(mask.subspan(2));
}

}  // namespace

base::Addr prefixMask(int bits, int bitlen) {
  std::array<uint8_t, 16> b{};
  int n = std::clamp(bits, 0, bitlen);
  // Sets the leading n bits one at a time: 20 of 32 gives 255.255.240.0.
  for (int i = 0; i < n; i++) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  if (bitlen == 32) return base::Addr::From4({b[0], b[1], b[2], b[3]});
  return base::Addr::From16(b);
}

// Appends 16 bytes for IPv4 or 28 for IPv6. Both are multiples of 4, so the next address can
// follow without padding. The scope is ignored for IPv4.
void putSockaddr(std::vector<uint8_t>& out, const base::Addr& a, uint32_t scopeId) {
  if (a.Is4()) {
    size_t at = out.size();
    out.resize(at + 16);
    putSockaddrIn(std::span<uint8_t>(out).subspan(at, 16), a);
    return;
  }
  uint8_t sa[28] = {};
  sa[0] = 28;
  sa[1] = kDarwinAFInet6;
  auto b = a.As16();
  std::memcpy(sa + 8, b.data(), 16);
  putLE32(sa + 24, scopeId);
  out.insert(out.end(), sa, sa + 28);
}

// Needs at least 16 bytes of room and an IPv4 address. It clears the room first, so old content
// does not matter.
void putSockaddrIn(std::span<uint8_t> out, const base::Addr& a) {
  std::fill(out.begin(), out.begin() + 16, 0);
  out[0] = 16;
  out[1] = kDarwinAFInet;
  auto b = a.As4();
  std::memcpy(&out[4], b.data(), 4);
}

// Stands in the gateway slot when a route leaves through the interface itself; only the index is
// filled in.
void putSockaddrDl(std::vector<uint8_t>& out, uint16_t ifindex) {
  uint8_t sa[20] = {};
  sa[0] = 20;
  sa[1] = kDarwinAFLink;
  putLE16(sa + 2, ifindex);
  out.insert(out.end(), sa, sa + 20);
}

// Destination, gateway and netmask must follow in this order, which is that of their mask bits;
// the reader has nothing else to tell them apart by.
std::vector<uint8_t> encodeRoute(uint8_t type, uint16_t ifindex, const base::Prefix& p) {
  std::vector<uint8_t> out;
  putHeader(out, type, ifindex, kRtfUp | kRtfStatic, kRtaDst | kRtaGateway | kRtaNetmask);
  base::Prefix m = p.Masked();
  putSockaddr(out, m.addr());
  putSockaddrDl(out, ifindex);
  putSockaddr(out, prefixMask(m.Bits(), m.addr().BitLen()));
  finish(out);
  return out;
}

std::vector<uint8_t> encodeHostRoute(uint8_t type, uint16_t ifindex, const base::Addr& dst,
                                     const base::Addr& gw) {
  std::vector<uint8_t> out;
  // The host flag takes the place of a netmask, so only two addresses follow the header.
  uint32_t flags = kRtfUp | kRtfHost | kRtfStatic | kRtfProto1;
  if (gw.IsValid()) flags |= kRtfGateway;
  putHeader(out, type, ifindex, flags, kRtaDst | kRtaGateway);
  putSockaddr(out, dst);
  if (!gw.IsValid()) {
    putSockaddrDl(out, ifindex);
  } else if (dst.Is4()) {
    putSockaddr(out, gw.Unmap());
  } else {
    // The zone text has no place in the bytes. For a link-local gateway the interface index goes
    // into the scope field instead: fe80::1 on index 4 is written as fe80::1 with scope 4.
    base::Addr g = gw.WithZone("");
    putSockaddr(out, g, g.IsLinkLocalUnicast() ? ifindex : 0);
  }
  finish(out);
  return out;
}

std::vector<uint8_t> encodeGatewayRoute(uint8_t type, uint16_t ifindex, const base::Prefix& p,
                                        const base::Addr& gw) {
  // Without a gateway this is an ordinary interface route, so the gateway flag must not be set.
  if (!gw.IsValid()) return encodeRoute(type, ifindex, p);
  std::vector<uint8_t> out;
  putHeader(out, type, ifindex, kRtfUp | kRtfGateway | kRtfStatic,
            kRtaDst | kRtaGateway | kRtaNetmask);
  base::Prefix m = p.Masked();
  putSockaddr(out, m.addr());
  if (m.addr().Is4()) {
    putSockaddr(out, gw.Unmap());
  } else {
    base::Addr g = gw.WithZone("");
    putSockaddr(out, g, g.IsLinkLocalUnicast() ? ifindex : 0);
  }
  putSockaddr(out, prefixMask(m.Bits(), m.addr().BitLen()));
  finish(out);
  return out;
}

std::array<uint8_t, 32> encodeIfreq(std::string_view name) {
  std::array<uint8_t, 32> r{};
  putName(r, name);
  return r;
}

std::array<uint8_t, 32> encodeIfreqMTU(std::string_view name, uint32_t mtu) {
  std::array<uint8_t, 32> r = encodeIfreq(name);
  // The value follows directly after the 16-byte name.
  putLE32(&r[16], mtu);
  return r;
}

// Four fields of 16 bytes: name, address, destination and mask. The address is written twice, so
// the destination equals the local address. The prefix must be IPv4.
std::array<uint8_t, 64> encodeIfaliasreq(std::string_view name, const base::Prefix& p) {
  std::array<uint8_t, 64> r{};
  std::span<uint8_t> s(r);
  putName(s, name);
  putSockaddrIn(s.subspan(16, 16), p.addr());
  putSockaddrIn(s.subspan(32, 16), p.addr());
  putSockaddrIn(s.subspan(48, 16), prefixMask(p.Bits(), 32));
  return r;
}

std::array<uint8_t, 128> encodeIn6Aliasreq(std::string_view name, const base::Prefix& p) {
  std::array<uint8_t, 128> r{};
  putName(r, name);
  r[16] = 28;
  r[17] = kDarwinAFInet6;
  auto a = p.addr().As16();
  std::memcpy(&r[24], a.data(), 16);
  // 44-71: the destination stays all zero.
  r[72] = 28;
  r[73] = kDarwinAFInet6;
  auto m = prefixMask(p.Bits(), 128).As16();
  std::memcpy(&r[80], m.data(), 16);
  putLE32(&r[100], 0x20);  // IN6_IFF_NODAD
  putLE32(&r[120], 0xFFFFFFFF);
  putLE32(&r[124], 0xFFFFFFFF);
  return r;
}

base::Addr sockaddrAddr(std::span<const uint8_t> sa, std::string_view zone) {
  if (sa.size() < 2) return base::Addr();
  // Trusts neither length alone: the stated one may exceed the bytes at hand. Anything that is not
  // a complete IPv4 or IPv6 address, such as a link-level gateway, gives the empty address.
  size_t len = std::min<size_t>(sa[0], sa.size());
  if (len >= 8 && sa[1] == kDarwinAFInet) {
    return base::Addr::From4({sa[4], sa[5], sa[6], sa[7]});
  }
  if (len >= 24 && sa[1] == kDarwinAFInet6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa[8], 16);
    base::Addr a = base::Addr::From16(b);
    // The test still holds with the scope embedded, as it looks at the leading bits only.
    // fe80:4::1 with zone en0 ends up as fe80::1%en0.
    if (a.IsLinkLocalUnicast()) {
      // The kernel embeds the scope in bytes 2 and 3 of a link-local address.
      b[2] = b[3] = 0;
      a = base::Addr::From16(b);
      if (!zone.empty()) a = a.WithZone(std::string(zone));
    }
    return a;
  }
  return base::Addr();
}

std::vector<defaultRoute> parseDefaultRoutes(std::span<const uint8_t> dump, bool ipv6) {
  std::vector<defaultRoute> out;
  walkDump(dump, [&](const rtMsg& m) {
    // Routes bound to one interface's scope are left out, as they do not decide where ordinary
    // traffic goes.
    if ((m.flags & kRtfUp) && !(m.flags & (kRtfHost | kRtfIfscope)) && m.index != 0 &&
        isDefault(m, ipv6)) {
      out.push_back(defaultRoute{m.index, 0});
    }
    return true;
  });
  return out;
}

// Prefers an unscoped default route and ends the walk there; the first scoped one is the fallback.
// No value means no route on the interface, while an empty address inside means a route without an
// IP gateway.
std::optional<base::Addr> parseDefaultGateway(std::span<const uint8_t> dump, bool ipv6,
                                              int ifindex, std::string_view ifname) {
  std::optional<base::Addr> scoped;
  std::optional<base::Addr> found;
  walkDump(dump, [&](const rtMsg& m) {
    if (m.index != ifindex || !(m.flags & kRtfUp) || (m.flags & kRtfHost) || !isDefault(m, ipv6)) {
      return true;
    }
    base::Addr gw = sockaddrAddr(m.addrs[1], ifname);
    if (!(m.flags & kRtfIfscope)) {
      found = gw;
      return false;
    }
    if (!scoped) scoped = gw;
    return true;
  });
  return found ? found : scoped;
}

// The prefix must come in masked, since it is compared as it is. An index appears once per
// matching route, so duplicates are possible.
std::vector<int> routeIndexes(std::span<const uint8_t> dump, const base::Prefix& masked) {
  std::vector<int> out;
  const bool v6 = masked.addr().Is6();
  walkDump(dump, [&](const rtMsg& m) {
    if (!(m.flags & kRtfUp) || (m.flags & kRtfIfscope) || m.index == 0) return true;
    base::Addr dst = sockaddrAddr(m.addrs[0]);
    if (!dst.IsValid()) return true;
    int bits = 0;
    if (m.flags & kRtfHost) {
      bits = dst.BitLen();
    } else if (m.has(2)) {
      std::span<const uint8_t> nm = m.addrs[2];
      // The mask may be stored without its trailing zero bytes, so counting stops at its real end:
      // an IPv4 mask of 6 bytes ending in ff ff counts 16 bits. With neither host flag nor mask
      // the length stays 0.
      size_t from = v6 ? 8 : 4, to = std::min(nm.size(), v6 ? size_t{24} : size_t{8});
      for (size_t i = from; i < to; i++) bits += std::popcount(nm[i]);
    }
    if (dst == masked.addr() && bits == masked.Bits()) out.push_back(m.index);
    return true;
  });
  return out;
}

}  // namespace skiffgate::ifconfig
