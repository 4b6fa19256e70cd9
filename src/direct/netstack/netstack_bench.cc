// Bytes per second through one TCP connection of the stack, in each direction, with the device
// side scripted: device to reader (segments injected, ACKs drained), and writer to device
// (segments read off the queue and acknowledged).

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "base/sync.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/testing/packets.h"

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
    inject(syn);
    conn = std::move(*conns.Recv());
    st.Settle();
    Seg sa = drain();
    nxt = sa.seq + 1;
    seq = 1;
    inject(seg(kAck, nxt, ""));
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
  // Reads everything queued; returns the last segment.
  Seg drain() {
    Seg last;
    while (ep->Queued() > 0) {
      auto n = ep->ReadOutbound(base::Background(), buf);
      if (n.ok()) ParseTCP(std::span(buf).first(*n), last);
    }
    return last;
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
};

void BM_DeviceToReader(benchmark::State& state) {
  bench b;
  // Prebuilt segments; only the sequence number and checksum change.
  std::string data(1400, 'x');
  std::vector<uint8_t> rbuf(64 * 1024);
  for (auto _ : state) {
    for (int i = 0; i < 32; i++) {
      b.inject(b.seg(kAck, b.nxt, data));
      b.seq += 1400;
    }
    size_t got = 0;
    while (got < 32 * 1400) got += *b.conn->Read(rbuf);
    // The device sends only into the window it has been told about.
    b.st.Settle();
    b.drain();
  }
  state.SetBytesProcessed(state.iterations() * 32 * 1400);
}
BENCHMARK(BM_DeviceToReader)->UseRealTime();

void BM_WriterToDevice(benchmark::State& state) {
  bench b;
  std::vector<uint8_t> data(32 * 1024, 'y');
  for (auto _ : state) {
    if (!b.conn->Write(data).ok()) break;
    b.st.Settle();
    Seg last = b.drain();
    uint32_t end = last.seq + static_cast<uint32_t>(last.payload.size());
    while (end != b.nxt + data.size()) {
      b.inject(b.seg(kAck, end, ""));
      b.st.Settle();
      Seg l = b.drain();
      end = l.seq + static_cast<uint32_t>(l.payload.size());
    }
    b.nxt = end;
    b.inject(b.seg(kAck, end, ""));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_WriterToDevice)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
