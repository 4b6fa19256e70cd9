// Interfaces, routes, the queue endpoint, the IP layer's checks, and UDP flows.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/stack_internal.h"
#include "direct/netstack/testing/packets.h"

namespace skiffgate::direct::netstack {
namespace {

using namespace testing;  // NOLINT: the packet helpers
using base::AddrPort;
using base::MustParseAddr;

// The calls return an error that converts to true when it is set, so ASSERT_FALSE here and below
// means the call succeeded and EXPECT_TRUE that it was refused.
TEST(StackTest, InterfacesByNumberAndName) {
  Stack st;
  auto a = std::make_shared<QueueEndpoint>(8, 1500);
  auto b = std::make_shared<QueueEndpoint>(8, 1500);
  ASSERT_FALSE(st.CreateNIC(1, "direct1", a));
  EXPECT_EQ(st.NICName(1), "direct1");
  EXPECT_TRUE(st.CreateNIC(1, "direct2", b)) << "duplicate number";
  EXPECT_TRUE(st.CreateNIC(2, "direct1", b)) << "duplicate name";
  EXPECT_TRUE(st.CreateNIC(2, "direct2", a)) << "endpoint already attached";
  // The same number and name as the refused call above, now with a free endpoint: a refused
  // CreateNIC must leave neither the number nor the name taken.
  ASSERT_FALSE(st.CreateNIC(2, "direct2", b));
  EXPECT_TRUE(st.AddRoute(base::MustParsePrefix("10.0.0.1/32"), 9)) << "no such NIC";
  ASSERT_FALSE(st.RemoveNIC(1));
  EXPECT_TRUE(st.RemoveNIC(1));
  // An unknown number gives an empty name rather than an error.
  EXPECT_EQ(st.NICName(1), "");
  // The endpoint is free again.
  EXPECT_FALSE(st.CreateNIC(3, "direct3", a));
}

TEST(StackTest, QueueEndpointDropsWhenFullAndEndsOnCancel) {
  // Only the stack writes outbound; through a UDP flow we fill a two-entry queue.
  Stack st;
  // Room for two packets, with an MTU of 1500.
  auto ep = std::make_shared<QueueEndpoint>(2, 1500);
  ASSERT_FALSE(st.CreateNIC(1, "direct1", ep));
  ASSERT_FALSE(st.SetPromiscuousMode(1, true));
  ASSERT_FALSE(st.SetSpoofing(1, true));
  ASSERT_FALSE(st.AddRoute(base::MustParsePrefix("10.0.0.2/32"), 1));
  std::unique_ptr<UDPConn> conn;
  st.SetUDPHandler([&](UDPRequest& r) {
    auto c = r.CreateEndpoint();
    if (c.ok()) conn = std::move(*c);
    return c.ok();
  });
  AddrPort dev(MustParseAddr("10.0.0.2"), 5000), dst(MustParseAddr("192.0.2.1"), 53);
  ep->InjectInbound(NetProto::kIPv4, BuildUDP(dev, dst, Bytes("q")));
  // The handler runs on the stack's owner thread. Settle waits until the injected packet has been
  // handled, so conn may be read here without a lock.
  st.Settle();
  ASSERT_TRUE(conn);
  // The third write succeeds as well, although its packet finds the queue full: as usual for UDP,
  // the loss shows in the endpoint's drop count and not in the writer's result.
  for (int i = 0; i < 3; i++) ASSERT_TRUE(conn->Write(Bytes("a")).ok());
  EXPECT_EQ(ep->Queued(), 2u);
  EXPECT_EQ(ep->Dropped(), 1u);

  std::vector<uint8_t> small(10);
  // Each queued packet is 20 + 8 + 1 = 29 bytes, too long for 10. The failed read still uses its
  // packet up: with the good read below, both are gone, and the read under ctx finds an empty
  // queue to wait on.
  EXPECT_FALSE(ep->ReadOutbound(base::Background(), small).ok()) << "short buffer";
  std::vector<uint8_t> buf(1500);
  EXPECT_TRUE(ep->ReadOutbound(base::Background(), buf).ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_TRUE(base::Is(ep->ReadOutbound(ctx, buf).error(), base::ErrCanceled));
  t.join();
  // A closed endpoint reports ErrClosed, distinct from the ErrCanceled of a reader whose context
  // ended.
  ep->Close();
  EXPECT_TRUE(base::Is(ep->ReadOutbound(base::Background(), buf).error(), base::ErrClosed));
}

TEST(StackTest, QueueEndpointBatchReadTakesPacketsInOrderAndCirculatesBuffers) {
  Stack st;
  auto ep = std::make_shared<QueueEndpoint>(8, 1500);
  ASSERT_FALSE(st.CreateNIC(1, "direct1", ep));
  ASSERT_FALSE(st.SetPromiscuousMode(1, true));
  ASSERT_FALSE(st.SetSpoofing(1, true));
  ASSERT_FALSE(st.AddRoute(base::MustParsePrefix("10.0.0.2/32"), 1));
  std::unique_ptr<UDPConn> conn;
  st.SetUDPHandler([&](UDPRequest& r) {
    auto c = r.CreateEndpoint();
    if (c.ok()) conn = std::move(*c);
    return c.ok();
  });
  AddrPort dev(MustParseAddr("10.0.0.2"), 5000), dst(MustParseAddr("192.0.2.1"), 53);
  ep->InjectInbound(NetProto::kIPv4, BuildUDP(dev, dst, Bytes("q")));
  st.Settle();
  ASSERT_TRUE(conn);
  for (std::string p : {"one", "two", "three"}) ASSERT_TRUE(conn->Write(Bytes(p)).ok());

  // Two buffers: the first two packets, then the third; a packet's vector is exactly its size.
  std::vector<std::vector<uint8_t>> bufs(2);
  // Reserving gives each vector storage of its own, so the address kept below is a real one to
  // compare with after the read.
  for (auto& b : bufs) b.reserve(1500);
  const uint8_t* mine = bufs[0].data();
  auto n = ep->ReadOutboundBatch(base::Background(), bufs);
  ASSERT_TRUE(n.ok());
  // Three packets are queued; the batch is bounded by the number of vectors passed in.
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(bufs[0].size(), 20u + 8u + 3u);
  EXPECT_EQ(Text(std::span(bufs[0]).subspan(28)), "one");
  EXPECT_EQ(Text(std::span(bufs[1]).subspan(28)), "two");
  EXPECT_NE(bufs[0].data(), mine) << "the queue's buffer, not a copy into ours";
  n = ep->ReadOutboundBatch(base::Background(), bufs);
  ASSERT_TRUE(n.ok());
  // One packet for two vectors: the call returns with what is there instead of waiting to fill the
  // batch, and only the first *n vectors count.
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Text(std::span(bufs[0]).subspan(28)), "three");

  // A reader waiting on an empty queue wakes for the next packet, and ends at close.
  std::thread writer([&] {
    // The delay gives the main thread time to be waiting in ReadOutboundBatch before the packet
    // comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)conn->Write(Bytes("four"));
  });
  n = ep->ReadOutboundBatch(base::Background(), bufs);
  writer.join();
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(Text(std::span(bufs[0]).subspan(28)), "four");
  ep->Close();
  EXPECT_TRUE(base::Is(ep->ReadOutboundBatch(base::Background(), bufs).error(), base::ErrClosed));
}

TEST(StackTest, QueueEndpointWithWriterWritesEveryPacketInOrder) {
  // A queue of four: bursts longer than it from the owner and from other threads are written
  // as they grow, none dropped; Close waits for a write in progress.
  Stack st;
  auto ep = std::make_shared<QueueEndpoint>(4, 1500);
  std::mutex mu;
  std::vector<std::string> written;  // guarded by mu
  // Once block is set, the writer callback stops inside: entered tells the test it is there, and
  // release lets it go on. Until then packets pass straight through.
  base::Event block, entered, release;
  std::atomic<bool> inside{false};
  ep->SetWriter([&](std::span<const uint8_t> pkt) {
    if (block.IsSet()) {
      inside = true;
      entered.Set();
      release.Wait();
      inside = false;
    }
    // The callback can run on the owner thread and on threads that call Write, hence the lock.
    std::lock_guard lock(mu);
    // Byte 9 of the IPv4 header is the protocol, 1 for ICMP. Otherwise the payload starts after 20
    // bytes of IPv4 and 8 of UDP header.
    written.push_back(pkt[9] == 1 ? "icmp" : Text(pkt.subspan(28)));
  });
  ASSERT_FALSE(st.CreateNIC(1, "direct1", ep));
  ASSERT_FALSE(st.SetPromiscuousMode(1, true));
  ASSERT_FALSE(st.SetSpoofing(1, true));
  ASSERT_FALSE(st.AddRoute(base::MustParsePrefix("10.0.0.2/32"), 1));
  std::unique_ptr<UDPConn> conn;
  st.SetUDPHandler([&](UDPRequest& r) {
    // Refusing the other ports is what makes the stack answer with the port unreachable packets
    // expected below.
    if (r.ID().dst.port() != 53) return false;
    auto c = r.CreateEndpoint();
    if (c.ok()) conn = std::move(*c);
    return c.ok();
  });
  AddrPort dev(MustParseAddr("10.0.0.2"), 5000), dst(MustParseAddr("192.0.2.1"), 53);
  ep->InjectInbound(NetProto::kIPv4, BuildUDP(dev, dst, Bytes("q")));
  st.Settle();
  ASSERT_TRUE(conn);

  std::vector<std::string> want;
  // Ten packets for a queue of four: if they were written out only after the loop, six would be
  // lost.
  for (int i = 0; i < 10; i++) {
    want.push_back("d" + std::to_string(i));
    ASSERT_TRUE(conn->Write(Bytes(want.back())).ok());
  }
  // The owner's own packets: port unreachable for six flows nobody takes.
  for (uint16_t port = 1; port <= 6; port++) {
    ep->InjectInbound(NetProto::kIPv4,
                      BuildUDP(dev, AddrPort(dst.addr(), port), Bytes("x")));
    want.push_back("icmp");
  }
  // Packets the owner produces are flushed at the end of its turn at the latest, so the comparison
  // has to wait for Settle.
  st.Settle();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(written, want);
  }
  EXPECT_EQ(ep->Dropped(), 0u);
  EXPECT_EQ(ep->Queued(), 0u);

  block.Set();
  std::thread writer([&] { (void)conn->Write(Bytes("late")); });
  // Close must start only once the callback is running; otherwise it could return at once and the
  // test would prove nothing.
  entered.Wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ep->Close();
    closed = true;
    EXPECT_FALSE(inside.load()) << "Close returned while the writer was inside";
  });
  // Gives a Close that does not wait the time to return, which the next check would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  release.Set();
  closer.join();
  writer.join();
  // Nothing is written after Close.
  (void)conn->Write(Bytes("after"));
  st.Settle();
  std::lock_guard lock(mu);
  // A packet written after Close would have been recorded behind "late", since release stays set
  // and no longer holds the callback.
  EXPECT_EQ(written.back(), "late");
}

// The UDP side, for both families.
class UDPTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    v6_ = GetParam();
    dev_ = AddrPort(MustParseAddr(v6_ ? "fd00::2" : "10.0.0.2"), 5353);
    dst_ = AddrPort(MustParseAddr(v6_ ? "2001:db8::53" : "192.0.2.53"), 53);
    ASSERT_FALSE(stack_.CreateNIC(1, "direct1", ep_));
    ASSERT_FALSE(stack_.SetPromiscuousMode(1, true));
    ASSERT_FALSE(stack_.SetSpoofing(1, true));
    // A full-length prefix, so the route covers the device's address alone.
    ASSERT_FALSE(stack_.AddRoute(base::Prefix(dev_.addr(), v6_ ? 128 : 32), 1));
    stack_.SetUDPHandler([this](UDPRequest& r) {
      // Noted before the take_ check, so firsts_ counts handler calls for refused flows too.
      firsts_.push_back(Text(r.Payload()));
      if (!take_) return false;
      auto c = r.CreateEndpoint();
      if (!c.ok()) return false;
      conns_.push_back(std::move(*c));
      return true;
    });
  }
  void inject(std::vector<uint8_t> pkt) {
    ep_->InjectInbound(v6_ ? NetProto::kIPv6 : NetProto::kIPv4, pkt);
  }
  // Settles first, so that all replies to earlier injections are queued, then drains the queue.
  // Queued is checked before each read because ReadOutbound with a background context would wait
  // forever on an empty queue.
  std::vector<std::vector<uint8_t>> out() {
    stack_.Settle();
    std::vector<std::vector<uint8_t>> pkts;
    std::vector<uint8_t> buf(ep_->MTU());
    while (ep_->Queued() > 0) {
      auto n = ep_->ReadOutbound(base::Background(), buf);
      if (!n.ok()) break;
      pkts.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    return pkts;
  }

  // The order of these members matters: stack_ holds a pointer to clock_, so the clock must be
  // built before it and destroyed after it. conns_ comes later and is destroyed before the stack.
  base::FakeClock clock_;
  std::shared_ptr<QueueEndpoint> ep_ = std::make_shared<QueueEndpoint>(64, 1280);
  Stack stack_{Options{&clock_, 0, 0}};
  bool v6_ = false;
  bool take_ = true;
  AddrPort dev_, dst_;
  std::vector<std::string> firsts_;  // touched by the handler on the owner thread, read after Settle
  std::vector<std::unique_ptr<UDPConn>> conns_;
};

INSTANTIATE_TEST_SUITE_P(Families, UDPTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST_P(UDPTest, FirstDatagramOpensAFlowThatCarriesBothWays) {
  inject(BuildUDP(dev_, dst_, Bytes("query1")));
  inject(BuildUDP(dev_, dst_, Bytes("query2")));
  stack_.Settle();
  // The second datagram matches the flow the first one opened and goes to its queue, without
  // another handler call.
  ASSERT_EQ(firsts_.size(), 1u) << "one handler call per flow";
  ASSERT_EQ(conns_.size(), 1u);
  UDPConn& c = *conns_[0];
  EXPECT_EQ(c.ID().src, dev_);
  EXPECT_EQ(c.ID().dst, dst_);
  std::vector<uint8_t> buf(64);
  // The handler has already looked at "query1" through Payload; that does not take it from the
  // connection, which still delivers it first.
  for (const char* want : {"query1", "query2"}) {
    auto n = c.Read(buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(Text(std::span(buf).first(*n)), want);
  }

  ASSERT_TRUE(c.Write(Bytes("answer")).ok());
  auto pkts = out();
  ASSERT_EQ(pkts.size(), 1u);
  Datagram d;
  ASSERT_TRUE(ParseUDP(pkts[0], d));
  // The reply swaps the flow's ends: it comes from the address the device wrote to.
  EXPECT_EQ(d.src, dst_);
  EXPECT_EQ(d.dst, dev_);
  EXPECT_EQ(Text(d.payload), "answer");

  // Once closed, the next datagram is a new flow.
  ASSERT_FALSE(c.Close());
  EXPECT_TRUE(base::Is(c.Read(buf).error(), base::ErrClosed));
  inject(BuildUDP(dev_, dst_, Bytes("query3")));
  stack_.Settle();
  EXPECT_EQ(firsts_.size(), 2u);
}

TEST_P(UDPTest, FlowNotTakenIsPortUnreachable) {
  take_ = false;
  auto q = BuildUDP(dev_, dst_, Bytes("nobody"));
  inject(q);
  auto pkts = out();
  ASSERT_EQ(pkts.size(), 1u);
  base::Addr src, dst;
  std::span<const uint8_t> msg;
  ASSERT_TRUE(packet::ICMP(pkts[0], src, dst, msg));
  EXPECT_EQ(src, dst_.addr());
  EXPECT_EQ(dst, dev_.addr());
  // Port unreachable is type 3, code 3 in ICMPv4 and type 1, code 4 in ICMPv6.
  EXPECT_EQ(msg[0], v6_ ? 1 : 3);
  EXPECT_EQ(msg[1], v6_ ? 4 : 3);
  // The original packet follows the 8-byte header.
  ASSERT_EQ(msg.size(), 8 + q.size());
  EXPECT_TRUE(std::equal(q.begin(), q.end(), msg.begin() + 8));
}

TEST_P(UDPTest, LargeDatagramLeavesInFragments) {
  inject(BuildUDP(dev_, dst_, Bytes("q")));
  stack_.Settle();
  ASSERT_EQ(conns_.size(), 1u);
  std::vector<uint8_t> big(4000);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(conns_[0]->Write(big).ok());
  auto pkts = out();
  // With the UDP header there are 4008 bytes to send. An MTU of 1280 leaves 1256 per IPv4 fragment
  // (1260 rounded down to a multiple of 8) and 1232 per IPv6 fragment, so both need four.
  ASSERT_GE(pkts.size(), 4u);
  // Reassemble by offset and check the UDP header and checksum over the whole datagram.
  std::map<size_t, std::vector<uint8_t>> parts;
  bool last_seen = false;
  for (const auto& p : pkts) {
    EXPECT_LE(p.size(), 1280u);
    size_t off;
    bool more;
    std::span<const uint8_t> data;
    if (v6_) {
      // Next header 44 announces a fragment header, which sits at bytes 40 to 47; its offset field
      // is at 42.
      ASSERT_EQ(p[6], 44);
      uint16_t fo = base::LoadU16(&p[42]);
      // The upper 13 bits count units of 8 bytes. Being already shifted left by 3, they give the
      // byte offset once the low bits are masked off; bit 0 says more fragments follow.
      off = fo & 0xfff8;
      more = fo & 1;
      data = std::span(p).subspan(48);
    } else {
      EXPECT_EQ(packet::Checksum(std::span(p).first(20)), 0);
      uint16_t fo = base::LoadU16(&p[6]);
      // IPv4 keeps the offset in the low 13 bits, so it must be multiplied: 0x209d gives 157 * 8 =
      // 1256, with the more-fragments bit 0x2000 set.
      off = size_t{fo & 0x1fffu} * 8;
      more = fo & 0x2000;
      data = std::span(p).subspan(20);
    }
    if (!more) last_seen = true;
    parts[off].assign(data.begin(), data.end());
  }
  EXPECT_TRUE(last_seen);
  std::vector<uint8_t> whole;
  for (const auto& [off, d] : parts) {
    // The map iterates by offset, so each part must start exactly where the previous one ended; a
    // gap or an overlap fails here.
    ASSERT_EQ(off, whole.size());
    whole.insert(whole.end(), d.begin(), d.end());
  }
  ASSERT_EQ(whole.size(), 8 + big.size());
  // The checksum covers the whole datagram, not each fragment. Summed with its own stored field
  // and the pseudo-header, it comes to 0.
  EXPECT_EQ(packet::Checksum(whole, packet::PseudoHeaderSum(dst_.addr(), dev_.addr(), 17,
                                                            static_cast<uint32_t>(whole.size()))),
            0);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), whole.begin() + 8));

  // The UDP length field has 16 bits, so 70000 bytes cannot be sent even in fragments.
  EXPECT_TRUE(base::IsErrno(conns_[0]->Write(std::vector<uint8_t>(70000)).error(), EMSGSIZE));
}

TEST_P(UDPTest, ReadDeadlineAndInterfaceRemoval) {
  inject(BuildUDP(dev_, dst_, Bytes("q")));
  stack_.Settle();
  ASSERT_EQ(conns_.size(), 1u);
  UDPConn& c = *conns_[0];
  std::vector<uint8_t> buf(8);
  // Takes the datagram that opened the flow, so the reads below have nothing to return and must
  // wait.
  ASSERT_TRUE(c.Read(buf).ok());
  c.SetReadDeadline(clock_.Now() + std::chrono::seconds(10));
  size_t armed = clock_.ArmedTimers();
  base::Error err;
  std::thread r([&] { err = c.Read(buf).error(); });
  // One timer more than before means the reader has armed its deadline; only then is the clock
  // moved, exactly to the deadline.
  ASSERT_TRUE(clock_.WaitForTimers(armed + 1));
  clock_.Advance(std::chrono::seconds(10));
  r.join();
  EXPECT_TRUE(base::Is(err, base::ErrTimeout));

  // A zero time point removes the deadline. The old one has passed and would end the next read
  // with a timeout before the interface is removed.
  c.SetReadDeadline(base::TimePoint{});
  std::thread r2([&] { err = c.Read(buf).error(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(stack_.RemoveNIC(1));
  r2.join();
  EXPECT_TRUE(base::Is(err, base::ErrClosed));
  EXPECT_TRUE(base::Is(c.Write(Bytes("x")).error(), base::ErrClosed));
}

TEST_P(UDPTest, BadPacketsAreDropped) {
  struct Case {
    const char* title;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  size_t ip = GetParam() ? 40 : 20;
  // ip is the IP header's length, so ip + 8 is the first payload byte and ip + 4 the UDP length,
  // really 8 + 4 = 12. Cutting to ip + 4 leaves half a UDP header.
  const Case cases[] = {
      {"transport checksum", [ip](auto& p) { p[ip + 8] ^= 1; }},
      {"length beyond the packet", [ip](auto& p) { base::StoreU16(&p[ip + 4], 200); }},
      {"truncated", [ip](auto& p) { p.resize(ip + 4); }},
      {"wrong version", [](auto& p) { p[0] = 0x50; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.title);
    auto p = BuildUDP(dev_, dst_, Bytes("data"));
    tc.spoil(p);
    inject(p);
    stack_.Settle();
    EXPECT_TRUE(firsts_.empty());
  }
  // Each spoiled packet is counted once, whichever check rejects it.
  EXPECT_EQ(stack_.GetStats().malformed, std::size(cases));
  // A fragment is counted as one, not taken apart.
  auto p = BuildUDP(dev_, dst_, Bytes("data"));
  if (v6_) {
    // Insert a fragment header after the fixed header.
    std::vector<uint8_t> f = {17, 0, 0, 1, 0, 0, 0, 7};
    p[6] = 44;
    // The IPv6 payload length must grow by the 8 bytes inserted, so that the packet is well formed
    // and is counted as a fragment, not as malformed.
    base::StoreU16(&p[4], static_cast<uint16_t>(base::LoadU16(&p[4]) + 8));
    p.insert(p.begin() + 40, f.begin(), f.end());
  } else {
    base::StoreU16(&p[6], 0x2000);
    // The checksum field is part of the sum, so it has to be zero while the new value is computed
    // for the changed flags.
    base::StoreU16(&p[10], 0);
    base::StoreU16(&p[10], packet::Checksum(std::span(p).first(20)));
  }
  inject(p);
  stack_.Settle();
  EXPECT_EQ(stack_.GetStats().fragments, 1u);
  EXPECT_TRUE(firsts_.empty());
}

// A connection's grown buffer leaves the process with it, also after others of its size came and
// went (from the allocator, the first one freed would make the next ones stay in its arenas).
TEST(RingStorageTest, LargeBlocksGoBackToTheSystem) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t n : {size_t{4096}, ringStorage::kMappedStorage, size_t{4} << 20, size_t{4} << 20}) {
    SCOPED_TRACE(n);
    uint8_t* p;
    {
      ringStorage s(n);
      ASSERT_EQ(s.size(), n);
      p = s.data();
      EXPECT_EQ(p[0], 0);
      EXPECT_EQ(p[n - 1], 0);
      std::memset(p, 0xab, n);
      ringStorage moved(std::move(s));
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(moved.data(), p);
    }
    if (n < ringStorage::kMappedStorage) continue;
    uint8_t* first = p + (page - reinterpret_cast<uintptr_t>(p) % page) % page;
    EXPECT_EQ(::msync(first, page, MS_ASYNC), -1) << "still mapped";
    EXPECT_EQ(errno, ENOMEM);
  }
}

}  // namespace
}  // namespace skiffgate::direct::netstack
