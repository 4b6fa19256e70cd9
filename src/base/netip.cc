#include "base/netip.h"

#include <algorithm>
#include <cstring>

#include "base/gotext.h"

namespace skiffgate::base {

namespace {

// ParseAddr's error: `at` is the unparsed rest of the text where parsing stopped, if known.
Error parseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): ";
  text += msg;
  if (!at.empty()) {
    text += " (at " + Quote(at) + ")";
  }
  return Error::New(std::move(text));
}

// Parses the dotted quad in[off:end] into fields[0..3]; errors name the whole text `in`.
Error parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // val is the octet being read and pos the number of octets already stored. An octet is stored
  // when the dot after it is met, the last one after the loop.
  int val = 0;
  int pos = 0;
  int digLen = 0;  // digits in the current octet
  std::string_view s = in.substr(off, end - off);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone "0" is fine; in "01" the second digit finds digLen 1 and val 0 and is refused.
      if (digLen == 1 && val == 0) {
        return parseAddrError(in, "IPv4 field has octet with leading zero");
      }
      val = val * 10 + (c - '0');
      ++digLen;
      // Tested after each digit, so val cannot grow past 2559 (255 * 10 + 9) however long the
      // input is.
      if (val > 255) return parseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // ".1.2.3", "1.2.3." and "1..2.3"
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return parseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // A dot after the fourth octet, as in "1.2.3.4.5". This also keeps the store below inside
      // the four fields.
      if (pos == 3) return parseAddrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digLen = 0;
    } else {
      return parseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // "1.2.3" gets here with pos 2. A final dot was refused in the loop, so for four octets val
  // holds at least one digit.
  if (pos < 3) return parseAddrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return Error();
}

Result<Addr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> f{};
  RETURN_IF_ERROR(parseIPv4Fields(s, 0, s.size(), f.data()));
  return Addr::From4(f);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills ip from the left, group by group, and notes where "::" stood; at the end the groups after
// it are moved to the right edge. s is always the unread rest of the address without its zone,
// while in stays whole for the error texts.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  // The zone is split off first; an explicit empty zone is refused.
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return parseAddrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of the "::" in ip

  // A leading "::" is taken here because the loop expects every group to start with a digit. "::"
  // alone is complete and returns at once.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s = s.substr(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    // Reads one group; off ends up as its number of digits. A fifth digit is refused as soon as it
    // is met, so acc never holds more than 20 bits.
    for (; off < s.size(); ++off) {
      int v = hexVal(s[off]);
      if (v < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(v);
      if (off > 3) {
        return parseAddrError(in, "each group must have 4 or less digits", s);
      }
      if (acc > 0xffff) return parseAddrError(in, "IPv6 field has value >=2^16", s);
    }
    // Also catches a third colon: in "1:::2" the "::" is consumed and the group then starts with
    // ':'.
    if (off == 0) {
      return parseAddrError(in, "each colon-separated field must have at least one digit", s);
    }

    // A dot after the digits: an embedded IPv4 address in the last 32 bits.
    if (off < s.size() && s[off] == '.') {
      // Without "::", exactly six groups (12 bytes) must come before the dotted part. With it, the
      // dotted part may come earlier but must still fit into the 16 bytes.
      if (ellipsis < 0 && i != 12) {
        return parseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return parseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      RETURN_IF_ERROR(parseIPv4Fields(in, end - s.size(), end, ip.data() + i));
      // The quad took everything up to the zone; s is emptied so that the check for trailing text
      // passes.
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s = s.substr(off);
    if (s.empty()) break;

    if (s[0] != ':') return parseAddrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return parseAddrError(in, "colon must be followed by more characters", s);
    s = s.substr(1);

    if (s[0] == ':') {
      if (ellipsis >= 0) return parseAddrError(in, "multiple :: in address", s);
      // Only the position is noted; how many zeros it stands for is known once the rest has been
      // read.
      ellipsis = i;
      s = s.substr(1);
      // The address may end in "::", as in "1::", though not in a single colon.
      if (s.empty()) break;
    }
  }

  // Reached with text left when 16 bytes are full, as with the "9" of "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return parseAddrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return parseAddrError(in, "address string too short");
    // For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 2 and 3 move to 14 and 15, and bytes 2
    // to 13 become zero. Copying from the end backwards keeps overlapping bytes from being
    // overwritten before they are moved.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // "1:2:3:4::5:6:7:8" already fills all 16 bytes and leaves nothing for "::" to stand for.
    return parseAddrError(in, "the :: must expand to at least one field of zeros");
  }
  return Addr::From16(ip).WithZone(zone);
}

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

void appendIPv4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    appendDecimal(out, b[i]);
  }
}

// Copies the address bits, clearing every bit from `bits` on.
std::array<uint8_t, 16> maskBytes(const std::array<uint8_t, 16>& b, int bits) {
  std::array<uint8_t, 16> out = b;
  for (int i = 0; i < 16; ++i) {
    // The number of bits from this byte on that are kept. With bits = 20, bytes 0 and 1 stay
    // whole, byte 2 has keep 4 and is masked with 0xf0, and the later bytes become 0.
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    out[i] = keep <= 0 ? 0 : static_cast<uint8_t>(out[i] & (0xff << (8 - keep)));
  }
  return out;
}

// Go's Addr.Prefix: the prefix of ip's first `bits` bits, host bits cleared, zone dropped.
Prefix addrPrefix(const Addr& ip, int bits) {
  // Checked here so that bad arguments give an invalid Prefix.
  if (!ip.IsValid() || bits < 0 || bits > ip.BitLen()) return Prefix();
  return Prefix(ip, bits).Masked();
}

}  // namespace

// ---- Addr ----

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

bool Addr::FromSlice(std::span<const uint8_t> b, Addr& out) {
  if (b.size() == 4) {
    out = From4({b[0], b[1], b[2], b[3]});
    return true;
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    std::copy(b.begin(), b.end(), a.begin());
    out = From16(a);
    return true;
  }
  // Any other length also resets out, so no earlier value is left in it.
  out = Addr();
  return false;
}

Addr Addr::IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::WithZone(std::string zone) const {
  // Only IPv6 addresses carry a zone; for the others the request is ignored.
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::Unmap() const {
  // The result is built afresh as IPv4, so a zone on the mapped address is lost.
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::IsLoopback() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 127;
  if (ip.Is6()) return ip.b_ == IPv6Loopback().b_;
  return false;
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsLinkLocalUnicast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return ip.b_[0] == 169 && ip.b_[1] == 254;
  // fe80::/10 fixes ten bits, so the second byte may run from 0x80 to 0xbf.
  if (ip.Is6()) return ip.b_[0] == 0xfe && (ip.b_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsMulticast() const {
  Addr ip = Unmap();
  if (ip.Is4()) return (ip.b_[0] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.b_[0] == 0xff;
  return false;
}

bool Addr::IsPrivate() const {
  Addr ip = Unmap();
  if (ip.Is4()) {
    // The mask keeps the upper half of the second byte, so 172.16 to 172.31 match and 172.32 does
    // not.
    return ip.b_[0] == 10 || (ip.b_[0] == 172 && (ip.b_[1] & 0xf0) == 16) ||
           (ip.b_[0] == 192 && ip.b_[1] == 168);
  }
  // fc00::/7 leaves the lowest bit of the first byte open: both fc and fd match.
  if (ip.Is6()) return (ip.b_[0] & 0xfe) == 0xfc;
  return false;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (Is4()) return {b_[0], b_[1], b_[2], b_[3]};
  if (Is4In6()) return {b_[12], b_[13], b_[14], b_[15]};
  return {};
}

std::array<uint8_t, 16> Addr::As16() const {
  // IPv4 comes out in its mapped form, ::ffff:a.b.c.d, so As16 alone does not tell the two apart.
  if (Is4()) return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b_[0], b_[1], b_[2], b_[3]};
  if (Is6()) return b_;
  return {};
}

std::span<const uint8_t> Addr::Bytes() const {
  // A view into this object, valid only as long as the address itself lives.
  return std::span<const uint8_t>(b_.data(), bits_ / 8);
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (++a.b_[i] != 0) return a;
  }
  return Addr();  // wrapped past the last address of the family
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (a.b_[i]-- != 0) return a;
  }
  return Addr();  // wrapped below the first address of the family
}

std::string Addr::String() const {
  std::string out;
  if (!IsValid()) return "invalid IP";
  if (Is4()) {
    appendIPv4(out, b_.data());
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendIPv4(out, b_.data() + 12);
  } else {
    // RFC 5952: the first longest run of two or more zero groups becomes "::".
    auto group = [&](int i) { return static_cast<unsigned>(b_[2 * i] << 8 | b_[2 * i + 1]); };
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equally long runs. In 1:0:0:2:0:0:0:3 the run of
      // two at group 1 gives way to the run of three at group 4, printed as 1:0:0:2::3.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the group after the run, which is printed in this same pass without a further
        // colon, since "::" already separates it. A run that reaches the end prints nothing more,
        // as in "1::".
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      char buf[8];
      int n = snprintf(buf, sizeof buf, "%x", group(i));
      out.append(buf, static_cast<size_t>(n));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

int Addr::Compare(const Addr& o) const {
  // IPv4 sorts before IPv6. The bytes are in network order, so memcmp gives the numeric order, and
  // the zone decides only between equal addresses.
  if (bits_ != o.bits_) return bits_ < o.bits_ ? -1 : 1;
  if (int c = std::memcmp(b_.data(), o.b_.data(), bits_ / 8); c != 0) return c < 0 ? -1 : 1;
  if (Is6()) {
    if (int c = zone_.compare(o.zone_); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': return parseIPv4(s);
      case ':': return parseIPv6(s);
      // A zone with no address before it was meant to be IPv6.
      case '%': return parseAddrError(s, "missing IPv6 address");
      default: break;
    }
  }
  return parseAddrError(s, "unable to parse IP");
}

// The reason of a failure is dropped: bad text gives an invalid Addr, not an abort.
Addr MustParseAddr(std::string_view s) { return ParseAddr(s).value_or(Addr()); }

// ---- Prefix ----

Prefix::Prefix(const Addr& addr, int bits) {
  // Bad arguments leave the prefix at its default, invalid state. Host bits are kept as given;
  // Masked clears them.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return;
  addr_ = addr.WithZone("");
  bits_ = bits;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  Prefix p;
  p.addr_ = addr_;
  p.addr_.b_ = maskBytes(addr_.b_, bits_);
  p.bits_ = bits_;
  return p;
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.Zone().empty() || !a.IsValid() || a.BitLen() != addr_.BitLen()) return false;
  // The first bits_ bits, as maskBytes counts them, compared in place: this runs for every
  // packet the engine admits.
  const size_t full = static_cast<size_t>(bits_) / 8;
  if (std::memcmp(a.b_.data(), addr_.b_.data(), full) != 0) return false;
  const int rest = bits_ % 8;
  if (rest == 0) return true;
  const auto m = static_cast<uint8_t>(0xff << (8 - rest));
  return ((a.b_[full] ^ addr_.b_[full]) & m) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int minBits = std::min(bits_, o.bits_);
  if (minBits == 0) return true;
  Prefix a = addrPrefix(addr_, minBits);
  Prefix b = addrPrefix(o.addr_, minBits);
  if (!a.IsValid() || !b.IsValid()) return false;
  return a.addr_ == b.addr_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

int Prefix::Compare(const Prefix& o) const {
  if (IsValid() != o.IsValid()) return IsValid() ? 1 : -1;
  if (int c = addr_.BitLen() - o.addr_.BitLen(); c != 0) return c < 0 ? -1 : 1;
  if (int c = Masked().addr_.Compare(o.Masked().addr_); c != 0) return c;
  if (bits_ != o.bits_) return bits_ < o.bits_ ? -1 : 1;
  return addr_.Compare(o.addr_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return Error::New("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  Result<Addr> ip = ParseAddr(s.substr(0, slash));
  if (!ip.ok()) return fail(ip.error().text());
  if (ip->Is6() && !ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  // Only plain decimal: no sign, no leading zeros.
  std::string_view bitsStr = s.substr(slash + 1);
  std::string bad = "bad bits after slash: " + Quote(bitsStr);
  if (bitsStr.empty()) return fail(bad);
  // "0" alone passes; "08" and "+8" are refused here.
  if (bitsStr.size() > 1 && (bitsStr[0] < '1' || bitsStr[0] > '9')) return fail(bad);
  // Go reads the length as a 64-bit int: beyond that it is a bad length, below it merely out
  // of range.
  constexpr uint64_t kMaxInt = (uint64_t{1} << 63) - 1;
  uint64_t bits = 0;
  for (char c : bitsStr) {
    if (c < '0' || c > '9') return fail(bad);
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so bits * 10 + d never exceeds kMaxInt and cannot wrap round to a
    // small length that looks valid.
    if (bits > (kMaxInt - d) / 10) return fail(bad);
    bits = bits * 10 + d;
  }
  if (bits > static_cast<uint64_t>(ip->BitLen())) return fail("prefix length out of range");
  return Prefix(*ip, static_cast<int>(bits));
}

Prefix MustParsePrefix(std::string_view s) { return ParsePrefix(s).value_or(Prefix()); }

// ---- AddrPort ----

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon separates the port, also for IPv6: "[::1]:80" gives "[::1]" and "80".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return Error::New("no IP");
  if (port.empty()) return Error::New("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Error::New("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint32_t p = 0;
  for (char c : port) {
    // The assignment inside the condition checks the limit after each digit, so p stays below
    // 655360 and cannot overflow. Leading zeros are accepted: "0080" is port 80.
    if (c < '0' || c > '9' || (p = p * 10 + static_cast<uint32_t>(c - '0')) > 0xffff) {
      return Error::New("invalid port " + Quote(port) + " parsing " + Quote(s));
    }
  }
  ASSIGN_OR_RETURN(Addr a, ParseAddr(ip));
  // The family is known only after parsing, so brackets are matched against it here. "::1:80"
  // splits into "::1" and "80" and is then refused for its missing brackets.
  if (v6 && a.Is4()) {
    return Error::New("invalid ip:port " + Quote(s) +
                      ", square brackets can only be used with IPv6 addresses");
  }
  if (!v6 && a.Is6()) {
    return Error::New("invalid ip:port " + Quote(s) +
                      ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(std::move(a), static_cast<uint16_t>(p));
}

}  // namespace skiffgate::base

size_t std::hash<skiffgate::base::Addr>::operator()(const skiffgate::base::Addr& a) const noexcept {
  // FNV-1a over the family, the address bytes and the zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint8_t byte) {
    h ^= byte;
    h *= 1099511628211ull;
  };
  // The hash covers the same three things that Compare looks at. The family goes in first and fits
  // one byte, being at most 128.
  mix(static_cast<uint8_t>(a.BitLen()));
  for (uint8_t b : a.Bytes()) mix(b);
  for (char c : a.Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}

size_t std::hash<skiffgate::base::Prefix>::operator()(
    const skiffgate::base::Prefix& p) const noexcept {
  size_t h = std::hash<skiffgate::base::Addr>()(p.addr());
  return h ^ (static_cast<size_t>(p.Bits() + 1) * 0x9e3779b97f4a7c15ull);
}
