/*
 * Checks the command-line parser and the flag value syntaxes of the test server without starting a
 * server. The ParseFlags tests pass argument vectors through the whole parser and look at the
 * resulting Options, or at the error and the text printed for the user. The FlagValues tests call
 * the single-value parsers directly, where the exact numbers and bytes are easier to pin down.
 */
#include "testserver/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/flag.h"

namespace skiffgate::testserver {
namespace {

// Parses arguments that are expected to be valid. A failure is recorded without stopping the test,
// and the bare Options{} returned then has no addresses or routes, so later checks may fail as a
// consequence of the first one.
Options Parse(std::vector<std::string> args) {
  std::ostringstream out;
  auto o = ParseFlags(args, out);
  EXPECT_TRUE(o.ok()) << o.error().text() << "\n" << out.str();
  return o.ok() ? *o : Options{};
}

TEST(ParseFlags, DefaultsAndLists) {
  Options d = Parse({});
  EXPECT_EQ(d.addresses, DefaultAddresses());
  EXPECT_EQ(d.routes, DefaultRoutes());
  EXPECT_TRUE(d.dns.empty());
  EXPECT_EQ(d.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(d.capsule_protocol, "?1");

  // The first use of a list flag replaces the default; "none" leaves the list empty.
  Options o = Parse({"-address", "10.1.0.2/32", "-address", "0.0.0.0/32", "-route", "none",
                     "-alpn", "http/1.1", "-network", "corp", "-network", "lab",
                     "-capsule-protocol=", "-resend-after", "1.5s", "-status", "403",
                     "-goaway", "PROTOCOL_ERROR", "-fault-after", "3", "-stall-data",
                     "-initial-window", "65535", "-max-frame", "32768"});
  // ASSERT rather than EXPECT, because the next line indexes the second entry.
  ASSERT_EQ(o.addresses.size(), 2u);
  EXPECT_EQ(o.addresses[1].Prefix.String(), "0.0.0.0/32");
  EXPECT_TRUE(o.routes.empty());
  EXPECT_EQ(o.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(o.networks, (std::vector<std::string>{"corp", "lab"}));
  // A flag with nothing after "=" gives nullopt, which leaves the header out of the answer.
  EXPECT_FALSE(o.capsule_protocol.has_value());
  EXPECT_EQ(o.resend_after, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.goaway, "PROTOCOL_ERROR");
  EXPECT_EQ(o.fault_after, 3);
  EXPECT_TRUE(o.stall_data);
  EXPECT_EQ(o.initial_window, 65535u);
  EXPECT_EQ(o.max_frame, 32768u);

  // Two pools are accepted here because they belong to different address families; two IPv4 pools
  // are an error, as the Errors test shows.
  Options f = Parse({"-forward", "skfwd0", "-address-pool", "10.88.0.0/24", "-address-pool",
                     "fd88::/64"});
  EXPECT_EQ(f.forward, "skfwd0");
  EXPECT_EQ(f.address_pool, (std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.0/24"),
                                                       base::MustParsePrefix("fd88::/64")}));
}

TEST(ParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-address", "10.0.0.1/8"}, "address 10.0.0.1/8: host bits set beyond the prefix length"},
      {{"-route", "10.0.0.9-10.0.0.1"}, "route 10.0.0.9-10.0.0.1: end below start"},
      {{"-route", "10.0.0.1-::1"}, "route 10.0.0.1-::1: addresses of different families"},
      {{"-dns", "adn=x"}, "dns item \"adn=x\": no nameserver= before it"},
      {{"-dns", "nameserver=10.0.0.1;color=red"}, "dns item \"color=red\": unknown key"},
      {{"-status", "42"}, "-status 42: not an HTTP status"},
      {{"-interim", "200"}, "-interim 200: not a 1xx status"},
      {{"-cert", "a.pem"}, "-cert and -key go together"},
      {{"-reset-stream", "BOGUS"}, "-reset-stream: unknown HTTP/2 error code \"BOGUS\""},
      {{"-max-frame", "100"}, "-max-frame must be within 16384..16777215"},
      {{"-password-file", "/nonexistent"}, "-password-file needs -user"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"-address-pool", "10.88.0.1/24"}, "address pool 10.88.0.1/24: host bits set"},
      {{"-address-pool", "10.88.0.0/31"}, "address pool 10.88.0.0/31: too small, want at least a /30"},
      {{"-address-pool", "10.88.0.0/24", "-address-pool", "10.89.0.0/24"},
       "-address-pool: one pool per address family"},
      {{"-forward", "a-name-far-too-long"}, "-forward \"a-name-far-too-long\": not an interface name"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first argument, so a case needs at least one.
    SCOPED_TRACE(c.args[0]);
    std::ostringstream out;
    auto o = ParseFlags(c.args, out);
    ASSERT_FALSE(o.ok());
    // The expected text may sit anywhere in the message, and it must reach both the returned error
    // and the output stream.
    EXPECT_NE(o.error().text().find(c.error), std::string::npos) << o.error().text();
    EXPECT_NE(out.str().find(c.error), std::string::npos) << out.str();
  }
  std::ostringstream out;
  // Help comes back as a failed result too, so callers tell it from a real mistake by ErrHelp.
  auto h = ParseFlags({"-h"}, out);
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(base::Is(h.error(), base::flag::ErrHelp));
  EXPECT_NE(out.str().find("-withhold-address"), std::string::npos);
}

TEST(ParseFlags, PasswordComesFromAFile) {
  std::string path = ::testing::TempDir() + "/testserver_password";
  {
    // The inner block closes the file, which flushes it before ParseFlags reads it.
    std::ofstream f(path);
    // Only the first line counts, and its CR goes as well as its LF.
    f << "s3cret\r\nignored\n";
  }
  Options o = Parse({"-user", "alice", "-password-file", path});
  EXPECT_EQ(o.user, "alice");
  EXPECT_EQ(o.password, "s3cret");
  std::remove(path.c_str());
}

TEST(FlagValues, RoutesAndDNS) {
  auto r = ParseRouteFlag("10.1.2.3/16@17").value().value();
  EXPECT_EQ(r.StartIP.String(), "10.1.0.0");
  EXPECT_EQ(r.EndIP.String(), "10.1.255.255");
  EXPECT_EQ(r.IPProtocol, 17);
  r = ParseRouteFlag("2001:db8::1-2001:db8::9").value().value();
  EXPECT_EQ(r.StartIP.String(), "2001:db8::1");
  EXPECT_EQ(r.EndIP.String(), "2001:db8::9");
  EXPECT_EQ(r.IPProtocol, 0);

  // The spaces after some semicolons are deliberate input: items are still recognized with blanks
  // in front.
  auto d = ParseDNSFlag(
               "nameserver=10.0.0.53,fd00::53; priority=5; adn=dns.example; alpn=dot,h2; port=853;"
               " param=key9:0a0b; nameserver=10.0.0.54; internal=corp.example,lab.example;"
               " search=example.com")
               .value();
  ASSERT_EQ(d.Nameservers.size(), 2u);
  const auto& ns = d.Nameservers[0];
  EXPECT_EQ(ns.ServicePriority, 5);
  EXPECT_EQ(ns.IPv4Addresses, std::vector<base::Addr>{base::MustParseAddr("10.0.0.53")});
  EXPECT_EQ(ns.IPv6Addresses, std::vector<base::Addr>{base::MustParseAddr("fd00::53")});
  EXPECT_EQ(ns.AuthenticationDomainName, "dns.example");
  // Parameters are compared in wire form: key 1 lists the ALPN names, each behind a length byte,
  // and key 3 is the port in big-endian order, 853 = 0x0355. The bytes of param=key9 pass through
  // unchanged.
  std::map<uint16_t, std::vector<uint8_t>> params = {
      {1, {3, 'd', 'o', 't', 2, 'h', '2'}}, {3, {0x03, 0x55}}, {9, {0x0a, 0x0b}}};
  EXPECT_EQ(ns.ServiceParameters, params);
  // The second nameserver gets 1, not the 5 given to the first: settings do not carry over.
  EXPECT_EQ(d.Nameservers[1].ServicePriority, 1);
  EXPECT_EQ(d.InternalDomains, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(d.SearchDomains, std::vector<std::string>{"example.com"});
}

TEST(FlagValues, DurationsAndCodes) {
  EXPECT_EQ(ParseDuration("1m30s").value(), std::chrono::seconds(90));
  EXPECT_EQ(ParseDuration("250ms").value(), std::chrono::milliseconds(250));
  EXPECT_EQ(ParseDuration("0").value(), std::chrono::nanoseconds(0));
  // A number needs a unit, with "0" accepted as the exception above, and a unit needs a number.
  EXPECT_FALSE(ParseDuration("5").ok());
  EXPECT_FALSE(ParseDuration("s").ok());
  EXPECT_EQ(ParseErrCode("CANCEL").value(), 8u);
  EXPECT_EQ(ParseErrCode("0x1f").value(), 0x1fu);
  // Registered names are matched with regard to case.
  EXPECT_FALSE(ParseErrCode("cancel").ok());
}

}  // namespace
}  // namespace skiffgate::testserver
