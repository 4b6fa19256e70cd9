// The TCP side of the stack against scripted packet exchanges: the device's segments are
// injected as packets, the stack's answers read from the interface's queue and parsed with
// every checksum checked. Time is a FakeClock, so retransmissions come when the test says.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/testing/packets.h"

namespace skiffgate::direct::netstack {
namespace {

using namespace testing;  // NOLINT: the packet helpers
using base::AddrPort;
using base::MustParseAddr;

// The device and the stack, for one address family. The device's sequence numbers start just
// below 2^32 so that every exchange crosses the wrap.
class TCPTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { start(Options{}); }

  // A new stack with this receive buffer, on a fresh device.
  void restartWithBuffer(size_t receive_buffer) {
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    Options o;
    o.receive_buffer = receive_buffer;
    start(o);
  }

  void start(Options opts, int max_in_flight = 8) {
    opts.clock = &clock_;
    stack_ = std::make_unique<Stack>(opts);
    v6_ = GetParam();
    dev_ = AddrPort(MustParseAddr(v6_ ? "fd00::2" : "10.0.0.2"), 40000);
    dst_ = AddrPort(MustParseAddr(v6_ ? "2001:db8::80" : "192.0.2.80"), 443);
    ASSERT_FALSE(stack_->CreateNIC(1, "direct1", ep_));
    ASSERT_FALSE(stack_->SetPromiscuousMode(1, true));
    ASSERT_FALSE(stack_->SetSpoofing(1, true));
    ASSERT_FALSE(stack_->AddRoute(base::Prefix(dev_.addr(), v6_ ? 128 : 32), 1));
    stack_->SetTCPHandler(
        [this](TCPRequest& r) {
          requests_++;
          if (base::Select({base::OnEvent(gate_), base::OnDone(r.Context())}) != 0) return;
          if (!accept_) {
            r.Refuse();
            return;
          }
          auto c = r.Accept();
          if (c.ok()) accepted_.Send(std::move(*c));
        },
        max_in_flight);
  }

  void TearDown() override { stack_->Close(); }

  Seg seg(uint8_t flags, uint32_t seq, uint32_t ack, std::string_view data = "",
          uint16_t wnd = 65535) {
    Seg s;
    s.src = dev_;
    s.dst = dst_;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.wnd = wnd;
    s.payload = Bytes(data);
    return s;
  }
  void inject(const Seg& s) { inject(BuildTCP(s)); }
  void inject(std::span<const uint8_t> pkt) {
    ep_->InjectInbound(v6_ ? NetProto::kIPv6 : NetProto::kIPv4, pkt);
  }
  // Everything the stack has sent once it has handled what came before.
  std::vector<Seg> out() {
    stack_->Settle();
    std::vector<Seg> segs;
    std::vector<uint8_t> buf(ep_->MaxPacket());
    while (ep_->Queued() > 0) {
      auto n = ep_->ReadOutbound(base::Background(), buf);
      EXPECT_TRUE(n.ok());
      if (!n.ok()) break;
      Seg s;
      EXPECT_TRUE(ParseTCP(std::span(buf).first(*n), s)) << "bad packet from the stack";
      EXPECT_EQ(s.src.addr(), dst_.addr());
      EXPECT_EQ(s.dst.addr(), dev_.addr());
      segs.push_back(std::move(s));
    }
    return segs;
  }
  Seg one() {
    auto segs = out();
    EXPECT_EQ(segs.size(), 1u);
    return segs.empty() ? Seg{} : segs[0];
  }

  // A connection through the whole handshake: the device's next sequence number is seq_, the
  // stack's is nxt_.
  std::unique_ptr<TCPConn> establish(uint16_t mss = 0, uint16_t wnd = 65535) {
    Seg syn = seg(kSyn, isn_, 0, "", wnd);
    syn.mss = mss;
    return establishWith(syn, wnd);
  }
  // The same from a SYN with the options the test chose; the SYN-ACK is kept in synack_. The
  // handshake's last ACK carries the window field wnd.
  std::unique_ptr<TCPConn> establishWith(const Seg& syn, uint16_t wnd = 65535) {
    inject(syn);
    gate_.Set();
    auto c = accepted_.Recv();
    EXPECT_TRUE(c.has_value());
    Seg sa = one();
    EXPECT_EQ(sa.flags, kSyn | kAck);
    EXPECT_EQ(sa.ack, isn_ + 1);
    synack_ = sa;
    seq_ = isn_ + 1;
    nxt_ = sa.seq + 1;
    inject(seg(kAck, seq_, nxt_, "", wnd));
    EXPECT_TRUE(out().empty());
    return c ? std::move(*c) : nullptr;
  }
  // A SYN offering window scaling with shift ws (-1: none), SACK and timestamps.
  Seg synWith(int ws, bool sack, bool ts, uint16_t mss = 0) {
    Seg syn = seg(kSyn, isn_, 0);
    syn.mss = mss;
    syn.ws = ws;
    syn.sack_ok = sack;
    syn.has_ts = ts;
    syn.tsval = ts ? 1000 : 0;
    return syn;
  }
  // Reads exactly n bytes.
  std::string readN(TCPConn& c, size_t n) {
    std::vector<uint8_t> buf(n);
    size_t got = 0;
    while (got < n) {
      auto r = c.Read(std::span(buf).subspan(got));
      EXPECT_TRUE(r.ok());
      if (!r.ok()) break;
      got += *r;
    }
    return Text(std::span(buf).first(got));
  }

  base::FakeClock clock_;
  base::Event gate_;
  std::atomic<bool> accept_{true};
  std::atomic<int> requests_{0};
  base::Chan<std::unique_ptr<TCPConn>> accepted_{16};
  std::shared_ptr<QueueEndpoint> ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
  std::unique_ptr<Stack> stack_;
  bool v6_ = false;
  AddrPort dev_, dst_;
  const uint32_t isn_ = 0xfffffff0u;
  uint32_t seq_ = 0;  // the device's next sequence number
  uint32_t nxt_ = 0;  // the stack's next sequence number
  Seg synack_;
};

INSTANTIATE_TEST_SUITE_P(Families, TCPTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(TCPTest, HandshakeOnlyAfterAccept) {
  Seg syn = seg(kSyn, isn_, 0);
  syn.mss = 1000;
  inject(syn);
  inject(syn);  // retransmitted while the handler dials: ignored
  EXPECT_TRUE(out().empty()) << "no answer before the handler accepts";

  gate_.Set();
  auto c = accepted_.Recv();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->ID().src, dev_);
  EXPECT_EQ((*c)->ID().dst, dst_);
  Seg sa = one();
  EXPECT_EQ(sa.flags, kSyn | kAck);
  EXPECT_EQ(sa.ack, isn_ + 1);
  EXPECT_EQ(sa.mss, v6_ ? 1440 : 1460);
  EXPECT_EQ(requests_.load(), 1);

  // The SYN again (our SYN-ACK was lost): the same SYN-ACK again.
  inject(syn);
  Seg again = one();
  EXPECT_EQ(again.flags, kSyn | kAck);
  EXPECT_EQ(again.seq, sa.seq);

  inject(seg(kAck, isn_ + 1, sa.seq + 1));
  EXPECT_TRUE(out().empty());

  // Data both ways; the stack keeps to the device's MSS.
  std::string big(2500, 'x');
  ASSERT_TRUE((*c)->Write(Bytes(big)).ok());
  auto segs = out();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].seq, sa.seq + 1);
  EXPECT_EQ(segs[0].payload.size(), 1000u);
  EXPECT_EQ(segs[1].seq, sa.seq + 1001);
  EXPECT_EQ(segs[2].payload.size(), 500u);
  EXPECT_TRUE(segs[2].flags & kPsh);

  inject(seg(kAck | kPsh, isn_ + 1, sa.seq + 2501, "hello"));
  Seg ack = one();
  EXPECT_EQ(ack.ack, isn_ + 6);
  EXPECT_EQ(ack.flags, kAck);
  std::vector<uint8_t> buf(64);
  auto n = (*c)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Text(std::span(buf).first(*n)), "hello");
}

TEST_P(TCPTest, RefusedRequestGetsReset) {
  accept_ = false;
  inject(seg(kSyn, isn_, 0));
  gate_.Set();
  // The handler runs on its own thread: wait for its answer.
  for (int i = 0; i < 1000 && ep_->Queued() == 0; i++) {
    stack_->Settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Seg rst = one();
  EXPECT_EQ(rst.flags, kRst | kAck);
  EXPECT_EQ(rst.ack, isn_ + 1);

  // With the request answered, a segment for it is answered with a reset too.
  inject(seg(kAck, isn_ + 1, 12345));
  Seg r2 = one();
  EXPECT_EQ(r2.flags, kRst);
  EXPECT_EQ(r2.seq, 12345u);
}

TEST_P(TCPTest, RequestsInFlightAreLimited) {
  TearDown();
  ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
  start(Options{}, 2);
  for (uint16_t port = 1; port <= 3; port++) {
    Seg s = seg(kSyn, isn_, 0);
    s.src = AddrPort(dev_.addr(), port);
    inject(s);
  }
  stack_->Settle();
  EXPECT_EQ(stack_->GetStats().tcp_in_flight_drops, 1u);
  gate_.Set();
  for (int i = 0; i < 2; i++) ASSERT_TRUE(accepted_.Recv().has_value());
  EXPECT_EQ(out().size(), 2u);
  // The third SYN, sent again, now gets through.
  Seg s = seg(kSyn, isn_, 0);
  s.src = AddrPort(dev_.addr(), 3);
  inject(s);
  ASSERT_TRUE(accepted_.Recv().has_value());
  EXPECT_EQ(out().size(), 1u);
  EXPECT_EQ(requests_.load(), 3);
}

TEST_P(TCPTest, HandlerThreadsAreReusedButNeverShared) {
  // Handlers that stay inside until released: a request must never wait behind another's
  // handler (each relays a whole connection), and a thread whose handler returned takes the
  // next request instead of a new thread.
  base::Chan<std::thread::id> entered(8);
  base::Event release;
  stack_->SetTCPHandler(
      [&](TCPRequest& r) {
        entered.Send(std::this_thread::get_id());
        base::Select({base::OnEvent(release), base::OnDone(r.Context())});
        r.Refuse();
      },
      8);
  auto synFrom = [&](uint16_t port) {
    Seg s = seg(kSyn, isn_, 0);
    s.src = AddrPort(dev_.addr(), port);
    inject(s);
  };
  synFrom(1);
  synFrom(2);
  auto a = entered.Recv(), b = entered.Recv();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  release.Set();
  // The handler threads park themselves a moment after their handlers return.
  auto bothIdle = [&] {
    for (int i = 0; i < 5000 && stack_->GetStats().idle_handlers < 2; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stack_->GetStats().idle_handlers == 2;
  };
  ASSERT_TRUE(bothIdle());
  for (uint16_t port = 3; port <= 5; port++) {
    synFrom(port);
    auto c = entered.Recv();
    ASSERT_TRUE(c);
    EXPECT_TRUE(*c == *a || *c == *b) << "request " << port << " started a thread";
    ASSERT_TRUE(bothIdle());
  }
  EXPECT_EQ(stack_->GetStats().handler_threads, 2u);
}

TEST_P(TCPTest, SendingKeepsToTheDevicesWindowAndProbesAClosedOne) {
  auto c = establish(500, 1000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(3000, 'a')).ok());
  auto segs = out();
  size_t sent = 0;
  for (const auto& s : segs) sent += s.payload.size();
  EXPECT_EQ(sent, 1000u) << "no more than the window";

  // The device takes it all and closes its window.
  inject(seg(kAck, seq_, nxt_ + 1000, "", 0));
  EXPECT_TRUE(out().empty());
  nxt_ += 1000;

  // The persist timer sends a one-byte probe.
  clock_.Advance(std::chrono::seconds(1));
  Seg probe = one();
  EXPECT_EQ(probe.seq, nxt_);
  EXPECT_EQ(probe.payload.size(), 1u);

  // The device refuses the byte and later opens the window: the byte goes again with the rest.
  inject(seg(kAck, seq_, nxt_, "", 0));
  EXPECT_TRUE(out().empty());
  inject(seg(kAck, seq_, nxt_, "", 4000));
  segs = out();
  ASSERT_FALSE(segs.empty());
  EXPECT_EQ(segs[0].seq, nxt_);
  sent = 0;
  for (const auto& s : segs) sent += s.payload.size();
  EXPECT_EQ(sent, 2000u);
}

TEST_P(TCPTest, ReceiveWindowFollowsTheReader) {
  restartWithBuffer(4000);
  auto c = establish();
  ASSERT_TRUE(c);

  inject(seg(kAck, seq_, nxt_, std::string(1400, 'a')));
  inject(seg(kAck, seq_ + 1400, nxt_, std::string(1400, 'b')));
  inject(seg(kAck, seq_ + 2800, nxt_, std::string(1200, 'c')));
  auto acks = out();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, seq_ + 4000);
  EXPECT_EQ(acks.back().wnd, 0) << "a slow reader closes the window";
  seq_ += 4000;

  // Beyond the window: not taken, the ACK repeats where the stack stands.
  inject(seg(kAck, seq_, nxt_, "dd"));
  Seg rep = one();
  EXPECT_EQ(rep.ack, seq_);
  EXPECT_EQ(rep.wnd, 0);

  std::vector<uint8_t> buf(4000);
  size_t got = 0;
  while (got < 4000) {
    auto n = c->Read(std::span(buf).subspan(got));
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[3999], 'c');
  Seg upd = one();
  EXPECT_EQ(upd.ack, seq_);
  EXPECT_EQ(upd.wnd, 4000) << "reading reopens the window";
}

TEST_P(TCPTest, LostSegmentsAreSentAgainOnDuplicateAcksAndOnTimer) {
  auto c = establish(1000);
  ASSERT_TRUE(c);
  // Five segments; the second is lost and three duplicate ACKs bring it back at once.
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(5000, 'b')).ok());
  auto segs = out();
  ASSERT_EQ(segs.size(), 5u);
  inject(seg(kAck, seq_, nxt_ + 1000));
  EXPECT_TRUE(out().empty());
  for (int i = 0; i < 2; i++) inject(seg(kAck, seq_, nxt_ + 1000));
  EXPECT_TRUE(out().empty());
  inject(seg(kAck, seq_, nxt_ + 1000));
  Seg fast = one();
  EXPECT_EQ(fast.seq, nxt_ + 1000);
  EXPECT_EQ(fast.payload.size(), 1000u);
  inject(seg(kAck, seq_, nxt_ + 5000));
  EXPECT_TRUE(out().empty());
  nxt_ += 5000;

  // Everything lost: the timer (at its 200 ms floor, as the exchanges took no time) sends the
  // first segment again, and only the first.
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(2000, 'a')).ok());
  ASSERT_EQ(out().size(), 2u);
  clock_.Advance(std::chrono::milliseconds(199));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  Seg r = one();
  EXPECT_EQ(r.seq, nxt_);
  EXPECT_EQ(r.payload.size(), 1000u);
  inject(seg(kAck, seq_, nxt_ + 1000));
  Seg next = one();
  EXPECT_EQ(next.seq, nxt_ + 1000);
  inject(seg(kAck, seq_, nxt_ + 2000));
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(stack_->GetStats().retransmits, 3u);
}

TEST_P(TCPTest, OutOfOrderDataIsHeldUntilTheGapFills) {
  auto c = establish();
  ASSERT_TRUE(c);
  inject(seg(kAck, seq_ + 5, nxt_, "world"));
  Seg dup = one();
  EXPECT_EQ(dup.ack, seq_) << "an immediate duplicate ACK";
  inject(seg(kAck, seq_, nxt_, "hello"));
  EXPECT_EQ(one().ack, seq_ + 10) << "the held bytes join once the gap fills";
  // Overlapping retransmission: nothing new, the ACK stays.
  inject(seg(kAck, seq_ + 3, nxt_, "lowor"));
  EXPECT_EQ(one().ack, seq_ + 10);
  std::vector<uint8_t> buf(64);
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Text(std::span(buf).first(*n)), "helloworld");
}

TEST_P(TCPTest, DeviceClosesFirst) {
  auto c = establish();
  ASSERT_TRUE(c);
  inject(seg(kAck | kFin, seq_, nxt_, "bye"));
  Seg ack = one();
  EXPECT_EQ(ack.ack, seq_ + 4);
  std::vector<uint8_t> buf(16);
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Text(std::span(buf).first(*n)), "bye");
  EXPECT_TRUE(base::Is(c->Read(buf).error(), base::ErrEOF));
  seq_ += 4;

  // Half-closed: the other direction still works.
  ASSERT_TRUE(c->Write(Bytes("still here")).ok());
  Seg d = one();
  EXPECT_EQ(Text(d.payload), "still here");
  inject(seg(kAck, seq_, nxt_ + 10));
  out();
  nxt_ += 10;

  ASSERT_FALSE(c->CloseWrite());
  Seg fin = one();
  EXPECT_EQ(fin.flags & kFin, kFin);
  EXPECT_EQ(fin.seq, nxt_);
  EXPECT_TRUE(base::IsErrno(c->Write(Bytes("x")).error(), EPIPE));
  inject(seg(kAck, seq_, nxt_ + 1));
  EXPECT_TRUE(out().empty());

  // LAST-ACK is over: the connection is gone and a stray segment gets a reset.
  inject(seg(kAck, seq_, nxt_ + 1, "late"));
  Seg rst = one();
  EXPECT_TRUE(rst.flags & kRst);
}

TEST_P(TCPTest, StackClosesFirst) {
  auto c = establish();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(Bytes("request")).ok());
  ASSERT_FALSE(c->CloseWrite());
  auto segs = out();
  ASSERT_FALSE(segs.empty());
  EXPECT_TRUE(segs.back().flags & kFin);
  uint32_t fin_seq = nxt_ + 7;
  inject(seg(kAck, seq_, fin_seq + 1));
  EXPECT_TRUE(out().empty());

  // FIN-WAIT-2: the device keeps sending, the reader keeps reading.
  inject(seg(kAck | kPsh, seq_, fin_seq + 1, "answer"));
  EXPECT_EQ(one().ack, seq_ + 6);
  std::vector<uint8_t> buf(16);
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Text(std::span(buf).first(*n)), "answer");
  seq_ += 6;
  inject(seg(kAck | kFin, seq_, fin_seq + 1));
  EXPECT_EQ(one().ack, seq_ + 1);
  EXPECT_TRUE(base::Is(c->Read(buf).error(), base::ErrEOF));

  // TIME-WAIT answers a retransmitted FIN, then ends.
  inject(seg(kAck | kFin, seq_, fin_seq + 1));
  EXPECT_EQ(one().ack, seq_ + 1);
  clock_.Advance(std::chrono::seconds(31));
  out();
  inject(seg(kAck, seq_ + 1, fin_seq + 1, "x"));
  EXPECT_TRUE(one().flags & kRst) << "the connection is gone after TIME-WAIT";
}

TEST_P(TCPTest, ResetInTimeWaitEndsItQuietly) {
  auto c = establish();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CloseWrite());
  Seg fin = one();
  inject(seg(kAck | kFin, seq_, fin.seq + 1));
  EXPECT_EQ(one().ack, seq_ + 1);
  inject(seg(kRst, seq_ + 1, 0));
  EXPECT_TRUE(out().empty());
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(base::Is(c->Read(buf).error(), base::ErrEOF)) << "a clean end stays clean";
  // The connection is gone at once: a new SYN for the same ports is a new request.
  inject(seg(kSyn, seq_ + 100, 0));
  gate_.Set();
  ASSERT_TRUE(accepted_.Recv().has_value());
  EXPECT_EQ(one().flags, kSyn | kAck);
}

TEST_P(TCPTest, SimultaneousCloseGoesThroughClosing) {
  auto c = establish();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CloseWrite());
  Seg fin = one();
  EXPECT_TRUE(fin.flags & kFin);
  // The device's FIN crosses ours: it does not acknowledge our FIN yet.
  inject(seg(kAck | kFin, seq_, nxt_));
  EXPECT_EQ(one().ack, seq_ + 1);
  inject(seg(kAck, seq_ + 1, nxt_ + 1));
  EXPECT_TRUE(out().empty());
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(base::Is(c->Read(buf).error(), base::ErrEOF));
}

TEST_P(TCPTest, ResetMidStream) {
  auto c = establish();
  ASSERT_TRUE(c);
  // A reset at the wrong place in the window only draws a challenge ACK (RFC 5961).
  inject(seg(kRst, seq_ + 100, 0));
  Seg chal = one();
  EXPECT_EQ(chal.flags, kAck);
  EXPECT_EQ(chal.ack, seq_);
  ASSERT_TRUE(c->Write(Bytes("ok")).ok());
  out();

  inject(seg(kAck, seq_, nxt_ + 2, "last"));
  inject(seg(kRst, seq_ + 4, 0));
  out();
  std::vector<uint8_t> buf(4);
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok()) << "data from before the reset is not lost";
  EXPECT_EQ(Text(std::span(buf).first(*n)), "last");
  EXPECT_TRUE(base::IsErrno(c->Read(buf).error(), ECONNRESET));
  EXPECT_TRUE(base::IsErrno(c->Write(Bytes("x")).error(), ECONNRESET));
}

TEST_P(TCPTest, CloseWithUnreadDataResets) {
  auto c = establish();
  ASSERT_TRUE(c);
  inject(seg(kAck, seq_, nxt_, "unread"));
  out();
  ASSERT_FALSE(c->Close());
  Seg rst = one();
  EXPECT_TRUE(rst.flags & kRst);
  EXPECT_EQ(rst.seq, nxt_);
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(base::Is(c->Read(buf).error(), base::ErrClosed));
  EXPECT_FALSE(c->Close()) << "a second close does nothing";
}

TEST_P(TCPTest, ReadDeadlineFollowsTheClock) {
  auto c = establish();
  ASSERT_TRUE(c);
  c->SetReadDeadline(clock_.Now() + std::chrono::seconds(5));
  base::Error err;
  size_t timers = clock_.ArmedTimers();
  std::thread reader([&] {
    std::vector<uint8_t> buf(4);
    err = c->Read(buf).error();
  });
  ASSERT_TRUE(clock_.WaitForTimers(timers + 1));
  clock_.Advance(std::chrono::seconds(5));
  reader.join();
  EXPECT_TRUE(base::Is(err, base::ErrTimeout)) << err.text();

  // Data that came in the meantime is read once the deadline is lifted.
  inject(seg(kAck, seq_, nxt_, "late"));
  out();
  c->SetReadDeadline(base::TimePoint{});
  std::vector<uint8_t> buf(8);
  auto n = c->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
}

TEST_P(TCPTest, BlockedCallsEndWhenTheStackCloses) {
  auto c = establish(0, 1000);
  ASSERT_TRUE(c);
  base::Error rerr, werr;
  std::thread reader([&] {
    std::vector<uint8_t> buf(4);
    rerr = c->Read(buf).error();
  });
  std::thread writer([&] {
    // Far more than the send buffer: blocks.
    werr = c->Write(std::vector<uint8_t>(1 << 20, 'z')).error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stack_->Close();
  reader.join();
  writer.join();
  EXPECT_TRUE(base::Is(rerr, base::ErrClosed)) << rerr.text();
  EXPECT_TRUE(base::Is(werr, base::ErrClosed)) << werr.text();
}

TEST_P(TCPTest, UnansweredDataTimesOut) {
  auto c = establish();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(Bytes("anyone?")).ok());
  out();
  for (int i = 0; i < 20 && clock_.AdvanceToNext(); i++) out();
  std::vector<uint8_t> buf(4);
  EXPECT_TRUE(base::IsErrno(c->Read(buf).error(), ETIMEDOUT));
}

// ---- the options of a modern TCP ----

TEST_P(TCPTest, OptionsAreAnsweredOnlyWhenOffered) {
  struct Case {
    const char* title;
    int ws;
    bool sack;
    bool ts;
    size_t receive_buffer;
    int want_ws;  // our shift in the SYN-ACK; -1: none
  };
  const Case cases[] = {
      {"nothing offered", -1, false, false, 0, -1},
      {"window scaling alone", 7, false, false, 0, 7},
      {"SACK alone", -1, true, false, 0, -1},
      {"timestamps alone", -1, false, true, 0, -1},
      {"everything", 2, true, true, 0, 7},
      {"a 1 GiB buffer needs shift 14", 14, true, true, size_t{1} << 30, 14},
      {"a small buffer needs no shift", 3, true, true, 60000, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    restartWithBuffer(tc.receive_buffer);
    auto c = establishWith(synWith(tc.ws, tc.sack, tc.ts, 1460));
    ASSERT_TRUE(c);
    const Seg& sa = synack_;
    EXPECT_EQ(sa.ws, tc.want_ws);
    EXPECT_EQ(sa.sack_ok, tc.sack);
    EXPECT_EQ(sa.has_ts, tc.ts);
    if (tc.ts) {
      EXPECT_EQ(sa.tsecr, 1000u) << "the SYN's timestamp is echoed";
    }
    EXPECT_EQ(sa.mss, v6_ ? 1440 : 1460) << "the MSS counts no options";

    // Data from the stack: timestamps on every segment when agreed, and room made for them.
    ASSERT_TRUE(c->Write(std::vector<uint8_t>(3000, 'd')).ok());
    auto segs = out();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].payload.size(), (v6_ ? 1440u : 1460u) - (tc.ts ? 12 : 0));
    for (const Seg& d : segs) {
      EXPECT_EQ(d.has_ts, tc.ts);
      EXPECT_EQ(d.ws, -1) << "window scale only in the SYN-ACK";
    }
    c.reset();
  }
}

TEST_P(TCPTest, DevicesScaledWindowIsHonoured) {
  // The device's shift 2 and a window field of 1000: exactly 4000 bytes may be in flight.
  auto c = establishWith(synWith(2, false, false, 1000), 1000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(9000, 'w')).ok());
  auto segs = out();
  size_t sent = 0;
  for (const Seg& s : segs) sent += s.payload.size();
  EXPECT_EQ(sent, 4000u) << "the window exactly filled";

  // Everything taken, the window closed: the persist timer probes with one byte.
  inject(seg(kAck, seq_, nxt_ + 4000, "", 0));
  EXPECT_TRUE(out().empty());
  nxt_ += 4000;
  clock_.Advance(std::chrono::seconds(1));
  Seg probe = one();
  EXPECT_EQ(probe.seq, nxt_);
  EXPECT_EQ(probe.payload.size(), 1u);

  // A window field of 1 opens 4 bytes, not 1.
  inject(seg(kAck, seq_, nxt_, "", 1));
  segs = out();
  sent = 0;
  for (const Seg& s : segs) sent += s.payload.size();
  EXPECT_EQ(sent, 4u);
}

TEST_P(TCPTest, ScaledWindowEdgeNeverMovesBack) {
  // Our shift 14 (a 1 GiB buffer): each window step is 16 KiB, and rounding must never pull the
  // right edge back below what was offered before, whatever the reader does.
  restartWithBuffer(size_t{1} << 30);
  auto c = establishWith(synWith(7, true, false));
  ASSERT_TRUE(c);
  ASSERT_EQ(synack_.ws, 14);
  uint32_t edge = seq_ + synack_.wnd;
  uint32_t seq = seq_;
  size_t unread = 0;
  const uint32_t sizes[] = {1000, 7000, 3000, 20000, 500, 9000, 15000, 2500};
  for (int round = 0; round < 24; round++) {
    uint32_t n = sizes[round % 8];
    if (n > edge - seq) n = edge - seq;  // the device keeps to the window
    if (n > 0) inject(seg(kAck | kPsh, seq, nxt_, std::string(n, 'e')));
    seq += n;
    unread += n;
    if (round % 3 == 2) {
      EXPECT_EQ(readN(*c, unread).size(), unread);
      unread = 0;
      clock_.Advance(std::chrono::milliseconds(1));
    }
    for (const Seg& a : out()) {
      uint32_t right = a.ack + (uint32_t{a.wnd} << 14);
      EXPECT_FALSE(static_cast<int32_t>(right - edge) < 0) << "round " << round;
      edge = right;
      EXPECT_EQ(a.ack, seq);
    }
  }
}

TEST_P(TCPTest, ShiftAbove14CountsAs14) {
  // Shift 15 is taken as 14: a window field of 1 is 16384 bytes, more than the initial
  // congestion window of ten segments (with 13 it would be 8192, eight segments).
  auto c = establishWith(synWith(15, false, false, 1000), 1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(20000, 'w')).ok());
  EXPECT_EQ(out().size(), 10u);
}

TEST_P(TCPTest, UnscaledConnectionKeepsTo64KiB) {
  auto c = establishWith(synWith(-1, true, true));
  ASSERT_TRUE(c);
  // The reader keeps up for a while: the window could grow, but 16 bits is all there is.
  uint32_t seq = seq_;
  for (int round = 0; round < 6; round++) {
    std::string chunk(16000, static_cast<char>('a' + round));
    Seg s = seg(kAck | kPsh, seq, nxt_, chunk);
    inject(s);
    Seg ack = one();
    EXPECT_EQ(ack.ack, seq + 16000);
    EXPECT_LE(ack.wnd, 65535);
    seq += 16000;
    EXPECT_EQ(readN(*c, 16000), chunk);
    clock_.Advance(std::chrono::milliseconds(5));
  }
}

TEST_P(TCPTest, ReceiveWindowGrowsWithTheReaderUpToTheBuffer) {
  restartWithBuffer(1 << 20);
  auto c = establishWith(synWith(7, true, false));
  ASSERT_TRUE(c);
  const int shift = synack_.ws;
  ASSERT_EQ(shift, 5);  // 1 MiB needs 5 bits beyond 64 KiB
  EXPECT_LE(synack_.wnd, 65535);

  // Each round the device fills the window the stack offers (in segments of 60000 bytes,
  // super-packets above the MTU that the device's TSO would make), the reader takes it all, and
  // a round trip passes.
  uint32_t seq = seq_;
  uint32_t wnd = synack_.wnd;
  uint32_t largest = 0;
  for (int round = 0; round < 8; round++) {
    uint32_t sent = 0;
    Seg last;
    while (sent + 60000 <= wnd) {
      inject(seg(kAck | kPsh, seq + sent, nxt_, std::string(60000, 'g')));
      sent += 60000;
    }
    if (sent == 0) {
      inject(seg(kAck | kPsh, seq, nxt_, std::string(wnd, 'g')));
      sent = wnd;
    }
    for (const Seg& a : out()) last = a;
    ASSERT_EQ(last.ack, seq + sent) << "round " << round;
    seq += sent;
    EXPECT_EQ(readN(*c, sent).size(), sent);
    out();  // the window update that the read brings
    clock_.Advance(std::chrono::milliseconds(2));
    // The next segment's ACK carries the window that follows the reader.
    inject(seg(kAck | kPsh, seq, nxt_, "x"));
    Seg a;
    for (const Seg& x : out()) a = x;
    ASSERT_EQ(a.ack, seq + 1);
    seq += 1;
    EXPECT_EQ(readN(*c, 1), "x");
    wnd = uint32_t{a.wnd} << shift;
    largest = std::max(largest, wnd);
    EXPECT_LE(wnd, uint32_t{1} << 20) << "never beyond the buffer";
  }
  EXPECT_GE(largest, 512u * 1024) << "the window grew with the reader";
}

TEST_P(TCPTest, SlowReaderKeepsTheWindowSmall) {
  auto c = establishWith(synWith(7, false, false));
  ASSERT_TRUE(c);
  uint32_t seq = seq_;
  // 64000 bytes arrive, nobody reads, time passes: the window only shrinks.
  for (int i = 0; i < 4; i++) {
    inject(seg(kAck | kPsh, seq, nxt_, std::string(16000, 's')));
    seq += 16000;
    clock_.Advance(std::chrono::milliseconds(50));
  }
  Seg last;
  for (const Seg& a : out()) last = a;
  EXPECT_EQ(last.ack, seq);
  EXPECT_LE(uint32_t{last.wnd} << 7, 65536u - 64000u + 128u);
}

TEST_P(TCPTest, DataUpToTheOfferedEdgeIsTakenWhenTheBufferFills) {
  // A 128 KiB buffer (shift 2: windows in units of 4 bytes) that the reader has kept up with,
  // so the window offered is the free buffer; then the reader stalls and the device keeps
  // sending up to the edge it was told, in segments that are no multiple of the unit. Every
  // byte it sends must be taken and acknowledged until the window is closed: a byte cut at the
  // end of the buffer is a lost last segment, which the device finds only by its timer.
  restartWithBuffer(1 << 17);
  auto c = establishWith(synWith(7, true, false));
  ASSERT_TRUE(c);
  const int shift = synack_.ws;
  ASSERT_EQ(shift, 2);
  uint32_t seq = seq_;
  uint32_t edge = seq_ + (uint32_t{synack_.wnd} << shift);
  // Sends one segment of at most n bytes within the edge; checks its ACK takes all of it and
  // moves the edge to the one the ACK tells. The bytes sent.
  auto acks = [&] {
    for (const Seg& a : out()) {
      EXPECT_EQ(a.ack, seq) << "data within the offered edge was cut";
      edge = a.ack + (uint32_t{a.wnd} << shift);
    }
  };
  auto send = [&](uint32_t n) -> uint32_t {
    n = std::min(n, edge - seq);
    if (n == 0) return 0;
    inject(seg(kAck | kPsh, seq, nxt_, std::string(n, 'f')));
    seq += n;
    acks();
    return n;
  };
  // The reader keeps up for a few round trips: the window grows to the whole buffer.
  for (int round = 0; round < 6; round++) {
    uint32_t sent = 0;
    while (uint32_t n = send(1001)) sent += n;
    EXPECT_EQ(readN(*c, sent).size(), sent);
    acks();
    clock_.Advance(std::chrono::milliseconds(20));
    if (send(1) == 1) {
      EXPECT_EQ(readN(*c, 1).size(), 1u);
    }
    acks();
  }
  ASSERT_GE(edge - seq, 100000u) << "the window did not grow to the buffer";
  // The reader stalls.
  size_t unread = 0;
  while (uint32_t n = send(1001)) unread += n;
  EXPECT_EQ(edge, seq) << "the window closed";
  EXPECT_GE(unread, (size_t{1} << 17) - 4);
  EXPECT_EQ(readN(*c, unread).size(), unread);
}

TEST_P(TCPTest, SuperPacketIsTakenWhole) {
  // Segments of up to 64 KiB on a 1500-byte MTU, as the device's reader hands the kernel's
  // super-packets over (with timestamps, PSH or FIN on the whole, a short one last), in order
  // and behind a hole; all within the first window (64 KiB).
  struct Case {
    const char* title;
    std::vector<std::pair<uint32_t, uint32_t>> order;  // [from, to) of the stream, as sent
    uint8_t last_flags;                                // on the packet that ends the stream
  };
  const uint32_t largest = 65535 - (v6_ ? 40 : 20) - 32;  // beside timestamps
  const uint32_t big = 20000;
  const Case cases[] = {
      {"the largest, PSH", {{0, largest}}, kPsh},
      {"two and a short one, FIN on the last", {{0, big}, {big, 2 * big}, {2 * big, 2 * big + 7}},
       kPsh | kFin},
      {"behind a hole, then the hole", {{1448, big}, {big, 2 * big}, {0, 1448}}, kPsh},
      {"a whole one fills a hole of many segments", {{big, big + 1448}, {0, big}}, kFin},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    start(Options{});
    auto c = establishWith(synWith(7, true, true));
    ASSERT_TRUE(c);
    uint32_t end = 0;
    for (const auto& [from, to] : tc.order) end = std::max(end, to);
    std::string stream(end, 0);
    for (uint32_t i = 0; i < end; i++) stream[i] = static_cast<char>('A' + i % 53);
    for (size_t k = 0; k < tc.order.size(); k++) {
      const auto [from, to] = tc.order[k];
      SCOPED_TRACE(from);
      Seg s = seg(kAck | (to == end ? tc.last_flags : 0), seq_ + from, nxt_,
                  std::string_view(stream).substr(from, to - from));
      s.has_ts = true;
      s.tsval = 2000 + static_cast<uint32_t>(k);
      inject(s);
      const std::vector<Seg> acks = out();
      ASSERT_FALSE(acks.empty());
      const Seg& a = acks.back();
      // Acknowledged up to the first hole in what has arrived, and what lies past it SACKed.
      uint32_t edge = 0;
      for (bool moved = true; moved;) {
        moved = false;
        for (size_t j = 0; j <= k; j++) {
          if (tc.order[j].first <= edge && edge < tc.order[j].second) {
            edge = tc.order[j].second;
            moved = true;
          }
        }
      }
      const bool fin = edge == end && (tc.last_flags & kFin);
      EXPECT_EQ(a.ack, seq_ + edge + (fin ? 1 : 0));
      EXPECT_EQ(a.sacks.empty(), edge >= to);
    }
    EXPECT_EQ(readN(*c, end), stream);
    if (tc.last_flags & kFin) {
      std::vector<uint8_t> one(1);
      auto r = c->Read(one);
      EXPECT_FALSE(r.ok()) << "EOF after the FIN";
    }
    c.reset();
  }
}

TEST_P(TCPTest, LargeSegmentsWhereTheInterfaceTakesThem) {
  struct Case {
    const char* title;
    uint32_t max_packet;  // 0: the knob left off
    uint16_t device_mss;  // 0: the MTU's
    bool ts;
    uint32_t want;  // the first segment's payload
  };
  const uint32_t mss = v6_ ? 1440 : 1460;
  const Case cases[] = {
      {"off by default: MSS-sized", 0, 0, false, mss},
      {"on: the initial window in one segment", 65535, 0, false, 10 * mss},
      {"on, with timestamps", 65535, 0, true, 10 * (mss - 12)},
      {"on, but the device's MSS is smaller", 65535, 1000, false, 1000},
      {"on, limited to 4 segments", (v6_ ? 60u : 40u) + 4 * mss, 0, false, 4 * mss},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    ep_->SetMaxTCPPacket(tc.max_packet);
    start(Options{});
    auto c = establishWith(synWith(7, true, tc.ts, tc.device_mss ? tc.device_mss : mss));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(std::vector<uint8_t>(100000, 'L')).ok());
    auto segs = out();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].payload.size(), tc.want);
    // A loss takes back only one MSS at a time.
    clock_.Advance(std::chrono::seconds(1));
    segs = out();
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].seq, nxt_);
    EXPECT_EQ(segs[0].payload.size(), std::min<uint32_t>(tc.want, tc.device_mss ? tc.device_mss : mss - (tc.ts ? 12 : 0)));
    c.reset();
  }
}

TEST_P(TCPTest, TimestampsAreEchoedAndWrapPastTwoToThe32) {
  Seg syn = synWith(7, true, true);
  syn.tsval = 0xffffff00u;
  auto c = establishWith(syn);
  ASSERT_TRUE(c);
  ASSERT_TRUE(synack_.has_ts);
  uint32_t ours = synack_.tsval;

  // The device's clock wraps: 0x10 is newer than 0xffffff00.
  Seg s = seg(kAck | kPsh, seq_, nxt_, "one");
  s.has_ts = true;
  s.tsval = 0x10;
  clock_.Advance(std::chrono::milliseconds(250));
  inject(s);
  Seg ack = one();
  EXPECT_EQ(ack.ack, seq_ + 3);
  EXPECT_EQ(ack.tsecr, 0x10u) << "the newest timestamp is echoed";
  EXPECT_EQ(ack.tsval - ours, 250u) << "our clock ticks in milliseconds";
  seq_ += 3;

  // PAWS: a segment stamped before the wrap is an old duplicate: dropped, answered with an ACK.
  Seg old = seg(kAck | kPsh, seq_, nxt_, "old");
  old.has_ts = true;
  old.tsval = 0xfffffff0u;
  inject(old);
  Seg rej = one();
  EXPECT_EQ(rej.ack, seq_) << "nothing taken";
  EXPECT_EQ(rej.tsecr, 0x10u);

  Seg next = seg(kAck | kPsh, seq_, nxt_, "two");
  next.has_ts = true;
  next.tsval = 0x20;
  inject(next);
  EXPECT_EQ(one().ack, seq_ + 3);
  EXPECT_EQ(readN(*c, 6), "onetwo");
}

TEST_P(TCPTest, TimestampEchoTimesRetransmissions) {
  // Karn's rule takes no sample from a retransmission, but a timestamp echo says which copy
  // was answered: the round trip of the retransmitted segment sets the timer.
  auto c = establishWith(synWith(-1, false, true, 1000));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(Bytes("ping")).ok());
  ASSERT_EQ(out().size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  Seg again = one();
  ASSERT_EQ(again.payload.size(), 4u);
  clock_.Advance(std::chrono::milliseconds(300));
  Seg ack = seg(kAck, seq_, nxt_ + 4);
  ack.has_ts = true;
  ack.tsval = 5000;
  ack.tsecr = again.tsval;
  inject(ack);
  EXPECT_TRUE(out().empty());
  nxt_ += 4;

  // The handshake took no time (srtt 0); the 300 ms sample makes srtt 37.5 ms and rttvar
  // 75 ms, so the timer runs 337.5 ms (without the sample it would stay at the 200 ms floor).
  ASSERT_TRUE(c->Write(Bytes("pong")).ok());
  ASSERT_EQ(out().size(), 1u);
  clock_.Advance(std::chrono::milliseconds(337));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(one().seq, nxt_);
}

TEST_P(TCPTest, OutOfOrderDataIsSACKed) {
  struct Case {
    const char* title;
    bool ts;
    size_t blocks;  // the most SACK blocks that fit beside the other options
  };
  for (const Case& tc : {Case{"with timestamps", true, 3}, Case{"without", false, 4}}) {
    SCOPED_TRACE(tc.title);
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    start(Options{});
    auto c = establishWith(synWith(7, true, tc.ts));
    ASSERT_TRUE(c);
    auto piece = [&](int i) {
      Seg s = seg(kAck, seq_ + 100 * i, nxt_, std::string(100, static_cast<char>('a' + i)));
      s.has_ts = tc.ts;
      s.tsval = 3000 + i;
      return s;
    };
    // Pieces 1, 3, 5, 7 and 9 arrive; 0, 2, 4, 6 and 8 are missing.
    Seg a;
    for (int i : {1, 3, 5, 7, 9}) {
      inject(piece(i));
      a = one();
      EXPECT_EQ(a.ack, seq_) << "a duplicate ACK at once";
      ASSERT_FALSE(a.sacks.empty());
      EXPECT_EQ(a.sacks[0], std::make_pair(seq_ + 100 * i, seq_ + 100 * i + 100))
          << "the newest block first";
    }
    EXPECT_EQ(a.sacks.size(), tc.blocks);
    EXPECT_EQ(a.sacks[1], std::make_pair(seq_ + 700, seq_ + 800)) << "then the highest";

    // Filling the holes merges the held pieces; the last fill leaves no block.
    inject(piece(0));
    a = one();
    EXPECT_EQ(a.ack, seq_ + 200);
    for (int i : {2, 4, 6}) {
      inject(piece(i));
      a = one();
    }
    EXPECT_EQ(a.ack, seq_ + 800);
    ASSERT_EQ(a.sacks.size(), 1u);
    EXPECT_EQ(a.sacks[0], std::make_pair(seq_ + 900, seq_ + 1000));
    inject(piece(8));
    a = one();
    EXPECT_EQ(a.ack, seq_ + 1000);
    EXPECT_TRUE(a.sacks.empty());
    std::string want;
    for (int i = 0; i < 10; i++) want += std::string(100, static_cast<char>('a' + i));
    EXPECT_EQ(readN(*c, 1000), want);
    c.reset();
  }
}

TEST_P(TCPTest, DataRunningOnPastTheSameHoleIsSACKedEverySixteenSegments) {
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  auto piece = [&](int i) { return seg(kAck, seq_ + 1000 * i, nxt_, std::string(1000, 'x')); };
  auto block = [&](int from, int to) { return std::make_pair(seq_ + 1000 * from, seq_ + 1000 * to); };
  // Piece 0 is lost. The first piece past the hole is acknowledged at once.
  inject(piece(1));
  Seg a = one();
  EXPECT_EQ(a.ack, seq_);
  ASSERT_EQ(a.sacks.size(), 1u);
  // Pieces that only extend the same block: one ACK for sixteen of them.
  for (int i = 2; i <= 16; i++) {
    inject(piece(i));
    EXPECT_TRUE(out().empty()) << i;
  }
  inject(piece(17));
  a = one();
  ASSERT_FALSE(a.sacks.empty());
  EXPECT_EQ(a.sacks[0], block(1, 18));
  // Fewer wait a millisecond at most.
  inject(piece(18));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  a = one();
  ASSERT_FALSE(a.sacks.empty());
  EXPECT_EQ(a.sacks[0], block(1, 19));
  // A new hole, and the one filled, are news: acknowledged at once.
  inject(piece(20));
  a = one();
  ASSERT_FALSE(a.sacks.empty());
  EXPECT_EQ(a.sacks[0], block(20, 21));
  inject(piece(0));
  a = one();
  EXPECT_EQ(a.ack, seq_ + 19000);
  inject(piece(19));
  a = one();
  EXPECT_EQ(a.ack, seq_ + 21000);
  EXPECT_EQ(readN(*c, 21000), std::string(21000, 'x'));
}

TEST_P(TCPTest, DozensOfHolesAreAllHeld) {
  // A large window at 1% loss has many gaps at once: every piece past them is kept.
  auto c = establishWith(synWith(7, true, false));
  ASSERT_TRUE(c);
  const int kPieces = 120;
  auto piece = [&](int i) {
    return seg(kAck, seq_ + 100 * i, nxt_, std::string(100, static_cast<char>('0' + i % 64)));
  };
  for (int i = 1; i < kPieces; i += 2) inject(piece(i));
  out();
  for (int i = 0; i < kPieces; i += 2) inject(piece(i));
  Seg last;
  for (const Seg& a : out()) last = a;
  EXPECT_EQ(last.ack, seq_ + 100 * kPieces) << "nothing held was dropped";
  EXPECT_TRUE(last.sacks.empty());
  std::string want;
  for (int i = 0; i < kPieces; i++) want += std::string(100, static_cast<char>('0' + i % 64));
  EXPECT_EQ(readN(*c, want.size()), want);
}

TEST_P(TCPTest, OnlyTheHolesAreRetransmitted) {
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(10000, 'h')).ok());
  auto segs = out();
  ASSERT_EQ(segs.size(), 10u);
  // Segments 0 and 3 are lost: the device SACKs the others as they come.
  const uint32_t base = nxt_;
  auto dup = [&](std::vector<std::pair<uint32_t, uint32_t>> blocks) {
    Seg s = seg(kAck, seq_, base);
    for (auto& [l, r] : blocks) s.sacks.emplace_back(base + l, base + r);
    inject(s);
  };
  dup({{1000, 2000}});
  dup({{1000, 3000}});
  EXPECT_TRUE(out().empty());
  dup({{4000, 5000}, {1000, 3000}});
  // Three segments' worth SACKed above the first hole: recovery starts, and both holes go out
  // (the second has more than two segments SACKed above it too, once the rest arrive).
  segs = out();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, base);
  EXPECT_EQ(segs[0].payload.size(), 1000u);
  dup({{4000, 10000}, {1000, 3000}});
  segs = out();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, base + 3000);
  EXPECT_EQ(segs[0].payload.size(), 1000u);
  dup({{4000, 10000}, {1000, 3000}});
  EXPECT_TRUE(out().empty()) << "nothing SACKed is sent again";

  // The first hole's retransmission arrives: a partial ACK; then the second's.
  inject(seg(kAck, seq_, base + 3000));
  EXPECT_TRUE(out().empty());
  inject(seg(kAck, seq_, base + 10000));
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(stack_->GetStats().retransmits, 2u);

  // Recovery is over with the window at CUBIC's 70%: seven segments go at once.
  nxt_ = base + 10000;
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(20000, 'n')).ok());
  EXPECT_EQ(out().size(), 7u);
}

TEST_P(TCPTest, SACKsThatOpenTheWindowStillStartRecovery) {
  // A receiver holding data past a hole often opens its window in the same ACKs that SACK it.
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(10000, 'w')).ok());
  ASSERT_EQ(out().size(), 10u);
  const uint32_t base = nxt_;
  for (uint16_t i = 1; i <= 3; i++) {
    Seg s = seg(kAck, seq_, base, "", static_cast<uint16_t>(600 + i));
    s.sacks.emplace_back(base + 1000, base + 1000 + 1000 * i);
    inject(s);
  }
  auto segs = out();
  ASSERT_EQ(segs.size(), 1u) << "the lost segment waits for the timer";
  EXPECT_EQ(segs[0].seq, base);
  EXPECT_EQ(segs[0].payload.size(), 1000u);
}

TEST_P(TCPTest, AfterATimeoutTheGoBackSkipsSACKedDataAndReducesTheWindowOnce) {
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(10000, 't')).ok());
  ASSERT_EQ(out().size(), 10u);
  const uint32_t base = nxt_;
  // Segments 0, 1 and 5 are lost and so are the device's ACKs until the timer fires.
  clock_.Advance(std::chrono::milliseconds(200));
  Seg r = one();
  EXPECT_EQ(r.seq, base);
  // The device SACKs what it holds: no fast recovery for losses the timeout answered already,
  // and the go-back sends only the holes.
  Seg s = seg(kAck, seq_, base + 1000);
  s.sacks = {{base + 2000, base + 5000}, {base + 6000, base + 10000}};
  inject(s);
  std::vector<Seg> got = out();
  ASSERT_EQ(got.size(), 2u) << "slow start from one segment: two now, the two holes";
  EXPECT_EQ(got[0].seq, base + 1000);
  EXPECT_EQ(got[1].seq, base + 5000);
  EXPECT_EQ(got[1].payload.size(), 1000u);
  inject(seg(kAck, seq_, base + 10000));
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(stack_->GetStats().retransmits, 3u);
}

TEST_P(TCPTest, ALostRetransmissionGoesAgainWithoutTheTimer) {
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(10000, 'r')).ok());
  ASSERT_EQ(out().size(), 10u);
  const uint32_t base = nxt_;
  auto sack = [&](uint32_t right) {
    Seg s = seg(kAck, seq_, base);
    s.sacks.emplace_back(base + 1000, base + right);
    inject(s);
  };
  sack(2000);
  sack(3000);
  sack(4000);
  auto segs = out();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, base);
  // More data goes out as the rest of the window is SACKed.
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(5000, 'n')).ok());
  for (uint32_t r = 5000; r <= 10000; r += 1000) sack(r);
  segs = out();
  ASSERT_FALSE(segs.empty());
  for (const Seg& s : segs) EXPECT_GE(s.seq, base + 10000) << "only new data";
  // Data sent after the retransmission arrives while it does not: it was lost too.
  sack(11000);
  sack(12000);
  EXPECT_TRUE(out().empty()) << "two segments' worth may still be reordering";
  sack(13000);
  segs = out();
  ASSERT_GE(segs.size(), 1u);
  EXPECT_EQ(segs[0].seq, base);
  EXPECT_EQ(segs[0].payload.size(), 1000u);
  inject(seg(kAck, seq_, base + 15000));
  out();
  EXPECT_EQ(stack_->GetStats().retransmits, 2u);
}

TEST_P(TCPTest, AQuietFlightIsProbedLongBeforeTheTimer) {
  auto c = establishWith(synWith(7, true, false, 1000));
  ASSERT_TRUE(c);
  const uint32_t base = nxt_;
  // Nothing heard of three segments: after two round trips (10 ms at least) the last goes again
  // to draw the device's SACK blocks.
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(3000, 'p')).ok());
  ASSERT_EQ(out().size(), 3u);
  clock_.Advance(std::chrono::milliseconds(9));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  Seg probe = one();
  EXPECT_EQ(probe.seq, base + 2000);
  EXPECT_EQ(probe.payload.size(), 1000u);
  // The answer: the first segment is missing, too little SACKed for three duplicates. Another
  // quiet spell marks it lost, and it goes again well before the 200 ms timer.
  Seg s = seg(kAck, seq_, base);
  s.sacks.emplace_back(base + 1000, base + 3000);
  inject(s);
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(10));
  Seg r = one();
  EXPECT_EQ(r.seq, base);
  EXPECT_EQ(r.payload.size(), 1000u);
  inject(seg(kAck, seq_, base + 3000));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(out().empty()) << "all acknowledged: no probe, no timer";
  EXPECT_EQ(stack_->GetStats().retransmits, 2u);
}

TEST_P(TCPTest, CubicReducesTheWindowTo70Percent) {
  // Without SACK: three duplicate ACKs, NewReno's recovery, then CUBIC's reduction.
  auto c = establish(1000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(10000, 'c')).ok());
  ASSERT_EQ(out().size(), 10u);
  for (int i = 0; i < 3; i++) inject(seg(kAck, seq_, nxt_));
  Seg fast = one();
  EXPECT_EQ(fast.seq, nxt_);
  inject(seg(kAck, seq_, nxt_ + 10000));
  EXPECT_TRUE(out().empty());
  nxt_ += 10000;
  ASSERT_TRUE(c->Write(std::vector<uint8_t>(20000, 'c')).ok());
  EXPECT_EQ(out().size(), 7u) << "NewReno would halve to five";
}

TEST_P(TCPTest, AcksAreDelayedUpToTwoSegments) {
  auto c = establishWith(synWith(7, true, false, 1460));
  ASSERT_TRUE(c);
  // The device's segments are 1400 bytes: that is what a full segment is from then on.
  std::string full(1400, 'f');
  inject(seg(kAck, seq_, nxt_, full));
  EXPECT_TRUE(out().empty()) << "one segment waits for the next";
  inject(seg(kAck, seq_ + 1400, nxt_, full));
  EXPECT_EQ(one().ack, seq_ + 2800) << "the second brings the ACK";
  inject(seg(kAck, seq_ + 2800, nxt_, full));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(39));
  EXPECT_TRUE(out().empty());
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(one().ack, seq_ + 4200) << "or the delayed-ACK timer";
  inject(seg(kAck | kPsh, seq_ + 4200, nxt_, "p"));
  EXPECT_EQ(one().ack, seq_ + 4201) << "a push is answered at once";
  EXPECT_EQ(readN(*c, 4201).size(), 4201u);
}


// A device read's packets handed over together are answered together: in-order data with one
// ACK at the batch's end, while a new gap is still told at once (the device's loss detection
// waits for it), and the last ACK says what the batch left held. A packet that is not IP on
// the way changes nothing for the rest.
TEST_P(TCPTest, ABatchOfSegmentsIsAnsweredTogether) {
  struct Case {
    const char* title;
    std::vector<int> pieces;  // which 1400-byte pieces arrive, in this order
    size_t acks;              // ACKs the batch brings
    uint32_t acked;           // pieces the last one acknowledges
    int held;                 // the first piece of its SACK block, or -1 for none
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1, 2, 3, 4, 5, 6, 7}, 1, 8, -1},
      {"a gap the batch fills", {0, 2, 1, 3}, 2, 4, -1},
      {"a gap left open", {0, 1, 3}, 1, 2, 3},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.title);
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    start(Options{});
    auto c = establishWith(synWith(7, true, false, 1460));
    ASSERT_TRUE(c);
    std::vector<std::vector<uint8_t>> pkts;
    for (int i : tc.pieces) {
      pkts.push_back(BuildTCP(
          seg(kAck, seq_ + 1400 * i, nxt_, std::string(1400, static_cast<char>('a' + i)))));
      if (i == tc.pieces[1]) pkts.push_back({0x50, 0, 0, 0});  // neither IPv4 nor IPv6
    }
    std::vector<std::span<const uint8_t>> batch(pkts.begin(), pkts.end());
    ep_->InjectInboundBatch(batch);
    std::vector<Seg> acks = out();
    ASSERT_EQ(acks.size(), tc.acks);
    const Seg& a = acks.back();
    EXPECT_EQ(a.ack, seq_ + 1400 * tc.acked);
    if (tc.held < 0) {
      EXPECT_TRUE(a.sacks.empty());
    } else {
      ASSERT_EQ(a.sacks.size(), 1u);
      EXPECT_EQ(a.sacks[0].first, seq_ + 1400 * tc.held);
    }
    std::string want;
    for (uint32_t i = 0; i < tc.acked; i++) want += std::string(1400, static_cast<char>('a' + i));
    EXPECT_EQ(readN(*c, want.size()), want);
    EXPECT_EQ(stack_->GetStats().malformed, 1u);
  }
}

// A segment whose checksum is wrong is dropped, unless the endpoint's device is one whose
// checksums are taken as right (this machine's own TUN); everything else is checked as before.
TEST_P(TCPTest, ChecksumsAreCheckedUnlessTheDeviceIsTrusted) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "checked");
    TearDown();
    ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
    ep_->SetTrustedChecksums(trusted);
    start(Options{});
    auto c = establish();
    ASSERT_TRUE(c);
    std::vector<uint8_t> p = BuildTCP(seg(kAck | kPsh, seq_, nxt_, "data"));
    p[(v6_ ? 40 : 20) + 16] ^= 0x5a;  // the TCP checksum
    inject(p);
    std::vector<Seg> acks = out();
    EXPECT_EQ(stack_->GetStats().malformed, trusted ? 0u : 1u);
    if (trusted) {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].ack, seq_ + 4);
      EXPECT_EQ(readN(*c, 4), "data");
    } else {
      EXPECT_TRUE(acks.empty());
    }
  }
}

// A reader and a writer that wait in the stack are woken by the turn that brings their data or
// their room, whichever thread runs it: the test's own as it injects, the reader's and the
// writer's as they take data and add it, or the owner. Both directions at once, each byte
// checked, through a send buffer that holds a few segments.
TEST_P(TCPTest, WaitingReaderAndWriterWakeForEachSegmentAndAck) {
  TearDown();
  ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
  Options o;
  o.send_buffer = 4096;
  start(o);
  auto c = establish(1000);
  ASSERT_TRUE(c);
  constexpr size_t kEach = 48 * 1024;
  std::string down(kEach, 0), up(kEach, 0);
  for (size_t i = 0; i < kEach; i++) {
    down[i] = static_cast<char>('a' + i % 23);
    up[i] = static_cast<char>('A' + i % 19);
  }
  // Both are waiting before the first byte comes.
  auto reader = std::async(std::launch::async, [&] { return readN(*c, kEach); });
  auto writer = std::async(std::launch::async, [&] { return c->Write(Bytes(up)).ok(); });
  std::string got;
  size_t fed = 0;
  for (int round = 0; round < 20000 && (fed < kEach || got.size() < kEach); round++) {
    if (fed < kEach) {
      const size_t n = std::min<size_t>(1000, kEach - fed);
      inject(seg(kAck, seq_, nxt_, std::string_view(down).substr(fed, n)));
      seq_ += static_cast<uint32_t>(n);
      fed += n;
    }
    bool more = false;
    for (const Seg& s : out()) {
      if (s.payload.empty()) continue;  // the stack's acknowledgements of the device's data
      ASSERT_EQ(s.seq, nxt_) << "nothing is lost here, so nothing is sent twice";
      got += Text(s.payload);
      nxt_ += static_cast<uint32_t>(s.payload.size());
      more = true;
    }
    if (more) inject(seg(kAck, seq_, nxt_));
  }
  // A wake-up that went missing leaves a side waiting for good: closing ends it, and the checks
  // below fail (the wait only keeps such a fault from hanging the test; it times nothing).
  if (reader.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      writer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    ADD_FAILURE() << "a reader or writer was never woken";
    c->Close();
  }
  const std::string read = reader.get();
  EXPECT_EQ(read.size(), kEach);
  EXPECT_TRUE(read == down) << "the device's bytes arrived changed";
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got.size(), kEach);
  EXPECT_TRUE(got == up) << "the stack's bytes arrived changed";
}

// An inline handler keeps its requests and answers them later from another thread; the stack
// sends nothing for a request until then, also when the device sends its SYN again.
TEST_P(TCPTest, AnInlineHandlerAnswersLaterFromAnyThread) {
  base::Chan<TCPRequest> got(8);
  std::atomic<int> calls{0};
  std::thread::id on;
  stack_->SetTCPHandler(
      [&](TCPRequest& r) {
        calls++;
        on = std::this_thread::get_id();
        got.Send(r);
      },
      8, HandlerMode::kInline);
  inject(seg(kSyn, isn_, 0));
  auto req = got.Recv();
  ASSERT_TRUE(req);
  EXPECT_EQ(on, std::this_thread::get_id()) << "not called in the injecting thread's turn";
  inject(seg(kSyn, isn_, 0));  // the device's retransmission
  EXPECT_TRUE(out().empty());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(stack_->GetStats().handler_threads, 0u);

  std::unique_ptr<TCPConn> c;
  std::thread([&] {
    auto a = req->Accept();
    ASSERT_TRUE(a.ok());
    c = std::move(*a);
  }).join();
  Seg sa = one();
  EXPECT_EQ(sa.flags, kSyn | kAck);
  EXPECT_EQ(sa.ack, isn_ + 1);
  EXPECT_FALSE(req->Accept().ok()) << "answered twice";

  // A second flow, refused from another thread: a reset.
  dev_ = AddrPort(dev_.addr(), 40001);
  inject(seg(kSyn, isn_, 0));
  auto req2 = got.Recv();
  ASSERT_TRUE(req2);
  std::thread([&] { req2->Refuse(); }).join();
  Seg rst = one();
  EXPECT_EQ(rst.flags, kRst | kAck);
  EXPECT_EQ(rst.ack, isn_ + 1);
}

// The forms that never wait, with the notify function an event loop watches them by: it is
// told of data, of room in a full send buffer, of the FIN and of a reset, and TryRead and
// TryWrite then go on where they stopped.
TEST_P(TCPTest, NotifyTellsOfDataRoomFinAndReset) {
  TearDown();
  ep_ = std::make_shared<QueueEndpoint>(1024, 1500);
  Options o;
  o.send_buffer = 4096;
  start(o);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "ended by a reset" : "ended by a FIN");
    dev_ = AddrPort(dev_.addr(), reset ? 40001 : 40000);
    auto c = establish(1000);
    ASSERT_TRUE(c);
    std::atomic<int> told{0};
    c->SetNotify([&] { told++; });
    std::vector<uint8_t> buf(8192);
    auto r = c->TryRead(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);

    inject(seg(kAck | kPsh, seq_, nxt_, "hello"));
    seq_ += 5;
    (void)out();
    EXPECT_EQ(told.load(), 1);
    r = c->TryRead(buf);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Text(std::span(buf).first(*r)), "hello");

    // More than the send buffer takes: the rest once the device acknowledges.
    const std::vector<uint8_t> big(6000, 'x');
    auto w = c->TryWrite(big);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, 4096u);
    const int before = told.load();
    uint32_t sent = 0;
    for (const Seg& s : out()) sent += static_cast<uint32_t>(s.payload.size());
    nxt_ += sent;
    inject(seg(kAck, seq_, nxt_));
    (void)out();
    EXPECT_GT(told.load(), before) << "not told of the room";
    w = c->TryWrite(std::span(big).subspan(*w));
    ASSERT_TRUE(w.ok());
    EXPECT_GT(*w, 0u);

    r = c->TryRead(buf);  // watching the reading side again
    ASSERT_TRUE(r.ok());
    const int quiet = told.load();
    inject(seg(reset ? kRst : (kFin | kAck), seq_, nxt_));
    (void)out();
    EXPECT_GT(told.load(), quiet) << "not told of the end";
    r = c->TryRead(buf);
    ASSERT_FALSE(r.ok());
    if (reset) {
      EXPECT_TRUE(base::IsErrno(r.error(), ECONNRESET)) << r.error().text();
    } else {
      EXPECT_TRUE(base::Is(r.error(), base::ErrEOF)) << r.error().text();
    }
    c->SetNotify(nullptr);
    c->Close();
    (void)out();
  }
}

// FIN-WAIT-2 with the reader still waiting for the device: a device that has gone away (its
// reset after a close with SO_LINGER 0 was lost on the way) sends nothing more, so the stack
// probes it once it falls quiet. What answers a probe decides: a reset ends the read with the
// reset, an ACK keeps the connection, and nothing at all ends it as timed out.
class FinWait2Test : public TCPTest {
 protected:
  using readResult = std::pair<std::string, base::Error>;

  // The outside server closed at once: the relay half-closes, the device acknowledges, and
  // the relay's read side waits, as it does in the relay. Then the first probe, the device's
  // reset having been lost.
  void SetUp() override {
    TCPTest::SetUp();
    c_ = establish();
    ASSERT_TRUE(c_);
    ASSERT_FALSE(c_->CloseWrite());
    Seg fin = one();
    ASSERT_TRUE(fin.flags & kFin);
    fin_seq_ = fin.seq;
    inject(seg(kAck, seq_, fin_seq_ + 1));
    EXPECT_TRUE(out().empty());
    read_ = std::async(std::launch::async, [c = c_.get()] {
      std::vector<uint8_t> buf(16);
      std::string got;
      for (;;) {
        auto n = c->Read(buf);
        if (!n.ok()) return readResult(got, n.error());
        got += Text(std::span(buf).first(*n));
      }
    });
    expectProbe();
  }

  void TearDown() override {
    if (read_.valid() && read_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Still blocked: end the read so that the test fails instead of hanging.
      c_->Close();
      read_.wait();
    }
    TCPTest::TearDown();
  }

  void expectProbe() {
    // Timers that have nothing to do (the FIN's retransmission) may come first.
    std::vector<Seg> segs;
    for (int i = 0; i < 4 && segs.empty(); i++) {
      ASSERT_TRUE(clock_.AdvanceToNext()) << "no probe is due";
      segs = out();
    }
    ASSERT_EQ(segs.size(), 1u);
    Seg probe = segs[0];
    EXPECT_EQ(probe.flags, kAck);
    EXPECT_EQ(probe.seq, fin_seq_) << "a probe sits just below the device's window";
    EXPECT_EQ(probe.ack, seq_);
    EXPECT_TRUE(probe.payload.empty());
  }

  readResult readEnd() {
    if (read_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      return {};
    }
    return read_.get();
  }

  std::unique_ptr<TCPConn> c_;
  uint32_t fin_seq_ = 0;
  std::future<readResult> read_;
};

INSTANTIATE_TEST_SUITE_P(Families, FinWait2Test, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(FinWait2Test, ResetAnswerEndsTheRead) {
  // The first probe is lost as well; the next draws the reset a closed port answers with.
  expectProbe();
  inject(seg(kRst, seq_, 0));
  EXPECT_TRUE(out().empty());
  EXPECT_TRUE(base::IsErrno(readEnd().second, ECONNRESET));
}

TEST_P(FinWait2Test, LiveDeviceKeepsTheConnection) {
  // Each answer starts the quiet period over, however many probes it takes.
  for (int i = 0; i < 20; i++) {
    inject(seg(kAck, seq_, fin_seq_ + 1));
    EXPECT_TRUE(out().empty());
    expectProbe();
  }
  inject(seg(kAck | kFin, seq_, fin_seq_ + 1, "late"));
  EXPECT_EQ(one().ack, seq_ + 5);
  auto [got, err] = readEnd();
  EXPECT_EQ(got, "late");
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.text();
}

TEST_P(FinWait2Test, UnansweredProbesTimeOut) {
  Seg last;
  for (int i = 0; i < 30 && clock_.AdvanceToNext(); i++) {
    for (Seg& s : out()) last = s;
  }
  EXPECT_TRUE(last.flags & kRst) << "the stack gives up with a reset";
  EXPECT_TRUE(base::IsErrno(readEnd().second, ETIMEDOUT));
}

}  // namespace
}  // namespace skiffgate::direct::netstack
