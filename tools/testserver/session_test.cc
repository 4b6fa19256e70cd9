#include "testserver/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/bytes.h"
#include "capsule/capsule.h"
#include "testserver/server.h"

namespace skiffgate::testserver {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Longer than the quiet spell after which a lone packet is written inline (1 ms), with room
// for a loaded machine: the spell counts from when the writer thread noted its last write's
// end, which a busy scheduler may delay by milliseconds after the write reached the stream.
constexpr auto kQuiet = 20ms;

// The client's side of a session's stream: capsules fed by the test, and every write kept with
// the thread that made it. Writes can be held (the client's flow control) or made to fail.
class fakeStream final : public Stream {
 public:
  base::Reader& reader() override { return rd_; }

  base::Error Write(std::span<const uint8_t> bytes) override {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || aborted_; });
    if (aborted_) return base::ErrClosed;
    if (fail_) return fail_;
    wire_.insert(wire_.end(), bytes.begin(), bytes.end());
    writes_.push_back({std::this_thread::get_id(), Bytes(bytes.begin(), bytes.end())});
    cv_.notify_all();
    return base::Error();
  }
  // A held stream is one whose client's flow control has no room.
  bool WritesNow(size_t) override {
    std::lock_guard lock(mu_);
    return open_;
  }
  void Reset(uint32_t) override {}
  void GoAway(uint32_t, uint32_t) override {}
  void CloseConnection() override {}
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  void Finish() override {}

  // The client sends these bytes; EndInput is the end of its side.
  void Input(Bytes b) { rd_.ch.Send(std::move(b)); }
  // How many times the session's read found nothing left and waited for input.
  int Waits() const { return rd_.waits; }

  void OfferTo(OfferFn offer) override {
    std::lock_guard lock(offer_mu_);
    offer_ = std::move(offer);
  }
  // The client's bytes as a transport's own thread offers them (call it while the session's
  // read waits with nothing queued): what the session does not take is queued for its reads.
  // Returns what it took.
  size_t Offer(const Bytes& b) {
    size_t taken = 0;
    {
      std::lock_guard lock(offer_mu_);
      if (offer_) taken = offer_(b);
    }
    if (taken < b.size()) Input(Bytes(b.begin() + static_cast<std::ptrdiff_t>(taken), b.end()));
    return taken;
  }
  void EndInput() { rd_.ch.Close(); }

  void Hold() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Waits until n writes have entered Write (held or not).
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // Waits until n writes have reached the wire.
  void WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }

  struct write {
    std::thread::id thread;
    Bytes bytes;
  };
  std::vector<write> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // The packets of the DATAGRAM capsules on the wire, in order (other capsules skipped).
  std::vector<Bytes> Packets() {
    std::lock_guard lock(mu_);
    std::vector<Bytes> out;
    base::ByteReader br(wire_);
    while (!br.Empty()) {
      uint64_t type = 0, len = 0, context = 0;
      std::span<const uint8_t> value;
      if (!br.ReadVarint(type) || !br.ReadVarint(len) || !br.ReadBytes(len, value)) {
        ADD_FAILURE() << "a broken capsule on the wire";
        break;
      }
      if (type != capsule::kTypeDatagram) continue;
      base::ByteReader rd(value);
      EXPECT_TRUE(rd.ReadVarint(context));
      auto rest = rd.ReadRest();
      out.emplace_back(rest.begin(), rest.end());
    }
    return out;
  }

 private:
  struct chanReader final : base::Reader {
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      while (at == have.size()) {
        waits++;
        std::optional<Bytes> b = ch.Recv();
        if (!b) return base::ErrEOF;
        have = std::move(*b);
        at = 0;
      }
      size_t n = std::min(buf.size(), have.size() - at);
      std::copy_n(have.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
      at += n;
      return n;
    }
    base::Chan<Bytes> ch{1024};
    Bytes have;
    size_t at = 0;
    std::atomic<int> waits{0};
  };

  std::mutex offer_mu_;
  OfferFn offer_;  // guarded by offer_mu_

  chanReader rd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;       // guarded by mu_
  bool aborted_ = false;   // guarded by mu_
  base::Error fail_;       // guarded by mu_
  int entered_ = 0;        // guarded by mu_
  Bytes wire_;             // guarded by mu_
  std::vector<write> writes_;  // guarded by mu_
};

// A packet path whose packets for the client come from the test's threads, any number at once.
// Like the forwarder's, closing the port waits for the delivers under way; the client's packets
// are kept, and echoed on the reading thread when asked to (as the echo answerer does).
class fakeAnswerer final : public Answerer {
 public:
  std::unique_ptr<Port> Open(std::vector<base::Prefix>, testserver::Deliver deliver) override {
    std::unique_lock lock(mu);
    this->deliver = std::move(deliver);
    opened.Set();
    return std::make_unique<port>(*this);
  }
  // False once the port is closed.
  bool ToClient(std::span<const std::span<const uint8_t>> pkts) {
    std::shared_lock lock(mu);
    if (!deliver) return false;
    deliver(pkts);
    return true;
  }
  bool ToClientOne(const Bytes& p) {
    std::span<const uint8_t> v(p);
    return ToClient(std::span<const std::span<const uint8_t>>(&v, 1));
  }

  std::shared_mutex mu;
  testserver::Deliver deliver;  // guarded by mu
  base::Event opened;
  std::atomic<bool> echo{false};
  std::mutex got_mu;
  std::vector<Bytes> got;  // guarded by got_mu: the client's packets

 private:
  struct port final : Port {
    explicit port(fakeAnswerer& a) : a(a) {}
    ~port() override {
      std::unique_lock lock(a.mu);
      a.deliver = nullptr;
    }
    void Send(std::span<const uint8_t> pkt) override {
      {
        std::lock_guard lock(a.got_mu);
        a.got.emplace_back(pkt.begin(), pkt.end());
      }
      if (a.echo) a.deliver(std::span<const std::span<const uint8_t>>(&pkt, 1));
    }
    fakeAnswerer& a;
  };
};

// A packet tagged with who sent it and its place in that sender's order.
Bytes tagged(int sender, int seq) {
  Bytes p(20 + seq % 50, 0x5a);
  p[0] = static_cast<uint8_t>(sender);
  p[1] = static_cast<uint8_t>(seq >> 8);
  p[2] = static_cast<uint8_t>(seq);
  return p;
}

Bytes datagram(const Bytes& pkt) {
  Bytes b;
  capsule::AppendDatagram(b, pkt);
  return b;
}

// Polls (in real time) until cond holds; false after 10 s.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 10000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }

  // A session on a fresh stream, running, with the assignments written.
  void Start() {
    stream_ = std::make_unique<fakeStream>();
    answerer_ = std::make_shared<fakeAnswerer>();
    Deps deps;
    deps.answerer = answerer_;
    srv_ = std::make_unique<Server>(Options{}, deps);
    session_ = std::make_unique<Session>(*srv_, 1, "h2", *stream_);
    run_ = std::thread([this] {
      reading_ = std::this_thread::get_id();
      end_ = session_->Run();
    });
    answerer_->opened.Wait();
    stream_->WaitWritten(1);
  }
  void Stop() {
    End();
    session_.reset();
    srv_.reset();
  }
  // The client's side ends; returns why the session ended.
  base::Error End() {
    if (run_.joinable()) {
      stream_->EndInput();
      run_.join();
    }
    return end_;
  }

  std::unique_ptr<fakeStream> stream_;
  std::shared_ptr<fakeAnswerer> answerer_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<Session> session_;
  std::thread run_;
  std::thread::id reading_;
  base::Error end_;
};

// A lone packet on an idle session is on the wire when deliver returns, written by its caller;
// what arrives while that write is held queues behind it and follows in order.
TEST_F(SessionTest, IdleLonePacketIsWrittenByItsCallerAndTheRestFollowInOrder) {
  std::this_thread::sleep_for(kQuiet);
  stream_->Hold();
  std::thread::id inline_thread;
  std::thread first([&] {
    inline_thread = std::this_thread::get_id();
    answerer_->ToClientOne(tagged(0, 0));
  });
  stream_->WaitEntered(2);
  // Queued behind the held write: a batch, a packet the server sends itself, a lone packet.
  Bytes a = tagged(1, 0), b = tagged(1, 1);
  std::span<const uint8_t> two[] = {a, b};
  answerer_->ToClient(two);
  srv_->SendPacket(tagged(2, 0));
  answerer_->ToClientOne(tagged(1, 2));
  EXPECT_EQ(stream_->Entered(), 2) << "nothing else writes while the inline write is held";
  stream_->Release();
  first.join();
  stream_->WaitWritten(3);
  std::vector<fakeStream::write> w = stream_->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].thread, inline_thread);
  EXPECT_EQ(w[1].bytes, datagram(tagged(0, 0)));
  EXPECT_NE(w[2].thread, inline_thread);
  EXPECT_EQ(stream_->Packets(), (std::vector<Bytes>{tagged(0, 0), a, b, tagged(2, 0), tagged(1, 2)}));
  EXPECT_EQ(srv_->Snapshot().packets_out, 5u);

  // Later, quiet again: the next lone packet is written inline again.
  std::this_thread::sleep_for(kQuiet);
  answerer_->ToClientOne(tagged(0, 1));
  w = stream_->Writes();
  ASSERT_EQ(w.size(), 4u) << "written before deliver returned";
  EXPECT_EQ(w[3].thread, std::this_thread::get_id());
}

// Senders on several threads, lone packets and batches, with quiet spells so that some writes
// are inline and others queued: every packet reaches the wire once, each sender's in order.
TEST_F(SessionTest, ManySendersEveryPacketOnceInEachSendersOrder) {
  constexpr int kSenders = 4, kPer = 1500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kSenders; t++) {
    ts.emplace_back([this, t] {
      for (int i = 0; i < kPer;) {
        if (i % 300 == 0) std::this_thread::sleep_for(kQuiet);
        if (t == kSenders - 1) {
          srv_->SendPacket(tagged(t, i++));  // always queued
          continue;
        }
        std::vector<Bytes> batch;
        for (int k = 0; k < 1 + i % 3 && i < kPer; k++) batch.push_back(tagged(t, i++));
        std::vector<std::span<const uint8_t>> views(batch.begin(), batch.end());
        answerer_->ToClient(views);
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(eventually([&] { return stream_->Packets().size() >= size_t{kSenders * kPer}; }));
  std::vector<Bytes> got = stream_->Packets();
  ASSERT_EQ(got.size(), size_t{kSenders * kPer});
  std::vector<int> next(kSenders, 0);
  for (const Bytes& p : got) {
    ASSERT_LT(p[0], kSenders);
    ASSERT_EQ(p, tagged(p[0], next[p[0]])) << "sender " << int{p[0]};
    next[p[0]]++;
  }
  EXPECT_EQ(srv_->Snapshot().packets_dropped, 0u);
}

// The first failed write, inline or the writer thread's, ends all writing: later packets are
// dropped and counted, and the client's capsules are still read.
TEST_F(SessionTest, AFailedWriteIsStickyAndReadingGoesOn) {
  for (bool inline_write : {true, false}) {
    SCOPED_TRACE(inline_write ? "inline" : "writer thread");
    if (!inline_write) {
      Stop();
      Start();
    }
    stream_->FailWith(base::Error::New("connection reset"));
    Bytes a = tagged(0, 0), b = tagged(0, 1);
    std::span<const uint8_t> two[] = {a, b};
    if (inline_write) {
      std::this_thread::sleep_for(kQuiet);
      answerer_->ToClientOne(a);
      EXPECT_EQ(stream_->Entered(), 2) << "written before deliver returned";
    } else {
      answerer_->ToClient(two);
    }
    stream_->WaitEntered(2);
    // Once the failure is recorded, nothing reaches the stream any more.
    ASSERT_TRUE(eventually([&] {
      answerer_->ToClientOne(tagged(0, 2));
      return srv_->Snapshot().packets_dropped > 0;
    }));
    std::this_thread::sleep_for(kQuiet);
    const uint64_t dropped = srv_->Snapshot().packets_dropped;
    answerer_->ToClientOne(tagged(0, 3));
    srv_->SendPacket(tagged(0, 4));
    EXPECT_EQ(srv_->Snapshot().packets_dropped, dropped + 2);
    EXPECT_EQ(stream_->Entered(), 2);

    stream_->Input(datagram(tagged(9, 0)));
    stream_->Input(datagram(tagged(9, 1)));
    ASSERT_TRUE(srv_->WaitFor([](const Seen& s) { return s.packets_in == 2; }));
    // The count comes before the hand-over to the port: the session's end orders them.
    EXPECT_TRUE(base::Is(End(), base::ErrEOF));
    {
      std::lock_guard lock(answerer_->got_mu);
      EXPECT_EQ(answerer_->got, (std::vector<Bytes>{tagged(9, 0), tagged(9, 1)}));
    }
  }
}

// An answer made on the reading thread (as the echo answerer, or a forwarder whose device had
// the answer at once, makes it) to a lone packet after a quiet spell is written there when the
// stream takes it at once; what follows close behind keeps its order.
TEST_F(SessionTest, ReadingThreadWritesALoneAnswerThatGoesAtOnce) {
  answerer_->echo = true;
  std::this_thread::sleep_for(kQuiet);
  stream_->Input(datagram(tagged(9, 0)));
  stream_->WaitWritten(2);
  std::vector<fakeStream::write> w = stream_->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].thread, reading_);
  EXPECT_EQ(w[1].bytes, datagram(tagged(9, 0)));
  for (int i = 1; i < 20; i++) stream_->Input(datagram(tagged(9, i)));
  ASSERT_TRUE(eventually([&] { return stream_->Packets().size() >= 20; }));
  std::vector<Bytes> want;
  for (int i = 0; i < 20; i++) want.push_back(tagged(9, i));
  EXPECT_EQ(stream_->Packets(), want);
}

// The reading thread never waits on a write: with the client holding writes back, its packets
// are still read, and the replies made on the reading thread (as the echo answerer makes them)
// wait.
TEST_F(SessionTest, ReadingGoesOnWhileTheClientHoldsWritesBack) {
  answerer_->echo = true;
  std::this_thread::sleep_for(kQuiet);
  stream_->Hold();
  for (int i = 0; i < 50; i++) stream_->Input(datagram(tagged(9, i)));
  ASSERT_TRUE(srv_->WaitFor([](const Seen& s) { return s.packets_in == 50; }));
  stream_->WaitEntered(2);
  stream_->Release();
  ASSERT_TRUE(eventually([&] { return stream_->Packets().size() >= 50; }));
  for (const fakeStream::write& w : stream_->Writes()) EXPECT_NE(w.thread, reading_);
  std::vector<Bytes> want;
  for (int i = 0; i < 50; i++) want.push_back(tagged(9, i));
  EXPECT_EQ(stream_->Packets(), want);
}

// Bytes a transport offers on its own thread are taken there while the session's read buffer is
// empty: whole capsules from the front, the rest left for the session's reads; behind a capsule
// the session holds in part, nothing is taken. Either way the packets keep their order, and
// once the session has ended nothing is taken.
TEST_F(SessionTest, OfferedCapsulesAreTakenOnlyBehindAnEmptyBuffer) {
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto got = [&] {
    std::lock_guard lock(answerer_->got_mu);
    return answerer_->got;
  };
  ASSERT_TRUE(eventually([&] { return stream_->Waits() >= 1; }));
  const Bytes third = datagram(tagged(7, 2)), fourth = datagram(tagged(7, 3));
  const Bytes head(third.begin(), third.begin() + 3), tail(third.begin() + 3, third.end());
  const Bytes two = cat({datagram(tagged(7, 0)), datagram(tagged(7, 1))});
  int waits = stream_->Waits();
  EXPECT_EQ(stream_->Offer(cat({two, head})), two.size()) << "the whole capsules";
  EXPECT_EQ(got(), (std::vector<Bytes>{tagged(7, 0), tagged(7, 1)})) << "handed on by the offer";
  // The session reads the head it was left and waits on it for the rest.
  ASSERT_TRUE(eventually([&] { return stream_->Waits() > waits; }));
  EXPECT_EQ(stream_->Offer(cat({tail, fourth})), 0u);
  ASSERT_TRUE(srv_->WaitFor([](const Seen& s) { return s.packets_in == 4; }));
  // The session counts a packet before it hands it on.
  ASSERT_TRUE(eventually([&] { return got().size() >= 4; }));
  EXPECT_EQ(got(), (std::vector<Bytes>{tagged(7, 0), tagged(7, 1), tagged(7, 2), tagged(7, 3)}));
  EXPECT_TRUE(base::Is(End(), base::ErrEOF));
  EXPECT_EQ(stream_->Offer(datagram(tagged(7, 4))), 0u) << "the session has ended";
}

// A client that never lets a write through does not hold the session's end: ending the session
// aborts the stream, which ends an inline write held in it, and the caller returns.
TEST_F(SessionTest, EndingTheSessionEndsAHeldInlineWrite) {
  std::this_thread::sleep_for(kQuiet);
  stream_->Hold();
  std::atomic<bool> returned{false};
  std::thread held([&] {
    answerer_->ToClientOne(tagged(0, 0));
    returned = true;
  });
  stream_->WaitEntered(2);
  srv_->SendPacket(tagged(0, 1));  // queued behind it
  EXPECT_FALSE(returned.load());
  EXPECT_TRUE(base::Is(End(), base::ErrEOF));
  held.join();
  EXPECT_FALSE(answerer_->ToClientOne(tagged(0, 2))) << "the port is closed";
  EXPECT_EQ(stream_->Packets().size(), 0u);
}

}  // namespace
}  // namespace skiffgate::testserver
