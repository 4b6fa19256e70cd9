/*
 * Stateless conversions between IP packets and utun datagrams, plus the mapping from an interface
 * name to its unit; bad input comes back as an error before any output byte is written.
 */
#include <cstring>

#include "base/bytes.h"
#include "base/gotext.h"
#include "tun/utun_internal.h"

namespace skiffgate::tun {

base::Result<uint32_t> utunUnit(std::string_view name) {
  auto refuse = [&] {
    return base::Errorf("tun: {}: name must be utun or utunN", base::Quote(name));
  };
  if (name.size() < 4 || name.substr(0, 4) != "utun") return refuse();
  std::string_view digits = name.substr(4);
  if (digits.empty()) return uint32_t{0};
  // A lone "0" passes, so "utun0" gives 1, while "utun03" is refused; each numbered unit thus has
  // a single spelling.
  if (digits.size() > 1 && digits[0] == '0') return refuse();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse();
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps n at or below 0x7fffffff before the next multiplication, so a
    // long digit string is refused before the 64-bit value can wrap.
    if (n > 0x7fffffff) return refuse();
  }
  return static_cast<uint32_t>(n + 1);
}

base::Result<size_t> utunFrame(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (packet.empty()) return size_t{0};
  if (packet.size() > kMaxPacket) return base::Error::New("tun: packet too large");
  uint32_t family;
  switch (packet[0] >> 4) {
    case 4:
      family = kDarwinAFInet;
      break;
    case 6:
      family = kDarwinAFInet6;
      break;
    default:
      return base::Error::New("tun: not an IPv4 or IPv6 packet");
  }
  if (out.size() < packet.size() + kUtunHeaderLen) {
    return base::Error::New("tun: frame buffer too small");
  }
  base::StoreU32(out.data(), family);
  std::memcpy(out.data() + kUtunHeaderLen, packet.data(), packet.size());
  return packet.size() + kUtunHeaderLen;
}

base::Result<size_t> utunUnframe(std::span<const uint8_t> datagram, std::span<uint8_t> buf) {
  if (datagram.size() < kUtunHeaderLen) return base::Error::New("tun: short read");
  size_t n = std::min(datagram.size() - kUtunHeaderLen, buf.size());
  // n is 0 for a bare header or an empty buf; memcpy must not be given a null pointer even for
  // zero bytes.
  if (n > 0) std::memcpy(buf.data(), datagram.data() + kUtunHeaderLen, n);
  return n;
}

}  // namespace skiffgate::tun
