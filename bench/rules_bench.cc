// Lookup on a rule set of 10,000 mixed IPv4 and IPv6 rules: nanoseconds per lookup and
// allocations (none); and the cost of compiling such a file.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "rules/rules.h"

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

namespace skiffgate::rules {
namespace {

base::Addr randomAddr(std::mt19937& rng, bool v6) {
  std::array<uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  if (v6) {
    b[0] = 0x20;  // global unicast, where real lists live
    return base::Addr::From16(b);
  }
  return base::Addr::From4({b[0], b[1], b[2], b[3]});
}

// 5,000 IPv4 rules (/8 to /32) and 5,000 IPv6 rules (/16 to /64), actions alternating.
std::string ruleText(std::mt19937& rng) {
  std::string text = "# 10,000 rules\n";
  for (int i = 0; i < 10000; i++) {
    bool v6 = i % 2;
    int bits = v6 ? 16 + static_cast<int>(rng() % 49) : 8 + static_cast<int>(rng() % 25);
    text += base::Prefix(randomAddr(rng, v6), bits).Masked().String();
    text += i % 3 ? ", direct\n" : ", proxy\n";
  }
  return text + "all, proxy\n";
}

struct fixture {
  Set set;
  std::vector<base::Addr> addrs;  // half of them inside some rule
  fixture() {
    std::mt19937 rng(42);
    set = Parse(ruleText(rng))->set;
    for (int i = 0; i < 4096; i++) {
      if (i % 2 == 0 && set.Rules.size() > 1) {
        const Rule& r = set.Rules[rng() % (set.Rules.size() - 1)];
        addrs.push_back(r.Prefix.addr());
      } else {
        addrs.push_back(randomAddr(rng, i % 4 == 1));
      }
    }
  }
};

void BM_Lookup(benchmark::State& state) {
  static fixture f;
  size_t i = 0;
  uint64_t allocs0 = gAllocs.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.set.Lookup(f.addrs[i++ & 4095]));
  }
  state.counters["allocs/lookup"] =
      static_cast<double>(gAllocs.load() - allocs0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup);

void BM_Parse10k(benchmark::State& state) {
  std::mt19937 rng(42);
  std::string text = ruleText(rng);
  for (auto _ : state) benchmark::DoNotOptimize(Parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace skiffgate::rules

BENCHMARK_MAIN();
