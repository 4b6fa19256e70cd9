// The forwarding packet path with a real TUN device inside a throw-away network namespace: the
// kernel answers the clients' pings, replies find their session by address, pool addresses are
// distinct per session and come back when a session ends, and spoofed sources never reach the
// device.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/dialer.h"
#include "ifconfig/testing/netns.h"
#include "packet/packet.h"
#include "testserver/forward.h"
#include "testserver/server.h"

namespace skiffgate::testserver {
namespace {

using client::Transport;
using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;

constexpr char kDevice[] = "fwdtest0";

std::vector<uint8_t> Echo(const base::Addr& src, const base::Addr& dst, uint16_t seq) {
  std::vector<uint8_t> msg = {uint8_t(src.Is4() ? 8 : 128), 0, 0, 0, 0, 1, uint8_t(seq >> 8),
                              uint8_t(seq)};
  return packet::ICMPPacket(src, dst, msg).value();
}

client::Credentials TrustPEM(const std::string& pem) {
  gnutls_certificate_credentials_t c = nullptr;
  gnutls_certificate_allocate_credentials(&c);
  gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                   static_cast<unsigned>(pem.size())};
  gnutls_certificate_set_x509_trust_mem(c, &d, GNUTLS_X509_FMT_PEM);
  return client::Credentials(c, gnutls_certificate_free_credentials);
}

// Polls a condition that another thread makes true, for at most five seconds.
template <typename F>
bool Eventually(F&& pred) {
  for (int i = 0; i < 500; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Inside the namespace: the server forwarding to kDevice, with pools of both families, and
// 10.77.0.1 and fd77::1 on the loopback for the kernel to answer.
class Forwarding : public ::testing::TestWithParam<Transport> {
 protected:
  void StartServer() {
    MustSh("ip addr add 10.77.0.1/32 dev lo");
    MustSh("ip addr add fd77::1/128 dev lo");
    Options o = DefaultOptions();
    o.listen = "127.0.0.1:0";
    o.forward = kDevice;
    o.address_pool = {base::MustParsePrefix("10.88.0.0/24"), base::MustParsePrefix("fd88::/64")};
    server_ = std::make_unique<Server>(std::move(o));
    base::Error err = server_->Start();
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(server_->forwarder(), nullptr);
  }

  std::shared_ptr<client::Session> Dial() {
    client::Dialer d;
    d.Server = "https://" + server_->Addr();
    d.Addr = base::ParseAddrPort(server_->Addr()).value();
    d.Client = "alice";
    d.TLSConfig = client::TLSClientConfig{TrustPEM(server_->CertPEM()), "", {}, nullptr};
    d.Transport = GetParam();
    auto s = d.Dial(base::Background());
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }

  // Runs f, closing the session (which ends a blocked read) when f has not returned within
  // five seconds.
  template <typename F>
  static auto Watched(client::Session& s, F&& f) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) s.Close();
    });
    auto result = f();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return result;
  }

  // Pings dst from the session's address of that family; true when the kernel's reply came back
  // within five seconds (after that the session is closed, which ends the blocked read).
  static bool Ping(client::Session& s, const base::Addr& dst, uint16_t seq) {
    return Watched(s, [&] { return PingOnce(s, dst, seq); });
  }

  // The sequence numbers of the next n echo replies from dst (fewer when the session ends or
  // five seconds pass first); other packets are passed over.
  static std::vector<uint16_t> Replies(client::Session& s, const base::Addr& dst, size_t n) {
    return Watched(s, [&] {
      std::vector<uint16_t> seqs;
      std::vector<uint8_t> buf(2048);
      while (seqs.size() < n) {
        auto got = s.ReadPacket(buf);
        if (!got.ok()) break;
        base::Addr from, to;
        std::span<const uint8_t> msg;
        if (packet::ICMP(std::span<const uint8_t>(buf.data(), *got), from, to, msg) &&
            from == dst && msg.size() >= 8 && msg[0] == 0) {
          seqs.push_back(uint16_t(msg[6] << 8 | msg[7]));
        }
      }
      return seqs;
    });
  }

  static bool PingOnce(client::Session& s, const base::Addr& dst, uint16_t seq) {
    base::Addr src;
    for (const auto& p : s.Config().Addresses) {
      if (p.addr().Is4() == dst.Is4()) src = p.addr();
    }
    if (s.WritePacket(Echo(src, dst, seq))) return false;
    // The device may hand the session other packets first (the kernel's own ICMPv6 while the
    // new device settles); they are passed over, and named in case the reply never comes.
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 8; i++) {
      auto n = s.ReadPacket(buf);
      if (!n.ok()) return false;
      base::Addr from, to;
      std::span<const uint8_t> msg;
      if (packet::ICMP(std::span<const uint8_t>(buf.data(), *n), from, to, msg) && from == dst &&
          to == src && msg.size() >= 8 && msg[0] == (dst.Is4() ? 0 : 129) &&
          msg[7] == uint8_t(seq)) {
        return true;
      }
      std::string head;
      for (size_t j = 0; j < std::min<size_t>(*n, 48); j++) head += fmt::format("{:02x}", buf[j]);
      std::fprintf(stderr, "passed over a packet of %zu bytes: %s\n", *n, head.c_str());
    }
    return false;
  }

  std::unique_ptr<Server> server_;
};

TEST_P(Forwarding, TheKernelAnswersThroughTheDevice) {
  SKIFF_REQUIRE_NETNS();
  InNetns([this] {
    StartServer();
    auto s = Dial();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Config().Addresses,
              (std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.2/32"),
                                         base::MustParsePrefix("fd88::2/128")}));
    std::string routes = MustSh(std::string("ip route show dev ") + kDevice);
    EXPECT_NE(routes.find("10.88.0.2"), std::string::npos) << routes;

    EXPECT_TRUE(Ping(*s, base::MustParseAddr("10.77.0.1"), 1));
    EXPECT_TRUE(Ping(*s, base::MustParseAddr("fd77::1"), 2));

    // A source the session was not given never reaches the device. (The HTTP/3 client drops
    // such a packet itself, so only the stream transports can show the server's filter.)
    const ForwardCounters& c = server_->forwarder()->Counters();
    if (GetParam() != Transport::kH3) {
      ASSERT_TRUE(Eventually([&] { return c.to_device == 2; }));
      ASSERT_FALSE(s->WritePacket(
          Echo(base::MustParseAddr("10.88.0.9"), base::MustParseAddr("10.77.0.1"), 3)));
      EXPECT_TRUE(Eventually([&] { return c.bad_source == 1; }));
      EXPECT_EQ(c.to_device, 2u);
    }
    s->Close();

    // Closing the server removes the device.
    server_->Close();
    int st = 0;
    skiffgate::testing::Sh(std::string("ip link show ") + kDevice, &st);
    EXPECT_NE(st, 0);
  });
}

TEST_P(Forwarding, EachSessionGetsItsOwnAddressAndItsOwnReplies) {
  SKIFF_REQUIRE_NETNS();
  InNetns([this] {
    StartServer();
    auto a = Dial();
    auto b = Dial();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Config().Addresses[0].String(), "10.88.0.2/32");
    EXPECT_EQ(b->Config().Addresses[0].String(), "10.88.0.3/32");
    EXPECT_EQ(b->Config().Addresses[1].String(), "fd88::3/128");
    // Interleaved: each reply goes to the session that holds its destination.
    EXPECT_TRUE(Ping(*b, base::MustParseAddr("10.77.0.1"), 1));
    EXPECT_TRUE(Ping(*a, base::MustParseAddr("10.77.0.1"), 2));
    EXPECT_TRUE(Ping(*b, base::MustParseAddr("fd77::1"), 3));

    // A packet for a pool address that no session holds is dropped.
    MustSh(std::string("ip route add 10.88.0.0/24 dev ") + kDevice);
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.88.0.77", &to.sin_addr);
    EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(fd);
    const ForwardCounters& c = server_->forwarder()->Counters();
    EXPECT_TRUE(Eventually([&] { return c.no_session >= 1; }));
    EXPECT_EQ(c.to_client, 3u);

    // The first session's addresses go back to the pool when it ends.
    a->Close();
    ASSERT_TRUE(server_->WaitFor([](const Seen& seen) { return seen.open_sessions == 1; }));
    auto again = Dial();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Config().Addresses[0].String(), "10.88.0.2/32");
    EXPECT_TRUE(Ping(*again, base::MustParseAddr("10.77.0.1"), 4));
    again->Close();
    b->Close();
    server_->Close();
  });
}

// A lone packet on a quiet session may cross the server on the transport's own thread (device
// and answer included), the packets behind it on the session's: lone pings after a pause, each
// with a burst right behind it, reach the kernel and come back once each and in the order sent.
// A client that leaves right after a lone ping, before its answer, ends its session, and the
// server goes on serving the next one.
TEST_P(Forwarding, LonePingsAndBurstsBehindThemKeepTheirOrderAndTheSessionEnds) {
  SKIFF_REQUIRE_NETNS();
  InNetns([this] {
    StartServer();
    auto s = Dial();
    ASSERT_NE(s, nullptr);
    const base::Addr src = s->Config().Addresses[0].addr(), dst = base::MustParseAddr("10.77.0.1");
    constexpr uint16_t kRounds = 6, kBurst = 24;
    std::vector<uint16_t> sent;
    for (uint16_t round = 0; round < kRounds; round++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // quiet: the next is lone
      const size_t from = sent.size();
      for (uint16_t i = 0; i <= kBurst; i++) {
        const uint16_t seq = static_cast<uint16_t>(round * 100 + i + 1);
        ASSERT_FALSE(s->WritePacket(Echo(src, dst, seq)));
        sent.push_back(seq);
      }
      std::vector<uint16_t> got = Replies(*s, dst, kBurst + 1);
      EXPECT_EQ(got, std::vector<uint16_t>(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end()))
          << "round " << round;
    }
    const ForwardCounters& c = server_->forwarder()->Counters();
    EXPECT_EQ(c.to_device, sent.size());
    EXPECT_TRUE(Eventually([&] { return c.to_client == sent.size(); }));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(s->WritePacket(Echo(src, dst, 999)));
    s->Close();
    ASSERT_TRUE(server_->WaitFor([](const Seen& seen) { return seen.open_sessions == 0; }));
    auto again = Dial();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Ping(*again, dst, 1000));
    // The server closes under a session that has just had a lone ping answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(Ping(*again, dst, 1001));
    server_->Close();
    again->Close();
  });
}

// A lone packet after a pause, whose answer the kernel makes inside the device write (a ping of
// a local address): the answer is usually handed to the session on the sending thread before
// Send returns, and every answer arrives once and in order, whichever thread read it.
TEST(ForwarderTest, AnswersALonePingOnTheSendersThread) {
  SKIFF_REQUIRE_NETNS();
  InNetns([] {
    MustSh("ip addr add 10.77.0.1/32 dev lo");
    auto fwd = Forwarder::New(kDevice, base::log::Discard());
    ASSERT_TRUE(fwd.ok()) << fwd.error().text();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint16_t, std::thread::id>> got;  // guarded by mu: replies' seq, thread
    const base::Addr src = base::MustParseAddr("10.88.0.2"), dst = base::MustParseAddr("10.77.0.1");
    std::unique_ptr<Port> port = (*fwd)->Open(
        {base::MustParsePrefix("10.88.0.2/32")}, [&](std::span<const std::span<const uint8_t>> pkts) {
          for (std::span<const uint8_t> p : pkts) {
            base::Addr from, to;
            std::span<const uint8_t> msg;
            if (!packet::ICMP(p, from, to, msg) || from != dst || msg.size() < 8 || msg[0] != 0) {
              continue;
            }
            std::lock_guard lock(mu);
            got.emplace_back(uint16_t(msg[6] << 8 | msg[7]), std::this_thread::get_id());
            cv.notify_all();
          }
        });
    constexpr uint16_t kPings = 20;
    int inline_answers = 0;
    for (uint16_t seq = 1; seq <= kPings; seq++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      port->Send(Echo(src, dst, seq));
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() == seq; }))
          << "the answer to ping " << seq;
      EXPECT_EQ(got.back().first, seq);
      if (got.back().second == std::this_thread::get_id()) inline_answers++;
    }
    EXPECT_GT(inline_answers, 0) << "no answer of " << kPings << " came on the sending thread";
    EXPECT_EQ((*fwd)->Counters().to_client, kPings);
    port.reset();
    (*fwd)->Close();
  });
}

INSTANTIATE_TEST_SUITE_P(Transports, Forwarding,
                         ::testing::Values(Transport::kH1, Transport::kH2, Transport::kH3),
                         [](const auto& info) { return std::string(client::String(info.param)); });

}  // namespace
}  // namespace skiffgate::testserver
