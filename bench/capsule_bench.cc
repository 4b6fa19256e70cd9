// The capsule writer and reader: packets per second and bytes per second through a Writer into
// a stream that discards (the writer's own cost) and into a slow stream (the batches it builds
// while a write is under way), allocations per queued packet in the steady state, and reading
// capsules from memory.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "capsule/capsule.h"
#include "capsule/writer.h"

// Every allocation of the process is counted, so that a benchmark can report allocations per
// operation over its timed loop.
// The replaced operator new and delete are a matching malloc/free pair; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace skiffgate::capsule {
namespace {

// Counts what it is given and drops it; optionally takes `delay` per write, like a slow link.
class discardStream : public base::Writer {
 public:
  explicit discardStream(std::chrono::microseconds delay = {}) : delay_(delay) {}
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    writes_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(b.size(), std::memory_order_relaxed);
    size_t m = maxWrite_.load(std::memory_order_relaxed);
    if (b.size() > m) maxWrite_.store(b.size(), std::memory_order_relaxed);
    return b.size();
  }
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<size_t> maxWrite_{0};

 private:
  std::chrono::microseconds delay_;
};

void runWriter(benchmark::State& state, std::chrono::microseconds delay) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> pkt(size, 0x45);
  discardStream stream(delay);
  auto w = NewWriter(stream, nullptr, nullptr);
  // Warm up: both buffers reach their working size (a few MiB through the writer).
  for (size_t queued = 0; queued < (size_t{4} << 20); queued += size) (void)w->WriteDatagram(pkt);
  uint64_t writes0 = stream.writes_.load(), bytes0 = stream.bytes_.load();
  uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) {
    if (w->WriteDatagram(pkt)) state.SkipWithError("write failed");
  }
  uint64_t allocs = gAllocs.load() - allocs0;
  w->Close();
  uint64_t writes = stream.writes_.load() - writes0;
  uint64_t bytes = stream.bytes_.load() - bytes0;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["allocs/pkt"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["pkts/write"] =
      writes ? static_cast<double>(bytes) / static_cast<double>(writes) / (size + 4.0) : 0;
  state.counters["max write KiB"] = static_cast<double>(stream.maxWrite_.load()) / 1024;
}

// The writer's own cost: the stream takes everything at once.
void BM_WriterDiscard(benchmark::State& state) { runWriter(state, {}); }
BENCHMARK(BM_WriterDiscard)->Arg(1280)->Arg(64)->UseRealTime();

// A slow stream (200 µs per write, whatever its size): queueing goes on during each write, so
// the batches grow until the 256 KiB bound holds the callers back.
void BM_WriterSlowStream(benchmark::State& state) {
  runWriter(state, std::chrono::microseconds(200));
}
BENCHMARK(BM_WriterSlowStream)->Arg(1280)->UseRealTime();

// Several producers on one writer.
void BM_WriterDiscardThreads(benchmark::State& state) {
  static discardStream* stream;
  static std::unique_ptr<Writer> w;
  if (state.thread_index() == 0) {
    stream = new discardStream();
    w = NewWriter(*stream, nullptr, nullptr);
  }
  std::vector<uint8_t> pkt(1280, 0x45);
  for (auto _ : state) (void)w->WriteDatagram(pkt);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
  if (state.thread_index() == 0) {
    w->Close();
    w.reset();
    delete stream;
  }
}
BENCHMARK(BM_WriterDiscardThreads)->Threads(2)->UseRealTime();

class loopReader : public base::Reader {
 public:
  explicit loopReader(std::vector<uint8_t> b) : b_(std::move(b)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) pos_ = 0;
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// Reading DATAGRAM capsules from memory into a reused buffer.
void BM_Read(benchmark::State& state) {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> pkt(static_cast<size_t>(state.range(0)), 0x45);
  for (int i = 0; i < 64; i++) AppendDatagram(stream, pkt);
  loopReader r(stream);
  std::vector<uint8_t> buf(2048);
  uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) {
    auto c = Read(r, buf);
    benchmark::DoNotOptimize(c);
  }
  state.counters["allocs/pkt"] =
      static_cast<double>(gAllocs.load() - allocs0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pkt.size()));
}
BENCHMARK(BM_Read)->Arg(1280);

}  // namespace
}  // namespace skiffgate::capsule

BENCHMARK_MAIN();
