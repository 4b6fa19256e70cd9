// The stack's owner thread, its interfaces and routes, and the IP layer on both sides.

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>

#include "base/bytes.h"
#include "direct/netstack/netstack.h"
#include "direct/netstack/stack_internal.h"
#include "packet/packet.h"

namespace skiffgate::direct::netstack {

using base::LoadU16;
using base::StoreU16;
using base::StoreU32;

// ---- small helpers ----

size_t flowKeyHash::operator()(const flowKey& k) const noexcept {
  // FNV-1a over the fields that differ between flows.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  };
  size_t n = k.v6 ? 16 : 4;
  mix(k.src.data(), n);
  mix(k.dst.data(), n);
  uint8_t ports[4] = {static_cast<uint8_t>(k.sport >> 8), static_cast<uint8_t>(k.sport),
                      static_cast<uint8_t>(k.dport >> 8), static_cast<uint8_t>(k.dport)};
  mix(ports, 4);
  return static_cast<size_t>(h);
}

namespace {

base::Addr addrOf(const std::array<uint8_t, 16>& b, bool v6) {
  if (v6) return base::Addr::From16(b);
  return base::Addr::From4({b[0], b[1], b[2], b[3]});
}

void setAddr(std::array<uint8_t, 16>& out, const base::Addr& a) {
  out.fill(0);
  if (a.Unmap().Is4()) {
    auto b = a.Unmap().As4();
    std::memcpy(out.data(), b.data(), 4);
  } else {
    auto b = a.As16();
    std::memcpy(out.data(), b.data(), 16);
  }
}

// Multicast, broadcast or unspecified: never the end of a connection.
bool notUnicast(const std::array<uint8_t, 16>& a, bool v6) {
  if (v6) {
    static const std::array<uint8_t, 16> zero{};
    return a[0] == 0xff || a == zero;
  }
  return a[0] >= 224 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

}  // namespace

base::Addr srcAddr(const flowKey& k) { return addrOf(k.src, k.v6); }
base::Addr dstAddr(const flowKey& k) { return addrOf(k.dst, k.v6); }

FlowID toFlowID(const flowKey& k) {
  return FlowID{base::AddrPort(srcAddr(k), k.sport), base::AddrPort(dstAddr(k), k.dport)};
}

flowKey toFlowKey(const FlowID& id) {
  flowKey k;
  k.v6 = !id.src.addr().Unmap().Is4();
  setAddr(k.src, id.src.addr());
  setAddr(k.dst, id.dst.addr());
  k.sport = id.src.port();
  k.dport = id.dst.port();
  return k;
}

ringStorage::ringStorage(size_t n) : n_(n) {
  if (n == 0) return;
  if (n < kMappedStorage) {
    p_ = new uint8_t[n]();
    return;
  }
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(p);
}

ringStorage::~ringStorage() {
  if (n_ >= kMappedStorage) ::munmap(p_, n_);
  else delete[] p_;
}

size_t byteRing::Append(std::span<const uint8_t> b) {
  size_t n = std::min(b.size(), cap_ - size_);
  if (n == 0) return 0;
  if (size_ + n > buf_.size()) {
    // Grow towards the capacity, keeping the bytes in order from index 0.
    size_t want = std::min(cap_, std::max({buf_.size() * 2, size_ + n, size_t{4096}}));
    ringStorage nb(want);
    Peek(0, std::span<uint8_t>(nb.data(), size_));
    buf_.swap(nb);
    head_ = 0;
  }
  size_t tail = (head_ + size_) % buf_.size();
  size_t first = std::min(n, buf_.size() - tail);
  std::memcpy(buf_.data() + tail, b.data(), first);
  std::memcpy(buf_.data(), b.data() + first, n - first);
  size_ += n;
  return n;
}

void byteRing::Peek(size_t off, std::span<uint8_t> out) const {
  if (out.empty()) return;
  size_t start = (head_ + off) % buf_.size();
  size_t first = std::min(out.size(), buf_.size() - start);
  std::memcpy(out.data(), buf_.data() + start, first);
  std::memcpy(out.data() + first, buf_.data(), out.size() - first);
}

void byteRing::Consume(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  head_ = size_ == 0 ? 0 : (head_ + n) % buf_.size();
}

void byteRing::Release() {
  buf_ = {};
  head_ = 0;
  size_ = 0;
}

base::Error errReset(const char* op) {
  return base::Error::WithErrno(fmt::format("netstack: {}: connection reset by peer", op),
                                ECONNRESET);
}
base::Error errClosed(const char* op) {
  return base::Error::Wrap(fmt::format("netstack: {}: {}", op, base::ErrClosed.text()),
                           base::ErrClosed);
}
base::Error errTimeout(const char* op) {
  return base::Error::Wrap(fmt::format("netstack: {}: {}", op, base::ErrTimeout.text()),
                           base::ErrTimeout);
}

void waitSignal(base::Clock& clock, base::Signal& sig, int64_t deadline, base::Timer& t) {
  if (deadline == 0) {
    sig.Wait();
    return;
  }
  base::Duration left = fromNs(deadline) - clock.Now();
  if (left <= base::Duration::zero()) return;
  if (!t.valid()) {
    t = clock.NewTimer(left);
  } else {
    t.Reset(left);
  }
  base::Select({base::OnSignal(sig), base::OnTimer(t)});
  t.Stop();
}

// ---- QueueEndpoint ----

QueueEndpoint::QueueEndpoint(size_t size, uint32_t mtu)
    : size_(size == 0 ? 1 : size), mtu_(mtu), slots_(size_) {}

QueueEndpoint::~QueueEndpoint() = default;

void QueueEndpoint::InjectInbound(NetProto proto, std::span<const uint8_t> pkt) {
  std::shared_ptr<stackCore> core;
  NICID nic;
  {
    // Not held while injecting: the packet may be processed on this thread, under the stack's
    // lock, which RemoveNIC takes before this one. A packet racing the removal finds no NIC.
    std::lock_guard lock(attach_mu_);
    if (!core_) return;
    core = core_;
    nic = nic_;
  }
  core->inject(nic, proto, pkt);
}

void QueueEndpoint::InjectInboundBatch(std::span<const std::span<const uint8_t>> pkts) {
  std::shared_ptr<stackCore> core;
  NICID nic;
  {
    std::lock_guard lock(attach_mu_);  // as in InjectInbound
    if (!core_) return;
    core = core_;
    nic = nic_;
  }
  core->injectBatch(nic, pkts);
}

bool QueueEndpoint::writeOutbound(std::span<const uint8_t> pkt) {
  std::lock_guard lock(out_mu_);
  if (closed_ || count_ == size_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  slots_[(head_ + count_) % size_].assign(pkt.begin(), pkt.end());
  // A reader that saw the queue empty waits for this raise; one that has not looked yet will
  // find the packet: raising only on the first packet saves a wake-up per packet.
  if (count_++ == 0) ready_.Raise();
  return true;
}

base::Result<size_t> QueueEndpoint::ReadOutbound(const base::Context& ctx,
                                                 std::span<uint8_t> buf) {
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    {
      std::lock_guard lock(out_mu_);
      if (count_ > 0) {
        std::vector<uint8_t>& s = slots_[head_];
        head_ = (head_ + 1) % size_;
        count_--;
        // Another reader may be waiting for the next one.
        if (count_ > 0) ready_.Raise();
        if (s.size() > buf.size()) return base::Error::New("netstack: short buffer");
        std::memcpy(buf.data(), s.data(), s.size());
        return s.size();
      }
      if (closed_) return errClosed("read outbound");
    }
    if (base::Select({base::OnDone(ctx), base::OnSignal(ready_)}) == 0) return ctx.Err();
  }
}

base::Result<size_t> QueueEndpoint::ReadOutboundBatch(const base::Context& ctx,
                                                      std::span<std::vector<uint8_t>> bufs) {
  if (bufs.empty()) return size_t{0};
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    {
      std::lock_guard lock(out_mu_);
      if (count_ > 0) {
        size_t n = std::min(count_, bufs.size());
        for (size_t i = 0; i < n; i++) {
          slots_[head_].swap(bufs[i]);
          head_ = (head_ + 1) % size_;
        }
        count_ -= n;
        if (count_ > 0) ready_.Raise();
        return n;
      }
      if (closed_) return errClosed("read outbound");
    }
    if (base::Select({base::OnDone(ctx), base::OnSignal(ready_)}) == 0) return ctx.Err();
  }
}

size_t QueueEndpoint::Queued() const {
  std::lock_guard lock(out_mu_);
  return count_;
}

void QueueEndpoint::Close() {
  {
    std::lock_guard lock(out_mu_);
    closed_ = true;
    ready_.Raise();
  }
  // The caller may free what the writer uses once we return.
  if (writer_) std::lock_guard fl(flush_mu_);
}

void QueueEndpoint::flush() {
  std::lock_guard fl(flush_mu_);
  std::span<std::vector<uint8_t>> bufs(spare_);
  for (;;) {
    size_t n;
    {
      std::lock_guard lock(out_mu_);
      if (closed_ || count_ == 0) return;
      n = std::min(count_, bufs.size());
      for (size_t i = 0; i < n; i++) {
        slots_[head_].swap(bufs[i]);
        head_ = (head_ + 1) % size_;
      }
      count_ -= n;
    }
    for (size_t i = 0; i < n; i++) writer_(bufs[i]);
  }
}

// ---- Stack ----

Stack::Stack(Options opts) : core_(std::make_shared<stackCore>(opts)) {
  stackCore* c = core_.get();
  core_->owner = std::jthread([c] { c->run(); });
}

Stack::~Stack() { Close(); }

void Stack::Close() { core_->close(); }

base::Error Stack::CreateNIC(NICID id, std::string name, std::shared_ptr<QueueEndpoint> ep) {
  if (!ep) return base::Error::New("netstack: a NIC needs an endpoint");
  std::lock_guard lock(core_->mu_);
  if (core_->closed) return errClosed("create NIC");
  if (core_->nics.count(id)) return base::Errorf("netstack: NIC {} exists", id);
  for (const auto& [_, n] : core_->nics) {
    if (n.name == name) return base::Errorf("netstack: a NIC named {} exists", name);
  }
  {
    std::lock_guard al(ep->attach_mu_);
    if (ep->core_) return base::Error::New("netstack: the endpoint is attached already");
    ep->core_ = core_;
    ep->nic_ = id;
  }
  if (ep->writer_) core_->writer_eps.push_back(ep);
  nicState& n = core_->nics[id];
  n.id = id;
  n.name = std::move(name);
  n.ep = std::move(ep);
  return {};
}

base::Error Stack::RemoveNIC(NICID id) {
  std::lock_guard lock(core_->mu_);
  auto it = core_->nics.find(id);
  if (it == core_->nics.end()) return base::Errorf("netstack: no NIC {}", id);
  std::erase_if(core_->routes, [id](const route& r) { return r.nic == id; });
  core_->failNIC(id, errClosed("NIC removed"));
  {
    std::lock_guard al(it->second.ep->attach_mu_);
    it->second.ep->core_.reset();
  }
  std::erase(core_->writer_eps, it->second.ep);
  core_->nics.erase(it);
  return {};
}

base::Error Stack::SetPromiscuousMode(NICID id, bool on) {
  std::lock_guard lock(core_->mu_);
  auto it = core_->nics.find(id);
  if (it == core_->nics.end()) return base::Errorf("netstack: no NIC {}", id);
  it->second.promiscuous = on;
  return {};
}

base::Error Stack::SetSpoofing(NICID id, bool on) {
  std::lock_guard lock(core_->mu_);
  auto it = core_->nics.find(id);
  if (it == core_->nics.end()) return base::Errorf("netstack: no NIC {}", id);
  it->second.spoofing = on;
  return {};
}

base::Error Stack::AddAddress(NICID id, const base::Addr& addr) {
  std::lock_guard lock(core_->mu_);
  auto it = core_->nics.find(id);
  if (it == core_->nics.end()) return base::Errorf("netstack: no NIC {}", id);
  if (!addr.IsValid()) return base::Error::New("netstack: invalid address");
  it->second.addrs.push_back(addr.Unmap());
  return {};
}

base::Error Stack::AddRoute(const base::Prefix& dst, NICID id) {
  std::lock_guard lock(core_->mu_);
  if (!dst.IsValid()) return base::Error::New("netstack: invalid route");
  if (!core_->nics.count(id)) return base::Errorf("netstack: no NIC {}", id);
  core_->routes.push_back(route{dst.Masked(), id});
  return {};
}

std::string Stack::NICName(NICID id) const {
  std::lock_guard lock(core_->mu_);
  auto it = core_->nics.find(id);
  return it == core_->nics.end() ? std::string() : it->second.name;
}

void Stack::SetTCPHandler(TCPHandler handler, int max_in_flight, HandlerMode mode) {
  std::lock_guard lock(core_->mu_);
  if (mode == HandlerMode::kInline && handler) {
    core_->inline_handler = std::make_shared<const TCPHandler>(std::move(handler));
    core_->tcp_handler = nullptr;
  } else {
    core_->inline_handler = nullptr;
    core_->tcp_handler = std::move(handler);
  }
  core_->max_in_flight = max_in_flight > 0 ? max_in_flight : 1;
}

void Stack::SetUDPHandler(UDPHandler handler) {
  std::lock_guard lock(core_->mu_);
  core_->udp_handler = std::move(handler);
}

void Stack::Settle() {
  auto done = std::make_shared<base::Event>();
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed) return;
    core_->barriers.push_back(done);
  }
  core_->post();
  done->Wait();
}

Stats Stack::GetStats() const {
  std::lock_guard lock(core_->mu_);
  Stats s = core_->stats;
  s.input_overflow = core_->in_overflow.load(std::memory_order_relaxed);
  s.tcp_requests = core_->pending.size();
  s.handler_threads = core_->handlers.size();
  s.idle_handlers = core_->idle_handlers.size();
  return s;
}

// ---- the core ----

stackCore::stackCore(const Options& opts)
    : clock(opts.clock ? *opts.clock : base::RealClock()),
      rcvbuf(opts.receive_buffer == 0 ? size_t{4} << 20
                                      : std::min<size_t>(opts.receive_buffer, size_t{1} << 30)),
      sndbuf(opts.send_buffer == 0 ? 256 * 1024 : opts.send_buffer),
      in_slots(kInSlots) {
  std::random_device rd;
  rng.seed((uint64_t{rd()} << 32) | rd());
  iss_secret = rng();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  root_ctx = ctx;
  root_cancel = cancel;
  scratch.resize(65536 + 128);
  timers.reserve(64);
  out_list.reserve(64);
  timer = clock.NewTimer(std::chrono::hours(24));
  timer.Stop();
}

void stackCore::post() { wake.Raise(); }

namespace {

// A TCP segment with payload (or a packet too short to tell).
bool carriesTCPData(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return false;
  size_t l4 = 0, total = 0;
  uint8_t proto = 0;
  if ((pkt[0] >> 4) == 4 && pkt.size() >= kIPv4Header) {
    l4 = size_t{pkt[0] & 0x0fu} * 4;
    total = LoadU16(pkt.data() + 2);
    proto = pkt[9];
  } else if ((pkt[0] >> 4) == 6 && pkt.size() >= kIPv6Header) {
    l4 = kIPv6Header;  // extension headers are rare enough to go to the owner
    total = kIPv6Header + LoadU16(pkt.data() + 4);
    proto = pkt[6];
  } else {
    return false;
  }
  if (proto != kProtoTCP) return false;
  if (total > pkt.size() || l4 + kTCPHeader > total) return true;
  return total > l4 + size_t{static_cast<uint8_t>(pkt[l4 + 12] >> 4)} * 4;
}

}  // namespace

void stackCore::wakeReader(tcpEndpoint& ep) {
  if (!ep.reader_waiting) return;
  ep.reader_waiting = false;
  if (!ep.wake_read && !ep.wake_write) wakes.push_back(ep.shared_from_this());
  ep.wake_read = true;
}

void stackCore::wakeWriter(tcpEndpoint& ep) {
  if (!ep.writer_waiting) return;
  ep.writer_waiting = false;
  if (!ep.wake_read && !ep.wake_write) wakes.push_back(ep.shared_from_this());
  ep.wake_write = true;
}

void stackCore::wakeWatcher(tcpEndpoint& ep) {
  if (!ep.notify) return;
  ep.reader_waiting = true;
  wakeReader(ep);
}

namespace {
// This thread's lists, one per nesting level, kept between turns: no allocation once they have
// held a few endpoints. A deque: a deeper level must not move the ones above it.
thread_local std::deque<turnEnd> turn_ends;
thread_local size_t turn_depth = 0;
}  // namespace

turnEnd& stackCore::takeWakes() {
  if (turn_depth == turn_ends.size()) turn_ends.emplace_back();
  turnEnd& e = turn_ends[turn_depth++];
  for (auto& ep : wakes) {
    const uint8_t which = (ep->wake_read ? 1 : 0) | (ep->wake_write ? 2 : 0);
    ep->wake_read = ep->wake_write = false;
    auto notify = ep->notify;
    e.woken.push_back({std::move(ep), which, std::move(notify)});
  }
  wakes.clear();
  if (!new_requests.empty()) {
    e.handler = inline_handler;
    for (auto& r : new_requests) e.requests.push_back(std::move(r));
    new_requests.clear();
  }
  return e;
}

void stackCore::raiseWakes(turnEnd& e) {
  for (const auto& w : e.woken) {
    if (w.notify) {
      (*w.notify)();
      continue;
    }
    if (w.which & 1) w.ep->readable.Raise();
    if (w.which & 2) w.ep->writable.Raise();
  }
  e.woken.clear();
}

void stackCore::handOver(turnEnd& e) {
  for (TCPRequest& r : e.requests) {
    if (e.handler && *e.handler) {
      (*e.handler)(r);
    } else {
      r.Refuse();
    }
  }
  e.requests.clear();
  e.handler.reset();
  turn_depth--;
}

void stackCore::kick() {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    post();
    return;
  }
  if (closed) return;
  turn(lock);
}

bool stackCore::inject(NICID nic, NetProto proto, std::span<const uint8_t> pkt) {
  {
    // With no other turn taking the input, the packet is processed here and now: waking the
    // owner would cost more than the work, and a connection's set-up waits for it. With nothing
    // queued ahead of it, from the caller's buffer (still in this core's cache); else after
    // what is queued, which this thread takes as well: the owner may have been woken for it but
    // not yet run, and meanwhile the queue would fill and drop.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && !closed && !input_busy) {
      bool empty;
      {
        std::lock_guard il(in_mu_);
        empty = in_count == 0;
      }
      if (empty && !carriesTCPData(pkt)) {
        turn_thread = std::this_thread::get_id();
        processPacket(nic, proto, pkt);
        turn(lock);
        return true;
      }
      // TCP data, or packets queued ahead: the acknowledgements are left to the owner's next
      // turn, which answers every segment that arrived meanwhile with one ACK (one here per
      // segment or two would cost the device's TCP as much again). What the input sends at
      // once (a reset) wakes the owner by itself.
      bool ok = true;
      if (empty) {
        processPacket(nic, proto, pkt);
      } else {
        bool first;
        ok = queueInput(nic, proto, pkt, first);
      }
      takeInput();
      const bool work = !out_list.empty() || !refused.empty();
      turnEnd& woken = takeWakes();
      lock.unlock();
      raiseWakes(woken);
      handOver(woken);
      if (work) post();
      return ok;
    }
  }
  bool first;
  if (!queueInput(nic, proto, pkt, first)) return false;
  // The owner decides under in_mu_ that the queue is empty before it sleeps, so only the
  // packet that finds it empty needs to wake it; the rest ride along in the same batch.
  if (first) wake.Raise();
  return true;
}

namespace {

// The protocol an injected packet claims; processPacket drops one whose version is neither.
NetProto protoOf(std::span<const uint8_t> pkt) {
  return !pkt.empty() && (pkt[0] >> 4) == 4 ? NetProto::kIPv4 : NetProto::kIPv6;
}

}  // namespace

void stackCore::injectBatch(NICID nic, std::span<const std::span<const uint8_t>> pkts) {
  if (pkts.size() == 1) {
    inject(nic, protoOf(pkts[0]), pkts[0]);
    return;
  }
  {
    // An idle stack takes the batch here and now, after what was queued ahead of it, in one
    // turn whose output (one ACK for all the TCP data) this thread writes at its end. The
    // input stays busy meanwhile, so that a turn on another thread (one that starts while a
    // UDP handler runs without mu_) queues its packets behind the batch's.
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock() && !closed && !input_busy) {
      turn_thread = std::this_thread::get_id();
      takeInput();
      input_busy = true;
      batch_now = clock.Now();
      for (std::span<const uint8_t> pkt : pkts) {
        if (closed) break;
        processPacket(nic, protoOf(pkt), pkt);
      }
      batch_now.reset();
      input_busy = false;
      if (!closed) turn(lock);
      return;
    }
  }
  bool first = false;
  {
    std::lock_guard lock(in_mu_);
    const bool empty = in_count == 0;
    bool queued = false;
    for (std::span<const uint8_t> pkt : pkts) queued |= queueLocked(nic, protoOf(pkt), pkt);
    first = empty && queued;
  }
  // As in inject: only the batch that finds the queue empty wakes the owner.
  if (first) wake.Raise();
}

bool stackCore::queueInput(NICID nic, NetProto proto, std::span<const uint8_t> pkt, bool& first) {
  std::lock_guard lock(in_mu_);
  first = in_count == 0;
  const bool queued = queueLocked(nic, proto, pkt);
  first = first && queued;
  return queued;
}

bool stackCore::queueLocked(NICID nic, NetProto proto, std::span<const uint8_t> pkt) {
  if (in_count == kInSlots) {
    in_overflow.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  inSlot& s = in_slots[(in_head + in_count) % kInSlots];
  s.nic = nic;
  s.proto = proto;
  s.data.assign(pkt.begin(), pkt.end());
  in_count++;
  return true;
}

void stackCore::takeInput() {
  // The turn takes every packet queued (up to the budget) with one lock and gives the slots
  // back with another; injectors fill other slots meanwhile. A UDP handler runs without mu_,
  // so another turn may start meanwhile: it leaves the input to the turn that has the batch.
  if (input_busy) return;
  input_busy = true;
  for (size_t budget = 256; budget > 0;) {
    size_t start, n;
    {
      std::lock_guard il(in_mu_);
      start = in_head;
      n = std::min(in_count, budget);
    }
    if (n == 0) break;
    batch_now = clock.Now();
    for (size_t i = 0; i < n; i++) {
      // The slot stays ours until the head moves past it.
      inSlot& s = in_slots[(start + i) % kInSlots];
      processPacket(s.nic, s.proto, s.data);
      // A slot keeps a packet's worth of capacity, not a super-packet's: a thousand slots
      // that once held 64 KiB each would pin 64 MiB.
      if (s.data.capacity() > kKeptSlot) std::vector<uint8_t>().swap(s.data);
    }
    budget -= n;
    {
      std::lock_guard il(in_mu_);
      in_head = (in_head + n) % kInSlots;
      in_count -= n;
      if (budget == 0 && in_count > 0) wake.Raise();
    }
  }
  batch_now.reset();
  input_ep.reset();
  input_busy = false;
}

void stackCore::run() {
  std::vector<std::jthread> finished;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    finished.clear();  // joins the handler threads that said they are done
    const bool fired = base::Select({base::OnSignal(wake), base::OnTimer(timer)}) == 1;
    lock.lock();
    if (closed) return;
    if (fired) armed_at = {};

    for (uint64_t id : handlers_done) {
      auto it = handlers.find(id);
      if (it == handlers.end()) continue;
      finished.push_back(std::move(it->second));
      handlers.erase(it);
    }
    handlers_done.clear();

    if (!turn(lock)) return;

    if (!barriers.empty()) {
      bool idle;
      {
        std::lock_guard il(in_mu_);
        idle = in_count == 0;
      }
      const base::TimePoint now = clock.Now();
      idle = idle && refused.empty() && out_list.empty() && handlers_done.empty() &&
             (timers.empty() || timers.front().when > now);
      if (idle) {
        for (auto& e : barriers) e->Set();
        barriers.clear();
      } else {
        wake.Raise();
      }
    }
  }
}

bool stackCore::turn(std::unique_lock<std::mutex>& lock) {
  turn_thread = std::this_thread::get_id();
  // Input, in batches so that connection output is not held back by a flood.
  takeInput();

  for (const auto& p : refused) {
    sendTCP(p->nic, p->key, 0, p->irs + 1, kRST | kACK, 0, 0, nullptr, 0, 0);
  }
  refused.clear();

  runTimers();

  // Output of every connection with work to do. tcpOutput may add to the list again.
  for (size_t i = 0; i < out_list.size(); i++) {
    std::shared_ptr<tcpEndpoint> ep = out_list[i];
    ep->in_output = false;
    tcpOutput(*ep);
    if (!ep->removed) schedule(*ep);
  }
  out_list.clear();
  turn_thread = {};

  if (!writer_eps.empty() || !wakes.empty() || !new_requests.empty()) {
    // Readers and writers are woken, packets written and new requests handed to an inline
    // handler outside the lock. The lists are this thread's own, kept between turns: one or
    // two endpoints are usual, so no allocation.
    turnEnd& woken = takeWakes();
    thread_local std::vector<std::shared_ptr<QueueEndpoint>> flushing;
    flushing.assign(writer_eps.begin(), writer_eps.end());
    // Local: a handler's answer runs a turn of its own on this thread.
    std::vector<std::shared_ptr<QueueEndpoint>> to_flush;
    to_flush.swap(flushing);
    lock.unlock();
    // The readers first: they go on with their work on another core while this one writes.
    raiseWakes(woken);
    for (const auto& ep : to_flush) ep->flush();
    to_flush.clear();
    to_flush.swap(flushing);
    // Last: an inline handler that answers at once writes its SYN-ACK in a turn of its own.
    handOver(woken);
    lock.lock();
    if (closed) return false;
  }

  // Entries that no longer stand for a deadline (their connection has gone, or a later entry
  // replaced them) are dropped from the top here rather than woken for: after a connection's
  // set-up and reset, its retransmission entry would wake the owner and the clock's thread a
  // second later for nothing.
  while (!timers.empty()) {
    const timerEntry& top = timers.front();
    auto it = byID.find(top.id);
    if (it != byID.end() && it->second->queued_at == top.when) break;
    std::pop_heap(timers.begin(), timers.end(), std::greater<>());
    timers.pop_back();
  }
  // Re-arming wakes the clock's thread, so it happens only when the earliest entry is earlier
  // than the time armed, not on every turn: a timer armed too early fires, finds nothing due
  // and is armed again for what is then the earliest (once a second or so, where a connection
  // set up every few hundred microseconds would re-arm it each time).
  if (!timers.empty()) {
    const base::TimePoint when = timers.front().when;
    if (armed_at == base::TimePoint{} || when < armed_at || !timer.Active()) {
      timer.Reset(when - clock.Now());
      armed_at = when;
    }
  }
  return true;
}

void stackCore::close() {
  {
    std::lock_guard lock(mu_);
    if (closed) return;
    closed = true;
  }
  wake.Raise();
  if (owner.joinable()) owner.join();
  root_cancel();
  std::unordered_map<uint64_t, std::jthread> hs;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<tcpEndpoint>> eps;
    for (auto& [_, ep] : conns) eps.push_back(ep);
    for (auto& ep : eps) finish(*ep, errClosed("stack closed"));
    for (auto& [_, p] : pending) p->answered = true;
    pending.clear();
    new_requests.clear();
    for (auto& [_, u] : udps) {
      u->closed = true;
      u->err = errClosed("stack closed");
      u->readable.Raise();
    }
    udps.clear();
    for (auto& [_, n] : nics) {
      std::lock_guard al(n.ep->attach_mu_);
      n.ep->core_.reset();
    }
    nics.clear();
    routes.clear();
    out_list.clear();
    input_ep.reset();
    timer.Stop();
    for (auto& e : barriers) e->Set();
    barriers.clear();
    // Idle handler threads end now rather than after their idle wait.
    for (handlerSlot* h : idle_handlers) h->go.Raise();
    idle_handlers.clear();
    hs.swap(handlers);
    // Handlers that are done or end now need nothing more from us.
    handlers_done.clear();
  }
  hs.clear();  // joins
}

void stackCore::failNIC(NICID nic, const base::Error& err) {
  std::vector<std::shared_ptr<tcpEndpoint>> eps;
  for (auto& [_, ep] : conns) {
    if (ep->nic == nic) eps.push_back(ep);
  }
  for (auto& ep : eps) finish(*ep, err);
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second->nic == nic) {
      it->second->answered = true;
      it->second->cancel();
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = udps.begin(); it != udps.end();) {
    if (it->second->nic == nic) {
      it->second->closed = true;
      it->second->err = err;
      it->second->readable.Raise();
      it = udps.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<NICID> stackCore::routeFor(const base::Addr& dst) {
  const route* best = nullptr;
  base::Addr a = dst.Unmap();
  for (const route& r : routes) {
    if (r.dst.Contains(a) && (!best || r.dst.Bits() > best->dst.Bits())) best = &r;
  }
  if (!best) return std::nullopt;
  return best->nic;
}

bool stackCore::emit(NICID nic, std::span<const uint8_t> pkt, const base::Addr& src) {
  auto it = nics.find(nic);
  if (it == nics.end()) {
    stats.no_route++;
    return false;
  }
  const nicState& n = it->second;
  if (!n.spoofing &&
      std::find(n.addrs.begin(), n.addrs.end(), src.Unmap()) == n.addrs.end()) {
    stats.unhandled++;
    return false;
  }
  if (pkt.size() > n.ep->MaxPacket()) {
    stats.unhandled++;
    return false;
  }
  QueueEndpoint& ep = *n.ep;
  if (!ep.writeOutbound(pkt)) return false;
  if (ep.writer_) {
    const size_t queued = ep.Queued();
    if (queued >= kFlushBatch || queued * 2 >= ep.size_) {
      // A burst: written as it grows rather than dropped by a full queue at the turn's end.
      ep.flush();
    } else if (std::this_thread::get_id() != turn_thread) {
      post();  // the owner writes it at the end of its next turn
    }
  }
  return true;
}

void stackCore::sendIP(NICID nic, const flowKey& key, uint8_t proto, std::span<uint8_t> pkt,
                       size_t csum_off) {
  // Everything the stack sends goes to the device: from the flow's destination to its source.
  base::Addr src = dstAddr(key);
  base::Addr dst = srcAddr(key);
  size_t hdr = key.v6 ? kIPv6Header : kIPv4Header;
  uint8_t* p = pkt.data();
  std::span<uint8_t> l4 = pkt.subspan(hdr);
  StoreU16(l4.data() + csum_off, 0);
  uint16_t sum = packet::Checksum(l4, packet::PseudoHeaderSum(src, dst, proto, l4.size()));
  if (proto == kProtoUDP && sum == 0) sum = 0xffff;
  StoreU16(l4.data() + csum_off, sum);
  if (key.v6) {
    StoreU32(p, 0x60000000);
    StoreU16(p + 4, static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(p + 8, key.dst.data(), 16);
    std::memcpy(p + 24, key.src.data(), 16);
  } else {
    p[0] = 0x45;
    p[1] = 0;
    StoreU16(p + 2, static_cast<uint16_t>(pkt.size()));
    StoreU16(p + 4, ip_id++);
    StoreU16(p + 6, proto == kProtoTCP ? 0x4000 : 0);  // DF for TCP, which keeps to the MSS
    p[8] = 64;
    p[9] = proto;
    StoreU16(p + 10, 0);
    std::memcpy(p + 12, key.dst.data(), 4);
    std::memcpy(p + 16, key.src.data(), 4);
    StoreU16(p + 10, packet::Checksum(pkt.first(kIPv4Header)));
  }
  emit(nic, pkt, src);
}

void stackCore::processPacket(NICID nic, NetProto proto, std::span<const uint8_t> pkt) {
  auto nit = nics.find(nic);
  if (nit == nics.end()) {
    stats.unhandled++;
    return;
  }
  if (pkt.empty()) {
    stats.malformed++;
    return;
  }
  flowKey key;
  uint8_t l4proto;
  std::span<const uint8_t> l4;
  int version = pkt[0] >> 4;
  if (version != (proto == NetProto::kIPv4 ? 4 : 6)) {
    stats.malformed++;
    return;
  }
  if (version == 4) {
    if (pkt.size() < kIPv4Header) {
      stats.malformed++;
      return;
    }
    size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
    size_t total = LoadU16(pkt.data() + 2);
    if (ihl < kIPv4Header || total < ihl || total > pkt.size() ||
        packet::Checksum(pkt.first(ihl)) != 0) {
      stats.malformed++;
      return;
    }
    pkt = pkt.first(total);
    if ((LoadU16(pkt.data() + 6) & 0x3fff) != 0) {
      stats.fragments++;
      return;
    }
    l4proto = pkt[9];
    std::memcpy(key.src.data(), pkt.data() + 12, 4);
    std::memcpy(key.dst.data(), pkt.data() + 16, 4);
    l4 = pkt.subspan(ihl);
  } else {
    if (pkt.size() < kIPv6Header) {
      stats.malformed++;
      return;
    }
    size_t total = kIPv6Header + LoadU16(pkt.data() + 4);
    if (total > pkt.size()) {
      stats.malformed++;
      return;
    }
    pkt = pkt.first(total);
    key.v6 = true;
    std::memcpy(key.src.data(), pkt.data() + 8, 16);
    std::memcpy(key.dst.data(), pkt.data() + 24, 16);
    uint8_t nh = pkt[6];
    size_t off = kIPv6Header;
    // Hop-by-hop, routing and destination options are skipped; a fragment header drops it.
    for (int i = 0; i < 8 && (nh == 0 || nh == 43 || nh == 60 || nh == 44); i++) {
      if (nh == 44) {
        stats.fragments++;
        return;
      }
      if (off + 2 > pkt.size()) {
        stats.malformed++;
        return;
      }
      size_t len = (size_t{pkt[off + 1]} + 1) * 8;
      nh = pkt[off];
      off += len;
      if (off > pkt.size()) {
        stats.malformed++;
        return;
      }
    }
    l4proto = nh;
    l4 = pkt.subspan(off);
  }

  const nicState& n = nit->second;
  if (!n.promiscuous) {
    base::Addr dst = dstAddr(key);
    if (std::find(n.addrs.begin(), n.addrs.end(), dst) == n.addrs.end()) {
      stats.unhandled++;
      return;
    }
  }
  if (l4proto == kProtoTCP) {
    if (l4.size() < kTCPHeader || notUnicast(key.dst, key.v6) || notUnicast(key.src, key.v6)) {
      stats.malformed++;
      return;
    }
    key.sport = LoadU16(l4.data());
    key.dport = LoadU16(l4.data() + 2);
    tcpInput(nic, key, l4, !n.ep->trusted_csum_);
  } else if (l4proto == kProtoUDP) {
    if (l4.size() < kUDPHeader) {
      stats.malformed++;
      return;
    }
    key.sport = LoadU16(l4.data());
    key.dport = LoadU16(l4.data() + 2);
    std::unique_lock<std::mutex> lock(mu_, std::adopt_lock);
    udpInput(nic, key, l4, pkt, lock);
    lock.release();
  } else {
    stats.unhandled++;
  }
}

}  // namespace skiffgate::direct::netstack
