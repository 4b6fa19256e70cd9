// TCP through the direct stack of the userspace rules mode, beside the kernel's own path between
// the same two namespaces (direct_env.h draws them): throughput of one connection, with the
// process's CPU time per gigabyte, also with 1% of packets lost each way, and the rate of
// connection set-ups (each one dialled again from outside by the stack before the device side
// sees its SYN-ACK). Every allocation of the process is counted, so the figures show what the
// data path allocates per megabyte and per connection.
//
// Root. Run: direct_bench --benchmark_min_time=2s

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "direct_env.h"

// The replaced operator new and delete are a matching malloc/free pair; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace skiffgate::bench {
namespace {

// arg 0: through the direct stack; 1: the kernel's path.
const char* target(const benchmark::State& state) {
  return state.range(0) == 0 ? kDirectDst : kKernelDst;
}

void throughput(benchmark::State& state, const char* dst) {
  base::UniqueFd fd = dialTCP(dst, kSinkPort);
  if (!fd) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  uint64_t bytes = 0;
  const double cpu0 = DirectEnv::cpuSeconds();
  const uint64_t allocs0 = allocations.load();
  for (auto _ : state) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::send(fd.get(), chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        state.SkipWithError("send failed");
        return;
      }
      off += static_cast<size_t>(n);
    }
    bytes += chunk.size();
  }
  const double cpu = DirectEnv::cpuSeconds() - cpu0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
  state.counters["allocs_per_MB"] =
      static_cast<double>(allocations.load() - allocs0) / (static_cast<double>(bytes) / 1e6);
}

void BM_TCPThroughput(benchmark::State& state) {
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  throughput(state, target(state));
  state.SetLabel(state.range(0) == 0 ? "direct stack" : "kernel");
}
BENCHMARK(BM_TCPThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// With 1% of the packets lost in each direction. arg 0: the direct stack, the loss on its device
// side (what its own TCP must recover from), each segment of a super-packet with a fate of its
// own; 1: the kernel's path, the loss on the veth; 2: the direct stack with the loss on the veth
// (recovered by the kernel's TCP on its outside leg); 3: the direct stack, the loss on its device
// side hitting each packet as the device hands it over, a super-packet whole. The veth carries
// the kernel's super-packets unsegmented, so its rule loses them whole too: 3 is the loss of 1
// moved to the device side, while 0 has about as many more loss events as a super-packet has
// segments.
void BM_TCPThroughputLoss(benchmark::State& state) {
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  const int64_t arg = state.range(0);
  if (arg == 0 || arg == 3) {
    DirectEnv::lossPer100k = 1000;
    DirectEnv::lossWhole = arg == 3;
  } else if (std::string err = env.setVethLoss(true); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  throughput(state, arg == 1 ? kKernelDst : kDirectDst);
  DirectEnv::lossPer100k = 0;
  DirectEnv::lossWhole = false;
  env.setVethLoss(false);
  state.SetLabel(arg == 0   ? "direct stack, device-side loss"
                 : arg == 1 ? "kernel, veth loss"
                 : arg == 2 ? "direct stack, veth loss"
                            : "direct stack, device-side loss of whole packets");
}
BENCHMARK(BM_TCPThroughputLoss)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TCPConnect(benchmark::State& state) {
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  const double cpu0 = DirectEnv::cpuSeconds();
  const uint64_t allocs0 = allocations.load();
  for (auto _ : state) {
    base::UniqueFd fd = dialTCP(target(state), kClosePort);
    if (!fd) {
      state.SkipWithError("connect failed");
      return;
    }
    // No lingering: the set-ups measured are not slowed by the last ones' teardown.
    linger lg{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  const double cpu = DirectEnv::cpuSeconds() - cpu0;
  state.counters["conn_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_us_per_conn"] = cpu * 1e6 / static_cast<double>(state.iterations());
  state.counters["allocs_per_conn"] = static_cast<double>(allocations.load() - allocs0) /
                                      static_cast<double>(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "direct stack" : "kernel");
}
BENCHMARK(BM_TCPConnect)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace skiffgate::bench

BENCHMARK_MAIN();
