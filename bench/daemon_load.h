// Load test of the daemon as it ships (a `skiffgate -daemon -v` subprocess, see daemon_env.h):
// for -duration (60 s by default) -clients control clients (200) connect, subscribe and
// disconnect at random while one tunnel connects to the test server and disconnects over and
// over. Meanwhile a control client asks for "status" every 100 ms on a connection of its own.
//
// It passes when
//   - every "status" is answered within -bound (2 s);
//   - every client could connect and every subscription was acknowledged;
//   - every tunnel cycle reached "connected" and ended;
//   - afterwards, with no client left and the tunnel down, the daemon has the same number of file
//     descriptors and threads as before the run, and its RSS did not grow over the second half of
//     the run by more than -rss-growth percent;
//   - the log ring holds exactly the newest 2000 records: "logs" since 0 gives 2000 records with
//     consecutive sequence numbers, the last being the record of the asking connection itself,
//     although far more than 2000 were logged.
//
// `Run` prints its figures and returns 0 on a pass, 1 on a failure, 2 when it cannot set up
// (not root). bench/daemon_load.cc runs it from the command line; tests/load runs a short
// version in CI.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/daemon_env.h"

namespace skiffgate::bench {

struct LoadOptions {
  int duration_s = 60;
  int clients = 200;
  int bound_ms = 2000;
  double rss_growth_pct = 10;  // negative: RSS is reported, not checked
  bool keep = false;
  // Namespace and device prefix, and the veth link's /24, unique per program.
  std::string tag = "skdbl";
  std::string net = "10.203.22";
};

namespace load_internal {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kRingSize = 2000;
inline constexpr char kTunnel[] = "load";

struct Counters {
  std::atomic<long> sessions{0};         // client connections made
  std::atomic<long> subscriptions{0};    // subscriptions acknowledged
  std::atomic<long> events{0};           // events read by subscribed clients
  std::atomic<long> connect_failures{0}; // control socket refused or failed
  std::atomic<long> unanswered{0};       // a request that got no answer in time
};

// One control client: connect, then one of a few behaviours, then close, at random.
inline void client(int index, Clock::time_point end, Counters& c, const std::string& socket) {
  std::mt19937 rng(0x5eed + index);
  std::uniform_int_distribution<int> kind(0, 3), hold(0, 400), pause(0, 100);
  std::string line;
  while (Clock::now() < end) {
    {
      Line l(socket);
      if (!l.ok()) {
        c.connect_failures++;
        std::this_thread::sleep_for(10ms);
        continue;
      }
      c.sessions++;
      int k = kind(rng);
      auto until = Clock::now() + std::chrono::milliseconds(hold(rng));
      switch (k) {
        case 0:  // subscribe and read events for a while
        case 1: {  // subscribe, then never read again
          if (!l.Send("{\"id\":1,\"method\":\"subscribe\"}\n")) break;
          bool acked = false;
          while (!acked && l.Read(line, 5s)) {
            if (line.rfind("{\"id\":1,", 0) == 0) acked = true;
          }
          if (!acked) {
            c.unanswered++;
            break;
          }
          c.subscriptions++;
          if (k == 0) {
            while (Clock::now() < until) {
              if (l.Read(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   until - Clock::now()) + 1ms)) {
                c.events++;
              }
            }
          } else {
            std::this_thread::sleep_until(until);
          }
          break;
        }
        case 2:  // subscribe and hang up before the answer
          l.Send("{\"id\":1,\"method\":\"subscribe\"}\n");
          break;
        default:  // a plain request
          if (l.Call("hello", json(), 5s).is_null()) c.unanswered++;
          break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
  }
}

struct StatusProbe {
  long answered = 0;
  long late = 0;  // over the bound, or never answered
  std::vector<double> latencies_ms;
};

// Asks for "status" every 100 ms on one connection and times each answer.
inline void probe(Clock::time_point end, const LoadOptions& o, const std::string& socket,
                  StatusProbe& p) {
  auto l = std::make_unique<Line>(socket);
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    json r = l->Call("status", json(), std::chrono::milliseconds(o.bound_ms * 5));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.contains("result")) {
      p.answered++;
      p.latencies_ms.push_back(ms);
      if (ms > o.bound_ms) p.late++;
    } else {
      p.late++;
      l = std::make_unique<Line>(socket);
    }
    std::this_thread::sleep_until(t0 + 100ms);
  }
}

struct TunnelCycles {
  long connected = 0;
  long failures = 0;
  std::string first_failure;
};

// Connects the tunnel, keeps it up a little, disconnects it and waits for its end, until end.
inline void cycleTunnel(Clock::time_point end, const std::string& socket, TunnelCycles& t) {
  std::mt19937 rng(0x7a11);
  std::uniform_int_distribution<int> hold(200, 1500);
  Line l(socket);
  auto fail = [&](const std::string& why) {
    t.failures++;
    if (t.first_failure.empty()) t.first_failure = why;
  };
  while (Clock::now() < end) {
    json r = l.Call("connect", {{"name", kTunnel}});
    if (!r.contains("result")) {
      fail("connect: " + r.dump());
      std::this_thread::sleep_for(500ms);
      continue;
    }
    if (waitTunnelState(l, kTunnel, "connected", 20s)) {
      t.connected++;
    } else {
      fail("the tunnel did not reach connected");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
    r = l.Call("disconnect", {{"name", kTunnel}});
    if (!r.contains("result")) fail("disconnect: " + r.dump());
    if (!eventually([&] { return !tunnelActive(l, kTunnel); }, 20s, 50ms)) {
      fail("the tunnel did not end after disconnect");
    }
  }
}

struct Sample {
  double t_s;
  ProcStats p;
};

}  // namespace load_internal

inline int RunLoad(const LoadOptions& o) {
  using namespace load_internal;
  DaemonEnv env(o.tag, o.net, true);
  if (o.keep) env.Keep();
  if (std::string e = env.Start(); !e.empty()) {
    std::fprintf(stderr, "daemon_load: %s\n", e.c_str());
    return 2;
  }
  if (std::string e = env.Put(kTunnel); !e.empty()) {
    std::fprintf(stderr, "daemon_load: put: %s\n", e.c_str());
    return 2;
  }
  // The tunnel once, so that what a first connection sets up for good is in the baseline.
  {
    Line l(env.Socket());
    l.Call("connect", {{"name", kTunnel}});
    if (!waitTunnelState(l, kTunnel, "connected", 20s)) {
      std::fprintf(stderr, "daemon_load: the tunnel does not connect\n%s", env.DaemonLog().c_str());
      return 2;
    }
    l.Call("disconnect", {{"name", kTunnel}});
    eventually([&] { return !tunnelActive(l, kTunnel); }, 20s);
  }
  pid_t pid = env.DaemonPid();
  std::this_thread::sleep_for(500ms);
  ProcStats before = procStats(pid);
  double loadBefore = loadAverage();

  auto start = Clock::now();
  auto end = start + std::chrono::seconds(o.duration_s);
  Counters c;
  StatusProbe sp;
  TunnelCycles tc;
  std::vector<Sample> samples;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < o.clients; i++) {
      threads.emplace_back([&, i] { client(i, end, c, env.Socket()); });
    }
    threads.emplace_back([&] { probe(end, o, env.Socket(), sp); });
    threads.emplace_back([&] { cycleTunnel(end, env.Socket(), tc); });
    while (Clock::now() < end) {
      std::this_thread::sleep_for(1s);
      samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(),
                         procStats(pid)});
    }
  }
  double loadDuring = loadAverage();

  // A short run may not have filled the ring past its size: more connections, each of which
  // the daemon logs twice, until it surely has. Before the settling below, so that the record
  // of each one's end is in before the ring is read.
  for (;;) {
    Line l(env.Socket());
    json r = l.Call("logs", {{"since", 0}});
    if (!r.contains("result") || r["result"].empty()) break;
    uint64_t logged = r["result"].back().value("seq", uint64_t{0});
    if (logged >= kRingSize + 500) break;
    for (uint64_t i = 0; i < (kRingSize + 500 - logged) / 2 + 1; i++) {
      Line extra(env.Socket());
      extra.Call("hello");
    }
  }

  // Everything has hung up; the daemon's connection tasks end on their own.
  ProcStats after;
  bool settled = eventually(
      [&] {
        after = procStats(pid);
        return after.fds == before.fds && after.threads == before.threads;
      },
      15s, 100ms);

  // The ring: exactly the newest 2000 records.
  std::vector<std::string> failures;
  uint64_t firstSeq = 0, lastSeq = 0;
  size_t ringCount = 0;
  {
    Line l(env.Socket());
    json r = l.Call("logs", {{"since", 0}});
    if (!r.contains("result") || !r["result"].is_array()) {
      failures.push_back("logs: " + r.dump());
    } else {
      const json& recs = r["result"];
      ringCount = recs.size();
      if (ringCount > 0) {
        firstSeq = recs.front().value("seq", uint64_t{0});
        lastSeq = recs.back().value("seq", uint64_t{0});
      }
      bool consecutive = true;
      for (size_t i = 1; i < recs.size(); i++) {
        if (recs[i].value("seq", uint64_t{0}) != recs[i - 1].value("seq", uint64_t{0}) + 1) {
          consecutive = false;
        }
      }
      if (ringCount != kRingSize) {
        failures.push_back("the ring holds " + std::to_string(ringCount) + " records, not 2000");
      }
      if (!consecutive) failures.push_back("the ring's sequence numbers have gaps");
      if (lastSeq <= kRingSize) {
        failures.push_back("only " + std::to_string(lastSeq) + " records were logged");
      }
      // Nothing was logged between the asking connection's own record and the answer.
      if (ringCount > 0 && recs.back().value("msg", "") != "control connection") {
        failures.push_back("the newest record is not the asking connection's: " +
                           recs.back().dump());
      }
      json tail = l.Call("logs", {{"since", lastSeq - 10}});
      if (!tail.contains("result") || tail["result"].size() != 10 ||
          tail["result"].front().value("seq", uint64_t{0}) != lastSeq - 9) {
        failures.push_back("logs since the tenth newest record: " + tail.dump());
      }
    }
  }

  // RSS over the second half of the run.
  long rssMid = 0, rssEnd = samples.empty() ? 0 : samples.back().p.rss_kib, rssMax = 0;
  for (const auto& s : samples) {
    if (rssMid == 0 && s.t_s >= o.duration_s / 2.0) rssMid = s.p.rss_kib;
    rssMax = std::max(rssMax, s.p.rss_kib);
  }
  double growth = rssMid > 0 ? 100.0 * (rssEnd - rssMid) / rssMid : 0;

  std::vector<double> lat = sp.latencies_ms;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double q) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
  };

  if (sp.late > 0) {
    failures.push_back(std::to_string(sp.late) + " status requests over " +
                       std::to_string(o.bound_ms) + " ms or unanswered");
  }
  if (sp.answered == 0) failures.push_back("no status answered");
  if (c.connect_failures > 0) {
    failures.push_back(std::to_string(c.connect_failures.load()) + " client connections failed");
  }
  if (c.unanswered > 0) {
    failures.push_back(std::to_string(c.unanswered.load()) + " client requests unanswered");
  }
  if (tc.failures > 0 || tc.connected == 0) {
    failures.push_back(std::to_string(tc.failures) + " tunnel cycles failed (first: " +
                       tc.first_failure + ")");
  }
  if (!settled) {
    failures.push_back("the daemon kept " + std::to_string(after.fds) + " descriptors and " +
                       std::to_string(after.threads) + " threads (before: " +
                       std::to_string(before.fds) + ", " + std::to_string(before.threads) + ")");
  }
  if (o.rss_growth_pct >= 0 && growth > o.rss_growth_pct) {
    failures.push_back("RSS grew by " + std::to_string(growth) + "% over the second half");
  }

  std::printf("daemon load: %d s, %d clients, load average %.1f before, %.1f at the end\n",
              o.duration_s, o.clients, loadBefore, loadDuring);
  std::printf("clients: %ld connections, %ld subscriptions, %ld events read\n",
              c.sessions.load(), c.subscriptions.load(), c.events.load());
  std::printf("tunnel: %ld connect/disconnect cycles, %ld failures\n", tc.connected,
              tc.failures);
  std::printf("status: %ld answered, latency p50 %.1f ms, p99 %.1f ms, max %.1f ms (bound %d ms)\n",
              sp.answered, pct(0.5), pct(0.99), lat.empty() ? 0.0 : lat.back(), o.bound_ms);
  std::printf("daemon before: %d fds, %d threads, RSS %ld KiB, PSS %ld KiB\n", before.fds,
              before.threads, before.rss_kib, before.pss_kib);
  std::printf("daemon after:  %d fds, %d threads, RSS %ld KiB, PSS %ld KiB\n", after.fds,
              after.threads, after.rss_kib, after.pss_kib);
  std::printf("RSS during: mid-run %ld KiB, end %ld KiB (%+.1f%%), max %ld KiB\n", rssMid, rssEnd,
              growth, rssMax);
  std::printf("RSS samples (KiB, every 5 s):");
  for (size_t i = 4; i < samples.size(); i += 5) std::printf(" %ld", samples[i].p.rss_kib);
  std::printf("\nthreads samples (every 5 s):");
  for (size_t i = 4; i < samples.size(); i += 5) std::printf(" %d", samples[i].p.threads);
  std::printf("\nlog ring: %zu records, seq %llu..%llu\n", ringCount,
              static_cast<unsigned long long>(firstSeq), static_cast<unsigned long long>(lastSeq));
  for (const auto& f : failures) std::printf("FAIL: %s\n", f.c_str());
  std::printf("%s\n", failures.empty() ? "PASS" : "FAIL");
  if (!failures.empty()) {
    env.Keep();
    std::printf("logs kept in %s\n", env.Work().c_str());
  }
  return failures.empty() ? 0 : 1;
}

}  // namespace skiffgate::bench

