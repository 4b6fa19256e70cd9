#pragma once
// Byte strings for the encoder and parser tests, written as hex with blanks and "#" comments.

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

namespace skiffgate::base {

// Hex with blanks, line breaks and "#" comments to the end of the line.
inline std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  bool comment = false;
  for (char c : s) {
    if (c == '\n') comment = false;
    if (comment) continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace skiffgate::base
