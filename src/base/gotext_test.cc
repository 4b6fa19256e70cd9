/*
 * Holds the Go-style text functions to exact expected output, partly from JSON vector files and
 * partly from literals written beside the check. The vector tests loop over one file, choose the
 * function to call from a field where a file mixes cases, and put the whole vector in the failure
 * trace. Inputs that may hold arbitrary bytes are stored as hex and go through FromHex first. The
 * tests share no state, so their order does not matter.
 */
#include "base/gotext.h"
#include "base/testing/helpers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace skiffgate::base {
namespace {

using nlohmann::json;

// Turns two hex digits at a time into one byte, so "6180" gives 'a' and 0x80. A last unpaired
// digit is dropped, and std::stoi throws on a pair such as "zz".
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(GoText, QuoteVectors) {
  // Counted so that a vector file with no cases fails the test instead of passing unchecked.
  int n = 0;
  for (const json& v : LoadVectors("quote.json")) {
    std::string in = FromHex(v["in_hex"]);
    SCOPED_TRACE(v.dump());
    if (v["func"] == "strconv.Quote") {
      EXPECT_EQ(Quote(in), v["out"]);
    } else {
      EXPECT_EQ(QuoteBytes({reinterpret_cast<const uint8_t*>(in.data()), in.size()}), v["out"]);
    }
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(GoText, Printability) {
  // Common scripts stay printable; spaces other than U+0020, format characters, unassigned
  // code points, private use and surrogates do not.
  for (char32_t r : {U'a', U'~', U'é', U'ß', U'Ж', U'ع', U'א', U'अ', U'中', U'한', U'ア', U'€',
                     U'😀', U'🫨', U'\U00031350', U'\uFFFD'}) {
    EXPECT_TRUE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // The surrogate and the value past U+10FFFF are built from numbers because C++ does not allow
  // them as character literals.
  for (char32_t r : {U'\0', U'\x7f', U'\u00a0', U'\u00ad', U'\u2000', U'\u200b', U'\u0378',
                     U'\ue000', U'\ufffe', char32_t{0xd800}, U'\U000e0001', char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

TEST(GoText, ListVectors) {
  for (const json& v : LoadVectors("flag_usage.json")) {
    std::string kind = v["kind"];
    if (kind.rfind("sprintf_", 0) != 0) continue;
    SCOPED_TRACE(v.dump());
    auto in = v["in"].get<std::vector<std::string>>();
    EXPECT_EQ(kind == "sprintf_q" ? QuoteList(in) : FormatList(in), v["out"]);
  }
}

TEST(GoText, DurationVectors) {
  for (const json& v : LoadVectors("duration.json")) {
    SCOPED_TRACE(v.dump());
    int64_t ns = std::stoll(v["ns_str"].get<std::string>());
    EXPECT_EQ(FormatDuration(ns), v["out"]);
  }
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
}

TEST(GoText, TimeVectors) {
  for (const json& v : LoadVectors("time.json")) {
    SCOPED_TRACE(v.dump());
    int64_t secs = v["unix_seconds"];
    int32_t nanos = v["nanos"];
    int offset = v["offset_seconds"];
    EXPECT_EQ(FormatRFC3339Nano(secs, nanos, offset), v["rfc3339nano"]);
    EXPECT_EQ(FormatRFC3339(secs, offset), v["rfc3339"]);
    // Where system_clock counts nanoseconds in 64 bits it ends near 9.22e9 seconds from the epoch,
    // so larger instants would overflow the sum and are checked through the integer overloads
    // alone.
    if (secs > -9000000000 && secs < 9000000000) {  // within system_clock's reach
      auto t = std::chrono::system_clock::time_point(std::chrono::seconds(secs) +
                                                     std::chrono::nanoseconds(nanos));
      EXPECT_EQ(FormatRFC3339Nano(t, offset), v["rfc3339nano"]);
      EXPECT_EQ(FormatRFC3339(t, offset), v["rfc3339"]);
    }
  }
}

TEST(GoText, TimeBeforeEpochAndOddOffsets) {
  using std::chrono::system_clock;
  // 1.5 s before the epoch: the fraction counts forward from the earlier second.
  auto t = system_clock::time_point(std::chrono::milliseconds(-1500));
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:58.5Z");
  EXPECT_EQ(FormatRFC3339(t), "1969-12-31T23:59:58Z");
  // Leap day, and offsets with minutes on both sides of UTC; seconds of an offset are not shown.
  EXPECT_EQ(FormatRFC3339(951782400, 0), "2000-02-29T00:00:00Z");
  // The offset is -34200 s, so midnight moves back 9 h 30 min to 14:30 on the day before.
  EXPECT_EQ(FormatRFC3339(951782400, -(9 * 3600 + 30 * 60)), "2000-02-28T14:30:00-09:30");
  // Twenty seconds still shift the clock, but the zone shows hours and minutes and so reads
  // +00:00; "Z" is kept for an offset of exactly 0.
  EXPECT_EQ(FormatRFC3339(951782400, 20), "2000-02-29T00:00:20+00:00");
  EXPECT_EQ(FormatRFC3339(253402300800, 0), "10000-01-01T00:00:00Z");
  // Year 1 starts at -62135596800, so one second earlier falls in year 0; the next line does the
  // same at the start of year 0.
  EXPECT_EQ(FormatRFC3339(-62135596801, 0), "0000-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339(-62167219201, 0), "-0001-12-31T23:59:59Z");
}

TEST(GoText, JSONStringVectors) {
  int n = 0;
  for (const json& v : LoadVectors("json.json")) {
    if (v["kind"] != "marshal_string") continue;
    SCOPED_TRACE(v.dump());
    std::string in = FromHex(v["in_hex"]);
    EXPECT_EQ(MarshalJSONString(in), v["marshal"]);
    // The expected text includes the newline that Encode adds, so it is added here before
    // comparing.
    EXPECT_EQ(MarshalJSONStringNoHTMLEscape(in) + "\n", v["encoder_no_html_escape"]);
    // What we write is JSON that reads back as the input (with U+FFFD for bad bytes).
    if (!v["in"].is_null()) {
      EXPECT_EQ(json::parse(MarshalJSONString(in)), v["in"]);
    }
    ++n;
  }
  EXPECT_GT(n, 0);
  std::string out = "x";
  AppendJSONString(out, "a<b", false);
  EXPECT_EQ(out, "x\"a<b\"");
}

TEST(GoText, ParseUintAndAtoiVectors) {
  for (const json& v : LoadVectors("parseuint.json")) {
    SCOPED_TRACE(v.dump());
    std::string in = v["in"];
    bool ok = v["ok"];
    if (v["func"] == "strconv.ParseUint") {
      // The call below passes a fixed 32, so a vector for another size must stop the test.
      ASSERT_EQ(v["bit_size"], 32);
      Result<uint64_t> r = ParseUint(in, 32);
      ASSERT_EQ(r.ok(), ok) << r.error().text();
      if (ok) {
        EXPECT_EQ(*r, v["value"].get<uint64_t>());
      } else {
        EXPECT_EQ(r.error().text(), v["error"]);
      }
    } else {
      Result<int64_t> r = Atoi(in);
      ASSERT_EQ(r.ok(), ok) << r.error().text();
      if (ok) {
        EXPECT_EQ(*r, v["value"].get<int64_t>());
      } else {
        EXPECT_EQ(r.error().text(), v["error"]);
      }
    }
  }
}

TEST(GoText, ParseUintSizesAndCauses) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 64), UINT64_MAX);
  EXPECT_EQ(*ParseUint("0xffff_ffff_ffff_ffff", 0), UINT64_MAX);
  EXPECT_TRUE(Is(ParseUint("18446744073709551616", 64).error(), ErrRange));
  EXPECT_TRUE(Is(ParseUint("256", 8).error(), ErrRange));
  EXPECT_TRUE(Is(ParseUint("1__0", 8).error(), ErrSyntax));
  EXPECT_TRUE(Is(Atoi("-9223372036854775809").error(), ErrRange));
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseUint("1", 65).error().text(),
            "strconv.ParseUint: parsing \"1\": invalid bit size 65");
}

TEST(GoText, Base64Vectors) {
  for (const json& v : LoadVectors("base64.json")) {
    SCOPED_TRACE(v.dump());
    std::string in = v["in"];
    if (v["func"] == "base64.StdEncoding.EncodeToString") {
      EXPECT_EQ(Base64Encode(in), v["out"]);
      continue;
    }
    // Starts non-empty so that the comparison with out_hex also fails if old bytes are left in
    // front of the decoded ones.
    std::vector<uint8_t> out = {1, 2, 3};
    Error err = Base64DecodeInto(in, out);
    EXPECT_EQ(err.ok(), v["ok"].get<bool>());
    if (err) {
      EXPECT_EQ(err.text(), v["error"]);
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), FromHex(v["out_hex"]));
    EXPECT_EQ(Base64Decode(in).ok(), v["ok"].get<bool>());
  }
}

TEST(GoText, Base64RoundTripsEveryByte) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // Lengths 0 to 5 meet each remainder modulo 3, and so the endings with no, two and one padding
  // characters; 256 takes in all byte values.
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    std::span<const uint8_t> in(all.data(), n);
    Result<std::vector<uint8_t>> back = Base64Decode(Base64Encode(in));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, std::vector<uint8_t>(in.begin(), in.end()));
  }
}

}  // namespace
}  // namespace skiffgate::base
