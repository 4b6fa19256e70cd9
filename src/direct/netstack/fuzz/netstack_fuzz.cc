// Injects arbitrary packets into a stack whose handlers accept every TCP connection and UDP flow,
// with the application writing and closing and time passing in between. The input is a series
// of records: a control byte, a 2-byte length and that many packet bytes. Control bits:
//   1  fix the IP header, TCP and UDP checksums first, so that the fuzzer reaches TCP itself;
//      an ACK segment whose acknowledgement number is 0 gets the stack's last next sequence
//      number instead (the stack's initial sequence numbers are random), and the edges of its
//      SACK blocks count back from that number
//   2  advance the clock by (control >> 3) * 50 ms afterwards
//   4  the application writes to every connection; with 0x80 also closes its sending side,
//      with 0x40 closes it altogether
// Whatever comes in, the stack must not crash, and everything it sends must be a well-formed
// packet with correct checksums that fits the MTU.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/testing/packets.h"
#include "packet/packet.h"

namespace {

using namespace skiffgate;
using direct::netstack::NetProto;

void check(bool ok) {
  if (!ok) std::abort();
}

// The sequence number after the stack's last TCP segment.
uint32_t g_next = 0;

void fixChecksums(std::vector<uint8_t>& p) {
  if (p.empty()) return;
  size_t off;
  uint8_t proto;
  size_t end = p.size();
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20) return;
    size_t ihl = size_t{p[0] & 0x0fu} * 4;
    if (ihl < 20 || ihl > p.size()) return;
    base::StoreU16(&p[10], 0);
    base::StoreU16(&p[10], packet::Checksum(std::span(p).first(ihl)));
    end = std::min<size_t>(end, base::LoadU16(&p[2]));
    off = ihl;
    proto = p[9];
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40) return;
    end = std::min<size_t>(end, 40 + base::LoadU16(&p[4]));
    off = 40;
    proto = p[6];
  } else {
    return;
  }
  if (end <= off) return;
  base::Addr src, dst;
  if (!packet::Addrs(p, src, dst)) return;
  std::span<uint8_t> l4(p.data() + off, end - off);
  size_t csum;
  if (proto == 6 && l4.size() >= 20) {
    csum = 16;
    if ((l4[13] & 0x10) && base::LoadU32(&l4[8]) == 0) {
      base::StoreU32(&l4[8], g_next);
      size_t doff = std::min<size_t>(static_cast<size_t>(l4[12] >> 4) * 4, l4.size());
      for (size_t i = 20; i + 1 < doff;) {
        if (l4[i] == 0) break;
        if (l4[i] == 1) {
          i++;
          continue;
        }
        size_t len = l4[i + 1];
        if (len < 2 || i + len > doff) break;
        if (l4[i] == 5) {
          for (size_t e = i + 2; e + 4 <= i + len; e += 4) {
            base::StoreU32(&l4[e], g_next - base::LoadU32(&l4[e]));
          }
        }
        i += len;
      }
    }
  } else if (proto == 17 && l4.size() >= 8) {
    csum = 6;
    l4 = l4.first(std::min<size_t>(l4.size(), std::max<size_t>(8, base::LoadU16(&l4[4]))));
  } else {
    return;
  }
  base::StoreU16(&l4[csum], 0);
  uint16_t sum = packet::Checksum(
      l4, packet::PseudoHeaderSum(src, dst, proto, static_cast<uint32_t>(l4.size())));
  if (proto == 17 && sum == 0) sum = 0xffff;
  base::StoreU16(&l4[csum], sum);
}

// Every packet the stack sends must parse with correct checksums.
void checkOut(direct::netstack::QueueEndpoint& ep) {
  std::vector<uint8_t> buf(ep.MTU());
  while (ep.Queued() > 0) {
    auto n = ep.ReadOutbound(base::Background(), buf);
    check(n.ok());
    std::span<const uint8_t> p(buf.data(), *n);
    direct::netstack::testing::Seg s;
    direct::netstack::testing::Datagram d;
    base::Addr src, dst;
    std::span<const uint8_t> msg;
    bool v6 = (p[0] >> 4) == 6;
    bool fragment = v6 ? p.size() >= 40 && p[6] == 44
                       : p.size() >= 20 && (base::LoadU16(&p[6]) & 0x3fff) != 0;
    bool tcp = !fragment && direct::netstack::testing::ParseTCP(p, s);
    check(fragment || tcp || direct::netstack::testing::ParseUDP(p, d) ||
          packet::ICMP(p, src, dst, msg));
    if (tcp && !(s.flags & 0x04)) {
      g_next = s.seq + static_cast<uint32_t>(s.payload.size()) + ((s.flags & 0x02) ? 1 : 0) +
               ((s.flags & 0x01) ? 1 : 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_next = 0;
  base::FakeClock clock;
  auto ep = std::make_shared<direct::netstack::QueueEndpoint>(1024, 1400);
  base::Chan<std::unique_ptr<direct::netstack::TCPConn>> tcps(256);
  std::vector<std::unique_ptr<direct::netstack::UDPConn>> udps;
  {
    direct::netstack::Options opts;
    opts.clock = &clock;
    // Large enough that the window scales (by 2), small enough to fill.
    opts.receive_buffer = 1 << 17;
    opts.send_buffer = 16384;
    direct::netstack::Stack st(opts);
    check(!st.CreateNIC(1, "direct1", ep));
    check(!st.SetPromiscuousMode(1, true));
    check(!st.SetSpoofing(1, true));
    check(!st.AddRoute(base::MustParsePrefix("0.0.0.0/0"), 1));
    check(!st.AddRoute(base::MustParsePrefix("::/0"), 1));
    // Odd-sized inputs run the handler at the end of the turn that took the SYN, whose answer
    // runs a turn inside that one's end, and watch their connections by notify functions.
    const bool inline_handler = size % 2 == 1;
    std::atomic<uint64_t> told{0};
    st.SetTCPHandler(
        [&tcps, &told, inline_handler](direct::netstack::TCPRequest& r) {
          auto c = r.Accept();
          if (!c.ok()) return;
          if (inline_handler) (*c)->SetNotify([&told] { told++; });
          tcps.TrySend(std::move(*c));
        },
        64,
        inline_handler ? direct::netstack::HandlerMode::kInline
                       : direct::netstack::HandlerMode::kThread);
    st.SetUDPHandler([&udps](direct::netstack::UDPRequest& r) {
      if (udps.size() >= 16) return false;
      auto c = r.CreateEndpoint();
      if (!c.ok()) return false;
      udps.push_back(std::move(*c));
      return true;
    });

    std::vector<std::unique_ptr<direct::netstack::TCPConn>> conns;
    base::ByteReader in(std::span<const uint8_t>(data, size));
    uint8_t ctl;
    uint16_t len;
    while (in.ReadU8(ctl) && in.ReadU16(len)) {
      std::span<const uint8_t> body;
      if (!in.ReadBytes(std::min<size_t>(len, in.Remaining()), body)) break;
      std::vector<uint8_t> pkt(body.begin(), body.end());
      if (ctl & 1) fixChecksums(pkt);
      bool v6 = !pkt.empty() && (pkt[0] >> 4) == 6;
      ep->InjectInbound(v6 ? NetProto::kIPv6 : NetProto::kIPv4, pkt);
      st.Settle();
      // Handlers answer on threads of their own: wait for them, so that a run is repeatable.
      while (st.GetStats().tcp_requests > 0) std::this_thread::yield();
      st.Settle();
      while (auto c = tcps.TryRecv()) conns.push_back(std::move(*c));
      if (ctl & 4) {
        static const uint8_t kData[300] = {1, 2, 3};
        for (auto& c : conns) {
          // Small writes never wait: the send buffer holds far more than a run sends.
          c->SetWriteDeadline(clock.Now());
          (void)(inline_handler ? c->TryWrite(kData) : c->Write(kData));
          if (ctl & 0x80) (void)c->CloseWrite();
          if (ctl & 0x40) (void)c->Close();
        }
        for (auto& u : udps) (void)u->Write(kData);
        st.Settle();
      }
      if (ctl & 2) {
        clock.Advance(std::chrono::milliseconds(50) * (ctl >> 3));
        st.Settle();
      }
      checkOut(*ep);
    }
    clock.Advance(std::chrono::seconds(120));
    st.Settle();
    checkOut(*ep);
    st.Close();
  }
  return 0;
}
