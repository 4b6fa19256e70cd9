// TCP output: segments, the send loop with its windows, retransmission and the timers.

#include <algorithm>
#include <cerrno>
#include <cstring>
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

uint32_t rcvWndTarget(const tcpEndpoint& ep) {
  // What the reader has not taken yet counts against the tuned size: a reader that falls
  // behind closes the window before the whole buffer fills.
  uint64_t tuned = 2 * uint64_t{ep.rcv_space};
  uint64_t w = std::min<uint64_t>(ep.rcv.Free(), tuned > ep.rcv.Size() ? tuned - ep.rcv.Size() : 0);
  uint64_t field_max = uint64_t{65535} << (ep.ws_ok ? ep.rcv_wscale : 0);
  return static_cast<uint32_t>(std::min(w, field_max));
}

uint16_t stackCore::advertise(tcpEndpoint& ep) {
  uint32_t cur = rcvWnd(ep);
  uint32_t wnd = rcvWndTarget(ep);
  if (wnd <= cur) {
    wnd = cur;  // the right edge never moves back
  } else if (wnd - cur < std::min<uint32_t>(static_cast<uint32_t>(ep.rcv.Cap() / 2), ep.mss)) {
    wnd = cur;  // receiver-side silly window avoidance (RFC 9293 section 3.8.6.2.2)
  }
  uint32_t shift = ep.ws_ok ? ep.rcv_wscale : 0;
  // A scaled window is rounded down, but never below the one already offered, which is rounded
  // up so that the edge does not move back (RFC 7323 section 2.4). Rounded up at every ACK of a
  // window that closes, the edge would creep past the end of the buffer while the reader is
  // stalled, and the device's data up to it would be cut (its last segment lost with nothing
  // behind it: the device waits out its retransmission timer, at least 200 ms on Linux, even
  // once the window has opened again). So it is rounded up only within the buffer; else the
  // window told is rounded down, a retraction by less than a unit that senders must accept,
  // and the edge kept (rcv_adv) is the one offered before: data up to it is still taken.
  uint32_t field = std::max(wnd >> shift, (cur + (1u << shift) - 1) >> shift);
  if ((uint64_t{field} << shift) > ep.rcv.Free()) field = std::max(wnd, cur) >> shift;
  field = std::min<uint32_t>(field, 65535);
  const uint32_t edge = ep.rcv_nxt + (field << shift);
  if (SeqGT(edge, ep.rcv_adv)) ep.rcv_adv = edge;
  return static_cast<uint16_t>(field);
}

void stackCore::sendTCP(NICID nic, const flowKey& key, uint32_t seq, uint32_t ack, uint8_t flags,
                        uint16_t wnd, uint16_t mss_opt, const byteRing* ring, size_t off,
                        size_t n) {
  uint8_t opt[4] = {2, 4, 0, 0};
  StoreU16(opt + 2, mss_opt);
  sendTCP(nic, key, seq, ack, flags, wnd,
          mss_opt ? std::span<const uint8_t>(opt) : std::span<const uint8_t>(), ring, off, n);
}

void stackCore::sendTCP(NICID nic, const flowKey& key, uint32_t seq, uint32_t ack, uint8_t flags,
                        uint16_t wnd, std::span<const uint8_t> opts, const byteRing* ring,
                        size_t off, size_t n) {
  size_t ip = key.v6 ? kIPv6Header : kIPv4Header;
  size_t th = kTCPHeader + opts.size();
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
  if (!opts.empty()) std::memcpy(p + kTCPHeader, opts.data(), opts.size());
  if (n > 0) ring->Peek(off, std::span<uint8_t>(p + th, n));
  sendIP(nic, key, kProtoTCP, std::span<uint8_t>(scratch.data(), ip + th + n), 16);
}

uint32_t stackCore::tsNow(const tcpEndpoint& ep) {
  // A millisecond clock (RFC 7323 section 5.4) from a random start per connection.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch());
  return static_cast<uint32_t>(ms.count()) + ep.ts_offset;
}

void stackCore::sendSeg(tcpEndpoint& ep, uint32_t seq, uint8_t flags, const byteRing* ring,
                        size_t off, size_t n) {
  uint8_t opts[40];
  size_t len = 0;
  if (ep.ts_ok) {
    opts[0] = 1;
    opts[1] = 1;
    opts[2] = 8;
    opts[3] = 10;
    StoreU32(opts + 4, tsNow(ep));
    StoreU32(opts + 8, ep.ts_recent);
    len = 12;
  }
  if (ep.sack_ok && n == 0 && !ep.ooo.empty()) {
    // The range that changed last first, then the others from the top (RFC 2018 section 4).
    size_t room = (40 - len - 4) / 8;
    size_t cnt = 0;
    uint8_t* b = opts + len + 4;
    auto put = [&](const seqRange& r) {
      StoreU32(b + 8 * cnt, r.start);
      StoreU32(b + 8 * cnt + 4, r.end);
      cnt++;
    };
    for (const seqRange& r : ep.ooo) {
      if (r.start == ep.ooo_last) put(r);
    }
    for (size_t i = ep.ooo.size(); i-- > 0 && cnt < room;) {
      if (ep.ooo[i].start != ep.ooo_last) put(ep.ooo[i]);
    }
    opts[len] = 1;
    opts[len + 1] = 1;
    opts[len + 2] = 5;
    opts[len + 3] = static_cast<uint8_t>(2 + 8 * cnt);
    len += 4 + 8 * cnt;
  }
  uint16_t wnd = advertise(ep);
  sendTCP(ep.nic, ep.key, seq, ep.rcv_nxt, flags, wnd, std::span<const uint8_t>(opts, len), ring,
          off, n);
  ep.last_ack_sent = ep.rcv_nxt;
  ep.ack_now = false;
  ep.rcv_unacked = 0;
  ep.delack_at.reset();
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
  // The SYN-ACK's window is never scaled (RFC 7323 section 2.2).
  uint32_t wnd = std::min<uint32_t>(std::max(rcvWnd(ep), rcvWndTarget(ep)), 65535);
  ep.rcv_adv = ep.rcv_nxt + wnd;
  // MSS, then SACK-permitted and timestamps, then the window scale, each only when the
  // device's SYN offered it, laid out on 4-byte boundaries as Linux does.
  uint8_t opts[20];
  size_t len = 4;
  opts[0] = 2;
  opts[1] = 4;
  StoreU16(opts + 2, ourMSS(ep.nic, ep.key.v6));
  if (ep.ts_ok) {
    if (ep.sack_ok) {
      opts[len] = 4;
      opts[len + 1] = 2;
    } else {
      opts[len] = 1;
      opts[len + 1] = 1;
    }
    opts[len + 2] = 8;
    opts[len + 3] = 10;
    StoreU32(opts + len + 4, tsNow(ep));
    StoreU32(opts + len + 8, ep.ts_recent);
    len += 12;
  } else if (ep.sack_ok) {
    opts[len] = 1;
    opts[len + 1] = 1;
    opts[len + 2] = 4;
    opts[len + 3] = 2;
    len += 4;
  }
  if (ep.ws_ok) {
    opts[len] = 1;
    opts[len + 1] = 3;
    opts[len + 2] = 3;
    opts[len + 3] = ep.rcv_wscale;
    len += 4;
  }
  sendTCP(ep.nic, ep.key, ep.iss, ep.rcv_nxt, kSYN | kACK, static_cast<uint16_t>(wnd),
          std::span<const uint8_t>(opts, len), nullptr, 0, 0);
  ep.last_ack_sent = ep.rcv_nxt;
  ep.snd_nxt = ep.iss + 1;
  ep.snd_max = ep.iss + 1;
  ep.ack_now = false;
  if (!ep.rto_at) ep.rto_at = now + ep.rto;
}

void stackCore::sendAck(tcpEndpoint& ep) { sendSeg(ep, ep.snd_nxt, kACK, nullptr, 0, 0); }

void stackCore::sendProbe(tcpEndpoint& ep) {
  // A sequence number the device has seen already: a live device answers with an ACK, a port
  // without a connection with a reset.
  sendSeg(ep, ep.snd_una - 1, kACK, nullptr, 0, 0);
}

void stackCore::sendRst(tcpEndpoint& ep) {
  sendTCP(ep.nic, ep.key, ep.snd_max, ep.rcv_nxt, kRST | kACK, 0, 0, nullptr, 0, 0);
}

void stackCore::sendData(tcpEndpoint& ep, uint32_t seq, uint32_t len, bool fin) {
  size_t off = seq - ep.snd_una;
  uint8_t flags = kACK;
  if (fin) flags |= kFIN;
  if (len > 0 && off + len == ep.snd.Size()) flags |= kPSH;
  sendSeg(ep, seq, flags, &ep.snd, off, len);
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
    // With SACK only the hole goes again, not what the device holds already.
    if (!ep.sacked.empty() && SeqLT(ep.sacked.front().start, ep.snd_una + n)) {
      n = ep.sacked.front().start - ep.snd_una;
    }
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
  if (SeqGT(end, ep.high_rxt)) ep.high_rxt = end;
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
  bool sack_recovery = ep.in_recovery && ep.sack_ok;
  if (sack_recovery) {
    uint64_t before = stats.retransmits;
    sackOutput(ep);
    sent = stats.retransmits != before;
  }
  for (;;) {
    // Going back after a timeout, what the device SACKs again since is skipped.
    uint32_t skip_to = 0;  // 0: the segment may run on to the end of the data
    bool resend = SeqLT(ep.snd_nxt, ep.snd_max) && !ep.sacked.empty();
    if (resend) {
      auto it = std::partition_point(ep.sacked.begin(), ep.sacked.end(), [&](const seqRange& r) {
        return SeqLEQ(r.end, ep.snd_nxt);
      });
      if (it != ep.sacked.end() && SeqLEQ(it->start, ep.snd_nxt)) {
        ep.snd_nxt = SeqLT(it->end, ep.snd_max) ? it->end : ep.snd_max;
        continue;
      }
      if (it != ep.sacked.end()) skip_to = it->start;
    }
    uint32_t flight = ep.snd_nxt - ep.snd_una;
    // In SACK recovery the congestion window limits the pipe, not all that is outstanding;
    // what the device holds already is not in flight either.
    uint32_t pipe = sack_recovery ? pipeBytes(ep)
                    : resend      ? flight - sackedBelow(ep, ep.snd_nxt)
                                  : flight;
    size_t size = ep.snd.Size();
    size_t off = std::min<size_t>(flight, size);
    size_t avail = size - off;
    uint32_t wroom = ep.snd_wnd > flight ? ep.snd_wnd - flight : 0;
    uint32_t croom = ep.cwnd > pipe ? ep.cwnd - pipe : 0;
    uint32_t room = std::min(wroom, croom);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({avail, ep.send_seg, room}));
    if (skip_to != 0 && SeqLT(ep.snd_nxt, skip_to)) n = std::min(n, skip_to - ep.snd_nxt);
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
  if (!ep.probe_at) armProbe(ep, now);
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
    // RFC 9438 section 4.8: the reduction of a loss, then one segment; the device's SACK
    // blocks may be reneged after a timeout, so the scoreboard starts again (RFC 2018
    // section 8).
    if (!ep.in_recovery) onCongestion(ep);
    ep.cwnd = ep.mss;
    ep.in_recovery = false;
    ep.dupacks = 0;
    ep.sacked.clear();
    ep.rxts.clear();
    ep.probe_out = false;
    ep.rto_recovery = true;
    ep.recover = ep.snd_max;
  }
  ep.rto = std::min<base::Duration>(ep.rto * 2, kMaxRto);
  ep.timing = false;
  // Go back to the first unacknowledged byte; the rest follows as acknowledgements come.
  ep.snd_nxt = ep.snd_una;
  sendFirst(ep);
  ep.rto_at = now + ep.rto;
}

void stackCore::armProbe(tcpEndpoint& ep, base::TimePoint now) {
  bool may = ep.sack_ok && ep.rtt_valid && !ep.rto_recovery &&
             !ep.probe_out && ep.snd_max != ep.snd_una && ep.rto_at &&
             (ep.state == tcpState::kEstablished || ep.state == tcpState::kCloseWait);
  if (!may) {
    ep.probe_at.reset();
    return;
  }
  // Twice the round trip, or at least the 10 ms a timer can be trusted with; a single segment
  // may be waiting for the device's delayed ACK as well.
  base::Duration pto = std::max<base::Duration>(2 * ep.srtt, std::chrono::milliseconds(10));
  if (ep.snd_max - ep.snd_una <= ep.mss) pto += kDelayedAck;
  base::TimePoint at = now + pto;
  if (at >= *ep.rto_at) {
    ep.probe_at.reset();
    return;
  }
  ep.probe_at = at;
}

void stackCore::sendTailProbe(tcpEndpoint& ep) {
  if (ep.snd_max == ep.snd_una || ep.rto_recovery) return;
  if (ep.in_recovery) {
    // Recovery that went quiet: the first hole's retransmission is lost as well and nothing
    // sent after it could tell. Once more, before the timer takes the whole window.
    ep.probe_out = true;
    uint32_t high = ep.high_rxt;
    sendFirst(ep);
    ep.high_rxt = SeqGT(high, ep.high_rxt) ? high : ep.high_rxt;
    return;
  }
  if (!ep.sacked.empty()) {
    // The device holds data above the first unacknowledged segment and nothing more came: too
    // little for the duplicate threshold, but the hole has been there for two round trips,
    // which is as good a sign of loss (RFC 8985's time-based detection).
    onCongestion(ep);
    ep.in_recovery = true;
    ep.recover = ep.snd_max;
    ep.high_rxt = ep.snd_una;
    ep.rxts.clear();
    sendFirst(ep);
    if (SeqGT(ep.high_rxt, ep.snd_una)) noteRetransmit(ep, ep.snd_una, ep.high_rxt);
    return;
  }
  // Nothing heard of the flight: new data if there is some, else its last segment, so that
  // the device's answer says what it holds.
  ep.probe_out = true;
  uint32_t flight = ep.snd_nxt - ep.snd_una;
  size_t size = ep.snd.Size();
  if (ep.snd_nxt == ep.snd_max && size > flight && ep.snd_wnd > flight) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>({size - flight, ep.mss, ep.snd_wnd - flight}));
    sendData(ep, ep.snd_nxt, n, false);
    ep.snd_nxt += n;
    ep.snd_max = ep.snd_nxt;
    return;
  }
  uint32_t data_end = ep.snd_una + static_cast<uint32_t>(std::min<size_t>(size, ep.snd_max - ep.snd_una));
  uint32_t n = std::min<uint32_t>(data_end - ep.snd_una, ep.mss);
  if (n == 0) return;
  sendData(ep, data_end - n, n, false);
  stats.retransmits++;
  ep.timing = false;
}

void stackCore::tcpTimers(tcpEndpoint& ep, base::TimePoint now) {
  if (ep.linger_at && *ep.linger_at <= now) {
    // The end of TIME-WAIT, or of an orphaned FIN-WAIT-2 the device never finished.
    finish(ep, {});
    return;
  }
  if (ep.delack_at && *ep.delack_at <= now) {
    ep.delack_at.reset();
    ep.ack_now = true;
  }
  if (ep.probe_at && *ep.probe_at <= now) {
    ep.probe_at.reset();
    if (!ep.removed && !(ep.rto_at && *ep.rto_at <= now)) sendTailProbe(ep);
  }
  if (ep.rto_at && *ep.rto_at <= now) {
    ep.rto_at.reset();
    onRetransmitTimeout(ep);
  }
  if (ep.removed) return;
  armProbe(ep, now);
}

void stackCore::schedule(tcpEndpoint& ep) {
  std::optional<base::TimePoint> next = ep.rto_at;
  if (ep.linger_at && (!next || *ep.linger_at < *next)) next = ep.linger_at;
  if (ep.delack_at && (!next || *ep.delack_at < *next)) next = ep.delack_at;
  if (ep.probe_at && (!next || *ep.probe_at < *next)) next = ep.probe_at;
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
