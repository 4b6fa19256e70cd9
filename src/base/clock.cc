#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sync.h"

namespace skiffgate::base {

namespace clock_internal {

struct TimerState {
  std::shared_ptr<TimerQueue> q;  // set once at creation
  std::function<void()> fn;       // set once at creation; empty for a ticking timer

  // guarded by q->mu_
  bool armed = false;
  TimePoint when{};
  uint64_t seq = 0;

  // The tick, guarded by mu (the lock order is q->mu_, then mu).
  std::mutex mu;
  bool ticked = false;
  sync_internal::WaitList waiters;
};

// The armed timers of one clock, in deadline order. A queue only fires timers when told to:
// the real clock's thread tells it when a deadline comes, a FakeClock when it is advanced.
class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  virtual ~TimerQueue() = default;

  Timer Make(Duration d, std::function<void()> fn) {
    auto s = std::make_shared<TimerState>();
    s->q = shared_from_this();
    s->fn = std::move(fn);
    std::lock_guard lock(mu_);
    ArmLocked(s, d);
    return Timer(std::move(s));
  }

  bool Stop(TimerState* s) {
    std::lock_guard lock(mu_);
    bool was = DisarmLocked(s);
    std::lock_guard tlock(s->mu);
    s->ticked = false;
    return was;
  }

  bool Reset(const std::shared_ptr<TimerState>& s, Duration d) {
    std::lock_guard lock(mu_);
    bool was = DisarmLocked(s.get());
    {
      std::lock_guard tlock(s->mu);
      s->ticked = false;
    }
    ArmLocked(s, d);
    return was;
  }

  bool Active(TimerState* s) {
    std::lock_guard lock(mu_);
    return s->armed;
  }

  TimePoint When(TimerState* s) {
    std::lock_guard lock(mu_);
    return s->when;
  }

  // Drops every armed timer (they never fire); breaks the queue-timer reference cycle.
  void Clear() {
    std::lock_guard lock(mu_);
    for (auto& [key, s] : armed_) s->armed = false;
    armed_.clear();
    changed_.notify_all();
  }

 protected:
  virtual TimePoint NowLocked() = 0;

  // Fires the earliest timer when it is due at `now`. Called with lock held on mu_; may unlock
  // it to run a function. False when nothing was due.
  bool FireOneLocked(std::unique_lock<std::mutex>& lock, TimePoint now) {
    if (armed_.empty() || armed_.begin()->first.first > now) return false;
    std::shared_ptr<TimerState> s = std::move(armed_.begin()->second);
    armed_.erase(armed_.begin());
    s->armed = false;
    if (s->fn) {
      lock.unlock();
      s->fn();
      lock.lock();
    } else {
      // The tick is set under mu_, so a Stop or Reset that follows cannot leave it behind.
      std::lock_guard tlock(s->mu);
      s->ticked = true;
      s->waiters.NotifyAll();
    }
    return true;
  }

  std::mutex mu_;
  std::condition_variable changed_;  // an armed timer was added or removed
  // guarded by mu_
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<TimerState>> armed_;
  uint64_t next_seq_ = 0;

 private:
  void ArmLocked(const std::shared_ptr<TimerState>& s, Duration d) {
    s->when = NowLocked() + d;
    s->seq = next_seq_++;
    s->armed = true;
    armed_.emplace(std::make_pair(s->when, s->seq), s);
    changed_.notify_all();
  }

  bool DisarmLocked(TimerState* s) {
    if (!s->armed) return false;
    armed_.erase({s->when, s->seq});
    s->armed = false;
    changed_.notify_all();
    return true;
  }
};

namespace {

class RealQueue final : public TimerQueue {
 public:
  void Start() {
    std::thread([self = std::static_pointer_cast<RealQueue>(shared_from_this())] {
      self->Loop();
    }).detach();
  }

 protected:
  TimePoint NowLocked() override { return std::chrono::steady_clock::now(); }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (armed_.empty()) {
        changed_.wait(lock);
        continue;
      }
      TimePoint next = armed_.begin()->first.first;
      if (next > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, next);
        continue;
      }
      FireOneLocked(lock, std::chrono::steady_clock::now());
    }
  }
};

class FakeQueue final : public TimerQueue {
 public:
  explicit FakeQueue(TimePoint start) : now_(start) {}

  TimePoint Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(Duration d) {
    std::unique_lock lock(mu_);
    TimePoint target = now_ + d;
    while (!armed_.empty() && armed_.begin()->first.first <= target) {
      if (armed_.begin()->first.first > now_) now_ = armed_.begin()->first.first;
      FireOneLocked(lock, now_);
    }
    if (target > now_) now_ = target;
  }

  bool AdvanceToNext() {
    Duration d;
    {
      std::lock_guard lock(mu_);
      if (armed_.empty()) return false;
      TimePoint next = armed_.begin()->first.first;
      d = next > now_ ? next - now_ : Duration::zero();
    }
    Advance(d);
    return true;
  }

  size_t Armed() {
    std::lock_guard lock(mu_);
    return armed_.size();
  }

  bool WaitFor(size_t n, Duration real_timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, real_timeout, [&] { return armed_.size() >= n; });
  }

 protected:
  TimePoint NowLocked() override { return now_; }

 private:
  TimePoint now_;  // guarded by mu_
};

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : q_(std::make_shared<RealQueue>()) { q_->Start(); }
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  Timer NewTimer(Duration d) override { return q_->Make(d, nullptr); }
  Timer AfterFunc(Duration d, std::function<void()> f) override {
    if (!f) f = [] {};
    return q_->Make(d, std::move(f));
  }

 private:
  std::shared_ptr<RealQueue> q_;
};

// 2024-01-02T03:04:05Z
constexpr WallTime kFakeWallStart{std::chrono::seconds(1704164645)};
// An arbitrary monotonic start well away from zero (the zero time point means "no deadline").
constexpr TimePoint kFakeStart{std::chrono::hours(1000)};

}  // namespace
}  // namespace clock_internal

// Timer

bool Timer::Stop() { return s_ ? s_->q->Stop(s_.get()) : false; }

bool Timer::Reset(Duration d) { return s_ ? s_->q->Reset(s_, d) : false; }

bool Timer::Active() const { return s_ ? s_->q->Active(s_.get()) : false; }

TimePoint Timer::When() const { return s_ ? s_->q->When(s_.get()) : TimePoint{}; }

void Timer::Wait() { Select({OnTimer(*this)}); }

bool Timer::TryWait() {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->ticked, false);
}

struct TimerAccess {
  static clock_internal::TimerState* State(Timer& t) { return t.s_.get(); }
};

namespace {
bool TryTick(void* obj, void*, void*) {
  return std::exchange(static_cast<clock_internal::TimerState*>(obj)->ticked, false);
}
bool NeverReady(void*, void*, void*) { return false; }
std::mutex never_mu;
sync_internal::WaitList never_list;  // guarded by never_mu
}  // namespace

Case OnTimer(Timer& t) {
  clock_internal::TimerState* s = TimerAccess::State(t);
  if (s == nullptr) return Case(&never_mu, &never_list, &NeverReady, nullptr);
  return Case(&s->mu, &s->waiters, &TryTick, s);
}

// Clocks

Clock& RealClock() {
  // Never destroyed: timers may be used until the process ends.
  static Clock* clock = new clock_internal::RealClockImpl();
  return *clock;
}

FakeClock::FakeClock() : FakeClock(clock_internal::kFakeWallStart) {}

FakeClock::FakeClock(WallTime wall_start)
    : q_(std::make_shared<clock_internal::FakeQueue>(clock_internal::kFakeStart)),
      wall_start_(wall_start) {}

FakeClock::~FakeClock() { q_->Clear(); }

namespace {
clock_internal::FakeQueue& Fake(const std::shared_ptr<clock_internal::TimerQueue>& q) {
  return static_cast<clock_internal::FakeQueue&>(*q);
}
}  // namespace

TimePoint FakeClock::Now() { return Fake(q_).Now(); }

WallTime FakeClock::WallNow() {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(
                           Now() - clock_internal::kFakeStart);
}

Timer FakeClock::NewTimer(Duration d) { return q_->Make(d, nullptr); }

Timer FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  if (!f) f = [] {};
  return q_->Make(d, std::move(f));
}

void FakeClock::Advance(Duration d) { Fake(q_).Advance(d); }

bool FakeClock::AdvanceToNext() { return Fake(q_).AdvanceToNext(); }

size_t FakeClock::ArmedTimers() { return Fake(q_).Armed(); }

bool FakeClock::WaitForTimers(size_t n, Duration real_timeout) {
  return Fake(q_).WaitFor(n, real_timeout);
}

}  // namespace skiffgate::base
