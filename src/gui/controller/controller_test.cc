/*
 * Drives the controller through a fake UI and compares the recorded calls with the exact texts a
 * user would see. The test thread plays the main thread: background tasks queue their results in
 * the fake, and RunMain runs them one at a time, so a test decides when an alert appears. Some
 * tests leave the model offline, some connect it to a test daemon, and others use a scripted
 * server that returns chosen replies and errors. Effects without a UI call, such as a changed
 * tunnel list or a written file, are awaited with Eventually.
 */
#include "gui/controller/controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/importer/importer.h"
#include "gui/model/testing/daemon.h"

namespace skiffgate::gui::controller {
namespace {

using namespace std::chrono_literals;
using json = ipc::json;
using model::testing::Eventually;
using model::testing::Greeter;
using model::testing::ScriptServer;
using model::testing::TempDir;
using model::testing::TestDaemon;

// What alerts show for a request made while the model has no connection.
const std::string kOffline = "the Skiffgate service is not available";
// Has no password line, so it equals what the daemon gives back for display and export, and a test
// can append "Password = ..." to it.
const std::string kConf = "[Server]\nURL = https://vpn.example\nClient = alice\n";

// Records every call in order; Main queues its action for the test to run.
class FakeUI final : public UI {
 public:
  // Each override records its name and arguments in one string, so that an expected sequence of
  // calls can be written as plain text.
  void About() override { add("About"); }
  void Alert(const std::string& title, const std::string& text) override {
    add("Alert(" + title + " | " + text + ")");
  }
  void Changed() override { add("Changed"); }
  bool Confirm(const std::string& title, const std::string& text, const std::string& button) override {
    add("Confirm(" + title + " | " + text + " | " + button + ")");
    return confirm;
  }
  void Edit(const std::string& name, const std::string& suggested, const std::string& text,
            bool hasPassword) override {
    add("Edit(" + name + " | " + suggested + " | " + text + " | " + (hasPassword ? "password" : "none") + ")");
  }
  void InstallDaemon() override { add("InstallDaemon"); }
  // Called from background threads. The action is only queued here and leaves no entry in the
  // calls; what it does is recorded when RunMain runs it.
  void Main(std::function<void()> action) override { main_.Send(std::move(action)); }
  std::vector<std::string> OpenConfigs(const std::string& message) override {
    add("OpenConfigs(" + message + ")");
    return open;
  }
  void Quit() override { add("Quit"); }
  std::string SaveFile(const std::string& message, const std::string& name) override {
    add("SaveFile(" + message + " | " + name + ")");
    return save;
  }
  void ShowManage(int tab) override { add("ShowManage(" + std::to_string(tab) + ")"); }
  void ToggleStartAtLogin() override { add("ToggleStartAtLogin"); }
  void UninstallDaemon() override { add("UninstallDaemon"); }

  // Runs the next action handed to Main (waiting up to 5 s for it); false when none came.
  bool RunMain() {
    bool timedOut = false;
    auto action = main_.RecvUntil(std::chrono::steady_clock::now() + 5s, &timedOut);
    if (!action) return false;
    (*action)();
    return true;
  }
  // Whether anything is waiting for the main thread.
  bool MainPending() { return main_.Len() > 0; }
  // The calls so far, cleared.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  // The scripted answers of the user: whether a confirmation is accepted, which files are chosen
  // and where to save. Empty open and save stand for a cancelled dialog.
  bool confirm = true;
  std::vector<std::string> open;
  std::string save;

 private:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  base::Chan<std::function<void()>> main_{64};
};

using Calls = std::vector<std::string>;

// A controller over a model that runs against addr (none: the model stays offline).
class ControllerTest : public ::testing::Test {
 protected:
  // Starts the model's loop on its own thread and returns once it is online and has a tunnel list,
  // because Toggle decides from that list.
  void Connect(const std::string& addr) {
    m_->Addr = addr;
    // The cancel function is kept for TearDown; without it the loop would have nothing to end it
    // and the join would hang.
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    run_ = std::thread([m = m_, ctx = ctx] { m->Run(ctx); });
    ASSERT_TRUE(Eventually([&] {
      auto s = m_->State();
      return s.Conn == model::Conn::kOnline && s.Tunnels.has_value();
    }));
  }
  // The model is attached but not started, so a test that does not connect runs offline.
  void SetUp() override {
    c_.M = m_;
    c_.UI = ui_;
    c_.Daemon = "daemon";
  }
  void TearDown() override {
    // Cancelling must come before the join. Both are conditional because an offline test has
    // neither a context nor a thread.
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  // Looks in the model's copy of the state, which follows the daemon with a delay, so checks on it
  // belong inside Eventually.
  std::optional<ipc::TunnelInfo> Info(const std::string& name) {
    const std::vector<ipc::TunnelInfo> list = m_->State().Tunnels.value_or(std::vector<ipc::TunnelInfo>{});
    for (const ipc::TunnelInfo& i : list) {
      if (i.Name == name) return i;
    }
    return std::nullopt;
  }
  // False for an unknown tunnel with either value of active, so Has(name, false) also proves that
  // the tunnel is listed.
  bool Has(const std::string& name, bool active) {
    auto i = Info(name);
    return i && i->Active == active;
  }

  // Declared before the controller and therefore destroyed after it, when the background tasks
  // that may write into the directory have been joined.
  TempDir dir_{"controller_test"};
  std::shared_ptr<model::Model> m_ = std::make_shared<model::Model>();
  std::shared_ptr<FakeUI> ui_ = std::make_shared<FakeUI>();
  Controller c_;
  std::thread run_;
  base::CancelFunc cancel_;
};

// Runs every menu action without a daemon. Actions that use Do need one RunMain for their alert;
// Edit alerts directly, and Export and Delete stop at the cancelled dialog before any request.
TEST_F(ControllerTest, MenuDispatchWhileOffline) {
  struct Case {
    view::Action action;
    bool checked;
    int mains;  // actions handed to the main thread
    Calls calls;
  };
  // Declines the deletion. The empty save path and file list cancel the export and the import in
  // the same way.
  ui_->confirm = false;
  const Case cases[] = {
      {view::ActionToggle, false, 1, {"Alert(Connect home | " + kOffline + ")"}},
      {view::ActionDisconnect, false, 1, {"Alert(Disconnect | " + kOffline + ")"}},
      {view::ActionEdit, false, 0, {"Alert(Edit home | " + kOffline + ")"}},
      {view::ActionExport, false, 0, {"SaveFile(Export home | home.conf)"}},
      {view::ActionDelete, false, 0,
       {"Confirm(Delete home? | Its configuration and stored password are removed. | Delete)"}},
      {view::ActionAutoconnect, true, 1, {"Alert(Connect when the daemon starts | " + kOffline + ")"}},
      {view::ActionAdd, false, 0, {"Edit( |  | " + std::string(kTemplate) + " | none)"}},
      {view::ActionImport, false, 0, {"OpenConfigs(Choose tunnel configuration files (.conf))"}},
      {view::ActionManage, false, 0, {"ShowManage(0)"}},
      {view::ActionShowLog, false, 0, {"ShowManage(1)"}},
      {view::ActionInstall, false, 0, {"InstallDaemon"}},
      {view::ActionUninstall, false, 0, {"UninstallDaemon"}},
      {view::ActionRetry, false, 0, {}},
      {view::ActionStartAtLogin, false, 0, {"ToggleStartAtLogin"}},
      {view::ActionAbout, false, 0, {"About"}},
      // Offline, quitting stops nothing and says nothing.
      {view::ActionQuit, false, 0, {"Quit"}},
  };
  for (const Case& c : cases) {
    view::Entry e;
    e.Action = c.action;
    e.Tunnel = "home";
    e.Checked = c.checked;
    auto h = c_.Handler(e);
    // Calling an empty std::function would throw, so this stops the test with the action's number
    // instead.
    ASSERT_TRUE(h) << c.action;
    h();
    // Runs exactly the expected number of queued actions, so a missing alert fails here after the
    // wait.
    for (int i = 0; i < c.mains; i++) ASSERT_TRUE(ui_->RunMain()) << c.action;
    EXPECT_EQ(ui_->Take(), c.calls) << c.action;
  }
  // Values without a menu action must give an empty handler, not one that does nothing, so that a
  // caller can tell the two apart.
  for (int none : {0, 17, -1}) {
    view::Entry e;
    e.Action = static_cast<view::Action>(none);
    EXPECT_FALSE(c_.Handler(e)) << none;
  }
}

// Follows tunnels through their life: create, rename, edit, toggle, autoconnect and delete. The
// steps build on each other, so their order matters.
TEST_F(ControllerTest, TunnelsAgainstTheDaemon) {
  TestDaemon d;
  ASSERT_TRUE(d.ok());
  Connect(d.Socket());

  // A new tunnel; then one whose name is taken fails when it is stored.
  EXPECT_EQ(c_.Save("", " home ", kConf, "secret"), std::make_pair(std::string("home"), true));
  EXPECT_EQ(ui_->Take(), Calls{"Changed"});
  // An empty old name means a new tunnel, so the daemon refuses the taken name and the result
  // keeps the empty name.
  auto taken = c_.Save("", "home", kConf, "other");
  EXPECT_EQ(taken, std::make_pair(std::string(""), false));
  Calls calls = ui_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Alert(Save home | ", 0), 0u) << calls[0];
  // Makes the same request directly to get the daemon's own wording, then checks that the alert
  // shows just that message.
  base::Error exists = m_->Put("home", kConf + "Password = x\n", true);
  ASSERT_TRUE(ipc::IsCode(exists, ipc::kExists)) << exists.text();
  EXPECT_EQ(calls[0], "Alert(Save home | " + ipc::AsError(exists)->Message + ")");

  // Renaming onto a taken name keeps the old name.
  ASSERT_TRUE(c_.Save("", "work", kConf, "pw").second);
  ui_->Take();
  // Fails in the rename step, so the text is not stored and there is one alert, titled after the
  // rename.
  EXPECT_EQ(c_.Save("work", "home", kConf, ""), std::make_pair(std::string("work"), false));
  calls = ui_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Alert(Rename work | ", 0), 0u) << calls[0];
  // A rename that works; the stored password stays although the field was left empty.
  EXPECT_EQ(c_.Save("work", "office", kConf, ""), std::make_pair(std::string("office"), true));
  EXPECT_EQ(ui_->Take(), Calls{"Changed"});
  // Refused before anything is sent, so the tunnel keeps its name and the alert has the general
  // title.
  EXPECT_EQ(c_.Save("office", "bad name!", kConf, ""), std::make_pair(std::string("office"), false));
  EXPECT_EQ(ui_->Take(), Calls{"Alert(The tunnel cannot be saved | the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -)"});

  c_.EditTunnel("office");
  // Shows that the rename carried the password along: the configuration comes without it, but the
  // flag is set.
  EXPECT_EQ(ui_->Take(), Calls{"Edit(office | office | " + kConf + " | password)"});
  c_.EditTunnel("nope");
  calls = ui_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Alert(Edit nope | ", 0), 0u) << calls[0];

  // Toggle connects an inactive tunnel and disconnects an active one.
  ASSERT_TRUE(Eventually([&] { return Has("office", false); }));
  // Success queues nothing for the main thread, so the change is watched in the model's state.
  c_.Toggle("office");
  ASSERT_TRUE(Eventually([&] { return Has("office", true); }));
  // Disconnects only because the wait above made sure the model already knows the tunnel as
  // active; a stale state would send another connect.
  c_.Toggle("office");
  ASSERT_TRUE(Eventually([&] { return Has("office", false); }));
  // A tunnel the model does not know is asked for anyway: the daemon answers.
  c_.Toggle("ghost");
  ASSERT_TRUE(ui_->RunMain());
  calls = ui_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Alert(Connect ghost | ", 0), 0u) << calls[0];

  c_.SetAutoconnect("office", true);
  ASSERT_TRUE(Eventually([&] {
    auto i = Info("office");
    return i && i->Autoconnect;
  }));

  ui_->confirm = true;
  c_.Delete("home");
  // Two tunnels existed, "home" and "office", so one is left.
  ASSERT_TRUE(Eventually([&] { return m_->State().Tunnels->size() == 1; }));
  EXPECT_EQ(ui_->Take(),
            Calls{"Confirm(Delete home? | Its configuration and stored password are removed. | Delete)"});
  // An alert from any earlier step would still be queued here.
  EXPECT_FALSE(ui_->MainPending());
}

TEST_F(ControllerTest, ExportAndSaveLogWriteFilesForTheUser) {
  TestDaemon d;
  ASSERT_TRUE(d.ok());
  Connect(d.Socket());
  ASSERT_TRUE(c_.Save("", "home", kConf, "secret").second);
  // Connecting gives the daemon something to log, which the log part of the test looks for.
  c_.Toggle("home");
  ASSERT_TRUE(Eventually([&] { return Has("home", true); }));
  ui_->Take();

  auto read = [](const std::string& path) {
    // Binary mode keeps line ends as they are in the file, which the CRLF comparison depends on.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  auto mode = [](const std::string& path) {
    struct stat st;
    // Keeps only the permission bits of the mode. A missing file gives 0, which no expectation
    // here matches.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };

  // An existing file is replaced, and gets the user's own mode too.
  std::string out = dir_.path() + "/home.conf";
  // Starts with other content and a wider mode, so the test can see both being replaced.
  std::ofstream(out) << "old";
  ::chmod(out.c_str(), 0644);
  ui_->save = out;
  c_.Export("home");
  // The new file is renamed into place complete and with its mode already set, so the mode can be
  // checked as soon as the text matches.
  ASSERT_TRUE(Eventually([&] { return read(out) == kConf; }));
  EXPECT_EQ(mode(out), 0600u);
  EXPECT_EQ(ui_->Take(), Calls{"SaveFile(Export home | home.conf)"});

  c_.CRLF = true;
  c_.Export("home");
  std::string crlf = "[Server]\r\nURL = https://vpn.example\r\nClient = alice\r\n";
  // Export reads the CRLF flag on its background task, so the flag must not be reset before the
  // converted file has appeared.
  ASSERT_TRUE(Eventually([&] { return read(out) == crlf; }));
  c_.CRLF = false;
  ui_->Take();

  ui_->save = dir_.path() + "/log.txt";
  // Log lines reach the model later than the tunnel state may, so an empty log is waited out
  // first.
  ASSERT_TRUE(Eventually([&] { return !m_->Logs().empty(); }));
  c_.SaveLog();
  // SaveLog writes before it returns, so the file can be read without waiting.
  std::string log = read(ui_->save);
  EXPECT_NE(log.find("INFO  connect requested"), std::string::npos) << log;
  EXPECT_EQ(mode(ui_->save), 0600u);
  EXPECT_EQ(ui_->Take(), Calls{"SaveFile(Save the log | skiffgate-log.txt)"});

  ui_->save = dir_.path() + "/missing/log.txt";
  c_.SaveLog();
  Calls calls = ui_->Take();
  ASSERT_EQ(calls.size(), 2u);
  // The message names the path the user chose, not the temporary file that could not be created
  // beside it.
  EXPECT_EQ(calls[1], "Alert(Save the log | open " + ui_->save + ": no such file or directory)");

  // Export of a tunnel the daemon does not have.
  ui_->save = out;
  c_.Export("nope");
  ASSERT_TRUE(ui_->RunMain());
  calls = ui_->Take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].rfind("Alert(Export nope | ", 0), 0u) << calls[1];
  // The failed request must leave the file of the earlier export untouched, still with its CRLF
  // line ends.
  EXPECT_EQ(read(out), crlf);

  // Quitting stops the daemon.
  c_.Quit();
  // A shutdown that works causes no alert, only the end of the app.
  EXPECT_EQ(ui_->Take(), Calls{"Quit"});
  EXPECT_TRUE(Eventually([&] { return d.Shutdowns() == 1; }));
}

// Imports four files at once, one for each outcome: stored directly, completed in the edit window,
// unreadable as a configuration, and refused because the name is taken.
TEST_F(ControllerTest, ImportFiles) {
  TestDaemon d;
  ASSERT_TRUE(d.ok());
  Connect(d.Socket());
  ASSERT_TRUE(c_.Save("", "taken", kConf, "pw").second);
  ui_->Take();
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  std::string withPassword = write("home.conf", "[Server]\nClient = alice\nPassword = pw\nURL = https://vpn.example\n");
  std::string without = write("work.conf", kConf);
  std::string bad = write("bad.conf", "[Server]\nMTU = 5\n");
  std::string taken = write("taken.conf", kConf + "Password = pw\n");

  c_.ImportFiles({withPassword, without, bad, taken});
  Calls calls = ui_->Take();
  ASSERT_EQ(calls.size(), 3u);
  // The edit window opens while the files are still being worked through, so it comes before the
  // joint alert even though later files fail.
  EXPECT_EQ(calls[0], "Edit( | work | " + kConf + " | none)");
  std::string badText = importer::File(bad).error().text();
  // Both failures share one alert, in file order. The parser's text stands alone, while a refusal
  // by the daemon is prefixed with the tunnel's name.
  EXPECT_EQ(calls[1].rfind("Alert(Some tunnels were not imported | " + badText + "\ntaken: ", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2], "Changed");
  // The file with a password was stored without any UI call, so only the daemon can confirm it.
  auto got = m_->Get("home");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->HasPassword);

  // A cancelled file dialog gives an empty list, and then not even Changed is called.
  c_.ImportFiles({});
  EXPECT_EQ(ui_->Take(), Calls{});
}

// An in-memory rules store behind a scripted daemon: "rules.put" for the tunnel "warn" warns; "rules.load" adds 3; "shutdown" is refused.
class RulesTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    s_ = std::make_unique<ScriptServer>([this](const ipc::Request& req) -> std::optional<json> {
      // Held for the whole reply, since the tests change the stored text while the server answers.
      std::lock_guard lock(mu_);
      const json p = req.Params.value_or(json::object());
      if (req.Method == "hello") return json{{"result", {{"version", 4}}}};
      if (req.Method == "rules.get") {
        // Rules are reported as switched on, whatever the name, so a loaded tab must show Enabled
        // even when the text is empty.
        return json{{"result", ipc::ToJSON(ipc::RulesResult{p["name"], text_, true, mode_})}};
      }
      if (req.Method == "rules.put") {
        text_ = p["text"];
        ipc::RulesPutResult r;
        if (p["name"] == "warn") r.Warnings = {"line 1: one", "line 2: two"};
        return json{{"result", ipc::ToJSON(r)}};
      }
      if (req.Method == "rules.load") {
        // One fixed URL plays a download that fails at the daemon, as opposed to a source the app
        // refuses itself.
        if (p.value("url", "") == "https://fail.example/") {
          return json{{"error", {{"code", "invalid"}, {"message", "downloading the list: 404 Not Found"}}}};
        }
        return json{{"result", {{"added", 3}}}};
      }
      if (req.Method == "shutdown") return json{{"error", {{"code", "internal"}, {"message", "stuck"}}}};
      if (req.Method == "logs") return json{{"result", json::array()}};
      // Other methods succeed with an empty result, which is enough for switching rules on or off
      // and setting the mode.
      return json{{"result", json::object()}};
    });
    ASSERT_TRUE(s_->ok());
    m_->Addr = s_->Path();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    run_ = std::thread([m = m_, ctx = ctx] { m->Run(ctx); });
    // Waits for the connection alone, unlike Connect, because the rules calls do not need a tunnel
    // list.
    ASSERT_TRUE(Eventually([&] { return m_->State().Conn == model::Conn::kOnline; }));
  }
  void SetText(const std::string& text) {
    std::lock_guard lock(mu_);
    text_ = text;
  }
  // The last request of a method, as "method params".
  std::string Last(const std::string& method) {
    auto reqs = s_->Requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
      if (it->Method == method) return method + " " + (it->Params ? ipc::Dump(*it->Params) : "");
    }
    return "";
  }

  std::unique_ptr<ScriptServer> s_;
  std::mutex mu_;
  std::string text_;                // guarded by mu_
  std::string mode_ = "native";     // guarded by mu_
};

// Loads three texts: none, a valid one and a broken one.
TEST_F(RulesTest, LoadRulesIntoATab) {
  auto [empty, err] = c_.LoadRules("home");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(empty.Name, "home");
  EXPECT_EQ(empty.Fallback, "proxy");
  EXPECT_TRUE(empty.Rows.empty());
  EXPECT_FALSE(empty.Exists);
  EXPECT_TRUE(empty.Enabled);
  EXPECT_TRUE(empty.Native);

  SetText("# mine\n10.1.2.3/8, direct\n1.1.1.1, Proxy\nall, direct\n");
  auto [tab, err2] = c_.LoadRules("home");
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_TRUE(tab.Exists);
  EXPECT_EQ(tab.Fallback, "direct");
  EXPECT_EQ(tab.Rows, (std::vector<RuleRow>{{"10.0.0.0/8", "direct"}, {"1.1.1.1/32", "proxy"}}));

  SetText("10.0.0.0/8, sideways\nall, proxy\n");
  auto [broken, err3] = c_.LoadRules("home");
  EXPECT_FALSE(err3.ok());
  // The tab is returned along with the error, so the page still knows that a rule file exists and
  // whose it is.
  EXPECT_TRUE(broken.Exists);
  EXPECT_EQ(broken.Name, "home");
}

// Covers the page's row editing, which needs neither a daemon nor a UI.
TEST(RulesTab, Rows) {
  RulesTab t;
  t.Rows = {{"10.0.0.0/8", "direct"}, {"  ", "proxy"}};
  struct Insert {
    int after;
    int at;
  };
  // The inserts act on the same tab one after another: the last starts with four rows, so 99 is
  // clamped to position 4.
  for (const Insert& c : std::vector<Insert>{{-5, 0}, {0, 1}, {99, 4}}) {
    EXPECT_EQ(t.Insert(c.after), c.at) << c.after;
    EXPECT_EQ(t.Rows[static_cast<size_t>(c.at)], (RuleRow{"", "direct"})) << c.after;
  }
  ASSERT_EQ(t.Rows.size(), 5u);
  // Five rows have the indexes 0 to 4, so 5 is the first one past the end; the message counts from
  // 1.
  EXPECT_EQ(t.SetPrefix(5, "1.2.3.4").text(), "no rule 6");
  EXPECT_EQ(t.SetPrefix(-1, "1.2.3.4").text(), "no rule 0");
  EXPECT_FALSE(t.SetPrefix(1, "10.0.0.300").ok());
  // The failed call before this must leave the row empty.
  EXPECT_EQ(t.Rows[1].Prefix, "");
  // Blanks around the text, capitals and host bits are all accepted, and the row gets the
  // canonical form.
  ASSERT_TRUE(t.SetPrefix(1, " 2001:DB8::1/32 ").ok());
  EXPECT_EQ(t.Rows[1].Prefix, "2001:db8::/32");

  // Blank rows are skipped; the "all" rule always ends the text.
  t.Fallback = "Direct";
  auto text = t.Text();
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, "2001:db8::/32, direct\n10.0.0.0/8, direct\nall, direct\n");
  // Three of the five rows are blank, one of them holding only spaces, so two remain.
  t.DropEmpty();
  EXPECT_EQ(t.Rows, (std::vector<RuleRow>{{"2001:db8::/32", "direct"}, {"10.0.0.0/8", "direct"}}));

  RulesTab none;
  EXPECT_EQ(*none.Text(), "all, proxy\n");
  RulesTab badAction;
  badAction.Rows = {{"10.0.0.0/8", "drop"}};
  ASSERT_FALSE(badAction.Text().ok());
  EXPECT_NE(badAction.Text().error().text().find("drop"), std::string::npos);
  RulesTab two;
  two.Rows = {{"1.2.3.4", "direct"}, {"x", "direct"}};
  EXPECT_EQ(two.SetPrefix(3, "1.1.1.1").text(), "no rule 4");
  // The valid first row does not hide the second, whose value is quoted in the error.
  EXPECT_NE(two.Text().error().text().find("\"x\""), std::string::npos);
}

// Goes from a tab that cannot be sent, through a save without and one with warnings, to the two
// switches and a refused shutdown.
TEST_F(RulesTest, SaveEnableAndMode) {
  RulesTab tab;
  tab.Name = "home";
  tab.Rows = {{"x", "direct"}};
  c_.SaveRules(tab);
  // No RunMain is needed: the text is checked on the calling thread, which raises the alert
  // itself.
  Calls calls = ui_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("Alert(Rules | \"x\"", 0), 0u) << calls[0];
  EXPECT_FALSE(tab.Exists);

  tab.Rows = {{"10.0.0.0/8", "direct"}, {"", "proxy"}};
  c_.SaveRules(tab);
  // The mark is set as soon as the text is valid, before the request has been answered.
  EXPECT_TRUE(tab.Exists);
  ASSERT_TRUE(Eventually([&] { return !Last("rules.put").empty(); }));
  // The row without a prefix is missing from the text, although its action was filled in.
  EXPECT_EQ(Last("rules.put"), R"(rules.put {"name":"home","text":"10.0.0.0/8, direct\nall, proxy\n"})");
  EXPECT_FALSE(ui_->MainPending());

  tab.Rows = {{"192.0.2.0/24", "proxy"}};
  tab.Fallback = "direct";
  tab.Name = "warn";
  c_.SaveRules(tab);
  ASSERT_TRUE(ui_->RunMain());
  // The save succeeded, so its two warnings make one alert and no error follows.
  EXPECT_EQ(ui_->Take(), Calls{"Alert(Rules | line 1: one\nline 2: two)"});

  c_.EnableRules("home", false);
  ASSERT_TRUE(Eventually([&] { return !Last("rules.enable").empty(); }));
  // The request carries the opposite of the argument: switching off is sent as "off": true.
  EXPECT_EQ(Last("rules.enable"), R"(rules.enable {"name":"home","off":true})");
  c_.SetNativeMode(false);
  ASSERT_TRUE(Eventually([&] { return !Last("rules.mode").empty(); }));
  EXPECT_EQ(Last("rules.mode"), R"(rules.mode {"mode":"userspace"})");

  // The daemon refusing to stop is worth an alert; the app quits anyway.
  c_.Quit();
  EXPECT_EQ(ui_->Take(), (Calls{"Alert(Quit | The Skiffgate daemon could not be stopped: stuck)", "Quit"}));
}

// Gives load every kind of source and checks either the request sent and the number added, or the
// alert.
TEST_F(RulesTest, LoadSources) {
  std::string file = dir_.path() + "/cn.txt";
  std::ofstream(file) << "1.0.1.0/24\n1.0.2.0/23\n";
  std::string big = dir_.path() + "/big.txt";
  // The smallest size that is refused: one byte over the limit.
  std::ofstream(big) << std::string(kMaxListFile + 1, '\n');
  struct Case {
    const char* title;
    std::string source;
    bool list;            // LoadList, else LoadRuleFile
    std::string request;  // the "rules.load" sent, or empty
    std::string alert;    // the alert's start, or empty
  };
  const Case cases[] = {
      {"https URL", " https://lists.example/cn.txt\n", true,
       R"(rules.load {"name":"home","url":"https://lists.example/cn.txt","action":"direct"})", ""},
      {"local file", file, true,
       R"(rules.load {"name":"home","text":"1.0.1.0/24\n1.0.2.0/23\n","action":"direct"})", ""},
      {"rule file", file, false, R"(rules.load {"name":"home","text":"1.0.1.0/24\n1.0.2.0/23\n","rules":true})",
       ""},
      {"plain http", "http://lists.example/cn.txt", true, "",
       "Alert(Load IP List | http://lists.example/cn.txt: only https URLs)"},
      {"https in capitals", "HTTPS://LISTS.EXAMPLE/", false, "", "Alert(Load Rules | HTTPS://LISTS.EXAMPLE/: only https URLs)"},
      {"missing file", dir_.path() + "/none.txt", true, "",
       "Alert(Load IP List | open " + dir_.path() + "/none.txt: no such file or directory)"},
      {"too big to send", big, true, "",
       "Alert(Load IP List | " + big + ": the file is larger than 1048576 bytes)"},
      {"a directory", dir_.path(), true, "", "Alert(Load IP List | " + dir_.path() + ": not a regular file)"},
      {"daemon's refusal", "https://fail.example/", true, "",
       "Alert(Load IP List | downloading the list: 404 Not Found)"},
  };
  for (const Case& c : cases) {
    // Counted before the call, so that a source refused by the app can be shown to send nothing.
    size_t before = s_->Requests().size();
    int64_t added = -1;
    // Captures a local by reference, which works because the callback runs inside RunMain within
    // the same pass of the loop.
    auto done = [&added](int64_t n) { added = n; };
    if (c.list) {
      c_.LoadList("home", c.source, "direct", done);
    } else {
      c_.LoadRuleFile("home", c.source, done);
    }
    // Each case queues exactly one action, the done callback or the alert, and by then the request
    // has been answered.
    ASSERT_TRUE(ui_->RunMain()) << c.title;
    if (c.alert.empty()) {
      EXPECT_EQ(added, 3) << c.title;
      EXPECT_EQ(Last("rules.load"), c.request) << c.title;
      EXPECT_EQ(ui_->Take(), Calls{}) << c.title;
      continue;
    }
    // Still the starting value: done must not be called after a failure.
    EXPECT_EQ(added, -1) << c.title;
    EXPECT_EQ(ui_->Take(), Calls{c.alert}) << c.title;
    // The failing URL is left out because its request does reach the daemon, which then refuses
    // it.
    if (c.source.find("fail") == std::string::npos) {
      EXPECT_EQ(s_->Requests().size(), before) << c.title;
    }
  }
}

TEST_F(ControllerTest, SaveAnswersTheNameARenameGave) {
  // The rename works, storing fails: the window must remember the new name.
  ScriptServer s([](const ipc::Request& req) -> std::optional<json> {
    if (req.Method == "hello") return json{{"result", {{"version", 4}}}};
    if (req.Method == "subscribe") return json{{"result", json::object()}};
    if (req.Method == "put") return json{{"error", {{"code", "invalid"}, {"message", "disk full"}}}};
    if (req.Method == "logs") return json{{"result", json::array()}};
    // The rename gets this empty success, while the put after it is refused, which gives the
    // half-finished save the test is about.
    return json{{"result", json::object()}};
  });
  ASSERT_TRUE(s.ok());
  m_->Addr = s.Path();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  run_ = std::thread([m = m_, ctx = ctx] { m->Run(ctx); });
  // Connect is not used here because it also waits for a tunnel list, which this script does not
  // provide.
  ASSERT_TRUE(Eventually([&] { return m_->State().Conn == model::Conn::kOnline; }));
  // The name is the new one although the save failed. With "old", the next attempt would try to
  // rename a tunnel that no longer has that name.
  EXPECT_EQ(c_.Save("old", "new", kConf, ""), std::make_pair(std::string("new"), false));
  EXPECT_EQ(ui_->Take(), Calls{"Alert(Save new | disk full)"});
}

}  // namespace
}  // namespace skiffgate::gui::controller
