/*
 * Tests language matching, switching, text lookup with placeholder filling, and the catalogs
 * themselves. The language is state of the whole process, so the I18nTest fixture resets it around
 * each test, and a test calls Set or Init before it asks for texts. The last tests look at data
 * instead of calls: one compares the two Chinese catalogs with each other, another scans the
 * program's sources for T and N calls and looks each literal up in both catalogs. ReadLiteral and
 * UsedTexts are the small scanner behind that.
 */
#include "gui/i18n/i18n.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "gui/i18n/i18n_internal.h"

namespace skiffgate::gui::i18n {
namespace {

// Every test starts and ends in English with no language in the environment.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv(kLangEnv);
    Set("en");
  }
  // The variable and the current language both outlive a test, so they are reset here too;
  // otherwise the last language set would leak into whatever test runs next in this process.
  void TearDown() override {
    unsetenv(kLangEnv);
    Set("en");
  }
};

// The list is in order of preference and the first entry that matches decides. In {"de", "en-GB",
// "zh-CN"}, "de" has no catalog and is skipped, then "en-GB" gives "en" before "zh-CN" is reached.
// Region codes pick the script: TW, HK and MO give zh-Hant, CN and SG give zh-Hans. Case and a
// suffix such as ".UTF-8" do not matter, and a list without a match gives "en".
TEST_F(I18nTest, Match) {
  struct Case {
    std::vector<std::string> list;
    std::string want;
  };
  const Case cases[] = {
      {{}, "en"},
      {{"zh-Hans-CN"}, "zh-Hans"},
      {{"zh-Hant-TW"}, "zh-Hant"},
      {{"zh-HK"}, "zh-Hant"},
      {{"zh_TW.UTF-8"}, "zh-Hant"},
      {{"zh_CN.UTF-8"}, "zh-Hans"},
      {{"zh-SG"}, "zh-Hans"},
      {{"zh-MO"}, "zh-Hant"},
      {{"fr-FR", "zh-TW"}, "zh-Hant"},
      {{"de", "en-GB", "zh-CN"}, "en"},
      {{"C", "zh"}, "zh-Hans"},
      {{"POSIX", "", ".UTF-8", "zh"}, "zh-Hans"},
      {{"zh-CN-x-private", "ja"}, "en"},  // zh-cn with more subtags is no match
      {{"zh-cn-x", "zh-Hant"}, "zh-Hant"},
      {{"english"}, "en"},  // neither "en" nor "en-…": skipped, then the default
      {{"PSEUDO", "zh"}, "pseudo"},
      {{"en_US.UTF-8", "pseudo"}, "en"},
  };
  for (const Case& c : cases) {
    std::string title = ::testing::PrintToString(c.list);
    // The printed list is the only thing that tells which row failed.
    EXPECT_EQ(Match(c.list), c.want) << title;
  }
}

TEST_F(I18nTest, InitPutsTheEnvironmentFirst) {
  setenv(kLangEnv, "zh_TW.UTF-8", 1);
  EXPECT_EQ(Init({"en-US", "zh-CN"}), "zh-Hant");
  EXPECT_EQ(Current(), "zh-Hant");
  EXPECT_EQ(T("Quit"), "結束");

  // The pseudo language needs no translated text: it wraps the English one in marks, so text that
  // bypasses T or N stands out on screen.
  setenv(kLangEnv, "pseudo", 1);
  EXPECT_EQ(Init({"en-US"}), "pseudo");
  EXPECT_EQ(T("Quit"), "[!! Quit !!]");
  EXPECT_EQ(N(2, "{n} packet", "{n} packets"), "[!! 2 packets !!]");

  setenv(kLangEnv, "", 1);  // empty: ignored
  EXPECT_EQ(Init({"zh-Hans"}), "zh-Hans");
  EXPECT_EQ(T("Quit"), "退出");
}

TEST_F(I18nTest, SetFallsBackToEnglish) {
  EXPECT_EQ(Set("zh-Hans"), "zh-Hans");
  // zh-Hans is active at this point, so the checks below would see "退出" if a failed Set left the
  // earlier catalog in place.
  EXPECT_EQ(Set("fr"), "en");  // no catalog: English, and the old catalog is gone
  EXPECT_EQ(Current(), "en");
  EXPECT_EQ(T("Quit"), "Quit");
  EXPECT_EQ(Set(""), "en");
  // A name with path parts is just another unknown language and ends in English.
  EXPECT_EQ(Set("../zh-Hans"), "en");
  EXPECT_EQ(Set("pseudo"), "pseudo");
  EXPECT_EQ(Set("en"), "en");
  EXPECT_EQ(T("Quit"), "Quit");  // pseudo marking ends with the next language
}

TEST_F(I18nTest, CatalogErrors) {
  // Catalog reports a missing language as an error, unlike Set, which falls back to English.
  auto missing = Catalog("fr");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open catalog/fr.json: file does not exist");
  auto hans = Catalog("zh-Hans");
  ASSERT_TRUE(hans.ok()) << hans.error().text();
  EXPECT_EQ((*hans)->at("Delete {tunnel}?"), "删除 {tunnel}？");
}

TEST_F(I18nTest, DecodeCatalog) {
  const struct {
    std::string data, want;
  } bad[] = {
      {"{", "catalog xx: not valid JSON"},
      {"[\"a\"]", "catalog xx: not a JSON object"},
      {"{\"Quit\": 1}", "catalog xx: the translation of \"Quit\" is not a text"},
  };
  for (const auto& c : bad) {
    // "xx" needs no catalog of its own, because the decoder takes the bytes directly and uses the
    // name just for its messages.
    auto got = internal::DecodeCatalog("xx", c.data);
    ASSERT_FALSE(got.ok()) << c.data;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // An empty translation decodes without error and is counted; it is CatalogsAgree that rejects
  // empty values in the real catalogs.
  auto good = internal::DecodeCatalog("xx", R"({"Quit": "Q", "Empty": ""})");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->size(), 2u);
}

// T and N run on background tasks while the main thread may switch languages: every text comes
// out whole in one of the languages.
TEST_F(I18nTest, TranslateWhileSwitching) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Both readers add to this counter, so it is atomic; the main thread checks it after they have
  // been joined.
  std::atomic<int> bad{0};
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string q = T("Quit");
        if (q != "Quit" && q != "退出" && q != "結束" && q != "[!! Quit !!]") ++bad;
        // The result is dropped: the call is here to run N at the same time as Set.
        N(2, "{n} packet", "{n} packets");
      }
    });
  }
  const char* langs[] = {"zh-Hans", "zh-Hant", "pseudo", "en"};
  // The last round is i = 299, and 299 % 4 is 3, so the loop ends on "en".
  for (int i = 0; i < 300; ++i) Set(langs[i % 4]);
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(I18nTest, TranslateAndFill) {
  struct Case {
    std::string title;
    std::string got;
    std::string want;
  };
  // T and N run while the table below is being built, so the language has to be set before it, and
  // again before the second table.
  Set("en");
  const Case english[] = {
      {"filled", T("Delete {tunnel}?", "tunnel", "home"), "Delete home?"},
      {"no pairs keep placeholders", T("Delete {tunnel}?"), "Delete {tunnel}?"},
      {"twice", T("{a} and {a}", "a", "x"), "x and x"},
      {"unknown names", T("Delete {tunnel}?", "other", "x"), "Delete {tunnel}?"},
      {"trailing name ignored", T("{a}{b}", "a", 1, "b"), "1{b}"},
      {"integers", T("{n}/{m}", "n", 7, "m", uint64_t{18446744073709551615u}),
       "7/18446744073709551615"},
      {"values not scanned again", T("{a}{b}", "a", "{b}", "b", "B"), "{b}B"},
      {"first pair wins", T("{a}", "a", "1", "a", "2"), "1"},
      {"absent text", T("not in any catalog {x}", "x", "y"), "not in any catalog y"},
      {"N one", N(1, "{n} packet", "{n} packets"), "1 packet"},
      {"N zero", N(0, "{n} packet", "{n} packets"), "0 packets"},
      {"N many", N(3, "{n} packet", "{n} packets"), "3 packets"},
      {"N with pairs", N(2, "{n} {what}", "{n} {what}s", "what", "rule"), "2 rules"},
  };
  // The texts were already made when the table was built; this loop just compares them.
  for (const Case& c : english) EXPECT_EQ(c.got, c.want) << c.title;

  Set("zh-Hans");
  const Case hans[] = {
      {"filled", T("Delete {tunnel}?", "tunnel", "home"), "删除 home？"},
      {"absent text", T("not in any catalog {x}", "x", "y"), "not in any catalog y"},
      {"N uses the plural's entry for one", N(1, "{n} packet", "{n} packets"), "1 个数据包"},
      {"N many", N(5, "{n} packet", "{n} packets"), "5 个数据包"},
  };
  for (const Case& c : hans) EXPECT_EQ(c.got, c.want) << c.title;
}

TEST_F(I18nTest, FillWithoutValueLeavesText) {
  // An Arg with a name and no value is what a trailing name in a T call amounts to; its
  // placeholder stays as written.
  const Arg only_name[] = {Arg("a")};
  EXPECT_EQ(fill("{a}", only_name), "{a}");
  EXPECT_EQ(fill("{a}", {}), "{a}");
}

// The catalogs hold the same keys, every value keeps exactly its key's placeholders, and
// nothing is left empty.
TEST_F(I18nTest, CatalogsAgree) {
  auto hans = Catalog("zh-Hans");
  auto hant = Catalog("zh-Hant");
  // The results are dereferenced below, which needs both to hold a catalog, hence ASSERT and not
  // EXPECT.
  ASSERT_TRUE(hans.ok() && hant.ok());
  std::set<std::string> hans_keys, hant_keys;
  for (const auto& [k, v] : **hans) hans_keys.insert(k);
  for (const auto& [k, v] : **hant) hant_keys.insert(k);
  EXPECT_EQ(hans_keys, hant_keys);

  std::regex placeholder(R"(\{[A-Za-z0-9_]+\})");
  // Collects placeholders with their repeats but without their order: a translation may move {n}
  // behind another word, but a key with {a} twice needs a value with {a} twice.
  auto names = [&](const std::string& s) {
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder);
         it != std::sregex_iterator(); ++it) {
      out.insert(it->str());
    }
    return out;
  };
  for (const auto* catalog : {hans->get(), hant->get()}) {
    for (const auto& [k, v] : *catalog) {
      EXPECT_FALSE(v.empty()) << k;
      EXPECT_EQ(names(k), names(v)) << k << " -> " << v;
    }
  }
}

// Reads a C++ string literal's contents starting just after its opening quote; adjacent
// literals ("a" "b") are joined. Returns false when the text there is not a plain literal.
bool ReadLiteral(const std::string& src, size_t& pos, std::string& out) {
  // Each round reads one literal up to its closing quote and goes round again if another literal
  // follows, so "a" "b" gives ab.
  for (;;) {
    while (pos < src.size() && src[pos] != '"') {
      char ch = src[pos++];
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (pos >= src.size()) return false;
      char esc = src[pos++];
      switch (esc) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        default: return false;
      }
    }
    if (pos >= src.size()) return false;
    ++pos;  // the closing quote
    // Looks ahead with a separate index, so that pos stays just after the closing quote when no
    // further literal follows.
    size_t next = pos;
    while (next < src.size() && std::isspace(static_cast<unsigned char>(src[next]))) ++next;
    if (next < src.size() && src[next] == '"') {
      pos = next + 1;
      continue;
    }
    return true;
  }
}

// The keys the app asks for: the first literal of T(...) and the plural (second literal) of
// N(n, ...). Tests are left out: they pass texts that are meant to be missing.
std::set<std::string> UsedTexts(const std::filesystem::path& root, std::vector<std::string>& where) {
  std::set<std::string> used;
  // A missing directory gives an empty set and no error, which is why the caller asserts that some
  // text was found.
  if (!std::filesystem::exists(root)) return used;
  // The character before T or N must not belong to an identifier: i18n::T( matches, while the T in
  // EXPECT( does not.
  std::regex call(R"((^|[^A-Za-z0-9_])(T|N)\()");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("_test.cc")) continue;
    if (!name.ends_with(".cc") && !name.ends_with(".h")) continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    // The regex iterators point into this string, so it must stay alive and unchanged for the
    // whole loop.
    const std::string src = buf.str();
    for (auto it = std::sregex_iterator(src.begin(), src.end(), call);
         it != std::sregex_iterator(); ++it) {
      // The first character after the opening parenthesis.
      size_t pos = it->position(0) + it->length(0);
      bool plural = (*it)[2] == "N";
      // Plural forms are looked up under the second literal: N(2, "{n} packet", "{n} packets")
      // contributes "{n} packets", so the singular is read just to get past it.
      if (plural) {
        // Skip the count up to the comma before the singular literal.
        size_t q = src.find('"', pos);
        if (q == std::string::npos) continue;
        pos = q + 1;
        std::string singular;
        if (!ReadLiteral(src, pos, singular)) continue;
        while (pos < src.size() && (std::isspace(static_cast<unsigned char>(src[pos])) ||
                                    src[pos] == ',')) {
          ++pos;
        }
      } else {
        while (pos < src.size() && std::isspace(static_cast<unsigned char>(src[pos]))) ++pos;
      }
      if (pos >= src.size() || src[pos] != '"') continue;  // a variable, not a literal
      ++pos;
      std::string text;
      if (!ReadLiteral(src, pos, text)) continue;
      used.insert(text);
      where.push_back(entry.path().string() + ": " + text);
    }
  }
  return used;
}

TEST_F(I18nTest, EveryTextOfTheAppIsTranslated) {
  const std::filesystem::path src = SKIFF_SOURCE_DIR;
  std::vector<std::string> where;
  std::set<std::string> used = UsedTexts(src / "gui", where);
  std::set<std::string> app = UsedTexts(src / "app", where);
  used.insert(app.begin(), app.end());
  // Without this check a wrong source directory would leave nothing to look up and the test would
  // pass.
  ASSERT_FALSE(used.empty()) << "no T or N calls found under " << src;
  for (const char* lang : {"zh-Hans", "zh-Hant"}) {
    auto catalog = Catalog(lang);
    ASSERT_TRUE(catalog.ok());
    // Works in one direction: a catalog key that no call uses is not reported.
    for (const std::string& text : used) {
      EXPECT_TRUE((*catalog)->count(text)) << lang << " lacks \"" << text << "\"";
    }
  }
}

}  // namespace
}  // namespace skiffgate::gui::i18n
