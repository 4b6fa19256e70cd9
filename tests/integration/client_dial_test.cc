// The client's dialer against the test server, per transport: a working session carrying
// packets both ways, resumption across dials, and every way the server can refuse or fail.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/dialer.h"
#include "packet/packet.h"
#include "tests/integration/testserver_fixture.h"

namespace skiffgate::testing {
namespace {

using client::Transport;

// Builds an echo request from src to dst. The source's family picks the ICMP type: 8 for IPv4, 128
// for ICMPv6. The identifier is always 1 and seq is stored high byte first, so seq 9 ends the
// message with the bytes 0, 9.
std::vector<uint8_t> Echo(const char* src, const char* dst, uint16_t seq) {
  base::Addr s = base::MustParseAddr(src), d = base::MustParseAddr(dst);
  std::vector<uint8_t> msg = {uint8_t(s.Is4() ? 8 : 128), 0, 0, 0, 0, 1, uint8_t(seq >> 8),
                              uint8_t(seq)};
  return packet::ICMPPacket(s, d, msg).value();
}

// Wraps a GnuTLS credentials handle that trusts the certificates in pem. The returned Credentials
// takes over the handle, and gnutls_certificate_free_credentials is its deleter, so callers free
// nothing.
client::Credentials TrustPEM(const std::string& pem) {
  gnutls_certificate_credentials_t c = nullptr;
  gnutls_certificate_allocate_credentials(&c);
  // gnutls_datum_t has no const variant of its data pointer, hence the cast; GnuTLS only reads the
  // PEM text here.
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM);
  return client::Credentials(c, gnutls_certificate_free_credentials);
}

class ClientDial : public TestServerFixture, public ::testing::WithParamInterface<Transport> {
 protected:
  // Each test calls this after StartServer, because the URL, the address and the trusted
  // certificate come from the fixture. The transport is the test parameter, so one test body
  // covers HTTP/1.1 and HTTP/2.
  client::Dialer NewDialer(const std::string& network = "") {
    client::Dialer d;
    d.Server = URL(network);
    d.Addr = base::ParseAddrPort(Addr()).value();
    d.Client = "alice";
    d.Password = "secret";
    d.TLSConfig = client::TLSClientConfig{TrustPEM(CertPEM()), "", {}, nullptr};
    d.Transport = GetParam();
    return d;
  }
};

TEST_P(ClientDial, SessionCarriesPacketsBothWays) {
  StartServer([](Options& o) {
    o.user = "alice";
    o.password = "secret";
  });
  client::Dialer d = NewDialer();
  auto s = d.Dial(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), GetParam());
  client::Config cfg = (*s)->Config();
  // The comparison is ordered: the IPv4 address has to come before the IPv6 one.
  EXPECT_EQ(cfg.Addresses, (std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.2/32"),
                                                      base::MustParsePrefix("fd88::2/128")}));
  EXPECT_EQ(cfg.Routes.size(), 2u);

  std::vector<uint8_t> buf(2048);
  for (uint16_t seq = 1; seq <= 3; seq++) {
    ASSERT_FALSE((*s)->WritePacket(Echo("10.88.0.2", "192.0.2.7", seq), nullptr));
    auto n = (*s)->ReadPacket(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // 28 bytes are a 20-byte IPv4 header plus the 8-byte ICMP header. That puts the ICMP type at
    // offset 20 and the low byte of the sequence number at 27, which is enough for seq 1 to 3.
    ASSERT_GE(*n, 28u);
    EXPECT_EQ(buf[20], 0);  // echo reply
    EXPECT_EQ(buf[27], seq);
  }
  // The same session also carries IPv6. Its fixed header is 40 bytes long, so the ICMPv6 type of
  // the reply is at offset 40.
  ASSERT_FALSE((*s)->WritePacket(Echo("fd88::2", "2001:db8::7", 9), nullptr));
  auto n = (*s)->ReadPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(buf[40], 129);  // ICMPv6 echo reply
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(server().WaitFor([](const Seen& seen) { return seen.open_sessions == 0; }));

  // A second dial of the same dialer resumes the TLS session.
  auto again = d.Dial(base::Background());
  ASSERT_TRUE(again.ok()) << again.error().text();
  // Resumption depends on reusing d: a dialer built afresh would have no earlier session to offer.
  EXPECT_TRUE(server().WaitFor([](const Seen& seen) { return seen.resumed >= 1; }));
  (*again)->Close();
}

// The dial has to succeed although the server sends an interim 100 response first and its routes
// ahead of its addresses. The single recorded request shows that neither made the client ask
// again.
TEST_P(ClientDial, NetworkPathAndAssignmentOrder) {
  StartServer([](Options& o) {
    o.networks = {"corp"};
    o.routes_first = true;
    o.interim = 100;
  });
  client::Dialer d = NewDialer("corp");
  auto s = d.Dial(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().text();
  (*s)->Close();
  Seen seen = server().Snapshot();
  ASSERT_EQ(seen.requests.size(), 1u);
}

// Runs one refusal after another and compares the whole error text. A redirect counts as a move
// only when its target is acceptable: the https URL is reported as the new place, while the plain
// http one falls back to the website error with status 308.
TEST_P(ClientDial, Refusals) {
  const std::string notVPN = "the server answered like a website: wrong credentials, user or URL";
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    // Left empty when the expected text depends on the transport; the loop below then chooses it.
    std::string want;
    // Set for failures that exist only with HTTP/2 streams and settings; the HTTP/1.1 run skips
    // them.
    bool h2only = false;
  } cases[] = {
      {"wrong password",
       [](Options& o) {
         o.user = "alice";
         o.password = "other";
       },
       notVPN + " (status 401)"},
      {"refused", [](Options& o) { o.status = 403; }, notVPN + " (status 403)"},
      {"moved", [](Options& o) { o.moved = "https://vpn.test/elsewhere"; },
       "the network moved to https://vpn.test/elsewhere"},
      {"moved to a bad URL", [](Options& o) { o.moved = "http://vpn.test"; },
       notVPN + " (status 308)"},
      {"no capsule protocol", [](Options& o) { o.capsule_protocol = std::nullopt; }, ""},
      {"no extended CONNECT", [](Options& o) { o.no_connect_protocol = true; },
       "the server does not support extended CONNECT over HTTP/2", true},
      {"reset at the response",
       [](Options& o) {
         o.reset_stream = "CANCEL";
         o.fault_after = testserver::kAtResponse;
       },
       "stream reset: CANCEL", true},
  };
  for (const Case& c : cases) {
    if (c.h2only && GetParam() != Transport::kH2) continue;
    SCOPED_TRACE(c.name);
    StartServer(c.edit);
    client::Dialer d = NewDialer();
    auto s = d.Dial(base::Background());
    ASSERT_FALSE(s.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().text(), c.want);
    } else if (GetParam() == Transport::kH1) {
      // Over HTTP/1.1 only the start of the message is fixed, and rfind with position 0 matches
      // nothing but a prefix. Over HTTP/2 the same server's 200 without the header is reported as
      // a website's answer.
      EXPECT_EQ(s.error().text().rfind("unexpected upgrade response: ", 0), 0u) << s.error().text();
    } else {
      EXPECT_EQ(s.error().text(), notVPN + " (status 200)");
    }
    // A refused dial must not leave a session open on the server. The server is then closed, as
    // the next case starts its own.
    EXPECT_TRUE(server().WaitFor([](const Seen& seen) { return seen.open_sessions == 0; }));
    server().Close();
  }
}

// Dial returns a session only once it has both addresses and routes. Here the routes never come,
// so the 200 ms deadline ends the wait, and the error names the stage that was interrupted.
TEST_P(ClientDial, WithheldRoutesEndWithTheContext) {
  StartServer([](Options& o) { o.withhold_routes = true; });
  client::Dialer d = NewDialer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto s = d.Dial(ctx);
  cancel();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context deadline exceeded");
}

TEST_P(ClientDial, ServerEndsTheSession) {
  StartServer([](Options& o) { o.close_after = 1; });
  client::Dialer d = NewDialer();
  auto s = d.Dial(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_FALSE((*s)->WritePacket(Echo("10.88.0.2", "192.0.2.7", 1), nullptr));
  std::vector<uint8_t> buf(2048);
  base::Error end;
  // The echo reply may still arrive before the end of the session does, so a successful read is
  // not a failure yet. The first read error stops the loop, and up to ten reads are allowed for
  // it.
  for (int i = 0; i < 10 && !end; i++) {
    auto n = (*s)->ReadPacket(buf);
    if (!n.ok()) end = n.error();
  }
  EXPECT_TRUE(end) << "the session went on after the server closed it";
  (*s)->Close();
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientDial, ::testing::Values(Transport::kH1, Transport::kH2),
                         [](const auto& info) { return std::string(client::Value(info.param)); });

}  // namespace
}  // namespace skiffgate::testing
