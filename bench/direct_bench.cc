// TCP through the direct stack of the userspace rules mode, beside the kernel's own path between
// the same two namespaces (direct_env.h draws them): throughput of one connection, with the
// process's CPU time per gigabyte, and the rate of connection set-ups (each one dialled again
// from outside by the stack before the device side sees its SYN-ACK).
//
// Root. Run: direct_bench --benchmark_min_time=2s

#include <benchmark/benchmark.h>

#include "direct_env.h"

namespace skiffgate::bench {
namespace {

// arg 0: through the direct stack; 1: the kernel's path.
const char* target(const benchmark::State& state) {
  return state.range(0) == 0 ? kDirectDst : kKernelDst;
}

void BM_TCPThroughput(benchmark::State& state) {
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  base::UniqueFd fd = dialTCP(target(state), kSinkPort);
  if (!fd) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  uint64_t bytes = 0;
  const double cpu0 = DirectEnv::cpuSeconds();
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
  state.SetLabel(state.range(0) == 0 ? "direct stack" : "kernel");
}
BENCHMARK(BM_TCPThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TCPConnect(benchmark::State& state) {
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  const double cpu0 = DirectEnv::cpuSeconds();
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
  state.SetLabel(state.range(0) == 0 ? "direct stack" : "kernel");
}
BENCHMARK(BM_TCPConnect)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace skiffgate::bench

BENCHMARK_MAIN();
