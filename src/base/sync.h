#pragma once
// The waiting primitives every task uses in place of ad-hoc condition variables:
//
//   Event    one-shot, like a closed channel: once Set, every wait on it returns at once.
//   Signal   a wake-up with room for one pending raise: Raise never blocks, raises coalesce, one
//            waiter consumes it.
//   Chan<T>  a bounded, closable queue: Send blocks while full, TrySend never blocks; a Recv after
//            Close drains what is left and then reports the close.
//   Select   waits for the first ready of any mix of cases (Event, Signal, Chan receive or send,
//            Timer, a Context's Done) with an optional deadline.
//
// Select consumes what it reports: a ready Signal case takes the raise, a ready Timer case takes
// the tick, a receive case has already moved the value into its output, a send case has already
// queued its value. So a case index is all the caller needs, and two tasks selecting on the same
// Signal never both see one raise. Event cases only look (an Event stays set).
//
// All types are thread-safe. Event, Signal and Chan are plain objects (not copyable, not
// movable); share them by reference or shared_ptr and keep them alive while anyone waits on them.

#include <atomic>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace skiffgate::base {

namespace sync_internal {

// One blocked Select. Notify may be called from any thread holding the waitable's mutex.
class Waiter;

// The waiters blocked on one waitable; guarded by that waitable's mutex. Every change that can
// make a case ready notifies the whole list (a woken Select that picks another case must not
// swallow the wake-up meant for someone else).
class WaitList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w);
  void NotifyAll();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace sync_internal

// One case of Select: a waitable, the list its waiters join, and the test that runs under the
// waitable's mutex (true when ready, after consuming what the case takes). Made by the OnX
// functions below (and OnTimer, OnDone).
class Case {
 public:
  using TryFn = bool (*)(void* obj, void* arg, void* arg2);
  Case(std::mutex* mu, sync_internal::WaitList* list, TryFn fn, void* obj, void* arg = nullptr,
       void* arg2 = nullptr)
      : mu_(mu), list_(list), fn_(fn), obj_(obj), arg_(arg), arg2_(arg2) {}

 private:
  friend int Select(std::span<const Case> cases, std::optional<TimePoint> deadline);
  std::mutex* mu_;
  sync_internal::WaitList* list_;
  TryFn fn_;
  void* obj_;
  void* arg_;
  void* arg2_;
};

// Select's result when the deadline passed first.
inline constexpr int kSelectTimeout = -1;

// Waits until one of the cases is ready and returns its index; the first ready case in the
// given order wins (put the case that must win, usually cancellation, first). With a deadline
// (steady_clock; one already past polls once) it returns kSelectTimeout when the deadline comes
// first. Waits that follow an injected Clock use an OnTimer case of that clock instead.
int Select(std::span<const Case> cases, std::optional<TimePoint> deadline = std::nullopt);
inline int Select(std::initializer_list<Case> cases,
                  std::optional<TimePoint> deadline = std::nullopt) {
  return Select(std::span<const Case>(cases.begin(), cases.size()), deadline);
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter; setting it again does nothing.
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  // Waits until the event is set.
  void Wait() const;
  // Waits until the event is set or the deadline passes; true when set.
  bool WaitUntil(TimePoint deadline) const;

 private:
  friend Case OnEvent(const Event& e);
  mutable std::mutex mu_;
  std::atomic<bool> set_{false};                 // written under mu_
  mutable sync_internal::WaitList waiters_;      // guarded by mu_
};

// Ready while the event is set; consumes nothing.
Case OnEvent(const Event& e);

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Leaves one raise pending (a second raise before it is consumed changes nothing) and wakes
  // the waiters. Never blocks.
  void Raise();
  // Consumes a pending raise: true when there was one.
  bool TryWait();
  // Waits for a raise and consumes it.
  void Wait();
  // Waits for a raise until the deadline; true when one was consumed.
  bool WaitUntil(TimePoint deadline);
  bool Pending() const;

 private:
  friend Case OnSignal(Signal& s);
  mutable std::mutex mu_;
  bool pending_ = false;              // guarded by mu_
  sync_internal::WaitList waiters_;   // guarded by mu_
};

// Ready when a raise is pending; consumes it.
Case OnSignal(Signal& s);

template <typename T>
class Chan;
template <typename T>
Case OnRecv(Chan<T>& ch, std::optional<T>& out);
template <typename T>
Case OnSend(Chan<T>& ch, T& value, bool* sent = nullptr);

template <typename T>
class Chan {
 public:
  // A channel with room for `capacity` items (at least 1: there is no unbuffered form).
  explicit Chan(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v, waiting while the channel is full. False (v dropped) when the channel is closed.
  bool Send(T v) {
    bool sent = false;
    Select({OnSend(*this, v, &sent)});
    return sent;
  }
  // Queues v when there is room; false (v dropped) when full or closed. Never blocks.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    recv_waiters_.NotifyAll();
    return true;
  }
  // The next item, waiting for one; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    Select({OnRecv(*this, out)});
    return out;
  }
  // The same, giving up at the deadline: nullopt with *timed_out set when it passed first.
  std::optional<T> RecvUntil(TimePoint deadline, bool* timed_out = nullptr) {
    std::optional<T> out;
    int i = Select({OnRecv(*this, out)}, deadline);
    if (timed_out) *timed_out = (i == kSelectTimeout);
    return out;
  }
  // The next item if one is queued. nullopt when none is; *closed tells whether that is because
  // the channel is closed and drained (no item will ever come).
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    bool ready = TryRecvLocked(out);
    if (closed) *closed = ready && !out;
    return out;
  }
  // Closes the channel: senders fail from now on, waiters wake, queued items can still be
  // received. Closing again does nothing.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_waiters_.NotifyAll();
    send_waiters_.NotifyAll();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  friend Case OnRecv<T>(Chan<T>& ch, std::optional<T>& out);
  friend Case OnSend<T>(Chan<T>& ch, T& value, bool* sent);

  // Under mu_: true when ready: an item moved into out, or the channel closed and drained.
  bool TryRecvLocked(std::optional<T>& out) {
    if (!q_.empty()) {
      out.emplace(std::move(q_.front()));
      q_.pop_front();
      send_waiters_.NotifyAll();
      return true;
    }
    out.reset();
    return closed_;
  }
  // Under mu_: true when done: queued (sent) or the channel is closed (not sent).
  bool TrySendLocked(T& v, bool* sent) {
    if (closed_) {
      if (sent) *sent = false;
      return true;
    }
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    if (sent) *sent = true;
    recv_waiters_.NotifyAll();
    return true;
  }
  static bool TryRecvFn(void* obj, void* arg, void*) {
    return static_cast<Chan*>(obj)->TryRecvLocked(*static_cast<std::optional<T>*>(arg));
  }
  static bool TrySendFn(void* obj, void* arg, void* arg2) {
    return static_cast<Chan*>(obj)->TrySendLocked(*static_cast<T*>(arg), static_cast<bool*>(arg2));
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;                        // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  sync_internal::WaitList recv_waiters_;   // guarded by mu_
  sync_internal::WaitList send_waiters_;   // guarded by mu_
};

// Ready when an item is queued (moved into out) or the channel is closed and drained (out left
// empty). `out` must live until Select returns.
template <typename T>
Case OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return Case(&ch.mu_, &ch.recv_waiters_, &Chan<T>::TryRecvFn, &ch, &out);
}

// Ready when `value` was queued (moved from; *sent true) or the channel is closed (value left as
// it was; *sent false). `value` and `sent` must live until Select returns.
template <typename T>
Case OnSend(Chan<T>& ch, T& value, bool* sent) {
  return Case(&ch.mu_, &ch.send_waiters_, &Chan<T>::TrySendFn, &ch, &value, sent);
}

// Ready when the timer has ticked; consumes the tick. Never ready for an empty timer or an
// AfterFunc timer.
Case OnTimer(Timer& t);

}  // namespace skiffgate::base
