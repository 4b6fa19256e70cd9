// The dialer over HTTP/3 and the race of transports against the test server on loopback. Races
// are judged by which connections the server saw and in which order, never by the clock.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "client/dialer.h"
#include "client/quic_udp.h"
#include "client/testing/tls_testing.h"
#include "packet/packet.h"
#include "tests/integration/testserver_fixture.h"

namespace skiffgate::testing {
namespace {

using namespace std::chrono_literals;
using client::Transport;

// The returned Credentials owns the GnuTLS handle and releases it through the deleter given here.
// The PEM text is only read during the call, so pem need not outlive it.
client::Credentials TrustPEM(const std::string& pem) {
  gnutls_certificate_credentials_t c = nullptr;
  gnutls_certificate_allocate_credentials(&c);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM);
  return client::Credentials(c, gnutls_certificate_free_credentials);
}

// The ALPN of every connection the server accepted, in order ("h3" for QUIC).
std::vector<std::string> conns(const Seen& s) {
  std::vector<std::string> out;
  // A connection without a negotiated ALPN is listed as "tcp", so it still counts in the
  // comparisons instead of showing up as an empty string.
  for (const auto& c : s.conns) out.push_back(c.alpn.empty() ? "tcp" : c.alpn);
  return out;
}

// The lines of a joined error, and the prefix of each ("h3", "tcp", ...).
std::vector<std::string> prefixes(const base::Error& err) {
  std::vector<std::string> out;
  // Takes the text before the first colon, so "h3: some failure" gives "h3". A cause without a
  // colon is kept whole, because substr then gets npos as its length.
  for (const auto& c : err.causes()) out.push_back(c.text().substr(0, c.text().find(':')));
  return out;
}

class ClientH3Test : public TestServerFixture {
 protected:
  // The default kAuto makes Dial race QUIC against TCP; naming a transport skips the race. No
  // client name or password is set, which is why a server started with a user answers 401.
  client::Dialer dialer(Transport t = Transport::kAuto) {
    client::Dialer d;
    d.Server = URL();
    d.Addr = base::ParseAddrPort(Addr()).value();
    d.TLSConfig = client::TLSClientConfig{TrustPEM(CertPEM()), "localhost", {}, nullptr};
    d.Transport = t;
    return d;
  }
  // Waits (in real time) until the server has seen every connection it will see: all closed.
  Seen settled() {
    // Callers close their session first, otherwise its connection stays open and the wait runs
    // into the 3 s limit. The snapshot is returned even then, and an empty list of connections
    // satisfies the condition at once.
    server().WaitFor([](const Seen& s) {
      for (const auto& c : s.conns) {
        if (!c.closed) return false;
      }
      return true;
    }, 3s);
    return server().Snapshot();
  }
};

// Builds an IPv4 echo request whose size counts the whole packet: the default 84 is a 20-byte
// header and 64 bytes of ICMP. The size must leave room for the 8-byte ICMP header, so at least
// 28.
std::vector<uint8_t> ping(uint8_t ttl = 64, size_t size = 84) {
  std::vector<uint8_t> msg(size - 20, 0);
  msg[0] = 8;
  auto p = packet::ICMPPacket(base::MustParseAddr("10.88.0.2"), base::MustParseAddr("10.9.9.9"), msg);
  std::vector<uint8_t> pkt = *p;
  pkt[8] = ttl;
  // The TTL was changed after the packet was built, so the header checksum has to be computed
  // again. Its own field must be zero while summing, or the old value would go into the new one.
  pkt[10] = pkt[11] = 0;
  base::StoreU16(&pkt[10], packet::Checksum(std::span<const uint8_t>(pkt.data(), 20)));
  return pkt;
}

// The data path's offloads on (where loopback has them) and off, as their environment
// variables turn them off, for the client and the test server alike.
class ClientH3OffloadTest : public ClientH3Test, public ::testing::WithParamInterface<bool> {
 protected:
  // The order matters: the variables are set first, then the client reloads its settings from
  // them, and only then does the fixture set up. With the parameter true they are unset, so a
  // value inherited from the caller's environment cannot turn an offload off.
  void SetUp() override {
    for (const char* name : {"SKIFFGATE_UDP_GSO", "SKIFFGATE_UDP_GRO", "SKIFFGATE_QUIC_PMTUD"}) {
      if (GetParam()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, "off", 1);
      }
    }
    client::ReloadUDPOffloads();
    ClientH3Test::SetUp();
  }
  // The environment belongs to the whole process, so it is cleared and reloaded once the fixture
  // is down; later tests then run with the defaults again.
  void TearDown() override {
    ClientH3Test::TearDown();
    for (const char* name : {"SKIFFGATE_UDP_GSO", "SKIFFGATE_UDP_GRO", "SKIFFGATE_QUIC_PMTUD"}) {
      ::unsetenv(name);
    }
    client::ReloadUDPOffloads();
  }
};

INSTANTIATE_TEST_SUITE_P(Offloads, ClientH3OffloadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

TEST_P(ClientH3OffloadTest, ReadySessionCarriesPacketsAndUpdates) {
  StartServer();
  auto d = dialer(Transport::kH3);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH3);
  EXPECT_EQ((*s)->Config().Addresses.size(), 2u);
  Seen seen = server().Snapshot();
  ASSERT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(seen.requests[0].transport, "h3");
  EXPECT_EQ(seen.requests[0].path, "/.well-known/masque/ip/*/*/");
  EXPECT_EQ(seen.requests[0].protocol, "connect-ip");
  EXPECT_EQ(seen.requests[0].Header("capsule-protocol"), "?1");

  // An echo request crosses as a datagram and its reply comes back.
  std::vector<uint8_t> reply;
  // reply receives the ICMP error that the session itself produces for a packet it does not send.
  // Empty means that the packet was sent.
  ASSERT_FALSE((*s)->WritePacket(ping(), &reply));
  EXPECT_TRUE(reply.empty());
  std::vector<uint8_t> buf(2000);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  base::Addr src, dst;
  ASSERT_TRUE(packet::Addrs(std::span<const uint8_t>(buf.data(), *n), src, dst));
  EXPECT_EQ(src, base::MustParseAddr("10.9.9.9"));
  EXPECT_EQ(dst, base::MustParseAddr("10.88.0.2"));

  // TTL 1 and a packet too big for a datagram are answered with ICMP, not sent.
  ASSERT_FALSE((*s)->WritePacket(ping(1), &reply));
  // More than 28 bytes means that something follows the 20-byte IPv4 and the 8-byte ICMP header:
  // the quoted start of the offending packet. Type 11 at offset 20 is time exceeded.
  ASSERT_GT(reply.size(), 28u);
  EXPECT_EQ(reply[20], 11);
  ASSERT_FALSE((*s)->WritePacket(ping(64, 1500), &reply));
  ASSERT_GT(reply.size(), 28u);
  // Type 3 with code 4 is "fragmentation needed", the answer that lets a sender lower its packet
  // size.
  EXPECT_EQ(reply[20], 3);
  EXPECT_EQ(reply[21], 4);
  // Still one: of the three packets written so far, only the first ping reached the server.
  EXPECT_EQ(server().Snapshot().packets_in, 1u);

  // A burst of echo requests, every one answered: they leave in batches and come back in
  // batches, each packet whole. With path MTU discovery they are full 1420-byte tunnel packets
  // (the path's size is found within a few round trips; until then they are refused as too
  // big); without, the 1280 bytes that packets of 1350 carry. A stalled reply ends the session
  // after a while rather than the test hanging.
  const size_t biggest = GetParam() ? 1420 : 1280;
  // Up to 40 tries with 10 ms between them give path MTU discovery about 400 ms. The loop relies
  // on WritePacket clearing reply when it sends, since reply still holds the previous ICMP error
  // on entry.
  for (int i = 0; i < 40; i++) {
    ASSERT_FALSE((*s)->WritePacket(ping(64, biggest), &reply));
    if (reply.empty()) break;  // sent: its echo comes back with the burst's
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reply.empty()) << "a " << biggest << "-byte packet never went";
  constexpr int kBurst = 200;
  std::atomic<bool> done{false};
  // ReadPacket below has no deadline of its own. After 1000 waits of 10 ms, about 10 s, the
  // watchdog closes the session, which makes a blocked read return an error. Setting done lets it
  // finish within one wait.
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(10ms);
    if (!done) (*s)->Close();
  });
  // Starts at 1 because the probe loop has already sent one packet of this size: 1 + 199 makes the
  // 200 replies expected below.
  for (int i = 1; i < kBurst; i++) ASSERT_FALSE((*s)->WritePacket(ping(64, biggest), &reply));
  int replies = 0;
  for (; replies < kBurst; replies++) {
    // A failed read only ends the counting. The watchdog is still joined, and the comparison after
    // it reports how many replies came.
    auto r = (*s)->ReadPacket(buf);
    if (!r.ok()) break;
    EXPECT_EQ(*r, biggest);
  }
  done = true;
  watchdog.join();
  EXPECT_EQ(replies, kBurst);

  // A later assignment reaches Updates.
  server().Assign(std::vector<capsule::AssignedPrefix>{{0, base::MustParsePrefix("10.88.0.7/32")}},
                  std::nullopt);
  auto u = (*s)->Updates().RecvUntil(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(u.has_value());
  // The update holds the new address alone, not added to the two that came with the dial.
  EXPECT_EQ(u->Addresses, std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.7/32")});

  // Close after the server has gone is still a success.
  server().Close();
  EXPECT_FALSE((*s)->Close());
  // The second call checks that closing twice is allowed and also reports success.
  EXPECT_FALSE((*s)->Close());
}

// Each answer arrives over a working HTTP/3 connection, so the error is about the response, not
// the transport. A 200 without the Capsule-Protocol header is no tunnel either and is reported as
// a website with status 200.
TEST_F(ClientH3Test, Refusals) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    std::string want;
  };
  const std::string website = "the server answered like a website: wrong credentials, user or URL";
  std::vector<Case> cases = {
      {"401", [](Options& o) { o.user = "u"; o.password = "p"; }, website + " (status 401)"},
      {"moved", [](Options& o) { o.moved = "https://vpn.test/new"; },
       "the network moved to https://vpn.test/new"},
      {"no Capsule-Protocol", [](Options& o) { o.capsule_protocol.reset(); },
       website + " (status 200)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    StartServer(tc.edit);
    auto d = dialer(Transport::kH3);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto s = d.Dial(ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), tc.want);
    server().Close();
  }
}

TEST_F(ClientH3Test, ServerThatNeverAdvertisesRoutes) {
  StartServer([](Options& o) { o.withhold_routes = true; });
  auto d = dialer(Transport::kH3);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 500ms);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context deadline exceeded");
}

TEST_F(ClientH3Test, FailedConnectionLeavesNoThreadOrSocket) {
  StartServer([](Options& o) { o.drop_udp = true; });
  { auto [c, cancel] = base::WithTimeout(base::Background(), 1h); cancel(); }
  // The baseline is taken after the server has started and after a throwaway timed context was
  // made and cancelled. What those two leave running is therefore in both counts and is not blamed
  // on the dial.
  int threads = client::testing::ThreadCount();
  int fds = client::testing::FdCount();
  auto d = dialer(Transport::kH3);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded)) << s.error().text();
  // The counts are compared right after Dial returns, without waiting, so Dial must have ended its
  // threads and closed its socket by then, even on a timeout.
  EXPECT_EQ(client::testing::ThreadCount(), threads);
  EXPECT_EQ(client::testing::FdCount(), fds);
}

// ---- racing -----------------------------------------------------------------------------------

TEST_F(ClientH3Test, QUICAnsweringQuicklyMakesNoTCPConnection) {
  StartServer();
  auto d = dialer();
  std::mutex mu;
  std::vector<std::string> controlled;
  d.Control = [&](std::string_view network, std::string_view address, const client::RawConn&) {
    // The hook may run on a thread of the racing dial, so the list is guarded. Returning an empty
    // error lets the dial go on with the socket.
    std::lock_guard lock(mu);
    controlled.push_back(std::string(network) + " " + std::string(address));
    return base::Error();
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH3);
  (*s)->Close();
  EXPECT_EQ(conns(settled()), std::vector<std::string>{"h3"});
  std::lock_guard lock(mu);
  // A single UDP entry is stricter than the server's view: the client did not even prepare a TCP
  // socket, let alone connect one.
  EXPECT_EQ(controlled, std::vector<std::string>{"udp4 " + Addr()});
}

// The one-hour handshake delay far exceeds the 10 s context, so QUIC cannot win. TCP starts after
// 50 ms and its HTTP/2 session is returned. The unfinished QUIC handshake does not appear among
// the server's connections.
TEST_F(ClientH3Test, SlowQUICHandshakeLosesToTCP) {
  StartServer([](Options& o) { o.quic_handshake_delay = std::chrono::hours(1); });
  auto d = dialer();
  d.TCPDelay = 50ms;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH2);
  (*s)->Close();
  EXPECT_EQ(conns(settled()), std::vector<std::string>{"h2"});
}

// Here QUIC gets no answer at all, not even an error, so nothing but TCPDelay running out can
// bring TCP into the race.
TEST_F(ClientH3Test, DroppedUDPLetsTCPWinAfterTheDelay) {
  StartServer([](Options& o) { o.drop_udp = true; });
  auto d = dialer();
  d.TCPDelay = 50ms;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH2);
  (*s)->Close();
  EXPECT_EQ(conns(settled()), std::vector<std::string>{"h2"});
}

TEST_F(ClientH3Test, RefusedUDPStartsTCPAtOnce) {
  StartServer([](Options& o) { o.refuse_udp = true; });
  auto d = dialer();
  d.TCPDelay = 1h;  // only the QUIC failure can start TCP before the context ends
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH2);
  (*s)->Close();
}

// An HTTP answer settles the race even when it is a refusal: the same credentials would be judged
// by the same server over TCP. The error is returned by itself, and the server saw only the h3
// connection.
TEST_F(ClientH3Test, UnauthorizedOverH3EndsTheDialWithoutTCP) {
  StartServer([](Options& o) {
    o.user = "u";
    o.password = "p";
  });
  auto d = dialer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), client::ErrNotVPN));
  EXPECT_EQ(s.error().text(),
            "the server answered like a website: wrong credentials, user or URL (status 401)");
  EXPECT_EQ(conns(settled()), std::vector<std::string>{"h3"});
}

// With no UDP, the h3 attempt fails and TCP takes over. The reset HTTP/2 stream leads to a second
// connection that negotiates http/1.1. That one fails too, so the joined error lists all three
// attempts in order.
TEST_F(ClientH3Test, ResetOverH2FallsBackToHTTP1) {
  StartServer([](Options& o) {
    o.no_udp = true;
    o.reset_stream = "CANCEL";
  });
  auto d = dialer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(prefixes(s.error()), (std::vector<std::string>{"h3", "h2", "h1"})) << s.error().text();
  EXPECT_EQ(conns(settled()), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(ClientH3Test, BothAttemptsFailing) {
  StartServer([](Options& o) { o.refuse_udp = true; });
  auto d = dialer();
  // Trusting a different certificate makes the TLS handshake over TCP fail. No HTTP version is
  // settled at that point, so the cause is labelled "tcp" and not "h2" or "h1".
  d.TLSConfig->Trust = client::testing::Certs().other_trust;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(prefixes(s.error()), (std::vector<std::string>{"h3", "tcp"})) << s.error().text();
}

TEST_F(ClientH3Test, CancelledDuringTheRace) {
  StartServer([](Options& o) { o.drop_udp = true; });
  auto d = dialer();
  // With TCP an hour away and UDP dropped, the cancellation after 100 ms hits while QUIC is still
  // waiting and TCP has not started. Both sides still appear in the joined error.
  d.TCPDelay = 1h;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto s = d.Dial(ctx);
  // Joined before the assertions, as a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(prefixes(s.error()), (std::vector<std::string>{"h3", "tcp"})) << s.error().text();
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled));
}

// The transport is already connected and the request accepted when the deadline comes. The error
// is therefore the plain one from waiting for the assignment, without the per-transport prefixes
// of a lost race.
TEST_F(ClientH3Test, CancelledDuringARequest) {
  StartServer([](Options& o) { o.withhold_routes = true; });
  auto d = dialer();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 500ms);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context deadline exceeded");
}

// The background context has no deadline, so Dial has to reject the unset address by itself. The
// unchanged descriptor count and the server's zero connections show that it does so before any
// attempt begins.
TEST_F(ClientH3Test, UnsetAddressOpensNoSocket) {
  StartServer();
  auto d = dialer();
  d.Addr = base::AddrPort();
  int fds = client::testing::FdCount();
  auto s = d.Dial(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "client: no server address");
  EXPECT_EQ(client::testing::FdCount(), fds);
  EXPECT_EQ(server().Snapshot().connections, 0u);
}

}  // namespace
}  // namespace skiffgate::testing
