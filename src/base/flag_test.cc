/*
 * Runs FlagSet against recorded cases from a JSON file and against hand-written tables, comparing
 * error text, written output and parsed values exactly. The recorded cases go through a fixture
 * that defines its flags from the file itself, so the first test checks both the listing and the
 * parse results. Output goes to a string stream instead of std::cerr, which lets a test compare
 * the whole text, message and usage together. The remaining tests cover integer syntax, listing
 * rules, a custom usage function, a program-defined -h, and setting flags by name.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace skiffgate::base::flag {
namespace {

using nlohmann::json;

json LoadVectors() {
  // EXPECT is used because ASSERT needs a function returning void. If the file can't be opened the
  // failure is recorded here, and the parse then throws on the empty stream.
  std::ifstream f(std::string(SKIFF_TESTDATA) + "/go/flag_usage.json");
  EXPECT_TRUE(f.good());
  return json::parse(f);
}

// The command line's flag set, defined from the vectors' own definitions.
struct Skiffgate {
  // Declared before the set, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse.
  std::ostringstream out;
  FlagSet fs{"Skiffgate", out};
  // The flags are bound to the mapped values. A std::map doesn't move its elements when others are
  // added, so those addresses stay good while the constructor keeps inserting.
  std::map<std::string, bool> bools;
  std::map<std::string, std::string> strings;

  explicit Skiffgate(const json& defs) {
    for (const json& d : defs) {
      std::string name = d["name"];
      std::string def = d["default"];
      if (d["type"] == "bool") {
        fs.BoolVar(&bools[name], name, def == "true", d["usage"]);
      } else {
        // A type other than "bool" becomes a string flag.
        fs.StringVar(&strings[name], name, def, d["usage"]);
      }
    }
  }
};

TEST(FlagGoVectors, PrintDefaultsAndParse) {
  json all = LoadVectors();
  // Points into `all`, which lives to the end of the test. The parse cases below reuse the flags
  // of the last listing case.
  const json* defs = nullptr;
  for (const json& v : all) {
    if (v["kind"] != "print_defaults") continue;
    defs = &v["flags"];
    Skiffgate s(*defs);
    s.fs.PrintDefaults();
    EXPECT_EQ(s.out.str(), v["print_defaults"].get<std::string>());
  }
  ASSERT_NE(defs, nullptr);

  int cases = 0;
  for (const json& v : all) {
    if (v["kind"] != "parse") continue;
    cases++;
    std::vector<std::string> args = v["args"];
    SCOPED_TRACE(v["args"].dump());
    // A new set for each case, since values, visited flags and output would otherwise carry over
    // from the previous one.
    Skiffgate s(*defs);
    Error err = s.fs.Parse(args);
    if (v["error"].is_null()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), v["error"].get<std::string>());
    }
    EXPECT_EQ(Is(err, ErrHelp), v["is_err_help"].get<bool>());
    EXPECT_EQ(s.out.str(), v["output"].get<std::string>());
    EXPECT_EQ(s.fs.Args(), v["rest_args"].get<std::vector<std::string>>());
    std::vector<std::string> visited;
    s.fs.Visit([&](const Flag& f) { visited.push_back(f.name); });
    EXPECT_EQ(visited, v["visited"].get<std::vector<std::string>>());
    std::vector<std::pair<std::string, std::string>> values, want;
    s.fs.VisitAll([&](const Flag& f) { values.emplace_back(f.name, f.value->String()); });
    // The vectors are compared in order, so the file must list the values in lexical order of
    // name, as VisitAll does.
    for (const json& w : v["values"]) want.emplace_back(w["name"], w["value"]);
    EXPECT_EQ(values, want);
    // The bound variables follow the flags.
    for (const auto& [name, text] : want) {
      // count() tells the two kinds apart without inserting a name, which operator[] would do.
      if (s.bools.count(name)) {
        EXPECT_EQ(s.bools[name] ? "true" : "false", text) << name;
      } else {
        EXPECT_EQ(s.strings[name], text) << name;
      }
    }
  }
  // Stops the loop from passing silently on a file with few or no parse cases.
  EXPECT_GT(cases, 30);
}

TEST(FlagSet, IntFlags) {
  // Failing rows leave `want` at 0, and it isn't compared. In the row ending in "x" the digits
  // overflow before the "x" matters, so a range error is expected, not a parse error.
  struct Case {
    const char* arg;
    int64_t want;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"-n=42", 42, nullptr},
      {"-n=-7", -7, nullptr},
      {"-n=+7", 7, nullptr},
      {"-n=0x1F", 31, nullptr},
      {"-n=0o17", 15, nullptr},
      {"-n=017", 15, nullptr},
      {"-n=0b101", 5, nullptr},
      {"-n=1_000", 1000, nullptr},
      {"-n=0x_ff", 255, nullptr},
      {"-n=-9223372036854775808", INT64_MIN, nullptr},
      {"-n=9223372036854775807", INT64_MAX, nullptr},
      {"-n=9223372036854775808", 0,
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {"-n=99999999999999999999x", 0,
       "invalid value \"99999999999999999999x\" for flag -n: value out of range"},
      {"-n=abc", 0, "invalid value \"abc\" for flag -n: parse error"},
      {"-n=08", 0, "invalid value \"08\" for flag -n: parse error"},
      {"-n=_1", 0, "invalid value \"_1\" for flag -n: parse error"},
      {"-n=1__0", 0, "invalid value \"1__0\" for flag -n: parse error"},
      {"-n=1_", 0, "invalid value \"1_\" for flag -n: parse error"},
      {"-n=0x", 0, "invalid value \"0x\" for flag -n: parse error"},
      {"-n=", 0, "invalid value \"\" for flag -n: parse error"},
      {"-n=-", 0, "invalid value \"-\" for flag -n: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::ostringstream out;
    FlagSet fs("t", out);
    // No row expects 3, so a parse that left the default in place would fail the comparison.
    int64_t* n = fs.Int("n", 3, "count");
    Error err = fs.Parse({c.arg});
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(*n, c.want);
    } else {
      EXPECT_EQ(err.text(), c.error);
      EXPECT_EQ(out.str(), std::string(c.error) + "\nUsage of t:\n  -n int\n    \tcount (default 3)\n");
    }
  }
}

// A boolean flag whose value refuses to be set.
class stubborn final : public Value {
 public:
  std::string String() const override { return ""; }
  Error Set(std::string_view) override { return Error::New("read-only"); }
  // Lets a bare -lock reach Set instead of asking for an argument.
  bool IsBoolFlag() const override { return true; }
};

TEST(FlagSet, UsageListingRulesAndHooks) {
  std::ostringstream out;
  FlagSet fs("", out);
  fs.String("watch", "", "the `dir` to watch");
  fs.Int("n", 0, "line one\nline two");
  fs.Bool("x", true, "one letter");
  fs.Var(std::make_unique<stubborn>(), "lock", "a `stray back-quote");
  fs.PrintDefaults();
  // The listing is sorted although the definitions are not. An unpaired back-quote stays in the
  // text and names no type, a line break in the usage is indented again, and the one-letter
  // boolean stays on its own line.
  EXPECT_EQ(out.str(),
            "  -lock\n    \ta `stray back-quote\n"
            "  -n int\n    \tline one\n    \tline two\n"
            "  -watch dir\n    \tthe dir to watch\n"
            "  -x\tone letter (default true)\n");

  out.str("");
  EXPECT_EQ(fs.Parse({"-lock"}).text(), "invalid boolean flag lock: read-only");
  EXPECT_TRUE(out.str().starts_with("invalid boolean flag lock: read-only\nUsage:\n  -lock\n"));

  // A custom usage replaces "Usage of ..." and the listing; -h still reports ErrHelp.
  out.str("");
  int calls = 0;
  fs.SetUsage([&] {
    calls++;
    fs.output() << "custom\n";
  });
  // Help calls the custom usage without a message line. The undefined flag writes its message
  // first and then calls it, which makes two calls.
  EXPECT_TRUE(Is(fs.Parse({"-help"}), ErrHelp));
  EXPECT_EQ(fs.Parse({"-y"}).text(), "flag provided but not defined: -y");
  EXPECT_EQ(out.str(), "custom\nflag provided but not defined: -y\ncustom\n");
  EXPECT_EQ(calls, 2);
}

TEST(FlagSet, DefinedHelpFlagAndSet) {
  std::ostringstream out;
  FlagSet fs("t", out);
  bool* h = fs.Bool("h", false, "hosts");
  std::string* name = fs.String("name", "a", "name");
  // With -h defined it is an ordinary flag, while --help below still asks for help because that
  // name is not defined.
  EXPECT_FALSE(fs.Parse({"-h", "rest"}));
  EXPECT_TRUE(*h);
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"rest"});
  EXPECT_TRUE(Is(fs.Parse({"--help"}), ErrHelp));

  EXPECT_EQ(fs.Set("nope", "1").text(), "no such flag -nope");
  EXPECT_FALSE(fs.Set("name", "b"));
  EXPECT_EQ(*name, "b");
  ASSERT_NE(fs.Lookup("name"), nullptr);
  // The default's text stays as it was at definition, although the value is now "b".
  EXPECT_EQ(fs.Lookup("name")->def_value, "a");
  EXPECT_EQ(fs.Lookup("zzz"), nullptr);
  std::vector<std::string> visited;
  fs.Visit([&](const Flag& f) { visited.push_back(f.name); });
  // "h" comes from the first Parse and survives the failed second one; "name" was marked by Set.
  EXPECT_EQ(visited, (std::vector<std::string>{"h", "name"}));
  EXPECT_TRUE(fs.Parsed());
}

}  // namespace
}  // namespace skiffgate::base::flag
