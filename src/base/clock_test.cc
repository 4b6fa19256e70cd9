#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "base/testing/helpers.h"

namespace skiffgate::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, FiresDueTimersInDeadlineOrderAtTheirDeadlines) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<std::pair<std::string, Duration>> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.emplace_back(name, clock.Now() - start); };
  };
  clock.AfterFunc(30ms, record("c"));
  clock.AfterFunc(10ms, record("a"));
  clock.AfterFunc(10ms, record("b"));  // same deadline: in the order armed
  clock.AfterFunc(50ms, record("late"));
  EXPECT_EQ(clock.ArmedTimers(), 4u);

  clock.Advance(9ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(31ms);
  std::vector<std::pair<std::string, Duration>> want = {{"a", 10ms}, {"b", 10ms}, {"c", 30ms}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Now() - start, 40ms);
  EXPECT_EQ(clock.ArmedTimers(), 1u);

  EXPECT_TRUE(clock.AdvanceToNext());
  EXPECT_EQ(fired.back(), std::make_pair(std::string("late"), Duration(50ms)));
  EXPECT_FALSE(clock.AdvanceToNext());
}

TEST(FakeClockTest, TimerArmedByAFiringTimerFiresInTheSameAdvance) {
  FakeClock clock;
  const TimePoint start = clock.Now();
  std::vector<Duration> at;
  clock.AfterFunc(10ms, [&] {
    at.push_back(clock.Now() - start);
    clock.AfterFunc(5ms, [&] { at.push_back(clock.Now() - start); });
  });
  clock.Advance(20ms);
  EXPECT_EQ(at, (std::vector<Duration>{10ms, 15ms}));
}

TEST(FakeClockTest, WallTimeMovesWithTheClock) {
  FakeClock clock;
  WallTime w = clock.WallNow();
  EXPECT_EQ(std::chrono::system_clock::to_time_t(w), 1704164645);  // 2024-01-02T03:04:05Z
  clock.Advance(90s);
  EXPECT_EQ(clock.WallNow() - w, 90s);
}

TEST(TimerTest, StopAndResetNeverLeaveAStaleTick) {
  FakeClock clock;
  Timer t = clock.NewTimer(10ms);
  EXPECT_TRUE(t.Active());
  EXPECT_FALSE(t.TryWait());

  // Stopped before firing: true, and it never fires.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(1s);
  EXPECT_FALSE(t.TryWait());

  // Fired but not consumed: Stop reports false and drops the tick.
  EXPECT_FALSE(t.Reset(10ms));
  clock.Advance(10ms);
  EXPECT_FALSE(t.Active());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.TryWait());
  EXPECT_EQ(Select({OnTimer(t)}, Past()), kSelectTimeout);

  // Reset of a pending tick drops it and fires again later, once.
  EXPECT_FALSE(t.Reset(10ms));
  clock.Advance(10ms);
  EXPECT_FALSE(t.Reset(20ms));
  EXPECT_FALSE(t.TryWait());
  clock.Advance(19ms);
  EXPECT_FALSE(t.TryWait());
  clock.Advance(1ms);
  EXPECT_EQ(Select({OnTimer(t)}, Past()), 0);
  EXPECT_FALSE(t.TryWait());

  // Reset of an armed timer moves it.
  t.Reset(10ms);
  EXPECT_TRUE(t.Reset(30ms));
  clock.Advance(10ms);
  EXPECT_FALSE(t.TryWait());
  clock.Advance(20ms);
  EXPECT_TRUE(t.TryWait());
}

TEST(TimerTest, StoppedAfterFuncDoesNotRun) {
  FakeClock clock;
  int runs = 0;
  Timer t = clock.AfterFunc(5ms, [&] { runs++; });
  EXPECT_TRUE(t.Stop());
  clock.Advance(10ms);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(t.Reset(5ms));
  clock.Advance(5ms);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t.TryWait());  // a function timer never ticks
}

TEST(TimerTest, EmptyTimerNeverFires) {
  Timer t;
  EXPECT_FALSE(t.valid());
  EXPECT_FALSE(t.Stop());
  EXPECT_FALSE(t.Reset(1ms));
  EXPECT_FALSE(t.TryWait());
  EXPECT_EQ(Select({OnTimer(t)}, std::chrono::steady_clock::now() + 1ms), kSelectTimeout);
}

// A task waiting on a fake timer: the test syncs with it through WaitForTimers, then advances.
TEST(FakeClockTest, WaitForTimersSyncsWithAWaitingTask) {
  FakeClock clock;
  std::atomic<bool> done{false};
  std::jthread task([&] {
    Timer t = clock.NewTimer(1h);
    t.Wait();
    done = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_FALSE(done.load());
  clock.Advance(1h);
  task.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(clock.WaitForTimers(1, 1ms));
}

TEST(RealClockTest, TimersFireAndStoppedOnesDoNot) {
  Clock& clock = RealClock();
  std::atomic<int> stopped_runs{0};
  Timer stopped = clock.AfterFunc(2ms, [&] { stopped_runs++; });
  ASSERT_TRUE(stopped.Stop());
  Event ran;
  clock.AfterFunc(1ms, [&] { ran.Set(); });
  Timer later = clock.NewTimer(10ms);
  later.Wait();  // the timer thread fires in deadline order: past the stopped timer's time
  EXPECT_TRUE(ran.IsSet());
  EXPECT_EQ(stopped_runs.load(), 0);
  EXPECT_GE(clock.Now(), later.When());
}

}  // namespace
}  // namespace skiffgate::base
