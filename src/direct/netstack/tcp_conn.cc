// The forwarder's answers (accept, refuse) and the stream connection object.

#include <algorithm>
#include <cerrno>

#include "direct/netstack/stack_internal.h"

namespace skiffgate::direct::netstack {

namespace {

base::Error errPipe() {
  return base::Error::WithErrno("netstack: write: broken pipe", EPIPE);
}

// A deadline of 0 means none is set; otherwise it counts as passed from the exact instant on.
bool passed(base::Clock& clock, int64_t deadline) {
  return deadline != 0 && clock.Now() >= fromNs(deadline);
}

}  // namespace

// ---- the forwarder's answers ----

base::Result<std::unique_ptr<TCPConn>> TCPRequest::Accept() { return core_->accept(p_); }

void TCPRequest::Refuse() { core_->refuse(p_); }

base::Result<std::unique_ptr<TCPConn>> stackCore::accept(const std::shared_ptr<tcpPending>& p) {
  std::unique_lock lock(mu_);
  if (closed) return errClosed("accept");
  if (p->answered) {
    if (p->reset) return errReset("accept");
    return base::Error::New("netstack: request already answered");
  }
  p->answered = true;
  auto it = pending.find(p->key);
  if (it != pending.end() && it->second == p) pending.erase(it);
  if (p->reset) return errReset("accept");
  if (!nics.count(p->nic)) return errClosed("accept");

  auto ep = std::make_shared<tcpEndpoint>(rcvbuf, sndbuf);
  ep->key = p->key;
  ep->nic = p->nic;
  ep->id = ++next_id;
  ep->state = tcpState::kSynReceived;
  ep->irs = p->irs;
  ep->rcv_nxt = p->irs + 1;
  ep->rcv_adv = ep->rcv_nxt;
  // Options are used only when the device's SYN offered them; without window scaling the
  // window and the buffer stay within what 16 bits can say.
  if (p->has_ws) {
    ep->ws_ok = true;
    ep->snd_wscale = p->ws;
    while (ep->rcv_wscale < 14 && (rcvbuf >> ep->rcv_wscale) > 65535) ep->rcv_wscale++;
  } else {
    ep->rcv.Limit(65535);
  }
  ep->sack_ok = p->sack_ok;
  ep->ts_ok = p->has_ts;
  ep->ts_recent = p->tsval;
  ep->ts_recent_at = clock.Now();
  ep->ts_offset = static_cast<uint32_t>(rng());
  ep->rcv_space = static_cast<uint32_t>(std::min<size_t>(ep->rcv.Cap() / 2, 32768));
  ep->space_at = clock.Now();
  ep->iss = newISS(p->key);
  ep->snd_una = ep->iss;
  ep->snd_nxt = ep->iss;
  ep->snd_max = ep->iss;
  ep->high_rxt = ep->iss;
  ep->snd_wnd = p->wnd;
  uint16_t peer = p->mss ? p->mss : (p->key.v6 ? 1220 : 536);
  ep->mss = std::max<uint16_t>(std::min(peer, ourMSS(p->nic, p->key.v6)), 1);
  // Every segment carries the 12 bytes of timestamps, which the MSS does not count (RFC 6691).
  if (ep->ts_ok && ep->mss > 64) ep->mss = static_cast<uint16_t>(ep->mss - 12);
  ep->send_seg = ep->mss;
  const QueueEndpoint& qe = *nics[p->nic].ep;
  uint32_t hdr = static_cast<uint32_t>((p->key.v6 ? kIPv6Header : kIPv4Header) + kTCPHeader +
                                       (ep->ts_ok ? 12 : 0));
  // Larger segments only where the device's MSS is the MTU's: split at the MTU, they are
  // segments it takes.
  if (qe.MaxPacket() > qe.MTU() && ep->mss + (ep->ts_ok ? 12 : 0) == ourMSS(p->nic, p->key.v6) &&
      qe.MaxPacket() > hdr) {
    ep->send_seg = std::max<uint32_t>((qe.MaxPacket() - hdr) / ep->mss * ep->mss, ep->mss);
  }
  ep->cwnd = ep->mss;
  auto old = conns.find(p->key);
  if (old != conns.end()) finish(*old->second, errClosed("replaced"));
  conns[p->key] = ep;
  byID[ep->id] = ep;
  wantOutput(ep);
  auto conn = std::unique_ptr<TCPConn>(new TCPConn(shared_from_this(), ep, toFlowID(p->key)));
  lock.unlock();
  // The SYN-ACK leaves from this thread when the stack is idle: the device waits for it.
  kick();
  return conn;
}

void stackCore::refuse(const std::shared_ptr<tcpPending>& p) {
  {
    std::lock_guard lock(mu_);
    if (closed || p->answered) return;
    p->answered = true;
    auto it = pending.find(p->key);
    if (it != pending.end() && it->second == p) pending.erase(it);
    if (p->reset) return;
    refused.push_back(p);
  }
  kick();
}

// ---- TCPConn ----

TCPConn::TCPConn(std::shared_ptr<stackCore> core, std::shared_ptr<tcpEndpoint> ep, FlowID id)
    : core_(std::move(core)), ep_(std::move(ep)), id_(std::move(id)) {}

TCPConn::~TCPConn() { Close(); }

// The reading of Read and TryRead: with wait, until something is there; else 0 when nothing is.
base::Result<size_t> TCPConn::read(std::span<uint8_t> buf, bool wait) {
  std::lock_guard rl(read_mu_);
  tcpEndpoint& ep = *ep_;
  for (;;) {
    int64_t deadline = ep.read_deadline.load(std::memory_order_acquire);
    size_t got = 0;
    bool update = false;
    {
      std::lock_guard lock(core_->mu_);
      if (ep.app_closed) return errClosed("read");
      if (passed(core_->clock, deadline)) return errTimeout("read");
      if (buf.empty()) return size_t{0};
      if (ep.rcv.Size() > 0) {
        size_t n = std::min(buf.size(), ep.rcv.Size());
        ep.rcv.Peek(0, buf.first(n));
        ep.rcv.Consume(n);
        ep.rcv_copied += n;
        // Tell the device about the room once the window it knows has at least doubled (and
        // grown by a segment): before that the acknowledgements of its data carry it.
        if (!ep.removed && !ep.fin_received) {
          uint32_t free = rcvWndTarget(ep);
          uint32_t cur = rcvWnd(ep);
          uint32_t step = std::min<uint32_t>(static_cast<uint32_t>(ep.rcv.Cap() / 2), ep.mss);
          if (free > cur && free - cur >= step && free / 2 >= cur) {
            ep.ack_now = true;
            core_->wantOutput(ep_);
            update = true;
          }
        }
        got = n;
      } else {
        // What arrived before a reset is still read; the reset comes after it.
        if (ep.err) return ep.err;
        if (ep.fin_received || ep.removed) return base::ErrEOF;
        ep.reader_waiting = true;
      }
    }
    if (got > 0) {
      if (update) core_->kick();
      return got;
    }
    if (!wait) return size_t{0};
    waitSignal(core_->clock, ep.readable, deadline, read_timer_);
  }
}

base::Result<size_t> TCPConn::Read(std::span<uint8_t> buf) { return read(buf, true); }

base::Result<size_t> TCPConn::TryRead(std::span<uint8_t> buf) { return read(buf, false); }

// The writing of Write and TryWrite: with wait, until all of buf is in; else what fits.
base::Result<size_t> TCPConn::write(std::span<const uint8_t> buf, bool wait) {
  std::lock_guard wl(write_mu_);
  tcpEndpoint& ep = *ep_;
  size_t done = 0;
  for (;;) {
    int64_t deadline = ep.write_deadline.load(std::memory_order_acquire);
    bool added = false;
    {
      std::lock_guard lock(core_->mu_);
      if (ep.app_closed) return errClosed("write");
      if (ep.err) return ep.err;
      if (ep.write_closed) return errPipe();
      if (ep.removed) return errClosed("write");
      if (passed(core_->clock, deadline)) return errTimeout("write");
      size_t n = ep.snd.Append(buf.subspan(done));
      if (n > 0) {
        done += n;
        core_->wantOutput(ep_);
        added = true;
      }
      if (done < buf.size()) ep.writer_waiting = true;
    }
    if (added) core_->kick();
    if (done == buf.size() || !wait) return done;
    waitSignal(core_->clock, ep.writable, deadline, write_timer_);
  }
}

base::Result<size_t> TCPConn::Write(std::span<const uint8_t> buf) { return write(buf, true); }

base::Result<size_t> TCPConn::TryWrite(std::span<const uint8_t> buf) { return write(buf, false); }

void TCPConn::SetNotify(std::function<void()> f) {
  bool now = false;
  {
    std::lock_guard lock(core_->mu_);
    tcpEndpoint& ep = *ep_;
    if (!f) {
      ep.notify = nullptr;
      return;
    }
    ep.notify = std::make_shared<const std::function<void()>>(std::move(f));
    ep.writer_waiting = true;
    ep.reader_waiting = true;
    // What came before is told at once.
    if (ep.rcv.Size() > 0 || ep.fin_received || ep.removed || ep.err) {
      core_->wakeReader(ep);
      now = true;
    }
  }
  if (now) core_->kick();
}

base::Error TCPConn::CloseWrite() {
  {
    std::lock_guard lock(core_->mu_);
    tcpEndpoint& ep = *ep_;
    if (ep.app_closed) return errClosed("close write");
    if (ep.write_closed) return {};
    ep.write_closed = true;
    if (ep.removed) return ep.err;
    ep.fin_queued = true;
    core_->wantOutput(ep_);
    ep.writable.Raise();
  }
  core_->kick();
  return {};
}

base::Error TCPConn::Close() {
  bool work = false;
  {
    std::lock_guard lock(core_->mu_);
    tcpEndpoint& ep = *ep_;
    if (ep.app_closed) return {};
    ep.app_closed = true;
    ep.write_closed = true;
    if (!ep.removed) {
      ep.fin_queued = true;
      // Unread data means the device's bytes are lost: it learns so by a reset.
      if (ep.rcv.Size() > 0) ep.rst_pending = true;
      ep.rcv.Release();
      if (ep.state == tcpState::kFinWait2) {
        ep.linger_at = core_->clock.Now() + std::chrono::seconds(60);
        core_->schedule(ep);
      }
      core_->wantOutput(ep_);
      work = true;
    }
  }
  ep_->readable.Raise();
  ep_->writable.Raise();
  if (work) core_->kick();
  return {};
}

void TCPConn::SetDeadline(base::TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void TCPConn::SetReadDeadline(base::TimePoint t) {
  // The zero time point clears the deadline. The store comes before the wake-up, so the woken
  // reader loads the new value.
  ep_->read_deadline.store(t == base::TimePoint{} ? 0 : toNs(t), std::memory_order_release);
  ep_->readable.Raise();
}

void TCPConn::SetWriteDeadline(base::TimePoint t) {
  ep_->write_deadline.store(t == base::TimePoint{} ? 0 : toNs(t), std::memory_order_release);
  ep_->writable.Raise();
}

}  // namespace skiffgate::direct::netstack
