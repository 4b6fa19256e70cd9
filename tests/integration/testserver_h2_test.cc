// The test server's HTTP/2 side, spoken to with the shared frame layer: the settings exchange,
// extended CONNECT, capsules in DATA, refusals, GOAWAY and RST_STREAM faults, and flow control
// in both directions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "capsule/capsule.h"
#include "client/h2frame.h"
#include "packet/packet.h"
#include "tests/integration/testserver_fixture.h"

namespace skiffgate::testing {
namespace {

namespace h2 = client::h2;
using client::TLSConn;

constexpr const char* kPath = "/.well-known/masque/ip/*/*/";

// Builds an echo request without payload, so the ICMP message is just its 8-byte header with
// identifier 1.
std::vector<uint8_t> Echo(const char* src, const char* dst, uint16_t seq) {
  base::Addr s = base::MustParseAddr(src), d = base::MustParseAddr(dst);
  std::vector<uint8_t> msg = {uint8_t(s.Is4() ? 8 : 128), 0, 0, 0, 0, 1, uint8_t(seq >> 8),
                              uint8_t(seq)};
  return packet::ICMPPacket(s, d, msg).value();
}

// Adds the capsule type, the length and a context ID. For a 996-byte packet that is 1 + 2 + 1
// bytes on top, 1000 in all, a size the flow control tests count on.
std::vector<uint8_t> Datagram(std::span<const uint8_t> pkt) {
  std::vector<uint8_t> out;
  capsule::AppendDatagram(out, pkt);
  return out;
}

// A scripted HTTP/2 client: one CONNECT-IP stream (1), every frame visible to the test.
class H2Client : public base::Reader {
 public:
  // Members are initialised in declaration order, so conn_ has to stay ahead of fr_ and fw_, which
  // are built on it. The reader also keeps the address of dec_, so the object must not be moved;
  // Connect hands it out by unique_ptr.
  explicit H2Client(std::shared_ptr<TLSConn> conn)
      : conn_(std::move(conn)), fr_(*conn_), fw_(*conn_) {
    fr_.SetDecoder(&dec_);
    // Accepts frames of the largest legal size, so that an oversized one reaches the test's own
    // check instead of failing in the reader.
    fr_.SetMaxReadFrameSize(h2::kMaxFrameSizeLimit);
  }

  // Preface, our SETTINGS (initial window as given), the connection window raised to 1 MiB,
  // then the server's SETTINGS (acknowledged).
  void Handshake(uint32_t initial_window = 1048576) {
    ASSERT_FALSE(fw_.WriteRaw({reinterpret_cast<const uint8_t*>(h2::kClientPreface.data()),
                               h2::kClientPreface.size()}));
    std::vector<h2::Setting> s = {{h2::kSettingEnablePush, 0},
                                  {h2::kSettingInitialWindowSize, initial_window}};
    ASSERT_FALSE(fw_.WriteSettings(s));
    // SETTINGS change stream windows but not the connection window, which starts at 65535. Adding
    // 983041 brings it to 1048576.
    ASSERT_FALSE(fw_.WriteWindowUpdate(0, 983041));
    // An acknowledgement of our own SETTINGS is not stored in server_settings, so it cannot end
    // this loop early.
    while (server_settings.empty()) {
      auto f = Next();
      ASSERT_TRUE(f.ok()) << f.error().text();
    }
  }

  // Given fields replace the whole regular set, and path is then ignored. The stream ID is fixed
  // at 1, so a client can make one request.
  void Request(const std::string& path = kPath, std::vector<h2::HeaderField> fields = {}) {
    if (fields.empty()) {
      fields = {{":method", "CONNECT"},   {":protocol", "connect-ip"}, {":scheme", "https"},
                {":path", path},          {":authority", "localhost"}, {"capsule-protocol", "?1"},
                {"authorization", "Basic dTpw", true}};
    }
    std::vector<uint8_t> block;
    ASSERT_FALSE(enc_.Encode(fields, block));
    // END_STREAM stays off, because the capsules travel on this same stream after the headers.
    ASSERT_FALSE(fw_.WriteHeaders(1, block, false));
  }

  // Reads frames until HEADERS for stream 1 (returned), or RST_STREAM / GOAWAY (returned too).
  base::Result<h2::Frame> Response() {
    // An interim 100 is a HEADERS frame too and is returned like a final answer, so call again for
    // the real one. DATA that arrives in the meantime is kept by Next and not lost.
    while (true) {
      ASSIGN_OR_RETURN(h2::Frame f, Next());
      if ((f.type() == h2::FrameType::kHeaders && f.stream_id() == 1) ||
          f.type() == h2::FrameType::kRSTStream || f.type() == h2::FrameType::kGoAway) {
        return f;
      }
    }
  }

  // The next frame; SETTINGS and PING are answered, DATA of stream 1 is kept for Read.
  base::Result<h2::Frame> Next() {
    // All reading goes through here, which is what keeps the recorded fields current. Nothing in
    // it sends WINDOW_UPDATE: the server can send no more than the windows set in Handshake unless
    // a test grants more itself.
    ASSIGN_OR_RETURN(h2::Frame f, fr_.ReadFrame());
    frames.push_back(f.header);
    if (f.type() == h2::FrameType::kSettings && !f.Has(h2::kFlagAck)) {
      server_settings.push_back(f.settings);
      RETURN_IF_ERROR(fw_.WriteSettingsAck());
    } else if (f.type() == h2::FrameType::kPing && !f.Has(h2::kFlagAck)) {
      RETURN_IF_ERROR(fw_.WritePing(true, f.ping));
    } else if (f.type() == h2::FrameType::kWindowUpdate) {
      window_updates.emplace_back(f.stream_id(), f.increment);
    } else if (f.type() == h2::FrameType::kData && f.stream_id() == 1) {
      // The size is recorded for each frame, even an empty one that only carries END_STREAM.
      data_frames.push_back(static_cast<uint32_t>(f.data.size()));
      data_.insert(data_.end(), f.data.begin(), f.data.end());
      if (f.Has(h2::kFlagEndStream)) ended = true;
    } else if (f.type() == h2::FrameType::kRSTStream || f.type() == h2::FrameType::kGoAway) {
      // The test reads both fields after either fault, but the last stream ID has a meaning only
      // for GOAWAY.
      last_error_code = f.error_code;
      last_stream_id = f.last_stream_id;
    }
    return f;
  }

  // Stream 1's DATA as a byte stream (other frames are handled on the way); for capsule::Read.
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    // Buffered bytes are handed out before the end of the stream is looked at, so data that came
    // in the frame with END_STREAM is still delivered and ErrEOF follows on a later call. Once all
    // is consumed, the buffer is emptied and the offset returns to 0.
    while (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
      if (ended) return base::ErrEOF;
      ASSIGN_OR_RETURN(h2::Frame f, Next());
      // Only a reset of stream 1 stops the read. A GOAWAY does not, since a stream it covers may
      // go on.
      if (f.type() == h2::FrameType::kRSTStream && f.stream_id() == 1) {
        return base::Error::New("stream reset: " + h2::ErrCodeName(f.error_code));
      }
    }
    size_t n = std::min(out.size(), data_.size() - off_);
    std::memcpy(out.data(), data_.data() + off_, n);
    off_ += n;
    return n;
  }

  // Runs capsule::Read on this object, so a capsule may span several DATA frames, and one frame
  // may hold several capsules. buf_ is reused, so finish with a capsule before reading the next.
  base::Result<capsule::Capsule> Capsule() { return capsule::Read(*this, buf_); }

  // Nothing here keeps count of the server's windows. The caller has to, and a test can overrun
  // them on purpose.
  void SendData(std::span<const uint8_t> bytes, bool end_stream = false) {
    ASSERT_FALSE(fw_.WriteData(1, bytes, end_stream));
  }
  h2::FrameWriter& writer() { return fw_; }
  TLSConn& conn() { return *conn_; }

  // One entry for each SETTINGS frame that is not an acknowledgement: [0] comes from the handshake
  // and [1] is a later change.
  std::vector<std::vector<h2::Setting>> server_settings;
  std::vector<h2::FrameHeader> frames;
  std::vector<std::pair<uint32_t, uint32_t>> window_updates;
  std::vector<uint32_t> data_frames;
  uint32_t last_error_code = 0;
  uint32_t last_stream_id = 0;
  bool ended = false;

 private:
  std::shared_ptr<TLSConn> conn_;
  h2::HpackDecoder dec_;
  h2::HpackEncoder enc_;
  h2::FrameReader fr_;
  h2::FrameWriter fw_;
  std::vector<uint8_t> data_;
  size_t off_ = 0;
  std::vector<uint8_t> buf_;
};

// "none" stands for a missing :status, which the table in Answers expects for the case that omits
// it.
std::string Status(const h2::Frame& f) {
  return std::string(h2::FindField(f.fields, ":status").value_or("none"));
}

class TestServerH2 : public TestServerFixture {
 protected:
  std::unique_ptr<H2Client> Connect(uint32_t initial_window = 1048576) {
    auto c = DialTLS({"h2", "http/1.1"});
    EXPECT_TRUE(c.ok()) << c.error().text();
    // Gives null when the dial fails. A failure inside Handshake is only recorded and the client
    // is still returned.
    if (!c.ok()) return nullptr;
    // Both protocols are offered, so this also checks that the server prefers h2.
    EXPECT_EQ((*c)->NegotiatedProtocol(), "h2");
    auto client = std::make_unique<H2Client>(std::move(*c));
    client->Handshake(initial_window);
    return client;
  }
};

TEST_F(TestServerH2, ExtendedConnectCarriesCapsules) {
  StartServer([](Options& o) {
    o.user = "u";
    o.password = "p";
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  // The server's SETTINGS allow extended CONNECT and announce its stream window; a connection
  // WINDOW_UPDATE follows.
  std::vector<h2::Setting> want = {{h2::kSettingEnableConnectProtocol, 1},
                                   {h2::kSettingInitialWindowSize, 1048576}};
  EXPECT_EQ(c->server_settings[0], want);

  c->Request();
  auto r = c->Response();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->type(), h2::FrameType::kHeaders);
  EXPECT_EQ(Status(*r), "200");
  EXPECT_EQ(h2::FindField(r->fields, "capsule-protocol"), "?1");
  EXPECT_FALSE(r->Has(h2::kFlagEndStream));

  auto cap = c->Capsule();
  ASSERT_TRUE(cap.ok()) << cap.error().text();
  EXPECT_EQ(cap->type, capsule::kTypeAddressAssign);
  cap = c->Capsule();
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(cap->type, capsule::kTypeRouteAdvertisement);

  // Echo over DATA, the capsule split across two frames.
  std::vector<uint8_t> d = Datagram(Echo("fd88::2", "2001:db8::7", 9));
  // The capsule is 51 bytes: 3 before the packet, a 40-byte IPv6 header and 8 bytes of ICMP. The
  // first 10 end inside the IP header, so the server has to join the two frames before it can
  // parse anything.
  c->SendData(std::span(d).first(10));
  c->SendData(std::span(d).subspan(10));
  cap = c->Capsule();
  ASSERT_TRUE(cap.ok()) << cap.error().text();
  ASSERT_EQ(cap->type, capsule::kTypeDatagram);
  base::Addr src, dst;
  std::span<const uint8_t> msg;
  ASSERT_TRUE(packet::ICMP(cap->value.subspan(1), src, dst, msg));
  EXPECT_EQ(src.String(), "2001:db8::7");
  EXPECT_EQ(msg[0], 129);

  // A packet larger than a frame goes out in frames of at most 16384 bytes.
  std::vector<uint8_t> big(20000, 0x45);
  server().SendPacket(big);
  cap = c->Capsule();
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ(cap->value.size(), 20001u);
  for (uint32_t n : c->data_frames) EXPECT_LE(n, 16384u);

  Seen seen = server().Snapshot();
  ASSERT_EQ(seen.requests.size(), 1u);
  const auto& req = seen.requests[0];
  EXPECT_EQ(req.transport, "h2");
  EXPECT_EQ(req.method, "CONNECT");
  EXPECT_EQ(req.protocol, "connect-ip");
  EXPECT_EQ(req.scheme, "https");
  EXPECT_EQ(req.authority, "localhost");
  EXPECT_EQ(req.stream, 1u);
  EXPECT_TRUE(req.authorized);
  // The pseudo-header fields are recorded in fields of their own, which leaves capsule-protocol
  // and authorization, in the order sent.
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[1].name, "authorization");
  // The flag set on the field in Request must survive HPACK, where it marks a value that may not
  // be indexed.
  EXPECT_TRUE(req.headers[1].sensitive);
  // The client's own frames are on record: its SETTINGS and its connection WINDOW_UPDATE.
  auto settings = seen.FramesOf(static_cast<uint8_t>(h2::FrameType::kSettings));
  ASSERT_FALSE(settings.empty());
  // Setting 2 is ENABLE_PUSH and 4 is INITIAL_WINDOW_SIZE, in the order Handshake wrote them.
  EXPECT_EQ(settings[0].settings,
            (std::vector<std::pair<uint16_t, uint32_t>>{{2, 0}, {4, 1048576}}));
  auto updates = seen.FramesOf(static_cast<uint8_t>(h2::FrameType::kWindowUpdate));
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates[0].stream, 0u);
  EXPECT_EQ(updates[0].value, 983041u);

  // The client's reset ends the session.
  ASSERT_FALSE(c->writer().WriteRSTStream(1, h2::ErrCode::kCancel));
  ASSERT_TRUE(server().WaitFor([](const Seen& s) { return s.open_sessions == 0; }));
}

TEST_F(TestServerH2, Answers) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    std::vector<h2::HeaderField> request;  // empty: the regular request
    std::string status;                    // "none": no :status
    bool end_stream;
    std::string moved;
    std::string capsule_protocol;
  };
  // A plain CONNECT would carry neither :scheme nor :path; with them but without :protocol the
  // server answers 400.
  std::vector<h2::HeaderField> no_protocol = {{":method", "CONNECT"}, {":scheme", "https"},
                                              {":path", kPath}, {":authority", "localhost"}};
  const Case cases[] = {
      {"success", nullptr, {}, "200", false, "", "?1"},
      {"interim first", [](Options& o) { o.interim = 100; }, {}, "200", false, "", "?1"},
      {"no :protocol", nullptr, no_protocol, "400", true, "", ""},
      {"wrong password", [](Options& o) { o.user = "u"; o.password = "x"; }, {}, "401", true, "", ""},
      {"status", [](Options& o) { o.status = 403; }, {}, "403", true, "", ""},
      {"network not served", [](Options& o) { o.networks = {"corp"}; },
       {{":method", "CONNECT"}, {":protocol", "connect-ip"}, {":scheme", "https"},
        {":path", "/home/.well-known/masque/ip/%2A/%2A/"}, {":authority", "localhost"}},
       "404", true, "", ""},
      {"moved", [](Options& o) { o.moved = "https://example.net/x"; }, {}, "308", true,
       "https://example.net/x", ""},
      {"omit status", [](Options& o) { o.omit_status = true; }, {}, "none", false, "", "?1"},
      {"end stream", [](Options& o) { o.end_stream = true; }, {}, "200", true, "", "?1"},
      {"capsule-protocol altered", [](Options& o) { o.capsule_protocol = "?0"; }, {}, "200",
       false, "", "?0"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    StartServer(tc.edit);
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Request(kPath, tc.request);
    auto r = c->Response();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->type(), h2::FrameType::kHeaders);
    // Only this case has two HEADERS frames. The 100 is checked here, and the checks below then
    // apply to the final answer.
    if (tc.edit && std::string(tc.title) == "interim first") {
      EXPECT_EQ(Status(*r), "100");
      r = c->Response();
      ASSERT_TRUE(r.ok());
    }
    EXPECT_EQ(Status(*r), tc.status);
    EXPECT_EQ(r->Has(h2::kFlagEndStream), tc.end_stream);
    EXPECT_EQ(h2::FindField(r->fields, "connect-ip-moved").value_or(""), tc.moved);
    EXPECT_EQ(h2::FindField(r->fields, "capsule-protocol").value_or(""), tc.capsule_protocol);
    server_->Close();
  }
}

TEST_F(TestServerH2, NoConnectProtocolSetting) {
  StartServer([](Options& o) { o.no_connect_protocol = true; });
  auto c = Connect();
  ASSERT_TRUE(c);
  // The setting must be absent, not merely zero. The handshake still completes because it waits
  // for SETTINGS of whatever content.
  for (const auto& s : c->server_settings[0]) EXPECT_NE(s.id, h2::kSettingEnableConnectProtocol);
}

TEST_F(TestServerH2, GoAwayAndResetFaults) {
  struct Case {
    const char* title;
    std::function<void(Options&)> edit;
    int packets;                    // sent before the fault is expected
    h2::FrameType fault;
    uint32_t code;
    // Compared for GOAWAY only; the reset cases just carry 0 here.
    uint32_t last_stream;
    bool answered;                  // a 200 comes (before or after the fault)
  };
  const Case cases[] = {
      {"goaway covering the stream", [](Options& o) { o.goaway = "NO_ERROR"; }, 0,
       h2::FrameType::kGoAway, 0, 1, true},
      {"goaway not covering it", [](Options& o) { o.goaway = "NO_ERROR"; o.goaway_last_stream = 0; },
       0, h2::FrameType::kGoAway, 0, 0, false},
      {"goaway with an error after a packet",
       [](Options& o) { o.goaway = "PROTOCOL_ERROR"; o.fault_after = 1; }, 1, h2::FrameType::kGoAway,
       1, 1, true},
      {"reset instead of the answer", [](Options& o) { o.reset_stream = "CANCEL"; }, 0,
       h2::FrameType::kRSTStream, 8, 0, false},
      {"reset after two packets", [](Options& o) { o.reset_stream = "0x2"; o.fault_after = 2; }, 2,
       h2::FrameType::kRSTStream, 2, 0, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    StartServer(tc.edit);
    auto c = Connect();
    ASSERT_TRUE(c);
    c->Request();
    auto r = c->Response();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // With no packets to wait for, the fault is the first thing Response returns, even where a 200
    // follows. A GOAWAY with last stream 1 still lets stream 1 be answered, while one with 0
    // excludes it.
    if (tc.packets == 0) {
      EXPECT_EQ(r->type(), tc.fault);
      if (tc.answered) {
        r = c->Response();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(Status(*r), "200");
      }
    } else {
      ASSERT_EQ(Status(*r), "200");
      for (int i = 0; i < tc.packets; i++) {
        c->SendData(Datagram(Echo("10.88.0.2", "192.0.2.1", static_cast<uint16_t>(i))));
      }
      // Every reply comes before the fault.
      int replies = 0;
      // Uses Next because Response would skip the DATA frames that have to be counted.
      while (true) {
        auto f = c->Next();
        ASSERT_TRUE(f.ok()) << f.error().text();
        if (f->type() == tc.fault) break;
        if (f->type() == h2::FrameType::kData) replies++;
      }
      EXPECT_GE(replies, tc.packets);  // assignments and replies
    }
    // The options take a name or a number: NO_ERROR is 0, PROTOCOL_ERROR 1 and CANCEL 8, while
    // "0x2" is sent as 2.
    EXPECT_EQ(c->last_error_code, tc.code);
    if (tc.fault == h2::FrameType::kGoAway) {
      EXPECT_EQ(c->last_stream_id, tc.last_stream);
    }
    Seen seen = server().Snapshot();
    ASSERT_EQ(seen.requests.size(), 1u);
    // A recorded status of 0 means that the request was seen but never answered.
    EXPECT_EQ(seen.requests[0].status, tc.answered ? 200 : 0);
    server_->Close();
  }
}

TEST_F(TestServerH2, SendsWithinTheClientsWindow) {
  StartServer();
  // A 50-byte stream window: the assignments (74 bytes) wait for the client's WINDOW_UPDATE.
  auto c = Connect(50);
  ASSERT_TRUE(c);
  c->Request();
  auto r = c->Response();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(Status(*r), "200");
  while (c->data_frames.empty()) ASSERT_TRUE(c->Next().ok());
  // The server must fill the window to the last byte, even though that cuts a capsule in two, and
  // then stop.
  EXPECT_EQ(c->data_frames, std::vector<uint32_t>{50});
  // 24 of the 74 bytes are left, so a grant of 100 is ample and the second frame is limited by the
  // data, not by the window.
  ASSERT_FALSE(c->writer().WriteWindowUpdate(1, 100));
  while (c->data_frames.size() < 2) ASSERT_TRUE(c->Next().ok());
  EXPECT_EQ(c->data_frames, (std::vector<uint32_t>{50, 24}));
}

TEST_F(TestServerH2, StallAndRaiseTheWindow) {
  // The stream window starts at 65535 and is never returned; after 60000 bytes the server
  // raises SETTINGS_INITIAL_WINDOW_SIZE to 1048576, so the client may send 1048576 in all.
  StartServer([](Options& o) {
    o.initial_window = 65535;
    o.stall_data = true;
    o.raise_window_after = 60000;
    o.raise_window_to = 1048576;
  });
  auto c = Connect();
  ASSERT_TRUE(c);
  c->Request();
  auto r = c->Response();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(Status(*r), "200");

  // Capsules of 1000 bytes (a 996-byte packet that is not ICMP), 60 of them.
  std::vector<uint8_t> pkt(996, 0);
  pkt[0] = 0x45;
  std::vector<uint8_t> cap = Datagram(pkt);
  ASSERT_EQ(cap.size(), 1000u);
  // 60 capsules make 60000 bytes, which fits the first window of 65535 and reaches the threshold
  // for raising it.
  for (int i = 0; i < 60; i++) c->SendData(cap);
  // The new setting arrives.
  while (c->server_settings.size() < 2) ASSERT_TRUE(c->Next().ok());
  EXPECT_EQ(c->server_settings[1],
            (std::vector<h2::Setting>{{h2::kSettingInitialWindowSize, 1048576}}));
  // Up to the new window exactly: no violation.
  size_t sent = 60000;
  // Raising the setting adds the difference, 983041, to the 5535 bytes still open, which leaves
  // 988576. That is 988 full capsules and a last piece of 576 bytes. The cut capsule does no harm,
  // because flow control counts bytes and not capsules.
  while (sent < 1048576) {
    size_t n = std::min<size_t>(cap.size(), 1048576 - sent);
    c->SendData(std::span(cap).first(n));
    sent += n;
  }
  // Wait for the full count before looking at the errors, or the check could run while data is
  // still on its way.
  ASSERT_TRUE(server().WaitFor([](const Seen& s) { return s.data_bytes == 1048576; }));
  EXPECT_EQ(server().Snapshot().flow_control_errors, 0u);
  // One byte more breaks the window.
  c->SendData(std::span(cap).first(1));
  ASSERT_TRUE(server().WaitFor([](const Seen& s) { return s.flow_control_errors == 1; }));
  // The server never returned window on the stream.
  for (const auto& [stream, inc] : c->window_updates) EXPECT_EQ(stream, 0u) << inc;
}

TEST_F(TestServerH2, ReturnsWindowAsItConsumes) {
  StartServer([](Options& o) { o.initial_window = 65535; });
  auto c = Connect();
  ASSERT_TRUE(c);
  c->Request();
  auto r = c->Response();
  ASSERT_TRUE(r.ok());
  std::vector<uint8_t> pkt(996, 0);
  pkt[0] = 0x45;
  std::vector<uint8_t> cap = Datagram(pkt);
  // 200 KB through a 64 KiB window: only possible if the server returns window.
  uint64_t sent = 0;
  // The test's own count of the stream window, which has to start at the value set in the options.
  int64_t window = 65535;
  while (sent < 200000) {
    // 65 capsules fit at first and leave 535 bytes, so the 66th has to wait here until the server
    // returns window on stream 1. Updates for the connection, stream 0, do not count towards it.
    while (window < static_cast<int64_t>(cap.size())) {
      auto f = c->Next();
      ASSERT_TRUE(f.ok());
      if (f->type() == h2::FrameType::kWindowUpdate && f->stream_id() == 1) window += f->increment;
    }
    c->SendData(cap);
    window -= static_cast<int64_t>(cap.size());
    sent += cap.size();
  }
  // The loop stops after 200 capsules at exactly 200000 bytes, all of which must arrive.
  ASSERT_TRUE(server().WaitFor([&](const Seen& s) { return s.data_bytes == sent; }));
  EXPECT_EQ(server().Snapshot().flow_control_errors, 0u);
}

}  // namespace
}  // namespace skiffgate::testing
