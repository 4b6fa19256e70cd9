#pragma once
// The utun framing of macOS, as portable functions: the name-to-unit rule of the kernel control
// and the 4-byte protocol-family header that every datagram on a utun socket carries (big-endian
// AF_INET 2 or AF_INET6 30, as Darwin numbers them). The Apple device uses them; the tests pin
// them here byte for byte.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace skiffgate::tun {

inline constexpr size_t kUtunHeaderLen = 4;
inline constexpr size_t kMaxPacket = 65535;
inline constexpr uint32_t kDarwinAFInet = 2;
inline constexpr uint32_t kDarwinAFInet6 = 30;

// The kernel-control unit for a utun name: "utun" gives 0 (the kernel picks the next free unit),
// "utunN" gives N+1, with N decimal, below 2^31 and without a leading zero. Anything else:
// "tun: \"name\": name must be utun or utunN".
base::Result<uint32_t> utunUnit(std::string_view name);

// Writes the family header and the packet into out (at least packet.size() + 4 bytes) and
// returns the datagram's length. An empty packet gives 0 (nothing to send); errors:
// "tun: packet too large" above 65535 bytes, "tun: not an IPv4 or IPv6 packet" when the first
// nibble is neither 4 nor 6.
base::Result<size_t> utunFrame(std::span<const uint8_t> packet, std::span<uint8_t> out);

// Copies the packet behind the family header of a received datagram into buf, cut to buf's
// length; returns the bytes copied. A datagram under 4 bytes: "tun: short read". The family is
// not examined.
base::Result<size_t> utunUnframe(std::span<const uint8_t> datagram, std::span<uint8_t> buf);

}  // namespace skiffgate::tun
