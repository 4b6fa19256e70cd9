#include "client/stream_session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "base/bytes.h"

#include "base/net.h"
#include "client/testing/capsules.h"

namespace skiffgate::client {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using namespace testing;  // NOLINT: capsule builders

capsule::AssignedPrefix assigned(const char* p) { return {0, MustParsePrefix(p)}; }

TEST(ConfigState, ReadinessAndUpdates) {
  struct Step {
    char op;         // 'a' addresses, 'r' routes, 'd' DNS
    bool ready;      // ready after the step
    bool update;     // an update is waiting after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"routes first", {{'r', false, false}, {'a', true, false}, {'a', true, true}}},
      {"addresses first", {{'a', false, false}, {'r', true, false}, {'r', true, true}}},
      {"DNS never decides", {{'d', false, false}, {'a', false, false}, {'d', false, false},
                             {'r', true, false}, {'d', true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configState s;
    for (const Step& st : c.steps) {
      if (st.op == 'a') s.setAddresses({assigned("10.0.0.2/32")});
      if (st.op == 'r') s.setRoutes({AllIPv4()});
      if (st.op == 'd') s.setDNS({capsule::AssignedDNS{{}, {}, {"corp"}}});
      EXPECT_EQ(s.ready().IsSet(), st.ready) << st.op;
      EXPECT_EQ(s.updates().Len(), st.update ? 1u : 0u) << st.op;
    }
  }

  // Two route advertisements after readiness, unread: only the second one is there.
  configState s;
  s.setAddresses({assigned("0.0.0.0/32"), assigned("::/128")});
  EXPECT_TRUE(s.get().Addresses.empty());  // counted, but nothing to keep
  s.setRoutes({});
  ASSERT_TRUE(s.ready().IsSet());
  capsule::RouteRange one{MustParseAddr("10.0.0.0"), MustParseAddr("10.0.0.255"), 0};
  capsule::RouteRange two{MustParseAddr("10.1.0.0"), MustParseAddr("10.1.0.255"), 6};
  s.setRoutes({one});
  s.setRoutes({two});
  auto got = s.updates().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Routes, std::vector<capsule::RouteRange>{two});
  EXPECT_FALSE(s.updates().TryRecv().has_value());
}

// A session on one end of a socket pair; the test plays the server on the other end.
class StreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto a = base::Conn::New(base::UniqueFd(fds[0]), "unix");
    auto b = base::Conn::New(base::UniqueFd(fds[1]), "unix");
    ASSERT_TRUE(a.ok() && b.ok());
    client_ = std::shared_ptr<base::Conn>(std::move(*a));
    server_ = std::move(*b);
    auto r = std::make_unique<bufReader>(*client_, 4096);
    std::shared_ptr<base::Conn> c = client_;
    s_ = std::make_unique<streamSession>(Transport::kH1, std::move(r), *client_,
                                         [c] { return c->Close(); });
  }
  void send(const Bytes& b) { ASSERT_TRUE(server_->Write(b).ok()); }
  Bytes recv(size_t n) {
    Bytes b(n);
    EXPECT_TRUE(base::ReadFull(*server_, b).ok());
    return b;
  }

  std::shared_ptr<base::Conn> client_;
  std::unique_ptr<base::Conn> server_;
  std::unique_ptr<streamSession> s_;
};

TEST_F(StreamSessionTest, ReadyThenPacketsBothWays) {
  Bytes early = Packet(100, 1), big = Packet(1500, 2), small = Packet(40, 3);
  send(Cat({Datagram(early), RouteAdvertisement({AllIPv4()}),
            Capsule(capsule::kTypeAddressRequest, Bytes{1, 2, 3}),
            AddressAssign({MustParsePrefix("10.0.0.2/32"), MustParsePrefix("0.0.0.0/32")}),
            Datagram(small, 1), Datagram(big), Datagram(small)}));
  ASSERT_FALSE(s_->waitReady(base::Background()));
  Config cfg = s_->Config();
  EXPECT_EQ(cfg.Addresses, std::vector<base::Prefix>{MustParsePrefix("10.0.0.2/32")});
  EXPECT_EQ(cfg.Routes, std::vector<capsule::RouteRange>{AllIPv4()});
  EXPECT_EQ(s_->Transport(), Transport::kH1);

  // The early packet was dropped, so was the one with context 1; the long one is cut.
  Bytes buf(1400);
  auto n = s_->ReadPacket(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, 1400u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
  n = s_->ReadPacket(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n)), small);

  // A later assignment met while reading packets reaches Updates.
  send(Cat({DNSAssign(MustParseAddr("10.0.0.53"), {"corp"}), Datagram(small)}));
  ASSERT_TRUE(s_->ReadPacket(buf).ok());
  auto upd = s_->Updates().TryRecv();
  ASSERT_TRUE(upd.has_value());
  ASSERT_EQ(upd->DNS.size(), 1u);
  EXPECT_EQ(upd->DNS[0].SearchDomains, std::vector<std::string>{"corp"});

  // Writing: one DATAGRAM capsule per packet, 00 45 01 00 before a 1280-byte packet.
  Bytes out = Packet(1280, 4);
  std::vector<uint8_t> reply = {9};
  ASSERT_FALSE(s_->WritePacket(out, &reply));
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(recv(4 + out.size()), Cat({Bytes{0x00, 0x45, 0x01, 0x00}, out}));
}

TEST_F(StreamSessionTest, ReadErrorsEndTheSession) {
  send(Cat({AddressAssign({}), RouteAdvertisement({}),
            Capsule(capsule::kTypeAddressAssign, Bytes{0, 5})}));  // IP version 5
  ASSERT_FALSE(s_->waitReady(base::Background()));
  Bytes buf(100);
  auto n = s_->ReadPacket(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), capsule::ErrMalformed)) << n.error().text();
}

TEST_F(StreamSessionTest, CloseUnblocksReadsAndIsIdempotent) {
  send(Cat({AddressAssign({}), RouteAdvertisement({})}));
  ASSERT_FALSE(s_->waitReady(base::Background()));
  std::jthread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s_->Close();
  });
  Bytes buf(100);
  auto n = s_->ReadPacket(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(base::Is(n.error(), base::ErrClosed)) << n.error().text();
  closer.join();
  base::Error first = s_->Close();
  EXPECT_TRUE(s_->Close().same(first));
  EXPECT_TRUE(base::Is(s_->WritePacket(buf, nullptr), base::ErrClosed));
  // The server sees the end of the stream.
  uint8_t b[1];
  auto r = server_->Read(b);
  EXPECT_FALSE(r.ok());
}

TEST_F(StreamSessionTest, WaitingEndsWithTheContextOrTheStream) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  send(AddressAssign({}));  // never a route advertisement
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  base::Error err = s_->waitReady(ctx);
  EXPECT_EQ(err.text(), "waiting for addresses and routes: context canceled");
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  uint8_t b[8];
  auto r = server_->Read(b);  // the connection was closed
  EXPECT_FALSE(r.ok());
}

TEST_F(StreamSessionTest, WaitingEndsWhenTheServerHangsUp) {
  send(RouteAdvertisement({}));
  server_->Close();
  base::Error err = s_->waitReady(base::Background());
  EXPECT_EQ(err.text(), "waiting for addresses and routes: EOF");
}

// A stream that hands out its bytes in the chunks it was given (each cut to the reader's
// buffer), then the end of the stream: where a read ends is the test's choice.
class chunkReader : public base::Reader {
 public:
  explicit chunkReader(std::vector<Bytes> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (i_ < chunks_.size() && off_ == chunks_[i_].size()) {
      i_++;
      off_ = 0;
    }
    if (i_ == chunks_.size()) return base::ErrEOF;
    size_t n = std::min(buf.size(), chunks_[i_].size() - off_);
    std::copy_n(chunks_[i_].begin() + static_cast<ptrdiff_t>(off_), n, buf.begin());
    off_ += n;
    return n;
  }

 private:
  std::vector<Bytes> chunks_;
  size_t i_ = 0;
  size_t off_ = 0;
};

class discardWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> b) override { return b.size(); }
};

struct batchReadResult {
  std::vector<Bytes> pkts;
  std::vector<size_t> batches;  // packets per ReadPackets call
  base::Error err;
};

batchReadResult readAll(std::vector<Bytes> chunks, size_t max = 64) {
  chunkReader in(std::move(chunks));
  discardWriter out;
  streamSession s(Transport::kH1, std::make_unique<bufReader>(in, 4096), out,
                  [] { return base::Error(); });
  batchReadResult r;
  Bytes scratch(16);
  std::vector<std::span<const uint8_t>> views(max);
  for (;;) {
    auto n = s.ReadPackets(scratch, views);
    if (!n.ok()) {
      r.err = n.error();
      break;
    }
    r.batches.push_back(*n);
    for (size_t i = 0; i < *n; i++) r.pkts.emplace_back(views[i].begin(), views[i].end());
  }
  s.Close();
  return r;
}

TEST(StreamSessionBatch, EveryPacketOnceWhereverTheReadsEnd) {
  const Bytes a = Packet(40, 1), b = Packet(300, 2), c = Packet(1500, 3);
  const Bytes head = Cat({AddressAssign({MustParsePrefix("10.0.0.2/32")}), RouteAdvertisement({})});
  const Bytes body = Cat({Datagram(a), Datagram(Packet(20, 9), 1), Datagram(b),
                          DNSAssign(MustParseAddr("10.0.0.53"), {"corp"}), Datagram({}),
                          Datagram(c)});
  const Bytes all = Cat({head, body});
  const std::vector<Bytes> want = {a, b, c};

  // All at once: one batch with every packet; the configuration capsules are handled on the
  // way, the other context and the empty datagram dropped.
  batchReadResult r = readAll({all});
  EXPECT_EQ(r.pkts, want);
  EXPECT_EQ(r.batches, std::vector<size_t>{3});
  EXPECT_TRUE(r.err.same(base::ErrEOF)) << r.err.text();
  // A batch never holds more than the caller has room for.
  r = readAll({all}, 2);
  EXPECT_EQ(r.pkts, want);
  EXPECT_EQ(r.batches, (std::vector<size_t>{2, 1}));

  // Split anywhere (inside a varint, a value, between capsules): the same packets in order.
  // Cut there instead, the stream ends cleanly only between capsules.
  std::vector<size_t> boundaries;
  for (size_t at = 0; at < all.size();) {
    boundaries.push_back(at);
    base::ByteReader br(std::span<const uint8_t>(all).subspan(at));
    uint64_t type = 0, len = 0;
    ASSERT_TRUE(br.ReadVarint(type) && br.ReadVarint(len));
    at += br.Position() + len;
  }
  for (size_t cut = 1; cut < all.size(); cut++) {
    SCOPED_TRACE(cut);
    Bytes first(all.begin(), all.begin() + static_cast<ptrdiff_t>(cut));
    Bytes rest(all.begin() + static_cast<ptrdiff_t>(cut), all.end());
    r = readAll({first, rest});
    ASSERT_EQ(r.pkts, want);
    ASSERT_TRUE(r.err.same(base::ErrEOF)) << r.err.text();

    r = readAll({first});
    const bool boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
    ASSERT_TRUE(boundary ? r.err.same(base::ErrEOF) : r.err.same(base::ErrUnexpectedEOF))
        << r.err.text();
  }
}

TEST(StreamSessionBatch, FaultsComeAfterThePacketsBeforeThem) {
  const Bytes a = Packet(40, 1);
  // A malformed assignment (IP version 5) behind a packet: the packet first, then the error.
  batchReadResult r = readAll({Cat({Datagram(a), Capsule(capsule::kTypeAddressAssign, Bytes{0, 5}),
                                    Datagram(a)})});
  EXPECT_EQ(r.pkts, std::vector<Bytes>{a});
  EXPECT_TRUE(base::Is(r.err, capsule::ErrMalformed)) << r.err.text();
  // A capsule longer than the limit ends the session with the capsule package's error.
  Bytes tooLong = {0x00, 0x80, 0x01, 0x00, 0x41};  // DATAGRAM of 65601 bytes
  r = readAll({Cat({Datagram(a), tooLong})});
  EXPECT_EQ(r.pkts, std::vector<Bytes>{a});
  EXPECT_TRUE(base::Is(r.err, capsule::ErrTooLarge)) << r.err.text();
  EXPECT_EQ(r.err.text(), "capsule: too large: type 0x0, 65601 bytes");
}

}  // namespace
}  // namespace skiffgate::client
