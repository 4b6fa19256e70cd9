#pragma once
// Texts printed the way Go prints them, for the places where the system's output must match
// Go byte for byte: %q quoting, %v of string lists, durations, RFC 3339 times, JSON strings,
// integer syntax with bases and underscores, and base64. Pure functions; thread-safe.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace skiffgate::base {

// Go's strconv.Quote: double quotes around the text; printable UTF-8 kept as it is; \a \b \f \n
// \r \t \v, \" and \\; \xNN for control bytes and for bytes that are not valid UTF-8; \uNNNN
// and \UNNNNNNNN for other runes that are not printable.
std::string Quote(std::string_view s);
// fmt's %q of a []byte, which is the same text as Quote of its bytes.
std::string QuoteBytes(std::span<const uint8_t> b);

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// %v of a []string: "[a b]"; an empty or missing list is "[]".
std::string FormatList(const std::vector<std::string>& items);
// %q of a []string: "[\"a\" \"b\"]".
std::string QuoteList(const std::vector<std::string>& items);

// Go's time.Duration.String: "1h2m3.5s", "1.5ms", "1µs" (U+00B5), "0s".
std::string FormatDuration(int64_t nanoseconds);
inline std::string FormatDuration(std::chrono::nanoseconds d) { return FormatDuration(d.count()); }

// Go's time.RFC3339Nano layout, shown at a fixed offset east of UTC:
// "2024-03-05T11:37:08.123+05:30". The fraction loses its trailing zeros (and its dot when it is
// zero); offset 0 is "Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds = 0);
// The same for an instant given as Unix seconds and nanoseconds (0..999999999), which reaches
// further than system_clock (Go's zero time is 0001-01-01T00:00:00Z).
std::string FormatRFC3339Nano(int64_t unix_seconds, int32_t nanos, int utc_offset_seconds = 0);
// Go's time.RFC3339 layout: the same without the fraction.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int utc_offset_seconds = 0);
std::string FormatRFC3339(int64_t unix_seconds, int utc_offset_seconds = 0);

// A JSON string as Go's json.Marshal writes it, quotes included: <, > and & as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped; control bytes as \b \f \n \r \t or \u00XX; bytes that are
// not valid UTF-8 become \ufffd.
std::string MarshalJSONString(std::string_view s);
// The same as a json.Encoder with SetEscapeHTML(false) writes it (without Encode's newline).
std::string MarshalJSONStringNoHTMLEscape(std::string_view s);
// Appending form of both.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html);

// strconv's error causes, recognisable with Is through the returned errors.
inline const Error ErrSyntax = NewSentinel("invalid syntax");
inline const Error ErrRange = NewSentinel("value out of range");

// Go's strconv.ParseUint(s, 0, bit_size): decimal, "0x"/"0o"/"0b" prefixes in either case, a
// leading "0" for octal, and underscores between digits. No sign and no spaces. Errors read
// `strconv.ParseUint: parsing "4294967296": value out of range` and wrap ErrSyntax or ErrRange.
// bit_size 0 means 64.
Result<uint64_t> ParseUint(std::string_view s, int bit_size);
// Go's strconv.Atoi: an optional sign and decimal digits, within int64.
Result<int64_t> Atoi(std::string_view s);

// Standard base64 with padding (RFC 4648 section 4), as Go's base64.StdEncoding.
std::string Base64Encode(std::span<const uint8_t> b);
std::string Base64Encode(std::string_view s);
// Go's DecodeString: CR and LF are ignored anywhere; other bad input fails with "illegal base64
// data at input byte N".
Result<std::vector<uint8_t>> Base64Decode(std::string_view s);
// The same, leaving in `out` what was decoded before an error, as Go returns it.
Error Base64DecodeInto(std::string_view s, std::vector<uint8_t>& out);

}  // namespace skiffgate::base
