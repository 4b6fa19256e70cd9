/*
 * Converts between values and text in the forms Go's standard library uses: quoted strings,
 * durations, RFC 3339 times, JSON strings, integers and base64. The functions hold no state beyond
 * constant tables. String writers append to a buffer given by the caller, and the public functions
 * wrap them to return a new string. Parsers report failure through Error or Result, and integer
 * errors pass their input through the same quoting code that Quote uses. Times are first reduced
 * to whole seconds plus a non-negative fraction, which the shared formatter relies on.
 */
#include "base/gotext.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/utf8_internal.h"

namespace skiffgate::base {

namespace {

// Both ends are inclusive.
struct RuneRange {
  char32_t first;
  char32_t last;
};

// Must stay sorted by `first` and without overlaps, because IsPrint searches it by bisection.
constexpr RuneRange kPrintRanges[] = {
#include "base/unicode_print.inc"
};

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, padding with zeros and dropping higher bits: 0x1f
// with 4 digits gives "001f".
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xf];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, width] = utf8_internal::DecodeRune(s.substr(i));
    // The width check separates a broken byte from a real U+FFFD in the input, which decodes to
    // the same rune but is three bytes long.
    if (width == 1 && r == utf8_internal::kRuneError) {
      // A byte that does not start valid UTF-8 is shown as it is.
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, width);
    i += width;
    // Tested before IsPrint, since both characters are printable and would otherwise be copied
    // without their backslash.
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
  // Finds the first range that starts after r, so the range just before it is the only one that
  // can hold r. If there is none before it, r lies below the whole table.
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

// Items are not escaped, so {"a b", "c"} and {"a", "b", "c"} both give "[a b c]". QuoteList keeps
// the boundaries visible. An empty list gives "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    AppendQuoted(out, items[i]);
  }
  out += ']';
  return out;
}

// ---- durations ----

namespace {

// Writes the fraction of v / 10^prec (".12345", trailing zeros and a bare dot left out) in front
// of buf[w], returning the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits come lowest first, so `print` stays false through the trailing zeros and then stays
    // true. With v = 1500000 and prec = 6 five zeros are skipped, ".5" is written and v ends as 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes backwards from buf[w] and returns the new start. The caller must leave enough room in
// front.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so the digit is put here.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
  // Filled from the end, because the smallest unit is worked out first. The longest text,
  // "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  bool neg = nanoseconds < 0;
  // The magnitude as unsigned, which also holds the most negative value.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    // Below a second the unit shrinks so that a non-zero value keeps a leading digit.
    int prec = 0;
    buf[--w] = 's';
    // Without this return zero would fall into the nanosecond branch and read "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes go in last byte first, since the buffer grows towards its front.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    // fmtFrac takes u by reference and leaves the whole part in it for fmtInt: 1500 with prec 3
    // gives ".5" and then "1", so the result is "1.5µs".
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From here u counts whole seconds. For 3661500000000 ns it is 3661 after ".5" is written, and
    // the steps below give "1h1m1.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);  // seconds
    u /= 60;
    // Leading units that are zero are left out, but zeros below a larger unit stay: one hour is
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// ---- times ----

namespace {

// Month and day count from 1; the year can be zero or negative.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The proleptic Gregorian date and time of a count of seconds since 1970-01-01T00:00:00.
Civil civilFromUnix(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 are moved back one day to keep the time
  // of day non-negative. For -1 the day becomes -1 and rem 86399, which is 23:59:59 on the day
  // before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days to civil date, counting in 400-year eras that start on March 1st.
  int64_t z = days + 719468;
  // The subtraction makes the division round down for negative z, which keeps doe in its range.
  // For secs = 0, z is 719468, era 4 and doe 135080, which leads to yoe 369, doy 306 and mp 10:
  // January 1st, 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;                                      // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
  // Counting months from March puts the leap day at the end of the year, so one formula serves all
  // month lengths.
  int64_t mp = (5 * doy + 2) / 153;                                    // [0, 11]
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, so they need one more.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// The width is a minimum: a year of five digits is written in full.
void appendPadded(std::string& out, int64_t v, int width) {
  // Go pads the magnitude and puts the sign in front: year -1 is "-0001".
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) out += '-';
  std::string digits = std::to_string(u);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Expects nanos in [0, 1e9); the callers bring it into that range.
std::string formatRFC3339(int64_t unix_seconds, int32_t nanos, int offset, bool with_nanos) {
  // The offset is added before the split into fields, so the printed date and time are local to it
  // and can fall on another day than in UTC.
  Civil c = civilFromUnix(unix_seconds + offset);
  std::string out;
  out.reserve(36);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  // The nine digits are filled from the right and trailing zeros are then cut: 1200 gives
  // ".0000012". Zero writes no point at all.
  if (with_nanos && nanos > 0) {
    char frac[9];
    for (int i = 8, v = nanos; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    std::string_view f(frac, 9);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    // Seconds of the offset are cut from the suffix, though they still shift the printed time.
    // 19800 gives "+05:30" and -12600 gives "-03:30"; the sign is removed before the division so
    // that it appears just once.
    int minutes = offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    appendPadded(out, minutes / 60, 2);
    out += ':';
    appendPadded(out, minutes % 60, 2);
  }
  return out;
}

// Unix seconds and nanoseconds of a system_clock instant, with the nanoseconds in [0, 1e9).
std::pair<int64_t, int32_t> splitTime(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Rounds down for instants before 1970: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {secs, static_cast<int32_t>(rem)};
}

}  // namespace

std::string FormatRFC3339Nano(int64_t unix_seconds, int32_t nanos, int utc_offset_seconds) {
  // Nanoseconds outside one second carry into the seconds.
  unix_seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder takes the sign of nanos, so a negative one borrows a second: (10, -1) becomes
  // (9, 999999999).
  if (nanos < 0) {
    nanos += 1000000000;
    --unix_seconds;
  }
  return formatRFC3339(unix_seconds, nanos, utc_offset_seconds, true);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  auto [secs, nanos] = splitTime(t);
  return formatRFC3339(secs, nanos, utc_offset_seconds, true);
}

std::string FormatRFC3339(int64_t unix_seconds, int utc_offset_seconds) {
  return formatRFC3339(unix_seconds, 0, utc_offset_seconds, false);
}

// The fraction is dropped toward the past, not toward zero: half a second before the epoch prints
// 1969-12-31T23:59:59Z in UTC.
std::string FormatRFC3339(std::chrono::system_clock::time_point t, int utc_offset_seconds) {
  return formatRFC3339(splitTime(t).first, 0, utc_offset_seconds, false);
}

// ---- JSON strings ----

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Bytes from start up to i need no escape and are not yet copied. Each escape first flushes that
  // run and then moves start past the escaped character.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      bool safe = b >= 0x20 && b != '"' && b != '\\' &&
                  !(escape_html && (b == '<' || b == '>' || b == '&'));
      if (safe) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          AppendHex(out, b, 2);
      }
      start = ++i;
      continue;
    }
    auto [r, width] = utf8_internal::DecodeRune(s.substr(i));
    if (width == 1 && r == utf8_internal::kRuneError) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += "\\u";
      AppendHex(out, r, 4);
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  // Copies the last run, which is the whole string when nothing needed an escape.
  out.append(s.substr(start));
  out += '"';
}

// Escapes <, > and & too, so the result can be embedded in HTML.
std::string MarshalJSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s, true);
  return out;
}

std::string MarshalJSONStringNoHTMLEscape(std::string_view s) {
  std::string out;
  AppendJSONString(out, s, false);
  return out;
}

// ---- integers ----

namespace {

// Keeps the cause wrapped, not just its text, because Atoi tells range errors from syntax errors
// with Is.
Error numError(std::string_view fn, std::string_view num, const Error& cause) {
  return Error::Wrap("strconv." + std::string(fn) + ": parsing " + Quote(num) + ": " + cause.text(),
                     cause);
}

// Sets the bit that separates the ASCII cases. It garbles some other characters, but none of them
// lands on a letter, so comparing the result with letters is exact.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Go's rule for underscores in a number with base prefix 0: each one sits between digits (the
// base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit is what allows "0x_ff".
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Digits too large for the base are not noticed here; parseUint has already refused them.
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses an underscore at the start or after another one, as in "_1" and "1__0". The final
      // return refuses one at the end.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's ParseUint for base 0 (prefixes and underscores) or 10; on a range error `out` is the
// largest value of the size, as Go returns it.
Error parseUint(std::string_view fn, std::string_view s0, bool base0, int bit_size, uint64_t& out) {
  // A syntax error leaves the result at 0; just a range error sets it to the maximum.
  out = 0;
  if (s0.empty()) return numError(fn, s0, ErrSyntax);
  if (bit_size == 0) bit_size = 64;
  if (bit_size < 0 || bit_size > 64) {
    return Error::New("strconv." + std::string(fn) + ": parsing " + Quote(s0) +
                      ": invalid bit size " + std::to_string(bit_size));
  }
  std::string_view s = s0;
  unsigned base = 10;
  if (base0 && s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
    // branch, where "x" fails as a digit. A lone "0" ends up there too, with no digits left, and
    // gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 it is 2^60.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  // Handled apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t maxVal = bit_size == 64 ? std::numeric_limits<uint64_t>::max()
                                         : (uint64_t{1} << bit_size) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped now and their places checked at the end. In plain decimal they fall
    // through to the syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return numError(fn, s0, ErrSyntax);
    }
    if (d >= base) return numError(fn, s0, ErrSyntax);
    // Overflow returns at once, so a long number followed by junk is a range error, not a syntax
    // error.
    if (n >= cutoff) {
      out = maxVal;
      return numError(fn, s0, ErrRange);
    }
    n *= base;
    uint64_t n1 = n + d;
    // The first test catches wrap-around of the addition, the second a smaller bit size: "256"
    // with 8 bits reaches 250 + 6, above 255.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return numError(fn, s0, ErrRange);
    }
    n = n1;
  }
  // Checked on the full input, since the rule depends on the prefix already removed from s.
  if (underscores && !underscoreOK(s0)) return numError(fn, s0, ErrSyntax);
  out = n;
  return Error();
}

}  // namespace

// On a range error the caller gets the error alone; the maximum stored in v is not passed on.
Result<uint64_t> ParseUint(std::string_view s, int bit_size) {
  uint64_t v = 0;
  RETURN_IF_ERROR(parseUint("ParseUint", s, true, bit_size, v));
  return v;
}

// Decimal only: "010" is 10, while "0x10" and "1_0" are syntax errors. One leading sign is
// accepted.
Result<int64_t> Atoi(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return numError("Atoi", s0, ErrSyntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return numError("Atoi", s0, ErrSyntax);
  }
  uint64_t un = 0;
  Error err = parseUint("Atoi", s, false, 64, un);
  if (err) {
    // The text names the whole input, sign included.
    return numError("Atoi", s0, Is(err, ErrRange) ? ErrRange : ErrSyntax);
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted and the same number
  // without its sign is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un >= kCutoff) return numError("Atoi", s0, ErrRange);
  if (neg && un > kCutoff) return numError("Atoi", s0, ErrRange);
  // Negated while still unsigned, because negating the lowest int64_t as a signed value would
  // overflow.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

// ---- base64 ----

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet, built at compile time. 0xff marks a character outside it, which
// can't clash with the values 0 to 63.
constexpr std::array<uint8_t, 256> kBase64Decode = [] {
  std::array<uint8_t, 256> m{};
  m.fill(0xff);
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
  return m;
}();

Error corruptInput(size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes one quantum of up to four characters starting at src[si], skipping CR and LF, and
// appends its bytes; si moves past what was read. The bytes are appended even when the quantum
// is followed by trailing garbage, as Go does.
Error decodeQuantum(std::string_view src, size_t& si, std::vector<uint8_t>& out, bool& done) {
  // Zeroed so that missing characters of a short quantum add no bits.
  uint8_t dbuf[4] = {};
  size_t dlen = 4;
  Error err;
  for (size_t j = 0; j < 4; ++j) {
    if (si == src.size()) {
      // Running out of input between quanta is a normal end; inside one it is an error. With no
      // line breaks skipped, si - j is where the quantum began, so "QUI" reports byte 0.
      if (j == 0) {
        done = true;
        return Error();
      }
      return corruptInput(si - j);  // padding is required
    }
    unsigned char in = static_cast<unsigned char>(src[si++]);
    if (uint8_t v = kBase64Decode[in]; v != 0xff) {
      dbuf[j] = v;
      continue;
    }
    if (in == '\n' || in == '\r') {
      // Cancels the loop's increment, so a line break takes no place in the quantum. At j = 0 the
      // unsigned value wraps and the increment brings it back to 0.
      --j;
      continue;
    }
    if (in != '=') return corruptInput(si - 1);
    // Padding: it ends the input.
    if (j < 2) return corruptInput(si - 1);
    // Two characters need two padding signs, possibly with line breaks between them; three
    // characters need just the one already read.
    if (j == 2) {
      // "==" is expected; the first "=" is read.
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
      if (si == src.size()) return corruptInput(src.size());
      if (src[si] != '=') return corruptInput(si - 1);
      ++si;
    }
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
    if (si < src.size()) err = corruptInput(si);  // trailing garbage
    dlen = j;
    done = true;
    break;
  }
  uint32_t val =
      uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
  uint8_t bytes[3] = {static_cast<uint8_t>(val >> 16), static_cast<uint8_t>(val >> 8),
                      static_cast<uint8_t>(val)};
  // Two, three or four characters carry one, two or three bytes. "QQ==" has the values 16 and 16,
  // so val is 0x410000 and the single byte 0x41 is appended.
  out.insert(out.end(), bytes, bytes + (dlen - 1));
  return err;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> b) {
  std::string out;
  // Rounded up to whole groups, since padding fills the last one.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = uint32_t{b[i]} << 16 | uint32_t{b[i + 1]} << 8 | b[i + 2];
    out += kBase64Alphabet[v >> 18 & 0x3f];
    out += kBase64Alphabet[v >> 12 & 0x3f];
    out += kBase64Alphabet[v >> 6 & 0x3f];
    out += kBase64Alphabet[v & 0x3f];
  }
  size_t rest = b.size() - i;
  // One leftover byte gives two characters and "==", two give three characters and "=". The byte
  // 0x41 becomes "QQ==".
  if (rest > 0) {
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out += kBase64Alphabet[v >> 18 & 0x3f];
    out += kBase64Alphabet[v >> 12 & 0x3f];
    out += rest == 2 ? kBase64Alphabet[v >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

std::string Base64Encode(std::string_view s) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Replaces the contents of out. On an error the bytes decoded so far remain in it, unlike
// Base64Decode, which then returns the error alone.
Error Base64DecodeInto(std::string_view s, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(s.size() / 4 * 3);
  size_t si = 0;
  bool done = false;
  // Each call reads at least one character, so the loop ends. Padding sets done and stops it
  // early.
  while (si < s.size() && !done) {
    RETURN_IF_ERROR(decodeQuantum(s, si, out, done));
  }
  return Error();
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(Base64DecodeInto(s, out));
  return out;
}

}  // namespace skiffgate::base
