// The direct stack under sustained mixed load: downloads and uploads of random length whose
// every byte is checked, connection churn, and UDP exchanges, all through the device side of the
// direct stack to the outside namespace (direct_env.h). Every ten seconds it prints what was done
// and the process's memory (resident; the allocator's bytes in use / taken from the system, and
// mapped on their own), descriptors and threads; at the end it fails (exit status 1) on any
// corrupted or failed transfer, or when descriptors or threads are not back to their start once
// the flows in flight have ended. Last, the allocator gives back what it can: what stays resident
// then was in use or too fragmented to return.
//
// Root. Run: direct_soak --duration=600 --loss=1   (seconds, percent of packets lost each way on
// the device side; scripts/soak-direct.sh runs it)

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>

#include "direct_env.h"

namespace skiffgate::bench {
namespace {

struct counters {
  std::atomic<uint64_t> transfers{0}, uploads{0}, bytes{0}, connects{0}, datagrams{0};
  std::atomic<uint64_t> corrupt{0}, failed{0}, udpLost{0};
};

int countFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

long statusField(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A connection to the seeded-stream server on port, its request (seed, length) sent; invalid
// when either failed.
base::UniqueFd dialStream(uint16_t port, uint64_t s, uint64_t len) {
  base::UniqueFd fd = dialTCP(kDirectDst, port);
  if (!fd) return fd;
  uint8_t head[16];
  std::memcpy(head, &s, 8);
  std::memcpy(head + 8, &len, 8);
  if (::send(fd.get(), head, sizeof head, MSG_NOSIGNAL) != sizeof head) return {};
  return fd;
}

void downloader(std::atomic<bool>& stop, counters& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf(1 << 16);
  while (!stop) {
    const uint64_t s = rng();
    const uint64_t len = (64 << 10) + rng() % (4 << 20);
    base::UniqueFd fd = dialStream(kSourcePort, s, len);
    if (!fd) {
      c.failed++;
      continue;
    }
    uint64_t off = 0;
    bool bad = false;
    while (off < len) {
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n && !bad; i++) bad = buf[i] != streamByte(s, off + i);
      off += static_cast<uint64_t>(n);
    }
    if (bad) c.corrupt++;
    else if (off != len) c.failed++;
    else c.transfers++;
    c.bytes += off;
  }
}

// Uploads of random length in the seeded stream, which the far end checks byte by byte: they
// reach the stack as the kernel's super-packets, taken whole where no segment was lost.
void uploader(std::atomic<bool>& stop, counters& c, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf(1 << 16);
  while (!stop) {
    const uint64_t s = rng();
    const uint64_t len = (64 << 10) + rng() % (4 << 20);
    base::UniqueFd fd = dialStream(kVerifyPort, s, len);
    if (!fd) {
      c.failed++;
      continue;
    }
    bool sent = true;
    for (uint64_t off = 0; sent && off < len;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
      for (size_t i = 0; i < n; i++) buf[i] = streamByte(s, off + i);
      for (size_t at = 0; sent && at < n;) {
        ssize_t w = ::send(fd.get(), buf.data() + at, n - at, MSG_NOSIGNAL);
        sent = w > 0;
        if (sent) at += static_cast<size_t>(w);
      }
      off += n;
    }
    uint8_t verdict = 2;
    if (sent && ::recv(fd.get(), &verdict, 1, 0) != 1) verdict = 2;
    if (verdict == 0) {
      c.corrupt++;
    } else if (verdict != 1) {
      c.failed++;
    } else {
      c.uploads++;
      c.bytes += len;
    }
  }
}

// Every other connection ends with a reset, and the rate stays below what TIME_WAIT of the
// gracefully closed ones can hold in the port range over ten minutes.
void churner(std::atomic<bool>& stop, counters& c) {
  for (uint64_t i = 0; !stop; i++) {
    base::UniqueFd fd = dialTCP(kDirectDst, kClosePort);
    if (!fd) {
      c.failed++;
      continue;
    }
    if (i % 2) {
      linger lg{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    c.connects++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void udpPinger(std::atomic<bool>& stop, counters& c) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kDirectDst, &sa.sin_addr);
  ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  uint64_t seq = 0;
  while (!stop) {
    seq++;
    ::send(fd.get(), &seq, sizeof seq, 0);
    uint64_t got = 0;
    // A reply that came late belongs to an earlier request: read until this one's.
    while (::recv(fd.get(), &got, sizeof got, 0) == sizeof got && got != seq) {
    }
    if (got == seq) c.datagrams++;
    else c.udpLost++;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace skiffgate::bench

int main(int argc, char** argv) {
  using namespace skiffgate::bench;
  long duration = 600;
  double lossPercent = 1;  // device-side loss each way: retransmission must carry the transfers
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--duration=", 0) == 0) {
      duration = std::atol(a.c_str() + 11);
    } else if (a.rfind("--loss=", 0) == 0) {
      lossPercent = std::atof(a.c_str() + 7);
    } else {
      std::cerr << "usage: direct_soak [--duration=SECONDS] [--loss=PERCENT]\n";
      return 2;
    }
  }
  DirectEnv& env = DirectEnv::Get();
  if (!env.error().empty()) {
    std::cerr << "direct_soak: " << env.error() << "\n";
    return 2;
  }
  // A short warm-up, so that the baseline holds the stack's own threads and buffers.
  {
    skiffgate::base::UniqueFd fd = dialTCP(kDirectDst, kClosePort);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int fds0 = countFds();
  DirectEnv::lossPer100k = static_cast<uint32_t>(lossPercent * 1000);
  std::printf("device-side loss %.2f%% each way\n", lossPercent);
  const long threads0 = statusField("Threads");
  const long rss0 = statusField("VmRSS");
  counters c;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  workers.emplace_back([&] { downloader(stop, c, 1); });
  workers.emplace_back([&] { downloader(stop, c, 2); });
  workers.emplace_back([&] { uploader(stop, c, 3); });
  workers.emplace_back([&] { churner(stop, c); });
  workers.emplace_back([&] { udpPinger(stop, c); });

  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = DirectEnv::cpuSeconds();
  auto report = [&](const char* what) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const struct mallinfo2 mi = ::mallinfo2();  // heap: in use / held from the system
    std::printf(
        "%s t=%.0fs transfers=%lu uploads=%lu MB=%.0f connects=%lu datagrams=%lu corrupt=%lu "
        "failed=%lu udp_lost=%lu rss_kB=%ld heap_kB=%zu/%zu mmap_kB=%zu fds=%d threads=%ld "
        "cpu_s=%.1f\n",
        what, t, (unsigned long)c.transfers, (unsigned long)c.uploads, c.bytes / 1e6,
        (unsigned long)c.connects,
        (unsigned long)c.datagrams, (unsigned long)c.corrupt, (unsigned long)c.failed,
        (unsigned long)c.udpLost, statusField("VmRSS"), mi.uordblks >> 10, mi.arena >> 10,
        mi.hblkhd >> 10, countFds(), statusField("Threads"),
        DirectEnv::cpuSeconds() - cpu0);
    std::fflush(stdout);
  };
  const struct mallinfo2 mi0 = ::mallinfo2();
  std::printf("start rss_kB=%ld heap_kB=%zu/%zu fds=%d threads=%ld\n", rss0, mi0.uordblks >> 10,
              mi0.arena >> 10, fds0, threads0);
  for (long s = 0; s < duration; s++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if ((s + 1) % 10 == 0) report("soak");
  }
  stop = true;
  for (auto& w : workers) w.join();
  // Let the stack finish the flows that were in flight: TCP relays end once both sides closed,
  // which under loss can take a few retransmissions of a FIN (the timer backs off to seconds);
  // the UDP flow ends after 60 s idle, idle relay threads after a few seconds. Descriptors and
  // threads must then be back where they started: what is still open after 120 s is a leak.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("end");
  bool ok = c.corrupt == 0 && c.failed == 0 && c.transfers > 0 && c.uploads > 0;
  auto settled = [&] { return countFds() <= fds0 && statusField("Threads") <= threads0; };
  for (int waited = 2; waited < 120 && !settled(); waited++) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  report("settled");
  const int fds = countFds();
  const long threads = statusField("Threads");
  if (!settled()) ok = false;
  std::printf("%s: fds %d -> %d, threads %ld -> %ld, rss_kB %ld -> %ld\n", ok ? "PASS" : "FAIL",
              fds0, fds, threads0, threads, rss0, statusField("VmRSS"));
  ::malloc_trim(0);
  std::printf("after malloc_trim: rss_kB=%ld\n", statusField("VmRSS"));
  return ok ? 0 : 1;
}
