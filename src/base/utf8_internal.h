#pragma once
// UTF-8 decoding with Go's rules (utf8.DecodeRuneInString): overlong forms, surrogates and runes
// above U+10FFFF are invalid, and an invalid or truncated sequence decodes as U+FFFD of width 1.

#include <cstddef>
#include <string_view>
#include <utility>

namespace skiffgate::base::utf8_internal {

inline constexpr char32_t kRuneError = 0xfffd;

// The first rune of s and its width in bytes; an empty s gives {kRuneError, 0}.
inline std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t(c0 & 0x1f) << 6 | (b(1) & 0x3f), 2};
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // E0 needs A0..BF next (no overlong form); ED needs 80..9F (no surrogates).
    if (c0 == 0xe0 && b(1) < 0xa0) return {kRuneError, 1};
    if (c0 == 0xed && b(1) > 0x9f) return {kRuneError, 1};
    return {char32_t(c0 & 0x0f) << 12 | char32_t(b(1) & 0x3f) << 6 | (b(2) & 0x3f), 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    // F0 needs 90..BF next (no overlong form); F4 needs 80..8F (nothing above U+10FFFF).
    if (c0 == 0xf0 && b(1) < 0x90) return {kRuneError, 1};
    if (c0 == 0xf4 && b(1) > 0x8f) return {kRuneError, 1};
    return {char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3f) << 12 | char32_t(b(2) & 0x3f) << 6 |
                (b(3) & 0x3f),
            4};
  }
  return {kRuneError, 1};
}

// Appends r as UTF-8 (r must be a valid rune).
template <typename Buf>
void AppendRune(Buf& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace skiffgate::base::utf8_internal
