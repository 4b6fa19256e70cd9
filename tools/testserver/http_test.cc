/*
 * Checks the path matcher, the Basic credentials check and the buffered reader. The first two run
 * tables of cases, with SCOPED_TRACE naming the failing input. The reader is fed by Trickle, whose
 * short reads make lines and buffer refills fall at awkward places.
 */
#include "testserver/http.h"

#include <gtest/gtest.h>

#include "base/gotext.h"

namespace skiffgate::testserver {
namespace {

TEST(MatchTemplate, Paths) {
  struct Case {
    const char* path;
    std::vector<std::string> networks;
    bool match;
    const char* network;
  };
  // The refused names cover upper case, a second path segment and a length of 33, one over the
  // limit. The root path matches even with {"lab"}, because the list restricts named networks.
  const Case cases[] = {
      {"/.well-known/masque/ip/*/*/", {}, true, ""},
      {"/.well-known/masque/ip/%2A/%2a/", {}, true, ""},
      {"/.well-known/masque/ip/*/*/?x=1", {}, true, ""},
      {"/corp/.well-known/masque/ip/*/*/", {}, true, "corp"},
      {"/a-b_9/.well-known/masque/ip/*/%2A/", {"a-b_9"}, true, "a-b_9"},
      {"/corp/.well-known/masque/ip/*/*/", {"lab"}, false, ""},
      {"/.well-known/masque/ip/*/*/", {"lab"}, true, ""},
      {"/Corp/.well-known/masque/ip/*/*/", {}, false, ""},
      {"/a/b/.well-known/masque/ip/*/*/", {}, false, ""},
      {"/abcdefghijabcdefghijabcdefghijabc/.well-known/masque/ip/*/*/", {}, false, ""},
      {"/.well-known/masque/ip/*/*", {}, false, ""},
      {"/.well-known/masque/ip/*/17/", {}, false, ""},
      {"/.well-known/masque/ip/10.0.0.1/*/", {}, false, ""},
      {"/.well-known/masque/udp/*/*/", {}, false, ""},
      {"corp/.well-known/masque/ip/*/*/", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A value no case expects, so a match that forgot to write the network would show.
    std::string network = "unchanged";
    EXPECT_EQ(MatchTemplate(c.path, c.networks, network), c.match);
    if (c.match) {
      EXPECT_EQ(network, c.network);
    }
  }
}

TEST(CheckAuth, BasicCredentials) {
  Options o;
  o.user = "alice";
  o.password = "p:w";
  struct Case {
    std::string header;  // empty: no header
    bool authorized;
    const char* user;
  };
  // The password contains a colon to pin the split at the first one. A wrong password still
  // records the user, while credentials without a colon record none.
  const Case cases[] = {
      {"Basic " + base::Base64Encode("alice:p:w"), true, "alice"},
      {"basic  " + base::Base64Encode("alice:p:w"), true, "alice"},
      {"Basic " + base::Base64Encode("alice:p:x"), false, "alice"},
      {"Basic " + base::Base64Encode("bob:p:w"), false, "bob"},
      {"Basic " + base::Base64Encode("alice"), false, ""},
      {"Bearer abc", false, ""},
      {"Basic !!!", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Request req;
    if (!c.header.empty()) req.headers.push_back({"Authorization", c.header});
    CheckAuth(req, o);
    EXPECT_EQ(req.authorized, c.authorized);
    EXPECT_EQ(req.user, c.user);
  }
  // No user required: anything goes, and the name sent is still recorded.
  Request req;
  req.headers.push_back({"authorization", "Basic " + base::Base64Encode("x:")});
  CheckAuth(req, Options{});
  EXPECT_TRUE(req.authorized);
  EXPECT_EQ(req.user, "x");
}

// A reader that hands out its text a few bytes at a time.
class Trickle : public base::Reader {
 public:
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ == s_.size()) return base::ErrEOF;
    // At most 3 bytes a call, so one line takes several fills.
    size_t n = std::min({out.size(), s_.size() - pos_, size_t{3}});
    std::memcpy(out.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(BufReader, LinesThenBytes) {
  Trickle t("GET / HTTP/1.1\r\nHost: x\n\r\n\x01\x02\x03");
  // The first line with its CR LF is exactly 16 bytes and fills the buffer. Reading the empty line
  // later pulls in the bytes 1 and 2 with its LF, so the first Read returns those two and the next
  // one fetches the 3.
  BufReader br(t, 16);
  EXPECT_EQ(br.ReadLine(100).value(), "GET / HTTP/1.1");
  EXPECT_EQ(br.ReadLine(100).value(), "Host: x");
  EXPECT_EQ(br.ReadLine(100).value(), "");
  // The bytes after the head come from the same buffer.
  std::vector<uint8_t> rest(10);
  size_t n = br.Read(rest).value();
  std::vector<uint8_t> got(rest.begin(), rest.begin() + n);
  while (got.size() < 3) {
    n = br.Read(rest).value();
    got.insert(got.end(), rest.begin(), rest.begin() + n);
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(base::Is(br.Read(rest).error(), base::ErrEOF));

  Trickle longline(std::string(40, 'a') + "\n");
  BufReader small(longline, 16);
  // Fails although 40 is below the max of 100: the 16-byte buffer fills up before the LF appears.
  EXPECT_FALSE(small.ReadLine(100).ok());
  Trickle cut("partial");
  BufReader br2(cut, 16);
  EXPECT_TRUE(base::Is(br2.ReadLine(100).error(), base::ErrUnexpectedEOF));
}

}  // namespace
}  // namespace skiffgate::testserver
