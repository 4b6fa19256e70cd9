#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/io.h"

namespace skiffgate::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done().IsSet());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  Context def;
  EXPECT_FALSE(def.Err());
}

TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(grandchild.Done().IsSet());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  cancel_parent();  // harmless
  EXPECT_TRUE(sibling.Done().IsSet());
  EXPECT_EQ(sibling.Err().text(), "context canceled");

  // A child of a done parent is done at birth, with the parent's error.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(Is(late.Err(), ErrCanceled));
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(ContextTest, DeadlineFollowsTheInjectedClock) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithTimeout(Background(), 10s, clock);
  auto [tighter, cancel_tighter] = WithTimeout(parent, 2s, clock);
  auto [looser, cancel_looser] = WithTimeout(parent, 1h, clock);
  EXPECT_EQ(parent.Deadline(), clock.Now() + 10s);
  EXPECT_EQ(tighter.Deadline(), clock.Now() + 2s);
  EXPECT_EQ(looser.Deadline(), parent.Deadline());  // the parent's earlier deadline stays

  clock.Advance(2s - 1ns);
  EXPECT_FALSE(tighter.Err());
  clock.Advance(1ns);
  EXPECT_TRUE(Is(tighter.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(tighter.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(tighter.Err()));
  EXPECT_FALSE(parent.Err());

  clock.Advance(8s);
  EXPECT_TRUE(Is(parent.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(looser.Err(), ErrDeadlineExceeded));  // children get the parent's reason

  // A deadline already past ends the context at once.
  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - 1s, clock);
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  cancel_parent();
  cancel_tighter();
  cancel_looser();
  cancel_past();
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));  // cancel after the deadline keeps the reason
}

TEST(ContextTest, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  {
    auto [ctx, cancel] = WithTimeout(Background(), 1s, clock);
    EXPECT_EQ(clock.ArmedTimers(), 1u);
    cancel();
    EXPECT_EQ(clock.ArmedTimers(), 0u);
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
  }
  {
    // Dropping every handle also disarms it.
    auto pair = WithTimeout(Background(), 1s, clock);
    EXPECT_EQ(clock.ArmedTimers(), 1u);
  }
  EXPECT_EQ(clock.ArmedTimers(), 0u);
}

// Children that are cancelled or dropped leave their parent, so a long-lived parent does not
// collect them; a dropped child lets go of what its hooks hold.
TEST(ContextTest, FinishedChildrenAreDetached) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::weak_ptr<int> probe_ref;
  {
    auto [child, cancel] = WithCancel(parent);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    EXPECT_EQ(context_internal::ChildCount(parent), 1u);
    EXPECT_EQ(context_internal::ChildCount(child), 1u);
    cancel();
    EXPECT_EQ(context_internal::ChildCount(parent), 0u);
    EXPECT_EQ(context_internal::ChildCount(child), 0u);
  }
  {
    auto [child, cancel] = WithTimeout(parent, 1h);
    auto probe = std::make_shared<int>(1);
    probe_ref = probe;
    AfterFunc(child, [probe] {});
    EXPECT_EQ(context_internal::ChildCount(parent), 1u);
  }
  EXPECT_EQ(context_internal::ChildCount(parent), 0u);
  EXPECT_TRUE(probe_ref.expired());
  cancel_parent();
}

TEST(ContextTest, AfterFuncRunsOnceOnItsOwnThread) {
  auto [ctx, cancel] = WithCancel(Background());
  // Hooks run on detached threads that may still be inside Set when Wait returns: the events
  // they set are shared, so that the test's end does not pull them from under the hook.
  auto ran = std::make_shared<Event>();
  std::atomic<int> runs{0};
  std::thread::id where;
  StopFunc stop = AfterFunc(ctx, [&, ran] {
    where = std::this_thread::get_id();
    runs++;
    ran->Set();
  });
  cancel();
  ran->Wait();
  EXPECT_NE(where, std::this_thread::get_id());
  EXPECT_FALSE(stop());  // it has started: too late to stop
  cancel();
  EXPECT_EQ(runs.load(), 1);

  // On a context that is already done it runs at once.
  auto ran_late = std::make_shared<Event>();
  StopFunc stop_late = AfterFunc(ctx, [ran_late] { ran_late->Set(); });
  ran_late->Wait();
  EXPECT_FALSE(stop_late());
}

TEST(ContextTest, StoppedAfterFuncNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  StopFunc stop = AfterFunc(ctx, [&] { runs++; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());  // already stopped
  // A second hook shows when hooks have run.
  auto other = std::make_shared<Event>();
  AfterFunc(ctx, [other] { other->Set(); });
  cancel();
  other->Wait();
  EXPECT_EQ(runs.load(), 0);

  // On the background context nothing ever runs; stop still reports the first stop.
  StopFunc never = AfterFunc(Background(), [&] { runs++; });
  EXPECT_TRUE(never());
  EXPECT_FALSE(never());
}

// Stop racing cancel: exactly one of "stop returned true" and "the hook ran" happens.
TEST(ContextTest, StopRacingCancelDecidesOnce) {
  for (int i = 0; i < 100; i++) {
    auto [ctx, cancel] = WithCancel(Background());
    auto ran = std::make_shared<Event>();
    StopFunc stop = AfterFunc(ctx, [ran] { ran->Set(); });
    std::jthread canceller([c = cancel] { c(); });
    bool stopped = stop();
    canceller.join();
    if (stopped) {
      EXPECT_FALSE(ran->WaitUntil(std::chrono::steady_clock::now() + 1ms));
    } else {
      ran->Wait();
    }
  }
}

TEST(ContextTest, SleepEndsWithTheContext) {
  FakeClock clock;
  EXPECT_FALSE(Sleep(Background(), 0s, clock));

  std::optional<Error> slept;
  std::jthread sleeper([&] { slept = Sleep(Background(), 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(5s);
  sleeper.join();
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);

  auto [ctx, cancel] = WithCancel(Background());
  slept.reset();
  std::jthread sleeper2([&, c = ctx] { slept = Sleep(c, 5s, clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper2.join();
  ASSERT_TRUE(slept.has_value());
  EXPECT_TRUE(Is(*slept, ErrCanceled));
  EXPECT_EQ(clock.ArmedTimers(), 0u);  // the sleep's timer was stopped
}

TEST(ContextTest, SelectOnDoneWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  Signal never;
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_EQ(Select({OnSignal(never), OnDone(ctx)}), 1);
  EXPECT_TRUE(IsTimeout(Errorf("read: {}", ErrTimeout)));
  EXPECT_FALSE(IsTimeout(ErrCanceled));
}

}  // namespace
}  // namespace skiffgate::base
