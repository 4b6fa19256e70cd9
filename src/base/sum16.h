#pragma once

// The Internet checksum's sum (RFC 1071), word at a time: the checksum of every packet the
// data path splits, and of every segment the direct stack takes in, goes through it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace skiffgate::base {

// The one's complement sum of n bytes at src as big-endian 16-bit words, folded to 16 bits; with
// kCopy the bytes are copied to dst on the way, so that a packet's payload is read once for its
// copy and its checksum. Words are added in the host's order and swapped once at the end: the
// one's complement sum commutes with swapping bytes (RFC 1071, 2.(B)). 32-bit words summed into
// four 64-bit accumulators need no carry handling for anything below 2^32 words, and the four
// sums are independent, so the loop runs several words per cycle; folding the carries back in at
// the end makes it the one's complement sum of the 16-bit words.
template <bool kCopy>
inline uint32_t SumWords(uint8_t* dst, const uint8_t* src, size_t n) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, src, 16);
    if constexpr (kCopy) {
      std::memcpy(dst, w, 16);
      dst += 16;
    }
    s0 += w[0];
    s1 += w[1];
    s2 += w[2];
    s3 += w[3];
    src += 16;
    n -= 16;
  }
  uint64_t acc = s0 + s1 + s2 + s3;
  // The tail, at most 15 bytes, goes through a zeroed block: the missing low byte of an odd
  // last word is the zero a big-endian word would have there.
  if (n > 0) {
    uint8_t last[16] = {};
    std::memcpy(last, src, n);
    if constexpr (kCopy) std::memcpy(dst, last, n);
    uint32_t w[4];
    std::memcpy(w, last, 16);
    acc += uint64_t{w[0]} + w[1] + w[2] + w[3];
  }
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffffffff) + (acc >> 32);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  acc = (acc & 0xffff) + (acc >> 16);
  auto s = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) {
    s = static_cast<uint16_t>(s >> 8 | s << 8);
  }
  return s;
}

}  // namespace skiffgate::base
