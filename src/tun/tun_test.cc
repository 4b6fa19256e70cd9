#include "tun/tun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/sync.h"

namespace skiffgate::tun {
namespace {

using ::testing::ElementsAre;

std::vector<uint8_t> packet(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i);
  if (n > 0) p[0] = 0x45;
  return p;
}

// A device that hands out queued packets and records what is written and closed.
class fakeDevice : public Device {
 public:
  explicit fakeDevice(std::string name, base::Error closeErr = {})
      : name_(std::move(name)), closeErr_(std::move(closeErr)) {}
  base::Error Close() override {
    closed++;
    return closeErr_;
  }
  std::string Name() const override { return name_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    bufSizes.push_back(buf.size());
    if (in.empty()) return base::ErrClosed;
    std::vector<uint8_t> p = std::move(in.front());
    in.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }

  std::deque<std::vector<uint8_t>> in;
  std::vector<std::vector<uint8_t>> written;
  std::vector<size_t> bufSizes;
  int closed = 0;

 private:
  std::string name_;
  base::Error closeErr_;
};

class queueDevice : public fakeDevice, public QueueDevice {
 public:
  explicit queueDevice(std::vector<DevicePtr> qs) : fakeDevice("q"), qs_(std::move(qs)) {}
  std::vector<DevicePtr> Queues() override { return qs_; }

 private:
  std::vector<DevicePtr> qs_;
};

TEST(PacketBuf, PoolSizes) {
  PacketBuf small = GetPacketBuf(100);
  EXPECT_EQ(small.size(), 100u);
  EXPECT_EQ(small.capacity(), kPacketBufSize);
  PacketBuf edge = GetPacketBuf(2048);
  EXPECT_EQ(edge.capacity(), kPacketBufSize);
  PacketBuf big = GetPacketBuf(2049);
  EXPECT_EQ(big.size(), 2049u);
  EXPECT_EQ(big.capacity(), 2049u);

  // A pooled buffer comes back; an oversized one is never pooled.
  const uint8_t* p = small.data();
  PutPacketBuf(std::move(small));
  PutPacketBuf(std::move(big));
  PacketBuf again = GetPacketBuf(1);
  EXPECT_EQ(again.data(), p);
  EXPECT_EQ(again.capacity(), kPacketBufSize);
  PutPacketBuf(std::move(again));
  PutPacketBuf(std::move(edge));
}

TEST(Queues, DeviceItselfUnlessItHasQueues) {
  auto plain = std::make_shared<fakeDevice>("a");
  EXPECT_THAT(Queues(plain), ElementsAre(plain));

  auto empty = std::make_shared<queueDevice>(std::vector<DevicePtr>{});
  EXPECT_THAT(Queues(empty), ElementsAre(empty));

  auto q1 = std::make_shared<fakeDevice>("q1");
  auto q2 = std::make_shared<fakeDevice>("q2");
  auto multi = std::make_shared<queueDevice>(std::vector<DevicePtr>{q1, q2});
  EXPECT_THAT(Queues(multi), ElementsAre(q1, q2));
}

TEST(Group, ForwardsToFirstAndClosesAll) {
  auto q1 = std::make_shared<fakeDevice>("tun7");
  auto q2 = std::make_shared<fakeDevice>("tun7", base::Error::New("second failed"));
  auto q3 = std::make_shared<fakeDevice>("tun7");
  auto g = std::make_shared<Group>(std::vector<DevicePtr>{q1, q2, q3});
  DevicePtr dev = g;

  EXPECT_EQ(dev->Name(), "tun7");
  q1->in.push_back(packet(20, 1));
  std::vector<uint8_t> buf(100);
  auto n = dev->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20u);
  auto p = packet(30, 2);
  ASSERT_TRUE(dev->Write(p).ok());
  EXPECT_EQ(q1->written.size(), 1u);
  EXPECT_TRUE(q2->written.empty());
  EXPECT_THAT(Queues(dev), ElementsAre(q1, q2, q3));

  base::Error err = dev->Close();
  EXPECT_EQ(err.text(), "second failed");
  EXPECT_EQ(q1->closed, 1);
  EXPECT_EQ(q2->closed, 1);
  EXPECT_EQ(q3->closed, 1);

  // Every failure is kept, one per line.
  auto e1 = std::make_shared<fakeDevice>("x", base::Error::New("one"));
  auto e2 = std::make_shared<fakeDevice>("x", base::Error::New("two"));
  Group both({e1, e2});
  base::Error joined = both.Close();
  EXPECT_EQ(joined.text(), "one\ntwo");
  EXPECT_TRUE(Group({q1}).Close().ok());
}

TEST(ReadPackets, PlainPath) {
  fakeDevice dev("t");
  dev.in.push_back(packet(60, 1));
  dev.in.push_back(packet(1500, 2));
  std::vector<std::vector<uint8_t>> got;
  base::Error err = ReadPackets(
      dev, 0, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }, nullptr);
  EXPECT_TRUE(base::Is(err, base::ErrClosed));
  EXPECT_THAT(got, ElementsAre(packet(60, 1), packet(1500, 2)));
  EXPECT_THAT(dev.bufSizes, ElementsAre(65535, 65535, 65535));
}

// A batch reader fed by a script of calls: each either a batch of packets or an error.
class fakeBatchDevice : public fakeDevice, public BatchReader {
 public:
  fakeBatchDevice() : fakeDevice("b") {}
  struct call {
    std::vector<std::vector<uint8_t>> packets;
    base::Error err;
  };
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, size_t offset) override {
    seen.clear();
    for (auto b : bufs) seen.push_back(b.size());
    EXPECT_EQ(sizes.size(), bufs.size());
    if (script.empty()) return base::ErrClosed;
    call c = std::move(script.front());
    script.pop_front();
    // A failing call still scribbles into the buffers, as a device discarding input would.
    for (size_t i = 0; i < c.packets.size(); i++) {
      std::copy(c.packets[i].begin(), c.packets[i].end(), bufs[i].begin() + offset);
      sizes[i] = c.packets[i].size();
    }
    if (c.err) return c.err;
    return c.packets.size();
  }
  std::deque<call> script;
  std::vector<size_t> seen;
};

TEST(ReadPackets, BatchBufferSizes) {
  struct {
    int size;
    size_t want;
  } cases[] = {{0, 16384}, {-5, 16384}, {1000, 1500}, {1500, 1500}, {9000, 9000}};
  for (const auto& c : cases) {
    fakeBatchDevice dev;
    base::Error err = ReadPackets(dev, c.size, [](std::span<const uint8_t>) {}, nullptr);
    EXPECT_TRUE(base::Is(err, base::ErrClosed));
    ASSERT_EQ(dev.seen.size(), 128u) << c.size;
    EXPECT_EQ(dev.seen[0], 65535u) << c.size;
    for (size_t i = 1; i < 128; i++) ASSERT_EQ(dev.seen[i], c.want) << c.size << " buffer " << i;
  }
}

TEST(ReadPackets, BatchDeliveryAndMalformed) {
  fakeBatchDevice dev;
  dev.script.push_back({{packet(40, 1), packet(1400, 2)}, {}});
  // Malformed input, wrapped: counted once, its packets not delivered.
  dev.script.push_back(
      {{packet(10, 9)}, base::Errorf("tun: offload: {}", ErrMalformedPacket)});
  dev.script.push_back({{packet(80, 3)}, {}});
  dev.script.push_back({{}, base::Error::New("device gone")});
  std::vector<std::vector<uint8_t>> got;
  int malformed = 0;
  base::Error err = ReadPackets(
      dev, 0, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); },
      [&] { malformed++; });
  EXPECT_EQ(err.text(), "device gone");
  EXPECT_EQ(malformed, 1);
  EXPECT_THAT(got, ElementsAre(packet(40, 1), packet(1400, 2), packet(80, 3)));

  // The batch form hands over each read whole, in order, with writable views.
  dev.script.push_back({{packet(40, 1), packet(1400, 2)}, {}});
  dev.script.push_back({{packet(80, 3)}, {}});
  dev.script.push_back({{}, base::Error::New("device gone")});
  std::vector<std::vector<std::vector<uint8_t>>> batches;
  err = ReadPacketBatches(
      dev, 0,
      [&](std::span<const std::span<uint8_t>> pkts) {
        batches.emplace_back();
        for (std::span<uint8_t> p : pkts) batches.back().emplace_back(p.begin(), p.end());
        pkts[0][0] = 0x46;  // the buffers are the loop's own; a handler may rewrite them
      },
      nullptr);
  EXPECT_EQ(err.text(), "device gone");
  EXPECT_THAT(batches, ElementsAre(ElementsAre(packet(40, 1), packet(1400, 2)),
                                   ElementsAre(packet(80, 3))));
}

// A batch device whose WriteBatch can be held shut, recording every batch.
class gatedBatchDevice : public BatchWriteDevice {
 public:
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs,
                                  size_t offset) override {
    entered.Set();
    release.Wait();
    std::lock_guard lock(mu);
    std::vector<std::vector<uint8_t>> batch;
    for (auto b : bufs) {
      EXPECT_GE(b.size(), offset);
      batch.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
    }
    batches.push_back(std::move(batch));
    if (fail) return base::Error::New("write failed");
    return bufs.size();
  }
  base::Event entered;
  base::Event release;
  std::mutex mu;
  bool fail = false;                                      // guarded by mu
  std::vector<std::vector<std::vector<uint8_t>>> batches;  // guarded by mu
};

TEST(BatchWriter, BurstsAreKeptAndAFullQueueHoldsTheWriterBack) {
  auto dev = std::make_shared<gatedBatchDevice>();
  std::atomic<int> drops{0};
  auto w = NewBatchWriter(dev, [&] { drops++; });

  // The first packet is written by its idle caller, which then waits inside WriteBatch.
  std::thread first([&] { w->Write(packet(100, 0)); });
  dev->entered.Wait();
  // A burst of 1024 packets (as many 64 KiB super-packets split would bring) waits whole in
  // the queue, handed over in batches, and nothing is dropped.
  std::vector<std::vector<uint8_t>> sent = {packet(100, 0)};
  std::vector<std::span<const uint8_t>> burst;
  for (int i = 1; i <= 1024; i++) {
    sent.push_back(packet(static_cast<size_t>(20 + i % 50), static_cast<uint8_t>(i)));
  }
  for (size_t i = 1; i < sent.size(); i += 64) {
    burst.assign(sent.begin() + static_cast<ptrdiff_t>(i),
                 sent.begin() + static_cast<ptrdiff_t>(std::min(i + 64, sent.size())));
    w->WritePackets(burst);
  }
  EXPECT_EQ(drops.load(), 0);

  // More than the queue holds (1 MiB with headroom): the caller waits, nothing is lost.
  std::vector<std::vector<uint8_t>> more;
  for (int i = 0; i < 40; i++) more.push_back(packet(60000, static_cast<uint8_t>(i)));
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    std::vector<std::span<const uint8_t>> views(more.begin(), more.end());
    w->WritePackets(views);
    returned = true;
  });
  // The queue fills up to its limit (1024 small packets and 15 big ones) and then the caller
  // waits for the task, which is still held inside WriteBatch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  dev->release.Set();
  writer.join();
  first.join();
  w->Close();
  sent.insert(sent.end(), more.begin(), more.end());

  std::lock_guard lock(dev->mu);
  std::vector<std::vector<uint8_t>> got;
  for (const auto& b : dev->batches) {
    EXPECT_LE(b.size(), 128u);
    got.insert(got.end(), b.begin(), b.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(drops.load(), 0);
  // 1 + 1024 in the first two takes of the queue (the second one in 128-packet batches).
  ASSERT_GE(dev->batches.size(), 1u + 1024u / 128u);
  EXPECT_EQ(dev->batches[0].size(), 1u);
  for (size_t i = 1; i <= 1024u / 128u; i++) EXPECT_EQ(dev->batches[i].size(), 128u);
}

TEST(BatchWriter, LargePacketsAndFailedBatches) {
  auto dev = std::make_shared<gatedBatchDevice>();
  std::atomic<int> drops{0};
  auto w = NewBatchWriter(dev, [&] { drops++; });
  {
    std::lock_guard lock(dev->mu);
    dev->fail = true;
  }
  std::thread first([&] { w->Write(packet(100, 0)); });
  dev->entered.Wait();
  // Above the 16384-byte write buffers and above the 2048-byte pool buffers.
  auto big = packet(40000, 7);
  auto mid = packet(16384, 8);
  w->Write(big);
  w->Write(mid);
  dev->release.Set();
  first.join();
  w->Close();
  std::lock_guard lock(dev->mu);
  ASSERT_EQ(dev->batches.size(), 2u);
  EXPECT_THAT(dev->batches[1], ElementsAre(big, mid));
  // One drop per failed batch, not per packet.
  EXPECT_EQ(drops.load(), 2);
  // After Close, writes go nowhere and do not block.
  w->Write(packet(10, 1));
  w->Close();
}

// A batch device that records each packet with the thread that wrote it.
class recordingBatchDevice : public BatchWriteDevice {
 public:
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs,
                                  size_t offset) override {
    std::lock_guard lock(mu);
    for (auto b : bufs) {
      pkts.emplace_back(b.begin() + static_cast<ptrdiff_t>(offset), b.end());
      threads.push_back(std::this_thread::get_id());
    }
    return bufs.size();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> pkts;   // guarded by mu
  std::vector<std::thread::id> threads;     // guarded by mu
};

// An idle writer writes on the caller's thread before WritePackets returns; callers from several
// threads, some writing inline and some queueing behind them, get every packet written once and
// each thread's in its order.
TEST(BatchWriter, IdleCallersWriteInlineAndOrderIsKept) {
  auto dev = std::make_shared<recordingBatchDevice>();
  auto w = NewBatchWriter(dev);
  w->Write(packet(30, 1));
  {
    std::lock_guard lock(dev->mu);
    ASSERT_EQ(dev->pkts.size(), 1u) << "written before Write returned";
    EXPECT_EQ(dev->threads[0], std::this_thread::get_id());
  }

  const int threads = 4, per = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      std::vector<std::vector<uint8_t>> batch;
      std::vector<std::span<const uint8_t>> views;
      for (int i = 0; i < per;) {
        batch.clear();
        for (int k = 0; k < 1 + i % 3 && i < per; k++, i++) {
          std::vector<uint8_t> p = packet(static_cast<size_t>(20 + i % 40), 0);
          p[0] = static_cast<uint8_t>(t);
          p[1] = static_cast<uint8_t>(i >> 8);
          p[2] = static_cast<uint8_t>(i);
          batch.push_back(std::move(p));
        }
        views.assign(batch.begin(), batch.end());
        w->WritePackets(views);
      }
    });
  }
  for (auto& t : ts) t.join();
  w->Close();
  std::lock_guard lock(dev->mu);
  ASSERT_EQ(dev->pkts.size(), 1u + threads * per);
  std::vector<int> next(threads, 0);
  for (size_t j = 1; j < dev->pkts.size(); j++) {
    const auto& p = dev->pkts[j];
    const int t = p[0];
    ASSERT_LT(t, threads);
    ASSERT_EQ(p[1] << 8 | p[2], next[t]) << "thread " << t;
    next[t]++;
  }
}

// An idle writer writes every batch on its caller's thread before WritePackets returns, back to
// back, whatever its size: bare acknowledgments, a session read's worth of full-sized packets
// (more than one WriteBatch holds), a lone packet right after another write.
TEST(BatchWriter, IdleWriterWritesEveryBatchOnItsCallersThread) {
  auto dev = std::make_shared<recordingBatchDevice>();
  auto w = NewBatchWriter(dev);
  const std::thread::id me = std::this_thread::get_id();
  const std::vector<std::vector<uint8_t>> acks = {packet(52, 1), packet(52, 2), packet(64, 3)};
  std::vector<std::vector<uint8_t>> full;
  for (int i = 0; i < 180; i++) full.push_back(packet(1420, static_cast<uint8_t>(i)));
  const std::vector<std::vector<uint8_t>> lone = {packet(1420, 9)};
  const struct {
    const char* title;
    const std::vector<std::vector<uint8_t>>* batch;
  } steps[] = {
      {"acknowledgments", &acks},
      {"full-sized packets", &full},
      {"acknowledgments again", &acks},
      {"a lone packet", &lone},
  };
  std::vector<std::vector<uint8_t>> sent;
  for (const auto& step : steps) {
    std::vector<std::span<const uint8_t>> views(step.batch->begin(), step.batch->end());
    w->WritePackets(views);
    sent.insert(sent.end(), step.batch->begin(), step.batch->end());
    std::lock_guard lock(dev->mu);
    ASSERT_EQ(dev->pkts.size(), sent.size()) << step.title << ": written before return";
    for (size_t i = sent.size() - views.size(); i < sent.size(); i++) {
      EXPECT_EQ(dev->threads[i], me) << step.title << " packet " << i;
    }
  }
  w->Close();
  std::lock_guard lock(dev->mu);
  EXPECT_EQ(dev->pkts, sent);
}

// Close waits for a caller held inside its inline write, then for what queued behind it.
TEST(BatchWriter, CloseWaitsForAnInlineWrite) {
  auto dev = std::make_shared<gatedBatchDevice>();
  std::atomic<int> drops{0};
  auto w = NewBatchWriter(dev, [&] { drops++; });
  std::thread first([&] { w->Write(packet(100, 0)); });
  dev->entered.Wait();
  w->Write(packet(200, 1));  // queued: the writer is busy
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    w->Close();
    closed = true;
  });
  EXPECT_FALSE(closed.load());
  dev->release.Set();
  first.join();
  closer.join();
  std::lock_guard lock(dev->mu);
  ASSERT_EQ(dev->batches.size(), 2u);
  EXPECT_THAT(dev->batches[0], ElementsAre(packet(100, 0)));
  EXPECT_THAT(dev->batches[1], ElementsAre(packet(200, 1)));
  EXPECT_EQ(drops.load(), 0);
}

TEST(BatchWriter, WithoutDropCallback) {
  auto dev = std::make_shared<gatedBatchDevice>();
  dev->release.Set();
  auto w = NewBatchWriter(dev);
  for (int i = 0; i < 3000; i++) w->Write(packet(60, static_cast<uint8_t>(i)));
  w->Close();
}

}  // namespace
}  // namespace skiffgate::tun
