/*
 * Runs the model on a thread of its own against a real daemon, a scripted control server or a
 * stubbed dial function, and checks the state, the reports and the requests that result. The
 * fixture records the change bits and the error text of each report, so a test can also look for
 * an error that a later one has replaced. Tests on the fake clock first wait until the model has
 * armed a timer and then move time, which makes delays of many seconds exact and quick. State
 * arrives asynchronously, so it is polled with Eventually before it is compared.
 */
#include "gui/model/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "gui/model/testing/daemon.h"

namespace skiffgate::gui::model {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Greeter;
using testing::ScriptServer;
using testing::TestDaemon;
using json = ipc::json;

// The word "secret" is what the Get check searches for, so it must appear nowhere else in this
// text.
const char kConf[] = "[Server]\nURL = https://vpn.example\nClient = alice\nPassword = secret\n";

// A log record in the JSON form used both by the "logs" answer and by "log" events. The time
// follows from the number: record 3 is stamped 1700000003 s, so a higher number is also a later
// time.
json LogRecord(uint64_t seq, const std::string& msg) {
  ringlog::Record r;
  r.Seq = seq;
  r.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + seq));
  r.Msg = msg;
  return ringlog::ToJSON(r);
}

// A model under test, its task and what it reported.
class ModelTest : public ::testing::Test {
 protected:
  // The task uses the model, the clock and the recording vectors, so it has to be joined before
  // the fixture's members are destroyed. Destroying a thread that is still joinable would also end
  // the process.
  void TearDown() override { Stop(); }

  // Starts Run; with fake set, on the fake clock.
  void Start(const std::string& addr, bool fake = true) {
    // The settings are filled in before the thread exists, because Run reads them without a lock.
    m_.Addr = addr;
    if (fake) m_.Clock = &clock_;
    // Runs on the model's task. Reading State here does not deadlock because the model reports
    // without holding its own lock; the fixture's lock is taken only afterwards, so the two are
    // not nested.
    m_.OnChange = [this](Change bits) {
      std::string err = m_.State().Err;
      std::lock_guard lock(mu_);
      bits_.push_back(bits);
      errs_.push_back(err);
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { m_.Run(ctx); });
  }
  // Cancelling comes first: Run returns only when its context ends, so a join before that would
  // block forever. A second call finds nothing to join.
  void Stop() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  std::vector<Change> Bits() {
    std::lock_guard lock(mu_);
    return bits_;
  }
  // Searches the whole history rather than the current state, since an error may be replaced
  // before a polling test sees it.
  bool Reported(const std::string& err) {
    std::lock_guard lock(mu_);
    return std::find(errs_.begin(), errs_.end(), err) != errs_.end();
  }
  bool Is(Conn c) { return m_.State().Conn == c; }

  base::FakeClock clock_;
  Model m_;
  std::thread run_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<Change> bits_;        // guarded by mu_
  std::vector<std::string> errs_;   // guarded by mu_: Err at each report
};

TEST_F(ModelTest, AgainstTheDaemon) {
  TestDaemon d;
  ASSERT_TRUE(d.ok());
  // Uses the real clock, as nothing in this test would advance the fake one.
  Start(d.Socket(), false);
  // Being online is not enough here: the tunnel list comes with a later event, and the checks
  // below dereference it.
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kOnline) && m_.State().Tunnels.has_value(); }));
  // The fetched log is reported together with the connection, as one report of 1 | 16 = 17.
  EXPECT_EQ(Bits().front(), kChangeConn | kChangeLog);
  EXPECT_EQ(m_.State().Err, "");

  ASSERT_TRUE(m_.Put("home", kConf, true).ok());
  // With create set, an existing name is an error and not a replacement.
  base::Error exists = m_.Put("home", kConf, true);
  ASSERT_TRUE(ipc::IsCode(exists, ipc::kExists)) << exists.text();
  EXPECT_EQ(Message(exists), ipc::AsError(exists)->Message);
  EXPECT_EQ(Message(base::Error::New("plain")), "plain");

  auto got = m_.Get("home");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->HasPassword);
  EXPECT_EQ(got->Text.find("secret"), std::string::npos);

  ASSERT_TRUE(m_.SetAutoconnect("home", true).ok());
  // The answer to a request does not change the model's state; the daemon's event does, so the new
  // flag may show up a little later.
  ASSERT_TRUE(Eventually([&] {
    auto t = m_.State().Tunnels;
    return t && t->size() == 1 && (*t)[0].Autoconnect;
  }));

  ASSERT_TRUE(m_.Connect("home").ok());
  ASSERT_TRUE(Eventually([&] {
    // One copy for the whole condition, so that the status and the list are compared as they stood
    // at the same moment.
    auto s = m_.State();
    return s.Status.Tunnel == "home" && s.Status.Engine.State == engine::State::kConnected &&
           s.Tunnels && (*s.Tunnels)[0].Active;
  }));
  // The daemon's own log lines arrive as events after the initial fetch.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : m_.Logs()) {
      if (r.Msg == "connect requested") return true;
    }
    return false;
  }));
  auto logs = m_.Logs();
  // Strictly rising numbers show that the fetched records and the events were joined without
  // duplicates or reordering.
  for (size_t i = 1; i < logs.size(); i++) EXPECT_GT(logs[i].Seq, logs[i - 1].Seq);

  ASSERT_TRUE(m_.Disconnect("home").ok());
  // The list can be dereferenced without a check because the model keeps the last one once it has
  // arrived.
  ASSERT_TRUE(Eventually([&] { return !(*m_.State().Tunnels)[0].Active; }));
  ASSERT_TRUE(m_.Rename("home", "away").ok());
  EXPECT_TRUE(ipc::IsCode(m_.Delete("home"), ipc::kNotFound));
  ASSERT_TRUE(m_.Delete("away").ok());
  ASSERT_TRUE(Eventually([&] { return m_.State().Tunnels->empty(); }));

  ASSERT_TRUE(m_.Shutdown().ok());
  EXPECT_TRUE(Eventually([&] { return d.Shutdowns() == 1; }));
}

TEST_F(ModelTest, DeniedByTheDaemon) {
  TestDaemon d([](const ipc::Peer&) { return false; });
  ASSERT_TRUE(d.ok());
  Start(d.Socket());
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kDenied); }));
  EXPECT_EQ(m_.State().Err, "denied: not allowed to control the skiffgate daemon");
  // An answer: no waiting at all, even on a clock that never moves.
  auto waited = std::async(std::launch::async, [&] { m_.WaitAnswered(1h); });
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

// Every dial fails at once, so the fake clock's readings at each attempt give the re-dial delays
// exactly.
TEST_F(ModelTest, RedialDelaysAndStartRateLimit) {
  std::mutex mu;
  std::vector<base::TimePoint> dials, starts;
  // The attempt's number goes into the error text, which lets the loop below wait for the report
  // of that very attempt.
  m_.Dial = [&](const base::Context&, std::string_view) -> base::Result<std::shared_ptr<ipc::Client>> {
    std::lock_guard lock(mu);
    dials.push_back(clock_.Now());
    return base::Error::New("dial " + std::to_string(dials.size()));
  };
  m_.Start = [&] {
    std::lock_guard lock(mu);
    starts.push_back(clock_.Now());
    return base::Error::New("no service manager");
  };
  Start("/nonexistent/ctl.sock");
  const base::TimePoint t0 = clock_.Now();
  // Attempts at 0, 0.5, 1.5, 3.5, 7.5, 12.5, 17.5, 22.5, 27.5 and 32.5 s.
  for (int i = 1; i <= 10; i++) {
    // Reported after the dial's own deadline is gone: the armed timer is the re-dial delay.
    ASSERT_TRUE(Eventually([&] { return Reported("dial " + std::to_string(i)); })) << i;
    // Without this wait the clock could be advanced before the delay is armed, and there would be
    // no timer to advance to.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // The tenth delay is left running, so that Retry has something to cut short at the end.
    if (i < 10) {
      ASSERT_TRUE(clock_.AdvanceToNext());
    }
  }
  std::vector<base::Duration> delays;
  {
    std::lock_guard lock(mu);
    for (size_t i = 1; i < dials.size(); i++) delays.push_back(dials[i] - dials[i - 1]);
    // The least time between starts is 30 s. The attempt at 27.5 s is too early for a second one,
    // so it falls to the next, at 32.5 s.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], t0);
    EXPECT_EQ(starts[1] - t0, 32500ms);
  }
  // The delay doubles from 500 ms up to 4 s; the next doubling would give 8 s and is capped at 5
  // s.
  EXPECT_EQ(delays, (std::vector<base::Duration>{500ms, 1s, 2s, 4s, 5s, 5s, 5s, 5s, 5s}));
  EXPECT_TRUE(Reported("the Skiffgate service could not be started: no service manager"));
  EXPECT_EQ(m_.State().Conn, Conn::kUnavailable);

  // Retry cuts the delay short.
  m_.Retry();
  // The clock has not moved since the tenth attempt, so an eleventh can only come from Retry.
  EXPECT_TRUE(Eventually([&] { return Reported("dial 11"); }));
}

TEST_F(ModelTest, GreetingWithoutAnswerRestartsTheDaemonOnce) {
  // Connections are accepted and requests read, but no answer is sent, which is the case that
  // calls for a restart and not a start.
  ScriptServer s([](const ipc::Request&) { return std::nullopt; });
  ASSERT_TRUE(s.ok());
  std::atomic<int> restarts{0};
  m_.Restart = [&] {
    restarts++;
    return base::Error();
  };
  Start(s.Path());
  ASSERT_TRUE(Eventually([&] { return s.CountOf("hello") == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // Stops 1 ms short of the default greeting limit of 3 s, so the two steps pin down the limit
  // from both sides.
  clock_.Advance(2999ms);
  EXPECT_TRUE(Is(Conn::kConnecting));
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kUnavailable); }));
  EXPECT_EQ(m_.State().Err, "the Skiffgate service does not answer");
  // A restart that worked dials again at once, without waiting out the delay.
  ASSERT_TRUE(Eventually([&] { return s.CountOf("hello") == 2; }));
  EXPECT_EQ(restarts, 1);

  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(clock_.AdvanceToNext());  // the second greeting times out
  ASSERT_TRUE(clock_.WaitForTimers(1));
  ASSERT_TRUE(clock_.AdvanceToNext());  // the re-dial delay
  ASSERT_TRUE(Eventually([&] { return s.CountOf("hello") == 3; }));
  // The second timeout did not restart the daemon again, which is why the re-dial delay had to be
  // advanced before the third greeting.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(s.CountOf("subscribe"), 0u);
}

TEST_F(ModelTest, OtherProtocolVersions) {
  // One version on each side of 4, as a newer daemon is refused just like an older one.
  for (int64_t version : {3, 5}) {
    ScriptServer s(Greeter(version));
    ASSERT_TRUE(s.ok());
    // A new model per version: state left from the first round could otherwise satisfy the second
    // wait. OnChange stays unset, which the model allows.
    Model m;
    m.Addr = s.Path();
    m.Clock = &clock_;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([&m, ctx = ctx] { m.Run(ctx); });
    EXPECT_TRUE(Eventually([&] { return m.State().Conn == Conn::kIncompatible; })) << version;
    EXPECT_EQ(m.State().Err, "the service speaks protocol " + std::to_string(version) + ", this app 4");
    // The model stops after the greeting and asks nothing more of a daemon whose protocol it does
    // not speak.
    EXPECT_EQ(s.CountOf("logs"), 0u);
    cancel();
    run.join();
  }
}

TEST_F(ModelTest, EventsAndTheEndOfTheConnection) {
  json logs = json::array({LogRecord(1, "one"), LogRecord(2, "two")});
  ScriptServer s(Greeter(4, logs));
  ASSERT_TRUE(s.ok());
  Start(s.Path());
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kOnline); }));
  ASSERT_EQ(m_.Logs().size(), 2u);

  engine::Stats stats;
  // Nonzero, so that the reset caused by the later "reconnecting" status can be told from counters
  // that were never set.
  stats.RxBytes = 1000;
  ipc::Status reconnecting;
  reconnecting.Tunnel = "home";
  reconnecting.Engine.State = engine::State::kReconnecting;
  s.Event("log", LogRecord(2, "two again"));  // overlaps the fetch: dropped
  s.Event("log", LogRecord(3, "three"));
  s.Event("log", LogRecord(1, "late"));       // older: dropped
  s.Event("stats", engine::ToJSON(stats));
  s.Event("state", json{{"state", 7}});       // does not decode: ignored
  s.Event("state", ipc::ToJSON(reconnecting));
  s.Event("weather", json::object());         // unknown: ignored
  // Sent last on purpose: events are handled in order, so its report means that all the earlier
  // ones have been dealt with.
  s.Event("tunnels", json::array({{{"name", "home"}, {"active", true}}}));
  // The state changes before its change is reported: wait for the report.
  ASSERT_TRUE(Eventually([&] {
    std::vector<Change> bits = Bits();
    return m_.State().Tunnels.has_value() && !bits.empty() && bits.back() == kChangeTunnels;
  }));

  // Eight events give four reports after the first one: the two dropped log records, the
  // undecodable state and the unknown event report nothing. The status carries the stats bit too,
  // because leaving "connected" clears the counters.
  EXPECT_EQ(Bits(), (std::vector<Change>{kChangeConn | kChangeLog, kChangeLog, kChangeStats,
                                         kChangeStatus | kChangeStats, kChangeTunnels}));
  std::vector<uint64_t> seqs;
  for (const auto& r : m_.Logs()) seqs.push_back(r.Seq);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
  State st = m_.State();
  EXPECT_EQ(st.Status, reconnecting);
  EXPECT_EQ(st.Stats, engine::Stats{});

  s.CloseAll();
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kUnavailable); }));
  st = m_.State();
  EXPECT_EQ(st.Err, "the connection to the service ended");
  // What the daemon said last stays; Conn tells it is not current.
  EXPECT_EQ(st.Status, reconnecting);
  ASSERT_TRUE(st.Tunnels.has_value());
  EXPECT_EQ(st.Tunnels->size(), 1u);

  // Offline: a request fails at once and sends nothing.
  size_t before = s.Requests().size();
  base::Error err = m_.Connect("home");
  EXPECT_TRUE(base::Is(err, ErrOffline));
  EXPECT_EQ(err.text(), "the Skiffgate service is not available");
  EXPECT_EQ(s.Requests().size(), before);
}

TEST_F(ModelTest, WaitAnsweredWaitsForTheTunnelList) {
  // This script answers the subscription but sends no events by itself, which keeps the model
  // online without a tunnel list.
  ScriptServer s(Greeter(4));
  ASSERT_TRUE(s.ok());
  Start(s.Path());
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kOnline); }));

  // Online without a tunnel list is no answer yet: the wait runs its full second.
  auto waited = std::async(std::launch::async, [&] { m_.WaitAnswered(1s); });
  // Nine polls of 100 ms make 900 ms, still short of the limit; the tenth, after the loop,
  // completes the second.
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(100ms);
    EXPECT_NE(waited.wait_for(1ms), std::future_status::ready) << i;
  }
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(100ms);
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);

  waited = std::async(std::launch::async, [&] { m_.WaitAnswered(1h); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // An empty list counts as an answer as well: what matters is that a list has arrived, not that
  // it has entries.
  s.Event("tunnels", json::array());
  ASSERT_TRUE(Eventually([&] { return m_.State().Tunnels.has_value(); }));
  clock_.Advance(100ms);
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

TEST_F(ModelTest, RequestsOnTheWire) {
  ScriptServer s(Greeter(4));
  ASSERT_TRUE(s.ok());
  Start(s.Path());
  ASSERT_TRUE(Eventually([&] { return Is(Conn::kOnline); }));
  struct Case {
    std::function<base::Error()> op;
    std::string method;
    std::string params;  // "" for none
  };
  // Reduces results of different types to their error, so that all operations fit one table.
  auto err = [](const auto& r) { return r.ok() ? base::Error() : r.error(); };
  // Fields at their default are left out of the request: "create" is sent only when true, and
  // switching on sends no flag while switching off sends "off". LoadRuleFile shares its method
  // with LoadRules and is told apart by "rules".
  const Case cases[] = {
      {[&] { return m_.Connect("home"); }, "connect", R"({"name":"home"})"},
      {[&] { return m_.Disconnect("home"); }, "disconnect", R"({"name":"home"})"},
      {[&] { return m_.Delete("home"); }, "delete", R"({"name":"home"})"},
      {[&] { return m_.Rename("home", "away"); }, "rename", R"({"name":"home","new_name":"away"})"},
      {[&] { return m_.Put("home", "t", true); }, "put", R"({"name":"home","text":"t","create":true})"},
      {[&] { return m_.Put("home", "t", false); }, "put", R"({"name":"home","text":"t"})"},
      {[&] { return m_.SetAutoconnect("home", true); }, "autoconnect", R"({"name":"home"})"},
      {[&] { return m_.SetAutoconnect("home", false); }, "autoconnect", R"({"name":"home","off":true})"},
      {[&] { return err(m_.Get("home")); }, "get", R"({"name":"home"})"},
      {[&] { return m_.Shutdown(); }, "shutdown", ""},
      {[&] { return m_.SetRulesMode("native"); }, "rules.mode", R"({"mode":"native"})"},
      {[&] { return err(m_.Rules("home")); }, "rules.get", R"({"name":"home"})"},
      {[&] { return err(m_.PutRules("home", "all, proxy\n")); }, "rules.put",
       R"({"name":"home","text":"all, proxy\n"})"},
      {[&] { return m_.EnableRules("home", true); }, "rules.enable", R"({"name":"home"})"},
      {[&] { return m_.EnableRules("home", false); }, "rules.enable", R"({"name":"home","off":true})"},
      {[&] { return err(m_.LoadRules("home", "https://l.example/a.txt", "", "direct")); }, "rules.load",
       R"({"name":"home","url":"https://l.example/a.txt","action":"direct"})"},
      {[&] { return err(m_.LoadRuleFile("home", "", "10.0.0.0/8, direct\n")); }, "rules.load",
       R"({"name":"home","text":"10.0.0.0/8, direct\n","rules":true})"},
  };
  for (const Case& c : cases) {
    base::Error e = c.op();
    EXPECT_TRUE(e.ok()) << c.method << ": " << e.text();
    // The server records a request before answering it and the operation returns after the answer,
    // so the last entry belongs to this case.
    ipc::Request last = s.Requests().back();
    EXPECT_EQ(last.Method, c.method);
    // Compares the serialised text, so the order of the keys counts too.
    EXPECT_EQ(last.Params ? ipc::Dump(*last.Params) : "", c.params) << c.method;
  }

  // A request over the daemon's line limit would cost the connection: it is not sent.
  size_t before = s.Requests().size();
  // The text alone fills the limit of 1048576 bytes, and the JSON around it takes the line over.
  auto big = m_.PutRules("home", std::string(ipc::kMaxLine, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "rules.put: the request is larger than 1048576 bytes");
  EXPECT_EQ(s.Requests().size(), before);
  // A request that still succeeds shows that the connection survived the refusal.
  EXPECT_TRUE(m_.Get("home").ok());
}

}  // namespace
}  // namespace skiffgate::gui::model
