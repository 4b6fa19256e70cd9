#include "client/tls.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/testing/tls_testing.h"

namespace skiffgate::client {
namespace {

using testing::Certs;
using testing::TLSListener;

// The connection passes to TLSConn::Client, which closes it when the handshake fails, so a caller
// has no socket to clean up after an error.
base::Result<std::shared_ptr<TLSConn>> dial(const base::Context& ctx, const TLSListener& ln,
                                            TLSClientConfig cfg) {
  auto tcp = base::DialTCP(ctx, "tcp4", ln.Addr());
  if (!tcp.ok()) return tcp.error();
  return TLSConn::Client(ctx, std::move(*tcp), cfg);
}

TLSClientConfig trusted(std::string name = "localhost", std::vector<std::string> alpn = {}) {
  TLSClientConfig cfg;
  cfg.Trust = Certs().trust;
  cfg.ServerName = std::move(name);
  cfg.NextProtos = std::move(alpn);
  return cfg;
}

// A client connection to ln and the server's end of it (either null when the set-up failed).
struct connPair {
  std::shared_ptr<TLSConn> client, server;
};
connPair connected(TLSListener& ln) {
  connPair p;
  std::jthread peer([&] {
    auto c = ln.Accept();
    if (c.ok()) p.server = *c;
  });
  auto c = dial(base::Background(), ln, trusted());
  EXPECT_TRUE(c.ok()) << c.error().text();
  if (c.ok()) p.client = *c;
  peer.join();
  return p;
}

TEST(TLS, HandshakeALPNAndDataBothWays) {
  TLSListener ln({"h2", "http/1.1"});
  // One TLS record carries at most 16384 bytes, so this takes at least 13 of them; a single Read
  // may bring less than the whole, hence ReadFull on both ends.
  std::vector<uint8_t> big(200000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  std::jthread peer([&] {
    auto c = ln.Accept();
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    std::vector<uint8_t> got(big.size());
    ASSERT_TRUE(base::ReadFull(**c, got).ok());
    EXPECT_EQ(got, big);
    ASSERT_TRUE((*c)->Write(big).ok());
    (*c)->Close();
  });
  // The server prefers h2 even though the client lists http/1.1 first.
  auto c = dial(base::Background(), ln, trusted("localhost", {"http/1.1", "h2"}));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
  ASSERT_TRUE((*c)->Write(big).ok());
  std::vector<uint8_t> back(big.size());
  ASSERT_TRUE(base::ReadFull(**c, back).ok());
  EXPECT_EQ(back, big);
  uint8_t one[1];
  auto end = (*c)->Read(one);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().same(base::ErrEOF)) << end.error().text();
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_TRUE(base::Is((*c)->Close(), base::ErrClosed));
}

// Both ways at once, in writes of every size (single bytes, records, several slices of a
// gathered write) read back through small buffers: the read-ahead under the records and the
// gathering of a write's records keep every byte in order while the other direction runs.
TEST(TLS, FullDuplexWritesOfEverySizeArriveIntact) {
  TLSListener ln(std::vector<std::string>{"http/1.1"});
  std::vector<uint8_t> data(1500000);
  // The i / 251 term keeps the pattern from repeating every 256 bytes. With i * 13 alone, a lost
  // or swapped block of 16384 bytes (64 * 256) would go unnoticed; here bytes 0 and 256 already
  // differ, 0 against 1.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13 + i / 251);
  // 16384 fills one record exactly and 16385 spills a byte into a second. The list sums to 702878,
  // so it runs twice in full, and in the third round the 600000 is cut to the 61369 bytes left.
  const size_t sizes[] = {1, 5, 16384, 16385, 100, 600000, 3, 70000};
  // Both ends run this at once, each writing on a second thread while it reads. If both wrote
  // everything before reading, each could block on the other's full buffers.
  auto pump = [&](TLSConn& c) {
    std::jthread writer([&] {
      size_t off = 0;
      for (size_t k = 0; off < data.size(); k++) {
        size_t n = std::min(sizes[k % std::size(sizes)], data.size() - off);
        ASSERT_TRUE(c.Write(std::span(data).subspan(off, n)).ok());
        off += n;
      }
    });
    std::vector<uint8_t> got;
    uint8_t buf[777];
    while (got.size() < data.size()) {
      auto n = c.Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().text();
      got.insert(got.end(), buf, buf + *n);
    }
    EXPECT_TRUE(got == data);
  };
  std::jthread peer([&] {
    auto c = ln.Accept();
    ASSERT_TRUE(c.ok()) << c.error().text();
    pump(**c);
  });
  auto c = dial(base::Background(), ln, trusted());
  ASSERT_TRUE(c.ok()) << c.error().text();
  pump(**c);
  // The client's pump can end while the server is still reading its last bytes, so the connection
  // is closed only after the server is done.
  peer.join();
  (*c)->Close();
}

TEST(TLS, VerificationFailures) {
  struct Case {
    const char* name;
    TLSClientConfig cfg;
  } cases[] = {
      {"unknown CA", [] {
         auto c = trusted();
         c.Trust = Certs().other_trust;
         return c;
       }()},
      {"wrong name", trusted("other.test")},
      {"wrong address", trusted("127.0.0.2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSListener ln;
    // The baseline is taken with the listener already open and the connection not yet dialed. The
    // peer is joined before the second count, so its accepted socket is gone and only a leak on
    // the client side would show.
    int fds = testing::FdCount();
    std::jthread peer([&] { (void)ln.Accept(); });
    auto conn = dial(base::Background(), ln, c.cfg);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text().rfind("tls: failed to verify certificate: ", 0), 0u)
        << conn.error().text();
    peer.join();
    EXPECT_EQ(testing::Settle(testing::FdCount, fds), fds) << "connection left open";
  }
  // An address literal that the certificate names is accepted.
  TLSListener ln;
  std::jthread peer([&] { (void)ln.Accept(); });
  auto conn = dial(base::Background(), ln, trusted("127.0.0.1"));
  EXPECT_TRUE(conn.ok()) << conn.error().text();
}

TEST(TLS, ResumesThroughTheSharedCache) {
  TLSListener ln;
  auto cache = std::make_shared<SessionCache>(8);
  for (int round = 0; round < 2; round++) {
    std::jthread peer([&] {
      auto c = ln.Accept();
      ASSERT_TRUE(c.ok()) << c.error().text();
      uint8_t b[1] = {'x'};
      (void)(*c)->Write(b);
      (void)(*c)->Read(b);
    });
    auto cfg = trusted();
    cfg.ClientSessionCache = cache;
    auto c = dial(base::Background(), ln, cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ((*c)->DidResume(), round == 1);
    uint8_t b[1];
    ASSERT_TRUE((*c)->Read(b).ok());  // the tickets arrive before this byte
    // Both rounds use the same server name as the key, so the second round's session does not add
    // an entry.
    EXPECT_EQ(cache->Len(), 1u);
    // The server's last Read waits for this byte, which keeps its end open while the client reads.
    ASSERT_TRUE((*c)->Write(b).ok());
  }
}

TEST(TLS, CloseAndDeadlinesEndBlockedCalls) {
  TLSListener ln;
  connPair p = connected(ln);
  std::shared_ptr<TLSConn>& c = p.client;
  ASSERT_TRUE(c);
  uint8_t b[16];

  c->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  auto r = c->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout)) << r.error().text();
  c->SetReadDeadline(base::kNoDeadline);

  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c->Close();
  });
  r = c->Read(b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrClosed)) << r.error().text();
  closer.join();

  // A writer stuck behind a peer that does not read is ended by Close too.
  TLSListener ln2;
  connPair p2 = connected(ln2);  // the server's end never reads
  std::shared_ptr<TLSConn>& w = p2.client;
  ASSERT_TRUE(w);
  std::jthread closer2([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->Close();
  });
  std::vector<uint8_t> lots(16 << 20);
  auto wr = w->Write(lots);
  ASSERT_FALSE(wr.ok());
  EXPECT_TRUE(base::Is(wr.error(), base::ErrClosed)) << wr.error().text();
}

// A write that failed at its deadline never reached the peer, though GnuTLS counted its
// record: Close then sends no close_notify behind it, which the peer could not decrypt. The
// peer reads what came before the failed write and then the end of the stream.
TEST(TLS, CloseAfterAFailedWriteEndsTheStreamCleanly) {
  TLSListener ln;
  connPair p = connected(ln);
  std::shared_ptr<TLSConn>& c = p.client;
  std::shared_ptr<TLSConn>& server = p.server;
  ASSERT_TRUE(c && server);
  // A byte from the server first, so that the client has read its session tickets and closes
  // with nothing unread (which would reset the connection instead of ending it).
  ASSERT_TRUE(server->Write(std::vector<uint8_t>{9}).ok());
  uint8_t one[1];
  ASSERT_TRUE(base::ReadFull(*c, one).ok());
  ASSERT_TRUE(c->Write(std::vector<uint8_t>{1, 2, 3}).ok());
  c->SetWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto w = c->Write(std::vector<uint8_t>{4, 5, 6});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(base::Is(w.error(), base::ErrTimeout)) << w.error().text();
  c->Close();

  uint8_t got[3];
  ASSERT_TRUE(base::ReadFull(*server, got).ok());
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{1, 2, 3}));
  auto end = server->Read(got);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().same(base::ErrEOF)) << end.error().text();
}

TEST(TLS, HandshakeEndsWithTheContext) {
  TLSListener ln;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Outlives the peer thread, so the client sees a silent server and not a hangup; the handshake
  // can then end only through the context.
  std::unique_ptr<base::Conn> held;
  std::jthread peer([&, cancel = cancel] {
    auto c = ln.AcceptRaw();  // a server that reads the client hello and never answers
    if (!c.ok()) return;
    held = std::move(*c);
    uint8_t b[1];
    (void)held->Read(b);
    cancel();
  });
  int fds = testing::FdCount();
  auto c = dial(ctx, ln, trusted());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().same(base::ErrCanceled)) << c.error().text();
  peer.join();
  held.reset();
  EXPECT_EQ(testing::Settle(testing::FdCount, fds), fds);
}

// With room for two, reading a leaves b the oldest, so adding c drops b. Storing a again replaces
// its value and evicts nothing, so the count stays at 2.
TEST(SessionCache, LeastRecentlyUsedGoesFirst) {
  SessionCache c(2);
  c.Put("a", {1});
  c.Put("b", {2});
  ASSERT_TRUE(c.Get("a").has_value());  // a is now the most recent
  c.Put("c", {3});
  EXPECT_FALSE(c.Get("b").has_value());
  EXPECT_EQ(c.Get("a"), std::vector<uint8_t>{1});
  EXPECT_EQ(c.Get("c"), std::vector<uint8_t>{3});
  c.Put("a", {9});
  EXPECT_EQ(c.Get("a"), std::vector<uint8_t>{9});
  EXPECT_EQ(c.Len(), 2u);
}

}  // namespace
}  // namespace skiffgate::client
