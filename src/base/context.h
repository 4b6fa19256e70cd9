#pragma once
// Context: a cancellation tree with deadlines, after Go's context package. Long-running work
// takes a Context and ends when its Done event is set; Err then tells why: ErrCanceled (someone
// called the cancel function, here or on an ancestor) or ErrDeadlineExceeded.
//
// A Context is a cheap shared handle; copies refer to the same node and every operation is
// thread-safe. Cancelling a node cancels its whole subtree with the same error. A child is
// detached from its parent when it is cancelled or when its last handle (and cancel function)
// is gone, so short-lived children of a long-lived context do not pile up.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync.h"

namespace skiffgate::base {

inline const Error ErrCanceled = NewSentinel("context canceled");
inline const Error ErrDeadlineExceeded = NewSentinel("context deadline exceeded");

namespace context_internal {
struct Node;
}  // namespace context_internal

class Context {
 public:
  // The background context: never done, no deadline (the same as Background()).
  Context();

  // Set once the context is done; valid as long as this Context (or a copy) lives.
  const Event& Done() const;
  // Empty while not done; afterwards ErrCanceled or ErrDeadlineExceeded (the very sentinels).
  Error Err() const;
  // The deadline, the earliest of this node's and its ancestors'; nullopt when there is none.
  std::optional<TimePoint> Deadline() const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<context_internal::Node> n) : n_(std::move(n)) {}
  std::shared_ptr<context_internal::Node> n_;
};

// Cancels its context (with ErrCanceled unless it is already done) and detaches it from its
// parent. Calling it again does nothing; it may be called from any thread.
using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is cancelled with ErrDeadlineExceeded at `deadline` as `clock` tells it (at once
// if that has passed). A parent's earlier deadline stays in force.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock = RealClock());
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = RealClock());

// Stops a hook registered with AfterFunc: true when this call stopped it before it started,
// false when it has already started (or was stopped before).
using StopFunc = std::function<bool()>;

// Arranges for f to run once, on a thread of its own, after ctx is done (at once if it already
// is). The returned stop function removes the hook; f never runs after stop returned true.
StopFunc AfterFunc(const Context& ctx, std::function<void()> f);

// Ready when the context is done; consumes nothing.
Case OnDone(const Context& ctx);

// Waits for d on `clock`. Empty when the time passed, ctx.Err() when the context ended first.
Error Sleep(const Context& ctx, Duration d, Clock& clock = RealClock());

// Whether err is (or wraps) a timeout: ErrTimeout or ErrDeadlineExceeded.
bool IsTimeout(const Error& err);

namespace context_internal {
// The children attached to ctx now (for tests that check that finished children leave).
size_t ChildCount(const Context& ctx);
}  // namespace context_internal

}  // namespace skiffgate::base
