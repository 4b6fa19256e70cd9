/*
 * Checks how refusals become errors and that a cloned configuration is independent. The refusal
 * cases go through refused, then test the text, the sentinel and what AsMovedError recovers. No
 * session or connection is needed.
 */
#include "client/session.h"

#include <gtest/gtest.h>

namespace skiffgate::client {
namespace {

TEST(Refusals, MovedOrNotVPN) {
  const std::string kNotVPN = "the server answered like a website: wrong credentials, user or URL";
  struct Case {
    int status;
    const char* moved;
    const char* url;  // nullptr: the not-a-VPN error
  } cases[] = {
      {308, "https://h/new", "https://h/new"},
      {308, "https://[2001:db8::1]:8443/net", "https://[2001:db8::1]:8443/net"},
      {308, "http://h", nullptr},
      {308, "", nullptr},
      {308, "https://h/a/b", nullptr},
      {301, "https://h/new", nullptr},
      {404, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    base::Error err = refused(c.status, c.moved);
    ASSERT_TRUE(err);
    if (c.url) {
      EXPECT_EQ(err.text(), std::string("the network moved to ") + c.url);
      EXPECT_TRUE(base::Is(err, ErrMoved));
      EXPECT_FALSE(base::Is(err, ErrNotVPN));
      // Still recognised through further wrapping.
      auto m = AsMovedError(base::Errorf("client: {}", err));
      // The outer text begins with "client: ", so the URL comes from the cause one level down.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->URL, c.url);
    } else {
      EXPECT_EQ(err.text(), kNotVPN + " (status " + std::to_string(c.status) + ")");
      EXPECT_TRUE(base::Is(err, ErrNotVPN));
      EXPECT_FALSE(AsMovedError(err).has_value());
    }
  }
  // The wording matches, but no cause is ErrMoved.
  EXPECT_FALSE(AsMovedError(base::Error::New("the network moved to x")).has_value());
}

TEST(Config, CloneSharesNothing) {
  Config a;
  a.Addresses.push_back(base::MustParsePrefix("10.0.0.2/32"));
  a.Routes.push_back({base::MustParseAddr("0.0.0.0"), base::MustParseAddr("255.255.255.255"), 0});
  // An empty entry gives the later write to DNS[0] something to change.
  a.DNS.push_back({});
  Config b = a.clone();
  EXPECT_EQ(a, b);
  b.Addresses[0] = base::MustParsePrefix("10.0.0.3/32");
  // This reaches a vector nested inside an element, which a shallow copy would share.
  b.DNS[0].SearchDomains.push_back("corp");
  EXPECT_EQ(a.Addresses[0], base::MustParsePrefix("10.0.0.2/32"));
  EXPECT_TRUE(a.DNS[0].SearchDomains.empty());
}

}  // namespace
}  // namespace skiffgate::client
