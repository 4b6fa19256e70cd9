/*
 * Exercises parsing, printing, ordering, hashing and classification of addresses, prefixes and
 * address-port pairs. The NetipGoVectors tests replay cases from netip.json, with Kind picking out
 * the vectors one loop needs; the Netip tests carry their own tables for limits and corner cases.
 * Most inputs are built with MustParseAddr and MustParsePrefix, which return an invalid value on
 * bad text instead of failing, so the tests depend on the same parsers that ParseAddrAndPrefix
 * checks directly.
 */
#include "base/netip.h"
#include "base/testing/helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace skiffgate::base {
namespace {

using nlohmann::json;

// Returns copies, so the result stays usable after `all` is gone; ParseAddrAndPrefix relies on
// this when it passes the loaded vectors straight in.
std::vector<json> Kind(const json& all, std::string_view kind) {
  std::vector<json> out;
  for (const json& v : all) {
    if (v["kind"] == kind) out.push_back(v);
  }
  // Without this check, a kind missing from the file would give a loop with no iterations and a
  // test that passes having compared nothing.
  EXPECT_FALSE(out.empty()) << kind;
  return out;
}

TEST(NetipGoVectors, ParseAddrAndPrefix) {
  for (const json& v : Kind(LoadVectors("netip.json"), "parse")) {
    std::string in = v["in"];
    SCOPED_TRACE(in);
    const json& a = v["parse_addr"];
    Result<Addr> addr = ParseAddr(in);
    // ASSERT ends the whole test at the first mismatch, so later vectors are not tried. The
    // streamed error text is evaluated only on failure.
    ASSERT_EQ(addr.ok(), a["ok"].get<bool>()) << addr.error().text();
    // A failed parse becomes the invalid Addr, so the property checks below also run for refused
    // inputs, against what the vector records for them.
    Addr got = addr.value_or(Addr());
    if (!addr.ok()) {
      EXPECT_EQ(addr.error().text(), a["error"].get<std::string>());
    }
    EXPECT_EQ(got.String(), a["string"]);
    EXPECT_EQ(got.Is4(), a["is4"]);
    EXPECT_EQ(got.Is6(), a["is6"]);
    EXPECT_EQ(got.Is4In6(), a["is4in6"]);
    EXPECT_EQ(got.Zone(), a["zone"]);
    EXPECT_EQ(got.Unmap().String(), a["unmap"]);
    if (addr.ok()) {
      // The text form parses back to the same address.
      EXPECT_EQ(MustParseAddr(got.String()), got);
    }

    const json& p = v["parse_prefix"];
    Result<Prefix> prefix = ParsePrefix(in);
    ASSERT_EQ(prefix.ok(), p["ok"].get<bool>()) << prefix.error().text();
    Prefix gotp = prefix.value_or(Prefix());
    if (!prefix.ok()) {
      EXPECT_EQ(prefix.error().text(), p["error"].get<std::string>());
    }
    EXPECT_EQ(gotp.String(), p["string"]);
    EXPECT_EQ(gotp.Masked().String(), p["masked"]);
    // For a refused prefix this compares the default value's length, -1.
    EXPECT_EQ(gotp.Bits(), p["bits"]);
  }
}

TEST(NetipGoVectors, ContainsAndOverlaps) {
  json all = LoadVectors("netip.json");
  for (const json& v : Kind(all, "contains")) {
    SCOPED_TRACE(v.dump());
    Prefix p = MustParsePrefix(v["prefix"].get<std::string>());
    Addr a = MustParseAddr(v["addr"].get<std::string>());
    // An unparsable vector text would yield an invalid value, for which Contains is false, and so
    // could match an expected false by accident.
    ASSERT_TRUE(p.IsValid() && a.IsValid());
    EXPECT_EQ(p.Contains(a), v["contains"]);
  }
  for (const json& v : Kind(all, "overlaps")) {
    SCOPED_TRACE(v.dump());
    Prefix a = MustParsePrefix(v["a"].get<std::string>());
    Prefix b = MustParsePrefix(v["b"].get<std::string>());
    ASSERT_TRUE(a.IsValid() && b.IsValid());
    EXPECT_EQ(a.Overlaps(b), v["overlaps"]);
    // Overlap is symmetric, so the swapped call must give the same answer.
    EXPECT_EQ(b.Overlaps(a), v["overlaps"]);
  }
}

TEST(NetipGoVectors, Compare) {
  json all = LoadVectors("netip.json");
  for (const json& v : Kind(all, "compare_sort")) {
    std::vector<Addr> addrs;
    for (const json& s : v["in"]) addrs.push_back(MustParseAddr(s.get<std::string>()));
    // Sorts through operator<. Compare goes on to the zone when the bytes are equal, so elements
    // that tie also print alike and their relative order cannot affect the result.
    std::sort(addrs.begin(), addrs.end());
    std::vector<std::string> got;
    for (const Addr& a : addrs) got.push_back(a.String());
    EXPECT_EQ(got, v["sorted"].get<std::vector<std::string>>());
  }
  for (const json& v : Kind(all, "compare")) {
    SCOPED_TRACE(v.dump());
    Addr a = MustParseAddr(v["a"].get<std::string>());
    Addr b = MustParseAddr(v["b"].get<std::string>());
    EXPECT_EQ(a.Compare(b), v["compare"]);
    // Swapping the operands must flip the sign. The get<int>() is needed because a json value has
    // no unary minus.
    EXPECT_EQ(b.Compare(a), -v["compare"].get<int>());
    EXPECT_EQ(a < b, v["less"]);
  }
}

// The length text is not trimmed either: in the last case "8 " is refused and quoted with its
// trailing space.
TEST(Netip, PrefixLengthLimits) {
  // Go reads the length as a 64-bit int: what fits is merely out of range, what does not is a
  // bad length.
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"10.0.0.0/9223372036854775807",
       "netip.ParsePrefix(\"10.0.0.0/9223372036854775807\"): prefix length out of range"},
      {"10.0.0.0/9223372036854775808",
       "netip.ParsePrefix(\"10.0.0.0/9223372036854775808\"): bad bits after slash: "
       "\"9223372036854775808\""},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/8 ", "netip.ParsePrefix(\"10.0.0.0/8 \"): bad bits after slash: \"8 \""},
  };
  for (const auto& c : cases) {
    Result<Prefix> p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().text(), c.err);
  }
  // 128 is the inclusive limit for IPv6, next to the refused 129 above. A length of 0 is valid
  // too, and masking with it clears all 32 bits of 1.2.3.4.
  EXPECT_EQ(MustParsePrefix("::/128").Bits(), 128);
  EXPECT_EQ(MustParsePrefix("1.2.3.4/0").Masked().String(), "0.0.0.0/0");
}

// Length beats position: in 0:0:1:0:0:0:1:0 the later run of three zeros is compressed, not the
// leading two. The dotted tail appears only for the exact ::ffff: mapped prefix, so ::fffe:1:2
// stays in hex.
TEST(Netip, TextForms) {
  // RFC 5952: the first of two equally long zero runs is compressed, a single zero group is not.
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1"},
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::fffe:1:2", "::fffe:1:2"},
      {"ABCD:EF01::", "abcd:ef01::"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustParseAddr(c.in).String(), c.out) << c.in;

  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  EXPECT_EQ(AddrPort(MustParseAddr("fe80::1%eth0"), 53).String(), "[fe80::1%eth0]:53");
  EXPECT_EQ(AddrPort(MustParseAddr("1.2.3.4"), 80).String(), "1.2.3.4:80");
}

TEST(Netip, AddrConstructionAndClasses) {
  Addr v4 = Addr::From4({192, 0, 2, 1});
  // As16 gives the mapped form: ten zero bytes, ff ff, then c0 00 02 01. From16 keeps it as a
  // 128-bit address, which is why it differs from v4 although both carry the same IPv4 bytes.
  Addr mapped = Addr::From16(v4.As16());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_NE(mapped, v4);  // distinct until unmapped
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_TRUE(v4.WithZone("eth0").Zone().empty());
  EXPECT_EQ(MustParseAddr("fe80::1%eth0").WithZone("").String(), "fe80::1");

  Addr out;
  const uint8_t five[5] = {};
  EXPECT_FALSE(Addr::FromSlice(five, out));
  EXPECT_FALSE(out.IsValid());
  const uint8_t four[4] = {10, 0, 0, 1};
  ASSERT_TRUE(Addr::FromSlice(four, out));
  EXPECT_EQ(out.String(), "10.0.0.1");

  // Classes look through the IPv4-mapped form.
  EXPECT_TRUE(MustParseAddr("::ffff:127.0.0.1").IsLoopback());
  EXPECT_TRUE(Addr::IPv6Loopback().IsLoopback());
  EXPECT_TRUE(MustParseAddr("::ffff:10.1.2.3").IsPrivate());
  EXPECT_TRUE(MustParseAddr("172.31.255.255").IsPrivate());
  EXPECT_FALSE(MustParseAddr("172.32.0.0").IsPrivate());
  EXPECT_TRUE(MustParseAddr("fd00::1").IsPrivate());
  EXPECT_TRUE(MustParseAddr("169.254.1.1").IsLinkLocalUnicast());
  // fe80::/10 fixes only the top ten bits, so first groups from fe80 to febf belong and fec0 does
  // not.
  EXPECT_TRUE(MustParseAddr("febf::1").IsLinkLocalUnicast());
  EXPECT_FALSE(MustParseAddr("fec0::1").IsLinkLocalUnicast());
  EXPECT_TRUE(MustParseAddr("239.1.1.1").IsMulticast());
  EXPECT_TRUE(MustParseAddr("ff02::1").IsMulticast());
  EXPECT_TRUE(MustParseAddr("::").IsUnspecified());
  EXPECT_TRUE(MustParseAddr("0.0.0.0").IsUnspecified());
  // Unlike IsLoopback and IsPrivate above, IsUnspecified does not look through the mapped form.
  EXPECT_FALSE(MustParseAddr("::ffff:0.0.0.0").IsUnspecified());
  // The first byte, 10, is 00001010 in binary. Bit(4) shifts it right by 7 - 4 = 3, giving 1;
  // Bit(0) shifts by 7, giving 0.
  EXPECT_TRUE(MustParseAddr("10.0.0.1").Bit(4));
  EXPECT_FALSE(MustParseAddr("10.0.0.1").Bit(0));
}

// Steps carry and borrow across octets and groups, stop with an invalid address at either end of
// the family instead of wrapping, and keep the zone.
TEST(Netip, NextAndPrev) {
  struct {
    const char* in;
    const char* next;
    const char* prev;
  } cases[] = {
      {"10.0.0.255", "10.0.1.0", "10.0.0.254"},
      {"255.255.255.255", "invalid IP", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", "invalid IP"},
      {"::", "::1", "invalid IP"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::ffff%eth0", "fe80::1:0%eth0", "fe80::fffe%eth0"},
  };
  for (const auto& c : cases) {
    Addr a = MustParseAddr(c.in);
    EXPECT_EQ(a.Next().String(), c.next) << c.in;
    EXPECT_EQ(a.Prev().String(), c.prev) << c.in;
  }
  EXPECT_FALSE(Addr().Next().IsValid());
}

TEST(Netip, PrefixOrderEqualityAndHash) {
  Prefix p(MustParseAddr("fe80::1%eth0"), 64);
  EXPECT_EQ(p.String(), "fe80::1/64");  // the zone is dropped
  EXPECT_FALSE(Prefix(MustParseAddr("1.2.3.4"), 33).IsValid());
  // Length 0 suits either family, so it is the invalid address that makes this prefix invalid.
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_TRUE(MustParsePrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_NE(MustParsePrefix("10.1.2.3/8"), MustParsePrefix("10.0.0.0/8"));
  EXPECT_FALSE(Prefix().Contains(Addr()));
  EXPECT_FALSE(Prefix().Overlaps(Prefix()));

  std::vector<std::string> in = {"::/0", "10.0.0.0/16", "10.0.0.1/8", "10.0.0.0/8", "9.0.0.0/8",
                                 "2001:db8::/32"};
  std::vector<Prefix> ps;
  for (const auto& s : in) ps.push_back(MustParsePrefix(s));
  ps.push_back(Prefix());
  std::sort(ps.begin(), ps.end());
  std::vector<std::string> got;
  for (const auto& p : ps) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid Prefix", "9.0.0.0/8", "10.0.0.0/8",
                                           "10.0.0.1/8", "10.0.0.0/16", "::/0", "2001:db8::/32"}));

  // Five entries leave four: only the repeated fe80::1 collapses, while the zoned address and the
  // mapped form count as distinct keys.
  std::unordered_set<Addr> addrs = {MustParseAddr("fe80::1"), MustParseAddr("fe80::1%eth0"),
                                    MustParseAddr("::ffff:1.2.3.4"), MustParseAddr("1.2.3.4"),
                                    MustParseAddr("fe80::1")};
  EXPECT_EQ(addrs.size(), 4u);
  std::unordered_set<Prefix> prefixes = {MustParsePrefix("10.0.0.0/8"),
                                         MustParsePrefix("10.0.0.0/9"),
                                         MustParsePrefix("10.0.0.0/8")};
  EXPECT_EQ(prefixes.size(), 2u);
}

// Ports stop at 65535 and take no sign. A fault in the address part, as in 1.2.3:80, surfaces with
// ParseAddr's own text.
TEST(Netip, ParseAddrPort) {
  struct {
    const char* in;
    const char* want;  // String() on success, else the error
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:+1", "invalid port \"+1\" parsing \"1.2.3.4:+1\""},
      {"[1.2.3.4]:80",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"::1:80",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"1.2.3:80", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    Result<AddrPort> ap = ParseAddrPort(c.in);
    // Only the chosen branch runs, which matters because ap-> asserts that a value is present.
    EXPECT_EQ(ap.ok() ? ap->String() : ap.error().text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace skiffgate::base
