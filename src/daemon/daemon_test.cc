/*
 * Drives a real Daemon through Handle and Subscribe, over a store in a fresh temporary directory
 * and with fake tunnels in place of engines. A connect reaches the fixture's NewTunnel, which
 * builds a FakeTunnel and files its FakeCore under the tunnel's name. The test then plays the
 * network through that core: it publishes states and routes, or makes Run give up, and checks the
 * replies, events, log records and stored files that follow. Tickers and the delayed shutdown run
 * on a fake clock, so a test advances time itself, while waits for other threads use real time.
 */
#include "daemon/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace skiffgate::daemon {
namespace {

using base::Error;
using engine::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests append further lines to this text, such as a password or a CA entry, so it must end with a
// newline and with the [Server] section still open.
const char kConf[] = "[Server]\nURL = https://h\nClient = c\n";

// The state a test shares with one fake tunnel: the status it publishes and the switch that
// makes its Run give up by itself.
struct FakeCore {
  // Needed because Run publishes from the tunnel's task while the test's own thread sets states
  // and the daemon reads them.
  std::mutex mu;
  engine::Status status;  // guarded by mu
  engine::Stats stats;    // guarded by mu
  // One place is enough: the setters throw out an unread status before they send, so the queue
  // holds the newest one and a slow reader may miss the states between.
  std::shared_ptr<base::Chan<engine::Status>> updates =
      std::make_shared<base::Chan<engine::Status>>(1);
  base::Event started;
  base::Event giveUp;
  base::Event ended;
  std::atomic<int> repairs{0};

  // An empty movedTo leaves an earlier MovedTo in place, so later state changes still carry the
  // moved URL.
  void Set(State s, std::string movedTo = "") {
    engine::Status st;
    {
      std::lock_guard lock(mu);
      status.State = s;
      if (!movedTo.empty()) status.MovedTo = movedTo;
      st = status;
    }
    // Empties the queue first; with its single place still taken, TrySend would drop the new
    // status and keep the old one. The send works on a copy, so mu is not held here.
    updates->TryRecv();
    updates->TrySend(st);
  }
  // Leaves State as it was: a tunnel that is still connecting can already report routes, which is
  // what the conflict test does.
  void SetRoutes(std::vector<base::Prefix> routes, std::string iface) {
    engine::Status st;
    {
      std::lock_guard lock(mu);
      status.Routes = std::move(routes);
      status.Interface = std::move(iface);
      st = status;
    }
    updates->TryRecv();
    updates->TrySend(st);
  }
};

class FakeTunnel final : public Tunnel {
 public:
  explicit FakeTunnel(std::shared_ptr<FakeCore> c) : c_(std::move(c)) {}
  // Publishes kConnecting before it sets started, so a test that has waited for started cannot
  // have its own state overwritten by this first one.
  Error Run(const base::Context& ctx) override {
    c_->Set(State::kConnecting);
    c_->started.Set();
    base::Select({base::OnDone(ctx), base::OnEvent(c_->giveUp)});
    // A tunnel that gives up keeps its last state, for example kRefused; a cancelled one ends as
    // kStopped.
    if (ctx.Err()) c_->Set(State::kStopped);
    c_->ended.Set();
    // giveUp decides the result even when the context was cancelled as well. A default Error means
    // success.
    return c_->giveUp.IsSet() ? Error::New("gave up") : Error();
  }
  engine::Stats Stats() const override {
    std::lock_guard lock(c_->mu);
    return c_->stats;
  }
  engine::Status Status() const override {
    std::lock_guard lock(c_->mu);
    return c_->status;
  }
  // Every caller gets the same queue, so two readers would share out the updates between them.
  // Ending the subscription does nothing, as the core owns the queue.
  std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>> Subscribe()
      override {
    return {c_->updates, [] {}};
  }
  // The counter is atomic because a test reads it without taking mu.
  void RepairRoutes() override { c_->repairs++; }

 private:
  std::shared_ptr<FakeCore> c_;
};

// Gives each test a Daemon of its own, with an empty store, a fake clock and a log kept in memory.
// Public fields that a test adds, such as LAN or Shutdown, must be set before its first request.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/daemon_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = confstore::Store::Open(dir_);
    ASSERT_TRUE(store.ok()) << store.error().text();
    d_ = std::make_shared<Daemon>(*store);
    d_->Logger = base::log::Logger(logs_);
    d_->Clock = &clock_;
    d_->NewTunnel = [this](const conf::Config& c,
                           const base::log::Logger&) -> base::Result<std::unique_ptr<Tunnel>> {
      // Tunnels are also built from threads that a test starts, so built_ and cores_ need the
      // lock.
      std::lock_guard lock(mu_);
      built_.push_back(c.Name);
      auto core = std::make_shared<FakeCore>();
      {
        std::lock_guard clock(core->mu);
        core->status.Device = "tun-" + c.Name;
        // The counter is the length of the name: tunnel "a" reports 1 received byte, the value the
        // stats checks expect.
        core->stats.RxBytes = c.Name.size();
      }
      // A reconnect replaces the entry, so a test that still needs the old run's core must fetch
      // it beforehand.
      cores_[c.Name] = core;
      return std::unique_ptr<Tunnel>(std::make_unique<FakeTunnel>(core));
    };
  }
  void TearDown() override {
    // The destructor waits for running tunnels, which must happen while the store's directory and
    // the fixture are still there: NewTunnel uses mu_, built_ and cores_, which are declared after
    // d_ and would be destroyed before it.
    d_.reset();
    std::filesystem::remove_all(dir_);
  }

  base::Result<json> Call(std::string_view method, std::optional<json> params = std::nullopt) {
    ipc::Peer peer;
    // These two numbers come back in the expected "configuration stored" log line.
    peer.PID = 77;
    peer.UID = 501;
    return d_->Handle(base::Background(), peer, method, params);
  }
  // A failed ASSERT here leaves this helper but not the calling test, which runs on with the
  // failure recorded.
  void Put(const std::string& name, const std::string& text = kConf) {
    auto r = Call("put", json{{"name", name}, {"text", text}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Returns once Run has begun, so the tunnel is at least in kConnecting. If the request fails,
  // the ASSERT returns before core() can throw for a name that was never built.
  void Connect(const std::string& name) {
    auto r = Call("connect", json{{"name", name}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    core(name)->started.Wait();
  }
  std::shared_ptr<FakeCore> core(const std::string& name) {
    std::lock_guard lock(mu_);
    return cores_.at(name);
  }
  // Compares the whole message, so a change of wording in the daemon shows up here.
  static void ExpectCode(const base::Result<json>& r, std::string_view code, std::string msg) {
    ASSERT_FALSE(r.ok());
    auto e = ipc::AsError(r.error());
    ASSERT_TRUE(e.has_value()) << r.error().text();
    EXPECT_EQ(e->Code, code);
    EXPECT_EQ(e->Message, msg);
  }

  std::string dir_;
  std::shared_ptr<base::log::MemoryHandler> logs_ = std::make_shared<base::log::MemoryHandler>();
  base::FakeClock clock_;
  std::shared_ptr<Daemon> d_;
  std::mutex mu_;
  std::vector<std::string> built_;                              // guarded by mu_
  std::map<std::string, std::shared_ptr<FakeCore>> cores_;      // guarded by mu_
};

TEST_F(DaemonTest, RequestErrors) {
  Put("home");
  Put("work");
  struct Case {
    const char* title;
    const char* method;
    json params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown method", "x", json(), "method", "unknown method \"x\""},
      {"get missing", "get", json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"get bad name", "get", json{{"name", "../etc"}}, "invalid",
       confstore::ErrInvalidName.text()},
      {"put bad name", "put", json{{"name", "a/b"}, {"text", kConf}}, "invalid",
       confstore::ErrInvalidName.text()},
      {"put too large", "put", json{{"name", "big"}, {"text", std::string(65537, '#')}},
       "invalid", "the configuration is larger than 65536 bytes"},
      {"put CA file", "put", json{{"name", "ca"}, {"text", std::string(kConf) + "CA = /x.pem\n"}},
       "invalid", "CA files cannot be set over the control socket; use CAData"},
      {"put parse error", "put",
       json{{"name", "p"}, {"text", "[Server]\nURL = https://h\n[Bogus]\n"}}, "invalid",
       "line 3: unknown section [Bogus]"},
      {"put create over existing", "put",
       json{{"name", "home"}, {"text", kConf}, {"create", true}}, "exists",
       "a tunnel with this name exists: home"},
      {"params of wrong type", "connect", json{{"name", 5}}, "invalid", ""},
      {"shutdown without action", "shutdown", json(), "invalid",
       "this daemon cannot be stopped this way"},
      {"connect missing", "connect", json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
      {"rename onto taken", "rename", json{{"name", "work"}, {"new_name", "home"}}, "exists",
       "a tunnel with this name exists: home"},
      {"delete missing", "delete", json{{"name", "nope"}}, "notfound", "no such tunnel: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A null json stands for a request sent without parameters.
    auto r = Call(c.method, c.params.is_null() ? std::nullopt : std::optional<json>(c.params));
    ASSERT_FALSE(r.ok());
    auto e = ipc::AsError(r.error());
    ASSERT_TRUE(e.has_value()) << r.error().text();
    if (!c.code.empty()) {
      EXPECT_EQ(e->Code, c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(e->Message, c.message);
    }
  }
  // An unknown parameter does not make hello fail, whereas shutdown refuses one.
  auto hello = Call("hello", json{{"anything", 1}});
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(ipc::Dump(*hello), R"({"version":4})");
  // Nothing was stored by the failed puts.
  auto l = Call("list");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(ipc::Dump(*l), R"([{"name":"home"},{"name":"work"}])");
}

TEST_F(DaemonTest, PutKeepsPasswordAndGetHidesIt) {
  Put("home", std::string(kConf) + "Password = s3cret\n");
  // A text without a password keeps the stored one; the client never sees it.
  Put("home", "[Server]\nURL = https://other\nClient = c\n");
  auto g = Call("get", json{{"name", "home"}});
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ((*g)["name"], "home");
  EXPECT_EQ((*g)["has_password"], true);
  std::string text = (*g)["text"];
  EXPECT_THAT(text, HasSubstr("https://other"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
  // Reads the store directly, since the reply to "get" leaves the password out.
  auto stored = d_->Store.Load("home");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Password, "s3cret");
  EXPECT_THAT(logs_->Lines(), ::testing::Contains(
                                  "level=INFO msg=\"configuration stored\" pid=77 uid=501 "
                                  "tunnel=home create=false"));

  // Exactly the size limit is parsed.
  std::string big = kConf;
  // The 2 accounts for the "#" and the newline: the base text has 36 bytes, so 36 + 1 + 65498 + 1
  // = 65536.
  big += "#" + std::string(65536 - big.size() - 2, 'x') + "\n";
  ASSERT_EQ(big.size(), 65536u);
  Put("big", big);
}

TEST_F(DaemonTest, ConnectStatusAndDisconnect) {
  Put("a");
  Put("b");
  Connect("a");
  Connect("b");
  // Both tunnels are still in kConnecting; the daemon answers "busy" for a running tunnel, whether
  // or not its link is up.
  ExpectCode(Call("connect", json{{"name", "a"}}), "busy", "a is connected");
  ExpectCode(Call("delete", json{{"name", "a"}}), "busy", "a is connected; disconnect first");
  ExpectCode(Call("rename", json{{"name", "b"}, {"new_name", "c"}}), "busy",
             "b is connected; disconnect first");

  auto st = Call("status");
  ASSERT_TRUE(st.ok());
  auto s = ipc::ParseStatus(*st);
  ASSERT_TRUE(s.ok()) << s.error().text();
  // The top level describes the tunnel connected last, while Active lists all of them in
  // connection order.
  EXPECT_EQ(s->Tunnel, "b");
  ASSERT_EQ(s->Active.size(), 2u);
  EXPECT_EQ(s->Active[0].Tunnel, "a");
  EXPECT_EQ(s->Active[1].Tunnel, "b");
  EXPECT_TRUE(s->Active[0].Active.empty());
  auto stats = Call("stats");
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["rx_bytes"], 1);  // b's counters

  auto l = Call("list");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(ipc::Dump(*l), R"([{"name":"a","active":true},{"name":"b","active":true}])");

  // A name that is not running: success, nothing happens.
  ASSERT_TRUE(Call("disconnect", json{{"name", "zzz"}}).ok());
  EXPECT_TRUE(d_->isActive("a"));

  // The reply comes after the tunnel has ended, so the checks below need no waiting.
  ASSERT_TRUE(Call("disconnect", json{{"name", "b"}}).ok());
  EXPECT_FALSE(d_->isActive("b"));
  EXPECT_EQ(core("a")->repairs, 1);  // the remaining tunnel repairs its routes
  ASSERT_TRUE(Call("disconnect", json{{"name", ""}}).ok());
  EXPECT_FALSE(d_->isActive("a"));

  // The last tunnel's final status stays visible until the next connect.
  s = ipc::ParseStatus(*Call("status"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Tunnel, "a");
  EXPECT_EQ(s->Engine.State, State::kStopped);
  EXPECT_TRUE(s->Active.empty());
  Connect("b");
  s = ipc::ParseStatus(*Call("status"));
  EXPECT_EQ(s->Tunnel, "b");
  EXPECT_EQ(s->Active.size(), 1u);

  // The same request was "busy" while a was running; now it succeeds, although b is still
  // connected.
  ASSERT_TRUE(Call("delete", json{{"name", "a"}}).ok());
}

// A refused tunnel whose run has not ended does not make connect answer "busy": the request blocks
// until the old run is over and then builds a new tunnel.
TEST_F(DaemonTest, ReconnectAfterRefusedWaitsForOldRun) {
  Put("a");
  Connect("a");
  auto old = core("a");
  old->Set(State::kRefused);

  std::atomic<bool> done{false};
  std::thread t([&] {
    auto r = Call("connect", json{{"name", "a"}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    done = true;
  });
  // Gives a wrong early build time to show. If the thread is slow to start, the checks below still
  // pass, so the pause cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(built_.size(), 1u);  // the new tunnel is not built while the old one runs
  }
  // Lets the old Run return its "gave up" error, which releases the waiting connect and is logged
  // as the reason the tunnel stopped.
  old->giveUp.Set();
  t.join();
  EXPECT_TRUE(done);
  EXPECT_NE(core("a"), old);
  EXPECT_TRUE(d_->isActive("a"));
  EXPECT_THAT(logs_->Lines(),
              ::testing::Contains("level=ERROR msg=\"tunnel stopped\" tunnel=a error=\"gave up\""));
}

TEST_F(DaemonTest, MovedURLIsSavedOnce) {
  Put("a");
  Connect("a");
  core("a")->Set(State::kReconnecting, "https://moved.example");
  // The watcher saves the URL; wait for the log line that follows the save.
  for (int i = 0; i < 5000; i++) {
    // Polls for up to about five seconds of real time, because the save happens on the daemon's
    // watcher task.
    if (!logs_->AttrsOf("the network moved: its configuration now has the new URL").empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(logs_->AttrsOf("the network moved: its configuration now has the new URL"),
              ElementsAre(std::pair<std::string, std::string>("tunnel", "a"),
                          std::pair<std::string, std::string>("from", "https://h"),
                          std::pair<std::string, std::string>("to", "https://moved.example")));
  auto c = d_->Store.Load("a");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->URL, "https://moved.example");
}

// Collects the events of one subscription on a task of its own.
struct Events {
  // TrySend never blocks the daemon's event loop; the capacity is far above what one test
  // produces.
  base::Chan<std::pair<std::string, json>> ch{1024};
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::thread t;

  // Subscribe holds its thread until the context ends, hence the separate one. The Daemon must
  // outlive this object.
  void Start(Daemon& d) {
    t = std::thread([this, &d] {
      d.Subscribe(ctx.first, [this](std::string_view name, const json& data) {
        return ch.TrySend({std::string(name), data});
      });
    });
  }
  // The next event with this name; fails on a "stats" event when that is not what is asked for.
  json Next(std::string_view name, const std::function<bool(const json&)>& want = nullptr) {
    for (;;) {
      bool timedOut = false;
      // The limit is ten seconds of real time for each event received, independent of the fake
      // clock.
      auto e = ch.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &timedOut);
      if (!e) {
        ADD_FAILURE() << "no " << name << " event";
        return json();
      }
      if (name != "stats" && e->first == "stats") ADD_FAILURE() << "unexpected stats event";
      if (e->first == name && (!want || want(e->second))) return e->second;
    }
  }
  ~Events() {
    // Cancel first: without it Subscribe would not return and the join would hang.
    ctx.second();
    if (t.joinable()) t.join();
  }
};

TEST_F(DaemonTest, SubscribeStatsOnlyWhileConnected) {
  Put("a");
  Events ev;
  ev.Start(*d_);
  // Receiving an event proves that the subscription is in place before the tunnel connects.
  ev.Next("tunnels");
  ASSERT_TRUE(clock_.WaitForTimers(1));

  Connect("a");
  auto connected = [](const json& j) { return j.value("state", "") == "connected"; };
  core("a")->Set(State::kConnected);
  ev.Next("state", connected);
  // The ticker must be waiting on the fake clock before time is advanced, or the step could pass
  // it by.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // One second is a full period, because StatsInterval is left at 0.
  clock_.Advance(std::chrono::seconds(1));
  json stats = ev.Next("stats");
  EXPECT_EQ(stats["rx_bytes"], 1);

  core("a")->Set(State::kReconnecting);
  // Waits until the subscriber has seen the tunnel leave the connected state; a tick after that
  // must send no counters.
  ev.Next("state", [](const json& j) { return j.value("state", "") == "reconnecting"; });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(1));
  // The tick, if pending, is taken before the tunnels signal: no stats event comes first.
  d_->changedTunnels();
  ev.Next("tunnels");

  core("a")->Set(State::kConnected);
  ev.Next("state", connected);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(std::chrono::seconds(1));
  ev.Next("stats");
}

TEST_F(DaemonTest, SubscribeToAConnectedTunnelGetsItsCountersAtOnce) {
  Put("a");
  Connect("a");
  core("a")->Set(State::kConnected);
  Events ev;
  ev.Start(*d_);
  // Next reports a stats event it meets while looking for another, so this also checks that the
  // state comes before the counters.
  ev.Next("state", [](const json& j) { return j.value("state", "") == "connected"; });
  // No tick has passed: the counters come with the first state.
  json stats = ev.Next("stats");
  EXPECT_EQ(stats["rx_bytes"], 1);
}

TEST_F(DaemonTest, StatusCarriesRouteConflicts) {
  d_->LAN = [](const std::string& iface) {
    if (iface == "en0") return std::vector<base::Prefix>{base::MustParsePrefix("192.168.1.0/24")};
    return std::vector<base::Prefix>{};
  };
  auto P = [](const char* p) { return base::MustParsePrefix(p); };
  Put("a");
  Put("b");
  Events ev;
  ev.Start(*d_);
  Connect("a");
  core("a")->SetRoutes({P("10.0.0.0/8"), P("192.168.0.0/16")}, "en0");
  json st = ev.Next("state", [](const json& j) { return j.contains("conflicts"); });
  EXPECT_EQ(ipc::Dump(st["conflicts"]),
            R"([{"route":"192.168.0.0/16","other":"192.168.1.0/24","interface":"en0"}])");

  // A second tunnel over a's routes: both see the overlap, each from its own side.
  Connect("b");
  core("b")->SetRoutes({P("10.1.0.0/16")}, "");
  // Both conditions are needed: a status of b can arrive before its routes are known, and earlier
  // ones with conflicts belong to a.
  st = ev.Next("state", [](const json& j) {
    return j.value("tunnel", "") == "b" && j.contains("conflicts");
  });
  EXPECT_EQ(ipc::Dump(st["conflicts"]),
            R"([{"route":"10.1.0.0/16","with":"a","other":"10.0.0.0/8"}])");
  ASSERT_EQ(st["active"].size(), 2u);
  EXPECT_EQ(ipc::Dump(st["active"][0]["conflicts"]),
            R"([{"route":"10.0.0.0/8","with":"b","other":"10.1.0.0/16"},)"
            R"({"route":"192.168.0.0/16","other":"192.168.1.0/24","interface":"en0"}])");

  // b ends: only a's local conflict is left. Each conflict was logged once, on appearance.
  ASSERT_TRUE(Call("disconnect", json{{"name", "b"}}).ok());
  auto s = ipc::ParseStatus(*Call("status"));
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->Conflicts.size(), 1u);
  EXPECT_EQ(s->Conflicts[0].Interface, "en0");
  int overlaps = 0, local = 0;
  for (const auto& r : logs_->Records()) {
    if (r.message == "routes overlap another tunnel's") overlaps++;
    if (r.message == "a route overlaps the local network") local++;
  }
  // One record for each side of the overlap. The local conflict stays at one, although the routes
  // were checked again when b came and went.
  EXPECT_EQ(overlaps, 2);
  EXPECT_EQ(local, 1);
}

TEST_F(DaemonTest, ShutdownAnswersFirstAndStopsLater) {
  std::atomic<int> stopped{0};
  d_->Shutdown = [&] { stopped++; };
  Put("a");
  Connect("a");
  // The refused request must leave the tunnel running and schedule no stop.
  ExpectCode(Call("shutdown", json{{"x", 1}}), "invalid", "parameters: json: unknown field \"x\"");
  ASSERT_TRUE(Call("shutdown").ok());
  EXPECT_FALSE(d_->isActive("a"));
  EXPECT_EQ(stopped, 0);
  // The stop is due 200 ms after the request: 199 ms is too early, and one more triggers it.
  clock_.Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(stopped, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(stopped, 1);
}

TEST_F(DaemonTest, RunAutoconnectsAndStopsEverything) {
  Put("gone");
  Put("a");
  ASSERT_FALSE(d_->Store.SetAutoconnect("gone", true));
  ASSERT_FALSE(d_->Store.SetAutoconnect("a", true));
  // A marked tunnel whose configuration went away: its autoconnect fails alone.
  std::filesystem::remove(dir_ + "/gone.conf");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The thread gets its own copy of the context. Run must return no error even though one
  // autoconnect failed.
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(d_->Run(ctx)); });
  for (int i = 0; i < 5000 && !d_->isActive("a"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(d_->isActive("a"));
  auto l = Call("list");
  EXPECT_EQ(ipc::Dump(*l), R"([{"name":"a","active":true,"autoconnect":true}])");
  cancel();
  t.join();
  EXPECT_FALSE(d_->isActive("a"));
  // Run has returned by now, so the tunnel must have finished, not merely been told to stop.
  EXPECT_TRUE(core("a")->ended.IsSet());
  EXPECT_THAT(logs_->AttrsOf("autoconnect"),
              ElementsAre(std::pair<std::string, std::string>("tunnel", "gone")));
  bool goneLogged = false;
  for (const auto& line : logs_->Lines()) {
    // Compares just the start of the line, because the error text follows it.
    if (line.starts_with("level=ERROR msg=autoconnect tunnel=gone")) goneLogged = true;
  }
  EXPECT_TRUE(goneLogged);
}

}  // namespace
}  // namespace skiffgate::daemon
