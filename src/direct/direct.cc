// The direct stack: NICs on the userspace stack, the TCP and UDP relays, and ICMP echo.

#include "direct/direct.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/net.h"
#include "packet/packet.h"

namespace skiffgate::direct {

namespace {

constexpr int kQueue = 1024;
constexpr int kMaxPings = 64;
// The most one relay call moves: a window of a bulk transfer.
constexpr size_t kDefaultCopy = 256 * 1024;
// Relay threads of the UDP flows: how long an idle one waits for the next flow, and how many
// may wait.
constexpr auto kWorkerIdle = std::chrono::seconds(5);
constexpr size_t kMaxIdleWorkers = 64;
constexpr auto kDialTimeout = std::chrono::seconds(10);
// Dials started within this span share one deadline, kDialTimeout to kDialTimeout + kDialSlack
// after each began: a timer per dial would wake the clock's thread twice per connection. The
// relay loop looks at the connects in progress as often.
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

// ---- the TCP relays ----

namespace {

// A relay that has moved less than this is served on the thread that brings its news (a turn
// of the stack, usually the device's reader): most connections are small, and their set-up
// and end then cost no wake-up of the loop. Bulk transfers are the loop's, which works beside
// the device's reader on the other core.
constexpr uint64_t kServedInPlace = 64 * 1024;
constexpr size_t kInPlaceBuffer = 16 * 1024;
// How long the device's readers look for its packets without sleeping once its SYN has been
// answered: its ACK comes with the SYN-ACK's write, its first bytes (or, from a client that
// only connects, its close and its next SYN) once its connect has returned, tens of
// microseconds later on a busy machine.
constexpr std::chrono::microseconds kAnswerWatch{200};

// Set while this thread serves a relay: news of another relay that reaches it meanwhile (the
// relay's writes run turns of the stack) goes to the loop, the buffer being in use.
thread_local bool serving = false;
// Set on the loop's thread.
thread_local bool on_loop = false;

}  // namespace

// One TCP connection being relayed, or its outside connect in progress. One thread at a time
// serves it (busy); news that comes meanwhile has that thread go round once more (again). The
// fields below them belong to whoever serves, but queued, live and missed, under the loop's mu_.
struct relayLoop::relay {
  std::atomic<bool> busy{false};
  std::atomic<bool> again{false};
  std::atomic<bool> ending{false};     // the loop stops or the connect ran out of time
  std::atomic<uint64_t> moved{0};      // bytes relayed, both ways
  std::optional<netstack::TCPRequest> req;  // while the outside connect is in progress
  base::TimePoint deadline{};               // of the connect
  std::unique_ptr<netstack::TCPConn> a;     // the device's end, once accepted
  base::UniqueFd b;                         // the outside socket; no call on it waits
  bool out_done = false;  // device → outside has ended (the outside is shut for writing)
  bool in_done = false;   // outside → device has ended (the device has its FIN)
  bool gone = false;
  bool out_watched = false;  // epoll reports b's writability too
  // Bytes read from one side that the other did not take yet; while some wait, that side is
  // not read.
  std::vector<uint8_t> to_out;
  size_t to_out_off = 0;
  std::vector<uint8_t> to_dev;
  size_t to_dev_off = 0;
  bool queued = false;  // mu_: in ready_
  bool live = false;    // mu_: in relays_ and watched
  bool missed = false;  // mu_: news before it was live
};

relayLoop::relayLoop(const Stack& st, std::function<void(base::TimePoint)> expect)
    : logger_(st.Logger),
      expect_(std::move(expect)),
      scratch_(st.RelayBuffer > 0 ? static_cast<size_t>(st.RelayBuffer) : kDefaultCopy) {
  ep_.reset(::epoll_create1(EPOLL_CLOEXEC));
  ev_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (ep_ && ev_) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake-up
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, ev_.get(), &e);
  }
}

relayLoop::~relayLoop() { Stop(); }

void relayLoop::Start() { thread_ = std::thread([this] { run(); }); }

void relayLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  poke();
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<relay>> left;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, r] : relays_) left.push_back(r);
    ready_.clear();
  }
  for (auto& r : left) {
    r->ending.store(true);
    serve(r, scratch_);
  }
  std::lock_guard lock(mu_);
  closing_.clear();
}

void relayLoop::poke() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(ev_.get(), &one, sizeof one);
}

namespace {

// The error of a connect that has ended (0: connected), or -1 while it is still in progress.
int connectResult(int fd) {
  pollfd pf{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&pf, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
  return soerr;
}

}  // namespace

void relayLoop::Dial(netstack::TCPRequest req, base::UniqueFd fd) {
  // Blocking or not: every call on the socket says it must not wait.
  auto r = std::make_shared<relay>();
  r->b = std::move(fd);
  // Over a fast path the kernel has run the whole handshake inside connect: the SYN-ACK then
  // leaves from this turn, without a wake-up of the loop.
  if (const int err = connectResult(r->b.get()); err >= 0) {
    if (!answer(req, *r, err)) return;
    watch(r);
  } else {
    r->req = std::move(req);
    r->deadline = std::chrono::steady_clock::now() + kDialTimeout;
  }
  if (add(r)) return;
  r->ending.store(true);
  serve(r, {});
}

bool relayLoop::answer(netstack::TCPRequest& req, relay& x, int err) {
  if (err != 0) {
    logger_.Debug("direct: a TCP dial failed", base::log::String("dst", req.ID().dst.String()),
                  base::log::Err(base::ErrnoError("connect", err)));
    req.Refuse();
    return false;
  }
  // The SYN-ACK goes out now: the device's ACK and its first bytes follow at once.
  if (expect_) expect_(std::chrono::steady_clock::now() + kAnswerWatch);
  auto in = req.Accept();
  if (!in.ok()) return false;
  x.a = std::move(*in);
  // The outside's handshake ends now, after the device's: the dial held its last ACK, which
  // wakes the outside server, so that the server does not take the CPU the device's client,
  // just answered, is about to run on. (After a dial that did not hold it, nothing is
  // pending and this changes nothing.)
  base::SetQuickAck(x.b.get(), true);
  return true;
}

void relayLoop::watch(const std::shared_ptr<relay>& r) {
  // Shared with the stack's turns, which may call it after the relay has ended (they then find
  // it gone); drop breaks the cycle through the connection.
  r->a->SetNotify([self = shared_from_this(), r] { self->wake(r); });
}

bool relayLoop::add(const std::shared_ptr<relay>& r) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  relays_[r.get()] = r;
  r->live = true;
  // Writability is watched from the first send that finds the socket full (and for the
  // connect): a socket that is writable already would wake the loop for nothing at once.
  epoll_event e{};
  e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  if (r->req) e.events |= EPOLLOUT;
  e.data.ptr = r.get();
  r->out_watched = r->req.has_value();
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, r->b.get(), &e) != 0) {
    relays_.erase(r.get());
    r->live = false;
    return false;
  }
  if (r->missed) queueLocked(r);
  return true;
}

void relayLoop::wake(const std::shared_ptr<relay>& r) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (!r->live) {
      r->missed = true;
      return;
    }
    if (serving || r->moved.load(std::memory_order_relaxed) >= kServedInPlace) {
      queueLocked(r);
      return;
    }
  }
  thread_local std::vector<uint8_t> buf(kInPlaceBuffer);
  serving = true;
  serve(r, buf);
  serving = false;
}

void relayLoop::queueLocked(const std::shared_ptr<relay>& r) {
  if (r->queued || stopped_) return;
  r->queued = true;
  ready_.push_back(r);
  if (sleeping_) {
    sleeping_ = false;
    poke();
  }
}

void relayLoop::serve(const std::shared_ptr<relay>& r, std::span<uint8_t> buf) {
  // The news is told before the relay is claimed: a thread that serves it looks for news only
  // after letting go, so news told after a failed claim could come just after that look and
  // be lost. (All four steps in one order: a weaker one lets the look pass the letting go.)
  r->again.store(true);
  if (r->busy.exchange(true)) return;
  for (;;) {
    r->again.store(false);
    step(r, buf);
    const bool gone = r->gone;
    r->busy.store(false);
    // News that came while this thread served: served here, unless another thread has
    // taken the relay since.
    if (gone || !r->again.load()) return;
    if (r->busy.exchange(true)) return;
  }
}

void relayLoop::step(const std::shared_ptr<relay>& r, std::span<uint8_t> buf) {
  relay& x = *r;
  if (x.gone) return;
  if (x.ending.load(std::memory_order_relaxed)) {
    if (x.req) {
      x.req->Refuse();
      x.req.reset();
    }
    drop(r);
    return;
  }
  if (x.req) {
    // The outside connect has ended, or this is news of nothing yet.
    const int err = connectResult(x.b.get());
    if (err < 0) return;
    netstack::TCPRequest req = std::move(*x.req);
    x.req.reset();
    if (!answer(req, x, err)) {
      drop(r);
      return;
    }
    watch(r);
  }
  if (!x.a) return;
  uint64_t moved = 0;
  // Device → outside.
  while (!x.out_done) {
    if (x.to_out_off < x.to_out.size()) {
      ssize_t m = ::send(x.b.get(), x.to_out.data() + x.to_out_off,
                         x.to_out.size() - x.to_out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        watchOut(x);
        break;
      }
      if (m < 0) {
        endOut(x);
        break;
      }
      x.to_out_off += static_cast<size_t>(m);
      moved += static_cast<size_t>(m);
      if (x.to_out_off == x.to_out.size()) {
        x.to_out.clear();
        x.to_out_off = 0;
      }
      continue;
    }
    auto n = x.a->TryRead(buf);
    if (!n.ok()) {
      if (base::Is(n.error(), base::ErrEOF)) {
        endOut(x);
        break;
      }
      resetOut(x);
      break;
    }
    if (*n == 0) break;
    ssize_t m;
    do {
      m = ::send(x.b.get(), buf.data(), *n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (m < 0 && errno == EINTR);
    if (m < 0 && errno != EAGAIN) {
      endOut(x);
      break;
    }
    const size_t sent = m < 0 ? 0 : static_cast<size_t>(m);
    moved += sent;
    if (sent < *n) {
      x.to_out.assign(buf.begin() + static_cast<long>(sent), buf.begin() + static_cast<long>(*n));
      watchOut(x);  // the rest goes once the socket has room
      break;
    }
  }
  // While the device's side is not read (its FIN came, or the outside takes no more of what
  // it sent), its reset shows only here: the outside may stay quiet for long.
  if (!x.in_done && (x.out_done || x.to_out_off < x.to_out.size()) && !x.a->TryWrite({}).ok()) {
    resetOut(x);
  }
  // Outside → device.
  while (!x.in_done) {
    if (x.to_dev_off < x.to_dev.size()) {
      auto w = x.a->TryWrite(std::span(x.to_dev).subspan(x.to_dev_off));
      if (!w.ok()) {
        endIn(x);
        break;
      }
      x.to_dev_off += *w;
      moved += *w;
      if (x.to_dev_off < x.to_dev.size()) break;  // the stack tells when there is room
      x.to_dev.clear();
      x.to_dev_off = 0;
      continue;
    }
    ssize_t n = ::recv(x.b.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      endIn(x);
      break;
    }
    auto w = x.a->TryWrite(buf.first(static_cast<size_t>(n)));
    if (!w.ok()) {
      endIn(x);
      break;
    }
    moved += *w;
    if (*w < static_cast<size_t>(n)) {
      x.to_dev.assign(buf.begin() + static_cast<long>(*w), buf.begin() + n);
      break;
    }
  }
  if (moved > 0) x.moved.fetch_add(moved, std::memory_order_relaxed);
  if (x.out_done && x.in_done) drop(r);
}

void relayLoop::run() {
  on_loop = true;
  std::vector<epoll_event> events(64);
  std::vector<std::shared_ptr<relay>> batch;
  std::vector<base::UniqueFd> closed;
  base::TimePoint sweep_at = std::chrono::steady_clock::now() + kDialSlack;
  for (;;) {
    int timeout;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Sockets another thread left to close count as work too: their drop does not poke a
      // loop that is awake (their RST or FIN would wait for the next sweep).
      sleeping_ = ready_.empty() && closing_.empty();
      const auto left = sweep_at - std::chrono::steady_clock::now();
      timeout = !sleeping_ ? 0
                           : static_cast<int>(std::max<int64_t>(
                                 0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    int n = ::epoll_wait(ep_.get(), events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      logger_.Warn("direct: the relay loop", base::log::Err(base::ErrnoError("epoll_wait", errno)));
      return;
    }
    {
      std::lock_guard lock(mu_);
      sleeping_ = false;
      if (stopped_) return;
      batch.swap(ready_);
      for (auto& r : batch) r->queued = false;
      closed.swap(closing_);
      // The events name relays by address: one that has ended meanwhile (on another thread)
      // is no longer listed, and its address is not looked at.
      for (int i = 0; i < n; i++) {
        auto* key = static_cast<relay*>(events[static_cast<size_t>(i)].data.ptr);
        if (!key) {
          uint64_t v;
          [[maybe_unused]] ssize_t got = ::read(ev_.get(), &v, sizeof v);
          continue;
        }
        auto it = relays_.find(key);
        if (it != relays_.end()) batch.push_back(it->second);
      }
    }
    closed.clear();
    serving = true;
    for (auto& r : batch) serve(r, scratch_);
    serving = false;
    batch.clear();
    if (std::chrono::steady_clock::now() >= sweep_at) {
      sweep();
      sweep_at = std::chrono::steady_clock::now() + kDialSlack;
    }
  }
}

void relayLoop::sweep() {
  // Connects that took too long, and those whose device gave up or whose stack closed. Only
  // this thread serves a relay whose connect is in progress.
  std::vector<std::shared_ptr<relay>> ended;
  const base::TimePoint now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    for (auto& [_, r] : relays_) {
      if (!r->busy.load(std::memory_order_acquire) && r->req &&
          (now >= r->deadline || r->req->Context().Err())) {
        ended.push_back(r);
      }
    }
  }
  for (auto& r : ended) {
    r->ending.store(true);
    serve(r, scratch_);
  }
}

// Changing the watch polls the socket once more: room that came since the send that found
// none is reported as well.
void relayLoop::watchOut(relay& x) {
  if (x.out_watched) return;
  x.out_watched = true;
  epoll_event e{};
  e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  e.data.ptr = &x;
  ::epoll_ctl(ep_.get(), EPOLL_CTL_MOD, x.b.get(), &e);
}

void relayLoop::endOut(relay& x) {
  x.out_done = true;
  // Whatever changes a socket's state wakes the loop that watches it, also when nothing it
  // waits for has come. The relay ends at once when the outside has finished already; else
  // another thread takes the socket out of the watch for the shutdown (adding it again looks
  // for what came meanwhile).
  if (x.in_done) return;
  const bool unwatch = !on_loop;
  if (unwatch) ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, x.b.get(), nullptr);
  ::shutdown(x.b.get(), SHUT_WR);
  if (unwatch) {
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (x.out_watched ? EPOLLOUT : 0u);
    e.data.ptr = &x;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, x.b.get(), &e);
  }
  std::vector<uint8_t>().swap(x.to_out);
  x.to_out_off = 0;
}

void relayLoop::resetOut(relay& x) {
  // The device reset the connection: so is the outside's, and nothing more is relayed either
  // way.
  linger lg{1, 0};
  ::setsockopt(x.b.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  x.out_done = x.in_done = true;
}

void relayLoop::endIn(relay& x) {
  x.in_done = true;
  (void)x.a->CloseWrite();
  std::vector<uint8_t>().swap(x.to_dev);
  x.to_dev_off = 0;
}

void relayLoop::drop(const std::shared_ptr<relay>& r) {
  relay& x = *r;
  {
    std::lock_guard lock(mu_);
    relays_.erase(r.get());
    x.live = false;
  }
  x.gone = true;
  if (x.a) {
    x.a->SetNotify(nullptr);
    (void)x.a->Close();
  }
  // Closing the socket takes it out of the watch. Off the loop's thread, the close (the
  // outside's TCP runs its end inside it) is left to the loop, which works beside this
  // thread: a device's reader that ends one connection is about to take the next one's SYN.
  if (on_loop || !x.b) {
    x.b.reset();
    return;
  }
  std::lock_guard lock(mu_);
  if (stopped_) {
    x.b.reset();
    return;
  }
  closing_.push_back(std::move(x.b));
  if (sleeping_) {
    sleeping_ = false;
    poke();
  }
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
                    MaxInFlight > 0 ? MaxInFlight : 1024, netstack::HandlerMode::kInline);
  s_->SetUDPHandler([this](netstack::UDPRequest& r) { return handleUDP(r); });
  Logger.Info("direct: the userspace stack started");
}

base::Result<std::shared_ptr<engine::DirectNIC>> Stack::Attach(
    std::vector<base::Addr> addrs, int mtu, std::function<void(std::span<const uint8_t>)> write,
    Dial dial, std::function<void(base::TimePoint)> expect) {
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
  nic->loop_ = std::make_shared<direct::relayLoop>(*this, std::move(expect));
  nic->loop_->Start();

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

// In the turn that took the SYN: the outside connect starts here and the loop of the NIC
// answers once it has ended (at once when the kernel ended it inside connect).
void Stack::handleTCP(netstack::TCPRequest& req) {
  std::shared_ptr<NIC> nic = nicFor(req.ID().src.addr());
  if (!nic) {
    req.Refuse();
    return;
  }
  std::string dst = req.ID().dst.String();
  auto fd = nic->dial_(nic->dialContext(), "tcp-start", dst);
  if (!fd.ok()) {
    Logger.Debug("direct: a TCP dial failed", base::log::String("dst", dst),
                 base::log::Err(fd.error()));
    req.Refuse();
    return;
  }
  nic->loop_->Dial(req, std::move(*fd));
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
  if (loop_) loop_->Stop();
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
  // Outside the lock: a relay's turn may look for its NIC.
  loop_->Stop();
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
