#pragma once
// Texts printed the way Go prints them, for the places where the system's output must match
// Go byte for byte: %q quoting, %v of string lists, durations, RFC 3339 times, JSON strings,
// integer syntax with bases and underscores, and base64. Pure functions; thread-safe.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skiffgate::base {

// Go's strconv.Quote: double quotes around the text; printable UTF-8 kept as it is; \a \b \f \n
// \r \t \v, \" and \\; \xNN for control bytes and for bytes that are not valid UTF-8; \uNNNN
// and \UNNNNNNNN for other runes that are not printable.
std::string Quote(std::string_view s);
// fmt's %q of a []byte, which is the same text as Quote of its bytes.
std::string QuoteBytes(std::span<const uint8_t> b);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace skiffgate::base
