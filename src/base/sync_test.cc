#include "base/sync.h"
#include "base/testing/helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace skiffgate::base {
namespace {

using namespace std::chrono_literals;

TEST(EventTest, SetWakesEveryWaiterAndStaysSet) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitUntil(Past()));
  std::atomic<int> woke{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      e.Wait();
      woke++;
    });
  }
  e.Set();
  e.Set();  // harmless
  waiters.clear();  // joins
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(e.IsSet());
  // An event case only looks: it is ready again and again.
  EXPECT_EQ(Select({OnEvent(e)}), 0);
  EXPECT_EQ(Select({OnEvent(e)}, Past()), 0);
}

TEST(SignalTest, RaisesCoalesceAndAreConsumedOnce) {
  Signal s;
  EXPECT_FALSE(s.TryWait());
  s.Raise();
  s.Raise();
  EXPECT_TRUE(s.Pending());
  EXPECT_TRUE(s.TryWait());
  EXPECT_FALSE(s.TryWait());  // two raises, one pending
  EXPECT_FALSE(s.WaitUntil(Past()));

  s.Raise();
  EXPECT_EQ(Select({OnSignal(s)}, Past()), 0);
  EXPECT_EQ(Select({OnSignal(s)}, Past()), kSelectTimeout);  // the case consumed it
}

// Many tasks select on one signal: every raise is taken by exactly one of them, and a raise
// made while nobody waits is not lost.
TEST(SignalTest, EachRaiseWakesExactlyOneSelector) {
  Signal s;
  Event stop;
  std::atomic<int> taken{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 4; i++) {
    tasks.emplace_back([&] {
      for (;;) {
        if (Select({OnEvent(stop), OnSignal(s)}) == 0) return;
        taken++;
      }
    });
  }
  const TimePoint give_up = std::chrono::steady_clock::now() + 20s;
  auto until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };
  for (int i = 0; i < 200; i++) {
    s.Raise();
    until([&] { return !s.Pending(); });
  }
  // Each raise was consumed before the next was made, so each one counts once.
  until([&] { return taken.load() >= 200; });
  stop.Set();
  tasks.clear();
  EXPECT_EQ(taken.load(), 200);
}

TEST(ChanTest, BoundedQueueInOrder) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: dropped, never blocks
  EXPECT_EQ(ch.Len(), 2u);
  bool closed = true;
  EXPECT_EQ(ch.TryRecv(&closed), 1);
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_FALSE(closed);  // empty, but not closed
  bool timed_out = false;
  EXPECT_EQ(ch.RecvUntil(Past(), &timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::unique_ptr<std::string>> ch(4);
  ASSERT_TRUE(ch.Send(std::make_unique<std::string>("a")));
  ASSERT_TRUE(ch.Send(std::make_unique<std::string>("b")));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(std::make_unique<std::string>("late")));
  EXPECT_FALSE(ch.TrySend(std::make_unique<std::string>("late")));

  auto a = ch.Recv();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(**a, "a");
  bool closed = true;
  auto b = ch.TryRecv(&closed);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(**b, "b");
  EXPECT_FALSE(closed);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChanTest, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Chan<int> empty(1);
  std::optional<bool> sent;
  std::optional<std::optional<int>> got;
  {
    std::jthread sender([&] { sent = full.Send(1); });
    std::jthread receiver([&] { got = empty.Recv(); });
    full.Close();
    empty.Close();
  }
  EXPECT_EQ(sent, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(full.Recv(), 0);  // what was queued before the close is still delivered
}

// A producer and a consumer through a small channel: nothing lost, nothing duplicated, order
// kept, and the blocking Send gives back-pressure.
TEST(ChanTest, ProducerConsumerKeepsEveryItemInOrder) {
  Chan<int> ch(3);
  constexpr int kN = 2000;
  std::jthread producer([&] {
    for (int i = 0; i < kN; i++) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int want = 0;
  while (auto v = ch.Recv()) {
    ASSERT_EQ(*v, want);
    want++;
  }
  EXPECT_EQ(want, kN);
}

TEST(SelectTest, FirstReadyCaseInOrderWins) {
  Event e;
  Signal s;
  Chan<int> ch(1);
  std::optional<int> got;
  e.Set();
  s.Raise();
  ASSERT_TRUE(ch.TrySend(7));
  EXPECT_EQ(Select({OnSignal(s), OnEvent(e), OnRecv(ch, got)}), 0);
  EXPECT_FALSE(s.Pending());  // consumed by the case that won
  EXPECT_EQ(Select({OnRecv(ch, got), OnEvent(e)}), 0);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ch.Len(), 0u);
  // Cases that did not win took nothing.
  s.Raise();
  EXPECT_EQ(Select({OnEvent(e), OnSignal(s)}), 0);
  EXPECT_TRUE(s.Pending());
}

TEST(SelectTest, DeadlineAndEmptyPoll) {
  Event e;
  Signal s;
  EXPECT_EQ(Select({OnEvent(e), OnSignal(s)}, Past()), kSelectTimeout);
  EXPECT_EQ(Select({OnEvent(e)}, std::chrono::steady_clock::now() + 2ms), kSelectTimeout);
  EXPECT_EQ(Select(std::span<const Case>(), Past()), kSelectTimeout);
}

TEST(SelectTest, SendCaseQueuesOrReportsClose) {
  Chan<std::string> ch(1);
  Event stop;
  std::string v = "x";
  bool sent = false;
  EXPECT_EQ(Select({OnEvent(stop), OnSend(ch, v, &sent)}), 1);
  EXPECT_TRUE(sent);
  // Full: the send case waits; the deadline wins and the value stays with the caller.
  std::string w = "y";
  EXPECT_EQ(Select({OnSend(ch, w, &sent)}, Past()), kSelectTimeout);
  EXPECT_EQ(w, "y");
  ch.Close();
  EXPECT_EQ(Select({OnSend(ch, w, &sent)}), 0);
  EXPECT_FALSE(sent);
  EXPECT_EQ(w, "y");
}

// A Select blocked on several cases wakes for whichever becomes ready, from another thread.
TEST(SelectTest, WakesForEachKindOfCase) {
  struct Kind {
    const char* name;
    int want;
  };
  for (Kind k : {Kind{"event", 0}, Kind{"signal", 1}, Kind{"recv", 2}, Kind{"send room", 3},
                 Kind{"timer", 4}}) {
    SCOPED_TRACE(k.name);
    FakeClock clock;
    Event e;
    Signal s;
    Chan<int> in(1);
    Chan<int> out(1);
    ASSERT_TRUE(out.TrySend(0));  // full until someone receives
    Timer t = clock.NewTimer(1s);
    std::optional<int> got;
    int v = 1;
    bool sent = false;
    int idx = -2;
    std::jthread waiter([&] {
      idx = Select({OnEvent(e), OnSignal(s), OnRecv(in, got), OnSend(out, v, &sent), OnTimer(t)});
    });
    switch (k.want) {
      case 0: e.Set(); break;
      case 1: s.Raise(); break;
      case 2: ASSERT_TRUE(in.TrySend(5)); break;
      case 3: ASSERT_EQ(out.TryRecv(), 0); break;
      case 4: clock.Advance(1s); break;
    }
    waiter.join();
    EXPECT_EQ(idx, k.want);
    if (k.want == 2) {
      EXPECT_EQ(got, 5);
    }
    if (k.want == 3) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(out.TryRecv(), 1);
    }
  }
}

}  // namespace
}  // namespace skiffgate::base
