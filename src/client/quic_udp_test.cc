#include "client/quic_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/sync.h"
#include "base/unique_fd.h"

namespace skiffgate::client {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// ---- packetRing ----

TEST(PacketRingTest, KeepsOrderAcrossTheWrapAndDropsWhatCannotFit) {
  packetRing ring(3, 8);
  const uint8_t head[] = {0xaa};
  bool was_empty = false;
  EXPECT_TRUE(ring.Push(head, bytes(3, 1), 7, &was_empty));
  EXPECT_TRUE(was_empty);
  EXPECT_TRUE(ring.Push({}, bytes(8, 2), 0, &was_empty));
  EXPECT_FALSE(was_empty);
  EXPECT_FALSE(ring.Push(head, bytes(8, 9)));  // 9 bytes: larger than a slot
  EXPECT_TRUE(ring.Push({}, bytes(1, 3)));
  EXPECT_FALSE(ring.Push({}, bytes(1, 4)));  // full

  packetRing::Packet p;
  ASSERT_TRUE(ring.Front(p));
  EXPECT_EQ(p.tag, 7);
  EXPECT_EQ(std::vector<uint8_t>(p.bytes.begin(), p.bytes.end()),
            (std::vector<uint8_t>{0xaa, 1, 1, 1}));
  ring.PopFront();
  // The freed slot takes the next packet; the order holds across the wrap.
  EXPECT_TRUE(ring.Push({}, bytes(2, 5)));
  std::vector<uint8_t> out(8);
  for (auto want : {std::vector<uint8_t>(8, 2), std::vector<uint8_t>{3}, std::vector<uint8_t>{5, 5}}) {
    auto n = ring.Read(out);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + *n), want);
  }
  EXPECT_FALSE(ring.Front(p));
  EXPECT_TRUE(ring.Empty());

  // A short buffer takes the packet's start.
  ring.Push({}, bytes(6, 6));
  std::vector<uint8_t> small(4);
  EXPECT_EQ(*ring.Read(small), 4u);
}

// Packets one at a time, as an idle tunnel's echoes go, keep to the first slot whichever way
// they come in: a ring that walked through all its slots would touch new memory for each.
TEST(PacketRingTest, PacketsOneAtATimeKeepToTheFirstSlot) {
  packetRing ring(8, 16);
  std::span<const uint8_t> views[4];
  const uint8_t* first = nullptr;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> pkt = bytes(4, static_cast<uint8_t>(i));
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(ring.Push({}, pkt));
        break;
      case 1:
        ASSERT_EQ(ring.PushBatch(1, [&](size_t, std::span<uint8_t> slot) {
          std::copy(pkt.begin(), pkt.end(), slot.begin());
          return pkt.size();
        }), 1u);
        break;
      default:
        ASSERT_TRUE(ring.Stage({}, pkt));
        ring.Publish();
        break;
    }
    auto n = ring.ReadBatch(views);  // frees the slot the last call lent
    ASSERT_TRUE(n.ok());
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(std::vector<uint8_t>(views[0].begin(), views[0].end()), pkt);
    if (first == nullptr) first = views[0].data();
    EXPECT_EQ(views[0].data(), first);
    // A lent slot is still the reader's: a packet that comes meanwhile goes behind it.
    ASSERT_TRUE(ring.Push({}, pkt));
    ASSERT_EQ(*ring.ReadBatch(views), 1u);
    EXPECT_NE(views[0].data(), first);
    EXPECT_EQ(std::vector<uint8_t>(views[0].begin(), views[0].end()), pkt);
    // Read frees the lent slot and takes one more: the ring is empty again.
    ASSERT_TRUE(ring.Push({}, pkt));
    std::vector<uint8_t> out(16);
    ASSERT_EQ(*ring.Read(out), pkt.size());
    EXPECT_TRUE(ring.Empty());
  }
}

TEST(PacketRingTest, CloseDrainsThenReportsClosed) {
  packetRing ring(4, 16);
  ring.Push({}, bytes(3, 1));
  ring.Close();
  EXPECT_TRUE(ring.Closed());
  EXPECT_FALSE(ring.Push({}, bytes(3, 2)));
  std::vector<uint8_t> out(16);
  EXPECT_EQ(*ring.Read(out), 3u);
  EXPECT_TRUE(base::Is(ring.Read(out).error(), base::ErrClosed));
}

TEST(PacketRingTest, ReaderWaitsForAPacketTheCloseOrTheDeadline) {
  packetRing ring(4, 16);
  std::vector<uint8_t> out(16);
  auto r = ring.Read(out, std::chrono::steady_clock::now() + 20ms);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));

  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ring.Push({}, bytes(5, 1));
    std::this_thread::sleep_for(20ms);
    ring.Close();
  });
  EXPECT_EQ(*ring.Read(out), 5u);
  EXPECT_TRUE(base::Is(ring.Read(out).error(), base::ErrClosed));
  producer.join();
}

TEST(PacketRingTest, BatchesGoInUnderOneLockAndComeOutLent) {
  packetRing ring(4, 8);
  const std::vector<std::vector<uint8_t>> pkts = {bytes(3, 1), bytes(9, 2), bytes(0, 3), bytes(2, 4),
                                                  bytes(5, 5), bytes(1, 6), bytes(1, 7)};
  bool was_empty = false;
  // Packet 1 is larger than a slot, packet 2 is left out by its filler (length 0); the ring
  // takes four and drops the rest.
  std::vector<size_t> asked;
  size_t in = ring.PushBatch(
      pkts.size(),
      [&](size_t i, std::span<uint8_t> slot) -> size_t {
        asked.push_back(i);
        if (pkts[i].size() > slot.size()) return pkts[i].size();  // refused by the ring
        std::copy(pkts[i].begin(), pkts[i].end(), slot.begin());
        return pkts[i].size();
      },
      &was_empty);
  EXPECT_EQ(in, 4u);
  EXPECT_TRUE(was_empty);
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));

  // The consumer's view without the lock, then a release of some.
  ASSERT_EQ(ring.Ready(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(ring.At(1).bytes.begin(), ring.At(1).bytes.end()), pkts[3]);
  ring.Pop(1);
  ASSERT_EQ(ring.Ready(), 3u);

  // Lent views stay valid and their slots taken until the next read frees them.
  std::span<const uint8_t> views[2];
  auto n = ring.ReadBatch(views);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(std::vector<uint8_t>(views[0].begin(), views[0].end()), pkts[3]);
  EXPECT_EQ(std::vector<uint8_t>(views[1].begin(), views[1].end()), pkts[4]);
  EXPECT_TRUE(ring.Push({}, bytes(4, 8)));
  EXPECT_FALSE(ring.Push({}, bytes(4, 9)));  // full: the lent slots are not free yet
  EXPECT_EQ(std::vector<uint8_t>(views[0].begin(), views[0].end()), pkts[3]);
  n = ring.ReadBatch(views);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(std::vector<uint8_t>(views[0].begin(), views[0].end()), pkts[5]);
  EXPECT_EQ(std::vector<uint8_t>(views[1].begin(), views[1].end()), bytes(4, 8));

  // A copying read frees the lent packets too; after Close the ring drains, then ErrClosed.
  std::vector<uint8_t> out(8);
  EXPECT_TRUE(ring.Push({}, bytes(2, 10)));
  ring.Close();
  EXPECT_EQ(ring.PushBatch(1, [](size_t, std::span<uint8_t>) -> size_t { return 1; }), 0u);
  EXPECT_EQ(*ring.Read(out), 2u);
  EXPECT_TRUE(ring.Empty());
  EXPECT_TRUE(base::Is(ring.ReadBatch(views).error(), base::ErrClosed));
}

TEST(PacketRingTest, AFullRingHoldsTheProducerUntilRoomTheDeadlineOrClose) {
  packetRing ring(2, 8);
  auto fill = [](size_t, std::span<uint8_t> slot) -> size_t {
    slot[0] = 1;
    return 1;
  };
  size_t done = 0;
  EXPECT_EQ(ring.PushBatch(3, fill, nullptr, &done), 2u);
  EXPECT_EQ(done, 2u);  // the third did not fit
  EXPECT_FALSE(ring.WaitRoom(std::chrono::steady_clock::now() + 20ms));

  // The consumer's Pop, and a reader's free of what it was lent, each make room.
  std::thread consumer([&] {
    std::this_thread::sleep_for(20ms);
    ring.Pop(1);
  });
  EXPECT_TRUE(ring.WaitRoom(std::chrono::steady_clock::now() + 5s));
  consumer.join();
  EXPECT_EQ(ring.PushBatch(1, fill), 1u);
  std::span<const uint8_t> views[2];
  ASSERT_EQ(*ring.ReadBatch(views), 2u);
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<uint8_t> out(8);
    auto r = ring.Read(out, std::chrono::steady_clock::now());  // frees the lent slots
    (void)r;
  });
  EXPECT_TRUE(ring.WaitRoom(std::chrono::steady_clock::now() + 5s));
  reader.join();

  // Close ends the wait at once.
  EXPECT_EQ(ring.PushBatch(2, fill), 2u);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ring.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ring.WaitRoom(start + 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  closer.join();
}

TEST(PacketRingTest, StagedPacketsAreUnseenUntilPublished) {
  packetRing ring(3, 8);
  const uint8_t head[] = {0xaa};
  EXPECT_TRUE(ring.Stage(head, bytes(2, 1)));
  EXPECT_TRUE(ring.Stage({}, bytes(8, 2)));
  EXPECT_FALSE(ring.Stage(head, bytes(8, 3)));  // larger than a slot
  EXPECT_EQ(ring.Ready(), 0u);
  std::vector<uint8_t> out(8);
  EXPECT_TRUE(base::Is(ring.Read(out, std::chrono::steady_clock::now()).error(),
                       base::ErrDeadlineExceeded));
  ring.Publish();
  ASSERT_EQ(ring.Ready(), 2u);

  // The third slot, then a full ring until the reader frees one; the order holds across the
  // wrap.
  EXPECT_TRUE(ring.Stage({}, bytes(1, 4)));
  EXPECT_FALSE(ring.Stage({}, bytes(1, 5)));
  ASSERT_EQ(*ring.Read(out), 3u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), (std::vector<uint8_t>{0xaa, 1, 1}));
  EXPECT_TRUE(ring.Stage({}, bytes(1, 6)));
  ring.Publish();
  std::vector<std::vector<uint8_t>> got;
  while (!ring.Empty()) {
    size_t n = *ring.Read(out);
    got.emplace_back(out.begin(), out.begin() + n);
  }
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{bytes(8, 2), bytes(1, 4), bytes(1, 6)}));

  // A closed ring drops what was staged.
  EXPECT_TRUE(ring.Stage({}, bytes(1, 7)));
  ring.Close();
  ring.Publish();
  EXPECT_TRUE(base::Is(ring.Read(out).error(), base::ErrClosed));
  EXPECT_FALSE(ring.Stage({}, bytes(1, 8)));
}

// PublishOrDeliver hands staged packets to the stand-in only while the reader sleeps with
// nothing unread (otherwise they are published); the reader sleeps through a delivery, and a
// Close during one ends the reader's wait only once the delivery is over.
TEST(PacketRingTest, StandInTakesWhatTheWaitingReaderWouldGet) {
  packetRing ring(8, 8);
  std::mutex mu;
  std::vector<std::vector<uint8_t>> delivered;  // guarded by mu
  base::Event in_delivery, release;
  ring.SetDeliver([&](std::span<const std::span<const uint8_t>> pkts) {
    {
      std::lock_guard lock(mu);
      for (const auto& p : pkts) delivered.emplace_back(p.begin(), p.end());
    }
    if (pkts[0][0] == 0xff) {
      in_delivery.Set();
      release.Wait();
    }
  });
  // No reader waits: published.
  EXPECT_TRUE(ring.Stage({}, bytes(1, 1)));
  EXPECT_EQ(ring.PublishOrDeliver(), 1u);
  EXPECT_EQ(ring.Ready(), 1u);

  std::vector<std::vector<uint8_t>> read;
  base::Error end;
  base::Event ended;  // end is set
  std::thread reader([&] {
    std::span<const uint8_t> views[8];
    for (;;) {
      auto n = ring.ReadBatch(views);
      if (!n.ok()) {
        end = n.error();
        ended.Set();
        return;
      }
      for (size_t i = 0; i < *n; i++) read.emplace_back(views[i].begin(), views[i].end());
    }
  });
  // Once the reader has read the first and sleeps, two staged together go to the stand-in.
  auto deliveredCount = [&] {
    std::lock_guard lock(mu);
    return delivered.size();
  };
  for (int i = 0; i < 5000 && ring.Ready() > 0; i++) std::this_thread::sleep_for(1ms);
  for (uint8_t v = 2; deliveredCount() == 0; v += 2) {
    std::this_thread::sleep_for(1ms);  // the reader may not sleep yet: then they are read
    ASSERT_TRUE(ring.Stage({}, bytes(1, v)));
    ASSERT_TRUE(ring.Stage({}, bytes(2, v + 1)));
    ASSERT_EQ(ring.PublishOrDeliver(), 2u);
    ASSERT_LT(v, 200);
  }
  // A Close while the stand-in is busy: the reader's ErrClosed waits for it.
  std::thread producer([&] {
    ASSERT_TRUE(ring.Stage({}, bytes(1, 0xff)));
    ring.PublishOrDeliver();
  });
  for (int i = 0; i < 5000 && !in_delivery.IsSet(); i++) std::this_thread::sleep_for(1ms);
  ring.Close();
  if (in_delivery.IsSet()) {
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ended.IsSet());  // still waiting for the delivery
    release.Set();
  }
  producer.join();
  reader.join();
  EXPECT_TRUE(base::Is(end, base::ErrClosed));
  ring.SetDeliver(nullptr);
  // Every packet once, in order, by one way or the other; a delivery is whole.
  std::vector<std::vector<uint8_t>> all = read;
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i + 1 < delivered.size(); i += 2) {
      EXPECT_EQ(delivered[i][0] + 1, delivered[i + 1][0]);
    }
    all.insert(all.end(), delivered.begin(), delivered.end());
  }
  std::sort(all.begin(), all.end());
  for (size_t i = 1; i < all.size(); i++) EXPECT_LT(all[i - 1], all[i]);
  EXPECT_EQ(all.front(), bytes(1, 1));
  EXPECT_EQ(all.back(), bytes(1, 0xff));
}

TEST(PacketRingTest, ABatchWakesTheWaitingReader) {
  packetRing ring(64, 16);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ring.PushBatch(10, [](size_t i, std::span<uint8_t> slot) -> size_t {
      slot[0] = static_cast<uint8_t>(i);
      return 1;
    });
  });
  std::span<const uint8_t> views[16];
  size_t got = 0;
  while (got < 10) {
    auto n = ring.ReadBatch(views, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(n.ok()) << n.error().text();
    for (size_t i = 0; i < *n; i++) EXPECT_EQ(views[i][0], got + i);
    got += *n;
  }
  producer.join();
}

// ---- bursts on loopback ----

// A bound, connected pair of UDP sockets on 127.0.0.1, tuned as QUIC's are.
struct socketPair {
  base::UniqueFd tx, rx;
  sockaddr_storage rx_addr{};
  socklen_t rx_len = 0;

  socketPair() {
    rx.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    tx.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    base::AddrPort lo(base::MustParseAddr("127.0.0.1"), 0);
    sockaddr_storage ss;
    socklen_t len;
    ToSockaddr(lo, ss, len);
    ::bind(rx.get(), reinterpret_cast<sockaddr*>(&ss), len);
    rx_len = sizeof rx_addr;
    ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&rx_addr), &rx_len);
    TuneUDPSocket(rx.get(), false);
    TuneUDPSocket(tx.get(), false);
  }

  // Everything that arrives within a short while, as received: (bytes, segment) per call.
  std::vector<std::pair<std::vector<uint8_t>, size_t>> drain() {
    std::vector<std::pair<std::vector<uint8_t>, size_t>> got;
    std::vector<uint8_t> buf(65536);
    pollfd p{rx.get(), POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      size_t segment = 0;
      ssize_t n = RecvUDP(rx.get(), buf, segment, nullptr);
      if (n < 0) break;
      got.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + n), segment);
    }
    return got;
  }
};

struct Env {
  const char* gso;
  const char* gro;
};

class UDPBurstTest : public ::testing::TestWithParam<Env> {
 protected:
  void SetUp() override {
    ::setenv("SKIFFGATE_UDP_GSO", GetParam().gso, 1);
    ::setenv("SKIFFGATE_UDP_GRO", GetParam().gro, 1);
    ReloadUDPOffloads();
  }
  void TearDown() override {
    ::unsetenv("SKIFFGATE_UDP_GSO");
    ::unsetenv("SKIFFGATE_UDP_GRO");
    ReloadUDPOffloads();
  }
};

INSTANTIATE_TEST_SUITE_P(Offloads, UDPBurstTest,
                         ::testing::Values(Env{"on", "on"}, Env{"on", "off"}, Env{"off", "on"},
                                           Env{"off", "off"}),
                         [](const auto& info) {
                           return std::string("gso_") + info.param.gso + "_gro_" + info.param.gro;
                         });

// Ten packets of 1000 bytes and a short last one leave as one burst. With GSO and GRO on both
// ends (loopback keeps the super-packet whole) they arrive in one receive with the segment size;
// otherwise one by one. Either way every datagram comes out whole and in order.
TEST_P(UDPBurstTest, BurstArrivesAsTheSameDatagrams) {
  socketPair sp;
  std::vector<uint8_t> burst;
  for (uint8_t i = 0; i < 10; i++) {
    auto p = bytes(1000, i);
    burst.insert(burst.end(), p.begin(), p.end());
  }
  auto last = bytes(300, 10);
  burst.insert(burst.end(), last.begin(), last.end());

  udpSender sender;
  ASSERT_EQ(sender.Send(sp.tx.get(), reinterpret_cast<sockaddr*>(&sp.rx_addr), sp.rx_len, burst,
                        1000),
            0);
  auto got = sp.drain();

  std::vector<std::vector<uint8_t>> datagrams;
  for (const auto& [data, segment] : got) {
    ForEachDatagram(std::span<const uint8_t>(data), segment,
                    [&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
  }
  ASSERT_EQ(datagrams.size(), 11u);
  for (size_t i = 0; i < 11; i++) {
    EXPECT_EQ(datagrams[i].size(), i < 10 ? 1000u : 300u) << i;
    EXPECT_EQ(datagrams[i].front(), static_cast<uint8_t>(i));
    EXPECT_EQ(datagrams[i].back(), static_cast<uint8_t>(i));
  }
  const bool gso = std::string(GetParam().gso) == "on";
  const bool gro = std::string(GetParam().gro) == "on";
  EXPECT_EQ(sender.gso(), gso);  // loopback takes UDP_SEGMENT: nothing to fall back from
  if (gso && gro) {
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, 1000u);
  } else {
    EXPECT_EQ(got.size(), 11u);
  }
}

// A kernel that refuses the segment size (here: more segments than its limit, 64 or 128 by
// version, which it answers with EINVAL) makes the sender fall back to one send per packet and
// remember it.
TEST(UDPSenderTest, RefusedSegmentationFallsBackAndIsRemembered) {
  if (!UDPOffloads().gso) GTEST_SKIP() << "GSO turned off";
  socketPair sp;
  udpSender sender;
  auto burst = bytes(200 * 10, 1);  // 200 segments of 10 bytes
  ASSERT_EQ(sender.Send(sp.tx.get(), reinterpret_cast<sockaddr*>(&sp.rx_addr), sp.rx_len, burst,
                        10),
            0);
  EXPECT_FALSE(sender.gso());
  size_t total = 0;
  for (const auto& [data, segment] : sp.drain()) total += data.size();
  EXPECT_EQ(total, burst.size());
}

}  // namespace
}  // namespace skiffgate::client
