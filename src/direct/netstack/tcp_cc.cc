// Congestion control of the stack's sending to the device: CUBIC's window growth and reduction
// (RFC 9438) on top of slow start (RFC 5681), and loss recovery from the device's SACK blocks
// (RFC 6675). NewReno recovery for devices without SACK stays in tcp_in.cc.

#include <algorithm>
#include <cmath>

#include "direct/netstack/stack_internal.h"

namespace skiffgate::direct::netstack {

namespace {

constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
// The Reno-friendly growth per window while below the last maximum (RFC 9438 section 4.3).
constexpr double kRenoAlpha = 3 * (1 - kCubicBeta) / (1 + kCubicBeta);

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void stackCore::growCwnd(tcpEndpoint& ep, uint32_t acked, base::TimePoint now) {
  double mss = ep.mss;
  if (ep.cwnd < ep.ssthresh) {
    ep.cwnd += std::min<uint32_t>(acked, ep.mss);
    return;
  }
  double cwnd = ep.cwnd / mss;  // segments
  if (!ep.epoch_start) {
    ep.epoch_start = now;
    if (cwnd < ep.w_max) {
      ep.cubic_k = std::cbrt((ep.w_max - cwnd) / kCubicC);
    } else {
      ep.cubic_k = 0;
      ep.w_max = cwnd;
    }
    ep.w_est = cwnd;
  }
  double rtt = ep.rtt_valid ? seconds(ep.srtt) : 0.1;
  double t = seconds(now - *ep.epoch_start);
  auto wcubic = [&](double x) {
    double d = x - ep.cubic_k;
    return kCubicC * d * d * d + ep.w_max;
  };
  double segs = acked / mss;
  ep.w_est += (ep.w_est < ep.w_max ? kRenoAlpha : 1.0) * segs / cwnd;
  double target = std::clamp(wcubic(t + rtt), cwnd, 1.5 * cwnd);
  double next;
  if (wcubic(t) < ep.w_est) {
    next = ep.w_est;  // the Reno-friendly region
  } else {
    next = cwnd + (target - cwnd) / cwnd * segs;
  }
  double grow = (next - cwnd) * mss + ep.cwnd_frac;
  if (grow <= 0) return;
  uint32_t whole = static_cast<uint32_t>(std::min(grow, 1e9));
  ep.cwnd_frac = grow - whole;
  // The window only grows while the device's window lets it be used.
  uint64_t limit = std::max<uint64_t>(uint64_t{ep.snd_wnd} * 2, uint64_t{ep.mss} * 10);
  ep.cwnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{ep.cwnd} + whole,
                                                     std::max<uint64_t>(ep.cwnd, limit)));
}

void stackCore::onCongestion(tcpEndpoint& ep) {
  double cwnd = ep.cwnd / static_cast<double>(ep.mss);
  // Fast convergence (RFC 9438 section 4.7): a flow that lost before reaching its last
  // maximum gives up more of it.
  ep.w_max = cwnd < ep.w_max ? cwnd * (1 + kCubicBeta) / 2 : cwnd;
  uint32_t flight = ep.snd_max - ep.snd_una;
  uint32_t base = std::min(ep.cwnd, flight);
  ep.ssthresh = std::max<uint32_t>(static_cast<uint32_t>(base * kCubicBeta), 2 * ep.mss);
  ep.cwnd = ep.ssthresh;
  ep.cwnd_frac = 0;
  ep.epoch_start.reset();
}

void stackCore::updateScoreboard(tcpEndpoint& ep, const tcpSegment& seg) {
  auto& sb = ep.sacked;
  if (sb.capacity() == 0) sb.reserve(kMaxSacked);
  // What the acknowledgement covers leaves the board.
  while (!sb.empty() && SeqLEQ(sb.front().end, seg.ack)) sb.erase(sb.begin());
  if (!sb.empty() && SeqLT(sb.front().start, seg.ack)) sb.front().start = seg.ack;
  for (size_t b = 0; b < seg.nsack; b++) {
    seqRange r = seg.sack[b];
    // Only blocks inside what was sent and above the acknowledgement count (a D-SACK or a
    // forged block says nothing about holes).
    if (!SeqLT(r.start, r.end) || SeqLEQ(r.start, seg.ack) || SeqGT(r.end, ep.snd_max)) {
      continue;
    }
    size_t i = static_cast<size_t>(
        std::partition_point(sb.begin(), sb.end(),
                             [&](const seqRange& x) { return SeqLT(x.end, r.start); }) -
        sb.begin());
    size_t j = i;
    while (j < sb.size() && SeqLEQ(sb[j].start, r.end)) {
      if (SeqLT(sb[j].start, r.start)) r.start = sb[j].start;
      if (SeqGT(sb[j].end, r.end)) r.end = sb[j].end;
      j++;
    }
    if (i == j && sb.size() >= kMaxSacked) continue;
    sb.erase(sb.begin() + static_cast<long>(i), sb.begin() + static_cast<long>(j));
    sb.insert(sb.begin() + static_cast<long>(i), r);
  }
}

uint32_t sackedBytes(const tcpEndpoint& ep) {
  uint32_t n = 0;
  for (const seqRange& r : ep.sacked) n += r.end - r.start;
  return n;
}

uint32_t sackedBelow(const tcpEndpoint& ep, uint32_t seq) {
  uint32_t n = 0;
  for (const seqRange& r : ep.sacked) {
    if (!SeqLT(r.start, seq)) break;
    n += (SeqLT(r.end, seq) ? r.end : seq) - r.start;
  }
  return n;
}

uint32_t pipeBytes(const tcpEndpoint& ep) {
  // RFC 6675 section 4: every byte not SACKed counts once unless it is lost, and once more
  // when it has been retransmitted. A hole is lost when more than two segments' worth above it
  // is SACKed (IsLost); walking down from the top adds those bytes up as it goes.
  auto retransmitted = [&](uint32_t a, uint32_t b) -> uint32_t {
    if (!SeqLT(a, ep.high_rxt)) return 0;
    uint32_t end = SeqLT(b, ep.high_rxt) ? b : ep.high_rxt;
    return end - a;
  };
  uint32_t pipe = 0;
  uint32_t above = 0;
  uint32_t top = ep.snd_max;
  auto hole = [&](uint32_t a, uint32_t b) {
    if (!SeqLT(a, b)) return;
    if (above <= 2u * ep.mss) pipe += b - a;
    pipe += retransmitted(a, b);
  };
  for (size_t i = ep.sacked.size(); i-- > 0;) {
    const seqRange& r = ep.sacked[i];
    hole(r.end, top);
    above += r.end - r.start;
    top = r.start;
  }
  hole(ep.snd_una, top);
  return pipe;
}

namespace {

// Bytes SACKed at or above seq.
uint32_t sackedAbove(const tcpEndpoint& ep, uint32_t seq) {
  uint32_t n = 0;
  for (size_t i = ep.sacked.size(); i-- > 0;) {
    const seqRange& r = ep.sacked[i];
    if (SeqLEQ(r.end, seq)) break;
    n += r.end - (SeqGT(r.start, seq) ? r.start : seq);
  }
  return n;
}

// The SACKed range holding seq, if any.
const seqRange* sackedAt(const tcpEndpoint& ep, uint32_t seq) {
  auto it = std::partition_point(ep.sacked.begin(), ep.sacked.end(),
                                 [&](const seqRange& r) { return SeqLEQ(r.end, seq); });
  return it != ep.sacked.end() && SeqLEQ(it->start, seq) ? &*it : nullptr;
}

}  // namespace

void stackCore::noteRetransmit(tcpEndpoint& ep, uint32_t start, uint32_t end) {
  if (ep.rxts.capacity() == 0) ep.rxts.reserve(kMaxRxtTracked);
  if (ep.rxts.size() < kMaxRxtTracked) ep.rxts.push_back({start, end, ep.snd_max});
}

void stackCore::sackOutput(tcpEndpoint& ep) {
  // A retransmission is lost as well when more than two segments' worth of data sent after it
  // has been SACKed while it has not: it goes again now rather than at the timeout, which
  // would cost the whole window. The marks only grow along the list, so the first one not
  // lost ends the search.
  while (!ep.rxts.empty()) {
    tcpEndpoint::rxtRecord x = ep.rxts.front();
    uint32_t from = SeqLT(x.start, ep.snd_una) ? ep.snd_una : x.start;
    while (SeqLT(from, x.end)) {
      const seqRange* r = sackedAt(ep, from);
      if (!r) break;
      from = r->end;
    }
    if (!SeqLT(from, x.end)) {
      ep.rxts.erase(ep.rxts.begin());  // arrived
      continue;
    }
    if (sackedAbove(ep, x.mark) <= 2u * ep.mss) break;
    if (pipeBytes(ep) >= ep.cwnd) return;
    uint32_t to = x.end;
    auto next = std::partition_point(ep.sacked.begin(), ep.sacked.end(),
                                     [&](const seqRange& r) { return SeqLEQ(r.end, from); });
    if (next != ep.sacked.end() && SeqLT(next->start, to)) to = next->start;
    size_t off = from - ep.snd_una;
    if (off + (to - from) > ep.snd.Size()) break;
    sendData(ep, from, to - from, false);
    stats.retransmits++;
    ep.timing = false;
    ep.rxts.erase(ep.rxts.begin());
    noteRetransmit(ep, from, to);
  }
  // NextSeg's first rule: the lowest lost hole not yet retransmitted, while the pipe has room.
  // New data (the second rule) follows in the output loop.
  for (;;) {
    if (pipeBytes(ep) >= ep.cwnd) return;
    // Going up, the SACKed bytes above a hole only shrink: the lost holes come first.
    uint32_t above = sackedBytes(ep);
    uint32_t pos = ep.snd_una;
    uint32_t seq = 0, n = 0;
    for (const seqRange& r : ep.sacked) {
      if (above <= 2u * ep.mss) break;
      uint32_t from = SeqLT(pos, ep.high_rxt) ? ep.high_rxt : pos;
      if (SeqLT(from, r.start)) {
        seq = from;
        n = std::min<uint32_t>(r.start - from, ep.mss);
        break;
      }
      above -= r.end - r.start;
      pos = r.end;
    }
    if (n == 0) return;
    size_t off = seq - ep.snd_una;
    if (off + n > ep.snd.Size()) return;
    sendData(ep, seq, n, false);
    stats.retransmits++;
    noteRetransmit(ep, seq, seq + n);
    ep.timing = false;
    ep.high_rxt = seq + n;
  }
}

}  // namespace skiffgate::direct::netstack
