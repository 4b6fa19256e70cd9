// The rules methods of the daemon: the store's rules through the control protocol, rules given
// to real engines (on a host with native support, never run) when they connect and again when
// the rules or the mode change, and lists downloaded from a TLS server on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/daemon.h"
#include "rules/testing/tls_server.h"

namespace skiffgate::daemon {
namespace {

using base::Error;
using ::testing::Contains;
using ::testing::HasSubstr;

const char kConf[] = "[Server]\nURL = https://h\nClient = c\n";

// A host that offers native rules and is never asked for anything else: the engines here do not
// run.
class NativeHost final : public engine::Host, public engine::NativeRuler {
 public:
  Error Close() override { return {}; }
  base::Result<tun::DevicePtr> Configure(const base::Context&, const engine::Settings&) override {
    return Error::New("not here");
  }
  base::Result<Protected> Protect(const base::Context&, const base::Addr&) override {
    return Error::New("not here");
  }
  Error ApplyRules(std::string_view, std::shared_ptr<const rules::Set>,
                   const std::vector<base::Addr>&) override {
    return {};
  }
  void ClearRules(std::string_view) override {}
  bool NativeSupported() override { return true; }
};

// A tunnel whose engine is real (the daemon gives it its rules) but whose run only waits.
class EngineBacked final : public Tunnel {
 public:
  explicit EngineBacked(std::unique_ptr<engine::Engine> e) : e_(std::move(e)) {}
  Error Run(const base::Context& ctx) override {
    ctx.Done().Wait();
    return {};
  }
  engine::Stats Stats() const override { return {}; }
  engine::Status Status() const override { return e_->Status(); }
  std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>> Subscribe()
      override {
    return e_->Subscribe();
  }
  engine::Engine* AsEngine() override { return e_.get(); }

 private:
  std::unique_ptr<engine::Engine> e_;
};

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/daemon_rules_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = confstore::Store::Open(dir_);
    ASSERT_TRUE(store.ok()) << store.error().text();
    d_ = std::make_shared<Daemon>(*store);
    d_->Logger = base::log::Logger(logs_);
    d_->Clock = &clock_;
    d_->NewTunnel = [this](const conf::Config& c,
                           const base::log::Logger&) -> base::Result<std::unique_ptr<Tunnel>> {
      auto e = std::make_unique<engine::Engine>();
      e->Host = std::make_shared<NativeHost>();
      e->NoServerRoutes = c.NoServerRoutes;
      std::lock_guard lock(mu_);
      engines_[c.Name] = e.get();
      return std::unique_ptr<Tunnel>(std::make_unique<EngineBacked>(std::move(e)));
    };
  }
  void TearDown() override {
    d_.reset();
    std::filesystem::remove_all(dir_);
  }

  base::Result<json> Call(std::string_view method, std::optional<json> params = std::nullopt) {
    ipc::Peer peer;
    peer.PID = 77;
    peer.UID = 501;
    return d_->Handle(base::Background(), peer, method, params);
  }
  void MustCall(std::string_view method, json params) {
    auto r = Call(method, params);
    ASSERT_TRUE(r.ok()) << method << ": " << r.error().text();
  }
  void Put(const std::string& name, const std::string& text = kConf) {
    MustCall("put", json{{"name", name}, {"text", text}});
  }
  // A tunnel with rules, turned on.
  void PutRules(const std::string& name, const std::string& rules) {
    Put(name);
    MustCall("rules.put", json{{"name", name}, {"text", rules}});
    MustCall("rules.enable", json{{"name", name}});
  }
  // The rule set a running tunnel's engine holds and whether it holds it in native mode.
  std::pair<std::shared_ptr<const rules::Set>, bool> EngineRules(const std::string& name) {
    std::lock_guard lock(mu_);
    return engines_.at(name)->Rules();
  }
  std::string RuleFile(const std::string& name, bool on = true) {
    std::ifstream f(dir_ + "/" + name + (on ? ".rule" : ".rule.disabled"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void ExpectCode(const base::Result<json>& r, std::string_view code,
                         const std::string& msg) {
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
  std::map<std::string, engine::Engine*> engines_;  // guarded by mu_: the latest of each name
};

TEST_F(RulesTest, Errors) {
  Put("home");
  Put("bare");  // a tunnel without rules
  MustCall("rules.put", json{{"name", "home"}, {"text", "10.0.0.0/8, direct\nall, proxy\n"}});
  struct Case {
    const char* title;
    const char* method;
    json params;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"get of a missing tunnel", "rules.get", json{{"name", "nope"}}, "notfound",
       "no such tunnel: nope"},
      {"get with a bad name", "rules.get", json{{"name", "../x"}}, "invalid",
       confstore::ErrInvalidName.text()},
      {"put for a missing tunnel", "rules.put", json{{"name", "nope"}, {"text", "all, proxy"}},
       "notfound", "no such tunnel: nope"},
      {"put with a bad name", "rules.put", json{{"name", "a/b"}, {"text", "all, proxy"}},
       "invalid", confstore::ErrInvalidName.text()},
      {"put of rules that do not parse", "rules.put",
       json{{"name", "home"}, {"text", "10.0.0.0/8, drop\nall, proxy\n"}}, "invalid",
       "line 1: \" drop\": the action is proxy or direct"},
      {"put without a fallback", "rules.put", json{{"name", "home"}, {"text", "10.0.0.0/8, proxy"}},
       "invalid", "line 1: no fallback: the last rule must be \"all, proxy\" or \"all, direct\""},
      {"enable without rules", "rules.enable", json{{"name", "bare"}}, "notfound",
       "no such tunnel: bare has no rules"},
      {"enable with a bad name", "rules.enable", json{{"name", ""}}, "invalid",
       confstore::ErrInvalidName.text()},
      {"a mode that does not exist", "rules.mode", json{{"mode", "fast"}}, "invalid",
       "rules mode \"fast\": userspace or native"},
      {"load with a bad action", "rules.load", json{{"name", "home"}, {"text", "1.2.3.4"},
                                                    {"action", "drop"}},
       "invalid", "\"drop\": the action is proxy or direct"},
      {"load without an action", "rules.load", json{{"name", "home"}, {"text", "1.2.3.4"}},
       "invalid", "\"\": the action is proxy or direct"},
      {"load for a missing tunnel", "rules.load",
       json{{"name", "nope"}, {"text", "1.2.3.4"}, {"action", "direct"}}, "notfound",
       "no such tunnel: nope"},
      {"load with a URL and a text", "rules.load",
       json{{"name", "home"}, {"url", "https://127.0.0.1:1/x"}, {"text", "1.2.3.4"},
            {"action", "direct"}},
       "invalid", "give a URL or the text of a file, not both"},
      {"load with neither", "rules.load", json{{"name", "home"}, {"action", "direct"}}, "invalid",
       "give a URL or the text of a file"},
      {"load from plain http", "rules.load",
       json{{"name", "home"}, {"url", "http://127.0.0.1:1/x"}, {"action", "direct"}}, "invalid",
       "\"http://127.0.0.1:1/x\": an https URL"},
      {"load of a list that does not parse", "rules.load",
       json{{"name", "home"}, {"text", "10.0.0.0/8\nnonsense\n"}, {"action", "direct"}},
       "invalid", "the list: line 2: \"nonsense\": not a prefix or an address"},
      {"load of an empty list", "rules.load",
       json{{"name", "home"}, {"text", "# nothing\n\n"}, {"action", "direct"}}, "invalid",
       "the list: the list has no prefixes"},
      {"load of rules that do not parse", "rules.load",
       json{{"name", "home"}, {"text", "10.0.0.0/8 direct\n"}, {"rules", true}}, "invalid",
       "the rules: line 1: \"10.0.0.0/8 direct\": a rule is <prefix or address>, proxy|direct"},
      {"parameters of the wrong type", "rules.enable", json{{"name", "home"}, {"off", "yes"}},
       "invalid",
       "parameters: json: cannot unmarshal string into field RulesEnableParams.off of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ExpectCode(Call(c.method, c.params), c.code, c.message);
  }
  // Nothing was changed by the failed requests.
  EXPECT_EQ(RuleFile("home", false), "10.0.0.0/8, direct\nall, proxy\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bare.rule.disabled"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/settings.json"));
}

TEST_F(RulesTest, GetPutEnableAndMode) {
  Put("home");
  auto g = Call("rules.get", json{{"name", "home"}});
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(ipc::Dump(*g), R"({"name":"home","text":"","enabled":false,"mode":"userspace"})");

  // A duplicate prefix with another action is a warning, not an error; new rules are stored off.
  const std::string text = "10.0.0.0/8, proxy\n10.0.0.0/8, direct\nall, proxy\n";
  auto put = Call("rules.put", json{{"name", "home"}, {"text", text}});
  ASSERT_TRUE(put.ok()) << put.error().text();
  EXPECT_EQ(ipc::Dump(*put),
            R"({"warnings":["line 2: 10.0.0.0/8 is also on line 1 with proxy; line 2 wins"]})");
  g = Call("rules.get", json{{"name", "home"}});
  EXPECT_EQ((*g)["text"], text);
  EXPECT_EQ((*g)["enabled"], false);

  MustCall("rules.enable", json{{"name", "home"}});
  MustCall("rules.mode", json{{"mode", "native"}});
  g = Call("rules.get", json{{"name", "home"}});
  EXPECT_EQ((*g)["enabled"], true);
  EXPECT_EQ((*g)["mode"], "native");
  MustCall("rules.enable", json{{"name", "home"}, {"off", true}});
  EXPECT_EQ((*Call("rules.get", json{{"name", "home"}}))["enabled"], false);

  // Rules without warnings answer an empty record.
  put = Call("rules.put", json{{"name", "home"}, {"text", "all, direct\n"}});
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(ipc::Dump(*put), "{}");

  auto lines = logs_->Lines();
  EXPECT_THAT(lines, Contains("level=INFO msg=\"rules stored\" pid=77 uid=501 tunnel=home "
                              "warnings=1"));
  EXPECT_THAT(lines, Contains("level=INFO msg=\"rules turned on or off\" pid=77 uid=501 "
                              "tunnel=home off=true"));
  EXPECT_THAT(lines, Contains("level=INFO msg=\"rules mode set\" pid=77 uid=501 mode=native"));
}

TEST_F(RulesTest, LoadAddsToTheRules) {
  Put("home");
  // A tunnel without rules starts from "all, proxy".
  auto r = Call("rules.load", json{{"name", "home"},
                                  {"text", "# a list\n10.1.2.3/8\n192.0.2.1\n"},
                                  {"action", " Direct "}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ipc::Dump(*r), R"({"added":2})");
  EXPECT_EQ(RuleFile("home", false), "10.0.0.0/8, direct\n192.0.2.1/32, direct\nall, proxy\n");

  // Everything already there: nothing added and the file is not written again.
  struct stat before {};
  ASSERT_EQ(::stat((dir_ + "/home.rule.disabled").c_str(), &before), 0);
  r = Call("rules.load", json{{"name", "home"}, {"text", "10.0.0.0/8\n"}, {"action", "proxy"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ipc::Dump(*r), R"({"added":0})");
  struct stat after {};
  ASSERT_EQ(::stat((dir_ + "/home.rule.disabled").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Another rule file: its rules for prefixes the text lacks, the text's own rules win.
  r = Call("rules.load", json{{"name", "home"},
                             {"text", "10.0.0.0/8, proxy\n172.16.0.0/12, direct\nall, direct\n"},
                             {"rules", true}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ipc::Dump(*r), R"({"added":1})");
  EXPECT_EQ(RuleFile("home", false),
            "10.0.0.0/8, direct\n192.0.2.1/32, direct\n172.16.0.0/12, direct\nall, proxy\n");

  EXPECT_THAT(logs_->Lines(),
              Contains("level=INFO msg=\"a list added to the rules\" pid=77 uid=501 tunnel=home "
                       "added=0 url=\"\""));
}

TEST_F(RulesTest, ConnectGivesTheEngineItsRules) {
  PutRules("home", "10.0.0.0/8, direct\nall, proxy\n");
  MustCall("connect", json{{"name", "home"}});
  auto [set, native] = EngineRules("home");
  ASSERT_TRUE(set);
  EXPECT_FALSE(native);
  EXPECT_EQ(set->Rules.size(), 2u);
  EXPECT_THAT(logs_->Lines(),
              Contains("level=INFO msg=\"rules applied\" tunnel=home mode=userspace rules=2"));

  // Stored rules reach the running engine at once.
  MustCall("rules.put", json{{"name", "home"}, {"text", "all, direct\n"}});
  set = EngineRules("home").first;
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Fallback, rules::Action::kDirect);
  MustCall("rules.mode", json{{"mode", "native"}});
  EXPECT_TRUE(EngineRules("home").second);
  MustCall("rules.enable", json{{"name", "home"}, {"off", true}});
  EXPECT_FALSE(EngineRules("home").first);
  MustCall("rules.load",
           json{{"name", "home"}, {"text", "192.0.2.0/24"}, {"action", "proxy"}});
  EXPECT_FALSE(EngineRules("home").first) << "rules turned off stay off";
}

TEST_F(RulesTest, RulesThatCannotBeAppliedDoNotStopATunnel) {
  // A rule file broken by hand.
  Put("broken");
  {
    std::ofstream f(dir_ + "/broken.rule");
    f << "10.0.0.0/8, direct\n";
  }
  ::chmod((dir_ + "/broken.rule").c_str(), 0600);
  // Userspace rules on an engine that installs none of the server's routes: the engine refuses.
  PutRules("noroutes", "10.0.0.0/8, direct\nall, proxy\n");
  Put("noroutes", std::string(kConf) + "ServerRoutes = off\n");

  for (const char* name : {"broken", "noroutes"}) {
    SCOPED_TRACE(name);
    MustCall("connect", json{{"name", name}});
    EXPECT_TRUE(d_->isActive(name));
    EXPECT_FALSE(EngineRules(name).first);
    bool logged = false;
    for (const auto& l : logs_->Lines()) {
      if (l.starts_with(std::string("level=WARN msg=\"rules: not applied\" tunnel=") + name)) {
        logged = true;
      }
    }
    EXPECT_TRUE(logged);
  }
}

TEST_F(RulesTest, NativeProxyRulesForOneTunnelOnly) {
  const std::string taken =
      "b: rules ending in \"all, proxy\" in native mode are already used by a: turn its rules "
      "off or end them in \"all, direct\"";
  MustCall("rules.mode", json{{"mode", "native"}});
  PutRules("a", "10.0.0.0/8, direct\nall, proxy\n");
  PutRules("b", "192.0.2.0/24, direct\nall, proxy\n");
  MustCall("connect", json{{"name", "a"}});
  ExpectCode(Call("connect", json{{"name", "b"}}), "invalid", taken);
  EXPECT_FALSE(d_->isActive("b"));

  // Rules that end in "all, direct" leave the default route alone: b connects.
  MustCall("rules.put", json{{"name", "b"}, {"text", "192.0.2.0/24, proxy\nall, direct\n"}});
  MustCall("connect", json{{"name", "b"}});
  auto [set, native] = EngineRules("b");
  ASSERT_TRUE(set);
  EXPECT_TRUE(native);

  // Turning b's rules to "all, proxy" while a runs: b runs on without rules, the request works.
  MustCall("rules.put", json{{"name", "b"}, {"text", "all, proxy\n"}});
  EXPECT_FALSE(EngineRules("b").first);
  int refusals = 0;
  for (const auto& r : logs_->Records()) {
    if (r.message != "rules: not applied") continue;
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const auto& a : r.attrs) base::log::AppendFlat(attrs, a);
    EXPECT_THAT(attrs, ::testing::ElementsAre(std::pair<std::string, std::string>("tunnel", "b"),
                                              std::pair<std::string, std::string>(
                                                  "error", taken.substr(3))));
    refusals++;
  }
  EXPECT_EQ(refusals, 2);  // at connect and at the re-application
  EXPECT_TRUE(EngineRules("a").first);
}

TEST_F(RulesTest, SwitchingToNativeKeepsTheEarlierTunnel) {
  PutRules("a", "10.0.0.0/8, direct\nall, proxy\n");
  PutRules("b", "192.0.2.0/24, direct\nall, proxy\n");
  MustCall("connect", json{{"name", "a"}});
  MustCall("connect", json{{"name", "b"}});
  EXPECT_TRUE(EngineRules("a").first);
  EXPECT_TRUE(EngineRules("b").first);

  MustCall("rules.mode", json{{"mode", "native"}});
  auto [aSet, aNative] = EngineRules("a");
  EXPECT_TRUE(aSet);
  EXPECT_TRUE(aNative);
  EXPECT_FALSE(EngineRules("b").first);

  // Back to userspace: both have their rules again.
  MustCall("rules.mode", json{{"mode", "userspace"}});
  EXPECT_TRUE(EngineRules("a").first);
  EXPECT_TRUE(EngineRules("b").first);
  EXPECT_FALSE(EngineRules("b").second);
}

class LoadURLTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    d_->HTTP.CAFile = server_.CAFile();
    server_.Serve("/list", "10.0.0.0/8\n192.0.2.0/24\n");
    Put("home");
  }
  rules::testing::TLSServer server_;
};

TEST_F(LoadURLTest, DownloadsTheList) {
  auto r = Call("rules.load",
                json{{"name", "home"}, {"url", server_.URL("/list")}, {"action", "direct"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ipc::Dump(*r), R"({"added":2})");
  EXPECT_EQ(RuleFile("home", false), "10.0.0.0/8, direct\n192.0.2.0/24, direct\nall, proxy\n");
  EXPECT_THAT(logs_->Lines(),
              Contains("level=INFO msg=\"a list added to the rules\" pid=77 uid=501 tunnel=home "
                       "added=2 url=" + server_.URL("/list")));

  // A password in the URL never reaches the log, which every control client may read.
  std::string withPassword = server_.URL("/list");
  withPassword.insert(8, "me:s3cret@");
  r = Call("rules.load", json{{"name", "home"}, {"url", withPassword}, {"action", "proxy"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (const auto& l : logs_->Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(logs_->Lines(), Contains(HasSubstr("url=https://me:xxxxx@127.0.0.1:")));

  ExpectCode(Call("rules.load", json{{"name", "home"}, {"url", server_.URL("/missing")},
                                     {"action", "direct"}}),
             "invalid", "downloading the list: 404 Not Found");
  // Both a URL and a text: refused before anything is downloaded.
  int accepts = server_.Accepts();
  ExpectCode(Call("rules.load", json{{"name", "home"}, {"url", server_.URL("/list")},
                                     {"text", "1.2.3.4"}, {"action", "direct"}}),
             "invalid", "give a URL or the text of a file, not both");
  EXPECT_EQ(server_.Accepts(), accepts);
}

TEST_F(LoadURLTest, ADownloadEndsAfterThirtySeconds) {
  base::Result<json> r = Error::New("not run");
  std::atomic<bool> done{false};
  std::thread t([&] {
    r = Call("rules.load",
             json{{"name", "home"}, {"url", server_.URL("/stall")}, {"action", "direct"}});
    done = true;
  });
  server_.WaitStalled();
  clock_.Advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  ExpectCode(r, "invalid", "downloading the list: context deadline exceeded");
}

TEST_F(LoadURLTest, ADownloadEndsWithItsConnection) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<json> r = Error::New("not run");
  std::thread t([&, ctx = ctx] {
    ipc::Peer peer;
    r = d_->Handle(ctx, peer, "rules.load",
                   json{{"name", "home"}, {"url", server_.URL("/stall")}, {"action", "direct"}});
  });
  server_.WaitStalled();
  cancel();
  t.join();
  ExpectCode(r, "invalid", "downloading the list: context canceled");
}

}  // namespace
}  // namespace skiffgate::daemon
