#pragma once
// Clock: the time source that waiting logic reads. Code that waits, backs off or times out takes
// a Clock& (RealClock() in production) so that tests drive time with a FakeClock instead of
// sleeping.
//
// Timer: a one-shot timer made by a Clock. A timer from NewTimer "ticks" when it fires: the tick
// stays pending until a waiter consumes it (Wait, TryWait, or an OnTimer case of Select). A timer
// from AfterFunc runs its function instead and never ticks. Stop and Reset guarantee that a
// stopped timer never fires afterwards: a pending tick is dropped and the function does not start
// (one that has already started keeps running; Stop does not wait for it).
//
// Thread safety: every operation of Clock, FakeClock and Timer may be called from any thread.
// Timer is a cheap shared handle: copies refer to the same timer; an armed timer keeps firing
// when every handle is gone (an AfterFunc whose handle was dropped still runs).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace skiffgate::base {

// Monotonic time: deadlines, timeouts, intervals.
using Duration = std::chrono::steady_clock::duration;  // nanoseconds
using TimePoint = std::chrono::steady_clock::time_point;
// Time of day: log records, file times, JSON timestamps.
using WallTime = std::chrono::system_clock::time_point;

namespace clock_internal {
struct TimerState;
class TimerQueue;
}  // namespace clock_internal

class Timer {
 public:
  // An empty timer: never fires; Stop and Reset return false and do nothing.
  Timer() = default;

  bool valid() const { return s_ != nullptr; }

  // Disarms the timer. True when it was armed (it had not fired yet); false when it had already
  // fired, was stopped, or is empty. Afterwards no tick is pending and the function (AfterFunc)
  // will not start.
  bool Stop();
  // Re-arms the timer to fire d after the clock's present time, dropping a pending tick. Returns
  // what Stop would have returned. A duration of zero or less fires at the next chance (on the
  // real clock's thread at once; on a FakeClock at the next Advance, even Advance(0)).
  bool Reset(Duration d);
  // Armed and not yet fired.
  bool Active() const;
  // When the timer fires (or fired last); the zero time point for an empty timer.
  TimePoint When() const;

  // Waits for the tick and consumes it. Never returns for an empty timer or an AfterFunc timer.
  void Wait();
  // Consumes a pending tick: true when there was one.
  bool TryWait();

 private:
  friend class clock_internal::TimerQueue;
  friend struct TimerAccess;
  explicit Timer(std::shared_ptr<clock_internal::TimerState> s) : s_(std::move(s)) {}
  std::shared_ptr<clock_internal::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The present monotonic time.
  virtual TimePoint Now() = 0;
  // The present time of day.
  virtual WallTime WallNow() = 0;
  // A timer that ticks once, d from now.
  virtual Timer NewTimer(Duration d) = 0;
  // A timer that runs f once, d from now. f runs on the clock's timer thread (RealClock) or
  // inside Advance (FakeClock): it must be short and must not block (set an Event, raise a
  // Signal, cancel a Context).
  virtual Timer AfterFunc(Duration d, std::function<void()> f) = 0;

  Duration Since(TimePoint t) { return Now() - t; }
  Duration Until(TimePoint t) { return t - Now(); }
};

// The process's real clock (std::chrono::steady_clock and system_clock). It lives for the whole
// process; its timers fire on one timer thread of its own.
Clock& RealClock();

// A clock that only moves when a test advances it. Now starts at an arbitrary fixed point; the
// wall time starts at 2024-01-02T03:04:05Z unless given.
//
// A FakeClock should outlive the timers and contexts made from it; timers still armed when it
// is destroyed never fire.
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(WallTime wall_start);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() override;
  WallTime WallNow() override;
  Timer NewTimer(Duration d) override;
  Timer AfterFunc(Duration d, std::function<void()> f) override;

  // Moves time forward by d, firing every timer that falls due on the way in deadline order
  // (timers due at the same moment in the order they were armed). The clock reads each timer's
  // deadline while it fires; AfterFunc functions run on the calling thread. A timer armed by one
  // of those functions within the window fires too.
  void Advance(Duration d);
  // Advances to the earliest armed timer's deadline and fires it (and any due with it); false
  // when no timer is armed.
  bool AdvanceToNext();

  // Timers armed now.
  size_t ArmedTimers();
  // Blocks (in real time) until at least n timers are armed, so that a test can advance the
  // clock once another thread has started waiting. False when real_timeout passes first.
  bool WaitForTimers(size_t n, Duration real_timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<clock_internal::TimerQueue> q_;
  const WallTime wall_start_;
};

}  // namespace skiffgate::base
