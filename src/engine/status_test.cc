/*
 * Checks the texts, JSON forms and time parsing of the status records, then the engine's live
 * status box. The JSON tests compare whole strings, so member order and omitted members count, and
 * parse the output back to compare the records. The box tests drive the private update step
 * through EngineInternals and take time from a fake clock, so no session, device or real waiting
 * is involved.
 */
#include "engine/status.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/testing/fakes.h"

namespace skiffgate::engine {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;

TEST(StateTest, TextsAndParsing) {
  const struct {
    State s;
    const char* text;
  } cases[] = {
      {State::kDisconnected, "disconnected"}, {State::kConnecting, "connecting"},
      {State::kConnected, "connected"},       {State::kReconnecting, "reconnecting"},
      {State::kRefused, "refused"},           {State::kStopped, "stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.s), c.text);
    auto p = ParseState(c.text);
    ASSERT_TRUE(p.ok()) << c.text;
    EXPECT_EQ(*p, c.s);
  }
  // Values outside the table, negative ones included, must print their number and not index the
  // table.
  EXPECT_EQ(String(static_cast<State>(7)), "state(7)");
  EXPECT_EQ(String(static_cast<State>(-1)), "state(-1)");
  // No trimming, case folding or reading of the "state(2)" form is expected.
  for (const char* bad : {"Connected", "", "connected ", "state(2)"}) {
    auto p = ParseState(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().text(), std::string("unknown state \"") + bad + "\"");
  }
  // The unknown text is quoted with escapes, so a newline in it cannot split the error message.
  EXPECT_EQ(ParseState("a\nb").error().text(), "unknown state \"a\\nb\"");
}

TEST(StatsJSONTest, OmitsZeroDropsAndDirect) {
  Stats s;
  s.RxBytes = 10;
  s.RxPackets = 1;
  s.TxBytes = 20;
  s.TxPackets = 2;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"rx_bytes":10,"rx_packets":1,"tx_bytes":20,"tx_packets":2,"dropped":0})");

  s.Drops.Malformed = 3;
  s.Drops.NotOurs = 1;
  // Set by hand to 3 + 1, because ToJSON writes Dropped as it stands and does not add up the
  // counters.
  s.Dropped = 4;
  s.DirectPackets = 5;
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"rx_bytes":10,"rx_packets":1,"tx_bytes":20,"tx_packets":2,"dropped":4,)"
            R"("drops":{"not_ours":1,"malformed":3},"direct_packets":5})");
  auto back = ParseStats(ToJSON(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);

  // The values follow the declaration order of Drops, so reordering its fields would change which
  // JSON name gets which number.
  Drops all{1, 2, 3, 4, 5};
  EXPECT_EQ(all.Total(), 15u);
  EXPECT_EQ(ToJSON(all).dump(),
            R"({"not_ours":1,"disconnected":2,"session_ending":3,"malformed":4,"device_write":5})");
}

TEST(StatusJSONTest, ZeroRecordAndFullRecord) {
  Status zero;
  // Only state and since remain in an empty record; since shows the zero time, and parsing must
  // turn it back into an unset value.
  EXPECT_EQ(ToJSON(zero).dump(), R"({"state":"disconnected","since":"0001-01-01T00:00:00Z"})");
  auto z = ParseStatus(ToJSON(zero));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, zero);

  Status s;
  s.State = State::kReconnecting;
  // 500 ns past the second must print as ".0000005": leading zeros stay and trailing zeros go.
  // NextRetry below has no fraction and prints none.
  s.Since = base::WallTime(std::chrono::seconds(1704164645) + std::chrono::nanoseconds(500));
  s.Server = base::AddrPort(MustParseAddr("2001:db8::1"), 443);
  s.Interface = "eth0";
  s.Transport = "h3";
  s.Device = "tun0";
  s.Addresses = {MustParsePrefix("10.0.0.2/32")};
  s.Routes = {MustParsePrefix("0.0.0.0/1"), MustParsePrefix("128.0.0.0/1")};
  s.DNS = {MustParseAddr("10.0.0.53")};
  s.LastError = "session ended: EOF";
  s.NextRetry = base::WallTime(std::chrono::seconds(1704164650));
  s.MovedTo = "https://b.example";
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"state":"reconnecting","since":"2024-01-02T03:04:05.0000005Z",)"
            R"("server":"[2001:db8::1]:443","interface":"eth0","transport":"h3",)"
            R"("device":"tun0","addresses":["10.0.0.2/32"],)"
            R"("routes":["0.0.0.0/1","128.0.0.0/1"],"dns":["10.0.0.53"],)"
            R"("last_error":"session ended: EOF","next_retry":"2024-01-02T03:04:10Z",)"
            R"("moved_to":"https://b.example"})");
  auto back = ParseStatus(ToJSON(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(StatusJSONTest, ParseErrors) {
  // One fault each: wrong case, wrong type, unreadable time, missing port, prefix length over 32,
  // a string where a list belongs, and an array in place of the object.
  const char* bad[] = {
      R"({"state":"Connected"})",
      R"({"state":3})",
      R"({"since":"yesterday"})",
      R"({"server":"1.2.3.4"})",
      R"({"addresses":["10.0.0.0/33"]})",
      R"({"dns":"10.0.0.1"})",
      R"([])",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(ParseStatus(json::parse(text)).ok()) << text;
  }
  // A negative counter must fail and not wrap to a huge unsigned number.
  EXPECT_FALSE(ParseStats(json::parse(R"({"rx_bytes":-1})")).ok());
  EXPECT_FALSE(ParseStats(json::parse(R"({"drops":[]})")).ok());
}

TEST(TimeTest, ParsesRFC3339) {
  const struct {
    const char* text;
    int64_t unix_nanos;
  } cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645000000000},
      {"2024-01-02T03:04:05.123456789Z", 1704164645123456789},
      {"2024-01-02T04:04:05.5+01:00", 1704164645500000000},
      {"2024-01-02T02:04:05-01:00", 1704164645000000000},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              c.unix_nanos)
        << c.text;
  }
  // Covers missing parts, month 13, no zone, a dot without digits, trailing text, a space in place
  // of "T", and a day that February never has.
  for (const char* bad : {"", "2024-01-02", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05",
                          "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05Zjunk",
                          "2024-01-02 03:04:05Z", "2024-02-30T03:04:05Z"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

// The status box as the lifecycle uses it.
struct StatusBoxTest : ::testing::Test {
  // Declared before the engine so that it is destroyed after it; the engine keeps only a pointer
  // to this clock.
  base::FakeClock clock;
  Engine e;
  StatusBoxTest() { e.Clock = &clock; }
};

// The first record arrives on subscribing, before any update, and so has no Since yet.
TEST_F(StatusBoxTest, SubscriberSeesCurrentThenOnlyLatest) {
  auto [q, cancel] = e.Subscribe();
  auto first = q->TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, State::kDisconnected);
  EXPECT_FALSE(first->Since);

  EngineInternals::update(e, [](Status& s) { s.State = State::kConnecting; });
  EngineInternals::update(e, [](Status& s) { s.Interface = "eth0"; });
  // Two updates went out without a read, yet one record waits. It carries both changes, since each
  // update sends the whole status.
  EXPECT_EQ(q->Len(), 1u);
  auto latest = q->TryRecv();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->State, State::kConnecting);
  EXPECT_EQ(latest->Interface, "eth0");

  cancel();
  // A second cancel must be harmless.
  cancel();
  EngineInternals::update(e, [](Status& s) { s.State = State::kConnected; });
  // Nothing arrives after cancel, but the channel stays open: an empty receive here does not mean
  // it was closed.
  EXPECT_FALSE(q->TryRecv());
  EXPECT_FALSE(q->Closed());
}

TEST_F(StatusBoxTest, SinceFollowsStateAndNextRetryOnlyWhileReconnecting) {
  EngineInternals::update(e, [](Status& s) { s.State = State::kConnecting; });
  auto since = e.Status().Since;
  ASSERT_TRUE(since);
  EXPECT_EQ(*since, clock.WallNow());

  // Time has to move here; otherwise a wrongly refreshed Since would equal the old one and the
  // check would prove nothing.
  clock.Advance(std::chrono::seconds(5));
  EngineInternals::update(e, [](Status& s) { s.Interface = "eth0"; });
  EXPECT_EQ(e.Status().Since, since);

  // State and NextRetry are set in one callback, because update clears NextRetry whenever the
  // state is not kReconnecting.
  EngineInternals::update(e, [&](Status& s) {
    s.State = State::kReconnecting;
    s.NextRetry = clock.WallNow() + std::chrono::seconds(1);
  });
  EXPECT_EQ(*e.Status().Since, clock.WallNow());
  EXPECT_TRUE(e.Status().NextRetry);

  // The callback leaves NextRetry alone, so its disappearance comes from update itself.
  EngineInternals::update(e, [](Status& s) { s.State = State::kConnecting; });
  EXPECT_FALSE(e.Status().NextRetry);
}

// Clearing the routes inside the engine must not reach a record handed out earlier.
TEST_F(StatusBoxTest, StatusIsADeepCopy) {
  EngineInternals::update(e, [](Status& s) { s.Routes = {MustParsePrefix("10.0.0.0/8")}; });
  auto copy = e.Status();
  EngineInternals::update(e, [](Status& s) { s.Routes.clear(); });
  ASSERT_EQ(copy.Routes.size(), 1u);
  EXPECT_TRUE(e.Status().Routes.empty());
}

}  // namespace
}  // namespace skiffgate::engine
