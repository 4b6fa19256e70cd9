// The checks every platform makes before it touches the kernel.

#include <gtest/gtest.h>

#include "ifconfig/ifconfig.h"
#include "ifconfig/ifconfig_internal.h"

namespace skiffgate::ifconfig {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;

// Pairs each refusal with the nearest input that must pass: a /24 against a /32 for single
// addresses, and 16 bytes against 15 for names.
TEST(Checks, Prefixes) {
  EXPECT_EQ(validPrefix(base::Prefix()).text(), "invalid prefix");
  EXPECT_EQ(validPrefix(MustParsePrefix("::ffff:10.0.0.0/104")).text(),
            "prefix ::ffff:10.0.0.0/104: zones and IPv4-mapped addresses are not supported");
  EXPECT_TRUE(validPrefix(MustParsePrefix("10.0.0.0/8")).ok());
  // Length 0 is a valid prefix, so default routes pass this check.
  EXPECT_TRUE(validPrefix(MustParsePrefix("::/0")).ok());
  EXPECT_EQ(hostPrefix(MustParsePrefix("10.0.0.0/24")).text(),
            "prefix 10.0.0.0/24 is not a single address");
  EXPECT_TRUE(hostPrefix(MustParsePrefix("10.0.0.1/32")).ok());
  EXPECT_TRUE(hostPrefix(MustParsePrefix("2001:db8::1/128")).ok());
  EXPECT_EQ(validName("").text(), "invalid interface name");
  EXPECT_EQ(validName("abcdefghijklmnop").text(), "invalid interface name");
  // Fifteen bytes is the limit because the kernel's name field has 16 and one is needed for the
  // terminating zero.
  EXPECT_TRUE(validName("abcdefghijklmno").ok());
}

// The calls run while the table is being built; the loop only compares texts. Each one fails in a
// check of its arguments, so the test needs neither privileges nor interfaces called en0 or tun4.
// The texts also show the order of the checks: a refused prefix leaves only the operation name,
// while a later failure names the route as well.
TEST(Checks, RefusedBeforeAnySocket) {
  struct {
    const char* title;
    base::Error err;
    const char* text;
  } cases[] = {
      {"host route of a network",
       AddHostRoute(MustParsePrefix("10.0.0.0/24"), base::Addr(), "en0"),
       "ifconfig: add host route on en0: prefix 10.0.0.0/24 is not a single address"},
      {"delete host route of a network",
       DeleteHostRoute(MustParsePrefix("10.0.0.0/24"), base::Addr(), "en0"),
       "ifconfig: delete host route on en0: prefix 10.0.0.0/24 is not a single address"},
      {"mapped route", AddRoute("tun4", MustParsePrefix("::ffff:10.0.0.0/104")),
       "ifconfig: add route on tun4: prefix ::ffff:10.0.0.0/104: zones and IPv4-mapped addresses "
       "are not supported"},
      {"invalid route", DeleteRoute("tun4", base::Prefix()),
       "ifconfig: delete route on tun4: invalid prefix"},
      {"invalid replace", ReplaceRoute("tun4", base::Prefix()),
       "ifconfig: replace route on tun4: invalid prefix"},
      {"mapped address", AddAddr("tun4", MustParsePrefix("::ffff:10.0.0.1/128")),
       "ifconfig: add address on tun4: prefix ::ffff:10.0.0.1/128: zones and IPv4-mapped "
       "addresses are not supported"},
      {"long name", ifconfig::SetUp("abcdefghijklmnop"),
       "ifconfig: bring up on abcdefghijklmnop: invalid interface name"},
      {"empty name", AddRoute("", MustParsePrefix("10.0.0.0/8")),
       "ifconfig: add route 10.0.0.0/8 on : invalid interface name"},
      {"gateway route of nothing",
       AddGatewayRoute(base::Prefix(), MustParseAddr("192.168.1.1"), "en0"),
       "ifconfig: add gateway route on en0: invalid prefix"},
      {"gateway route of a mapped prefix",
       DeleteGatewayRoute(MustParsePrefix("::ffff:10.0.0.0/104"), base::Addr(), "en0"),
       "ifconfig: delete gateway route on en0: prefix ::ffff:10.0.0.0/104: zones and IPv4-mapped "
       "addresses are not supported"},
      {"gateway route through a gateway of another family",
       AddGatewayRoute(MustParsePrefix("10.1.0.0/16"), MustParseAddr("fe80::1"), "lo"),
       "ifconfig: add gateway route 10.1.0.0/16 via fe80::1 on lo: gateway and destination "
       "differ in family"},
      {"gateway route on no interface",
       AddGatewayRoute(MustParsePrefix("10.1.2.3/16"), base::Addr(), ""),
       "ifconfig: add gateway route 10.1.0.0/16 via the interface on : invalid interface name"},
      {"routes to nothing", RouteInterfaces(base::Prefix()).error(),
       "ifconfig: routes to invalid Prefix: invalid prefix"},
      {"gateway of another family",
       AddHostRoute(MustParsePrefix("10.0.0.1/32"), MustParseAddr("fe80::1"), "lo"),
       "ifconfig: add host route 10.0.0.1/32 via fe80::1 on lo: gateway and destination differ "
       "in family"},
  };
  for (const auto& c : cases) {
    // The title tells which row failed, as many of the texts look alike.
    EXPECT_EQ(c.err.text(), c.text) << c.title;
  }
}

// Wrapping adds text but must keep the cause reachable, both for an errno and for a sentinel
// error.
TEST(Checks, OpErrorKeepsTheCause) {
  // With an empty operation the error text is the errno message alone, so the expected text below
  // has nothing between the interface and "file exists".
  base::Error cause = base::ErrnoError("", EEXIST);
  base::Error e = opError("add route 10.0.0.0/8", "tun4", cause);
  EXPECT_EQ(e.text(), "ifconfig: add route 10.0.0.0/8 on tun4: file exists");
  EXPECT_TRUE(base::IsErrno(e, EEXIST));
  base::Error d = opError("default gateway", "en0", ErrNoDefaultRoute);
  EXPECT_EQ(d.text(), "ifconfig: default gateway on en0: ifconfig: no default route");
  EXPECT_TRUE(base::Is(d, ErrNoDefaultRoute));
}

}  // namespace
}  // namespace skiffgate::ifconfig
