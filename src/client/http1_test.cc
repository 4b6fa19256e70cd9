/*
 * Runs the upgrade against a TLS listener in the same process that plays a fixed script: it
 * accepts one connection, reads one request head and writes prepared bytes. The tests compare the
 * request, the session's behaviour or the error text, and then check that the client closed its
 * end. Tests that expect failures also count threads and descriptors before and after, to catch
 * leaks. The last test feeds the response parser from memory, without a connection.
 */
#include "client/http1.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/stream_session.h"
#include "client/testing/capsules.h"
#include "client/testing/dialer_peer.h"
#include "client/testing/tls_testing.h"

namespace skiffgate::client {
namespace {

using base::MustParsePrefix;
using namespace testing;  // NOLINT: capsule builders and TLS helpers

// Plays the server of one HTTP/1.1 upgrade: reads the request head, answers with a fixed
// script, and keeps the connection so that the test can see whether the client closed it.
class H1Peer {
 public:
  // An empty answer makes a server that reads the request and then stays silent.
  explicit H1Peer(Bytes answer) : ln_({"http/1.1"}) {
    thread_ = std::jthread([this, answer = std::move(answer)] {
      auto c = ln_.Accept();
      if (!c.ok()) return;
      conn_ = *c;
      std::string head;
      uint8_t b[1];
      // Read byte by byte so that nothing after the head is swallowed; the tests read later data
      // straight from conn_.
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!conn_->Read(b).ok()) return;
        head.push_back(static_cast<char>(b[0]));
      }
      // Stored before the answer is written. A client that has seen the answer therefore finds the
      // request complete, and no lock is needed.
      request_ = head;
      if (!answer.empty()) (void)conn_->Write(answer);
      // Signals that the request was read and the answer, if there is one, written. From here on a
      // test thread may use conn_.
      answered_.Set();
    });
  }

  Dialer dialer() {
    Dialer d;
    d.Server = "https://localhost/corp";
    d.Addr = ln_.AddrPort();
    d.Client = "alice";
    d.Password = "pw";
    d.TLSConfig = TLSClientConfig{Certs().trust, "", {}, nullptr};
    return d;
  }

  // Takes the two steps below Dial one by one, so a test meets the errors of requestH1 as they
  // are.
  base::Result<std::unique_ptr<Session>> request(const base::Context& ctx = base::Background()) {
    Dialer d = dialer();
    auto conn = DialerPeer::connectTLS(d, ctx, "localhost", {"http/1.1"});
    if (!conn.ok()) return conn.error();
    return DialerPeer::requestH1(d, ctx, "localhost", *conn);
  }

  // Whether the client closed its end: the next read sees the end of the stream.
  bool clientClosed() {
    // The script must be over before conn_ is read here. A thread can be joined only once, so this
    // may be called once for each peer.
    thread_.join();
    if (!conn_) return false;
    Bytes rest(4096);
    for (;;) {
      auto n = conn_->Read(rest);
      // Data the client sent earlier is read and thrown away. Only a regular end of stream counts
      // as closed; any other error, such as a reset or a timeout, gives false.
      if (!n.ok()) return base::Is(n.error(), base::ErrEOF);
    }
  }

  std::string request_;
  base::Event answered_;
  std::shared_ptr<TLSConn> conn_;

 private:
  TLSListener ln_;
  // Declared last, so it is destroyed first: its destructor joins the script while the listener,
  // the event and the connection still exist.
  std::jthread thread_;
};

// The mixed case of "Connect-IP" is deliberate input: the client has to accept it as the protocol
// it asked for.
const char* k101 =
    "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: Connect-IP\r\n"
    "Capsule-Protocol: ?1\r\n\r\n";

TEST(RequestH1, WritesTheUpgradeAndKeepsWhatFollowsTheResponse) {
  // The assignments arrive in the same write as the response head.
  H1Peer peer(Cat({bytes(k101), AddressAssign({MustParsePrefix("10.0.0.2/32")}),
                   RouteAdvertisement({AllIPv4()}), Datagram(Packet(60))}));
  auto s = peer.request();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(peer.request_,
            "GET /corp/.well-known/masque/ip/*/*/ HTTP/1.1\r\n"
            "Host: localhost\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: connect-ip\r\n"
            "Capsule-Protocol: ?1\r\n"
            "Authorization: Basic YWxpY2U6cHc=\r\n"
            "\r\n");
  EXPECT_EQ((*s)->Transport(), Transport::kH1);
  // No waiting is needed, because the request returns a session only once addresses and routes
  // have both arrived.
  EXPECT_EQ((*s)->Config().Addresses, std::vector<base::Prefix>{MustParsePrefix("10.0.0.2/32")});
  Bytes buf(2000);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 60u);
  ASSERT_FALSE((*s)->WritePacket(Packet(40), nullptr));
  // The framing takes three bytes: capsule type, length and context ID, one byte each. The length
  // is 41, below the 64 at which it would need a second byte.
  Bytes got(3 + 40);
  ASSERT_TRUE(base::ReadFull(*peer.conn_, got).ok());
  EXPECT_EQ(got, Datagram(Packet(40)));
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(peer.clientClosed());
}

// The routes come before the addresses here, and the address list is empty. Neither may keep the
// session from becoming ready: an empty assignment is still an assignment.
TEST(RequestH1, DialWithTheH1Transport) {
  // An informational answer before the upgrade is passed over.
  H1Peer peer(Cat({bytes("HTTP/1.1 100 Continue\r\n\r\n"), bytes(k101),
                   RouteAdvertisement({AllIPv4()}), AddressAssign({})}));
  Dialer d = peer.dialer();
  d.Transport = Transport::kH1;
  auto s = d.Dial(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH1);
  EXPECT_EQ(peer.conn_->NegotiatedProtocol(), "http/1.1");
  (*s)->Close();
  EXPECT_TRUE(peer.clientClosed());
}

// Each answer must give exactly one error text and a closed connection. Some inputs test two
// things: "moved" sends its field name in lower case and must still be found, while a target with
// http instead of https is not taken as a move and ends as an ordinary refusal.
TEST(RequestH1, RefusalsAndBadAnswers) {
  const std::string notVPN = "the server answered like a website: wrong credentials, user or URL";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the error text
  } cases[] = {
      {"capsule protocol ?0",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: connect-ip\r\nCapsule-Protocol: ?0\r\n"
       "Connection: Upgrade\r\n\r\n",
       "unexpected upgrade response: map[Capsule-Protocol:[?0] Connection:[Upgrade] "
       "Upgrade:[connect-ip]]"},
      {"no capsule protocol", "HTTP/1.1 101 Switching Protocols\r\nupgrade: connect-ip\r\n\r\n",
       "unexpected upgrade response: map[Upgrade:[connect-ip]]"},
      {"another protocol",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nCapsule-Protocol: ?1\r\n\r\n",
       "unexpected upgrade response: map[Capsule-Protocol:[?1] Upgrade:[websocket]]"},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       notVPN + " (status 403)"},
      {"moved", "HTTP/1.1 308 Permanent Redirect\r\nconnect-ip-moved: https://vpn.test/new\r\n\r\n",
       "the network moved to https://vpn.test/new"},
      {"moved nowhere valid", "HTTP/1.1 308 Permanent Redirect\r\nConnect-Ip-Moved: http://x\r\n\r\n",
       notVPN + " (status 308)"},
      {"not http", "garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"bad status", "HTTP/1.1 1x1 Huh\r\n\r\n", "malformed HTTP status code \"1x1\""},
      {"bad version", "HTTP/x 101 Switching\r\n\r\n", "malformed HTTP version \"HTTP/x\""},
      {"bad header", "HTTP/1.1 101 Switching Protocols\r\nBad Header\r\n\r\n",
       "malformed MIME header line: Bad Header"},
      {"endless interim answers", [] {
         std::string s;
         // Six is one more than the client passes over.
         for (int i = 0; i < 6; i++) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s;
       }(),
       "too many 1xx informational responses"},
  };
  // Counted before the first peer exists, so whatever a case leaves behind shows as a surplus
  // after the loop.
  int threads = ThreadCount(), fds = FdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H1Peer peer(bytes(c.answer));
    auto s = peer.request();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    // The caller got no session to close, so the request itself must have closed the connection.
    EXPECT_TRUE(peer.clientClosed()) << "connection left open";
  }
  EXPECT_EQ(Settle(ThreadCount, threads), threads);
  EXPECT_EQ(Settle(FdCount, fds), fds);

  // The answer ends inside the head.
  H1Peer cut(bytes("HTTP/1.1 101 Switching Protocols\r\nUpgr"));
  std::jthread hangup([&] {
    // Waiting for the event ensures that conn_ is set and the partial head sent before the
    // connection is closed. The thread is declared after the peer and so is joined before the peer
    // goes away.
    cut.answered_.Wait();
    cut.conn_->Close();
  });
  auto s = cut.request();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().same(base::ErrUnexpectedEOF)) << s.error().text();
}

TEST(RequestH1, CancellationWhileWaiting) {
  int threads = ThreadCount(), fds = FdCount();
  {
    // The server upgrades but never advertises routes.
    H1Peer peer(Cat({bytes(k101), AddressAssign({})}));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The pause gives the client time to read the response head and start waiting for routes. A
    // cancellation during the head would end the read with a timeout instead, and the text
    // compared below would not match.
    std::jthread canceller([&, cancel = cancel] {
      peer.answered_.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    auto s = peer.request(ctx);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context canceled");
    EXPECT_TRUE(peer.clientClosed());
  }
  {
    // The server never answers the request: the hook's deadline ends the read at once.
    H1Peer peer(Bytes{});
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // No pause is needed here: the request has been read, so the client can only be at its read or
    // just before it, and the deadline ends both.
    std::jthread canceller([&, cancel = cancel] {
      peer.answered_.Wait();
      cancel();
    });
    auto s = peer.request(ctx);
    ASSERT_FALSE(s.ok());
    // The error is that of the interrupted read, passed on as it is, and not the context's own.
    EXPECT_TRUE(base::Is(s.error(), base::ErrTimeout)) << s.error().text();
    EXPECT_TRUE(peer.clientClosed());
  }
  EXPECT_EQ(Settle(ThreadCount, threads), threads);
  EXPECT_EQ(Settle(FdCount, fds), fds);
}

TEST(RequestH1, WriteFailureAndContextEndingAtTheFinish) {
  {
    // The request cannot be written: that error, and the connection stays closed.
    H1Peer peer(Bytes{});
    Dialer d = peer.dialer();
    auto conn = DialerPeer::connectTLS(d, base::Background(), "localhost", {"http/1.1"});
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    (*conn)->NetConn().CloseWrite();
    // The sending side of the socket has been shut underneath TLS, so the first write fails with
    // the system's "broken pipe".
    auto s = DialerPeer::requestH1(d, base::Background(), "localhost", *conn);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find("broken pipe"), std::string::npos) << s.error().text();
    // ErrClosed instead of another broken pipe shows that the request closed the connection after
    // the failure.
    EXPECT_TRUE(base::Is((*conn)->Write(Bytes{1}).error(), base::ErrClosed));
  }
  {
    // The session became ready just as the context ended: the request's hook had already run,
    // so the session is closed and the context's error returned.
    H1Peer peer(Bytes{});
    Dialer d = peer.dialer();
    auto conn = DialerPeer::connectTLS(d, base::Background(), "localhost", {"http/1.1"});
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    std::shared_ptr<TLSConn> c = *conn;
    auto s = std::make_unique<streamSession>(Transport::kH1, std::make_unique<bufReader>(*c, 4096),
                                             *c, [c] { return c->Close(); });
    // Empty lists are enough to make the state ready, so finish has nothing to wait for and only
    // the ended context decides.
    s->state().setAddresses({});
    s->state().setRoutes({});
    // A stop function that returns false means the hook has already run, so the connection's
    // deadline can no longer be relied on and the ready session must be given up.
    auto got = finish(ctx, std::move(s), [] { return false; }, *c);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().same(base::ErrCanceled)) << got.error().text();
    EXPECT_TRUE(base::Is(c->Write(Bytes{1}).error(), base::ErrClosed));
  }
}

TEST(ResponseHead, FieldsAndCanonicalNames) {
  EXPECT_EQ(canonicalHeaderKey("capsule-protocol"), "Capsule-Protocol");
  EXPECT_EQ(canonicalHeaderKey("CONNECT-IP-MOVED"), "Connect-Ip-Moved");
  EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");

  struct Src : base::Reader {
    std::string data;
    size_t pos = 0;
    base::Result<size_t> Read(std::span<uint8_t> b) override {
      if (pos == data.size()) return base::ErrEOF;
      // Short reads split lines and line endings across calls, so the reader has to put them
      // together.
      size_t n = std::min<size_t>(b.size(), 3);  // a few bytes at a time
      n = std::min(n, data.size() - pos);
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, b.begin());
      pos += n;
      return n;
    }
  } src;
  // The status line ends in a bare newline, which is accepted. The same field comes twice in
  // different case, the second time with blanks around its value that must be trimmed.
  src.data = "HTTP/1.1 101 Switching Protocols\nX-A: 1\r\nx-a:  2 \r\n\r\nrest";
  // The buffer is half as long as the 32-character status line, so a line has to survive several
  // refills.
  bufReader r(src, 16);
  auto resp = readResponse(r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 101);
  EXPECT_EQ(resp->get("x-a"), "1");
  EXPECT_EQ(resp->formatHeader(), "map[X-A:[1 2]]");
  uint8_t rest[8];
  // Read through r and not from src, since some of these bytes may already be in the buffer.
  auto n = base::ReadFull(r, std::span(rest, 4));
  EXPECT_FALSE(n);
  EXPECT_EQ(std::string(rest, rest + 4), "rest");

  Src huge;
  // The value alone is as long as the whole budget, of which the status line has already used 17
  // bytes (15 and the line ending), so the field cannot fit.
  huge.data = "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxResponseHead, 'a') + "\r\n\r\n";
  bufReader hr(huge, 4096);
  auto big = readResponse(hr);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "response head larger than 1048576 bytes");
}

}  // namespace
}  // namespace skiffgate::client
