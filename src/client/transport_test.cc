/*
 * Checks transport names and server URLs against tables of inputs, comparing the exact error text
 * of most refusals because users read it. Each row runs under SCOPED_TRACE, so a failure names the
 * input that caused it.
 */
#include "client/transport.h"

#include <gtest/gtest.h>

namespace skiffgate::client {
namespace {

// For refused names the want column is only a placeholder and is not compared. "H2" is among them
// because names are matched with their case.
TEST(Transport, ParseAndText) {
  struct Case {
    const char* in;
    bool ok;
    Transport want;
  } cases[] = {
      {"auto", true, Transport::kAuto}, {"h1", true, Transport::kH1}, {"h2", true, Transport::kH2},
      {"h3", true, Transport::kH3},     {"H2", false, {}},            {"", false, {}},
      {"h4", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseTransport(c.in);
    ASSERT_EQ(t.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, c.want);
    }
  }
  EXPECT_EQ(ParseTransport("H2").error().text(), "unknown transport \"H2\": use auto, h3, h2 or h1");
  EXPECT_EQ(String(Transport::kAuto), "auto");
  EXPECT_EQ(Value(Transport::kAuto), "");
  EXPECT_EQ(String(Transport::kH3), "h3");
}

TEST(ServerURL, Host) {
  // The ending shared by every refusal of a URL's form. A bad port has its own wording and is
  // reported only when the rest of the URL is acceptable.
  const std::string kForms = ": want https://host[:port] or https://host[:port]/<network>";
  struct Case {
    const char* url;
    const char* host;   // nullptr: refused
    std::string error;  // the expected text when refused
  } cases[] = {
      {"https://h", "h", ""},
      {"https://h:443", "h:443", ""},
      {"https://[2001:db8::1]:8443/net", "[2001:db8::1]:8443", ""},
      {"HTTPS://h", "h", ""},
      {"https://h/corp/", "h", ""},
      {"https://vpn.example.com/my-net_2", "vpn.example.com", ""},
      {"http://h", nullptr, "server URL \"http://h\"" + kForms},
      {"https://u@h", nullptr, "server URL \"https://u@h\"" + kForms},
      {"https://h?x=1", nullptr, "server URL \"https://h?x=1\"" + kForms},
      {"https://h?", nullptr, "server URL \"https://h?\"" + kForms},
      {"https://h#f", nullptr, "server URL \"https://h#f\"" + kForms},
      {"https://h/a/b", nullptr, "server URL \"https://h/a/b\"" + kForms},
      {"https://:443", nullptr, "server URL \"https://:443\"" + kForms},
      {"https:h", nullptr, "server URL \"https:h\"" + kForms},
      {"https://h/c%6Frp", nullptr, "server URL \"https://h/c%6Frp\"" + kForms},
      {"https://h/Corp", nullptr, "server URL \"https://h/Corp\"" + kForms},
      {"https://h:0", nullptr, "server URL \"https://h:0\": bad port"},
      {"https://h:65536", nullptr, "server URL \"https://h:65536\": bad port"},
      {"https://h:", nullptr, "server URL \"https://h:\": bad port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto h = ServerHost(c.url);
    if (c.host) {
      ASSERT_TRUE(h.ok()) << h.error().text();
      EXPECT_EQ(*h, c.host);
    } else {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().text(), c.error);
    }
  }
  // The parser's own failures keep its text behind the package's words.
  auto bad = ServerHost("https://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("server URL: ", 0), 0u) << bad.error().text();
}

TEST(ServerURL, PathAndNetworkRule) {
  EXPECT_EQ(ServerPath("https://h/corp/"), "/corp");
  EXPECT_EQ(ServerPath("https://h"), "");
  EXPECT_EQ(ServerPath("https://h//"), "");
  EXPECT_EQ(ServerPath("%zz"), "");
  // With its slash this is 33 characters, the longest path allowed. A further "/" is removed
  // before the length is measured and passes; a further "a" makes a name of 33 and fails.
  const std::string name32 = "/" + std::string(32, 'a');
  for (std::string ok : {std::string(""), std::string("/"), std::string("/corp"), std::string("/corp/"),
                         std::string("/my-net_2"), name32, name32 + "/"}) {
    EXPECT_TRUE(validNetworkPath(ok)) << ok;
  }
  for (std::string bad : {std::string("//"), std::string("/Corp"), std::string("/a/b"), name32 + "a",
                          std::string("corp"), std::string("/a b")}) {
    EXPECT_FALSE(validNetworkPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace skiffgate::client
