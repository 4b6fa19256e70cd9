// The daemon's control socket and memory, against a real `skiffgate -daemon` subprocess (see
// daemon_env.h): requests per second of "status" and "list" over one connection and over 50
// connections at once, and the daemon's RSS and PSS idle and with 10 connected tunnels.
//
// The daemon holds 10 stored tunnel configurations throughout. The request benchmarks run first
// with every tunnel idle, then once more ("Connected") with all 10 up, when "status" carries
// every active tunnel's record. Each benchmark thread owns one connection and sends one request
// at a time, waiting for its answer; items_per_second is the daemon's answer rate summed over
// the connections. Needs root.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/daemon_env.h"

namespace skiffgate::bench {
namespace {

constexpr int kTunnels = 10;

DaemonEnv* env = nullptr;
bool connected = false;

std::string tunnelName(int i) { return "t" + std::to_string(i); }

// Brings all tunnels up once; "" or why not.
std::string connectAll() {
  if (connected) return "";
  Line l(env->Socket());
  for (int i = 0; i < kTunnels; i++) {
    json r = l.Call("connect", {{"name", tunnelName(i)}});
    if (!r.contains("result")) return "connect " + tunnelName(i) + ": " + r.dump();
  }
  for (int i = 0; i < kTunnels; i++) {
    if (!waitTunnelState(l, tunnelName(i), "connected", 30s)) {
      return tunnelName(i) + " did not connect";
    }
  }
  connected = true;
  return "";
}

void requests(benchmark::State& state, const char* method, bool withTunnels) {
  if (withTunnels) {
    // Only one thread connects; the others wait at the start of the timed loop.
    if (state.thread_index() == 0) {
      if (std::string e = connectAll(); !e.empty()) {
        state.SkipWithError(e.c_str());
      }
    }
  }
  Line l(env->Socket());
  if (!l.ok()) {
    state.SkipWithError("cannot reach the control socket");
    return;
  }
  std::string req = std::string(R"({"id":1,"method":")") + method + "\"}\n";
  std::string answer;
  // One request first, so that the connection's set-up is not timed.
  if (!l.RoundTrip(req, answer)) {
    state.SkipWithError("no answer");
    return;
  }
  for (auto _ : state) {
    if (!l.RoundTrip(req, answer) || answer.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("bad answer: " + answer).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Per-connection figures: averaged over the threads rather than summed.
  state.counters["answer_bytes"] =
      benchmark::Counter(static_cast<double>(answer.size()), benchmark::Counter::kAvgThreads);
  state.counters["load_avg"] = benchmark::Counter(loadAverage(), benchmark::Counter::kAvgThreads);
}

void BM_Status(benchmark::State& s) { requests(s, "status", false); }
void BM_List(benchmark::State& s) { requests(s, "list", false); }
void BM_StatusConnected(benchmark::State& s) { requests(s, "status", true); }
void BM_ListConnected(benchmark::State& s) { requests(s, "list", true); }

BENCHMARK(BM_Status)->Threads(1)->Threads(50)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_List)->Threads(1)->Threads(50)->UseRealTime()->MinTime(2.0);

void memory(benchmark::State& state, bool withTunnels) {
  if (withTunnels) {
    if (std::string e = connectAll(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
  }
  // Let the daemon settle: tunnels finish their set-up, freed memory returns.
  std::this_thread::sleep_for(2s);
  ProcStats p;
  for (auto _ : state) p = procStats(env->DaemonPid());
  state.counters["rss_kib"] = static_cast<double>(p.rss_kib);
  state.counters["pss_kib"] = static_cast<double>(p.pss_kib);
  state.counters["threads"] = p.threads;
  state.counters["fds"] = p.fds;
  state.counters["load_avg"] = loadAverage();
}

void BM_MemoryIdle(benchmark::State& s) { memory(s, false); }
void BM_Memory10Tunnels(benchmark::State& s) { memory(s, true); }

// Registration order is the running order: idle figures before the tunnels come up.
BENCHMARK(BM_MemoryIdle)->Iterations(1);
BENCHMARK(BM_Memory10Tunnels)->Iterations(1);
BENCHMARK(BM_StatusConnected)->Threads(1)->Threads(50)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ListConnected)->Threads(1)->Threads(50)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace skiffgate::bench

int main(int argc, char** argv) {
  using namespace skiffgate::bench;
  benchmark::Initialize(&argc, argv);
  auto e = std::make_unique<DaemonEnv>("skdbb", "10.203.21", false);
  if (std::string err = e->Start(); !err.empty()) {
    std::fprintf(stderr, "daemon_bench: %s\n", err.c_str());
    return 1;
  }
  env = e.get();
  for (int i = 0; i < kTunnels; i++) {
    if (std::string err = env->Put(tunnelName(i)); !err.empty()) {
      std::fprintf(stderr, "daemon_bench: put %s: %s\n", tunnelName(i).c_str(), err.c_str());
      return 1;
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
