/*
 * Builds wire bytes for a scripted peer. Each capsule helper assembles its value in a local
 * buffer, then Capsule puts the type and the value's length in front. The results are plain byte
 * vectors, so Cat can join several into one stream and a test can cut or alter them.
 */
#pragma once
// Test helpers: capsules as a server sends them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/netip.h"
#include "capsule/capsule.h"

namespace skiffgate::client::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes Capsule(uint64_t type, std::span<const uint8_t> value) {
  Bytes out;
  base::AppendVarint(out, type);
  base::AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline void AppendAddr(Bytes& out, const base::Addr& a) {
  auto b = a.Bytes();
  out.push_back(a.Is4() ? 4 : 6);
  out.insert(out.end(), b.begin(), b.end());
}

inline Bytes AddressAssign(std::initializer_list<base::Prefix> prefixes) {
  Bytes v;
  for (const base::Prefix& p : prefixes) {
    // Request ID 0 marks an assignment that answers no particular request.
    base::AppendVarint(v, 0);
    AppendAddr(v, p.addr());
    v.push_back(static_cast<uint8_t>(p.Bits()));
  }
  return Capsule(capsule::kTypeAddressAssign, v);
}

inline Bytes RouteAdvertisement(std::initializer_list<capsule::RouteRange> routes) {
  Bytes v;
  for (const capsule::RouteRange& r : routes) {
    AppendAddr(v, r.StartIP);
    // The end address gets no version byte of its own, so both ends of a range must be of the same
    // family.
    auto e = r.EndIP.Bytes();
    v.insert(v.end(), e.begin(), e.end());
    v.push_back(r.IPProtocol);
  }
  return Capsule(capsule::kTypeRouteAdvertisement, v);
}

// One DNS configuration with one nameserver at the given IPv4 address and search domains.
inline Bytes DNSAssign(const base::Addr& server, std::initializer_list<const char*> search) {
  Bytes v;
  base::AppendVarint(v, 1);  // nameservers
  base::AppendU16(v, 1);     // priority
  // The count of IPv4 addresses. The address follows without a version byte, so server must be
  // IPv4.
  base::AppendVarint(v, 1);
  auto b = server.Bytes();
  v.insert(v.end(), b.begin(), b.end());
  base::AppendVarint(v, 0);  // IPv6 addresses
  base::AppendVarint(v, 0);  // authentication domain name
  base::AppendVarint(v, 0);  // service parameters
  base::AppendVarint(v, 0);  // internal domains
  base::AppendVarint(v, search.size());
  for (const char* s : search) {
    std::string_view d(s);
    base::AppendVarint(v, d.size());
    v.insert(v.end(), d.begin(), d.end());
  }
  return Capsule(capsule::kTypeDNSAssign, v);
}

// Context ID 0 stands for a whole IP packet; pass another to exercise other contexts.
inline Bytes Datagram(std::span<const uint8_t> pkt, uint64_t context = 0) {
  Bytes v;
  base::AppendVarint(v, context);
  v.insert(v.end(), pkt.begin(), pkt.end());
  return Capsule(capsule::kTypeDatagram, v);
}

// Protocol 0 in a route range means every IP protocol.
inline capsule::RouteRange AllIPv4() {
  return {base::MustParseAddr("0.0.0.0"), base::MustParseAddr("255.255.255.255"), 0};
}

// A packet of n bytes with recognisable contents.
inline Bytes Packet(size_t n, uint8_t seed = 0) {
  Bytes p(n);
  // The cast keeps the low 8 bits: with seed 0, byte 20 is 260 - 256 = 4.
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 13 + seed);
  // 0x45 reads as IPv4 with a 20-byte header; the other header fields stay plain pattern.
  if (n > 0) p[0] = 0x45;
  return p;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace skiffgate::client::testing
