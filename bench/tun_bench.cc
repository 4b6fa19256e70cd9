// Packets per second through a Linux TUN device, one system call per packet in each direction:
// the baseline the batching (IFF_VNET_HDR offload) work has to beat.
//
// Runs as root inside a network namespace of its own: the device forwards each packet written
// to it back out of itself (ip_forward), so every iteration is one Write and one Read.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "base/unique_fd.h"
#include "ifconfig/ifconfig.h"
#include "tun/tun.h"

namespace skiffgate::tun {
namespace {

uint16_t checksum(const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (n % 2) sum += uint32_t{b[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 UDP packet of `size` bytes from src to dst, port 9 (UDP checksum left 0).
std::vector<uint8_t> udpPacket(size_t size, uint32_t src, uint32_t dst) {
  if (size < 28) size = 28;
  std::vector<uint8_t> p(size, 0x5a);
  std::fill(p.begin(), p.begin() + 28, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  for (int i = 0; i < 4; i++) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p[21] = 9;
  p[23] = 9;
  size_t ulen = size - 20;
  p[24] = static_cast<uint8_t>(ulen >> 8);
  p[25] = static_cast<uint8_t>(ulen);
  return p;
}

// The namespace and the device, made once per process.
struct setup {
  DevicePtr dev;
  std::string err;
};

setup& env() {
  static setup* s = [] {
    auto* out = new setup;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
      out->err = "needs root to make a network namespace";
      return out;
    }
    auto d = Open("");
    if (!d.ok()) {
      out->err = d.error().text();
      return out;
    }
    std::string n = (*d)->Name();
    base::Error e = ifconfig::SetMTU(n, 1500);
    if (!e) e = ifconfig::AddAddr(n, base::MustParsePrefix("10.9.0.1/24"));
    if (!e) e = ifconfig::SetUp(n);
    if (e) {
      out->err = e.text();
      return out;
    }
    // Forward what the device sends back out of it, quietly.
    std::string cmd = "sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.send_redirects=0 "
                      "net.ipv4.conf." + n + ".send_redirects=0 net.ipv4.conf.all.rp_filter=0 "
                      "net.ipv4.conf." + n + ".rp_filter=0";
    if (std::system(cmd.c_str()) != 0) {
      out->err = "sysctl failed";
      return out;
    }
    out->dev = *d;
    return out;
  }();
  return *s;
}

// One Write and one Read per packet: 10.9.0.3 -> 10.9.0.2 written to the device is routed back
// out of it.
void BM_TunWriteRead(benchmark::State& state) {
  setup& s = env();
  if (!s.dev) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  std::vector<uint8_t> p = udpPacket(static_cast<size_t>(state.range(0)), 0x0a090003, 0x0a090002);
  std::vector<uint8_t> buf(65535);
  for (auto _ : state) {
    auto w = s.dev->Write(p);
    auto r = s.dev->Read(buf);
    if (!w.ok() || !r.ok()) {
      state.SkipWithError("device failed");
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TunWriteRead)->Arg(64)->Arg(576)->Arg(1400)->UseRealTime();

// Writes alone: packets to a local socket that nobody drains (the kernel drops them once its
// buffer is full, after the whole receive path).
void BM_TunWrite(benchmark::State& state) {
  setup& s = env();
  if (!s.dev) {
    state.SkipWithError(s.err.c_str());
    return;
  }
  base::UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  a.sin_addr.s_addr = htonl(0x0a090001);
  if (::bind(sink.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("bind failed");
    return;
  }
  std::vector<uint8_t> p = udpPacket(static_cast<size_t>(state.range(0)), 0x0a090002, 0x0a090001);
  for (auto _ : state) {
    auto w = s.dev->Write(p);
    if (!w.ok()) {
      state.SkipWithError("device failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TunWrite)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
}  // namespace skiffgate::tun

BENCHMARK_MAIN();
