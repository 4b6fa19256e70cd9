// TCP input: finding the connection for a segment, the forwarder's handling of SYNs, and the
// state machine (RFC 9293 section 3.10.7, with the reset and SYN checks of RFC 5961).

#include <algorithm>
#include <cerrno>

#include "base/bytes.h"
#include "direct/netstack/stack_internal.h"
#include "packet/packet.h"

namespace skiffgate::direct::netstack {

using base::LoadU16;
using base::LoadU32;

namespace {

constexpr auto kFinWait2Timeout = std::chrono::seconds(60);

bool parseSegment(std::span<const uint8_t> tcp, tcpSegment& seg) {
  size_t doff = static_cast<size_t>(tcp[12] >> 4) * 4;
  if (doff < kTCPHeader || doff > tcp.size()) return false;
  seg.seq = LoadU32(tcp.data() + 4);
  seg.ack = LoadU32(tcp.data() + 8);
  seg.flags = tcp[13] & (kFIN | kSYN | kRST | kPSH | kACK);
  seg.wnd = LoadU16(tcp.data() + 14);
  seg.payload = tcp.subspan(doff);
  bool syn = seg.flags & kSYN;
  std::span<const uint8_t> opts = tcp.subspan(kTCPHeader, doff - kTCPHeader);
  size_t i = 0;
  while (i < opts.size()) {
    uint8_t kind = opts[i];
    if (kind == 0) break;
    if (kind == 1) {
      i++;
      continue;
    }
    if (i + 1 >= opts.size()) break;
    uint8_t len = opts[i + 1];
    if (len < 2 || i + len > opts.size()) break;
    const uint8_t* o = opts.data() + i;
    if (kind == 2 && len == 4 && syn) {
      seg.mss = LoadU16(o + 2);
    } else if (kind == 3 && len == 3 && syn) {
      seg.has_ws = true;
      // RFC 7323 section 2.3: a larger shift is taken as 14.
      seg.ws = std::min<uint8_t>(o[2], 14);
    } else if (kind == 4 && len == 2 && syn) {
      seg.sack_ok = true;
    } else if (kind == 5 && len >= 10 && (len - 2) % 8 == 0 && !syn) {
      size_t n = std::min<size_t>((len - 2) / 8, seg.sack.size());
      for (size_t b = 0; b < n; b++) {
        seg.sack[b] = seqRange{LoadU32(o + 2 + 8 * b), LoadU32(o + 6 + 8 * b)};
      }
      seg.nsack = static_cast<uint8_t>(n);
    } else if (kind == 8 && len == 10) {
      seg.has_ts = true;
      seg.tsval = LoadU32(o + 2);
      seg.tsecr = LoadU32(o + 6);
    }
    i += len;
  }
  return true;
}

// Keeps data that arrived ahead of a gap, within the window, merging it with what is held.
// False when it only ran on the end of the range that grew last: the device learns nothing new
// from an ACK at once (no new hole, none filled, no duplicate).
bool holdOutOfOrder(tcpEndpoint& ep, uint32_t seq, std::span<const uint8_t> data) {
  uint32_t wnd = rcvWnd(ep);
  uint32_t off = seq - ep.rcv_nxt;
  if (off >= wnd) return true;
  if (data.size() > wnd - off) data = data.first(wnd - off);
  size_t n = ep.rcv.WriteAt(ep.rcv.Size() + off, data);
  if (n == 0) return true;
  seqRange r{seq, seq + static_cast<uint32_t>(n)};
  // Merge with every range it touches. The ranges lie within the window, so sequence order is
  // an order there; storage for all of them comes once, with the first gap.
  auto& q = ep.ooo;
  if (q.capacity() == 0) q.reserve(kMaxOutOfOrder);
  size_t i = static_cast<size_t>(
      std::partition_point(q.begin(), q.end(),
                           [&](const seqRange& x) { return SeqLT(x.end, r.start); }) -
      q.begin());
  size_t j = i;
  while (j < q.size() && SeqLEQ(q[j].start, r.end)) {
    if (SeqLT(q[j].start, r.start)) r.start = q[j].start;
    if (SeqGT(q[j].end, r.end)) r.end = q[j].end;
    j++;
  }
  if (i == j && q.size() >= kMaxOutOfOrder) return true;  // the bytes stay unSACKed: resent later
  bool extends = j == i + 1 && q[i].start == ep.ooo_last && q[i].end == seq;
  q.erase(q.begin() + static_cast<long>(i), q.begin() + static_cast<long>(j));
  q.insert(q.begin() + static_cast<long>(i), r);
  ep.ooo_last = r.start;
  return !extends;
}

// Receive window auto-tuning, after Linux's dynamic right-sizing: once a round trip has passed,
// what the reader took during it becomes the new measure, so the window offered (twice that)
// keeps ahead of a reader that keeps up and stays small for one that does not.
void tuneWindow(tcpEndpoint& ep, base::TimePoint now) {
  base::Duration rtt = ep.rtt_valid ? ep.srtt : std::chrono::milliseconds(10);
  rtt = std::max<base::Duration>(rtt, std::chrono::milliseconds(1));
  if (now - ep.space_at < rtt) return;
  uint64_t copied = ep.rcv_copied - ep.space_mark;
  ep.space_mark = ep.rcv_copied;
  ep.space_at = now;
  if (copied > ep.rcv_space) ep.rcv_space = static_cast<uint32_t>(std::min<uint64_t>(copied, ep.rcv.Cap()));
}

}  // namespace

// ---- rcvRing ----

void rcvRing::reserve(size_t n) {
  if (n <= buf_.size()) return;
  size_t want = std::min(cap_, std::max({buf_.size() * 2, n, size_t{4096}}));
  ringStorage nb(want);
  // Everything stored, committed or not, keeps its offset from the head.
  size_t old = buf_.size();
  if (old > 0) {
    size_t first = old - head_;
    std::memcpy(nb.data(), buf_.data() + head_, first);
    std::memcpy(nb.data() + first, buf_.data(), head_);
  }
  buf_.swap(nb);
  head_ = 0;
}

size_t rcvRing::WriteAt(size_t off, std::span<const uint8_t> b) {
  if (off >= cap_) return 0;
  size_t n = std::min(b.size(), cap_ - off);
  if (n == 0) return 0;
  reserve(off + n);
  size_t at = (head_ + off) % buf_.size();
  size_t first = std::min(n, buf_.size() - at);
  std::memcpy(buf_.data() + at, b.data(), first);
  std::memcpy(buf_.data(), b.data() + first, n - first);
  return n;
}

void rcvRing::Peek(size_t off, std::span<uint8_t> out) const {
  if (out.empty()) return;
  size_t start = (head_ + off) % buf_.size();
  size_t first = std::min(out.size(), buf_.size() - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), out.size() - first);
}

void rcvRing::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  // The head moves on even when the ring empties: held bytes past the tail keep their place.
  if (!buf_.empty()) head_ = (head_ + n) % buf_.size();
}

void rcvRing::Release() {
  buf_ = {};
  head_ = 0;
  size_ = 0;
}

void stackCore::tcpInput(NICID nic, const flowKey& key, std::span<const uint8_t> tcp,
                         bool verify) {
  if (verify) {
    const uint32_t pseudo = packet::PseudoHeaderSum(srcAddr(key), dstAddr(key), kProtoTCP,
                                                    static_cast<uint32_t>(tcp.size()));
    if (packet::Checksum(tcp, pseudo) != 0) {
      stats.malformed++;
      return;
    }
  }
  tcpSegment seg;
  if (!parseSegment(tcp, seg)) {
    stats.malformed++;
    return;
  }
  auto it = conns.find(key);
  if (it != conns.end()) {
    // Kept alive through Process, which may end the connection. Copied only when the
    // connection changes: a burst is all one connection's, and the count's cache line is the
    // one its reader and writer threads take as well.
    if (input_ep != it->second) input_ep = it->second;
    const std::shared_ptr<tcpEndpoint>& ep = input_ep;
    if (Process(*ep, seg)) {
      if (!ep->removed) {
        wantOutput(ep);
        schedule(*ep);
      }
      return;
    }
    // A new SYN ended a TIME-WAIT: the old connection goes, the SYN is a new request.
    finish(*ep, {});
  }
  auto pit = pending.find(key);
  if (pit != pending.end()) {
    // The handler has not answered yet: retransmitted SYNs wait for it; a reset withdraws
    // the request.
    tcpPending& p = *pit->second;
    if ((seg.flags & kRST) && seg.seq == p.irs + 1) {
      p.reset = true;
      p.cancel();
    }
    return;
  }
  if (seg.flags & kRST) return;
  if ((seg.flags & (kSYN | kACK | kFIN)) == kSYN) {
    synArrived(nic, key, seg);
    return;
  }
  sendResetFor(nic, key, seg);
}

void stackCore::synArrived(NICID nic, const flowKey& key, const tcpSegment& seg) {
  (void)nic;
  std::optional<NICID> rnic = routeFor(srcAddr(key));
  if (!rnic) {
    stats.no_route++;
    return;
  }
  if (!tcp_handler && !inline_handler) {
    sendResetFor(*rnic, key, seg);
    return;
  }
  if (pending.size() >= static_cast<size_t>(max_in_flight)) {
    // Dropped: the device sends the SYN again later.
    stats.tcp_in_flight_drops++;
    return;
  }
  auto p = std::make_shared<tcpPending>();
  p->key = key;
  p->nic = *rnic;
  p->irs = seg.seq;
  p->wnd = seg.wnd;
  p->mss = seg.mss;
  p->has_ws = seg.has_ws;
  p->ws = seg.ws;
  p->sack_ok = seg.sack_ok;
  p->has_ts = seg.has_ts;
  p->tsval = seg.tsval;
  auto [ctx, cancel] = base::WithCancel(root_ctx);
  p->cancel = cancel;
  pending[key] = p;
  TCPRequest req(shared_from_this(), p, toFlowID(key), ctx);
  if (inline_handler) {
    // Handed over at the end of this turn, on this thread.
    new_requests.push_back(std::move(req));
    return;
  }
  startHandler([handler = tcp_handler, req = std::move(req)]() mutable {
    handler(req);
    req.Refuse();
  });
}

void stackCore::startHandler(std::function<void()> job) {
  if (!idle_handlers.empty()) {
    handlerSlot* h = idle_handlers.back();
    idle_handlers.pop_back();
    h->job = std::move(job);
    h->go.Raise();
    return;
  }
  uint64_t id = ++next_id;
  handlers.emplace(id, std::jthread([this, id, job = std::move(job)]() mutable {
    handlerLoop(id, std::move(job));
  }));
}

void stackCore::handlerLoop(uint64_t id, std::function<void()> job) {
  handlerSlot slot;
  for (;;) {
    job();
    job = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed || idle_handlers.size() >= kMaxIdleHandlers) break;
      idle_handlers.push_back(&slot);
    }
    slot.go.WaitUntil(std::chrono::steady_clock::now() + kHandlerIdle);
    std::lock_guard lock(mu_);
    // A request handed over between the time-out and this lock is still answered.
    if (!slot.job) {
      std::erase(idle_handlers, &slot);
      break;
    }
    job = std::move(slot.job);
    slot.job = nullptr;
  }
  handlerDone(id);
}

void stackCore::handlerDone(uint64_t id) {
  std::lock_guard lock(mu_);
  if (closed) return;
  handlers_done.push_back(id);
  post();
}

void stackCore::finish(tcpEndpoint& ep, base::Error err) {
  if (ep.removed) return;
  ep.removed = true;
  ep.state = tcpState::kClosed;
  if (err && !ep.err) ep.err = std::move(err);
  ep.rto_at.reset();
  ep.linger_at.reset();
  auto it = conns.find(ep.key);
  if (it != conns.end() && it->second.get() == &ep) conns.erase(it);
  byID.erase(ep.id);
  ep.readable.Raise();
  ep.writable.Raise();
  wakeWatcher(ep);
}

void stackCore::enterTimeWait(tcpEndpoint& ep) {
  ep.state = tcpState::kTimeWait;
  ep.rto_at.reset();
  ep.linger_at = inputNow() + kTimeWait;
  ep.snd.Release();
}

bool stackCore::Process(tcpEndpoint& ep, const tcpSegment& in) {
  tcpSegment seg = in;

  // Resets first. In a synchronized state only an exact match resets; one elsewhere in the
  // window draws a challenge ACK (RFC 5961 section 3).
  if (seg.flags & kRST) {
    switch (ep.state) {
      case tcpState::kSynReceived:
        if (SeqBetween(ep.rcv_nxt, seg.seq, ep.rcv_nxt + std::max<uint32_t>(rcvWnd(ep), 1))) {
          finish(ep, errReset("tcp"));
        }
        return true;
      case tcpState::kClosed:
        return true;
      case tcpState::kClosing:
      case tcpState::kLastAck:
      case tcpState::kTimeWait:
        // Both sides have sent everything: the connection ends without an error.
        if (seg.seq == ep.rcv_nxt) finish(ep, {});
        return true;
      default:
        if (seg.seq == ep.rcv_nxt) {
          finish(ep, errReset("tcp"));
        } else if (SeqBetween(ep.rcv_nxt, seg.seq, ep.rcv_nxt + std::max<uint32_t>(rcvWnd(ep), 1))) {
          sendAck(ep);
        }
        return true;
    }
  }

  // A new SYN in TIME-WAIT beyond the old connection's sequence space starts a new one.
  if (ep.state == tcpState::kTimeWait && (seg.flags & (kSYN | kACK)) == kSYN &&
      SeqGT(seg.seq, ep.rcv_nxt)) {
    return false;
  }

  // PAWS (RFC 7323 section 5.3): a timestamp older than the last one taken marks a segment
  // from long ago that wrapped into the window. A timestamp idle for 24 days no longer counts.
  if (ep.ts_ok && seg.has_ts && SeqLT(seg.tsval, ep.ts_recent) &&
      inputNow() - ep.ts_recent_at < std::chrono::hours(24 * 24)) {
    sendAck(ep);
    return true;
  }

  if (seg.flags & kSYN) {
    if (ep.state == tcpState::kSynReceived && seg.seq == ep.irs) {
      // Our SYN-ACK was lost: answer the retransmitted SYN again.
      sendSynAck(ep);
      return true;
    }
    // A SYN in a synchronized state: a challenge ACK (RFC 5961 section 4).
    sendAck(ep);
    return true;
  }

  // Acceptability (RFC 9293 section 3.10.7.4, first check).
  uint32_t wnd = rcvWnd(ep);
  uint32_t len = seg.len();
  bool ok;
  if (len == 0) {
    ok = wnd == 0 ? seg.seq == ep.rcv_nxt : SeqBetween(ep.rcv_nxt, seg.seq, ep.rcv_nxt + wnd);
  } else {
    ok = wnd != 0 && (SeqBetween(ep.rcv_nxt, seg.seq, ep.rcv_nxt + wnd) ||
                      SeqBetween(ep.rcv_nxt, seg.seq + len - 1, ep.rcv_nxt + wnd));
  }
  if (!ok) {
    if (wnd == 0 && seg.seq == ep.rcv_nxt) {
      // A closed window still takes the acknowledgement and window of the segment, and
      // answers it (the device probes the window this way).
      seg.payload = {};
      seg.flags &= static_cast<uint8_t>(~kFIN);
      ep.ack_now = true;
    } else {
      sendAck(ep);
      return true;
    }
  }

  // The timestamp to echo (RFC 7323 section 4.3): the newest from a segment that reaches
  // back to what we acknowledged last.
  if (ep.ts_ok && seg.has_ts && SeqGEQ(seg.tsval, ep.ts_recent) &&
      SeqLEQ(seg.seq, ep.last_ack_sent)) {
    ep.ts_recent = seg.tsval;
    ep.ts_recent_at = inputNow();
  }

  if (!(seg.flags & kACK)) return true;

  switch (ep.state) {
    case tcpState::kSynReceived:
      if (SeqGT(seg.ack, ep.snd_una) && SeqLEQ(seg.ack, ep.snd_max)) {
        ep.state = tcpState::kEstablished;
        ep.snd_una = seg.ack;
        ep.snd_nxt = seg.ack;
        ep.snd_max = seg.ack;
        ep.snd_wnd = uint32_t{seg.wnd} << ep.snd_wscale;
        ep.snd_wl1 = seg.seq;
        ep.snd_wl2 = seg.ack;
        if (ep.ts_ok && seg.has_ts && seg.tsecr != 0) {
          updateRtt(ep, std::chrono::milliseconds(static_cast<int32_t>(tsNow(ep) - seg.tsecr)));
          ep.timing = false;
        } else if (ep.timing) {
          updateRtt(ep, inputNow() - ep.rtt_start);
          ep.timing = false;
        }
        ep.retries = 0;
        ep.rto_at.reset();
        // RFC 6928's initial window.
        ep.cwnd = std::min<uint32_t>(10 * ep.mss, std::max<uint32_t>(2 * ep.mss, 14600));
        ep.writable.Raise();
      } else {
        sendResetFor(ep.nic, ep.key, seg);
        return true;
      }
      [[fallthrough]];
    case tcpState::kEstablished:
    case tcpState::kFinWait1:
    case tcpState::kFinWait2:
    case tcpState::kCloseWait:
    case tcpState::kClosing:
    case tcpState::kLastAck:
    case tcpState::kTimeWait:
      if (!processAck(ep, seg)) return true;
      break;
    case tcpState::kClosed:
      return true;
  }

  bool fin_acked = ep.fin_sent && SeqGT(ep.snd_una, ep.fin_seq);
  switch (ep.state) {
    case tcpState::kFinWait1:
      if (fin_acked) {
        ep.state = tcpState::kFinWait2;
        if (ep.app_closed) ep.linger_at = inputNow() + kFinWait2Timeout;
      }
      break;
    case tcpState::kClosing:
      if (fin_acked) enterTimeWait(ep);
      break;
    case tcpState::kLastAck:
      if (fin_acked) {
        finish(ep, {});
        return true;
      }
      break;
    default:
      break;
  }

  processData(ep, seg);
  if (ep.state == tcpState::kFinWait2 && !ep.removed) {
    // The device is there: the quiet period before a probe starts over.
    ep.retries = 0;
    ep.rto_at = inputNow() + kFinWait2Idle;
  }
  return true;
}

bool stackCore::processAck(tcpEndpoint& ep, const tcpSegment& seg) {
  if (SeqGT(seg.ack, ep.snd_max)) {
    // Acknowledges something never sent.
    sendAck(ep);
    return false;
  }
  if (SeqLT(seg.ack, ep.snd_una)) return true;  // an old duplicate

  base::TimePoint now = inputNow();
  uint32_t acked = seg.ack - ep.snd_una;
  bool wnd_update = false;
  uint32_t wnd = uint32_t{seg.wnd} << ep.snd_wscale;
  if (SeqLT(ep.snd_wl1, seg.seq) || (ep.snd_wl1 == seg.seq && SeqLEQ(ep.snd_wl2, seg.ack))) {
    uint32_t old = ep.snd_wnd;
    wnd_update = wnd != old;
    ep.snd_wnd = wnd;
    ep.snd_wl1 = seg.seq;
    ep.snd_wl2 = seg.ack;
    if (old == 0 && wnd > 0 && acked == 0 && ep.snd_nxt != ep.snd_una) {
      // The window opened while a probe byte was out: send it again with what follows.
      ep.snd_nxt = ep.snd_una;
      ep.timing = false;
    }
  }
  if (ep.snd_wnd == 0) ep.retries = 0;  // the device answers our probes

  bool sack_recovery = ep.sack_ok && ep.in_recovery;
  uint32_t sacked_before = 0;
  if (ep.sack_ok) {
    sacked_before = sackedBytes(ep);
    if (acked > 0 || seg.nsack > 0) updateScoreboard(ep, seg);
  }
  if (acked > 0) {
    ep.snd.Consume(std::min<size_t>(acked, ep.snd.Size()));
    ep.snd_una = seg.ack;
    if (SeqLT(ep.snd_nxt, ep.snd_una)) ep.snd_nxt = ep.snd_una;
    if (SeqLT(ep.high_rxt, ep.snd_una)) ep.high_rxt = ep.snd_una;
    if (ep.ts_ok && seg.has_ts && seg.tsecr != 0) {
      // The echo says which transmission this answers, retransmitted or not (RFC 7323
      // section 4.1); a time running backwards is no sample.
      int32_t ms = static_cast<int32_t>(tsNow(ep) - seg.tsecr);
      if (ms >= 0) updateRtt(ep, std::chrono::milliseconds(ms));
      ep.timing = false;
    } else if (ep.timing && SeqGT(seg.ack, ep.rtt_seq)) {
      updateRtt(ep, now - ep.rtt_start);
      ep.timing = false;
    }
    ep.retries = 0;
    ep.rto = baseRto(ep);
    if (ep.rto_recovery && SeqGEQ(ep.snd_una, ep.recover)) ep.rto_recovery = false;
    if (ep.in_recovery) {
      if (SeqGEQ(seg.ack, ep.recover)) {
        ep.in_recovery = false;
        ep.cwnd = ep.ssthresh;
      } else if (!sack_recovery) {
        // A partial acknowledgement: the next hole goes out at once (RFC 6582).
        sendFirst(ep);
        ep.cwnd = ep.cwnd > acked ? ep.cwnd - acked + ep.mss : ep.mss;
      }
      // With SACK the output sends what the scoreboard says is lost.
    } else {
      growCwnd(ep, acked, now);
    }
    ep.dupacks = 0;
    ep.probe_out = false;
    if (ep.snd_una == ep.snd_max) {
      ep.rto_at.reset();
    } else {
      ep.rto_at = now + ep.rto;
    }
    armProbe(ep, now);
    wakeWriter(ep);
  } else if (seg.payload.empty() && !(seg.flags & kFIN) && ep.snd_max != ep.snd_una) {
    // A duplicate acknowledgement. With SACK it is one that tells of more data arriving,
    // whatever its window says (RFC 6675 section 2): a receiver holding data past a hole may
    // well open its window at the same time. Without SACK blocks, RFC 5681 section 3.2's
    // definition, which a window update does not meet.
    if (ep.sack_ok && seg.nsack > 0) {
      if (sackedBytes(ep) > sacked_before) ep.dupacks++;
    } else if (!wnd_update) {
      ep.dupacks++;
    }
    if (ep.dupacks > 3 && ep.in_recovery && !ep.sack_ok) {
      ep.cwnd += ep.mss;  // each further duplicate means a segment left the network
    }
    if (seg.nsack > 0) {
      // The probe was answered: the next one, if need be, looks at what the device holds.
      ep.probe_out = false;
      if (!ep.probe_at) armProbe(ep, now);
    }
  }
  // Loss recovery starts on the third duplicate, or on any acknowledgement whose SACK blocks
  // say the first unacknowledged segment is lost: more than two segments' worth above it
  // arrived (RFC 6675 section 5). After a timeout, not before everything sent until then is
  // acknowledged: those losses were the timeout's, and its window already paid for them.
  bool lost = ep.sack_ok && sackedBytes(ep) > 2u * ep.mss;
  if ((ep.dupacks >= 3 || lost) && !ep.in_recovery && !ep.rto_recovery &&
      ep.snd_max != ep.snd_una) {
    onCongestion(ep);
    ep.in_recovery = true;
    ep.recover = ep.snd_max;
    if (ep.sack_ok) {
      // The first hole goes out at once; the output sends the other lost ones.
      ep.high_rxt = ep.snd_una;
      ep.rxts.clear();
      sendFirst(ep);
      if (SeqGT(ep.high_rxt, ep.snd_una)) noteRetransmit(ep, ep.snd_una, ep.high_rxt);
    } else {
      sendFirst(ep);
      ep.cwnd = ep.ssthresh + 3 * ep.mss;
    }
    ep.rto_at = now + ep.rto;
  }
  return true;
}

void stackCore::processData(tcpEndpoint& ep, const tcpSegment& seg) {
  bool fin = seg.flags & kFIN;
  if (seg.payload.empty() && !fin) return;
  switch (ep.state) {
    case tcpState::kEstablished:
    case tcpState::kFinWait1:
    case tcpState::kFinWait2:
      break;
    case tcpState::kTimeWait:
      // The device did not hear our last ACK: again, and the wait starts over.
      sendAck(ep);
      ep.linger_at = inputNow() + kTimeWait;
      return;
    default:
      // The device's FIN has been taken: what follows is a retransmission.
      sendAck(ep);
      return;
  }

  uint32_t seq = seg.seq;
  std::span<const uint8_t> data = seg.payload;
  if (SeqLT(seq, ep.rcv_nxt)) {
    uint32_t dup = ep.rcv_nxt - seq;
    if (dup >= data.size()) {
      uint32_t extra = dup - static_cast<uint32_t>(data.size());
      data = {};
      // The FIN sits after the data: one already taken is a duplicate.
      if (fin && extra > 0) fin = false;
    } else {
      data = data.subspan(dup);
    }
    seq = ep.rcv_nxt;
  }
  if (seq != ep.rcv_nxt) {
    // Ahead of a gap: kept (in the window, so in the buffer) and SACKed. A new hole, or
    // anything else the device's loss detection needs, is acknowledged at once; data that
    // only runs on past the same hole is SACKed every few segments or within a millisecond
    // (as Linux compresses SACKs), since every ACK costs the device a pass over its
    // scoreboard and the flood of them, not the data, is what limits a lossy upload. A FIN
    // that fits the window is noted and taken once the gap before it fills: it rides the last
    // of a super-packet's data, and the device would otherwise send it again only when its
    // timer finds it unacknowledged.
    if (fin && seq - ep.rcv_nxt + data.size() < rcvWnd(ep)) {
      ep.ooo_fin = seq + static_cast<uint32_t>(data.size());
    }
    bool news = data.empty() || ep.app_closed || holdOutOfOrder(ep, seq, data);
    if (!news) {
      ep.rcv_unacked += static_cast<uint32_t>(data.size());
      ep.rcv_mss = std::max<uint32_t>(
          ep.rcv_mss, std::min<uint32_t>(static_cast<uint32_t>(data.size()), ep.mss));
      if (ep.rcv_unacked < kSackEvery * ep.rcv_mss) {
        base::TimePoint due = inputNow() + kSackDelay;
        if (!ep.delack_at || *ep.delack_at > due) ep.delack_at = due;
        return;
      }
    }
    sendAck(ep);
    return;
  }
  uint32_t wnd = rcvWnd(ep);
  if (data.size() > wnd) {
    data = data.first(wnd);
    fin = false;
  }
  if (!data.empty()) {
    if (ep.app_closed) {
      // Nobody will read this: the device must learn that it is lost.
      sendRst(ep);
      finish(ep, {});
      return;
    }
    size_t n = ep.rcv.WriteAt(ep.rcv.Size(), data);
    if (n < data.size()) fin = false;  // a window rounded up past the buffer: the rest comes again
    ep.rcv.Commit(n);
    ep.rcv_nxt += static_cast<uint32_t>(n);
    ep.rcv_unacked += static_cast<uint32_t>(n);
    bool filled = false;
    while (!ep.ooo.empty() && SeqLEQ(ep.ooo.front().start, ep.rcv_nxt)) {
      if (SeqGT(ep.ooo.front().end, ep.rcv_nxt)) {
        uint32_t more = ep.ooo.front().end - ep.rcv_nxt;
        ep.rcv.Commit(more);
        ep.rcv_nxt += more;
      }
      ep.ooo.erase(ep.ooo.begin());
      filled = true;
    }
    if (filled && !ep.ooo.empty()) fin = false;  // the FIN came in a segment behind a gap
    // All the data before a FIN held past the gap is in.
    if (ep.ooo_fin && ep.ooo.empty() && ep.rcv_nxt == *ep.ooo_fin) fin = true;
    // Delayed acknowledgements (RFC 9293 section 3.8.6.3): at least every second full
    // segment; at once when a gap fills or remains, when the device pushes, or when what is
    // left of the window would hold it back. A full segment is the largest the device has
    // sent, up to the MSS (super-packets count as full).
    ep.rcv_mss = std::max<uint32_t>(ep.rcv_mss, std::min<uint32_t>(static_cast<uint32_t>(n), ep.mss));
    if (filled || !ep.ooo.empty() || (seg.flags & kPSH) || ep.rcv_unacked >= 2 * ep.rcv_mss ||
        rcvWnd(ep) < 2 * ep.rcv_mss) {
      ep.ack_now = true;
    } else if (!ep.delack_at) {
      ep.delack_at = inputNow() + kDelayedAck;
    }
    tuneWindow(ep, inputNow());
    wakeReader(ep);
  }
  if (fin) {
    ep.rcv_nxt += 1;
    ep.fin_received = true;
    ep.ooo_fin.reset();
    ep.ack_now = true;
    ep.readable.Raise();
    wakeWatcher(ep);
    switch (ep.state) {
      case tcpState::kEstablished:
        ep.state = tcpState::kCloseWait;
        break;
      case tcpState::kFinWait1:
        ep.state = tcpState::kClosing;
        break;
      case tcpState::kFinWait2:
        sendAck(ep);
        ep.ack_now = false;
        enterTimeWait(ep);
        break;
      default:
        break;
    }
  }
}

}  // namespace skiffgate::direct::netstack
