#include "capsule/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "capsule/capsule.h"

namespace skiffgate::capsule {

// Looks inside a Writer for what a test cannot see from outside: whether a caller is blocked
// waiting for space, and whether the background task has ended.
struct WriterPeer {
  static int Waiting(Writer& w) {
    std::lock_guard lock(w.mu_);
    return w.waiting_;
  }
  static bool Done(Writer& w) { return w.done_.IsSet(); }
};

namespace {

using Bytes = std::vector<uint8_t>;

// Waits (without sleeping through fixed delays) until pred holds; fails the test after a
// generous real-time bound so that a fault shows as a failure, not a hang.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A stream whose writes can be held on demand. Every write is recorded as it starts; while the
// gate is shut it waits until the gate opens or the stream is aborted (which fails the write
// like a closed connection). A write error can be set for the next writes.
class GateStream : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    std::unique_lock lock(mu_);
    writes_.emplace_back(b.begin(), b.end());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || aborted_; });
    if (aborted_) return base::ErrClosed;
    if (fail_) return fail_;
    return b.size();
  }

  void Shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void FailWith(base::Error e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  base::Error Abort() {
    std::lock_guard lock(mu_);
    aborts_++;
    aborted_ = true;
    cv_.notify_all();
    return abort_result_;
  }
  void SetAbortResult(base::Error e) { abort_result_ = std::move(e); }
  void WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  std::vector<Bytes> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  Bytes All() {
    Bytes out;
    for (const Bytes& w : Writes()) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int Aborts() {
    std::lock_guard lock(mu_);
    return aborts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;               // guarded by mu_
  bool aborted_ = false;           // guarded by mu_
  base::Error fail_;               // guarded by mu_
  int aborts_ = 0;                 // guarded by mu_
  std::vector<Bytes> writes_;      // guarded by mu_
  std::vector<std::thread::id> threads_;  // guarded by mu_: the writing thread of each write
  base::Error abort_result_;
};

Bytes packet(size_t n, uint8_t tag) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(tag + i);
  return p;
}

Bytes datagrams(const std::vector<Bytes>& pkts) {
  Bytes out;
  for (const Bytes& p : pkts) AppendDatagram(out, p);
  return out;
}

class WriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> Start(Writer::Func flush = nullptr) {
    return NewWriter(stream_, std::move(flush), [this] { return stream_.Abort(); });
  }
  // With the stream shut, a caller on a thread of its own that is held inside its (inline)
  // write of pkt: whatever is written meanwhile queues behind it.
  std::thread Hold(Writer& w, Bytes pkt) {
    const size_t before = stream_.Writes().size();
    std::thread t([&w, pkt] { EXPECT_FALSE(w.WriteDatagram(pkt)); });
    stream_.WaitWrites(before + 1);
    return t;
  }
  GateStream stream_;
};

// An idle writer writes (and flushes) on the caller's thread before the call returns; a caller
// arriving during that write queues behind it, and the task writes its capsule.
TEST_F(WriterTest, IdleWriterWritesOnTheCallersThread) {
  int flushes = 0;
  auto w = Start([&] {
    flushes++;
    return base::Error();
  });
  ASSERT_FALSE(w->WriteDatagram(packet(40, 1)));
  ASSERT_EQ(stream_.Writes().size(), 1u) << "written before WriteDatagram returned";
  EXPECT_EQ(stream_.Threads()[0], std::this_thread::get_id());
  EXPECT_EQ(flushes, 1);

  stream_.Shut();
  std::thread held = Hold(*w, packet(50, 2));
  ASSERT_FALSE(w->WriteDatagram(packet(60, 3)));
  EXPECT_EQ(stream_.Writes().size(), 2u) << "queued, not written, while the writer is busy";
  stream_.Open();
  held.join();
  ASSERT_TRUE(eventually([&] { return stream_.Writes().size() == 3; }));
  EXPECT_EQ(stream_.All(), datagrams({packet(40, 1), packet(50, 2), packet(60, 3)}));
  EXPECT_NE(stream_.Threads()[2], std::this_thread::get_id());
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(flushes, 3);
}

// An idle writer writes every batch on its caller's thread, back to back, whatever its size:
// bare acknowledgments, a device read's worth of full-sized packets, a lone packet right after
// another write.
TEST_F(WriterTest, IdleWriterWritesEveryBatchOnItsCallersThread) {
  auto w = Start();
  const std::thread::id me = std::this_thread::get_id();
  const std::vector<Bytes> acks = {packet(52, 1), packet(52, 2), packet(64, 3)};
  std::vector<Bytes> full;
  for (int i = 0; i < 45; i++) full.push_back(packet(1420, static_cast<uint8_t>(i)));
  const std::vector<Bytes> lone = {packet(1420, 9)};
  const struct {
    const char* title;
    const std::vector<Bytes>* batch;
  } steps[] = {
      {"acknowledgments", &acks},
      {"full-sized packets", &full},
      {"acknowledgments again", &acks},
      {"a lone packet", &lone},
  };
  Bytes want;
  for (const auto& step : steps) {
    std::vector<std::span<const uint8_t>> views(step.batch->begin(), step.batch->end());
    const size_t before = stream_.Writes().size();
    ASSERT_FALSE(w->WriteDatagrams(views));
    ASSERT_EQ(stream_.Writes().size(), before + 1) << step.title << ": one write before return";
    EXPECT_EQ(stream_.Threads().back(), me) << step.title;
    Bytes d = datagrams(*step.batch);
    want.insert(want.end(), d.begin(), d.end());
    EXPECT_EQ(stream_.All(), want) << step.title;
  }
  EXPECT_FALSE(w->Close());
}

TEST_F(WriterTest, BatchesWhatCollectsDuringAWrite) {
  stream_.Shut();
  auto w = Start();
  std::vector<Bytes> pkts;
  for (int i = 0; i < 10; i++) pkts.push_back(packet(40 + i, static_cast<uint8_t>(i)));

  std::thread held = Hold(*w, pkts[0]);
  for (int i = 1; i < 10; i++) ASSERT_FALSE(w->WriteDatagram(pkts[i]));
  stream_.Open();
  held.join();
  stream_.WaitWrites(2);
  ASSERT_TRUE(eventually([&] { return stream_.All().size() == datagrams(pkts).size(); }));

  std::vector<Bytes> writes = stream_.Writes();
  ASSERT_EQ(writes.size(), 2u) << "the nine queued capsules go out in one write";
  EXPECT_EQ(writes[0], datagrams({pkts[0]}));
  EXPECT_EQ(writes[1], datagrams(std::vector<Bytes>(pkts.begin() + 1, pkts.end())));
  EXPECT_FALSE(w->Close());
}

TEST_F(WriterTest, BlocksOnlyPastTheLimitUntilTheWriteCompletes) {
  int flushes = 0;
  stream_.Shut();
  auto w = Start([&] {
    flushes++;
    return base::Error();
  });
  std::thread held = Hold(*w, packet(1280, 0));

  // 300 KiB of 1280-byte packets (1284 bytes as capsules) while the stream is blocked.
  const int total = 300 * 1024 / 1280;
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < total; i++) {
      EXPECT_FALSE(w->WriteDatagram(packet(1280, static_cast<uint8_t>(i))));
      queued++;
    }
  });
  ASSERT_TRUE(eventually([&] { return WriterPeer::Waiting(*w) == 1; }));
  // Appending stops only once more than 262143 bytes are pending: the 205th capsule takes the
  // buffer past the limit (205 * 1284 = 263220), the 206th waits.
  EXPECT_EQ(queued.load(), 205);
  EXPECT_EQ(stream_.Writes().size(), 1u);

  stream_.Open();  // the write completes: the waiting caller goes on
  producer.join();
  held.join();
  EXPECT_EQ(queued.load(), total);
  ASSERT_TRUE(eventually([&] { return stream_.All().size() == size_t(total + 1) * 1284; }));
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(flushes, static_cast<int>(stream_.Writes().size()));
}

// A batch is one handoff: it leaves in one write, and a batch larger than the limit is split at
// the limit, in order, with the task woken for the part already queued.
TEST_F(WriterTest, BatchesGoOutWholeAndInOrderAcrossTheLimit) {
  stream_.Shut();
  auto w = Start();
  std::thread held = Hold(*w, packet(10, 0xaa));

  std::vector<Bytes> small;
  for (int i = 0; i < 45; i++) small.push_back(packet(1400, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> views(small.begin(), small.end());
  ASSERT_FALSE(w->WriteDatagrams(views));
  ASSERT_FALSE(w->WriteDatagrams({}));  // nothing to queue, nothing to wake
  stream_.Open();
  held.join();
  ASSERT_TRUE(eventually([&] { return stream_.Writes().size() == 2; }));
  EXPECT_EQ(stream_.Writes()[1], datagrams(small)) << "45 packets, one write";

  // 400 KiB in one call while the stream is held: the caller waits once the limit is passed and
  // goes on when the write of the first part completes.
  stream_.Shut();
  held = Hold(*w, packet(10, 0xbb));
  std::vector<Bytes> big;
  for (int i = 0; i < 320; i++) big.push_back(packet(1280, static_cast<uint8_t>(i)));
  std::vector<std::span<const uint8_t>> bigViews(big.begin(), big.end());
  std::thread producer([&] { EXPECT_FALSE(w->WriteDatagrams(bigViews)); });
  ASSERT_TRUE(eventually([&] { return WriterPeer::Waiting(*w) == 1; }));
  stream_.Open();
  held.join();
  // The part that passed the limit was handed to the task before the caller waited.
  ASSERT_TRUE(eventually([&] { return stream_.Writes().size() >= 4; }));
  producer.join();
  const size_t total = 2 * datagrams({packet(10, 0xaa)}).size() + datagrams(small).size() +
                       datagrams(big).size();
  ASSERT_TRUE(eventually([&] { return stream_.All().size() == total; }));
  std::vector<Bytes> writes = stream_.Writes();
  Bytes rest;
  for (size_t i = 3; i < writes.size(); i++) {
    rest.insert(rest.end(), writes[i].begin(), writes[i].end());
  }
  EXPECT_EQ(rest, datagrams(big));
  EXPECT_FALSE(w->Close());
  EXPECT_TRUE(base::Is(w->WriteDatagrams(bigViews), base::ErrClosed));
}

// The capsule bytes are AppendDatagram's for every length form of the varint.
TEST_F(WriterTest, EncodesLikeAppendDatagramAtEveryVarintLength) {
  auto w = Start();
  std::vector<Bytes> pkts;
  for (size_t n : {0, 1, 62, 63, 16382, 16383, 65535}) pkts.push_back(packet(n, 3));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  ASSERT_FALSE(w->WriteDatagrams(views));
  ASSERT_TRUE(eventually([&] { return stream_.All().size() == datagrams(pkts).size(); }));
  EXPECT_EQ(stream_.All(), datagrams(pkts));
  EXPECT_FALSE(w->Close());
}

TEST_F(WriterTest, CloseUnblocksAStuckWrite) {
  stream_.SetAbortResult(base::Error::New("abort result"));
  stream_.Shut();
  auto w = Start();
  // A caller held inside its inline write, stuck in the stream.
  std::thread held = Hold(*w, packet(1280, 1));
  // Fill past the limit (5 capsules of 60006 bytes) so that a sixth caller waits for space.
  for (int i = 0; i < 5; i++) ASSERT_FALSE(w->WriteDatagram(packet(60000, 2)));
  base::Error blocked;
  std::thread waiter([&] { blocked = w->WriteDatagram(packet(60000, 3)); });
  ASSERT_TRUE(eventually([&] { return WriterPeer::Waiting(*w) == 1; }));

  base::Error err = w->Close();
  EXPECT_EQ(err.text(), "abort result");
  EXPECT_TRUE(WriterPeer::Done(*w)) << "Close returns after the task has ended";
  EXPECT_EQ(stream_.Aborts(), 1);
  waiter.join();
  held.join();  // the abort ended the inline write
  EXPECT_TRUE(base::Is(blocked, base::ErrClosed)) << "Close wakes a caller waiting for space";

  base::Error late = w->WriteDatagram(packet(40, 4));
  EXPECT_TRUE(base::Is(late, base::ErrClosed));
  EXPECT_EQ(late.text(), "use of closed network connection");
  EXPECT_EQ(w->Close().text(), "abort result") << "later calls return the same result";
  EXPECT_EQ(stream_.Aborts(), 1) << "abort runs once";
  EXPECT_EQ(stream_.Writes().size(), 1u) << "pending data is dropped";
}

TEST_F(WriterTest, FirstWriteErrorIsSticky) {
  base::Error broken = base::Error::New("connection reset");
  stream_.FailWith(broken);
  auto w = Start();
  // The idle writer's caller wrote inline and learns of the failure at once.
  EXPECT_TRUE(w->WriteDatagram(packet(40, 1)).same(broken));
  ASSERT_TRUE(eventually([&] { return WriterPeer::Done(*w); }));
  for (int i = 0; i < 3; i++) {
    base::Error err = w->WriteDatagram(packet(40, 2));
    EXPECT_TRUE(err.same(broken)) << err.text();
  }
  EXPECT_EQ(stream_.Writes().size(), 1u) << "nothing is retried or written after the error";
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(stream_.Aborts(), 1) << "Close still closes the connection";
  EXPECT_TRUE(base::Is(w->WriteDatagram(packet(40, 3)), base::ErrClosed));
}

// An inline write that fails fails its caller, and the capsules queued behind it are never
// written: the task ends on the recorded error like after a failed write of its own.
TEST_F(WriterTest, InlineWriteErrorIsStickyForTheQueuedBehindIt) {
  base::Error broken = base::Error::New("connection reset");
  stream_.Shut();
  auto w = Start();
  base::Error first;
  std::thread held([&] { first = w->WriteDatagram(packet(40, 1)); });
  stream_.WaitWrites(1);
  ASSERT_FALSE(w->WriteDatagram(packet(40, 2)));  // queued behind the inline write
  stream_.FailWith(broken);
  stream_.Open();
  held.join();
  EXPECT_TRUE(first.same(broken)) << first.text();
  ASSERT_TRUE(eventually([&] { return WriterPeer::Done(*w); }));
  EXPECT_TRUE(w->WriteDatagram(packet(40, 3)).same(broken));
  EXPECT_EQ(stream_.Writes().size(), 1u);
  EXPECT_FALSE(w->Close());
}

TEST_F(WriterTest, FlushErrorIsSticky) {
  auto w = Start([] { return base::Error::New("flush failed"); });
  EXPECT_EQ(w->WriteDatagram(packet(40, 1)).text(), "flush failed");
  ASSERT_TRUE(eventually([&] { return WriterPeer::Done(*w); }));
  EXPECT_EQ(w->WriteDatagram(packet(40, 2)).text(), "flush failed");
}

TEST_F(WriterTest, ConcurrentCallersKeepCapsulesWholeAndInOrder) {
  auto w = Start();
  const int threads = 4, per = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < per; i++) {
        Bytes p = packet(20 + (i % 50), 0);
        p[0] = static_cast<uint8_t>(t);
        p[1] = static_cast<uint8_t>(i >> 8);
        p[2] = static_cast<uint8_t>(i);
        ASSERT_FALSE(w->WriteDatagram(p));
      }
    });
  }
  for (auto& t : ts) t.join();
  size_t want = 0;
  for (int i = 0; i < per; i++) want += threads * datagrams({packet(20 + (i % 50), 0)}).size();
  ASSERT_TRUE(eventually([&] { return stream_.All().size() == want; }));
  EXPECT_FALSE(w->Close());

  // Read the stream back: every capsule whole, each thread's in its order.
  class Mem : public base::Reader {
   public:
    explicit Mem(Bytes b) : b_(std::move(b)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      if (pos_ == b_.size()) return base::ErrEOF;
      size_t n = std::min(buf.size(), b_.size() - pos_);
      std::copy_n(b_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
      pos_ += n;
      return n;
    }
    Bytes b_;
    size_t pos_ = 0;
  } r(stream_.All());
  std::vector<int> next(threads, 0);
  Bytes buf;
  for (;;) {
    auto c = Read(r, buf);
    if (!c.ok()) {
      EXPECT_TRUE(c.error().same(base::ErrEOF)) << c.error().text();
      break;
    }
    ASSERT_EQ(c->type, kTypeDatagram);
    ASSERT_GE(c->value.size(), 4u);
    int t = c->value[1];
    int i = c->value[2] << 8 | c->value[3];
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(c->value.size(), size_t(1 + 20 + (i % 50)));
  }
  for (int t = 0; t < threads; t++) EXPECT_EQ(next[t], per);
}

}  // namespace
}  // namespace skiffgate::capsule
