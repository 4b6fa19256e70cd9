// The engine's per-packet decision from device to session: address check against the device's
// prefixes, the session box, the MSS clamp on HTTP/3 sessions, the counters. The session here
// takes packets and does nothing, so the figure is the engine's own cost per packet.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/engine.h"
#include "engine/testing/fakes.h"

// Counting allocations: the path must make none per packet. The replaced operator new and
// delete are a matching malloc/free pair; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocs{0};
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace skiffgate::engine {
namespace {

class NullSession : public client::Session {
 public:
  base::Error Close() override { return {}; }
  client::Config Config() override { return {}; }
  base::Result<size_t> ReadPacket(std::span<uint8_t>) override { return base::ErrClosed; }
  client::Transport Transport() override { return client::Transport::kH3; }
  base::Chan<client::Config>& Updates() override { return updates_; }
  base::Error WritePacket(std::span<const uint8_t>, std::vector<uint8_t>*) override {
    return {};
  }

 private:
  base::Chan<client::Config> updates_{1};
};

std::vector<uint8_t> UDPPacket(size_t size) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[9] = 17;
  const uint8_t src[] = {10, 0, 0, 2}, dst[] = {192, 0, 2, 1};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  return p;
}

void BM_Forward(benchmark::State& state) {
  Engine e;
  EngineInternals::setAllowSrc(e, {base::MustParsePrefix("10.0.0.2/32"),
                                   base::MustParsePrefix("2001:db8::2/128")});
  EngineInternals::setSession(e, std::make_shared<NullSession>(), state.range(1) != 0);
  FakeDevice dev("tun0");
  std::vector<uint8_t> pkt = UDPPacket(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> reply;
  reply.reserve(65535);
  const uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) {
    EngineInternals::forwardInPlace(e, dev, pkt, reply);
  }
  state.counters["allocs/packet"] =
      static_cast<double>(gAllocs.load() - allocs0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(pkt.size()));
}
// Packet size, and whether the session clamps (HTTP/3).
BENCHMARK(BM_Forward)->Args({64, 0})->Args({1280, 0})->Args({1280, 1});

}  // namespace
}  // namespace skiffgate::engine
BENCHMARK_MAIN();
