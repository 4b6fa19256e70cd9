/*
 * Checks the parser, lookups, exception lists, list parser and text edits of rules.h, mostly as
 * tables whose rows run through one loop, with a trace that names the failing row. The helpers at
 * the top turn errors, rules and prefixes into strings, so a table holds readable text and a
 * mismatch prints as such. Lookup and Exceptions are checked twice: against answers written by
 * hand, and against a slow scan over random rule sets. Error texts are compared in full, so
 * rewording a message in the parser means changing the rows here too.
 */
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace skiffgate::rules {
namespace {

using base::Addr;
using base::MustParseAddr;
using base::MustParsePrefix;
using base::Prefix;

// An Error converts to true when it holds a failure, so success becomes the empty string. A table
// can then mark a row that should succeed with an empty err and compare both outcomes with one
// EXPECT_EQ.
std::string errText(const base::Error& e) { return e ? e.text() : ""; }

// A rule's short form for comparisons: "10.0.0.0/8 direct @3" or "all proxy @5".
std::string show(const Rule& r) {
  // The fallback has no valid prefix, so All is tested first and the prefix is left out for it.
  // The action prints through the fmt::formatter in rules.h.
  return fmt::format("{} {} @{}", r.All ? "all" : r.Prefix.String(), r.Action, r.Line);
}

// Order is kept, so comparing with a table also checks that the rules stay in file order with the
// fallback last.
std::vector<std::string> show(const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  for (const Rule& r : rules) out.push_back(show(r));
  return out;
}

// Serves the results of ParseList and Exceptions; order and duplicates stay visible to the
// comparison.
std::vector<std::string> show(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so need a void function.
// After a failed parse the caller gets an empty Set with fallback kNone and runs on, with the test
// already marked as failed. The streamed error text is evaluated only on failure, so error() is
// not read from a good result.
Set mustParse(std::string_view text) {
  auto p = Parse(text);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p->set : Set();
}

TEST(ParseTest, Rules) {
  // The strings in rules have the form that show gives, where the number after @ is the line the
  // rule was read from.
  struct Case {
    std::string name, text;
    std::vector<std::string> rules;
    Action fallback;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"blanks, case and a comment", " 192.0.2.1 ,  DIRECT  # host\nall, proxy\n",
       {"192.0.2.1/32 direct @1", "all proxy @2"}, Action::kProxy, {}},
      {"host bits are masked", "10.1.2.3/8, proxy\nALL, Direct", {"10.0.0.0/8 proxy @1", "all direct @2"},
       Action::kDirect, {}},
      {"the later line wins at the earlier place",
       "# rules\n\n10.0.0.0/8, proxy\n192.0.2.0/24, direct\n\n\n10.0.0.0/8, direct\nall, proxy\n",
       {"10.0.0.0/8 direct @7", "192.0.2.0/24 direct @4", "all proxy @8"}, Action::kProxy,
       {"line 7: 10.0.0.0/8 is also on line 3 with proxy; line 7 wins"}},
      {"a repeat with the same action warns of nothing", "10.0.0.0/8, proxy\n10.0.0.0/8,proxy\nall,proxy",
       {"10.0.0.0/8 proxy @2", "all proxy @3"}, Action::kProxy, {}},
      {"addresses: mapped, zoned, IPv6",
       "::ffff:10.1.2.3, direct\nfe80::1%eth0, direct\n::ffff:10.0.0.0/104, direct\n"
       "2001:db8::/32, direct\nall, proxy\n",
       {"10.1.2.3/32 direct @1", "fe80::1/128 direct @2", "::ffff:10.0.0.0/104 direct @3",
        "2001:db8::/32 direct @4", "all proxy @5"},
       Action::kProxy, {}},
      {"CRLF line ends, comments after the fallback",
       "10.0.0.0/8, direct\r\nall, proxy\r\n\r\n# the end\r\n   \r\n",
       {"10.0.0.0/8 direct @1", "all proxy @2"}, Action::kProxy, {}},
      {"Unicode blanks are trimmed", "\u00a010.0.0.0/8,\u3000direct\u2003\nall, proxy",
       {"10.0.0.0/8 direct @1", "all proxy @2"}, Action::kProxy, {}},
      {"the fallback alone", "all, direct", {"all direct @1"}, Action::kDirect, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.text);
    // ASSERT leaves the test at the first text that fails to parse, because the checks below
    // dereference p.
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(show(p->set.Rules), c.rules);
    EXPECT_EQ(p->set.Fallback, c.fallback);
    EXPECT_EQ(p->warnings, c.warnings);
  }
}

TEST(ParseTest, Errors) {
  // err is the complete message, with its line number and the offending text quoted as written,
  // including leading blanks and escaped control bytes.
  struct Case {
    std::string name, text, err;
  };
  std::vector<Case> cases = {
      {"a rule after the fallback", "# x\n\n10.0.0.0/8, proxy\nall, direct\n11.0.0.0/8, proxy\n",
       "line 5: a rule after the fallback (all, line 4): the fallback must be the last rule"},
      {"two fallbacks", "all, proxy\nall, direct\n",
       "line 2: a rule after the fallback (all, line 1): the fallback must be the last rule"},
      {"no comma", "10.0.0.0/8 proxy\nall, proxy",
       "line 1: \"10.0.0.0/8 proxy\": a rule is <prefix or address>, proxy|direct"},
      {"unknown action, as written", "10.0.0.0/8, drop\nall, proxy",
       "line 1: \" drop\": the action is proxy or direct"},
      {"missing action", "all,\n", "line 1: \"\": the action is proxy or direct"},
      {"action with a control byte", "10.0.0.0/8,\tdrop\x01\nall, proxy",
       "line 1: \"\\tdrop\\x01\": the action is proxy or direct"},
      {"bad prefix", "\n10.0.0.300/8, proxy\nall, proxy",
       "line 2: \"10.0.0.300/8\": not a prefix or an address"},
      {"zone with a length", "fe80::1%eth0/64, proxy\nall, proxy",
       "line 1: \"fe80::1%eth0/64\": not a prefix or an address"},
      {"empty target", ", proxy\nall, proxy", "line 1: \"\": not a prefix or an address"},
      {"an action is checked before the target", "nonsense, nonsense\nall, proxy",
       "line 1: \" nonsense\": the action is proxy or direct"},
      {"empty text", "", "line 0: no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"no fallback after three lines", "10.0.0.0/8, proxy\n# c\n\n",
       "line 3: no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"a line over 1 MiB", std::string(1 << 20, ' ') + " \nall, proxy",
       "rules: a line is longer than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Parse(c.text);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.err);
  }
  // A line of exactly 1 MiB is still read.
  EXPECT_TRUE(Parse(std::string(1 << 20, ' ') + "\nall, proxy").ok());
}

TEST(ParseTest, ActionAndPrefix) {
  struct ActionCase {
    std::string in;
    Action want;
    std::string err;
  };
  // For a row that should fail, want is a filler: it is compared only when parsing succeeds.
  for (const ActionCase& c : std::vector<ActionCase>{
           {"proxy", Action::kProxy, ""},
           {" DIRECT\t", Action::kDirect, ""},
           {"Proxy", Action::kProxy, ""},
           {"proxyy", Action::kNone, "\"proxyy\": the action is proxy or direct"},
           {"", Action::kNone, "\"\": the action is proxy or direct"},
       }) {
    auto a = ParseAction(c.in);
    EXPECT_EQ(errText(a.ok() ? base::Error() : a.error()), c.err) << c.in;
    if (a.ok()) {
      EXPECT_EQ(*a, c.want) << c.in;
    }
  }
  EXPECT_EQ(String(Action::kProxy), "proxy");
  EXPECT_EQ(String(Action::kDirect), "direct");
  EXPECT_EQ(String(Action::kNone), "?");

  struct PrefixCase {
    std::string in, want, err;
  };
  for (const PrefixCase& c : std::vector<PrefixCase>{
           {"10.1.2.3/8", "10.0.0.0/8", ""},
           {"192.0.2.1", "192.0.2.1/32", ""},
           {"::ffff:192.0.2.1", "192.0.2.1/32", ""},
           {"2001:db8::1%en0", "2001:db8::1/128", ""},
           {"2001:db8::1/32", "2001:db8::/32", ""},
           {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", ""},
           {"10.0.0.0/33", "", "\"10.0.0.0/33\": not a prefix or an address"},
           {"010.0.0.1", "", "\"010.0.0.1\": not a prefix or an address"},
           {" 10.0.0.1", "", "\" 10.0.0.1\": not a prefix or an address"},
           {"example.com", "", "\"example.com\": not a prefix or an address"},
       }) {
    auto p = ParsePrefix(c.in);
    EXPECT_EQ(errText(p.ok() ? base::Error() : p.error()), c.err) << c.in;
    if (p.ok()) {
      EXPECT_EQ(p->String(), c.want) << c.in;
    }
  }
}

TEST(LookupTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, Action>> lookups;
  };
  std::vector<Case> cases = {
      {"10.0.0.0/8, direct\nall, proxy",
       {{"10.1.2.3", Action::kDirect},
        {"11.0.0.1", Action::kProxy},
        {"::ffff:10.1.2.3", Action::kDirect},
        {"2001:db8::1", Action::kProxy}}},
      {"10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, direct",
       {{"10.1.0.1", Action::kProxy}, {"10.2.0.1", Action::kDirect}, {"10.1.255.255", Action::kProxy}}},
      {"0.0.0.0/0, direct\nall, proxy",
       {{"0.0.0.0", Action::kDirect},
        {"255.255.255.255", Action::kDirect},
        {"::", Action::kProxy},
        {"2001:db8::1", Action::kProxy}}},
      {"2001:db8::/32, direct\n2001:db8:1::1, proxy\nall, proxy",
       {{"2001:db8::1", Action::kDirect},
        {"2001:db8:1::1", Action::kProxy},
        {"2001:db8:1::2", Action::kDirect},
        {"2001:db9::", Action::kProxy},
        {"fe80::1%eth0", Action::kProxy},
        {"10.0.0.1", Action::kProxy}}},
      {"192.0.2.7, direct\nall, proxy",
       {{"192.0.2.7", Action::kDirect}, {"192.0.2.6", Action::kProxy}, {"192.0.2.8", Action::kProxy}}},
      {"all, direct", {{"10.0.0.1", Action::kDirect}, {"::1", Action::kDirect}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Set s = mustParse(c.text);
    for (const auto& [addr, want] : c.lookups) EXPECT_EQ(s.Lookup(MustParseAddr(addr)), want) << addr;
  }
  EXPECT_EQ(mustParse("0.0.0.0/0, direct\nall, proxy").Lookup(Addr()), Action::kProxy)
      << "an invalid address gets the fallback";
}

// Random rule sets against a plain longest-match scan, and their exception lists against the
// definition: disjoint, ascending, and covering exactly the addresses whose action differs from
// the fallback.
TEST(LookupTest, AgreesWithALinearScan) {
  // A fixed seed lets a failing round come up again on the next run of the same build.
  std::mt19937 rng(20240607);
  auto randomAddr = [&](bool v6) {
    std::array<uint8_t, 16> b{};
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Keep to a small corner of the space so that rules overlap often.
    b[0] = static_cast<uint8_t>(v6 ? 0x20 : 10);
    b[1] &= 0x0f;
    return v6 ? Addr::From16(b) : Addr::From4({b[0], b[1], b[2], b[3]});
  };
  for (int round = 0; round < 40; round++) {
    std::string text;
    int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; i++) {
      bool v6 = rng() % 2;
      // Lengths run from 0 to 39 for IPv6 and from 0 to 32 for IPv4, so /0 rules and IPv4 host
      // rules occur. Repeated prefixes may occur as well; Parse accepts them, and the scan below
      // reads the parsed Rules, not the text.
      int bits = v6 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 33);
      text += fmt::format("{}, {}\n", Prefix(randomAddr(v6), bits).Masked().String(),
                          rng() % 2 ? "proxy" : "direct");
    }
    text += rng() % 2 ? "all, proxy\n" : "all, direct\n";
    Set s = mustParse(text);
    std::vector<Prefix> ex4 = s.Exceptions(false), ex6 = s.Exceptions(true);
    for (const std::vector<Prefix>* ex : {&ex4, &ex6}) {
      // Starting at 1 keeps an empty list from being indexed. Checking neighbours is enough for
      // the whole list: two prefixes overlap only if one contains the other, and in ascending
      // order whatever lies between them would then overlap too.
      for (size_t i = 1; i < ex->size(); i++) {
        EXPECT_FALSE((*ex)[i - 1].Overlaps((*ex)[i]));
        EXPECT_LT((*ex)[i - 1].addr(), (*ex)[i].addr());
      }
    }
    for (int k = 0; k < 400; k++) {
      Addr a = randomAddr(k % 2);
      Action want = s.Fallback;
      // Starting below zero lets a rule of length 0 win over the fallback, as 0 > -1. The strict
      // comparison needs no tie rule, because two prefixes of equal length that contain the same
      // address are the same prefix, and Rules holds a prefix once.
      int best = -1;
      for (const Rule& r : s.Rules) {
        if (!r.All && r.Prefix.Contains(a) && r.Prefix.Bits() > best) {
          best = r.Prefix.Bits();
          want = r.Action;
        }
      }
      ASSERT_EQ(s.Lookup(a), want) << a.String() << " in\n" << text;
      // Exceptions works on one family at a time, so the address has to be tested against the list
      // of its own family.
      const std::vector<Prefix>& ex = a.Is4() ? ex4 : ex6;
      bool inException = std::any_of(ex.begin(), ex.end(), [&](const Prefix& p) { return p.Contains(a); });
      // Tests both directions: an address outside the list must have the fallback's action, and
      // one inside must not. It does not test that the list is as short as possible; the table in
      // ExceptionsTest does that.
      ASSERT_EQ(inException, want != s.Fallback) << a.String() << " in\n" << text;
    }
  }
}

TEST(ExceptionsTest, Table) {
  struct Case {
    std::string text;
    bool v6;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, proxy", false,
       {"10.0.0.0/16", "10.2.0.0/15", "10.4.0.0/14", "10.8.0.0/13", "10.16.0.0/12", "10.32.0.0/11",
        "10.64.0.0/10", "10.128.0.0/9"}},
      {"10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, proxy", true, {}},
      {"10.0.0.0/8, direct\n10.1.0.0/16, proxy\nall, direct", false, {"10.1.0.0/16"}},
      {"192.0.2.0/24, proxy\nall, proxy", false, {}},
      {"0.0.0.0/0, direct\nall, proxy", false, {"0.0.0.0/0"}},
      {"2001:db8::/32, direct\n2001:db8:1::/48, proxy\nall, proxy", true,
       {"2001:db8::/48", "2001:db8:2::/47", "2001:db8:4::/46", "2001:db8:8::/45",
        "2001:db8:10::/44", "2001:db8:20::/43", "2001:db8:40::/42", "2001:db8:80::/41",
        "2001:db8:100::/40", "2001:db8:200::/39", "2001:db8:400::/38", "2001:db8:800::/37",
        "2001:db8:1000::/36", "2001:db8:2000::/35", "2001:db8:4000::/34", "2001:db8:8000::/33"}},
      {"all, proxy", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got = show(mustParse(c.text).Exceptions(c.v6));
    EXPECT_EQ(got, c.want);
  }
}

TEST(ParseListTest, Table) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
    std::string err;
  };
  // The first row ends with a prefix equal to its first one once that is masked, and both stay in
  // the result. The last row shows that a rule line is refused whole: the quoted text includes the
  // comma and the action.
  std::vector<Case> cases = {
      {"prefixes, addresses, comments, duplicates",
       "# list\n10.1.2.3/8\r\n\n192.0.2.1 # host\n  2001:db8::/32  \n10.0.0.0/8\n",
       {"10.0.0.0/8", "192.0.2.1/32", "2001:db8::/32", "10.0.0.0/8"}, ""},
      {"empty", "", {}, "the list has no prefixes"},
      {"only comments", "# nothing\n\n", {}, "the list has no prefixes"},
      {"a rule line is not a prefix", "10.0.0.0/8\n10.0.0.0/8, direct\n", {},
       "line 2: \"10.0.0.0/8, direct\": not a prefix or an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseList(c.text);
    EXPECT_EQ(errText(got.ok() ? base::Error() : got.error()), c.err);
    if (got.ok()) {
      EXPECT_EQ(show(*got), c.want);
    }
  }
}

TEST(FormatTest, WrittenForm) {
  // Comments, blank lines and letter case are lost in the written form, and a bare address comes
  // back with its length, here /128. Append and Merge are the calls that keep a text's layout.
  Set s = mustParse("# c\n10.0.0.0/8 , DIRECT\n\n2001:db8::1, proxy\nall, proxy # end\n");
  EXPECT_EQ(Format(s.Rules), "10.0.0.0/8, direct\n2001:db8::1/128, proxy\nall, proxy\n");
  // The written form reads back to the same rules (line numbers aside).
  Set again = mustParse(Format(s.Rules));
  ASSERT_EQ(again.Rules.size(), s.Rules.size());
  for (size_t i = 0; i < s.Rules.size(); i++) {
    EXPECT_EQ(again.Rules[i].Prefix, s.Rules[i].Prefix);
    EXPECT_EQ(again.Rules[i].Action, s.Rules[i].Action);
  }
}

// The fallback has a comment right above it and another after it. A new rule therefore has to land
// between "# everything else" and "all, proxy", which tells insertion before the fallback's line
// apart from adding at the end of the text or after the last rule.
const std::string kText =
    "# my rules\n"
    "10.0.0.0/8, proxy  # office\n"
    "\n"
    "# everything else\n"
    "all, proxy\n"
    "# end\n";

// added counts the lines written, not the prefixes passed in.
TEST(EditTest, Append) {
  struct Case {
    std::string name, text;
    std::vector<std::string> prefixes;
    Action action;
    std::string want;
    int added;
  };
  std::vector<Case> cases = {
      {"one new prefix before the fallback", kText, {"10.0.0.0/8", "192.0.2.0/24"}, Action::kDirect,
       "# my rules\n10.0.0.0/8, proxy  # office\n\n# everything else\n192.0.2.0/24, direct\n"
       "all, proxy\n# end\n",
       1},
      {"masked and repeated prefixes once", kText, {"192.0.2.9/24", "192.0.2.0/24", "2001:db8::1/128"},
       Action::kProxy,
       "# my rules\n10.0.0.0/8, proxy  # office\n\n# everything else\n192.0.2.0/24, proxy\n"
       "2001:db8::1/128, proxy\nall, proxy\n# end\n",
       2},
      {"nothing new leaves the text", kText, {"10.1.2.3/8"}, Action::kDirect, kText, 0},
      {"CRLF lines and a fallback without a line end", "10.0.0.0/8, proxy\r\nall, direct",
       {"192.0.2.0/24"}, Action::kDirect, "10.0.0.0/8, proxy\r\n192.0.2.0/24, direct\nall, direct", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Prefix> ps;
    for (const std::string& p : c.prefixes) ps.push_back(MustParsePrefix(p));
    auto got = Append(c.text, ps, c.action);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->added, c.added);
    // Parses the result again, so an edit that matched the expected text but broke the file format
    // would still fail.
    EXPECT_TRUE(Parse(got->text).ok());
  }

  auto bad = Append("10.0.0.0/8 proxy\n", {MustParsePrefix("192.0.2.0/24")}, Action::kDirect);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "line 1: \"10.0.0.0/8 proxy\": a rule is <prefix or address>, proxy|direct");
  // Nothing that would make the file unreadable is ever written.
  EXPECT_FALSE(Append(kText, {MustParsePrefix("192.0.2.0/24")}, Action::kNone).ok());
  EXPECT_FALSE(Append(kText, {Prefix()}, Action::kDirect).ok());
}

TEST(EditTest, Merge) {
  struct Case {
    std::string name, other, want;
    int added;
    std::string err;
  };
  // kText with a single line added; the first three rows share it because they differ only in what
  // the other text holds besides the new rule.
  const std::string withNew =
      "# my rules\n10.0.0.0/8, proxy  # office\n\n# everything else\n192.0.2.0/24, direct\n"
      "all, proxy\n# end\n";
  // In the row about order, 2001:db8::/32 appears twice in the other text, so it keeps its first
  // place but takes the later action, direct, and three lines add two rules. The other text may
  // lack a fallback, yet a rule after its fallback is still an error, numbered by that text's own
  // lines.
  std::vector<Case> cases = {
      {"a list of rules without a fallback", "192.0.2.0/24, direct", withNew, 1, ""},
      {"the other fallback is not used", "# theirs\n192.0.2.0/24, direct\nall, direct\n", withNew, 1, ""},
      {"the text's rule wins", "10.0.0.0/8, direct\n192.0.2.0/24, direct\n", withNew, 1, ""},
      {"only known prefixes", "10.1.0.0/8, direct\n", kText, 0, ""},
      {"the other's order is kept",
       "2001:db8::/32, proxy\n192.0.2.0/24, direct\n2001:db8::/32, direct\n",
       "# my rules\n10.0.0.0/8, proxy  # office\n\n# everything else\n2001:db8::/32, direct\n"
       "192.0.2.0/24, direct\nall, proxy\n# end\n",
       2, ""},
      {"an empty other text", "", kText, 0, ""},
      {"a broken other text", "192.0.2.0/24, drop\n", "", 0,
       "line 1: \" drop\": the action is proxy or direct"},
      {"a rule after the other's fallback", "all, proxy\n192.0.2.0/24, direct\n", "", 0,
       "line 2: a rule after the fallback (all, line 1): the fallback must be the last rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Merge(kText, c.other);
    EXPECT_EQ(errText(got.ok() ? base::Error() : got.error()), c.err);
    // On an error there is no Edit to read, and want is empty in those rows.
    if (!got.ok()) continue;
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->added, c.added);
  }
  // The first text does need its fallback, as the new rules go in front of that line; the same
  // lack in the other text is accepted above.
  auto bad = Merge("10.0.0.0/8, proxy\n", "192.0.2.0/24, direct\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "line 1: no fallback: the last rule must be \"all, proxy\" or \"all, direct\"");
}

}  // namespace
}  // namespace skiffgate::rules
