#include "client/quic_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/bytes.h"
#include "client/dialer.h"
#include "client/testing/tls_testing.h"
#include "packet/packet.h"

namespace skiffgate::client {
namespace {

using namespace std::chrono_literals;

// A one-connection QUIC server on 127.0.0.1 in the server role of quicConn: it answers every
// request with `status`, sends `capsules` on the stream after a 200, and echoes every HTTP
// datagram back on the same stream.
class LoopbackServer {
 public:
  explicit LoopbackServer(int status = 200, std::vector<uint8_t> capsules = {},
                          std::vector<H3Field> fields = {{"capsule-protocol", "?1"}})
      : status_(status), capsules_(std::move(capsules)), fields_(std::move(fields)) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    // The bind asked for port 0, so the kernel chose a free one; it is read back for Addr() and
    // for Accept in input().
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    TuneUDPSocket(fd_.get(), false);
    // Started last, because loop() uses the descriptor and the port set up above.
    thread_ = std::thread([this] { loop(); });
  }
  // Joining first means loop() no longer feeds conn_ when it is closed. The send hook uses fd_ and
  // sender_, so the close happens while those members still exist.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    if (conn_) conn_->close();
  }
  base::AddrPort Addr() const { return base::AddrPort(base::MustParseAddr("127.0.0.1"), port_); }

  std::atomic<int> requests{0};
  std::atomic<int> datagrams{0};
  H3Message last_request;  // written before `requests` is raised
  std::atomic<bool> silent{false};  // datagrams are counted, not echoed
  std::mutex mu;
  std::vector<uint16_t> ids;  // guarded by mu: the first two bytes of each IP packet, in order

 private:
  void loop() {
    // Room for the largest UDP payload, so that a read the kernel merged with GRO is not cut.
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 20 ms timeout bounds how long the destructor waits for stop_ to be seen.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_storage ss{};
      size_t segment = 0;
      ssize_t n = RecvUDP(fd_.get(), buf, segment, &ss);
      if (n <= 0) continue;
      sockaddr_in from;
      std::memcpy(&from, &ss, sizeof from);
      ForEachDatagram(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), segment,
                      [&](std::span<const uint8_t> pkt) { input(pkt, from); });
    }
  }

  void input(std::span<const uint8_t> pkt, const sockaddr_in& from) {
    if (!conn_) {
      peer_ = from;
      quicConn::ServerConfig cfg;
      cfg.certificate = testing::Certs().server;
      static const auto ticket_key = NewTicketKey();
      cfg.ticket_key = ticket_key;
      cfg.send = [this](std::span<const uint8_t> out, size_t segment) {
        sender_.Send(fd_.get(), reinterpret_cast<sockaddr*>(&peer_), sizeof peer_, out, segment);
      };
      cfg.hooks.request = [this](quicConn& qc, int64_t sid, const H3Message& req) {
        last_request = req;
        requests++;
        qc.Respond(sid, status_, fields_);
        if (status_ == 200 && !capsules_.empty()) qc.SendData(sid, capsules_);
      };
      cfg.hooks.datagram = [this](int64_t sid, std::span<const uint8_t> payload) {
        datagrams++;
        if (payload.size() >= 3) {
          std::lock_guard lock(mu);
          ids.push_back(base::LoadU16(payload.data() + 1));  // behind the context ID
        }
        if (silent) return;
        // A datagram with an unknown context ID first: the client drops it and goes on.
        const uint8_t other[] = {0x01, 0xde, 0xad};
        conn_->SendDatagram(sid, other);
        conn_->SendDatagram(sid, payload);
      };
      std::array<uint8_t, 4> lo{127, 0, 0, 1};
      auto c = quicConn::Accept(pkt, base::AddrPort(base::Addr::From4(lo), port_),
                                base::AddrPort(base::Addr::From4(lo), ntohs(from.sin_port)),
                                std::move(cfg));
      if (!c.ok()) return;
      conn_ = *c;
    }
    conn_->Input(pkt);
  }

  int status_;
  std::vector<uint8_t> capsules_;
  std::vector<H3Field> fields_;
  base::UniqueFd fd_;
  uint16_t port_ = 0;
  // Where the send hook sends everything; set before Accept, so it is known when the connection
  // first has something to send.
  sockaddr_in peer_{};
  udpSender sender_;
  std::shared_ptr<quicConn> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the real clock's timer thread, so that thread counts before and after a test agree.
void warmClock() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 1h);
  cancel();
}

// The dial goes to an IP address while the certificate is checked against "localhost". There is no
// session cache here, so a test that wants resumption adds one.
quicConn::ClientConfig clientConfig(const base::AddrPort& addr) {
  quicConn::ClientConfig cfg;
  cfg.addr = addr;
  cfg.network = "udp4";
  cfg.tls.Trust = testing::Certs().trust;
  cfg.tls.ServerName = "localhost";
  cfg.tls.NextProtos = {"h3"};
  return cfg;
}

// An extended CONNECT for connect-ip. Both variable parts of the path are wildcards, which asks
// for any target and any IP protocol. LoopbackServer checks none of these fields; it only records
// them.
std::vector<H3Field> connectIP() {
  return {{":method", "CONNECT"},
          {":protocol", "connect-ip"},
          {":scheme", "https"},
          {":authority", "localhost"},
          {":path", "/.well-known/masque/ip/*/*/"},
          {"capsule-protocol", "?1"},
          {"authorization", "Basic dTpw"}};
}

// After type 0x01 comes length 7: one byte of request ID, one of IP version, four of address and
// one of prefix length. The numbers fit in one byte each because QUIC varints below 64 do.
std::vector<uint8_t> addressAssign() {
  // ADDRESS_ASSIGN: request 0, IPv4 10.1.2.3/32.
  return {0x01, 0x07, 0x00, 0x04, 10, 1, 2, 3, 32};
}

// The offloads of the data path, each turned off as its environment variable does.
struct Offloads {
  const char* title;
  // Values for the environment variables; only the exact text "off" turns an offload off.
  const char* gso;
  const char* gro;
  const char* pmtud;
};

// The settings are cached for the whole process, so both SetUp and TearDown must reload them.
// Without the second reload the last instance's settings would leak into later tests.
class QuicConnOffloadTest : public ::testing::TestWithParam<Offloads> {
 protected:
  void SetUp() override {
    ::setenv("SKIFFGATE_UDP_GSO", GetParam().gso, 1);
    ::setenv("SKIFFGATE_UDP_GRO", GetParam().gro, 1);
    ::setenv("SKIFFGATE_QUIC_PMTUD", GetParam().pmtud, 1);
    ReloadUDPOffloads();
  }
  void TearDown() override {
    ::unsetenv("SKIFFGATE_UDP_GSO");
    ::unsetenv("SKIFFGATE_UDP_GRO");
    ::unsetenv("SKIFFGATE_QUIC_PMTUD");
    ReloadUDPOffloads();
  }
};

// GSO and GRO are turned off one at a time, then both together with path MTU discovery.
INSTANTIATE_TEST_SUITE_P(Offloads, QuicConnOffloadTest,
                         ::testing::Values(Offloads{"all", "on", "on", "on"},
                                           Offloads{"noGSO", "off", "on", "on"},
                                           Offloads{"noGRO", "on", "off", "on"},
                                           Offloads{"none", "off", "off", "off"}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST_P(QuicConnOffloadTest, RequestCapsulesAndDatagramsBothWays) {
  warmClock();
  int threads_before = testing::ThreadCount();
  int fds_before = testing::FdCount();
  {
    // Declared before the connection and so destroyed after it: the server is still there while
    // the client closes.
    LoopbackServer srv(200, addressAssign());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto qc = quicConn::Dial(ctx, clientConfig(srv.Addr()));
    ASSERT_TRUE(qc.ok()) << qc.error().text();
    EXPECT_EQ((*qc)->ALPN(), "h3");
    auto resp = (*qc)->Request(ctx, connectIP());
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    // The server sent the name in lower case, so this also shows that the lookup ignores case.
    EXPECT_EQ(resp->Header("Capsule-Protocol"), "?1");
    // Reading this without a lock works because the hook stores the request before it responds,
    // and the response has already arrived.
    EXPECT_EQ(srv.last_request.Header(":protocol"), "connect-ip");
    EXPECT_EQ(srv.last_request.Header(":path"), "/.well-known/masque/ip/*/*/");

    // The nine capsule bytes sent after the 200 come out as one list with a single prefix.
    auto a = (*qc)->addressAssigns().Recv();
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ((*a)[0].Prefix.String(), "10.1.2.3/32");

    // Path MTU discovery takes loopback's packets to 1472 bytes, room for a full 1420-byte
    // tunnel packet; without it they stay at 1350 from the start.
    size_t max = (*qc)->MaxPacket();
    if (UDPOffloads().pmtud) {
      // Discovery goes on after the handshake, so the limit is polled for up to 5 s, 500 rounds of
      // 10 ms.
      for (int i = 0; i < 500 && max < 1420; i++) {
        std::this_thread::sleep_for(10ms);
        max = (*qc)->MaxPacket();
      }
      EXPECT_GE(max, 1420u);
      // MaxPacket is what fits inside a QUIC packet, so it stays below the packet size itself by
      // the headers and the tag.
      EXPECT_LT(max, kQUICMaxPacketSize);
    } else {
      // 1280 is the smallest MTU that IPv6 allows a link, so a tunnel must carry at least that
      // much.
      EXPECT_GT(max, 1280u);
      EXPECT_LT(max, kQUICInitialPacketSize);
    }
    std::vector<uint8_t> back(4096);
    // The two ends of the range: a bare IPv4 header's worth of bytes and the largest packet that
    // fits.
    for (size_t size : {size_t{20}, max}) {
      std::vector<uint8_t> pkt(size, 0x45);
      ASSERT_FALSE((*qc)->SendPacket(pkt));
      // The server sends a datagram with an unknown context ID ahead of each echo, so a correct
      // read here also shows that the client skipped it.
      auto n = (*qc)->ReadPacket(back, std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(n.ok()) << "size " << size << ": " << n.error().text();
      EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + *n), pkt);
    }
    // One over the limit does not fit a DATAGRAM frame: dropped, and the connection goes on.
    std::vector<uint8_t> big(max + 1, 0x45);
    // The drop is not reported as an error. If the packet had gone out after all, its echo would
    // fail the 1200-byte check in the burst below.
    ASSERT_FALSE((*qc)->SendPacket(big));

    // A burst, every packet numbered: all come back whole (the queues hold 1024 each way),
    // however the batches were cut.
    constexpr int kBurst = 300;
    for (int i = 0; i < kBurst; i++) {
      // The fill is the number modulo 256 and the first two bytes hold it in full: packet 299
      // starts with 0x01 0x2b and is filled with 0x2b.
      std::vector<uint8_t> pkt(1200, static_cast<uint8_t>(i));
      base::StoreU16(pkt.data(), static_cast<uint16_t>(i));
      ASSERT_FALSE((*qc)->SendPacket(pkt));
    }
    // Order is not checked. Since 300 reads give 300 different numbers below 300, none is lost and
    // none comes twice.
    std::vector<bool> seen(kBurst);
    for (int i = 0; i < kBurst; i++) {
      auto n = (*qc)->ReadPacket(back, std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(n.ok()) << "after " << i << ": " << n.error().text();
      ASSERT_EQ(*n, 1200u);
      uint16_t id = static_cast<uint16_t>(back[0] << 8 | back[1]);
      ASSERT_LT(id, kBurst);
      EXPECT_FALSE(seen[id]) << id;
      seen[id] = true;
      // The last byte must belong to the same packet as the first two; a batch split at the wrong
      // offset would mix them.
      EXPECT_EQ(back[1199], static_cast<uint8_t>(id));
    }

    EXPECT_FALSE((*qc)->close());
    // A second close reports ErrClosed, unlike the session's Close, which may be repeated without
    // an error.
    EXPECT_TRUE(base::Is((*qc)->close(), base::ErrClosed));
    EXPECT_TRUE(base::Is((*qc)->ReadPacket(back).error(), base::ErrClosed));
    // The buffer is 4096 bytes, over the limit, yet the result is ErrClosed and not the silent
    // drop of an oversized packet.
    EXPECT_TRUE(base::Is((*qc)->SendPacket(back), base::ErrClosed));
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
  EXPECT_EQ(testing::FdCount(), fds_before);
}

// The threads of this process, by id.
std::set<pid_t> threadIDs() {
  std::set<pid_t> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return ids;
}

// A thread's state letter and its CPU time in clock ticks (user + system).
struct threadStat {
  char state = '?';
  long ticks = 0;
};
threadStat statOf(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  threadStat st;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  rest >> st.state;
  for (int i = 4; i <= 13; i++) rest >> field;  // ppid .. cmajflt
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  st.ticks = utime + stime;
  return st;
}

// Whether the thread is soon seen running, or waiting for a CPU, without a break for a while: a
// watching thread never sleeps, though on a busy machine it yields most of its time to others.
bool keepsRunning(pid_t tid) {
  int in_a_row = 0;
  for (int i = 0; i < 5000 && in_a_row < 50; i++) {
    in_a_row = statOf(tid).state == 'R' ? in_a_row + 1 : 0;
    std::this_thread::sleep_for(1ms);
  }
  return in_a_row == 50;
}

// Whether the thread is soon asleep and stays so, using no CPU, for a while (well within the
// watches of the test that it must not sit out).
bool staysAsleep(pid_t tid) {
  for (int tries = 0; tries < 20; tries++) {
    const threadStat before = statOf(tid);
    std::this_thread::sleep_for(100ms);
    const threadStat after = statOf(tid);
    if (after.state == 'S' && after.ticks == before.ticks) return true;
  }
  return false;
}

// An answer watched for (ExpectAnswer) reaches the reader's stand-in on the connection's
// thread while the reader waits, or the reader itself when it is busy, in order and once
// either way; packets written on the sender's thread keep their order too. The watch ends with
// the answer, at its deadline and on close, after which the thread sleeps.
TEST(QuicConnTest, WatchedAnswers) {
  warmClock();
  LoopbackServer srv;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto qc = quicConn::Dial(ctx, clientConfig(srv.Addr()));
  ASSERT_TRUE(qc.ok()) << qc.error().text();
  ASSERT_TRUE((*qc)->Request(ctx, connectIP()).ok());

  std::mutex mu;
  std::vector<uint16_t> got;  // guarded by mu: the answers in the order they came
  int delivered = 0;          // guarded by mu: how many came through the stand-in
  pid_t loop = 0;             // guarded by mu: the stand-in's thread, the connection's
  std::thread::id reader_id;
  auto take = [&](std::span<const std::span<const uint8_t>> pkts, bool stand_in) {
    std::lock_guard lock(mu);
    for (const auto& p : pkts) got.push_back(base::LoadU16(p.data()));
    if (stand_in) {
      EXPECT_NE(std::this_thread::get_id(), reader_id);
      delivered += static_cast<int>(pkts.size());
      loop = static_cast<pid_t>(::gettid());
    }
  };
  std::thread reader([&] {
    {
      std::lock_guard lock(mu);
      reader_id = std::this_thread::get_id();
    }
    (*qc)->SetDeliver([&](std::span<const std::span<const uint8_t>> pkts) { take(pkts, true); });
    std::vector<std::span<const uint8_t>> out(8);
    for (;;) {
      auto n = (*qc)->ReadPackets(out);
      if (!n.ok()) break;
      take(std::span<const std::span<const uint8_t>>(out.data(), *n), false);
    }
    (*qc)->SetDeliver(nullptr);
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return got.size();
  };
  auto send = [&](uint16_t id) {
    std::vector<uint8_t> pkt(40, 0x45);
    base::StoreU16(pkt.data(), id);
    auto n = (*qc)->SendPackets(1, [&](size_t, std::span<uint8_t> room) {
      std::memcpy(room.data(), pkt.data(), pkt.size());
      return pkt.size();
    });
    ASSERT_TRUE(n.ok());
  };
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 5000 && count() < n; i++) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(count(), n);
  };

  // Lone packets, each answered: the reader sleeps through most of them.
  uint16_t id = 0;
  for (; id < 50; id++) {
    (*qc)->ExpectAnswer(std::chrono::steady_clock::now() + 5s);
    send(id);
    waitFor(id + 1u);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_GT(delivered, 0);
  }
  EXPECT_TRUE(staysAsleep(loop));
  // Bursts written while a watch is on, some on the sender's thread, some by the connection's.
  for (int burst = 0; burst < 20; burst++) {
    (*qc)->ExpectAnswer(std::chrono::steady_clock::now() + 5s);
    for (int i = 0; i < 10; i++) send(id++);
  }
  waitFor(id);
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i) << "answers out of order";
  }
  {
    std::lock_guard lock(srv.mu);
    ASSERT_EQ(srv.ids.size(), id);
    for (size_t i = 0; i < srv.ids.size(); i++) ASSERT_EQ(srv.ids[i], i) << "sent out of order";
  }
  EXPECT_TRUE(staysAsleep(loop));

  // No answer comes: the watch ends at its deadline.
  srv.silent = true;
  (*qc)->ExpectAnswer(std::chrono::steady_clock::now() + 300ms);
  send(id++);
  EXPECT_TRUE(staysAsleep(loop));
  // Nor here, with a watch that would outlast the test: close ends it.
  (*qc)->ExpectAnswer(std::chrono::steady_clock::now() + 1h);
  send(id++);
  EXPECT_TRUE(keepsRunning(loop)) << "the thread did not watch";
  EXPECT_FALSE((*qc)->close());
  reader.join();
  EXPECT_TRUE((*qc)->Done().IsSet());
  EXPECT_FALSE(threadIDs().count(loop));
}

// Request does not judge the status: a 401 is a successful result that carries it. Turning a
// refusal into an error is the dialer's part, covered by Refusals below.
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

// Each case has its own scope, so its sockets, context and server are gone before the counts at
// the end. A failed dial must leave neither a thread nor a descriptor behind.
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
    // Closing the socket frees the port just learned, which leaves an address where nothing is
    // bound.
    probe.reset();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto qc = quicConn::Dial(ctx, clientConfig(base::AddrPort(base::MustParseAddr("127.0.0.1"), port)));
    ASSERT_FALSE(qc.ok());
    // Linux reports the ICMP port unreachable as ECONNREFUSED, and the dial must pass that on
    // instead of waiting out its 10 s.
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
    // The bound socket queues the packets unread, so no refusal comes back and the 200 ms deadline
    // has to end the dial.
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
    // The server name still matches; just the trusted CA differs, so the failure comes from the
    // chain.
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
  // The cache is still empty, so this is a full handshake.
  EXPECT_FALSE((*qc)->DidResume());
  // The ticket arrives after the handshake.
  auto resp = (*qc)->Request(ctx, connectIP());
  ASSERT_TRUE(resp.ok());
  // Waits up to 2 s for the ticket; closing earlier could lose it and leave nothing to resume.
  for (int i = 0; i < 200 && cache->Len() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(cache->Len(), 1u);
  (*qc)->close();

  LoopbackServer srv2;
  // The same cache with a new port: the saved session has to be found although the address
  // changed.
  cfg.addr = srv2.Addr();
  auto again = quicConn::Dial(ctx, cfg);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE((*again)->DidResume());
  (*again)->close();
}

// ---- Dial over HTTP/3 ------------------------------------------------------------------------

std::vector<uint8_t> routeAdvertisement() {
  // ROUTE_ADVERTISEMENT: IPv4 10.0.0.0-10.255.255.255, all protocols.
  return {0x03, 0x0a, 0x04, 10, 0, 0, 0, 10, 255, 255, 255, 0};
}

// The transport is fixed to HTTP/3, so the dial cannot succeed by another one and hide a QUIC
// failure. Tests of the automatic choice override it.
Dialer h3Dialer(const LoopbackServer& srv) {
  Dialer d;
  d.Server = "https://" + srv.Addr().String();
  d.Addr = srv.Addr();
  d.Client = "user";
  d.Password = "pw";
  d.TLSConfig = TLSClientConfig{};
  d.TLSConfig->Trust = testing::Certs().trust;
  d.TLSConfig->ServerName = "localhost";
  d.Transport = Transport::kH3;
  return d;
}

// Builds an IPv4 echo request of `size` bytes in total, header included, so `size` must be above
// 20: 84 gives a 64-byte ICMP message.
std::vector<uint8_t> echo4(uint8_t ttl, size_t size) {
  std::vector<uint8_t> msg(size - 20, 0);
  msg[0] = 8;
  auto p = packet::ICMPPacket(base::MustParseAddr("10.88.0.2"), base::MustParseAddr("10.1.1.1"), msg);
  std::vector<uint8_t> pkt = *p;
  pkt[8] = ttl;
  // Changing the TTL made the header checksum stale. The field must be zero while the new sum is
  // taken, because the sum covers it too.
  pkt[10] = pkt[11] = 0;
  base::StoreU16(&pkt[10], packet::Checksum(std::span<const uint8_t>(pkt.data(), 20)));
  return pkt;
}

TEST(DialH3Test, ReadySessionAnswersWhatItCannotSend) {
  warmClock();
  int threads_before = testing::ThreadCount();
  {
    std::vector<uint8_t> caps = routeAdvertisement();  // routes first
    auto a = std::vector<uint8_t>{0x01, 0x07, 0x00, 0x04, 10, 88, 0, 2, 32};
    caps.insert(caps.end(), a.begin(), a.end());
    LoopbackServer srv(200, caps);
    Dialer d = h3Dialer(srv);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto s = d.Dial(ctx);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ((*s)->Transport(), Transport::kH3);
    EXPECT_EQ((*s)->Config().Addresses, std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.2/32")});
    EXPECT_EQ(srv.last_request.Header(":path"), "/.well-known/masque/ip/*/*/");
    EXPECT_EQ(srv.last_request.Header("authorization"), basicAuth("user", "pw"));

    std::vector<uint8_t> reply;
    // A TTL of 1 cannot be lowered and sent on, so the packet stays here and the answer is put in
    // `reply`.
    ASSERT_FALSE((*s)->WritePacket(echo4(1, 84), &reply));
    // 28 bytes are the IPv4 and ICMP headers; more means the answer quotes the packet it is about.
    // The ICMP type is at offset 20 and the code at 21.
    ASSERT_GT(reply.size(), 28u);
    EXPECT_EQ(reply[20], 11);  // time exceeded
    ASSERT_FALSE((*s)->WritePacket(echo4(64, 1500), &reply));
    ASSERT_GT(reply.size(), 28u);
    EXPECT_EQ(reply[20], 3);  // fragmentation needed
    EXPECT_EQ(reply[21], 4);
    ASSERT_FALSE((*s)->WritePacket(echo4(64, 84), &reply));
    // `reply` still held the last answer, so WritePacket must clear it when the packet is sent.
    EXPECT_TRUE(reply.empty());
    for (int i = 0; i < 200 && srv.datagrams == 0; i++) std::this_thread::sleep_for(5ms);
    // Exactly one: the two packets answered locally did not reach the server.
    EXPECT_EQ(srv.datagrams, 1);

    EXPECT_FALSE((*s)->Close());
    EXPECT_FALSE((*s)->Close());
  }
  EXPECT_EQ(testing::ThreadCount(), threads_before);
}

// An echo request between two addresses, of `size` bytes with this TTL.
std::vector<uint8_t> echoBetween(const char* src, const char* dst, uint8_t ttl, size_t size) {
  std::vector<uint8_t> msg(size - 20, 0);
  msg[0] = 8;
  auto p = packet::ICMPPacket(base::MustParseAddr(src), base::MustParseAddr(dst), msg);
  std::vector<uint8_t> pkt = *p;
  pkt[8] = ttl;
  pkt[10] = pkt[11] = 0;
  base::StoreU16(&pkt[10], packet::Checksum(std::span<const uint8_t>(pkt.data(), 20)));
  return pkt;
}

TEST(DialH3Test, BatchesBothWays) {
  warmClock();
  std::vector<uint8_t> caps = routeAdvertisement();
  auto a = std::vector<uint8_t>{0x01, 0x07, 0x00, 0x04, 10, 88, 0, 2, 32};
  caps.insert(caps.end(), a.begin(), a.end());
  LoopbackServer srv(200, caps);  // echoes every datagram
  Dialer d = h3Dialer(srv);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();

  // Packets to our own address come back through the echo and pass the inbound rules.
  const std::vector<std::vector<uint8_t>> batch = {
      echoBetween("10.88.0.2", "10.88.0.2", 64, 84),
      echoBetween("10.88.0.2", "10.88.0.2", 1, 84),     // TTL expires: answered
      echoBetween("10.88.0.2", "10.88.0.2", 64, 100),
      echoBetween("10.88.0.2", "10.88.0.2", 64, 1500),  // too big: answered
      echoBetween("10.88.0.9", "10.88.0.2", 64, 84),    // not our source: dropped silently
      echoBetween("10.88.0.2", "10.88.0.2", 64, 120),
  };
  // These views borrow from `batch`, which has to outlive both WritePackets calls.
  std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
  struct NotSent {
    size_t index;
    bool err;
    uint8_t icmp_type;
  };
  std::vector<NotSent> not_sent;
  std::vector<uint8_t> scratch;
  (*s)->WritePackets(views, scratch,
                     [&](size_t i, const base::Error& err, std::span<const uint8_t> reply) {
                       // The ICMP type follows the 20-byte IPv4 header; 0 stands for a call
                       // without a reply.
                       not_sent.push_back({i, bool(err), reply.size() > 20 ? reply[20] : uint8_t(0)});
                     });
  // Of six packets three are sent, two are answered and the one with a foreign source is dropped
  // without a call.
  ASSERT_EQ(not_sent.size(), 2u);
  EXPECT_EQ(not_sent[0].index, 1u);
  EXPECT_FALSE(not_sent[0].err);
  EXPECT_EQ(not_sent[0].icmp_type, 11);  // time exceeded
  EXPECT_EQ(not_sent[1].index, 3u);
  EXPECT_FALSE(not_sent[1].err);
  EXPECT_EQ(not_sent[1].icmp_type, 3);  // fragmentation needed

  // The three sent come back in order with the TTL lowered once and a valid header checksum.
  std::vector<uint8_t> buf(65535);
  std::vector<std::span<const uint8_t>> got(8);
  std::vector<size_t> sizes;
  // One read may return fewer packets than were sent, so it reads until all three have come. Sizes
  // are copied at once because the next call refills `got`.
  while (sizes.size() < 3) {
    auto n = (*s)->ReadPackets(buf, got);
    ASSERT_TRUE(n.ok()) << n.error().text();
    for (size_t i = 0; i < *n; i++) {
      sizes.push_back(got[i].size());
      EXPECT_EQ(got[i][8], 63);
      // A sum that includes a correct checksum field comes to 0.
      EXPECT_EQ(packet::Checksum(got[i].first(20)), 0);
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{84, 100, 120}));

  // Once closed, every packet of a batch fails.
  EXPECT_FALSE((*s)->Close());
  not_sent.clear();
  (*s)->WritePackets(views, scratch, [&](size_t i, const base::Error& err, std::span<const uint8_t>) {
    if (err) not_sent.push_back({i, true, 0});
  });
  // That leaves indexes 0, 2, 4 and 5. The packet with the foreign source, dropped silently
  // before, now fails like the others.
  EXPECT_EQ(not_sent.size(), 4u);  // the answered ones need no connection
  EXPECT_FALSE((*s)->ReadPackets(buf, got).ok());
}

TEST(DialH3Test, Refusals) {
  struct Case {
    const char* title;
    int status;
    // Replaces the server's default fields, so an empty list means an answer without
    // Capsule-Protocol.
    std::vector<H3Field> fields;
    const char* want;
  };
  std::vector<Case> cases = {
      {"401", 401, {}, "the server answered like a website: wrong credentials, user or URL (status 401)"},
      {"moved", 308, {{"connect-ip-moved", "https://h/new"}}, "the network moved to https://h/new"},
      {"moved without a URL", 308, {}, "the server answered like a website: wrong credentials, user or URL (status 308)"},
      {"no Capsule-Protocol", 200, {}, "the server answered like a website: wrong credentials, user or URL (status 200)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    LoopbackServer srv(tc.status, {}, tc.fields);
    Dialer d = h3Dialer(srv);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto s = d.Dial(ctx);
    ASSERT_FALSE(s.ok());
    // The whole text is compared. A 308 without its URL and a 200 without Capsule-Protocol both
    // fall back to the website message, which differs just in the status.
    EXPECT_EQ(s.error().text(), tc.want);
  }
}

// An address alone does not make a session ready: the dial goes on waiting for routes until its
// deadline. The error names what it waited for and still matches ErrDeadlineExceeded.
TEST(DialH3Test, ServerThatNeverAdvertisesRoutes) {
  LoopbackServer srv(200, addressAssign());
  Dialer d = h3Dialer(srv);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto s = d.Dial(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context deadline exceeded");
  EXPECT_TRUE(base::Is(s.error(), base::ErrDeadlineExceeded));
}

TEST(DialH3Test, AutoWinsOverQUICAndNeedsAnAddress) {
  std::vector<uint8_t> caps = addressAssign();
  auto r = routeAdvertisement();
  caps.insert(caps.end(), r.begin(), r.end());
  LoopbackServer srv(200, caps);
  Dialer d = h3Dialer(srv);
  d.Transport = Transport::kAuto;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto s = d.Dial(ctx);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH3);
  (*s)->Close();

  Dialer none = h3Dialer(srv);
  // The server URL still contains an address, but the dial does not take it in place of the
  // missing one.
  none.Addr = base::AddrPort();
  none.Transport = Transport::kAuto;
  int fds = testing::FdCount();
  auto e = none.Dial(ctx);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "client: no server address");
  // The server's socket is open at both counts, so equal numbers mean that the failed dial left no
  // descriptor open.
  EXPECT_EQ(testing::FdCount(), fds);
}

}  // namespace
}  // namespace skiffgate::client
