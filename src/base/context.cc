/*
 * Builds the cancellation tree: each Context is a handle to a Node, and Cancel is the single path
 * by which a node ends, whether through a cancel function, a deadline timer or its parent. Cancel
 * records the error, sets the done event, then walks down to the children and starts the hooks.
 * Children and hooks register under the node's mutex, in the same step that checks its error, so
 * they either get seen by Cancel or find the node already done. Ownership runs upwards: a child
 * holds its parent, while a parent holds its children weakly.
 */
#include "base/context.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/io.h"

namespace skiffgate::base {

namespace context_internal {

struct Hook {
  // The state leaves kPending once and never returns, so starting and stopping cannot both win.
  enum : int { kPending, kStarted, kStopped };
  std::atomic<int> state{kPending};
  std::function<void()> f;

  // Claims the hook and runs it on a thread of its own; nothing when it was stopped or claimed.
  static void Start(const std::shared_ptr<Hook>& h) {
    int expected = kPending;
    if (!h->state.compare_exchange_strong(expected, kStarted)) return;
    std::thread([h] {
      h->f();
      // A stop function may keep the hook alive long after the run, so what f captured is released
      // here.
      h->f = nullptr;
    }).detach();
  }
};

struct Node {
  // The background node has no parent and is never cancelled.
  bool background = false;
  // Kept alive by its children: a parent's deadline timer must go on ticking for them.
  std::shared_ptr<Node> parent;
  // Whether this node sits in parent->children.
  bool registered = false;
  std::optional<TimePoint> deadline;
  Event done;

  std::mutex mu;
  // Non-empty means cancelled; the first error stays.
  Error err;                                                // guarded by mu
  std::unordered_map<Node*, std::weak_ptr<Node>> children;  // guarded by mu
  std::unordered_map<Hook*, std::shared_ptr<Hook>> hooks;   // guarded by mu
  Timer timer;                                              // guarded by mu

  // The map key is a raw address that a later node may reuse, so the entry must go. An armed timer
  // would otherwise stay in the clock's queue until its deadline.
  ~Node() {
    Detach();
    timer.Stop();
  }

  // Takes the parent's mutex, so the caller must not hold it. Running twice, from Cancel and then
  // the destructor, is harmless.
  void Detach() {
    if (!registered) return;
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
};

namespace {

void Cancel(const std::shared_ptr<Node>& n, const Error& err) {
  std::unordered_map<Node*, std::weak_ptr<Node>> children;
  std::unordered_map<Hook*, std::shared_ptr<Hook>> hooks;
  Timer timer;
  {
    // Everything is moved out under the lock and acted on after it, because each cancelled child
    // locks this same mutex in Detach.
    std::lock_guard lock(n->mu);
    if (n->err) return;
    n->err = err;
    children.swap(n->children);
    hooks.swap(n->hooks);
    timer = std::move(n->timer);
  }
  // The error is stored before this, so whoever wakes on the event finds Err filled in.
  n->done.Set();
  timer.Stop();
  n->Detach();
  for (auto& [ptr, weak] : children) {
    if (auto child = weak.lock()) Cancel(child, err);
  }
  for (auto& [ptr, h] : hooks) Hook::Start(h);
}

const std::shared_ptr<Node>& BackgroundNode() {
  // Never destroyed, so contexts can still be used while the process exits.
  static const auto* node = new std::shared_ptr<Node>([] {
    auto n = std::make_shared<Node>();
    n->background = true;
    return n;
  }());
  return *node;
}

}  // namespace
}  // namespace context_internal

using context_internal::Node;

struct ContextAccess {
  static const std::shared_ptr<Node>& Get(const Context& c) { return c.n_; }
  static Context Make(std::shared_ptr<Node> n) { return Context(std::move(n)); }
};

Context::Context() : n_(context_internal::BackgroundNode()) {}

const Event& Context::Done() const { return n_->done; }

Error Context::Err() const {
  if (n_->background) return Error();
  std::lock_guard lock(n_->mu);
  return n_->err;
}

std::optional<TimePoint> Context::Deadline() const { return n_->deadline; }

Context Background() { return Context(); }

namespace {

// A new child of parent with this deadline, registered with the parent (or cancelled at once
// when the parent is already done).
std::shared_ptr<Node> NewChild(const Context& parent, std::optional<TimePoint> deadline) {
  const std::shared_ptr<Node>& p = ContextAccess::Get(parent);
  auto n = std::make_shared<Node>();
  n->parent = p;
  n->deadline = deadline;
  // The background node never ends, so it has nothing to pass on and keeps no list of children.
  if (p->background) return n;
  Error parent_err;
  {
    std::lock_guard lock(p->mu);
    parent_err = p->err;
    if (!parent_err) {
      p->children.emplace(n.get(), n);
      n->registered = true;
    }
  }
  if (parent_err) context_internal::Cancel(n, parent_err);
  return n;
}

CancelFunc MakeCancel(const std::shared_ptr<Node>& n) {
  // Holds the node strongly: a kept cancel function keeps the context alive even without a Context
  // handle.
  return [n] { context_internal::Cancel(n, ErrCanceled); };
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = NewChild(parent, parent.Deadline());
  return {ContextAccess::Make(n), MakeCancel(n)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline,
                                            Clock& clock) {
  std::optional<TimePoint> pd = parent.Deadline();
  // The parent's timer will end this child in time, so it needs none of its own: with a parent due
  // in 10s, a request for 1h yields a child due in 10s.
  if (pd && *pd <= deadline) return WithCancel(parent);
  auto n = NewChild(parent, deadline);
  Duration left = deadline - clock.Now();
  // Cancelled before returning, not through a timer, since a FakeClock would fire that only at its
  // next Advance.
  if (left <= Duration::zero()) {
    context_internal::Cancel(n, ErrDeadlineExceeded);
    return {ContextAccess::Make(n), MakeCancel(n)};
  }
  // A strong reference would form a cycle through the node's timer and keep a dropped context
  // alive until its deadline.
  std::weak_ptr<Node> weak = n;
  Timer t = clock.AfterFunc(left, [weak] {
    if (auto node = weak.lock()) context_internal::Cancel(node, ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(n->mu);
    // The parent or the timer itself may have ended the node by now. Once the node owns the timer,
    // t is emptied so that the Stop below leaves it armed.
    if (!n->err) {
      n->timer = t;
      t = Timer();
    }
  }
  t.Stop();  // cancelled already (the parent was done): the timer is not needed
  return {ContextAccess::Make(n), MakeCancel(n)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> f) {
  using context_internal::Hook;
  auto h = std::make_shared<Hook>();
  h->f = std::move(f);
  const std::shared_ptr<Node>& n = ContextAccess::Get(ctx);
  bool done = false;
  // A background hook is not stored and never runs, yet its stop function still returns true once.
  if (!n->background) {
    std::lock_guard lock(n->mu);
    if (n->err) {
      done = true;
    } else {
      n->hooks.emplace(h.get(), h);
    }
  }
  if (done) Hook::Start(h);
  std::weak_ptr<Node> weak = n;
  return [weak, h]() -> bool {
    int expected = Hook::kPending;
    if (!h->state.compare_exchange_strong(expected, Hook::kStopped)) return false;
    if (auto node = weak.lock()) {
      std::lock_guard lock(node->mu);
      node->hooks.erase(h.get());
    }
    // Done after the mutex is released, as destroying what f captured may run other code.
    h->f = nullptr;
    return true;
  };
}

Case OnDone(const Context& ctx) { return OnEvent(ctx.Done()); }

Error Sleep(const Context& ctx, Duration d, Clock& clock) {
  // Checked before the duration, so a done context gives its error even for a zero sleep.
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return Error();
  Timer t = clock.NewTimer(d);
  if (Select({OnDone(ctx), OnTimer(t)}) == 0) {
    t.Stop();
    return ctx.Err();
  }
  return Error();
}

size_t context_internal::ChildCount(const Context& ctx) {
  const std::shared_ptr<Node>& n = ContextAccess::Get(ctx);
  std::lock_guard lock(n->mu);
  return n->children.size();
}

bool IsTimeout(const Error& err) { return Is(err, ErrTimeout) || Is(err, ErrDeadlineExceeded); }

}  // namespace skiffgate::base
