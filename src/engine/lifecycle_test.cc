/*
 * Tests the engine's connection loop and its choice of a server address, using fakes in place of
 * the network and the host. In the first fixture Run executes on a thread of its own, takes the
 * outcome of each dial from a queue the test fills, and reports back through published statuses,
 * logs and the fake host's counters. The fake clock drives the engine's waits, while real time
 * only bounds how long a test waits for the engine. Outcomes are queued before the engine can dial
 * for them, and a test waits for the reconnecting state before it moves the clock. The second
 * fixture calls the address steps directly on the test's thread with a canned resolver answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/testing/fakes.h"

namespace skiffgate::engine {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using std::chrono::milliseconds;
using std::chrono::seconds;

using DialStep = std::function<base::Result<SessionPtr>()>;

// Takes the tunnel's own addresses as prefixes; the single route range runs from the first IPv4
// address to the last, so a test that cares about routes replaces it.
client::Config Cfg(std::vector<const char*> addrs) {
  client::Config c;
  for (const char* a : addrs) c.Addresses.push_back(MustParsePrefix(a));
  c.Routes = {capsule::RouteRange{MustParseAddr("0.0.0.0"), MustParseAddr("255.255.255.255"), 0}};
  return c;
}

// Run on a task of its own, with a fake clock, a fake host and a scripted dial.
struct LifecycleTest : ::testing::Test {
  base::FakeClock clock;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<base::log::MemoryHandler> logs = std::make_shared<base::log::MemoryHandler>();
  std::shared_ptr<client::Dialer> dialer = std::make_shared<client::Dialer>();
  Engine e;

  std::mutex mu;
  std::deque<DialStep> script;             // guarded by mu
  std::vector<base::AddrPort> dials;        // guarded by mu

  base::Context ctx;
  base::CancelFunc cancel;
  // Room for one value, so the runner can leave Run's result and finish even when the test never
  // collects it.
  base::Chan<base::Error> result{1};
  std::shared_ptr<base::Chan<engine::Status>> statuses;
  std::function<void()> unsubscribe;
  // Uses nearly everything above it, so the destructor joins it before the members go away.
  std::jthread runner;

  LifecycleTest() {
    dialer->Server = "https://192.0.2.1";
    e.Dialer = dialer;
    e.Host = host;
    e.Logger = base::log::Logger(logs);
    e.Clock = &clock;
    e.OtherDevices = [] { return std::vector<std::string>{"tun9"}; };
    // Stands in for the real dial: records the server, then takes one step from the front of the
    // queue. The step runs after the lock is released, so it may take as long as it likes without
    // blocking Then or Dials.
    e.SetDial([this](const base::Context&, const base::AddrPort& server,
                     const Control&) -> base::Result<SessionPtr> {
      DialStep step;
      {
        std::lock_guard lock(mu);
        dials.push_back(server);
        if (!script.empty()) {
          step = std::move(script.front());
          script.pop_front();
        }
      }
      // An empty std::function tests false, so a dial beyond the end of the script is refused.
      // Tests that want endless failures simply queue nothing.
      if (!step) return base::Error::New("dial tcp 192.0.2.1:443: connection refused");
      return step();
    });
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // Subscribed before Start, so the statuses of the first attempt are not missed.
    std::tie(statuses, unsubscribe) = e.Subscribe();
  }
  ~LifecycleTest() override {
    // Cancel comes before the join: an engine waiting on the fake clock would otherwise never
    // wake, and the join would hang. The jthread's own stop request does not help, since the
    // lambda takes no stop token.
    cancel();
    if (runner.joinable()) runner.join();
  }

  void Start() {
    runner = std::jthread([this] { (void)result.TrySend(e.Run(ctx)); });
  }
  // Steps are used in the order they were added, one for each dial. The lock allows adding more
  // while the engine runs.
  void Then(DialStep step) {
    std::lock_guard lock(mu);
    script.push_back(std::move(step));
  }
  // The test and the engine share the returned session, so the test can break it, update it or
  // deliver packets through it after the engine has connected.
  std::shared_ptr<FakeSession> ThenSession(client::Config c,
                                           client::Transport t = client::Transport::kH2) {
    auto s = std::make_shared<FakeSession>(std::move(c), t);
    Then([s] { return SessionPtr(s); });
    return s;
  }
  void ThenError(base::Error err) {
    Then([err]() -> base::Result<SessionPtr> { return err; });
  }
  size_t Dials() {
    std::lock_guard lock(mu);
    return dials.size();
  }

  // The next published status in state s (older ones are skipped).
  engine::Status WaitState(State s) {
    // Statuses read here are consumed, so a second call for the same state needs a new status. The
    // ten seconds restart with each one received. On timeout or a closed channel the test is
    // marked failed and the current status is returned, so the caller still continues.
    for (;;) {
      bool timedOut = false;
      auto st = statuses->RecvUntil(std::chrono::steady_clock::now() + seconds(10), &timedOut);
      if (timedOut || !st) {
        ADD_FAILURE() << "no status " << String(s) << "; now " << String(e.Status().State);
        return e.Status();
      }
      if (st->State == s) return *st;
    }
  }
  // Waits for the reconnecting state; returns the wait the engine chose (and, in *seen, the
  // status that told it).
  base::Duration WaitBackoff(engine::Status* seen = nullptr) {
    auto st = WaitState(State::kReconnecting);
    if (seen != nullptr) *seen = st;
    if (!st.NextRetry) {
      ADD_FAILURE() << "reconnecting without NextRetry";
      return {};
    }
    // The status alone does not prove that the engine has set its timer. Advancing the clock
    // before the timer exists could leave the engine waiting for a moment that never comes.
    EXPECT_TRUE(clock.WaitForTimers(1));
    // The fake clock stands still until the test moves it, so this difference is the whole wait
    // and not what is left of it.
    return std::chrono::duration_cast<base::Duration>(*st.NextRetry - clock.WallNow());
  }
  // Waits for the backoff, checks it lies within [lo, hi] and lets it pass. Returns the status
  // of the wait: once the clock has moved, the engine may already be dialling again.
  engine::Status ExpectBackoff(base::Duration lo, base::Duration hi) {
    engine::Status st;
    base::Duration w = WaitBackoff(&st);
    EXPECT_GE(w, lo);
    EXPECT_LE(w, hi);
    // Moves the clock by exactly the chosen wait, just enough to reach the retry time.
    clock.Advance(w);
    return st;
  }
  // Good for one call in a test, because the runner sends a single result. An error that tests
  // false is the normal outcome of a cancel.
  base::Error RunResult() {
    bool timedOut = false;
    auto r = result.RecvUntil(std::chrono::steady_clock::now() + seconds(10), &timedOut);
    if (timedOut || !r) {
      ADD_FAILURE() << "Run did not return";
      return base::Error::New("Run did not return");
    }
    return *r;
  }
  // Polls about once a millisecond for up to ten real seconds. The condition may run many times,
  // so it must only look and not change anything.
  template <typename F>
  bool Eventually(F f) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (!f()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }
};

// Five refusals in all, but only three in a row end Run: two, then a session that clears the
// count, then three more. With the session that makes six dials.
TEST_F(LifecycleTest, RefusalsCountUntilTheLimitAndASessionResetsThem) {
  const base::Error refusal = client::notVPN(403);
  ThenError(refusal);
  ThenError(refusal);
  auto s1 = ThenSession(Cfg({"10.0.0.2/32"}));
  ThenError(refusal);
  ThenError(refusal);
  ThenError(refusal);
  Start();

  EXPECT_EQ(ExpectBackoff(milliseconds(500), seconds(1)).LastError, refusal.text());
  // The steps double: the first wait lies in 0.5 to 1 s, the second in 1 to 2 s.
  ExpectBackoff(seconds(1), seconds(2));  // a refusal does not reset the backoff

  WaitState(State::kConnected);
  s1->Break(base::ErrEOF);
  // The session was dialled: count and backoff start over.
  EXPECT_EQ(ExpectBackoff(milliseconds(500), seconds(1)).LastError, "session ended: EOF");
  // The waits after the first and second refusals that follow the session. The third refusal has
  // no wait, as it makes Run return.
  ExpectBackoff(seconds(1), seconds(2));
  ExpectBackoff(seconds(2), seconds(4));

  base::Error err = RunResult();
  EXPECT_TRUE(base::Is(err, client::ErrNotVPN));
  auto st = e.Status();
  EXPECT_EQ(st.State, State::kRefused);
  EXPECT_EQ(st.LastError, refusal.text());
  EXPECT_EQ(Dials(), 6u);
  EXPECT_EQ(host->Repairs(), 0u);  // refusals and dialled sessions repair nothing
  EXPECT_EQ(host->Closes(), 1);
}

TEST_F(LifecycleTest, BackoffDoublesUpToTheCeilingAndFailedAttemptsRepair) {
  Start();
  // Each wait lies between half of a step and the full step. The steps are 1, 2, 4, 8 and 16 s;
  // the next would be 32 s but is held at 30 s, which gives 15 to 30 s from then on.
  const std::pair<int, int> bounds[] = {{500, 1000},   {1000, 2000},  {2000, 4000},
                                        {4000, 8000},  {8000, 16000}, {15000, 30000},
                                        {15000, 30000}};
  for (const auto& [lo, hi] : bounds) ExpectBackoff(milliseconds(lo), milliseconds(hi));
  // The seven waits above follow seven failed dials, and the last advance leads to an eighth.
  // Waiting for its backoff makes sure that its repair is counted too, hence the plus one.
  WaitBackoff();
  EXPECT_EQ(host->Repairs(), std::size(bounds) + 1);
  auto attrs = logs->AttrsOf("disconnected; reconnecting");
  EXPECT_THAT(attrs, ::testing::Contains(
                         ::testing::Pair("error", "dial tcp 192.0.2.1:443: connection refused")));
}

TEST_F(LifecycleTest, CancelDuringTheWaitStopsAndKeepsTheLastError) {
  Start();
  WaitBackoff();
  // The clock is not moved, so the cancel alone has to end the wait.
  cancel();
  EXPECT_FALSE(RunResult());
  auto st = e.Status();
  EXPECT_EQ(st.State, State::kStopped);
  EXPECT_EQ(st.LastError, "dial tcp 192.0.2.1:443: connection refused");
  // A stopped engine announces no further attempt, though it still tells why the last one failed.
  EXPECT_FALSE(st.NextRetry);
  EXPECT_EQ(host->Closes(), 1);
}

TEST_F(LifecycleTest, RepairKeepsTheWaitAndRedialEndsIt) {
  Start();
  WaitBackoff();
  // The failed dial has caused a repair already, so the request is measured against this count and
  // not against zero.
  const size_t repairs = host->Repairs();
  e.RepairRoutes();
  ASSERT_TRUE(Eventually([&] { return host->Repairs() == repairs + 1; }));
  EXPECT_EQ(e.Status().State, State::kReconnecting);
  EXPECT_EQ(Dials(), 1u);

  // Queued before Reconnect, since the dial follows at once and an empty script would refuse it.
  auto s = ThenSession(Cfg({"10.0.0.2/32"}));
  e.Reconnect();  // no time passes
  WaitState(State::kConnected);
  EXPECT_EQ(Dials(), 2u);
}

// Follows one engine through three changes: an update that leaves the addresses alone, one that
// replaces them, and a stop. The device counter and the device names tell whether the tunnel
// device was kept or made anew.
TEST_F(LifecycleTest, SessionUpdatesRoutesInPlaceAndRecreatesTheDeviceForNewAddresses) {
  client::Config first = Cfg({"10.0.0.2/32", "10.0.0.1/32"});
  first.DNS.resize(1);
  first.DNS[0].Nameservers.resize(1);
  first.DNS[0].Nameservers[0].IPv4Addresses = {MustParseAddr("10.0.0.53")};
  // The value is a length byte, 2, followed by the two characters h3. The server that carries it
  // is expected in the log with the protocol https.
  first.DNS[0].Nameservers[0].ServiceParameters[1] = {2, 'h', '3'};
  auto s1 = ThenSession(first, client::Transport::kH3);
  Start();
  auto st = WaitState(State::kConnected);
  // A DNS-over-HTTPS server is logged but gives no plain-DNS address.
  EXPECT_TRUE(st.DNS.empty());
  // The log lines follow the status.
  ASSERT_TRUE(Eventually([&] { return !logs->AttrsOf("DNS server offered").empty(); }));
  EXPECT_THAT(logs->AttrsOf("DNS server offered"),
              ::testing::Contains(::testing::Pair("protocol", "https")));
  EXPECT_EQ(st.Transport, "h3");
  EXPECT_EQ(st.Device, "tun0");
  EXPECT_EQ(st.Server.String(), "192.0.2.1:443");
  EXPECT_EQ(st.Interface, "eth0");
  EXPECT_TRUE(st.LastError.empty());
  EXPECT_THAT(logs->AttrsOf("connected"), ::testing::Contains(::testing::Pair("via", "eth0")));

  // The same addresses in another order: routes only.
  client::Config same = Cfg({"10.0.0.1/32", "10.0.0.2/32"});
  same.Routes = {capsule::RouteRange{MustParseAddr("10.0.0.0"), MustParseAddr("10.0.0.255"), 0}};
  s1->Update(same);
  ASSERT_TRUE(Eventually([&] { return e.Status().Routes.size() == 1; }));
  EXPECT_EQ(host->Devices(), 1);
  EXPECT_EQ(e.Status().Routes[0].String(), "10.0.0.0/24");
  EXPECT_EQ(e.Status().State, State::kConnected);

  // A changed address ends the session; the next one brings a new device.
  auto s2 = ThenSession(Cfg({"10.0.0.3/32"}));
  s1->Update(Cfg({"10.0.0.3/32"}));
  base::Duration w = WaitBackoff();
  EXPECT_EQ(e.Status().LastError, "the server changed our addresses");
  EXPECT_TRUE(s1->Closed());
  // The session had connected, so the backoff begins at its first step, at most 1 s.
  EXPECT_LE(w, seconds(1));
  clock.Advance(w);
  st = WaitState(State::kConnected);
  EXPECT_EQ(st.Device, "tun1");
  EXPECT_EQ(host->Devices(), 2);
  EXPECT_FALSE(logs->AttrsOf("addresses changed; recreating the device").empty());

  cancel();
  EXPECT_FALSE(RunResult());
  // What belonged to the session and its device is cleared on stopping, while the server and the
  // interface last used stay readable.
  st = e.Status();
  EXPECT_EQ(st.State, State::kStopped);
  EXPECT_TRUE(st.Device.empty());
  EXPECT_TRUE(st.Addresses.empty());
  EXPECT_TRUE(st.Routes.empty());
  EXPECT_TRUE(st.DNS.empty());
  EXPECT_TRUE(st.Transport.empty());
  EXPECT_EQ(st.Server.String(), "192.0.2.1:443");
  EXPECT_EQ(st.Interface, "eth0");
  EXPECT_TRUE(s2->Closed());
  EXPECT_EQ(host->Closes(), 1);
}

// The clock is never advanced here, so the second dial can only come from Reconnect cutting in,
// not from a backoff running out.
TEST_F(LifecycleTest, ReconnectEndsTheSessionAndDialsAtOnce) {
  auto s1 = ThenSession(Cfg({"10.0.0.2/32"}));
  auto s2 = ThenSession(Cfg({"10.0.0.2/32"}));
  Start();
  WaitState(State::kConnected);
  const size_t repairs = host->Repairs();
  e.RepairRoutes();
  ASSERT_TRUE(Eventually([&] { return host->Repairs() == repairs + 1; }));

  e.Reconnect();
  ASSERT_TRUE(Eventually([&] { return Dials() == 2; }));
  WaitState(State::kConnected);
  EXPECT_TRUE(s1->Closed());
  EXPECT_EQ(host->Devices(), 1);  // the device stayed up
  EXPECT_THAT(logs->Lines(), ::testing::Contains(::testing::HasSubstr(
                                 "msg=\"the network changed; reconnecting now\"")));
}

// A 24-byte IPv4 UDP packet.
std::vector<uint8_t> Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  // Bytes left at zero include the header checksum.
  std::vector<uint8_t> p(24, 0);
  // Version 4 and a header of 5 words, 20 bytes. The total length takes bytes 2 and 3, high byte
  // first, so 24 fits in byte 3. Protocol 17 is UDP, and the two addresses start at bytes 12 and
  // 16.
  p[0] = 0x45;
  p[3] = 24;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  return p;
}

TEST_F(LifecycleTest, PacketsFlowWhileConnectedAndAreDroppedBetweenSessions) {
  auto s1 = ThenSession(Cfg({"10.0.0.2/32"}));
  auto s2 = ThenSession(Cfg({"10.0.0.2/32"}));
  Start();
  WaitState(State::kConnected);
  auto dev = host->Device();
  ASSERT_TRUE(dev);
  const auto ours = Packet({10, 0, 0, 2}, {192, 0, 2, 9});
  dev->Inject(ours);
  ASSERT_TRUE(Eventually([&] { return s1->Sent().size() == 1; }));
  s1->Deliver(Packet({192, 0, 2, 9}, {10, 0, 0, 2}));
  ASSERT_TRUE(Eventually([&] { return dev->Written().size() == 1; }));

  s1->Break(base::ErrEOF);
  // Makes sure the engine has left the first session before the next packets go in; otherwise they
  // might not count as sent between sessions.
  base::Duration w = WaitBackoff();
  dev->Inject(ours);
  dev->Inject(Packet({192, 0, 2, 7}, {192, 0, 2, 9}));
  ASSERT_TRUE(Eventually([&] {
    auto st = e.Stats();
    return st.Drops.Disconnected == 1 && st.Drops.NotOurs == 1;
  }));

  clock.Advance(w);
  WaitState(State::kConnected);
  EXPECT_EQ(host->Device(), dev);  // the same device across sessions
  dev->Inject(ours);
  ASSERT_TRUE(Eventually([&] { return s2->Sent().size() == 1; }));
  auto st = e.Stats();
  // One packet sent in each session. The two dropped between them are counted only in Dropped.
  EXPECT_EQ(st.TxPackets, 2u);
  EXPECT_EQ(st.RxPackets, 1u);
  EXPECT_EQ(st.Dropped, 2u);
}

// Dials go to a, b, c, d and e. The first four answers are followed; the fifth, which names f,
// ends Run, so f appears in the error text but is never dialled or stored as the server.
TEST_F(LifecycleTest, FollowsFourMovesAndRefusesTheFifth) {
  dialer->Server = "https://a.test";
  // Each name gives the same address, so the moves must be told apart by URL: judged by address,
  // the first one would already look like a loop.
  e.Resolve = [](const base::Context&, std::string_view) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{MustParseAddr("192.0.2.1")};
  };
  for (const char* to : {"https://b.test", "https://c.test", "https://d.test", "https://e.test",
                         "https://f.test"}) {
    ThenError(client::MovedError{to}.error());
  }
  Start();
  base::Error err = RunResult();
  EXPECT_TRUE(base::Is(err, ErrTooManyRedirects));
  EXPECT_EQ(err.text(),
            "too many redirects: more than 4 (https://a.test \u2192 https://b.test \u2192 "
            "https://c.test \u2192 https://d.test \u2192 https://e.test \u2192 https://f.test)");
  EXPECT_EQ(Dials(), 5u);
  // Read without a lock, which is sound because the result arrives only after Run has returned.
  EXPECT_EQ(dialer->Server, "https://e.test");
  auto st = e.Status();
  EXPECT_EQ(st.State, State::kStopped);
  EXPECT_EQ(st.LastError, err.text());
  EXPECT_EQ(st.MovedTo, "https://e.test");
  // The expected pair is the first move, from a to b, although later ones followed.
  EXPECT_EQ(logs->AttrsOf("the network moved; connecting to its new server"),
            (std::vector<std::pair<std::string, std::string>>{{"from", "https://a.test"},
                                                              {"to", "https://b.test"}}));
}

// Three moves are below the limit of four, so it is the return to the starting URL that ends Run,
// after the third dial.
TEST_F(LifecycleTest, AMoveBackIsALoop) {
  dialer->Server = "https://192.0.2.1";
  ThenError(client::MovedError{"https://192.0.2.2"}.error());
  // Wrapped in another error on purpose: the move must still be found inside it.
  ThenError(base::Errorf("client: {}", client::MovedError{"https://192.0.2.3"}.error()));
  ThenError(client::MovedError{"https://192.0.2.1"}.error());
  Start();
  base::Error err = RunResult();
  EXPECT_EQ(err.text(),
            "too many redirects: back to https://192.0.2.1 (https://192.0.2.1 \u2192 "
            "https://192.0.2.2 \u2192 https://192.0.2.3)");
  std::lock_guard lock(mu);
  ASSERT_EQ(dials.size(), 3u);
  EXPECT_EQ(dials[1].String(), "192.0.2.2:443");
  EXPECT_EQ(dials[2].String(), "192.0.2.3:443");
}

TEST_F(LifecycleTest, TunnelOnlyStops) {
  const base::Error tunnelOnly =
      base::Errorf("{}: the interface to bind to is the TUN device", ErrTunnelOnly);
  // The failure is set for the address the engine is about to dial. Run gives up before dialling
  // instead of entering the backoff, as no retry is expected to happen.
  host->FailProtect(MustParseAddr("192.0.2.1"), tunnelOnly);
  Start();
  base::Error err = RunResult();
  EXPECT_TRUE(base::Is(err, ErrTunnelOnly));
  EXPECT_EQ(e.Status().State, State::kStopped);
  EXPECT_EQ(e.Status().LastError, tunnelOnly.text());
  EXPECT_EQ(Dials(), 0u);
}

// The target and the lookup, without Run.
struct TargetTest : ::testing::Test {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<client::Dialer> dialer = std::make_shared<client::Dialer>();
  std::shared_ptr<base::log::MemoryHandler> logs = std::make_shared<base::log::MemoryHandler>();
  Engine e;
  // Names passed to the resolver, in order. Run is not involved and the calls are made directly,
  // so no lock is used.
  std::vector<std::string> lookups;
  // Read at the time of each lookup, so a test changes the resolver's behaviour by assigning to it
  // between calls.
  base::Result<std::vector<base::Addr>> answer = std::vector<base::Addr>{};

  TargetTest() {
    e.Dialer = dialer;
    e.Host = host;
    e.Logger = base::log::Logger(logs);
    e.Resolve = [this](const base::Context&, std::string_view name) {
      lookups.emplace_back(name);
      return answer;
    };
  }
  base::Result<base::AddrPort> Target(const char* url) {
    dialer->Server = url;
    return EngineInternals::target(e, base::Background());
  }
};

// The table covers a missing port, which becomes 443; a path, which is ignored; an IPv4 address
// mapped into IPv6, which is unwrapped; 70000, which exceeds the highest port, 65535; and a
// leading zero, which is dropped.
TEST_F(TargetTest, PortsLiteralsAndCandidates) {
  const struct {
    const char* url;
    const char* want;  // address and port, or the error text
  } cases[] = {
      {"https://192.0.2.1", "192.0.2.1:443"},
      {"https://192.0.2.1:8443/corp", "192.0.2.1:8443"},
      {"https://[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"https://[::ffff:192.0.2.5]", "192.0.2.5:443"},
      {"https://192.0.2.1:70000", "server port \"70000\""},
      {"https://192.0.2.1:0443", "192.0.2.1:443"},
  };
  for (const auto& c : cases) {
    auto t = Target(c.url);
    EXPECT_EQ(t.ok() ? t->String() : t.error().text(), c.want) << c.url;
  }
  // Literal addresses must not reach the resolver.
  EXPECT_TRUE(lookups.empty());

  // Names: candidates in the resolver's order; a failed Protect moves on to the next.
  answer = std::vector<base::Addr>{MustParseAddr("::ffff:192.0.2.9"), MustParseAddr("192.0.2.10")};
  // Set for the plain form of the first candidate, which the resolver gives in its mapped form.
  host->FailProtect(MustParseAddr("192.0.2.9"), base::Error::New("no route"));
  auto t = Target("https://vpn.test");
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->String(), "192.0.2.10:443");
  EXPECT_EQ(lookups, std::vector<std::string>{"vpn.test"});

  host->FailProtect(MustParseAddr("192.0.2.10"), base::Error::New("no gateway"));
  t = Target("https://vpn.test");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "no way to reach the server: no gateway");

  auto tunnelOnly = base::Errorf("{}: the interface to bind to is the TUN device", ErrTunnelOnly);
  host->FailProtect(MustParseAddr("2001:db8::7"), tunnelOnly);
  // The second candidate has no failure set and would succeed, so getting an error shows that it
  // was not tried.
  answer = std::vector<base::Addr>{MustParseAddr("2001:db8::7"), MustParseAddr("192.0.2.11")};
  t = Target("https://other.test");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), ErrTunnelOnly));  // at once, without trying the next
}

TEST_F(TargetTest, LookupFallsBackToTheLastAddresses) {
  const base::Error boom = base::Error::New("lookup vpn.test: no such host");
  // Nothing has been resolved yet, so there is no earlier answer to fall back on and the
  // resolver's error comes through, wrapped with the name.
  answer = boom;
  auto r = EngineInternals::lookup(e, "vpn.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "resolving vpn.test: lookup vpn.test: no such host");
  EXPECT_TRUE(base::Is(r.error(), boom));

  // A lookup that succeeds with no addresses counts as a failure too.
  answer = std::vector<base::Addr>{};
  r = EngineInternals::lookup(e, "vpn.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "resolving vpn.test: no addresses");

  // This success is what the next, failing lookup falls back on.
  answer = std::vector<base::Addr>{MustParseAddr("192.0.2.1"), MustParseAddr("2001:db8::1")};
  ASSERT_TRUE(EngineInternals::lookup(e, "vpn.test").ok());
  answer = boom;
  r = EngineInternals::lookup(e, "vpn.test");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_THAT(logs->AttrsOf("looking up the server failed; using its last addresses"),
              ::testing::ElementsAre(::testing::Pair("server", "vpn.test"),
                                     ::testing::Pair("addresses", "[192.0.2.1 2001:db8::1]"),
                                     ::testing::Pair("error", boom.text())));
  // The remembered addresses belong to one name: those of vpn.test do not serve other.test, which
  // has never been resolved.
  EXPECT_FALSE(EngineInternals::lookup(e, "other.test").ok());
}

}  // namespace
}  // namespace skiffgate::engine
