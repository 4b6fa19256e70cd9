/*
 * Checks the encoders in two ways: against bytes written out by hand, which pins the wire layout
 * itself, and by decoding their output with the capsule parsers, which shows that both sides
 * agree. The flag parsers and defaults from the options code supply most records, so a change
 * there can fail these tests too.
 */
#include "testserver/assign.h"

#include <gtest/gtest.h>

#include "testserver/options.h"

namespace skiffgate::testserver {
namespace {

// Spaces may separate bytes but not the two digits of one. A lone last character is ignored, and a
// pair that does not start with a hex digit makes stoi throw.
std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(Assign, WireFormOfEachCapsule) {
  // Request ID 0, version 4, 10.88.0.2, /32; request ID 0, version 6, fd88::2, /128.
  EXPECT_EQ(EncodeAddressAssign(DefaultAddresses()),
            Hex("00 04 0a580002 20"
                "00 06 fd880000000000000000000000000002 80"));
  // Version 4, 10.0.0.0 .. 10.255.255.255, protocol 6.
  EXPECT_EQ(EncodeRouteAdvertisement({*ParseRouteFlag("10.0.0.0/8@6").value()}),
            Hex("04 0a000000 0affffff 06"));
  // One configuration: one nameserver (priority 1, one IPv4 address, no IPv6, no ADN, alpn
  // "dot"), no internal domain, one search domain "ex".
  auto dns = ParseDNSFlag("nameserver=10.0.0.53;alpn=dot;search=ex").value();
  // The 08 is the size of the parameters: key 0001, length 0004, then 03 and "dot". The last line
  // starts with the zero count of internal domains.
  EXPECT_EQ(EncodeDNSAssign({dns}),
            Hex("01 0001 01 0a000035 00 00 08 0001 0004 03646f74"
                "00 01 02 6578"));
  std::vector<uint8_t> out;
  AppendCapsule(out, capsule::kTypeDNSAssign, std::vector<uint8_t>(70, 0));
  // Only the header is compared. The top two bits of a varint give its size: 9a starts a four-byte
  // type, and 70, being above 63, needs two bytes, 4046.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), Hex("9ace79ec 4046"));
}

TEST(Assign, DecodersReadWhatTheServerWrites) {
  std::vector<capsule::AssignedPrefix> addrs = DefaultAddresses();
  // A non-zero request ID, which the defaults alone do not show in the test above.
  addrs.push_back({7, base::MustParsePrefix("0.0.0.0/32")});
  EXPECT_EQ(capsule::ParseAddressAssign(EncodeAddressAssign(addrs)).value(), addrs);
  std::vector<capsule::RouteRange> routes = DefaultRoutes();
  // A range that no single prefix can express, so both ends must survive on their own.
  routes.push_back(*ParseRouteFlag("192.0.2.1-192.0.2.9@17").value());
  EXPECT_EQ(capsule::ParseRouteAdvertisement(EncodeRouteAdvertisement(routes)).value(), routes);
  // A full configuration, one with only a nameserver and an empty one, in a row: a miscounted list
  // in one would shift the reading of the next.
  std::vector<capsule::AssignedDNS> dns = {
      ParseDNSFlag("nameserver=10.0.0.53,fd00::53;priority=2;adn=dns.example;alpn=h2;"
                   "dohpath=/dns-query{?dns};internal=corp;search=corp,example")
          .value(),
      ParseDNSFlag("nameserver=10.0.0.54").value(), capsule::AssignedDNS{}};
  EXPECT_EQ(capsule::ParseDNSAssign(EncodeDNSAssign(dns)).value(), dns);
  EXPECT_TRUE(EncodeAddressAssign({}).empty());
}

}  // namespace
}  // namespace skiffgate::testserver
