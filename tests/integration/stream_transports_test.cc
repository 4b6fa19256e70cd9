// The client's Dialer against the test server over loopback, over HTTP/1.1 and HTTP/2: readiness,
// updates, refusals, bad answers, stream faults, flow control, cancellation, resumption and
// packets both ways.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "capsule/capsule.h"
#include "client/dialer.h"
#include "client/h2frame.h"
#include "packet/packet.h"
#include "testserver/assign.h"
#include "tests/integration/testserver_fixture.h"

namespace skiffgate::testing {
namespace {

namespace h2 = client::h2;
using client::Transport;

std::vector<uint8_t> Echo(const char* src, const char* dst, uint16_t seq, size_t payload = 56) {
  base::Addr s = base::MustParseAddr(src), d = base::MustParseAddr(dst);
  std::vector<uint8_t> msg = {uint8_t(s.Is4() ? 8 : 128), 0, 0, 0, 0, 7, uint8_t(seq >> 8),
                              uint8_t(seq)};
  msg.resize(8 + payload, 0xa5);
  return packet::ICMPPacket(s, d, msg).value();
}

// A packet the echo answerer ignores (not ICMP), of n bytes.
std::vector<uint8_t> Filler(size_t n) {
  std::vector<uint8_t> p(n, 0);
  p[0] = 0x45;
  return p;
}

// Dials the test server with the client's Dialer over one transport.
class DialerFixture : public TestServerFixture {
 protected:
  virtual Transport transport() const = 0;

  client::Dialer NewDialer(const std::string& network = "") {
    client::Dialer d;
    d.Server = URL(network);
    d.Addr = base::ParseAddrPort(Addr()).value();
    d.Client = "u";
    d.Password = "p";
    client::TLSClientConfig tc;
    tc.Trust = Trust();
    d.TLSConfig = tc;
    d.Transport = transport();
    return d;
  }

  base::Result<std::unique_ptr<client::Session>> Dial(client::Dialer& d) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
    auto s = d.Dial(ctx);
    cancel();
    return s;
  }

  std::unique_ptr<client::Session> MustDial(client::Dialer& d) {
    auto s = Dial(d);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return s.ok() ? std::move(*s) : nullptr;
  }
};

// Both stream transports.
class StreamTransports : public DialerFixture, public ::testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
  bool h2() const { return GetParam() == Transport::kH2; }
};

// HTTP/2 alone: interim answers, GOAWAY, frames and flow control.
class H2Transport : public DialerFixture {
 protected:
  Transport transport() const override { return Transport::kH2; }
};

std::string Name(const ::testing::TestParamInfo<Transport>& info) {
  return std::string(client::Value(info.param));
}

TEST_P(StreamTransports, ReadyInEitherOrderThenUpdates) {
  for (bool routes_first : {false, true}) {
    SCOPED_TRACE(routes_first ? "routes first" : "addresses first");
    StartServer([&](Options& o) {
      o.routes_first = routes_first;
      o.user = "u";
      o.password = "p";
      o.dns.push_back(testserver::ParseDNSFlag("nameserver=10.88.0.53;search=corp.example").value());
    });
    client::Dialer d = NewDialer();
    auto s = MustDial(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Transport(), GetParam());
    client::Config cfg = s->Config();
    EXPECT_EQ(cfg.Addresses, (std::vector<base::Prefix>{base::MustParsePrefix("10.88.0.2/32"),
                                                         base::MustParsePrefix("fd88::2/128")}));
    EXPECT_EQ(cfg.Routes, testserver::DefaultRoutes());
    EXPECT_EQ(cfg.DNS, server().options().dns);
    EXPECT_EQ(s->Updates().Len(), 0u);

    // Later assignments reach Updates, the unread older copy replaced by the newer one.
    std::vector<capsule::RouteRange> r1 = {
        {base::MustParseAddr("10.0.0.0"), base::MustParseAddr("10.255.255.255"), 0}};
    std::vector<capsule::RouteRange> r2 = {
        {base::MustParseAddr("192.0.2.0"), base::MustParseAddr("192.0.2.255"), 17}};
    server().Assign(std::nullopt, r1);
    server().Assign(std::nullopt, r2);
    server().SendPacket(Echo("192.0.2.1", "10.88.0.2", 1));
    std::vector<uint8_t> buf(2048);
    ASSERT_TRUE(s->ReadPacket(buf).ok());  // the capsules before the packet are applied
    auto update = s->Updates().TryRecv();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->Routes, r2);
    EXPECT_EQ(update->Addresses, cfg.Addresses);
    EXPECT_EQ(s->Updates().Len(), 0u);
    s->Close();
    server_->Close();
  }
}

TEST_P(StreamTransports, PacketsBothWays) {
  StartServer();
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(2048);
  for (uint16_t seq = 1; seq <= 3; seq++) {
    ASSERT_FALSE(s->WritePacket(Echo("10.88.0.2", "192.0.2.9", seq)));
    ASSERT_FALSE(s->WritePacket(Echo("fd88::2", "2001:db8::9", seq)));
  }
  for (int i = 0; i < 6; i++) {
    auto n = s->ReadPacket(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    base::Addr src, dst;
    std::span<const uint8_t> msg;
    ASSERT_TRUE(packet::ICMP(std::span(buf).first(*n), src, dst, msg));
    EXPECT_TRUE(src.String() == "192.0.2.9" || src.String() == "2001:db8::9") << src.String();
    EXPECT_EQ(msg[0], src.Is4() ? 0 : 129);
  }
  // A packet the server starts, cut to the reader's buffer.
  server().SendPacket(Filler(1500));
  std::vector<uint8_t> small(1400);
  auto n = s->ReadPacket(small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1400u);
  Seen seen = server().Snapshot();
  EXPECT_EQ(seen.packets_in, 6u);
  ASSERT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(seen.requests[0].transport, client::Value(GetParam()));
  EXPECT_EQ(seen.requests[0].Header("authorization"), "Basic dTpw");
  EXPECT_EQ(seen.requests[0].Header("capsule-protocol"), "?1");
  EXPECT_EQ(seen.requests[0].path, "/.well-known/masque/ip/*/*/");
  EXPECT_FALSE(s->Close());
}

TEST_P(StreamTransports, Refusals) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    std::string network;
    int status;        // the not-a-VPN error's status; 0: moved
    std::string moved;
  };
  const Case cases[] = {
      {"wrong password", [](Options& o) { o.user = "u"; o.password = "other"; }, "", 401, ""},
      {"forbidden", [](Options& o) { o.status = 403; }, "", 403, ""},
      {"no such network", [](Options& o) { o.networks = {"corp"}; }, "home", 404, ""},
      {"moved", [](Options& o) { o.moved = "https://vpn.example.net/corp"; }, "", 0,
       "https://vpn.example.net/corp"},
      {"moved to a bad URL", [](Options& o) { o.moved = "http://vpn.example.net"; }, "", 308, ""},
      {"moved nowhere", [](Options& o) { o.status = 308; }, "", 308, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    StartServer(c.edit);
    client::Dialer d = NewDialer(c.network);
    auto s = Dial(d);
    ASSERT_FALSE(s.ok());
    if (c.status == 0) {
      auto moved = client::AsMovedError(s.error());
      ASSERT_TRUE(moved.has_value()) << s.error().text();
      EXPECT_EQ(moved->URL, c.moved);
      EXPECT_EQ(s.error().text(), "the network moved to " + c.moved);
    } else {
      EXPECT_TRUE(base::Is(s.error(), client::ErrNotVPN)) << s.error().text();
      std::string suffix = "(status " + std::to_string(c.status) + ")";
      EXPECT_TRUE(s.error().text().ends_with(suffix)) << s.error().text();
    }
    // The refusal came from the server: one request, and the connection is gone.
    ASSERT_TRUE(server().WaitFor([](const Seen& seen) {
      return seen.conns.size() == 1 && seen.conns[0].closed;
    }));
    EXPECT_EQ(server().Snapshot().requests.size(), 1u);
    server_->Close();
  }
}

TEST_P(StreamTransports, BadSuccessAnswers) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    Transport only;  // kAuto: both
    std::string error;  // a part of the error's text
    bool not_vpn;
  };
  const Case cases[] = {
      {"Capsule-Protocol ?0", [](Options& o) { o.capsule_protocol = "?0"; }, Transport::kH1,
       "unexpected upgrade response", false},
      {"no Capsule-Protocol", [](Options& o) { o.capsule_protocol.reset(); }, Transport::kH1,
       "unexpected upgrade response", false},
      {"other Upgrade", [](Options& o) { o.upgrade = "websocket"; }, Transport::kH1,
       "unexpected upgrade response", false},
      {"capsule-protocol ?0", [](Options& o) { o.capsule_protocol = "?0"; }, Transport::kH2,
       "(status 200)", true},
      {"200 that ends the stream", [](Options& o) { o.end_stream = true; }, Transport::kH2,
       "(status 200)", true},
      {"no :status", [](Options& o) { o.omit_status = true; }, Transport::kH2,
       "bad :status \"\"", false},
      {"no extended CONNECT", [](Options& o) { o.no_connect_protocol = true; }, Transport::kH2,
       "the server does not support extended CONNECT over HTTP/2", false},
      // Told to use HTTP/2 the client offers h2 alone, so such a server agrees on nothing.
      {"no HTTP/2", [](Options& o) { o.alpn = {"http/1.1"}; }, Transport::kH2,
       "the server does not speak HTTP/2 (ALPN \"\")", false},
  };
  for (const Case& c : cases) {
    if (c.only != GetParam()) continue;
    SCOPED_TRACE(c.title);
    StartServer(c.edit);
    client::Dialer d = NewDialer();
    auto s = Dial(d);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
    EXPECT_EQ(base::Is(s.error(), client::ErrNotVPN), c.not_vpn) << s.error().text();
    server_->Close();
  }
}

TEST_F(H2Transport, InterimThenSuccess) {
  StartServer([](Options& o) { o.interim = 100; });
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Config().Addresses.size(), 2u);
}

TEST_P(StreamTransports, StreamFaults) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    bool dial_fails;
    std::string error;  // the dial's or the read's error, as a part of its text
  };
  std::vector<Case> cases;
  if (h2()) {
    cases = {
        {"reset instead of the answer", [](Options& o) { o.reset_stream = "CANCEL"; }, true,
         "stream reset: CANCEL"},
        {"reset after a packet",
         [](Options& o) {
           o.reset_stream = "INTERNAL_ERROR";
           o.fault_after = 1;
         },
         false, "stream reset: INTERNAL_ERROR"},
        {"GOAWAY that leaves the stream out",
         [](Options& o) {
           o.goaway = "NO_ERROR";
           o.goaway_last_stream = 0;
         },
         true, "GOAWAY: NO_ERROR"},
        {"GOAWAY with an error after a packet",
         [](Options& o) {
           o.goaway = "ENHANCE_YOUR_CALM";
           o.fault_after = 1;
         },
         false, "GOAWAY: ENHANCE_YOUR_CALM"},
        {"close after a packet", [](Options& o) { o.close_after = 1; }, false, ""},
    };
  } else {
    cases = {
        {"reset instead of the answer", [](Options& o) { o.reset_stream = "CANCEL"; }, true,
         "connection reset by peer"},
        {"reset after a packet",
         [](Options& o) {
           o.reset_stream = "CANCEL";
           o.fault_after = 1;
         },
         false, ""},
        {"close after a packet", [](Options& o) { o.close_after = 1; }, false, ""},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    StartServer(c.edit);
    client::Dialer d = NewDialer();
    auto s = Dial(d);
    if (c.dial_fails) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().text().find(c.error), std::string::npos) << s.error().text();
      EXPECT_FALSE(base::Is(s.error(), client::ErrNotVPN));
      server_->Close();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The reply to the packet arrives first, then the session ends.
    ASSERT_FALSE((*s)->WritePacket(Echo("10.88.0.2", "192.0.2.9", 1)));
    std::vector<uint8_t> buf(2048);
    auto n = (*s)->ReadPacket(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    n = (*s)->ReadPacket(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_NE(n.error().text().find(c.error), std::string::npos) << n.error().text();
    (*s)->Close();
    server_->Close();
  }
}

TEST_F(H2Transport, GoAwayCoveringTheStreamIsIgnored) {
  StartServer([](Options& o) {
    o.goaway = "NO_ERROR";
    o.goaway_last_stream = 1;
    o.fault_after = 1;
  });
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(2048);
  for (uint16_t seq = 1; seq <= 3; seq++) {
    ASSERT_FALSE(s->WritePacket(Echo("10.88.0.2", "192.0.2.9", seq)));
    auto n = s->ReadPacket(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
  }
  auto goaways = server().Snapshot().FramesOf(static_cast<uint8_t>(h2::FrameType::kGoAway));
  EXPECT_TRUE(goaways.empty());  // the client sent none back
}

TEST_F(H2Transport, WindowRaisedMidStream) {
  // The server gives the stream 65535 bytes and never returns any; after 60000 bytes it raises
  // SETTINGS_INITIAL_WINDOW_SIZE to 1048576. The client may then send 1048576 bytes in all
  // (5535 + 983041 after the first 60000), and not one more.
  constexpr uint64_t kWindow = 1048576;
  StartServer([](Options& o) {
    o.initial_window = 65535;
    o.stall_data = true;
    o.raise_window_after = 60000;
    o.raise_window_to = kWindow;
  });
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  // The reader answers the server's SETTINGS; the writer pushes 2.5 MB, more than the window,
  // the batch in the stream and the capsule writer's 256 KiB of pending capsules together.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    while (s->ReadPacket(buf).ok()) {
    }
  });
  std::thread writer([&] {
    std::vector<uint8_t> p = Filler(996);  // 1000-byte capsules
    for (int i = 0; i < 2500; i++) {
      if (s->WritePacket(p)) break;
    }
    done = true;
  });
  EXPECT_TRUE(server().WaitFor([&](const Seen& seen) { return seen.data_bytes >= kWindow; }));
  // Nothing beyond the window arrives while the writer is held up.
  EXPECT_FALSE(server().WaitFor([&](const Seen& seen) { return seen.data_bytes > kWindow; },
                                std::chrono::milliseconds(300)));
  Seen seen = server().Snapshot();
  EXPECT_EQ(seen.data_bytes, kWindow);
  EXPECT_EQ(seen.flow_control_errors, 0u);
  EXPECT_FALSE(done.load());
  s->Close();
  writer.join();
  reader.join();
}

TEST_F(H2Transport, FrameSizesOfALargeWrite) {
  StartServer();
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  // One 99994-byte packet makes a 100000-byte capsule: 1 + 4 (length) + 1 (context) + 99994.
  ASSERT_FALSE(s->WritePacket(Filler(99994)));
  ASSERT_TRUE(server().WaitFor([](const Seen& seen) { return seen.data_bytes >= 100000; }));
  std::vector<uint32_t> sizes;
  for (const auto& f : server().Snapshot().FramesOf(static_cast<uint8_t>(h2::FrameType::kData))) {
    sizes.push_back(f.length);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
}

TEST_F(H2Transport, WindowUpdateAfter262144Bytes) {
  StartServer();
  client::Dialer d = NewDialer();
  auto s = MustDial(d);
  ASSERT_TRUE(s);
  // The assignments came first; capsules of an unknown type, in one write, make the DATA add up
  // to exactly 262144 bytes.
  std::vector<uint8_t> assigned;
  testserver::AppendCapsule(assigned, capsule::kTypeAddressAssign,
                            testserver::EncodeAddressAssign(testserver::DefaultAddresses()));
  testserver::AppendCapsule(assigned, capsule::kTypeRouteAdvertisement,
                            testserver::EncodeRouteAdvertisement(testserver::DefaultRoutes()));
  size_t left = 262144 - assigned.size();
  std::vector<uint8_t> raw;
  while (left > 0) {
    size_t n = std::min<size_t>(left, 65536);
    base::AppendVarint(raw, 0x2a);
    base::AppendVarint(raw, n - 5);  // one byte of type, four of length
    raw.resize(raw.size() + n - 5, 0);
    left -= n;
  }
  ASSERT_EQ(raw.size() + assigned.size(), 262144u);
  // The client reads (and skips) them while its reader waits for a packet.
  std::thread reader([&] {
    std::vector<uint8_t> buf(2048);
    while (s->ReadPacket(buf).ok()) {
    }
  });
  server().SendRaw(raw);
  EXPECT_TRUE(server().WaitFor([](const Seen& seen) {
    return seen.FramesOf(static_cast<uint8_t>(h2::FrameType::kWindowUpdate)).size() >= 3;
  }));
  s->Close();
  reader.join();
  auto updates = server().Snapshot().FramesOf(static_cast<uint8_t>(h2::FrameType::kWindowUpdate));
  // The first is the connection window raised after the preface; then 262144 on 0 and on 1.
  ASSERT_GE(updates.size(), 3u);
  EXPECT_EQ(updates[0].stream, 0u);
  EXPECT_EQ(updates[0].value, 983041u);
  EXPECT_EQ(updates[1].stream, 0u);
  EXPECT_EQ(updates[1].value, 262144u);
  EXPECT_EQ(updates[2].stream, 1u);
  EXPECT_EQ(updates[2].value, 262144u);
}

TEST_P(StreamTransports, CancelWhileWaitingForAddresses) {
  StartServer([](Options& o) { o.withhold_address = true; });
  client::Dialer d = NewDialer();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    // Once the server has answered, the client reads the answer and then waits for
    // ADDRESS_ASSIGN; the pause lets it get past the answer.
    server().WaitFor([](const Seen& seen) { return seen.sessions == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto s = d.Dial(ctx);
  canceller.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::Is(s.error(), base::ErrCanceled)) << s.error().text();
  EXPECT_TRUE(s.error().text().starts_with("waiting for addresses and routes: ")) << s.error().text();
  // The client closed its connection.
  EXPECT_TRUE(server().WaitFor([](const Seen& seen) { return seen.open_sessions == 0; }));
}

TEST_P(StreamTransports, SecondDialResumesTheTLSSession) {
  StartServer();
  client::Dialer d = NewDialer();
  for (int i = 0; i < 2; i++) {
    auto s = MustDial(d);
    ASSERT_TRUE(s);
    // Over TLS 1.3 the ticket arrives after the handshake; a packet round trip brings it in.
    ASSERT_FALSE(s->WritePacket(Echo("10.88.0.2", "192.0.2.9", 1)));
    std::vector<uint8_t> buf(2048);
    ASSERT_TRUE(s->ReadPacket(buf).ok());
    s->Close();
  }
  ASSERT_TRUE(server().WaitFor([](const Seen& seen) { return seen.conns.size() == 2; }));
  Seen seen = server().Snapshot();
  EXPECT_FALSE(seen.conns[0].resumed);
  EXPECT_TRUE(seen.conns[1].resumed);
}

INSTANTIATE_TEST_SUITE_P(H1H2, StreamTransports, ::testing::Values(Transport::kH1, Transport::kH2),
                         Name);

}  // namespace
}  // namespace skiffgate::testing
