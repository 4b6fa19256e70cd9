#include "client/quic_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/bytes.h"
#include "client/testing/tls_testing.h"

namespace skiffgate::client {
namespace {

using namespace std::chrono_literals;

// A one-connection QUIC server on 127.0.0.1 in the server role of quicConn: it answers every
// request with `status`, sends `capsules` on the stream after a 200, and echoes every HTTP
// datagram back on the same stream.
class LoopbackServer {
 public:
  explicit LoopbackServer(int status = 200, std::vector<uint8_t> capsules = {})
      : status_(status), capsules_(std::move(capsules)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    if (conn_) conn_->close();
  }
  base::AddrPort Addr() const { return base::AddrPort(base::MustParseAddr("127.0.0.1"), port_); }

  std::atomic<int> requests{0};
  std::atomic<int> datagrams{0};
  H3Message last_request;  // written before `requests` is raised

 private:
  void loop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
      if (!conn_) {
        peer_ = from;
        quicConn::ServerConfig cfg;
        cfg.certificate = testing::Certs().server;
        static const auto ticket_key = NewTicketKey();
        cfg.ticket_key = ticket_key;
        cfg.send = [this](std::span<const uint8_t> out) {
          ::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer_),
                   sizeof peer_);
        };
        cfg.hooks.request = [this](quicConn& qc, int64_t sid, const H3Message& req) {
          last_request = req;
          requests++;
          if (status_ == 200) {
            qc.Respond(sid, 200, {{"capsule-protocol", "?1"}});
            if (!capsules_.empty()) qc.SendData(sid, capsules_);
          } else {
            qc.Respond(sid, status_, {});
          }
        };
        cfg.hooks.datagram = [this](int64_t sid, std::span<const uint8_t> payload) {
          datagrams++;
          conn_->SendDatagram(sid, payload);
        };
        std::array<uint8_t, 4> lo{127, 0, 0, 1};
        auto c = quicConn::Accept(pkt, base::AddrPort(base::Addr::From4(lo), port_),
                                  base::AddrPort(base::Addr::From4(lo), ntohs(from.sin_port)),
                                  std::move(cfg));
        if (!c.ok()) continue;
        conn_ = *c;
      }
      conn_->Input(pkt);
    }
  }

  int status_;
  std::vector<uint8_t> capsules_;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  sockaddr_in peer_{};
  std::shared_ptr<quicConn> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the real clock's timer thread, so that thread counts before and after a test agree.
void warmClock() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h);
  cancel();
}

quicConn::ClientConfig clientConfig(const base::AddrPort& addr) {
  quicConn::ClientConfig cfg;
  cfg.addr = addr;
  cfg.network = "udp4";
  cfg.tls.Trust = testing::Certs().trust;
  cfg.tls.ServerName = "localhost";
  cfg.tls.NextProtos = {"h3"};
  return cfg;
}

std::vector<H3Field> connectIP() {
  return {{":method", "CONNECT"},
          {":protocol", "connect-ip"},
          {":scheme", "https"},
          {":authority", "localhost"},
          {":path", "/.well-known/masque/ip/*/*/"},
          {"capsule-protocol", "?1"},
          {"authorization", "Basic dTpw"}};
}

std::vector<uint8_t> addressAssign() {
  // ADDRESS_ASSIGN: request 0, IPv4 10.1.2.3/32.
  return {0x01, 0x07, 0x00, 0x04, 10, 1, 2, 3, 32};
}

TEST(QuicConnTest, RequestCapsulesAndDatagramsBothWays) {
  warmClock();
  int threads_before = testing::ThreadCount();
  int fds_before = testing::FdCount();
  {
    LoopbackServer srv(200, addressAssign());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto qc = quicConn::Dial(ctx, clientConfig(srv.Addr()));
    ASSERT_TRUE(qc.ok()) << qc.error().text();
    EXPECT_EQ((*qc)->ALPN(), "h3");
    auto resp = (*qc)->Request(ctx, connectIP());
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("Capsule-Protocol"), "?1");
    EXPECT_EQ(srv.last_request.Header(":protocol"), "connect-ip");
    EXPECT_EQ(srv.last_request.Header(":path"), "/.well-known/masque/ip/*/*/");

    auto a = (*qc)->addressAssigns().Recv();
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ((*a)[0].Prefix.String(), "10.1.2.3/32");

    size_t max = (*qc)->MaxPacket();
    EXPECT_GT(max, 1100u);
    EXPECT_LT(max, kQUICInitialPacketSize);
    for (size_t size : {size_t{20}, max}) {
      std::vector<uint8_t> pkt(size, 0x45);
      ASSERT_FALSE((*qc)->SendPacket(pkt));
      bool timed_out = false;
      auto back = (*qc)->packets().RecvUntil(std::chrono::steady_clock::now() + 5s, &timed_out);
      ASSERT_TRUE(back.has_value()) << "size " << size;
      EXPECT_EQ(back->size(), pkt.size());
      EXPECT_EQ(*back, pkt);
    }
    EXPECT_FALSE((*qc)->close());
    EXPECT_TRUE(base::Is((*qc)->close(), base::ErrClosed));
    EXPECT_FALSE((*qc)->packets().Recv().has_value());
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
  EXPECT_EQ(testing::FdCount(), fds_before);
}

TEST(QuicConnTest, RefusedAnswerIsAResponse) {
  LoopbackServer srv(401);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto qc = quicConn::Dial(ctx, clientConfig(srv.Addr()));
  ASSERT_TRUE(qc.ok()) << qc.error().text();
  auto resp = (*qc)->Request(ctx, connectIP());
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 401);
  (*qc)->close();
}

TEST(QuicConnTest, DialFailures) {
  warmClock();
  int threads_before = testing::ThreadCount();
  int fds_before = testing::FdCount();
  {
    // Nothing listens: the kernel refuses and the dial fails at once.
    base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    uint16_t port = ntohs(sin.sin_port);
    probe.reset();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto qc = quicConn::Dial(ctx, clientConfig(base::AddrPort(base::MustParseAddr("127.0.0.1"), port)));
    ASSERT_FALSE(qc.ok());
    EXPECT_TRUE(base::IsErrno(qc.error(), ECONNREFUSED)) << qc.error().text();
  }
  {
    // A server that never answers: the context bounds the dial.
    base::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
    auto qc = quicConn::Dial(
        ctx, clientConfig(base::AddrPort(base::MustParseAddr("127.0.0.1"), ntohs(sin.sin_port))));
    ASSERT_FALSE(qc.ok());
    EXPECT_TRUE(base::Is(qc.error(), base::ErrDeadlineExceeded)) << qc.error().text();
  }
  {
    // A certificate from a CA we do not trust.
    LoopbackServer srv;
    auto cfg = clientConfig(srv.Addr());
    cfg.tls.Trust = testing::Certs().other_trust;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto qc = quicConn::Dial(ctx, cfg);
    ASSERT_FALSE(qc.ok());
    EXPECT_NE(qc.error().text().find("tls: failed to verify certificate"), std::string::npos)
        << qc.error().text();
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
  EXPECT_EQ(testing::FdCount(), fds_before);
}

TEST(QuicConnTest, SessionsResumeThroughTheCache) {
  LoopbackServer srv1;
  auto cache = std::make_shared<SessionCache>(8);
  auto cfg = clientConfig(srv1.Addr());
  cfg.tls.ClientSessionCache = cache;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto qc = quicConn::Dial(ctx, cfg);
  ASSERT_TRUE(qc.ok()) << qc.error().text();
  EXPECT_FALSE((*qc)->DidResume());
  // The ticket arrives after the handshake.
  auto resp = (*qc)->Request(ctx, connectIP());
  ASSERT_TRUE(resp.ok());
  for (int i = 0; i < 200 && cache->Len() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cache->Len(), 1u);
  (*qc)->close();

  LoopbackServer srv2;
  cfg.addr = srv2.Addr();
  auto again = quicConn::Dial(ctx, cfg);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE((*again)->DidResume());
  (*again)->close();
}

}  // namespace
}  // namespace skiffgate::client
