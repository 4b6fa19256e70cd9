// TCP output: segments, the send loop with its windows, retransmission and the timers.

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/bytes.h"
#include "direct/netstack/stack_internal.h"

namespace skiffgate::direct::netstack {

using base::StoreU16;
using base::StoreU32;

namespace {

constexpr auto kMinRto = std::chrono::milliseconds(200);
constexpr auto kMaxRto = std::chrono::seconds(60);
constexpr auto kInitialRto = std::chrono::seconds(1);
constexpr int kMaxRetries = 15;
constexpr int kMaxSynAckRetries = 5;
// Probes of a quiet FIN-WAIT-2 left unanswered before the connection ends as timed out.
constexpr int kMaxFinWait2Probes = 8;
constexpr auto kFinWait2ProbeInterval = std::chrono::seconds(5);

base::Error errTimedOut() {
  return base::Error::WithErrno("netstack: tcp: connection timed out", ETIMEDOUT);
}

uint64_t splitmix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

base::Duration baseRto(const tcpEndpoint& ep) {
  if (!ep.rtt_valid) return kInitialRto;
  base::Duration r = ep.srtt + std::max<base::Duration>(std::chrono::milliseconds(1), 4 * ep.rttvar);
  return std::clamp<base::Duration>(r, kMinRto, kMaxRto);
}

uint32_t stackCore::newISS(const flowKey& key) {
  // RFC 6528: a clock that ticks every 4 µs plus a keyed hash of the flow.
  uint64_t h = splitmix(flowKeyHash{}(key) ^ iss_secret);
  auto ticks = clock.Now().time_since_epoch() / std::chrono::microseconds(4);
  return static_cast<uint32_t>(ticks) + static_cast<uint32_t>(h);
}

uint16_t stackCore::ourMSS(NICID nic, bool v6) {
  auto it = nics.find(nic);
  uint32_t mtu = it == nics.end() ? 1280 : it->second.ep->MTU();
  uint32_t hdr = (v6 ? kIPv6Header : kIPv4Header) + kTCPHeader;
  if (mtu < hdr + 64) return 64;
  return static_cast<uint16_t>(std::min<uint32_t>(mtu - hdr, 65535));
}

uint16_t stackCore::advertise(tcpEndpoint& ep) {
  uint32_t free = static_cast<uint32_t>(std::min<size_t>(ep.rcv.Free(), 65535));
  uint32_t cur = rcvWnd(ep);
  uint32_t wnd = free;
  if (wnd <= cur) {
    wnd = cur;  // the right edge never moves back
  } else if (wnd - cur < std::min<uint32_t>(static_cast<uint32_t>(ep.rcv.Cap() / 2), ep.mss)) {
    wnd = cur;  // receiver-side silly window avoidance (RFC 9293 section 3.8.6.2.2)
  }
  ep.rcv_adv = ep.rcv_nxt + wnd;
  return static_cast<uint16_t>(wnd);
}

void stackCore::sendTCP(NICID nic, const flowKey& key, uint32_t seq, uint32_t ack, uint8_t flags,
                        uint16_t wnd, uint16_t mss_opt, const byteRing* ring, size_t off,
                        size_t n) {
  size_t ip = key.v6 ? kIPv6Header : kIPv4Header;
  size_t th = kTCPHeader + (mss_opt ? 4 : 0);
  uint8_t* p = scratch.data() + ip;
  StoreU16(p, key.dport);
  StoreU16(p + 2, key.sport);
  StoreU32(p + 4, seq);
  StoreU32(p + 8, ack);
  p[12] = static_cast<uint8_t>((th / 4) << 4);
  p[13] = flags;
  StoreU16(p + 14, wnd);
  StoreU16(p + 16, 0);
  StoreU16(p + 18, 0);
  if (mss_opt) {
    p[20] = 2;
    p[21] = 4;
    StoreU16(p + 22, mss_opt);
  }
  if (n > 0) ring->Peek(off, std::span<uint8_t>(p + th, n));
  sendIP(nic, key, kProtoTCP, std::span<uint8_t>(scratch.data(), ip + th + n), 16);
}

void stackCore::sendResetFor(NICID nic, const flowKey& key, const tcpSegment& seg) {
  if (seg.flags & kRST) return;
  if (std::optional<NICID> r = routeFor(srcAddr(key))) nic = *r;
  if (seg.flags & kACK) {
    sendTCP(nic, key, seg.ack, 0, kRST, 0, 0, nullptr, 0, 0);
  } else {
    sendTCP(nic, key, 0, seg.seq + seg.len(), kRST | kACK, 0, 0, nullptr, 0, 0);
  }
}

void stackCore::sendSynAck(tcpEndpoint& ep) {
  base::TimePoint now = clock.Now();
  if (ep.snd_max == ep.iss) {
    ep.timing = true;
    ep.rtt_seq = ep.iss;
    ep.rtt_start = now;
  } else {
    ep.timing = false;  // Karn: a retransmission gives no sample
    stats.retransmits++;
  }
  sendTCP(ep.nic, ep.key, ep.iss, ep.rcv_nxt, kSYN | kACK, advertise(ep),
          ourMSS(ep.nic, ep.key.v6), nullptr, 0, 0);
  ep.snd_nxt = ep.iss + 1;
  ep.snd_max = ep.iss + 1;
  ep.ack_now = false;
  if (!ep.rto_at) ep.rto_at = now + ep.rto;
}

void stackCore::sendAck(tcpEndpoint& ep) {
  sendTCP(ep.nic, ep.key, ep.snd_nxt, ep.rcv_nxt, kACK, advertise(ep), 0, nullptr, 0, 0);
  ep.ack_now = false;
}

void stackCore::sendProbe(tcpEndpoint& ep) {
  // A sequence number the device has seen already: a live device answers with an ACK, a port
  // without a connection with a reset.
  sendTCP(ep.nic, ep.key, ep.snd_una - 1, ep.rcv_nxt, kACK, advertise(ep), 0, nullptr, 0, 0);
  ep.ack_now = false;
}

void stackCore::sendRst(tcpEndpoint& ep) {
  sendTCP(ep.nic, ep.key, ep.snd_max, ep.rcv_nxt, kRST | kACK, 0, 0, nullptr, 0, 0);
}

void stackCore::sendData(tcpEndpoint& ep, uint32_t seq, uint32_t len, bool fin) {
  size_t off = seq - ep.snd_una;
  uint8_t flags = kACK;
  if (fin) flags |= kFIN;
  if (len > 0 && off + len == ep.snd.Size()) flags |= kPSH;
  sendTCP(ep.nic, ep.key, seq, ep.rcv_nxt, flags, advertise(ep), 0, &ep.snd, off, len);
  ep.ack_now = false;
}

void stackCore::finSentNow(tcpEndpoint& ep, uint32_t seq) {
  if (ep.fin_sent) return;
  ep.fin_sent = true;
  ep.fin_seq = seq;
  if (ep.state == tcpState::kEstablished) ep.state = tcpState::kFinWait1;
  if (ep.state == tcpState::kCloseWait) ep.state = tcpState::kLastAck;
}

void stackCore::sendFirst(tcpEndpoint& ep) {
  size_t size = ep.snd.Size();
  uint32_t outstanding = ep.snd_max - ep.snd_una;
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, ep.mss));
  if (outstanding > 0) {
    n = std::min(n, outstanding);
  } else {
    n = std::min(n, std::max<uint32_t>(ep.snd_wnd, 1));  // a window probe
  }
  bool fin = ep.fin_queued && n == size && (!ep.fin_sent || SeqLEQ(ep.snd_una, ep.fin_seq));
  if (n == 0 && !fin) return;
  sendData(ep, ep.snd_una, n, fin);
  if (outstanding > 0) {
    stats.retransmits++;
    ep.timing = false;
  }
  if (fin) finSentNow(ep, ep.snd_una + n);
  uint32_t end = ep.snd_una + n + (fin ? 1 : 0);
  if (SeqGT(end, ep.snd_nxt)) ep.snd_nxt = end;
  if (SeqGT(end, ep.snd_max)) ep.snd_max = end;
}

void stackCore::tcpOutput(tcpEndpoint& ep) {
  if (ep.removed) return;
  if (ep.rst_pending) {
    // Closed with data left unread.
    ep.rst_pending = false;
    sendRst(ep);
    finish(ep, {});
    return;
  }
  switch (ep.state) {
    case tcpState::kSynReceived:
      if (ep.snd_max == ep.iss) {
        sendSynAck(ep);
      } else if (ep.ack_now) {
        sendAck(ep);
      }
      return;
    case tcpState::kClosed:
      return;
    case tcpState::kTimeWait:
      if (ep.ack_now) sendAck(ep);
      return;
    default:
      break;
  }

  base::TimePoint now = clock.Now();
  bool sent = false;
  bool waiting = false;  // data or a FIN held back by the peer's window
  for (;;) {
    uint32_t flight = ep.snd_nxt - ep.snd_una;
    size_t size = ep.snd.Size();
    size_t off = std::min<size_t>(flight, size);
    size_t avail = size - off;
    uint32_t win = std::min(ep.snd_wnd, ep.cwnd);
    uint32_t room = win > flight ? win - flight : 0;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({avail, ep.mss, room}));
    bool fin = ep.fin_queued && off + n == size &&
               (!ep.fin_sent || SeqLEQ(ep.snd_nxt, ep.fin_seq));
    if (n == 0 && !fin) {
      waiting = avail > 0;
      break;
    }
    // Sender-side silly window avoidance: a short segment only when it ends the data or
    // nothing is in flight to bring a bigger window.
    if (n < avail && n < ep.mss && flight > 0) {
      waiting = true;
      break;
    }
    bool retransmit = SeqLT(ep.snd_nxt, ep.snd_max);
    sendData(ep, ep.snd_nxt, n, fin);
    if (retransmit) {
      stats.retransmits++;
      ep.timing = false;
    } else if (!ep.timing && n > 0) {
      ep.timing = true;
      ep.rtt_seq = ep.snd_nxt;
      ep.rtt_start = now;
    }
    if (fin) finSentNow(ep, ep.snd_nxt + n);
    ep.snd_nxt += n + (fin ? 1 : 0);
    if (SeqGT(ep.snd_nxt, ep.snd_max)) ep.snd_max = ep.snd_nxt;
    sent = true;
    if (fin) break;
  }
  if (ep.ack_now && !sent) sendAck(ep);
  ep.ack_now = false;
  // The timer runs while anything is unacknowledged, and as the persist timer while the
  // device's window is closed.
  if (!ep.rto_at && (ep.snd_max != ep.snd_una || (waiting && ep.snd_wnd == 0))) {
    ep.rto_at = now + ep.rto;
  }
}

void stackCore::updateRtt(tcpEndpoint& ep, base::Duration r) {
  if (r < base::Duration::zero()) r = base::Duration::zero();
  if (!ep.rtt_valid) {
    ep.srtt = r;
    ep.rttvar = r / 2;
    ep.rtt_valid = true;
  } else {
    base::Duration diff = ep.srtt > r ? ep.srtt - r : r - ep.srtt;
    ep.rttvar = (3 * ep.rttvar + diff) / 4;
    ep.srtt = (7 * ep.srtt + r) / 8;
  }
  ep.rto = baseRto(ep);
}

void stackCore::onRetransmitTimeout(tcpEndpoint& ep) {
  base::TimePoint now = clock.Now();
  if (ep.state == tcpState::kSynReceived) {
    if (++ep.retries > kMaxSynAckRetries) {
      finish(ep, errTimedOut());
      return;
    }
    ep.rto = std::min<base::Duration>(ep.rto * 2, kMaxRto);
    sendSynAck(ep);
    ep.rto_at = now + ep.rto;
    return;
  }
  bool outstanding = ep.snd_max != ep.snd_una;
  if (ep.state == tcpState::kFinWait2 && !outstanding) {
    // The device has been quiet in FIN-WAIT-2: probe that it is still there (its reset may
    // have been lost, and nothing else would come).
    if (++ep.retries > kMaxFinWait2Probes) {
      sendRst(ep);
      finish(ep, errTimedOut());
      return;
    }
    sendProbe(ep);
    ep.rto_at = now + kFinWait2ProbeInterval;
    return;
  }
  bool fin_due = ep.fin_queued && (!ep.fin_sent || SeqLEQ(ep.snd_una, ep.fin_seq));
  if (!outstanding && ep.snd.Size() == 0 && !fin_due) return;
  if (++ep.retries > kMaxRetries) {
    sendRst(ep);
    finish(ep, errTimedOut());
    return;
  }
  if (outstanding) {
    uint32_t flight = ep.snd_max - ep.snd_una;
    ep.ssthresh = std::max<uint32_t>(flight / 2, 2 * ep.mss);
    ep.cwnd = ep.mss;
    ep.in_recovery = false;
    ep.dupacks = 0;
  }
  ep.rto = std::min<base::Duration>(ep.rto * 2, kMaxRto);
  ep.timing = false;
  // Go back to the first unacknowledged byte; the rest follows as acknowledgements come.
  ep.snd_nxt = ep.snd_una;
  sendFirst(ep);
  ep.rto_at = now + ep.rto;
}

void stackCore::tcpTimers(tcpEndpoint& ep, base::TimePoint now) {
  if (ep.linger_at && *ep.linger_at <= now) {
    // The end of TIME-WAIT, or of an orphaned FIN-WAIT-2 the device never finished.
    finish(ep, {});
    return;
  }
  if (ep.rto_at && *ep.rto_at <= now) {
    ep.rto_at.reset();
    onRetransmitTimeout(ep);
  }
}

void stackCore::schedule(tcpEndpoint& ep) {
  std::optional<base::TimePoint> next = ep.rto_at;
  if (ep.linger_at && (!next || *ep.linger_at < *next)) next = ep.linger_at;
  if (!next) return;
  if (!ep.queued_at || *next < *ep.queued_at) {
    timers.push_back(timerEntry{*next, ep.id});
    std::push_heap(timers.begin(), timers.end(), std::greater<>());
    ep.queued_at = next;
  }
}

void stackCore::wantOutput(const std::shared_ptr<tcpEndpoint>& ep) {
  if (ep->in_output || ep->removed) return;
  ep->in_output = true;
  out_list.push_back(ep);
}

void stackCore::runTimers() {
  base::TimePoint now = clock.Now();
  while (!timers.empty() && timers.front().when <= now) {
    timerEntry e = timers.front();
    std::pop_heap(timers.begin(), timers.end(), std::greater<>());
    timers.pop_back();
    auto it = byID.find(e.id);
    if (it == byID.end()) continue;
    std::shared_ptr<tcpEndpoint> ep = it->second;
    // A later entry replaced this one.
    if (!ep->queued_at || *ep->queued_at != e.when) continue;
    ep->queued_at.reset();
    tcpTimers(*ep, now);
    if (!ep->removed) {
      schedule(*ep);
      wantOutput(ep);
    }
  }
}

}  // namespace skiffgate::direct::netstack
