// The direct stack: NICs on the userspace stack, the TCP and UDP relays, and ICMP echo.

#include "direct/direct.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/net.h"
#include "packet/packet.h"

namespace skiffgate::direct {

namespace {

constexpr int kQueue = 1024;
constexpr int kMaxPings = 64;
constexpr size_t kDefaultCopy = 256 * 1024;
// What a relay starts with: most connections are small, and thousands may be open at once.
constexpr size_t kFirstCopy = 16 * 1024;
// Relay buffers kept for the next connections, and how long an idle relay thread waits for
// the next connection before it ends.
constexpr size_t kRelayPool = 32;
constexpr auto kWorkerIdle = std::chrono::seconds(5);
constexpr size_t kMaxIdleWorkers = 64;
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Dials started within this span share one deadline, kDialTimeout to kDialTimeout + kDialSlack
// after each began: a timer per dial would wake the clock's thread twice per connection.
constexpr auto kDialSlack = std::chrono::seconds(1);
constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr auto kDNSIdle = std::chrono::seconds(10);
constexpr auto kUDPIdle = std::chrono::seconds(60);

// Runs f when ctx ends, until the returned guard is destroyed; the guard waits for an f that
// has already started, so whatever f touches may go away after it.
class onDone {
 public:
  onDone(const base::Context& ctx, std::function<void()> f) {
    auto ran = ran_;
    stop_ = base::AfterFunc(ctx, [f = std::move(f), ran] {
      f();
      ran->Set();
    });
  }
  ~onDone() {
    if (!stop_()) ran_->Wait();
  }
  onDone(const onDone&) = delete;
  onDone& operator=(const onDone&) = delete;

 private:
  std::shared_ptr<base::Event> ran_ = std::make_shared<base::Event>();
  base::StopFunc stop_;
};

}  // namespace

// Copies until the source ends or the destination fails. With RelayBuffer set, through a
// buffer of that size; by default it starts with a small buffer and takes a large one from the
// pool once a read fills the small one, so that a bulk transfer moves a window per call while
// idle connections hold little.
void Stack::copyStream(base::Reader& src, base::Writer& dst) {
  const size_t large = RelayBuffer > 0 ? static_cast<size_t>(RelayBuffer) : kDefaultCopy;
  std::vector<uint8_t> small(RelayBuffer > 0 ? large : kFirstCopy);
  std::vector<uint8_t> big;
  std::span<uint8_t> buf(small);
  for (;;) {
    auto n = src.Read(buf);
    if (!n.ok()) break;
    if (*n == 0) continue;
    if (!dst.Write(buf.first(*n)).ok()) break;
    if (*n == buf.size() && big.empty() && large > small.size()) {
      big = getRelayBuffer();
      buf = std::span<uint8_t>(big);
    }
  }
  if (!big.empty()) putRelayBuffer(std::move(big));
}

// ---- Stack ----

Stack::~Stack() {
  std::vector<std::shared_ptr<NIC>> nics;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, n] : nics_) nics.push_back(n);
  }
  for (auto& n : nics) n->Close();
  {
    std::lock_guard lock(workers_mu_);
    stopping_ = true;
    for (worker* w : idle_) w->go.Raise();
    idle_.clear();
  }
  for (;;) {
    {
      std::lock_guard lock(tasks_mu_);
      if (tasks_ == 0) break;
    }
    task_ended_.Wait();
  }
}

void Stack::taskStarted() {
  std::lock_guard lock(tasks_mu_);
  tasks_++;
}

void Stack::taskDone() {
  std::lock_guard lock(tasks_mu_);
  tasks_--;
  task_ended_.Raise();
}

std::vector<uint8_t> Stack::getRelayBuffer() {
  size_t size = RelayBuffer > 0 ? static_cast<size_t>(RelayBuffer) : kDefaultCopy;
  {
    std::lock_guard lock(pool_mu_);
    while (!relayPool_.empty()) {
      std::vector<uint8_t> b = std::move(relayPool_.back());
      relayPool_.pop_back();
      if (b.size() == size) return b;
    }
  }
  return std::vector<uint8_t>(size);
}

void Stack::putRelayBuffer(std::vector<uint8_t> b) {
  std::lock_guard lock(pool_mu_);
  if (relayPool_.size() < kRelayPool) relayPool_.push_back(std::move(b));
}

void Stack::runTask(std::function<void()> f) {
  {
    std::lock_guard lock(workers_mu_);
    if (!idle_.empty()) {
      worker* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(f);
      w->go.Raise();
      return;
    }
  }
  // A new thread: creating one costs more than a connection's set-up otherwise does, so it
  // stays for the next task a while.
  taskStarted();
  std::thread([this, f = std::move(f)]() mutable {
    worker w;
    for (;;) {
      f();
      f = nullptr;
      {
        std::lock_guard lock(workers_mu_);
        if (stopping_ || idle_.size() >= kMaxIdleWorkers) break;
        idle_.push_back(&w);
      }
      w.go.WaitUntil(std::chrono::steady_clock::now() + kWorkerIdle);
      std::lock_guard lock(workers_mu_);
      // A task handed over between the time-out and this lock is still run.
      if (!w.job) {
        std::erase(idle_, &w);
        break;
      }
      f = std::move(w.job);
      w.job = nullptr;
    }
    taskDone();
  }).detach();
}

void Stack::startLocked() {
  s_ = std::make_unique<netstack::Stack>();
  s_->SetTCPHandler([this](netstack::TCPRequest& r) { handleTCP(r); },
                    MaxInFlight > 0 ? MaxInFlight : 1024);
  s_->SetUDPHandler([this](netstack::UDPRequest& r) { return handleUDP(r); });
  Logger.Info("direct: the userspace stack started");
}

base::Result<std::shared_ptr<engine::DirectNIC>> Stack::Attach(
    std::vector<base::Addr> addrs, int mtu, std::function<void(std::span<const uint8_t>)> write,
    Dial dial) {
  std::lock_guard lock(mu_);
  if (!s_) startLocked();
  netstack::NICID id = ++next_;
  uint32_t umtu = mtu > 0 ? static_cast<uint32_t>(mtu) : 1500;
  auto nic = std::shared_ptr<NIC>(new NIC());
  nic->st_ = this;
  nic->id_ = id;
  nic->ep_ = std::make_shared<netstack::QueueEndpoint>(kQueue, umtu);
  nic->dial_ = std::move(dial);
  nic->write_ = std::move(write);
  // The thread of each turn of the stack's work writes to the device (the owner, the device's
  // reader, a relay): handing each burst to a writing thread would cost a wake-up more than
  // the write itself.
  nic->ep_->SetWriter(nic->write_);
  // The device is this machine's own TUN: its kernel made every packet (and the engine's read
  // loop summed those it cut from a super-packet).
  nic->ep_->SetTrustedChecksums(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  nic->ctx_ = ctx;
  nic->cancel_ = cancel;

  if (base::Error err = s_->CreateNIC(id, "direct" + std::to_string(id), nic->ep_)) {
    return base::Error::New(fmt::format("direct: a NIC: {}", err.text()));
  }
  (void)s_->SetPromiscuousMode(id, true);
  (void)s_->SetSpoofing(id, true);
  for (const base::Addr& a : addrs) {
    base::Addr u = a.Unmap();
    if (!u.IsValid()) continue;
    (void)s_->AddRoute(base::Prefix(u, u.BitLen()), id);
    nic->addrs_.push_back(u);
    byAddr_[u] = nic;
  }
  nics_[id] = nic;
  return std::shared_ptr<engine::DirectNIC>(nic);
}

std::vector<std::string> Stack::NICNames() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  if (!s_) return names;
  for (const auto& [id, _] : nics_) names.push_back(s_->NICName(id));
  return names;
}

bool Stack::Running() {
  std::lock_guard lock(mu_);
  return s_ != nullptr;
}

std::shared_ptr<NIC> Stack::nicFor(const base::Addr& src) {
  std::lock_guard lock(mu_);
  auto it = byAddr_.find(src.Unmap());
  return it == byAddr_.end() ? nullptr : it->second;
}

void Stack::handleTCP(netstack::TCPRequest& req) {
  std::shared_ptr<NIC> nic = nicFor(req.ID().src.addr());
  if (!nic) {
    req.Refuse();
    return;
  }
  std::string dst = req.ID().dst.String();
  base::Result<base::UniqueFd> fd = base::Error::New("direct: no dial");
  {
    auto [ctx, cancel] = base::WithCancel(nic->dialContext());
    // The device giving up, or the stack closing, ends the dial as well.
    onDone guard(req.Context(), cancel);
    fd = nic->dial_(ctx, "tcp", dst);
    cancel();
  }
  if (!fd.ok()) {
    Logger.Debug("direct: a TCP dial failed", base::log::String("dst", dst),
                 base::log::Err(fd.error()));
    req.Refuse();
    return;
  }
  auto out = base::Conn::New(std::move(*fd), "tcp");
  if (!out.ok()) {
    req.Refuse();
    return;
  }
  auto in = req.Accept();
  if (!in.ok()) {
    (*out)->Close();
    return;
  }
  base::Conn& b = **out;
  netstack::TCPConn& a = **in;
  {
    // The interface going away ends the relay, whatever the destination does.
    onDone guard(nic->ctx_, [&a, &b] {
      a.Close();
      b.Close();
    });
    // Shared: this frame may end while Set is still inside.
    auto backDone = std::make_shared<base::Event>();
    runTask([this, &a, &b, backDone] {
      copyStream(b, a);
      a.CloseWrite();
      backDone->Set();
    });
    copyStream(a, b);
    b.CloseWrite();
    backDone->Wait();
  }
  a.Close();
  b.Close();
}

bool Stack::handleUDP(netstack::UDPRequest& req) {
  std::shared_ptr<NIC> nic = nicFor(req.ID().src.addr());
  if (!nic) return false;
  auto c = req.CreateEndpoint();
  if (!c.ok()) return false;
  base::Duration idle = req.ID().dst.port() == 53 ? base::Duration(kDNSIdle) : kUDPIdle;
  // A std::function must be copyable: the connection travels in a shared_ptr.
  auto flow = std::make_shared<std::unique_ptr<netstack::UDPConn>>(std::move(*c));
  runTask([this, nic, flow, dst = req.ID().dst.String(), idle]() mutable {
    relayUDP(std::move(nic), std::move(*flow), std::move(dst), idle);
  });
  return true;
}

void Stack::relayUDP(std::shared_ptr<NIC> nic, std::unique_ptr<netstack::UDPConn> conn,
                     std::string dst, base::Duration idle) {
  auto fd = nic->dial_(nic->ctx_, "udp", dst);
  if (!fd.ok()) {
    Logger.Debug("direct: a UDP socket", base::log::String("dst", dst),
                 base::log::Err(fd.error()));
    conn->Close();
    return;
  }
  auto sockr = base::Fd::New(std::move(*fd));
  if (!sockr.ok()) {
    conn->Close();
    return;
  }
  base::Fd& sock = **sockr;
  netstack::UDPConn& c = *conn;
  {
    onDone guard(nic->ctx_, [&sock, &c] {
      sock.Close();
      c.Close();
    });
    // Shared: this frame may end while Set is still inside.
    auto repliesDone = std::make_shared<base::Event>();
    runTask([this, &sock, &c, idle, repliesDone] {
      std::vector<uint8_t> buf = getBuffer();
      for (;;) {
        sock.SetReadDeadline(std::chrono::steady_clock::now() + idle);
        auto n = sock.Read(buf);
        if (!n.ok()) break;
        (void)c.Write(std::span(buf).first(*n));
      }
      c.Close();
      putBuffer(std::move(buf));
      repliesDone->Set();
    });
    std::vector<uint8_t> buf = getBuffer();
    for (;;) {
      c.SetReadDeadline(std::chrono::steady_clock::now() + idle);
      auto n = c.Read(buf);
      if (!n.ok()) break;
      if (!sock.Write(std::span(buf).first(*n)).ok()) break;
    }
    putBuffer(std::move(buf));
    sock.Close();
    c.Close();
    repliesDone->Wait();
  }
}

std::vector<uint8_t> Stack::getBuffer() {
  size_t size = UDPBuffer > 0 ? static_cast<size_t>(UDPBuffer) : 65535;
  {
    std::lock_guard lock(pool_mu_);
    while (!udpPool_.empty()) {
      std::vector<uint8_t> b = std::move(udpPool_.back());
      udpPool_.pop_back();
      if (b.size() == size) return b;
    }
  }
  return std::vector<uint8_t>(size);
}

void Stack::putBuffer(std::vector<uint8_t> b) {
  std::lock_guard lock(pool_mu_);
  if (udpPool_.size() < 64) udpPool_.push_back(std::move(b));
}

// ---- NIC ----

base::Context NIC::dialContext() {
  std::lock_guard lock(dial_mu_);
  const base::TimePoint now = std::chrono::steady_clock::now();
  if (dial_at_ == base::TimePoint{} || now - dial_at_ >= kDialSlack) {
    // The last one ends when its timer fires or its last dial lets go of it.
    dial_ctx_ = base::WithTimeout(ctx_, kDialTimeout + kDialSlack).first;
    dial_at_ = now;
  }
  return dial_ctx_;
}

NIC::~NIC() {
  if (cancel_) cancel_();
  if (ep_) ep_->Close();
}

namespace {

bool isICMP(std::span<const uint8_t> pkt) {
  const int version = pkt[0] >> 4;
  return pkt.size() >= 20 && ((version == 4 && pkt[9] == packet::kProtoICMP) ||
                              (version == 6 && pkt.size() >= 40 && pkt[6] == packet::kProtoICMPv6));
}

}  // namespace

void NIC::Inject(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return;
  int version = pkt[0] >> 4;
  if (isICMP(pkt)) {
    handleICMP(pkt);
    return;
  }
  if (version == 4) {
    ep_->InjectInbound(netstack::NetProto::kIPv4, pkt);
  } else if (version == 6) {
    ep_->InjectInbound(netstack::NetProto::kIPv6, pkt);
  }
}

void NIC::InjectBatch(std::span<const std::span<const uint8_t>> pkts) {
  // This thread's own, kept between calls: a device read is at most a few hundred packets.
  thread_local std::vector<std::span<const uint8_t>> to_stack;
  to_stack.clear();
  for (std::span<const uint8_t> pkt : pkts) {
    if (pkt.empty()) continue;
    const int version = pkt[0] >> 4;
    if (isICMP(pkt)) {
      handleICMP(pkt);
    } else if (version == 4 || version == 6) {
      to_stack.push_back(pkt);
    }
  }
  if (!to_stack.empty()) ep_->InjectInboundBatch(to_stack);
}

base::Error NIC::Close() {
  std::unique_ptr<netstack::Stack> stopped;
  std::shared_ptr<NIC> keep;
  {
    std::lock_guard lock(st_->mu_);
    auto it = st_->nics_.find(id_);
    if (it == st_->nics_.end() || it->second.get() != this) return {};
    keep = it->second;
    st_->nics_.erase(it);
    for (const base::Addr& a : addrs_) {
      auto b = st_->byAddr_.find(a);
      if (b != st_->byAddr_.end() && b->second.get() == this) st_->byAddr_.erase(b);
    }
    (void)st_->s_->RemoveNIC(id_);
    cancel_();
    // Waits for a device write in progress: none comes after it.
    ep_->Close();
    if (st_->nics_.empty()) stopped = std::move(st_->s_);
  }
  if (stopped) {
    stopped->Close();
    stopped.reset();
    st_->Logger.Info("direct: the userspace stack stopped");
  }
  return {};
}

void NIC::icmpFailed(const base::Error& err) {
  std::call_once(pingOnce_, [&] {
    st_->Logger.Warn("direct: cannot send ICMP echo requests; pings to direct destinations are lost",
                     base::log::Err(err));
  });
}

void NIC::handleICMP(std::span<const uint8_t> pkt) {
  base::Addr src, dst;
  std::span<const uint8_t> msg;
  if (!packet::ICMP(pkt, src, dst, msg)) return;
  bool v4 = src.Is4();
  if (msg.size() < 8 || msg[1] != 0 || msg[0] != (v4 ? 8 : 128)) return;
  if (ctx_.Err()) return;
  if (pings_.fetch_add(1) >= kMaxPings) {
    pings_.fetch_sub(1);
    return;
  }
  st_->taskStarted();
  std::thread([self = shared_from_this(), src, dst, req = std::vector<uint8_t>(msg.begin(), msg.end())]() mutable {
    std::vector<uint8_t> reply = self->ping(dst, req);
    if (!reply.empty()) {
      auto p = packet::ICMPPacket(dst, src, reply);
      if (p.ok() && !self->ctx_.Err()) self->write_(*p);
    }
    self->pings_.fetch_sub(1);
    Stack* st = self->st_;
    self.reset();
    st->taskDone();
  }).detach();
}

std::vector<uint8_t> NIC::ping(const base::Addr& dst, std::span<const uint8_t> req) {
  bool v4 = dst.Is4();
  auto [ctx, cancel] = base::WithTimeout(ctx_, kPingTimeout);
  auto fd = dial_(ctx, v4 ? "ip4:icmp" : "ip6:ipv6-icmp", dst.String());
  if (!fd.ok()) {
    icmpFailed(fd.error());
    cancel();
    return {};
  }
  int type = 0, proto = 0;
  socklen_t len = sizeof(type);
  getsockopt(fd->get(), SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof(proto);
  getsockopt(fd->get(), SOL_SOCKET, SO_PROTOCOL, &proto, &len);
  if ((type != SOCK_RAW && type != SOCK_DGRAM) ||
      proto != (v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6})) {
    cancel();
    return {};
  }
  // A datagram ("ping") socket puts its own identifier into the echo: match on the sequence
  // number alone and give the device back its identifier.
  bool ping_socket = type == SOCK_DGRAM;
  auto fr = base::Fd::New(std::move(*fd));
  if (!fr.ok()) {
    cancel();
    return {};
  }
  base::Fd& f = **fr;
  std::vector<uint8_t> out;
  {
    onDone guard(ctx, [&f] { f.SetDeadline(std::chrono::steady_clock::now()); });
    std::vector<uint8_t> m(req.begin(), req.end());
    m[2] = m[3] = 0;
    if (v4) base::StoreU16(&m[2], packet::Checksum(m));
    if (auto w = f.Write(m); !w.ok()) {
      icmpFailed(w.error());
    } else {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = f.Read(buf);
        if (!n.ok()) break;
        std::span<const uint8_t> r(buf.data(), *n);
        if (v4 && !ping_socket && r.size() >= 20 && (r[0] >> 4) == 4) {
          // A raw IPv4 socket hands over the IP header too.
          size_t ihl = size_t{r[0] & 0x0fu} * 4;
          base::Addr from = base::Addr::From4({r[12], r[13], r[14], r[15]});
          if (ihl > r.size() || from != dst) continue;
          r = r.subspan(ihl);
        }
        if (r.size() < 8 || r[0] != (v4 ? 0 : 129) || r[1] != 0) continue;
        bool same = ping_socket ? (r[6] == req[6] && r[7] == req[7])
                                : std::equal(r.begin() + 4, r.begin() + 8, req.begin() + 4);
        if (!same) continue;
        out.assign(r.begin(), r.end());
        out[4] = req[4];
        out[5] = req[5];
        break;
      }
    }
  }
  f.Close();
  cancel();
  return out;
}

}  // namespace skiffgate::direct
