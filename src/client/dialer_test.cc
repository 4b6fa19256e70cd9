/*
 * Tests the dialer's settings, its TLS connection step and the socket control operations, reaching
 * private methods through DialerPeer. The string and settings checks need no network; the later
 * tests use a local TLS listener and real sockets to see what the kernel has applied. Descriptor
 * counts taken before and after a refused or aborted dial show whether it left anything open.
 */
#include "client/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <thread>

#include "client/testing/dialer_peer.h"
#include "client/testing/tls_testing.h"

namespace skiffgate::client {
namespace {

using P = DialerPeer;

// An address that does not parse becomes an unset AddrPort, which Dial would refuse, so a typing
// error in a test shows up as "no server address".
Dialer dialerFor(std::string server, std::string addr = "127.0.0.1:443") {
  Dialer d;
  d.Server = std::move(server);
  d.Addr = base::ParseAddrPort(addr).value_or(base::AddrPort());
  return d;
}

TEST(Dialer, PathsNetworksAndCredentials) {
  // The trailing slash of the URL must not turn into a double slash in front of ".well-known".
  EXPECT_EQ(P::templatePath(dialerFor("https://h/corp/")), "/corp/.well-known/masque/ip/*/*/");
  EXPECT_EQ(P::templatePath(dialerFor("https://h")), "/.well-known/masque/ip/*/*/");
  // The host keeps its port and brackets here; tlsConfig strips them later for the server name.
  EXPECT_EQ(*P::host(dialerFor("https://[2001:db8::1]:8443/net")), "[2001:db8::1]:8443");
  EXPECT_EQ(P::host(dialerFor("http://h")).error().text(),
            "client: server URL \"http://h\": want https://host[:port] or "
            "https://host[:port]/<network>");

  struct Case {
    const char* addr;
    const char* tcp;
    const char* udp;
  } cases[] = {
      {"192.0.2.1:443", "tcp4", "udp4"},
      {"[::ffff:192.0.2.1]:443", "tcp4", "udp4"},
      {"[2001:db8::1]:443", "tcp6", "udp6"},
  };
  // The second row is an IPv4-mapped address and has to count as IPv4 for both kinds.
  for (const Case& c : cases) {
    Dialer d = dialerFor("https://h", c.addr);
    EXPECT_EQ(P::network(d, "tcp"), c.tcp) << c.addr;
    EXPECT_EQ(P::network(d, "udp"), c.udp) << c.addr;
  }

  // "alice:s3cret" is 12 bytes and encodes to 16 characters without padding.
  EXPECT_EQ(basicAuth("alice", "s3cret"), "Basic YWxpY2U6czNjcmV0");
  EXPECT_EQ(basicAuth("alice", ""), "Basic YWxpY2U6");  // the colon is always there
}

TEST(Dialer, TLSSettingsPerConnection) {
  Dialer d = dialerFor("https://vpn.test:8443/corp");
  TLSClientConfig a = P::tlsConfig(d, "vpn.test:8443", false, {"h2", "http/1.1"});
  EXPECT_EQ(a.ServerName, "vpn.test");
  EXPECT_EQ(a.NextProtos, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE(a.ClientSessionCache);
  // One cache for TLS over TCP, another for QUIC, made once and shared by copies of the dialer.
  Dialer copy = d;
  // Comparing the pointers shows that both dialers use the same cache object, not two equal ones.
  EXPECT_EQ(P::tlsConfig(copy, "vpn.test", false, {}).ClientSessionCache, a.ClientSessionCache);
  TLSClientConfig q = P::tlsConfig(d, "vpn.test", true, {"h3"});
  ASSERT_TRUE(q.ClientSessionCache);
  EXPECT_NE(q.ClientSessionCache, a.ClientSessionCache);
  // A literal IPv6 address must lose its brackets as well as its port to serve as a server name.
  EXPECT_EQ(P::tlsConfig(d, "[2001:db8::1]:443", false, {}).ServerName, "2001:db8::1");

  // A server name and a cache given in the base settings are kept.
  d.TLSConfig = TLSClientConfig{};
  d.TLSConfig->ServerName = "override.test";
  auto mine = std::make_shared<SessionCache>(1);
  d.TLSConfig->ClientSessionCache = mine;
  TLSClientConfig b = P::tlsConfig(d, "vpn.test", false, {"h2"});
  EXPECT_EQ(b.ServerName, "override.test");
  EXPECT_EQ(b.ClientSessionCache, mine);
}

TEST(Dialer, RefusesBeforeOpeningAnySocket) {
  int fds = testing::FdCount();
  Dialer noAddr = dialerFor("https://h");
  noAddr.Addr = {};
  noAddr.Transport = Transport::kH2;
  auto s = noAddr.Dial(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "client: no server address");

  // The default address of dialerFor is valid, so only the URL can be the reason for this refusal.
  Dialer bad = dialerFor("https://h:0");
  bad.Transport = Transport::kH1;
  s = bad.Dial(base::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "client: server URL \"https://h:0\": bad port");

  EXPECT_EQ(testing::FdCount(), fds);
}

int getInt(int fd, int level, int opt) {
  // If getsockopt fails, v stays -1, which matches none of the expected option values.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, opt, &v, &len);
  return v;
}

TEST(Dialer, ConnectTLSWithKeepAliveControlAndResumption) {
  testing::TLSListener ln({"h2", "http/1.1"});
  Dialer d = dialerFor("https://localhost", ln.Addr());
  // The empty server name makes tlsConfig derive one from the host, and the null cache selects the
  // dialer's own, on which resumption in the second round depends.
  d.TLSConfig = TLSClientConfig{testing::Certs().trust, "", {}, nullptr};
  std::vector<std::string> seen;
  d.Control = [&](std::string_view network, std::string_view address, const RawConn& c) {
    seen.push_back(std::string(network) + " " + std::string(address));
    return rawControl(c, [](int fd) -> base::Error {
      sockaddr_storage ss;
      socklen_t len = sizeof ss;
      // Not connected yet.
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        return base::Error::New("control ran after connect");
      }
      return {};
    });
  };
  // The first round does a full handshake and fills the session cache; the second must resume from
  // it.
  for (int round = 0; round < 2; round++) {
    // The server side needs its own thread because connectTLS blocks until the handshake is done.
    // The jthread joins at the end of each round, so the rounds do not overlap.
    std::jthread peer([&] {
      auto c = ln.Accept();
      ASSERT_TRUE(c.ok()) << c.error().text();
      uint8_t b[1] = {1};
      (void)(*c)->Write(b);
      (void)(*c)->Read(b);
    });
    auto c = P::connectTLS(d, base::Background(), "localhost", {"h2"});
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    EXPECT_EQ((*c)->DidResume(), round == 1);
    int fd = (*c)->NetConn().fd();
    EXPECT_EQ(getInt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(getInt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    uint8_t b[1];
    // Reading the peer's byte also makes the client process the ticket, without which the next
    // round would have nothing to resume.
    ASSERT_TRUE((*c)->Read(b).ok());  // the session ticket comes first
    ASSERT_TRUE((*c)->Write(b).ok());
  }
  // One entry per round shows that the operation ran exactly once for each connection, with the
  // numeric address and not "localhost".
  EXPECT_EQ(seen, (std::vector<std::string>{"tcp4 " + ln.Addr(), "tcp4 " + ln.Addr()}));

  // A control error aborts the attempt with that very error, and nothing stays open.
  int fds = testing::FdCount();
  d.Control = [](std::string_view, std::string_view, const RawConn&) {
    return base::Error::New("no way out");
  };
  // No peer thread is started, since the attempt ends before it connects.
  auto c = P::connectTLS(d, base::Background(), "localhost", {"h2"});
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("no way out"), std::string::npos) << c.error().text();
  EXPECT_EQ(testing::FdCount(), fds);
}

TEST(Controls, OrderSkipsAndFirstError) {
  std::vector<int> ran;
  auto op = [&](int id, bool fail) -> Control {
    // The parameters id and fail are captured by value because the returned operation outlives the
    // call to op; ran is outside and outlives both.
    return [&ran, id, fail](std::string_view, std::string_view, const RawConn&) {
      ran.push_back(id);
      return fail ? base::Errorf("op {} failed", id) : base::Error();
    };
  };
  EXPECT_FALSE(Controls({}));
  EXPECT_FALSE(Controls({nullptr, nullptr}));
  // Operation 2 fails, so 3 must not run and ran ends as {1, 2}.
  Control all = Controls({op(1, false), nullptr, op(2, true), op(3, false)});
  // These operations never touch the descriptor, so its number does not matter.
  base::Error err = all("tcp4", "192.0.2.1:443", RawConn(0));
  EXPECT_EQ(err.text(), "op 2 failed");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ran.clear();
  Control one = Controls({nullptr, op(7, false)});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one("tcp4", "", RawConn(0)));
  EXPECT_EQ(ran, std::vector<int>{7});
  // With a negative descriptor the callback is not called, so the error can only come from
  // RawConn::Control.
  EXPECT_TRUE(rawControl(RawConn(-1), [](int) { return base::Error(); }));
}

TEST(Controls, BindAndMarkReallyApply) {
  auto missing = BindToInterface("nosuchif0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "interface \"nosuchif0\": no such network interface");

  auto bind = BindToInterface("lo");
  ASSERT_TRUE(bind.ok()) << bind.error().text();
  Control both = Controls({*bind, MarkSockets(0x2a)});
  base::UniqueFd s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(s.valid());
  // Nothing connects here: the address is only passed along as text. The process must be allowed
  // to set firewall marks, or the assertion below fails.
  base::Error err = both("tcp4", "127.0.0.1:1", RawConn(s.get()));
  ASSERT_FALSE(err) << err.text();
  // Zero-filling the array keeps dev terminated for the string comparison.
  char dev[IFNAMSIZ] = {};
  socklen_t len = sizeof dev;
  ASSERT_EQ(getsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
  EXPECT_STREQ(dev, "lo");
  EXPECT_EQ(getInt(s.get(), SOL_SOCKET, SO_MARK), 0x2a);

  // A socket that is already gone is reported, wrapped in the binding message.
  base::Error on = (*bind)("udp4", "", RawConn(-1));
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(on.text().rfind("binding to lo: ", 0), 0u) << on.text();
  // The original error must stay recognisable through two layers of wrapping, "raw-control" and
  // "binding to".
  EXPECT_TRUE(base::Is(on, base::ErrClosed));
}

}  // namespace
}  // namespace skiffgate::client
