// Bytes per second through one TCP connection of the stack, in each direction, with the device
// side scripted: device to reader (segments injected, ACKs drained), and writer to device
// (segments read off the queue and acknowledged). The device side reuses its packets and
// buffers, so the allocs_per_segment counter (from a counting operator new, all threads) shows
// what the stack itself allocates on the bulk path: zero once the buffers have grown.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/bytes.h"
#include "base/context.h"
#include "base/sync.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/testing/packets.h"
#include "packet/packet.h"

// g++ follows malloc through the replaced operator new and then takes the library's delete for a
// mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The library's other forms (array, nothrow) call these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace skiffgate;
using namespace skiffgate::direct::netstack;
using namespace skiffgate::direct::netstack::testing;

struct bench {
  bench() {
    (void)st.CreateNIC(1, "direct1", ep);
    (void)st.SetPromiscuousMode(1, true);
    (void)st.SetSpoofing(1, true);
    (void)st.AddRoute(base::MustParsePrefix("10.0.0.2/32"), 1);
    st.SetTCPHandler(
        [this](TCPRequest& r) {
          auto c = r.Accept();
          if (c.ok()) conns.Send(std::move(*c));
        },
        8);
    Seg syn = seg(kSyn, 0, "");
    syn.mss = 1460;
    syn.ws = 7;
    syn.sack_ok = true;
    inject(syn);
    conn = std::move(*conns.Recv());
    st.Settle();
    Seg sa = drain();
    nxt = sa.seq + 1;
    seq = 1;
    inject(seg(kAck, nxt, ""));
    st.Settle();
    // What a Settle call itself allocates (its barrier), so that the counters leave it out.
    uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    for (int i = 0; i < 100; i++) st.Settle();
    settle_allocs = static_cast<double>(g_allocs.load(std::memory_order_relaxed) - a0) / 100;
  }
  void settle() {
    st.Settle();
    settles++;
  }
  double stackAllocs(uint64_t allocs) const {
    return std::max(0.0, static_cast<double>(allocs) - settle_allocs * static_cast<double>(settles));
  }
  Seg seg(uint8_t flags, uint32_t ack, std::string_view data) {
    Seg s;
    s.src = dev;
    s.dst = dst;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.payload = Bytes(data);
    return s;
  }
  void inject(const Seg& s) { ep->InjectInbound(NetProto::kIPv4, BuildTCP(s)); }
  // Sends a packet built once again with new sequence and acknowledgement numbers.
  void reinject(std::vector<uint8_t>& pkt, uint32_t sq, uint32_t ack) {
    std::span<uint8_t> t = std::span(pkt).subspan(20);
    base::StoreU32(&t[4], sq);
    base::StoreU32(&t[8], ack);
    base::StoreU16(&t[16], 0);
    base::StoreU16(&t[16], packet::Checksum(t, packet::PseudoHeaderSum(dev.addr(), dst.addr(), 6,
                                                                       static_cast<uint32_t>(t.size()))));
    ep->InjectInbound(NetProto::kIPv4, pkt);
  }
  // Reads everything queued; returns the last segment.
  Seg drain() {
    Seg last;
    drainInto(last);
    return last;
  }
  // The same into a segment kept by the caller (whose vectors keep their capacity); the count.
  size_t drainInto(Seg& last) {
    size_t n = 0;
    while (ep->Queued() > 0) {
      auto got = ep->ReadOutbound(base::Background(), buf);
      if (!got.ok()) break;
      n++;
      if (ep->Queued() == 0) ParseTCP(std::span(buf).first(*got), last);
    }
    return n;
  }

  Stack st;
  std::shared_ptr<QueueEndpoint> ep = std::make_shared<QueueEndpoint>(1024, 1500);
  base::Chan<std::unique_ptr<TCPConn>> conns{1};
  std::unique_ptr<TCPConn> conn;
  base::AddrPort dev{base::MustParseAddr("10.0.0.2"), 40000};
  base::AddrPort dst{base::MustParseAddr("192.0.2.1"), 443};
  std::vector<uint8_t> buf = std::vector<uint8_t>(1500);
  uint32_t seq = 0;
  uint32_t nxt = 0;
  double settle_allocs = 0;
  uint64_t settles = 0;  // Settle calls within the timed loop
};

void BM_DeviceToReader(benchmark::State& state) {
  bench b;
  // Prebuilt segments; only the sequence number and checksum change.
  std::vector<uint8_t> pkt = BuildTCP(b.seg(kAck, b.nxt, std::string(1400, 'x')));
  std::vector<uint8_t> rbuf(64 * 1024);
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    for (int i = 0; i < 32; i++) {
      b.reinject(pkt, b.seq, b.nxt);
      b.seq += 1400;
    }
    size_t got = 0;
    while (got < 32 * 1400) got += *b.conn->Read(rbuf);
    // The device sends only into the window it has been told about.
    b.settle();
    b.drain();
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1400);
  state.counters["allocs_per_segment"] =
      b.stackAllocs(allocs) / static_cast<double>(state.iterations() * 32);
}
BENCHMARK(BM_DeviceToReader)->UseRealTime();

void BM_WriterToDevice(benchmark::State& state) {
  bench b;
  std::vector<uint8_t> data(32 * 1024, 'y');
  std::vector<uint8_t> ack = BuildTCP(b.seg(kAck, b.nxt, ""));
  uint64_t allocs = 0;
  uint64_t segs = 0;
  Seg last;
  for (auto _ : state) {
    uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    if (!b.conn->Write(data).ok()) break;
    b.settle();
    segs += b.drainInto(last);
    uint32_t end = last.seq + static_cast<uint32_t>(last.payload.size());
    // Sequence numbers wrap: the comparison stays in 32 bits.
    while (end != static_cast<uint32_t>(b.nxt + data.size())) {
      b.reinject(ack, b.seq, end);
      b.settle();
      segs += b.drainInto(last);
      end = last.seq + static_cast<uint32_t>(last.payload.size());
    }
    b.nxt = end;
    b.reinject(ack, b.seq, end);
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["allocs_per_segment"] =
      b.stackAllocs(allocs) / static_cast<double>(std::max<uint64_t>(segs, 1));
}
BENCHMARK(BM_WriterToDevice)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
