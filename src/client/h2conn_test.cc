/*
 * Runs the HTTP/2 client against a scripted peer over TLS on loopback. H2Fixture starts a thread
 * that accepts one connection, wraps it in an H2Server and runs the test's script, while the test
 * thread drives either a session through request or Dial, or a bare h2Conn through open. The two
 * sides meet in the connection, in events that pin the order of steps, and in locals the script
 * captures by reference. Such a local may be read once wait has joined the script, or once a reply
 * sent after writing it has arrived. Scripts usually end by reading the RST_STREAM that Close
 * sends, so a test closes before it waits.
 */
#include "client/h2conn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "client/testing/capsules.h"
#include "client/testing/dialer_peer.h"
#include "client/testing/tls_testing.h"

namespace skiffgate::client {
namespace {

using base::MustParsePrefix;
using namespace testing;  // NOLINT: capsule builders and TLS helpers
using h2::ErrCode;
using h2::FrameType;
using h2::HeaderField;
using h2::Setting;

// The server side of one HTTP/2 connection, driven frame by frame by a test script.
class H2Server {
 public:
  // The reader and writer are built from *conn, which works because conn is declared ahead of them
  // and so is initialised first. The read limit is raised to the protocol's maximum so that the
  // tests judge the client's frame sizes themselves instead of having the reader reject them.
  explicit H2Server(std::shared_ptr<TLSConn> c) : conn(std::move(c)), fr(*conn), fw(*conn) {
    fr.SetDecoder(&dec);
    fr.SetMaxReadFrameSize(h2::kMaxFrameSizeLimit);
  }

  // The client's opening: the preface, SETTINGS (ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 1 MiB) and
  // WINDOW_UPDATE 983041 on the connection, byte for byte.
  void expectOpening() {
    // Two frames follow the preface, each with a 9-byte header. SETTINGS has length 12: setting 2
    // is 0 and setting 4 is 0x00100000, or 1048576. WINDOW_UPDATE has length 4 and increment
    // 0x000f0001, or 983041, which lifts the connection's default 65535 to 1048576.
    Bytes want = bytes(h2::kClientPreface);
    want = Cat({want, {0, 0, 12, 4, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 4, 0, 0x10, 0, 0},
                {0, 0, 4, 8, 0, 0, 0, 0, 0, 0, 0x0f, 0, 1}});
    // Reading exactly the expected length leaves whatever follows on the connection for fr. This
    // has to happen before the first ReadFrame, because the preface is not a frame.
    Bytes got(want.size());
    ASSERT_FALSE(base::ReadFull(*conn, got));
    EXPECT_EQ(got, want);
  }
  // A failed read is recorded and an empty frame returned, so the script goes on and its later
  // expectations fail too instead of the thread stopping here.
  h2::Frame next() {
    auto f = fr.ReadFrame();
    EXPECT_TRUE(f.ok()) << f.error().text();
    return f.ok() ? std::move(*f) : h2::Frame{};
  }
  // Reads frames up to the first one of this type (returned); others are skipped.
  h2::Frame nextOf(FrameType t) {
    // Ends on a match or on a read error, so closing the connection releases a script that waits
    // here for a frame that never comes.
    for (;;) {
      auto f = fr.ReadFrame();
      if (!f.ok()) {
        ADD_FAILURE() << "waiting for " << h2::FrameTypeName(t) << ": " << f.error().text();
        return {};
      }
      if (f->type() == t) return std::move(*f);
    }
  }
  // A fatal assertion in these helpers returns from the helper alone; the script carries on with
  // its next step.
  void settings(std::vector<Setting> s) { ASSERT_FALSE(fw.WriteSettings(s)); }
  // Header blocks share one encoder for the life of the connection, because HPACK state carries
  // over from block to block. The client therefore has to decode even a block on a stream it
  // ignores, or later blocks could decode wrongly.
  void respond(std::vector<HeaderField> fields, bool end_stream = false, uint32_t stream = 1) {
    Bytes block;
    ASSERT_FALSE(enc.Encode(fields, block));
    ASSERT_FALSE(fw.WriteHeaders(stream, block, end_stream));
  }
  void data(const Bytes& b, bool end_stream = false, uint8_t pad = 0) {
    ASSERT_FALSE(fw.WriteData(1, b, end_stream, pad));
  }
  void raw(const Bytes& b) { ASSERT_FALSE(fw.WriteRaw(b)); }

  // The usual start: opening, SETTINGS with extended CONNECT, the request; returns its fields.
  std::vector<HeaderField> accept(std::vector<Setting> extra = {}) {
    // The order is part of the check: the client must acknowledge SETTINGS first and send its
    // request next, with no other frame between. END_STREAM must be absent because the request
    // stream stays open to carry capsules.
    expectOpening();
    extra.insert(extra.begin(), {h2::kSettingEnableConnectProtocol, 1});
    settings(extra);
    h2::Frame ack = next();
    EXPECT_EQ(ack.type(), FrameType::kSettings);
    EXPECT_TRUE(ack.Has(h2::kFlagAck));
    h2::Frame req = next();
    EXPECT_EQ(req.type(), FrameType::kHeaders);
    EXPECT_EQ(req.stream_id(), 1u);
    EXPECT_FALSE(req.Has(h2::kFlagEndStream));
    return req.fields;
  }

  std::shared_ptr<TLSConn> conn;
  h2::HpackDecoder dec;
  h2::HpackEncoder enc;
  h2::FrameReader fr;
  h2::FrameWriter fw;
};

// The smallest answer accepted as a VPN. RefusalsAndBrokenAnswers shows that 200 without the
// capsule-protocol field, or with ?0, is refused.
const std::vector<HeaderField> kOK = {{":status", "200"}, {"capsule-protocol", "?1"}};

// A TLS server on loopback running one script, and a dialer that reaches it.
class H2Fixture {
 public:
  // The listener exists before the thread starts, so a test can connect as soon as the constructor
  // returns. The thread captures this, so a fixture must stay where it was built.
  explicit H2Fixture(std::function<void(H2Server&)> script, std::vector<std::string> alpn = {"h2"})
      : ln_(std::move(alpn)) {
    thread_ = std::jthread([this, script = std::move(script)] {
      auto c = ln_.Accept();
      if (!c.ok()) return;
      H2Server* server;
      {
        // The lock covers only the publication of server_, which the destructor reads from another
        // thread. The script runs outside it through a plain pointer; holding the lock there would
        // keep the destructor from closing the connection that a blocked script is reading.
        std::lock_guard lock(mu_);
        server_ = std::make_unique<H2Server>(*c);
        server = server_.get();
      }
      script(*server);
      done_.Set();
    });
    // The path /corp becomes the prefix of the request's :path. Addr below is the listener's real
    // address, so the port written here need not be the one listened on.
    d_.Server = "https://localhost:8443/corp";
    d_.Addr = ln_.AddrPort();
    d_.Client = "alice";
    d_.Password = "pw";
    d_.TLSConfig = TLSClientConfig{Certs().trust, "localhost", {}, nullptr};
  }
  // Closing the server's connection breaks a script out of a blocked read. The lock is released
  // when this body ends, and thread_ is joined afterwards as the members are destroyed.
  ~H2Fixture() {
    std::lock_guard lock(mu_);
    if (server_) server_->conn->Close();
  }

  base::Result<std::shared_ptr<TLSConn>> connect(std::vector<std::string> alpn = {"h2"}) {
    return DialerPeer::connectTLS(d_, base::Background(), "localhost:8443", std::move(alpn));
  }
  // Covers the path from TLS connection to finished session; it returns once addresses and routes
  // have arrived, or with the error that stopped it.
  base::Result<std::unique_ptr<Session>> request(const base::Context& ctx = base::Background()) {
    auto conn = connect();
    if (!conn.ok()) return conn.error();
    return DialerPeer::requestH2(d_, ctx, "localhost:8443", *conn);
  }
  // An h2Conn after a successful handshake, for the frame-level tests.
  std::shared_ptr<h2Conn> open() {
    // This method returns a value, so fatal assertions cannot be used in it. A failed connect
    // gives null, which callers check; a failed handshake is recorded as a test failure and the
    // connection is still returned.
    auto conn = connect();
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn.ok()) return nullptr;
    auto h = std::make_shared<h2Conn>(*conn);
    auto status = h->handshake("localhost:8443", "/p", "alice", "pw");
    EXPECT_TRUE(status.ok()) << status.error().text();
    return h;
  }
  // Joining makes everything the script wrote visible to the test. It may be called once per
  // fixture, since joining a thread again throws; the destructor skips a thread that is already
  // joined.
  void wait() { thread_.join(); }
  Dialer dialer() { return d_; }

  base::Event done_;

 private:
  TLSListener ln_;
  Dialer d_;
  std::mutex mu_;  // guards server_, set by the server's thread
  std::unique_ptr<H2Server> server_;
  // Declared last so that it is destroyed, and thereby joined, before the members its thread uses.
  std::jthread thread_;
};

TEST(RequestH2, ExtendedConnectAndASession) {
  // Locals that a script captures by reference are declared before the fixture, so they outlive
  // the thread that the fixture's destructor joins.
  std::vector<HeaderField> request;
  Bytes fromClient;
  H2Fixture fx([&](H2Server& s) {
    s.expectOpening();
    s.raw([] {
      Bytes b;
      // Frames are handled in arrival order, so the answer to this PING is expected ahead of the
      // SETTINGS acknowledgement.
      h2::AppendPing(b, false, {1, 2, 3, 4, 5, 6, 7, 8});  // before SETTINGS: answered anyway
      return b;
    }());
    s.settings({{h2::kSettingEnableConnectProtocol, 1}, {h2::kSettingHeaderTableSize, 0}});
    h2::Frame pong = s.next();
    EXPECT_EQ(pong.type(), FrameType::kPing);
    EXPECT_TRUE(pong.Has(h2::kFlagAck));
    EXPECT_EQ(pong.ping, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(s.next().Has(h2::kFlagAck));  // our SETTINGS acknowledged
    request = s.next().fields;
    // An interim status must not end the handshake; the client keeps waiting for a final one on
    // stream 1.
    s.respond({{":status", "100"}});
    s.respond({{":status", "200"}}, false, 3);  // another stream: ignored
    s.respond(kOK);
    // Both capsules travel in one DATA frame with 7 bytes of padding, so this also checks that
    // padding never reaches the capsule parser.
    s.data(Cat({AddressAssign({MustParsePrefix("10.0.0.2/32")}), RouteAdvertisement({AllIPv4()})}),
           false, 7);
    s.data(Datagram(Packet(1280)));
    h2::Frame d = s.nextOf(FrameType::kData);
    // The payload is a view into the frame reader's buffer, so it is copied out before the next
    // read.
    fromClient.assign(d.data.begin(), d.data.end());
    h2::Frame rst = s.nextOf(FrameType::kRSTStream);
    EXPECT_EQ(rst.error_code, static_cast<uint32_t>(ErrCode::kCancel));
  });
  auto s = fx.request();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(request, (std::vector<HeaderField>{
                         {":method", "CONNECT"},
                         {":protocol", "connect-ip"},
                         {":scheme", "https"},
                         {":path", "/corp/.well-known/masque/ip/*/*/"},
                         {":authority", "localhost:8443"},
                         {"capsule-protocol", "?1"},
                         {"authorization", "Basic YWxpY2U6cHc=", true},  // never indexed
                     }));
  EXPECT_EQ((*s)->Transport(), Transport::kH2);
  EXPECT_EQ((*s)->Config().Routes, std::vector<capsule::RouteRange>{AllIPv4()});
  Bytes buf(2048);
  auto n = (*s)->ReadPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), Packet(1280));
  ASSERT_FALSE((*s)->WritePacket(Packet(100), nullptr));
  // The script ends after it has seen the RST_STREAM from Close, so unless it fails early done_
  // stays unset and this waits the full 50 ms. That gives the capsule writer's task time to send
  // the packet before the close.
  fx.done_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  (*s)->Close();
  fx.wait();
  EXPECT_EQ(fromClient, Datagram(Packet(100)));
}

TEST(RequestH2, DialWithTheH2Transport) {
  H2Fixture fx([](H2Server& s) {
    s.accept();
    s.respond(kOK);
    // Empty lists count as an answer, and routes may come before addresses: what completes the
    // dial is that both capsules have arrived.
    s.data(Cat({RouteAdvertisement({}), AddressAssign({})}));
    s.nextOf(FrameType::kRSTStream);
  });
  Dialer d = fx.dialer();
  d.Transport = Transport::kH2;
  auto s = d.Dial(base::Background());
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->Transport(), Transport::kH2);
  (*s)->Close();
  fx.wait();
}

TEST(RequestH2, RefusalsAndBrokenAnswers) {
  const std::string notVPN = "the server answered like a website: wrong credentials, user or URL";
  // Turns a function that appends frames to a buffer into the bytes themselves, so a case can send
  // frames the H2Server helpers do not offer.
  auto frames = [](auto f) {
    Bytes b;
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<Setting> settings;  // without ENABLE_CONNECT_PROTOCOL: refused before the request
    std::function<void(H2Server&)> answer;
    std::string want;
  } cases[] = {
      {"no extended CONNECT", {{h2::kSettingMaxFrameSize, 16384}}, nullptr,
       "the server does not support extended CONNECT over HTTP/2"},
      {"200 that ends the stream", {}, [](H2Server& s) { s.respond(kOK, true); },
       notVPN + " (status 200)"},
      {"200 without capsule protocol", {}, [](H2Server& s) { s.respond({{":status", "200"}}); },
       notVPN + " (status 200)"},
      {"capsule protocol ?0", {},
       [](H2Server& s) { s.respond({{":status", "200"}, {"capsule-protocol", "?0"}}); },
       notVPN + " (status 200)"},
      {"no status", {}, [](H2Server& s) { s.respond({{"capsule-protocol", "?1"}}); },
       "bad :status \"\""},
      {"text status", {}, [](H2Server& s) { s.respond({{":status", "ok"}}); },
       "bad :status \"ok\""},
      {"forbidden", {}, [](H2Server& s) { s.respond({{":status", "403"}}); },
       notVPN + " (status 403)"},
      {"moved", {},
       [](H2Server& s) {
         s.respond({{":status", "308"}, {"connect-ip-moved", "https://vpn.test/new"}});
       },
       "the network moved to https://vpn.test/new"},
      {"reset", {},
       [&](H2Server& s) { s.raw(frames([](Bytes& b) { h2::AppendRSTStream(b, 1, ErrCode::kCancel); })); },
       "stream reset: CANCEL"},
      {"reset with an unknown code", {},
       [&](H2Server& s) {
         s.raw(frames([](Bytes& b) { h2::AppendRSTStream(b, 1, static_cast<ErrCode>(0x99)); }));
       },
       "stream reset: unknown error code 0x99"},
      {"goaway covering nothing", {},
       [&](H2Server& s) { s.raw(frames([](Bytes& b) { h2::AppendGoAway(b, 0, ErrCode::kNoError); })); },
       "GOAWAY: NO_ERROR"},
      {"goaway with an error", {},
       [&](H2Server& s) {
         // The opposite case: stream 1 is covered, but the error code still ends the request.
         s.raw(frames([](Bytes& b) { h2::AppendGoAway(b, 1, ErrCode::kProtocolError); }));
       },
       "GOAWAY: PROTOCOL_ERROR"},
      {"connection ends", {}, [](H2Server& s) { s.conn->Close(); }, "EOF"},
  };
  // Baselines taken before the first case, so the checks after the loop show whether refused
  // connections left threads or descriptors behind.
  int threads = ThreadCount(), fds = FdCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    H2Fixture fx([&](H2Server& s) {
      // The case without an answer cannot use accept, which adds the extended CONNECT setting and
      // expects a request. Here the client must give up after reading SETTINGS.
      if (!c.answer) {
        s.expectOpening();
        s.settings(c.settings);
      } else {
        s.accept(c.settings);
        c.answer(s);
      }
      // The client closes the connection after every refusal.
      for (;;) {
        auto f = s.fr.ReadFrame();
        if (!f.ok()) {
          // ErrEOF means the client closed; ErrClosed covers the case in which the script closed
          // its own end. Another error leaves closed false and fails the case.
          closed = base::Is(f.error(), base::ErrEOF) || base::Is(f.error(), base::ErrClosed);
          break;
        }
      }
    });
    auto s = fx.request();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    fx.wait();
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(Settle(ThreadCount, threads), threads);
  EXPECT_EQ(Settle(FdCount, fds), fds);
}

TEST(RequestH2, NotHTTP2) {
  // The client offers both protocols but the listener speaks http/1.1 alone, so TLS succeeds and
  // the refusal has to come from requestH2's look at the negotiated protocol.
  H2Fixture fx([](H2Server&) {}, {"http/1.1"});
  auto conn = fx.connect({"h2", "http/1.1"});
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  Dialer d;
  d.Server = "https://localhost";
  auto s = DialerPeer::requestH2(d, base::Background(), "localhost", *conn);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "the server does not speak HTTP/2 (ALPN \"http/1.1\")");
  // requestH2 takes charge of the connection even when it refuses it, so the caller's handle is
  // already closed.
  EXPECT_TRUE(base::Is((*conn)->Write(Bytes{1}).error(), base::ErrClosed));
}

TEST(RequestH2, CancelledWhileWaitingForAddresses) {
  base::Event answered;
  H2Fixture fx([&](H2Server& s) {
    s.accept();
    s.respond(kOK);
    // Addresses without routes: the CONNECT has succeeded but the session is incomplete, so the
    // request stays waiting until it is cancelled.
    s.data(AddressAssign({}));
    answered.Set();
    s.nextOf(FrameType::kRSTStream);
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&, cancel = cancel] {
    answered.Wait();
    // The event says that the capsule was sent, not that the client has read it; the pause lets
    // the client get into its wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto s = fx.request(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "waiting for addresses and routes: context canceled");
  fx.wait();  // the server saw RST_STREAM
}

// Sending: the server's SETTINGS move the stream window by the change of the initial window,
// DATA frames follow its frame size, and a writer waits for window.
TEST(H2Conn, SendWindowsAndFrameSizes) {
  std::vector<uint32_t> sizes;
  base::Event got60000, settingsAcked, checked, got100000;
  H2Fixture fx([&](H2Server& s) {
    s.accept();
    s.respond(kOK);
    size_t total = 0;
    while (total < 60000) total += s.nextOf(FrameType::kData).data.size();
    got60000.Set();
    s.settings({{h2::kSettingInitialWindowSize, 1048576}});
    // The acknowledgement of the first SETTINGS was consumed by accept, so this is the second. The
    // test reads the windows once it has arrived, which requires the client to apply settings
    // before acknowledging them.
    s.nextOf(FrameType::kSettings);  // the acknowledgement
    settingsAcked.Set();
    // Holds the connection update back until the test has checked the windows; otherwise conn
    // could already be 1005535 instead of 5535.
    checked.Wait();
    s.raw([] {
      Bytes b;
      h2::AppendWindowUpdate(b, 0, 1000000);
      return b;
    }());
    total = 0;
    while (total < 100000) {
      h2::Frame f = s.nextOf(FrameType::kData);
      sizes.push_back(static_cast<uint32_t>(f.data.size()));
      total += f.data.size();
    }
    got100000.Set();
    s.nextOf(FrameType::kRSTStream);
  });
  auto h = fx.open();
  ASSERT_TRUE(h);
  // The reading thread handles the server's control frames.
  std::jthread reader([h] {
    // No DATA comes in this test, so Read stays blocked while handling SETTINGS and WINDOW_UPDATE,
    // until Close makes it fail and the thread can be joined.
    uint8_t b[64];
    while (h->Read(b).ok()) {
    }
  });
  ASSERT_TRUE(h->Write(Packet(60000)).ok());
  got60000.Wait();
  settingsAcked.Wait();
  auto w = h->windows();
  // Both windows start at 65535 and the write of 60000 leaves 5535. Raising the initial window
  // from 65535 to 1048576 adds the difference, 983041, to the stream's window; the connection's
  // window is moved by WINDOW_UPDATE alone.
  EXPECT_EQ(w.stream, 5535 + 983041);
  EXPECT_EQ(w.conn, 5535);
  checked.Set();
  // Wait for the connection window update to arrive.
  for (int i = 0; i < 1000 && h->windows().conn < 1000000; i++) {
    // No event marks the moment the client handles the update, so the test polls. Writing earlier
    // could send a first frame of 5535 bytes and then wait, which would change the recorded sizes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(h->Write(Packet(100000)).ok());
  got100000.Wait();
  // Six full frames carry 98304 bytes and the last the remaining 1696.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{16384, 16384, 16384, 16384, 16384, 16384, 1696}));
  w = h->windows();
  EXPECT_EQ(w.stream, 988576 - 100000);
  EXPECT_EQ(w.init, 1048576);
  EXPECT_EQ(w.maxFrame, 16384u);
  h->Close();
  fx.wait();
}

TEST(H2Conn, WriterWaitsForWindowUntilClose) {
  base::Event drained;
  H2Fixture fx([&](H2Server& s) {
    // With the larger frame limit the 65535 bytes that fit can go as 32768 and 32767.
    s.accept({{h2::kSettingMaxFrameSize, 32768}});
    s.respond(kOK);
    size_t total = 0;
    while (total < 65535) total += s.nextOf(FrameType::kData).data.size();
    drained.Set();
    s.nextOf(FrameType::kRSTStream);
  });
  auto h = fx.open();
  ASSERT_TRUE(h);
  std::jthread closer([&] {
    drained.Wait();
    // Gives the writer time to block on the empty window with 4465 bytes left, so that Close has a
    // waiting writer to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h->Close();
  });
  auto r = h->Write(Packet(70000));  // 65535 fit the windows, then it waits
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().same(base::ErrClosed)) << r.error().text();
  fx.wait();  // the server saw RST_STREAM
}

// Receiving: window is returned in steps of 262144 on both the connection and the stream, never
// for a frame that ends the stream; the payload and the end of stream reach the reader.
TEST(H2Conn, ReceiveWindowUpdates) {
  std::vector<std::pair<uint32_t, uint32_t>> updates;
  H2Fixture fx([&](H2Server& s) {
    s.accept();
    s.respond(kOK);
    Bytes chunk = Packet(16384);
    // 16 frames of 16384 bytes make exactly 262144, the step at which window is returned, once on
    // stream 0 and once on stream 1.
    for (int i = 0; i < 16; i++) s.data(chunk);
    for (int i = 0; i < 2; i++) {
      h2::Frame f = s.nextOf(FrameType::kWindowUpdate);
      updates.emplace_back(f.stream_id(), f.increment);
    }
    // These 15 frames add 245760 bytes, just short of a second step. The final one counts 16395
    // with its padding and length byte, which would pass 262144 if the stream were not ending.
    for (int i = 0; i < 15; i++) s.data(chunk);
    s.data(chunk, true, 10);  // ends the stream: no update for this one
    h2::Frame f = s.next();   // the client's next frame is its RST_STREAM on Close
    EXPECT_EQ(f.type(), FrameType::kRSTStream) << h2::FrameTypeName(f.type());
  });
  auto h = fx.open();
  ASSERT_TRUE(h);
  size_t total = 0;
  // Smaller than a frame, so a payload of 16384 takes several reads and the count must hold across
  // them.
  Bytes buf(5000);
  base::Error end;
  for (;;) {
    auto n = h->Read(buf);
    if (!n.ok()) {
      end = n.error();
      break;
    }
    total += *n;
  }
  EXPECT_TRUE(end.same(base::ErrEOF)) << end.text();
  EXPECT_EQ(total, 32u * 16384);
  EXPECT_EQ(updates, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 262144}, {1, 262144}}));
  h->Close();
  fx.wait();
}

// DATA payloads are read straight into the caller's buffer while every other frame goes through
// the frame reader: cut the server's bytes anywhere (inside a header, inside a payload, between
// frames) and mix in padded, empty and foreign-stream DATA and control frames; the reader gets
// exactly the stream's payload, in order, and the end of the stream.
TEST(H2Conn, PayloadSurvivesEveryCut) {
  Bytes want;
  Bytes wire;
  for (int i = 0; i < 40; i++) {
    // Lengths vary between 1 and 5000: i = 0 gives 1, i = 1 gives 978, i = 6 gives 863. The fill
    // below depends on both frame and position, so lost, repeated or swapped bytes show up.
    Bytes p = Packet(1 + (i * 977) % 5000);
    for (size_t k = 0; k < p.size(); k++) p[k] = static_cast<uint8_t>(i * 31 + k);
    switch (i % 5) {
      case 0:
        h2::AppendData(wire, 1, p, false);
        want = Cat({want, p});
        break;
      case 1:  // padded: read whole by the frame reader
        h2::AppendData(wire, 1, p, false, static_cast<uint8_t>(i));
        want = Cat({want, p});
        break;
      case 2:
        // An empty frame carries nothing to return, so Read has to go on to the next one instead
        // of reporting 0 bytes.
        h2::AppendData(wire, 1, {}, false);
        h2::AppendPing(wire, false, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(i)});
        h2::AppendData(wire, 1, p, false);
        want = Cat({want, p});
        break;
      case 3:
        h2::AppendData(wire, 3, p, false);  // another stream: ignored
        break;
      default:
        h2::AppendData(wire, 1, p, false);
        h2::AppendData(wire, 1, p, false);
        want = Cat({want, p, p});
        break;
    }
  }
  Bytes last = Packet(300);
  h2::AppendData(wire, 1, last, true);
  want = Cat({want, last});
  // The slices are smaller than a 9-byte header, exactly one header, a little longer, and large
  // enough to hold several frames. The payloads come to less than 262144 bytes, so the script can
  // send without waiting for window.
  for (size_t cut : {1, 5, 9, 13, 700, 4096, 20000}) {
    SCOPED_TRACE(cut);
    H2Fixture fx([&](H2Server& s) {
      s.accept();
      s.respond(kOK);
      for (size_t at = 0; at < wire.size(); at += cut) {
        s.raw(Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + cut)));
      }
      s.nextOf(FrameType::kRSTStream);
    });
    auto h = fx.open();
    ASSERT_TRUE(h);
    Bytes got;
    base::Error end;
    // Buffer sizes run 1, 8, 15 and so on to 3004, then start again at 11, so reads end at
    // shifting places within and across frames.
    for (size_t size = 1;; size = size % 3000 + 7) {
      Bytes buf(size);
      auto n = h->Read(buf);
      if (!n.ok()) {
        end = n.error();
        break;
      }
      ASSERT_GT(*n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(end.same(base::ErrEOF)) << end.text();
    // Compared as a plain condition so that a failure prints the two lengths and not the whole
    // contents.
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();
    h->Close();
    fx.wait();
  }
}

TEST(H2Conn, ControlFramesDuringTheSession) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> frames;
    std::string want;  // the read error
  } cases[] = {
      {"graceful goaway covering us, then trailers",
       [](Bytes& b) {
         // This GOAWAY covers stream 1 and has no error, so the DATA after it must still be
         // delivered; the trailers then end the stream normally.
         h2::AppendGoAway(b, 1, ErrCode::kNoError);
         h2::AppendData(b, 1, Bytes{'x'}, false);
         HeaderField f[] = {{"x-trailer", "1"}};
         h2::HpackEncoder enc;
         Bytes block;
         (void)enc.Encode(f, block);
         h2::AppendHeaders(b, 1, block, true);
       },
       "EOF"},
      {"goaway with last stream 0",
       [](Bytes& b) {
         h2::AppendData(b, 1, Bytes{'x'}, false);
         h2::AppendGoAway(b, 0, ErrCode::kNoError);
       },
       "GOAWAY: NO_ERROR"},
      {"stream reset",
       [](Bytes& b) {
         h2::AppendData(b, 1, Bytes{'x'}, false);
         h2::AppendRSTStream(b, 3, ErrCode::kCancel);  // another stream: ignored
         h2::AppendRSTStream(b, 1, ErrCode::kInternalError);
       },
       "stream reset: INTERNAL_ERROR"},
      {"bad frame",
       [](Bytes& b) {
         h2::AppendData(b, 1, Bytes{'x'}, false);
         // The header announces 3 bytes where a PING must have 8, which is an error of the whole
         // connection.
         h2::AppendRawFrame(b, {3, FrameType::kPing, 0, 0}, Bytes{1, 2, 3});
       },
       "http2: connection error: FRAME_SIZE_ERROR: PING frame with a payload of 3 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 8> pong{};
    H2Fixture fx([&](H2Server& s) {
      s.accept();
      s.respond(kOK);
      Bytes b;
      // Sent ahead of each case's frames, so the client must have answered it before it meets the
      // failure.
      h2::AppendPing(b, false, {8, 7, 6, 5, 4, 3, 2, 1});
      c.frames(b);
      s.raw(b);
      pong = s.nextOf(FrameType::kPing).ping;
      // Close sends RST_STREAM even after the stream has ended, been reset or failed.
      s.nextOf(FrameType::kRSTStream);
    });
    auto h = fx.open();
    ASSERT_TRUE(h);
    Bytes buf(100);
    // The frames are sent together, so this read may meet the failure while gathering more after
    // the x. It must still return the byte and keep the error for the next read.
    auto n = h->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(buf[0], 'x');
    n = h->Read(buf);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().text(), c.want);
    // The failure is sticky for readers and writers alike.
    EXPECT_EQ(h->Read(buf).error().text(), c.want);
    // Writers get the reader's error unchanged, even EOF after an orderly end of the stream.
    EXPECT_EQ(h->Write(Bytes{1}).error().text(), c.want);
    h->Close();
    fx.wait();
    EXPECT_EQ(pong, (std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
  }
}

}  // namespace
}  // namespace skiffgate::client
