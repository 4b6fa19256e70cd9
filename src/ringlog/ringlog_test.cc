/*
 * These tests drive the ring as the daemon would, through a Logger over Ring::Handler, and read it
 * back with Since, Last and subscriber queues. Most checks compare sequence numbers against an
 * inclusive range, since a lost, repeated or misplaced record shows up there at once. The JSON
 * tests compare exact text, which depends on the time zone, so a global environment sets it to UTC
 * before any test runs.
 */
#include "ringlog/ringlog.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/netip.h"

namespace skiffgate::ringlog {
namespace {

namespace log = base::log;
using namespace std::chrono_literals;

// A fixed time: 2024-01-02T03:04:05.5Z.
const log::TimePoint kT = log::TimePoint(std::chrono::seconds(1704164645) + 500ms);

// ToJSON writes times with the local offset, so the expected "Z" holds only in UTC. The tzset call
// is needed because localtime_r need not notice a changed TZ by itself.
class UTC : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// Registered during static initialization, ahead of the test run. The framework takes ownership of
// the object and deletes it.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTC);

std::vector<uint64_t> seqs(const std::vector<RecordPtr>& rs) {
  std::vector<uint64_t> out;
  for (const auto& r : rs) out.push_back(r->Seq);
  return out;
}

// Both ends are included; from > to gives an empty list, which the tests write as range(1, 0).
std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; i++) out.push_back(i);
  return out;
}

TEST(RingTest, KeepsExactlyTheNewestRecordsInOrder) {
  // The counts lie around the point where the buffer fills: one short, exactly full, one over, and
  // more than twice round. Sizes 1 and 3 wrap several times.
  struct Case {
    size_t size;
    uint64_t added;
  } cases[] = {{2000, 0}, {2000, 1}, {2000, 1999}, {2000, 2000}, {2000, 2001}, {2000, 4500},
               {1, 3}, {3, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << ", added " << c.added);
    auto ring = Ring::New(c.size);
    log::Logger logger(ring->Handler(nullptr));
    for (uint64_t i = 1; i <= c.added; i++) logger.Info("m", log::Uint64("i", i));
    // The first number still stored: with size 2000 and 4500 added it is 2501; with size 3 and 7
    // added it is 5.
    uint64_t first = c.added > c.size ? c.added - c.size + 1 : 1;
    std::vector<RecordPtr> all = ring->Since(0);
    EXPECT_EQ(seqs(all), range(first, c.added));
    // The logged counter must equal the number the ring gave, which shows that each slot holds the
    // right content as well as the right number.
    for (const auto& r : all) EXPECT_EQ(r->Attrs.at("i"), std::to_string(r->Seq));
    EXPECT_TRUE(ring->Since(c.added).empty());
    // When nothing was added, c.added - 1 wraps to the largest uint64_t, and no record is numbered
    // above that.
    EXPECT_EQ(seqs(ring->Since(c.added - 1)), c.added ? range(c.added, c.added) : range(1, 0));
    EXPECT_EQ(ring->Last(), c.added);
  }
}

// A value with its own log form, like the tunnel configuration.
struct Secretive {
  // Returns a group, so logging the value under "conf" must yield "conf.name" and
  // "conf.password_set" instead of a single text.
  log::Value LogValue() const {
    return log::GroupValue({log::String("name", "home"), log::Bool("password_set", true)});
  }
};

TEST(RingTest, FlattensAttributes) {
  auto addr = base::ParseAddr("2001:db8::1");
  // Must stop the test on failure, since the table below dereferences addr.
  ASSERT_TRUE(addr.ok());
  // A group without a key adds no prefix to its members, and an attribute with neither key nor
  // value disappears, while one with a key and an empty text stays. The number
  // 18446744073709551615 is the largest uint64_t and would turn negative if it passed through a
  // signed type.
  struct Case {
    const char* title;
    std::vector<log::Attr> handler;  // attached with WithAttrs
    std::vector<log::Attr> record;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"nothing", {}, {}, {}},
      {"group", {}, {log::Group("g", log::Int("a", 7), log::Bool("b", true))},
       {{"g.a", "7"}, {"g.b", "true"}}},
      {"group without key", {}, {log::Group("", log::Int("a", 7), log::Bool("b", true))},
       {{"a", "7"}, {"b", "true"}}},
      {"empty key and value", {}, {log::Attr{}}, {}},
      {"record wins over handler", {log::String("tunnel", "a")}, {log::String("tunnel", "b")},
       {{"tunnel", "b"}}},
      {"handler attributes alone", {log::String("tunnel", "t"), log::Int("pid", 42)}, {},
       {{"tunnel", "t"}, {"pid", "42"}}},
      {"values",
       {},
       {log::Time("t", kT), log::Duration("d", 3723500ms), log::Duration("ms", 1500us),
        log::Float64("f", 0.1), log::Float64("big", 1e21), log::Uint64("u", 18446744073709551615u),
        log::Int("neg", -3), log::Err(base::Error::New("m")), log::Any("addr", *addr),
        log::Any("conf", Secretive{}), log::String("empty", "")},
       {{"t", "2024-01-02T03:04:05.5Z"}, {"d", "1h2m3.5s"}, {"ms", "1.5ms"}, {"f", "0.1"},
        {"big", "1e+21"}, {"u", "18446744073709551615"}, {"neg", "-3"}, {"error", "m"},
        {"addr", "2001:db8::1"}, {"conf.name", "home"}, {"conf.password_set", "true"},
        {"empty", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto ring = Ring::New(10);
    log::Logger logger(ring->Handler(nullptr));
    // Skipped for an empty list, so those cases run on the handler exactly as Ring::Handler made
    // it.
    if (!c.handler.empty()) logger = logger.With(c.handler);
    logger.LogAttrs(log::Level::Warn, "msg", c.record);
    auto rs = ring->Since(0);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0]->Attrs, c.want);
    EXPECT_EQ(rs[0]->Level, log::Level::Warn);
    // The member must be absent, not an empty object, when there are no attributes.
    EXPECT_EQ(ToJSON(*rs[0]).contains("attrs"), !c.want.empty());
  }
}

TEST(RingTest, PassesTheRecordOnUnflattened) {
  auto ring = Ring::New(10);
  auto mem = std::make_shared<log::MemoryHandler>(log::Level::Info);
  log::Logger logger = log::Logger(ring->Handler(mem)).With(log::String("tunnel", "t"));
  // The ring's handler has no level of its own here: the answer comes from mem, which starts at
  // Info.
  EXPECT_FALSE(logger.Enabled(log::Level::Debug));
  logger.Debug("hidden");
  logger.Info("tunnel stopped", log::Err(base::Error::New("m")),
              log::Group("g", log::Int("a", 1)));
  // "tunnel=t" shows that attributes given to With also reach the next handler, ahead of the
  // record's own.
  EXPECT_EQ(mem->Lines(),
            (std::vector<std::string>{"level=INFO msg=\"tunnel stopped\" tunnel=t error=m g.a=1"}));
  auto rs = ring->Since(0);
  ASSERT_EQ(rs.size(), 1u);
  // Number 1 shows that the hidden debug record used up no number.
  EXPECT_EQ(rs[0]->Seq, 1u);
  EXPECT_EQ(rs[0]->Msg, "tunnel stopped");
  EXPECT_EQ(rs[0]->Attrs, (std::map<std::string, std::string>{
                              {"tunnel", "t"}, {"error", "m"}, {"g.a", "1"}}));

  // Without a next handler: info and above.
  auto alone = Ring::New(1)->Handler(nullptr);
  // The pointer returned by New was a temporary, so the handler alone now keeps this ring alive.
  EXPECT_FALSE(alone->Enabled(log::Level::Debug));
  EXPECT_TRUE(alone->Enabled(log::Level::Info));
  // With a verbose next handler the debug records land in the ring too.
  auto verbose = ring->Handler(std::make_shared<log::MemoryHandler>(log::Level::Debug));
  EXPECT_TRUE(verbose->Enabled(log::Level::Debug));
}

TEST(RingTest, SlowSubscribersLoseRecordsWithoutBlocking) {
  auto ring = Ring::New(2000);
  log::Logger logger(ring->Handler(nullptr));
  // Takes number 1 before anyone subscribes, so neither queue may ever show it.
  logger.Info("before");
  Subscription slow = ring->Subscribe();
  Subscription fast = ring->Subscribe();
  std::vector<uint64_t> fastSeen;
  for (int i = 0; i < 600; i++) {
    logger.Info("m");
    while (auto r = fast.queue->TryRecv()) fastSeen.push_back((*r)->Seq);
  }
  // The 600 records of the loop are numbers 2 to 601. This reader empties its queue after each one
  // and so loses none, although the other queue is full for most of the loop.
  EXPECT_EQ(fastSeen, range(2, 601));
  std::vector<uint64_t> slowSeen;
  while (auto r = slow.queue->TryRecv()) slowSeen.push_back((*r)->Seq);
  // The queue keeps the first 256 records, 2 to 257, and drops the newer ones rather than pushing
  // out the old.
  EXPECT_EQ(slowSeen, range(2, 257));
  // Once it has caught up it receives again.
  logger.Info("again");
  auto r = slow.queue->TryRecv();
  ASSERT_TRUE(r.has_value());
  // The jump from 257 to 602 is how a reader can tell that it lost records.
  EXPECT_EQ((*r)->Seq, 602u);

  slow.cancel();
  slow.cancel();
  logger.Info("after cancel");
  bool closed = false;
  // TryRecv returns nothing for an empty queue as well, so the flag is needed to tell that this
  // one was closed.
  EXPECT_FALSE(slow.queue->TryRecv(&closed).has_value());
  EXPECT_TRUE(closed);
  // Records 602 and 603, "again" and "after cancel": cancelling one subscriber leaves the other's
  // queue alone.
  EXPECT_EQ(fast.queue->Len(), 2u);
  fast.cancel();
}

TEST(RingTest, ConcurrentLoggersAndReaders) {
  constexpr int kThreads = 4, kEach = 500;
  // The size equals the 4 * 500 records logged, so nothing is overwritten and Since(0) must return
  // all of them.
  auto ring = Ring::New(2000);
  Subscription sub = ring->Subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop changes it while the threads run. Each thread makes
    // its own handler, and they share only the ring.
    threads.emplace_back([&, t] {
      log::Logger logger = log::Logger(ring->Handler(nullptr)).With(log::Int("t", t));
      for (int i = 0; i < kEach; i++) logger.Info("m");
    });
  }
  std::thread reader([&] {
    // The results are ignored: this thread is here to read while others write. Last and Since lock
    // separately, so records may be added between the two calls.
    for (int i = 0; i < 50; i++) (void)ring->Since(ring->Last() / 2);
  });
  for (auto& t : threads) t.join();
  reader.join();
  EXPECT_EQ(seqs(ring->Since(0)), range(1, kThreads * kEach));
  std::vector<uint64_t> got;
  while (auto r = sub.queue->TryRecv()) got.push_back((*r)->Seq);
  ASSERT_EQ(got.size(), kSubscriberQueue);
  // Nobody reads this queue during the run, so it holds the first 256 records. They are in order
  // because numbering and sending happen under the same lock.
  EXPECT_EQ(got, range(1, kSubscriberQueue));
  sub.cancel();
}

TEST(RecordTest, JSONBothWays) {
  Record r{7, kT, log::Level::Error, "tunnel stopped", {{"tunnel", "t"}, {"error", "m \"q\""}}};
  // "error" comes before "tunnel" although it was given second, because Attrs is a map sorted by
  // key.
  EXPECT_EQ(ToJSON(r).dump(),
            R"({"seq":7,"time":"2024-01-02T03:04:05.5Z","level":"ERROR","msg":"tunnel stopped",)"
            R"("attrs":{"error":"m \"q\"","tunnel":"t"}})");
  auto back = ParseRecord(ToJSON(r));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);

  // Half a second plus 123456789 ns gives the fraction .623456789, which uses all nine digits.
  Record bare{1, kT + 123456789ns, log::Level::Debug, "x", {}};
  EXPECT_EQ(ToJSON(bare).dump(),
            R"({"seq":1,"time":"2024-01-02T03:04:05.623456789Z","level":"DEBUG","msg":"x"})");
  EXPECT_EQ(*ParseRecord(ToJSON(bare)), bare);

  // Another zone's offset reads as the same instant.
  auto other = ParseRecord(nlohmann::ordered_json::parse(
      R"({"seq":2,"time":"2024-01-02T05:34:05.5+02:30","level":"WARN","msg":"m","extra":1})"));
  ASSERT_TRUE(other.ok()) << other.error().text();
  // 05:34:05.5 less 2:30 is 03:04:05.5 UTC, which is kT. The unknown member "extra" must not cause
  // an error.
  EXPECT_EQ(other->Time, kT);
  EXPECT_EQ(other->Level, log::Level::Warn);

  // Each text but the first has one bad member. Among the times, the first has a space for "T",
  // the second a day that February never has, the third a point without digits, and the last no
  // zone, which leaves it at 19 characters.
  const char* bad[] = {
      R"([])",
      R"({"seq":-1})",
      R"({"seq":"1"})",
      R"({"time":"2024-01-02 03:04:05Z"})",
      R"({"time":"2024-02-30T03:04:05Z"})",
      R"({"time":"2024-01-02T03:04:05.Z"})",
      R"({"time":"2024-01-02T03:04:05"})",
      R"({"level":"LOUD"})",
      R"({"msg":5})",
      R"({"attrs":{"a":1}})",
      R"({"attrs":[]})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseRecord(nlohmann::ordered_json::parse(b)).ok());
  }
}

}  // namespace
}  // namespace skiffgate::ringlog
