#include "base/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace skiffgate::base {
namespace {

using nlohmann::json;

TEST(URLGoVectors, Parse) {
  std::ifstream f(std::string(SKIFF_TESTDATA) + "/go/url.json");
  ASSERT_TRUE(f.good());
  json all = json::parse(f);
  // An empty list would let the loop below pass without checking a single URL.
  ASSERT_FALSE(all.empty());
  for (const json& v : all) {
    std::string in = v["in"];
    SCOPED_TRACE(in);
    Result<URL> r = ParseURL(in);
    // A disagreement about success ends the whole test, since neither the error text nor the URL
    // parts could then be compared.
    ASSERT_EQ(r.ok(), v["ok"].get<bool>()) << r.error().text();
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), v["error"]);
      continue;
    }
    const URL& u = *r;
    EXPECT_EQ(u.Scheme, v["scheme"]);
    EXPECT_EQ(u.Opaque, v["opaque"]);
    // An absent User reads as "" in the next three comparisons, so its presence needs a check of
    // its own. In the same way password_set tells an empty password from none.
    EXPECT_EQ(u.User.has_value(), v["has_user"]);
    EXPECT_EQ(u.User ? u.User->String() : "", v["user"]);
    EXPECT_EQ(u.User ? u.User->Username() : "", v["username"]);
    EXPECT_EQ(u.User ? u.User->Password() : "", v["password"]);
    EXPECT_EQ(u.User && u.User->PasswordSet(), v["password_set"]);
    EXPECT_EQ(u.Host, v["host"]);
    EXPECT_EQ(u.Hostname(), v["hostname"]);
    EXPECT_EQ(u.Port(), v["port"]);
    EXPECT_EQ(u.Path, v["path"]);
    EXPECT_EQ(u.RawPath, v["raw_path"]);
    EXPECT_EQ(u.EscapedPath(), v["escaped_path"]);
    EXPECT_EQ(u.RawQuery, v["raw_query"]);
    EXPECT_EQ(u.Fragment, v["fragment"]);
    EXPECT_EQ(u.RawFragment, v["raw_fragment"]);
    EXPECT_EQ(u.ForceQuery, v["force_query"]);
    EXPECT_EQ(u.OmitHost, v["omit_host"]);
    EXPECT_EQ(u.String(), v["string"]);
    // What String writes parses back to the same URL.
    Result<URL> again = ParseURL(u.String());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->String(), u.String());
  }
}

TEST(URL, MoreParseCases) {
  struct {
    const char* in;
    const char* want;  // String() on success, else the error
  } cases[] = {
      // Zones may escape what a host could hold as it is, and nothing else.
      {"http://[fe80::1%25en%30]/", "http://[fe80::1%25en0]/"},
      {"http://[fe80::1%25%41]/", "http://[fe80::1%25A]/"},
      {"http://[fe80::1%25%2F]/", "parse \"http://[fe80::1%25%2F]/\": invalid URL escape \"%2F\""},
      {"http://[fe80::1%25a b]/",
       "parse \"http://[fe80::1%25a b]/\": invalid character \" \" in host name"},
      {"http://h%C3%A4/", "http://h%C3%A4/"},
      {"http://u^@h/", "parse \"http://u^@h/\": net/url: invalid userinfo"},
      {"http://u:p%zz@h/", "parse \"http://u:p%zz@h/\": invalid URL escape \"%zz\""},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"*", "*"},
      {"./a:b", "./a:b"},
      {"mailto:a@b?subject=x#top", "mailto:a@b?subject=x#top"},
      {"http://h/a?b?c", "http://h/a?b?c"},
      {"http://h/p#a#b", "http://h/p#a%23b"},
      {"http://h/p#!(*)", "http://h/p#!(*)"},
      // A path that starts with "//" where no authority is written would read back as a host:
      // its second slash stays escaped, as it came or not.
      {"https:/%2fh\xff", "https:/%2Fh%FF"},
      {"/%2fh@\xff", "/%2Fh@%FF"},
      {"https:/%2fh", "https:/%2fh"},
      {"https:///%2fh", "https:///%2fh"},
  };
  for (const auto& c : cases) {
    Result<URL> u = ParseURL(c.in);
    EXPECT_EQ(u.ok() ? u->String() : u.error().text(), c.want) << c.in;
  }
  // The user's name may hold a ":" only escaped; "@" before the last one belongs to the name.
  URL u = *ParseURL("https://a%3Ab:c@h");
  EXPECT_EQ(u.User->Username(), "a:b");
  EXPECT_EQ(u.User->Password(), "c");
  EXPECT_EQ(u.String(), "https://a%3Ab:c@h");
  EXPECT_EQ(ParseURL("http://h/a?b?c")->RawQuery, "b?c");
}

TEST(URL, RedactedAndRequestURI) {
  URL u = *ParseURL("https://alice:s3cret@h:8443/p%2Fq?x=1#f");
  EXPECT_EQ(u.Redacted(), "https://alice:xxxxx@h:8443/p%2Fq?x=1#f");
  // Redacted must leave u itself unchanged, so the real password still prints.
  EXPECT_EQ(u.String(), "https://alice:s3cret@h:8443/p%2Fq?x=1#f");
  EXPECT_EQ(u.RequestURI(), "/p%2Fq?x=1");
  EXPECT_EQ(ParseURL("https://alice@h")->Redacted(), "https://alice@h");
  EXPECT_EQ(ParseURL("https://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("https://h?")->RequestURI(), "/?");
  EXPECT_EQ(ParseURL("mailto:x")->RequestURI(), "x");
  // Opaque is set by hand to reach the case of a value starting with "//", where RequestURI puts
  // the scheme and ":" in front.
  URL opaque;
  opaque.Scheme = "http";
  opaque.Opaque = "//h/p";
  EXPECT_EQ(opaque.RequestURI(), "http://h/p");
}

TEST(URL, EscapeFunctions) {
  EXPECT_EQ(PathEscape("a b/c;d?é"), "a%20b%2Fc%3Bd%3F%C3%A9");
  // A "+" stays as it is in a path but means a space in a query, so the two unescape functions are
  // not interchangeable.
  EXPECT_EQ(*PathUnescape("a%20b%2Fc+d"), "a b/c+d");
  EXPECT_EQ(QueryEscape("a b&c=d+e"), "a+b%26c%3Dd%2Be");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  EXPECT_EQ(PathUnescape("%zz").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("a%").error().text(), "invalid URL escape \"%\"");
  // Every byte survives escaping both ways.
  std::string all;
  // Appending one char at a time keeps the zero byte. The set also holds "%" and "+", which the
  // escaped forms use themselves, and bytes that are not valid UTF-8 alone.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(*PathUnescape(PathEscape(all)), all);
  EXPECT_EQ(*QueryUnescape(QueryEscape(all)), all);
}

}  // namespace
}  // namespace skiffgate::base
