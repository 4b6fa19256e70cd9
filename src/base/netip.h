#pragma once
// IP addresses, prefixes and address-port pairs as values, after Go's net/netip: a family
// (IPv4 or IPv6, or invalid for the zero value), an optional zone on IPv6, IPv4-mapped IPv6
// forms kept distinct until Unmap, and text forms that match Go's byte for byte (IPv6 per
// RFC 5952: compressed, lower case; mapped addresses as ::ffff:1.2.3.4). Parsing is as strict as
// Go's: no leading zeros in IPv4 octets, zones only on IPv6, at most four hex digits per group.
// All types are small trivially-copyable-ish values (Addr holds its zone as a std::string).

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace skiffgate::base {

class Addr {
 public:
  Addr() = default;  // invalid: IsValid() false, text "invalid IP"

  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);
  // 4 bytes give IPv4, 16 give IPv6; any other length gives the invalid address and false.
  static bool FromSlice(std::span<const uint8_t> b, Addr& out);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;  // an IPv6 address of the form ::ffff:a.b.c.d
  int BitLen() const { return bits_; }  // 32, 128, or 0 when invalid
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;  // no effect on IPv4 or invalid

  // The IPv4 address for an IPv4-mapped IPv6 address; otherwise the address itself.
  Addr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  bool IsPrivate() const;

  std::array<uint8_t, 4> As4() const;    // IPv4 or IPv4-mapped; zeros otherwise
  std::array<uint8_t, 16> As16() const;  // IPv4 as its mapped form
  // The address bytes: 4 for IPv4, 16 for IPv6, none when invalid. Valid while this Addr lives.
  std::span<const uint8_t> Bytes() const;

  // Next and previous address; invalid past the end of the family.
  Addr Next() const;
  Addr Prev() const;

  // Go's Addr.String: "invalid IP" for the zero value.
  std::string String() const;

  // Ordering as Go's Addr.Compare: by bit length, then bytes, then zone.
  int Compare(const Addr& o) const;
  bool operator==(const Addr& o) const { return Compare(o) == 0; }
  bool operator<(const Addr& o) const { return Compare(o) < 0; }

  // Bit i (0 is the most significant) of the address.
  bool Bit(int i) const { return (b_[i / 8] >> (7 - i % 8)) & 1; }

 private:
  friend class Prefix;
  std::array<uint8_t, 16> b_{};  // IPv4 uses the first four bytes
  uint8_t bits_ = 0;             // 0 invalid, 32, 128
  std::string zone_;
};

// Go's netip.ParseAddr, with its error texts (e.g. ParseAddr("1.2.3"): "ParseAddr(\"1.2.3\"):
// IPv4 address too short").
Result<Addr> ParseAddr(std::string_view s);
// The same, for addresses known to be good (tests and constants); an invalid text gives Addr().
Addr MustParseAddr(std::string_view s);

class Prefix {
 public:
  Prefix() = default;  // invalid: bits -1, text "invalid Prefix"
  // A prefix of this address and length; a length out of range gives an invalid prefix. The
  // zone is dropped. Host bits are kept (see Masked).
  Prefix(const Addr& addr, int bits);

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return bits_ >= 0; }
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const Addr& a) const;  // false across families; a zoned address is never contained
  bool Overlaps(const Prefix& o) const;
  std::string String() const;  // "invalid Prefix" for the zero value

  // Order: family, then masked address, then length (shorter first), then the unmasked address.
  int Compare(const Prefix& o) const;
  bool operator==(const Prefix& o) const { return addr_ == o.addr_ && bits_ == o.bits_; }
  bool operator<(const Prefix& o) const { return Compare(o) < 0; }

 private:
  Addr addr_;
  int bits_ = -1;
};

// Go's netip.ParsePrefix, with its error texts; zones are refused.
Result<Prefix> ParsePrefix(std::string_view s);
Prefix MustParsePrefix(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80", "[2001:db8::1]:443", "[fe80::1%eth0]:53"; "invalid AddrPort" when invalid.
  std::string String() const;
  bool operator==(const AddrPort& o) const { return addr_ == o.addr_ && port_ == o.port_; }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Go's netip.ParseAddrPort.
Result<AddrPort> ParseAddrPort(std::string_view s);

}  // namespace skiffgate::base

template <>
struct std::hash<skiffgate::base::Addr> {
  size_t operator()(const skiffgate::base::Addr& a) const noexcept;
};
template <>
struct std::hash<skiffgate::base::Prefix> {
  size_t operator()(const skiffgate::base::Prefix& p) const noexcept;
};
