#include "base/sync.h"

#include <algorithm>
#include <condition_variable>

namespace skiffgate::base {

namespace sync_internal {

class Waiter {
 public:
  // Called with the notifying waitable's mutex held: a Select removes itself from every list
  // (under those mutexes) before its Waiter goes away, so the Waiter is alive here.
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_one();
  }

  // Waits for a notification (consuming it) or the deadline; false when the deadline passed.
  bool Wait(const std::optional<TimePoint>& deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, [&] { return notified_; })) return false;
    } else {
      cv_.wait(lock, [&] { return notified_; });
    }
    notified_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

void WaitList::Remove(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::NotifyAll() {
  for (Waiter* w : waiters_) w->Notify();
}

}  // namespace sync_internal

int Select(std::span<const Case> cases, std::optional<TimePoint> deadline) {
  sync_internal::Waiter waiter;
  size_t registered = 0;
  auto unregister = [&] {
    for (size_t i = 0; i < registered; i++) {
      std::lock_guard lock(*cases[i].mu_);
      cases[i].list_->Remove(&waiter);
    }
  };
  // First pass: test each case and join its list while still holding its mutex, so that a
  // change after the test cannot go unnoticed.
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::unique_lock lock(*c.mu_);
    if (c.fn_(c.obj_, c.arg_, c.arg2_)) {
      lock.unlock();
      unregister();
      return static_cast<int>(i);
    }
    c.list_->Add(&waiter);
    registered++;
  }
  for (;;) {
    if (!waiter.Wait(deadline)) {
      unregister();
      return kSelectTimeout;
    }
    for (size_t i = 0; i < cases.size(); i++) {
      const Case& c = cases[i];
      std::unique_lock lock(*c.mu_);
      if (c.fn_(c.obj_, c.arg_, c.arg2_)) {
        lock.unlock();
        unregister();
        return static_cast<int>(i);
      }
    }
  }
}

// Event

void Event::Set() {
  std::lock_guard lock(mu_);
  if (set_.load(std::memory_order_relaxed)) return;
  set_.store(true, std::memory_order_release);
  waiters_.NotifyAll();
}

void Event::Wait() const {
  if (IsSet()) return;
  Select({OnEvent(*this)});
}

bool Event::WaitUntil(TimePoint deadline) const {
  if (IsSet()) return true;
  return Select({OnEvent(*this)}, deadline) == 0;
}

namespace {
bool TryEvent(void* obj, void*, void*) {
  return static_cast<const std::atomic<bool>*>(obj)->load(std::memory_order_acquire);
}
}  // namespace

Case OnEvent(const Event& e) {
  // Select only reads the flag and joins the list, both under the event's mutex.
  return Case(&e.mu_, &e.waiters_, &TryEvent,
              const_cast<void*>(static_cast<const void*>(&e.set_)));
}

// Signal

void Signal::Raise() {
  std::lock_guard lock(mu_);
  pending_ = true;
  waiters_.NotifyAll();
}

bool Signal::TryWait() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void Signal::Wait() { Select({OnSignal(*this)}); }

bool Signal::WaitUntil(TimePoint deadline) { return Select({OnSignal(*this)}, deadline) == 0; }

bool Signal::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

namespace {
bool TrySignal(void* obj, void*, void*) { return std::exchange(*static_cast<bool*>(obj), false); }
}  // namespace

Case OnSignal(Signal& s) { return Case(&s.mu_, &s.waiters_, &TrySignal, &s.pending_); }

}  // namespace skiffgate::base
