// Per-packet helpers of the packet path: ClampMSS on a SYN that needs clamping and on an ordinary
// data segment (the common case, refused early), and Addrs for IPv4 and IPv6.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "packet/packet.h"

namespace skiffgate::packet {
namespace {

std::vector<uint8_t> tcp4(uint8_t flags) {
  std::vector<uint8_t> p(44 + 0);
  p[0] = 0x45;
  base::StoreU16(&p[2], 44);
  p[8] = 64;
  p[9] = kProtoTCP;
  std::memcpy(&p[12], "\x0a\x00\x00\x01\xc0\x00\x02\x07", 8);
  uint8_t* t = &p[20];
  t[12] = 0x60;  // data offset 6: one option word
  t[13] = flags;
  t[20] = 2;
  t[21] = 4;
  base::StoreU16(t + 22, 1460);
  return p;
}

void BM_ClampMSS_SYN(benchmark::State& state) {
  std::vector<uint8_t> p = tcp4(0x02);
  for (auto _ : state) {
    base::StoreU16(&p[20 + 22], 1460);  // put the MSS back for the next round
    benchmark::DoNotOptimize(ClampMSS(p, 1280));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClampMSS_SYN);

void BM_ClampMSS_Data(benchmark::State& state) {
  std::vector<uint8_t> p = tcp4(0x10);
  for (auto _ : state) benchmark::DoNotOptimize(ClampMSS(p, 1280));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClampMSS_Data);

void BM_Addrs(benchmark::State& state) {
  std::vector<uint8_t> p(state.range(0) == 6 ? 40 : 20);
  p[0] = state.range(0) == 6 ? 0x60 : 0x45;
  for (size_t i = 8; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
  base::Addr src, dst;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Addrs(p, src, dst));
    benchmark::DoNotOptimize(src);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Addrs)->Arg(4)->Arg(6);

}  // namespace
}  // namespace skiffgate::packet

BENCHMARK_MAIN();
