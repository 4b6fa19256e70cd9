#include "base/gotext.h"

#include <algorithm>
#include <array>

#include "base/utf8_internal.h"

namespace skiffgate::base {

namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

constexpr RuneRange kPrintRanges[] = {
#include "base/unicode_print.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xf];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8_internal::DecodeRune(s.substr(i));
    if (width == 1 && r == utf8_internal::kRuneError) {
      // A byte that does not start valid UTF-8 is shown as it is.
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7f) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
  }
  out += '"';
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  auto it = std::upper_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.first; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->last;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteBytes(std::span<const uint8_t> b) {
  return Quote(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace skiffgate::base
