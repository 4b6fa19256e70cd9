// The tray app with real widgets on a private X server and session bus: the status icon and
// notifications as the daemon's state moves, the menu, the manage window's banner and Status
// tab, and the rules page against a scripted daemon.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/app_internal.h"
#include "app/toolkit/testing/bus.h"
#include "app/toolkit/testing/desktop.h"
#include "base/context.h"
#include "gui/i18n/i18n.h"
#include "gui/model/testing/daemon.h"

namespace skiffgate::app {
namespace {

using namespace std::chrono_literals;
using gui::model::testing::Greeter;
using gui::model::testing::ScriptServer;
using gui::model::testing::TempDir;
using toolkit::testing::SpinFor;
using toolkit::testing::SpinUntil;
namespace model = gui::model;

[[maybe_unused]] const bool kDesktop = (toolkit::testing::InstallDesktopEnvironment(), true);

ipc::Status status(const std::string& tunnel, engine::State state, const std::string& lastError = "") {
  ipc::Status st;
  st.Tunnel = tunnel;
  st.Engine.State = state;
  st.Engine.Transport = state == engine::State::kConnected ? "h3" : "";
  st.Engine.LastError = lastError;
  return st;
}

model::State online(std::vector<ipc::TunnelInfo> tunnels, ipc::Status st = {}) {
  model::State s;
  s.Conn = model::Conn::kOnline;
  s.Tunnels = std::move(tunnels);
  s.Status = std::move(st);
  return s;
}

// Alerts answered by the test, recorded as "message | informative | buttons".
struct Alerts {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  int answer = 0;

  void install() {
    toolkit::DialogHooks hooks;
    hooks.alert = [this](toolkit::AlertStyle, const std::string& message, const std::string& informative,
                         const std::vector<std::string>& buttons) {
      std::string line = message + " | " + informative + " |";
      for (const auto& b : buttons) line += " " + b;
      std::lock_guard lock(mu);
      seen.push_back(line);
      return answer;
    };
    toolkit::SetDialogHooks(std::move(hooks));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui::i18n::Set("en");
    alerts_.install();
    // Nothing is installed where the app looks, and the login item lives in a fresh directory.
    paths_.unitDir = dir_.path() + "/units";
    paths_.packageUnitDir = dir_.path() + "/package-units";
    ::setenv("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str(), 1);
  }
  void TearDown() override {
    // Whatever the app queued goes before the next test.
    SpinFor(50ms);
    toolkit::SetDialogHooks({});
  }

  // An app whose state is st_, not connected to any daemon unless the model is given an address.
  std::unique_ptr<app> newApp(std::shared_ptr<model::Model> m = std::make_shared<model::Model>()) {
    auto a = std::make_unique<app>(std::move(m));
    a->paths = paths_;
    a->state = [this] { return st_; };
    return a;
  }

  TempDir dir_{"app_gui_test"};
  installPaths paths_;
  model::State st_;
  Alerts alerts_;
};

TEST_F(AppTest, IconIsSetFirstCachedAndKeptWhenItCannotBeDrawn) {
  SKIFF_NEED_DESKTOP();
  auto a = newApp();
  a->item = std::make_unique<toolkit::StatusItem>("skiffgate-icon-test", [](toolkit::Menu&) {});
  std::map<int, int> drawn;
  a->draw = [&](gui::icon::Icon i, int size) -> base::Result<gui::icon::Image> {
    drawn[static_cast<int>(i)]++;
    EXPECT_EQ(size, 36);
    if (i == gui::icon::Icon::kIdle) return base::Error::New("no pen");
    return gui::icon::Glyph(i, size);
  };

  // Looking for the daemon is the first icon value, and still the first update sets it.
  st_ = model::State{};
  a->update(model::kChangeConn);
  EXPECT_EQ(a->image, "skiffgate-nodaemon");
  EXPECT_EQ(a->icon, static_cast<int>(gui::icon::Icon::kNoDaemon));

  // Online without a tunnel is the idle glyph, which fails to draw: the old image stays.
  st_ = online({});
  a->update(model::kChangeConn);
  EXPECT_EQ(a->image, "skiffgate-nodaemon");

  st_ = online({{"home", true, false}}, status("home", engine::State::kConnected));
  a->update(model::kChangeStatus);
  EXPECT_EQ(a->image, "skiffgate-connected");

  st_ = model::State{};
  a->update(model::kChangeConn);
  a->update(model::kChangeConn);
  EXPECT_EQ(a->image, "skiffgate-nodaemon");
  EXPECT_EQ(drawn[static_cast<int>(gui::icon::Icon::kNoDaemon)], 1) << "drawn once, then cached";
  EXPECT_EQ(drawn[static_cast<int>(gui::icon::Icon::kConnected)], 1);
}

TEST_F(AppTest, ThePanelSeesTheIconTooltipAndMenuFollowTheState) {
  SKIFF_NEED_DESKTOP();
  toolkit::testing::StatusNotifierWatcher watcher;
  ASSERT_FALSE(watcher.Start(toolkit::testing::Desktop()->bus()));
  auto a = newApp();
  a->item = std::make_unique<toolkit::StatusItem>("skiffgate-app-test",
                                                  [&a](toolkit::Menu& m) { a->buildMenu(m); });
  a->update(model::kChangeConn);
  ASSERT_TRUE(SpinUntil([&] { return !watcher.Items().empty(); }));
  const auto addr = watcher.Items()[0];
  toolkit::testing::ItemReader reader(toolkit::testing::Desktop()->bus());
  // What a panel shows now: the icon's name, the title and the menu's first line.
  auto shown = [&] {
    return toolkit::testing::OffMainThread([&] {
      auto icon = reader.Property(addr, "IconName");
      auto title = reader.Property(addr, "Title");
      auto menu = reader.Menu(addr);
      return icon.value_or("?") + " | " + title.value_or("?") + " | " +
             (menu.ok() && !menu->empty() ? menu->front() : "?");
    });
  };
  std::string now;
  EXPECT_TRUE(SpinUntil([&] {
    now = shown();
    return now == "skiffgate-nodaemon | Skiffgate: looking for the daemon | Looking for the Skiffgate Daemon… (disabled)";
  })) << now;

  // The daemon answers: every change reaches the panel without the menu being opened.
  st_ = online({{"home", true, false}}, status("home", engine::State::kConnected));
  a->update(model::kChangeConn | model::kChangeTunnels | model::kChangeStatus);
  EXPECT_TRUE(SpinUntil([&] {
    now = shown();
    return now == "skiffgate-connected | Skiffgate: home: connected (HTTP/3) | home: connected (HTTP/3) (disabled)";
  })) << now;
  watcher.Stop();
}

TEST_F(AppTest, NotificationsOnlyWhileOnlineComparedAcrossABreak) {
  SKIFF_NEED_DESKTOP();
  auto a = newApp();
  std::vector<std::string> posted;
  a->notify = [&](const std::string& title, const std::string& body) { posted.push_back(title + ": " + body); };
  const std::vector<ipc::TunnelInfo> tunnels = {{"home", true, false}};

  st_ = online(tunnels, status("home", engine::State::kConnected));
  a->update(model::kChangeStatus);
  // The link to the daemon breaks; the last status it sent says the tunnel stopped.
  st_.Conn = model::Conn::kUnavailable;
  st_.Status = status("home", engine::State::kStopped, "server gone");
  a->update(model::kChangeConn | model::kChangeStatus);
  // Back online, the tunnel is as it was before the break: nothing to tell.
  st_ = online(tunnels, status("home", engine::State::kConnected));
  a->update(model::kChangeConn | model::kChangeStatus);
  // Counters alone are no status change.
  st_.Status = status("home", engine::State::kReconnecting);
  a->update(model::kChangeStats);
  a->update(model::kChangeStatus);

  EXPECT_EQ(posted, (std::vector<std::string>{
                        "Connected: home is connected over HTTP/3.",
                        "Connection lost: home lost its connection; traffic is held until it reconnects.",
                    }));
}

TEST_F(AppTest, MenuFromStateAndItsActions) {
  SKIFF_NEED_DESKTOP();
  auto a = newApp();
  st_ = online({{"home", true, true}, {"work", false, false}}, status("home", engine::State::kConnected));
  toolkit::Menu menu;
  a->buildMenu(menu);
  EXPECT_EQ(menu.Dump(), (std::vector<std::string>{
                             "home: connected (HTTP/3) (disabled)",
                             "-",
                             "✓ home",
                             "    Disconnect",
                             "    -",
                             "    Status: Connected (HTTP/3) (disabled)",
                             "    Transfer: 0 B received, 0 B sent (disabled)",
                             "    -",
                             "    Edit…",
                             "    Export…",
                             "    Delete… (disabled)",
                             "    ✓ Connect When the Daemon Starts",
                             "work",
                             "    Connect",
                             "    -",
                             "    Edit…",
                             "    Export…",
                             "    Delete…",
                             "    Connect When the Daemon Starts",
                             "-",
                             "Add Tunnel…",
                             "Import Tunnels…",
                             "Manage Tunnels…",
                             "Show Log…",
                             "-",
                             "Start at Login",
                             "About Skiffgate",
                             "Quit Skiffgate",
                         }));
  // Building the menu runs none of its actions (a checked item is not a click on it).
  SpinFor(200ms);
  EXPECT_TRUE(alerts_.take().empty());

  // With the login item on, its entry is checked.
  ASSERT_FALSE(setStartAtLogin(dir_.path() + "/config", loginTarget()->target, true));
  toolkit::Menu again;
  a->buildMenu(again);
  EXPECT_EQ(again.Dump()[again.Dump().size() - 3], "✓ Start at Login");

  ASSERT_TRUE(menu.Activate({"About Skiffgate"}));
  EXPECT_EQ(alerts_.take(), (std::vector<std::string>{
                                "Skiffgate 0.1.15 | A VPN client for CONNECT-IP (RFC 9484) servers.\n\n"
                                "https://skiffgate.org\n\nThe globe and padlock icon is drawn for "
                                "Skiffgate. | OK",
                            }));
}

TEST_F(AppTest, BannerMovesTheTabsAndOffersInstallation) {
  SKIFF_NEED_DESKTOP();
  auto a = newApp();
  st_.Conn = model::Conn::kUnavailable;
  a->showManage(0);
  ASSERT_TRUE(a->manage);
  manageWindow& mw = *a->manage;
  EXPECT_EQ(mw.win->ContentSize(), (toolkit::Size{820, 640}));
  EXPECT_FALSE(mw.banner.Hidden());
  EXPECT_EQ(mw.banner.Text(),
            "The Skiffgate daemon is not running. Install it (this asks for an administrator's password).");
  EXPECT_FALSE(mw.install.Hidden());
  EXPECT_EQ(mw.install.Title(), "Install the Daemon…");
  EXPECT_EQ(mw.tabs.Frame(), (toolkit::Rect{8, 8, 804, 580}));

  st_ = online({});
  a->update(model::kChangeConn);
  EXPECT_TRUE(mw.banner.Hidden());
  EXPECT_TRUE(mw.install.Hidden());
  EXPECT_EQ(mw.tabs.Frame(), (toolkit::Rect{8, 8, 804, 624}));

  // A daemon of another version: the banner comes back, offering an update.
  st_.Conn = model::Conn::kIncompatible;
  st_.Err = "the service speaks protocol 3, this app 4";
  std::filesystem::create_directories(paths_.unitDir);
  std::ofstream(paths_.unitDir + "/" + paths_.service) << "[Service]\n";
  a->update(model::kChangeConn);
  EXPECT_FALSE(mw.banner.Hidden());
  EXPECT_EQ(mw.install.Title(), "Update the Daemon…");
  EXPECT_EQ(mw.tabs.Frame(), (toolkit::Rect{8, 8, 804, 580}));

  // Closing lets the app forget the window.
  mw.win->Close();
  EXPECT_FALSE(a->manage);
  SpinFor(20ms);
  a->update(model::kChangeConn);
}

TEST_F(AppTest, StatusTabKeepsItsScrollWhenTheTextIsUnchanged) {
  SKIFF_NEED_DESKTOP();
  auto a = newApp();
  st_ = online({{"home", false, false}});
  a->showManage(0);
  manageWindow& mw = *a->manage;
  ASSERT_EQ(mw.selectedName(), "home");
  // The configuration load fails at once without a daemon; wait for its answer.
  ASSERT_TRUE(SpinUntil([&] { return !mw.configText.empty(); }));
  for (int i = 0; i < 200; i++) mw.configText += "# line " + std::to_string(i) + "\n";
  mw.show();
  mw.config.ScrollToEnd();
  // The text view lays its lines out in the background: wait until the end stays put.
  double end = -1;
  for (int i = 0; i < 50 && end != mw.config.ScrollPosition(); i++) {
    end = mw.config.ScrollPosition();
    SpinFor(100ms);
    mw.config.ScrollToEnd();
    SpinFor(100ms);
  }
  ASSERT_GT(end, 0);

  for (model::Change c : {model::kChangeStats, model::kChangeStatus, model::kChangeTunnels}) a->update(c);
  SpinFor(100ms);
  EXPECT_EQ(mw.config.ScrollPosition(), end);

  // The check above means something: writing the text anew does move the view.
  mw.shown.clear();
  mw.show();
  SpinFor(100ms);
  EXPECT_NE(mw.config.ScrollPosition(), end);
}

// ---- the rules page against a scripted daemon ------------------------------------------------

class ScriptedTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto greet = Greeter(4);
    server_ = std::make_unique<ScriptServer>([greet, putFails_ = putFails_](const ipc::Request& req) -> std::optional<ipc::json> {
      if (req.Method == "rules.get") {
        std::string name = req.Params ? req.Params->value("name", "") : "";
        // One tunnel's daemon never answers about its rules.
        if (name == "slow") return std::nullopt;
        return ipc::json{{"result",
                          {{"name", name},
                           {"text", "10.0.0.0/8, direct\n10.1.0.0/16, proxy\n10.2.0.0/16, direct\nall, proxy\n"},
                           {"enabled", true},
                           {"mode", "userspace"}}}};
      }
      if (req.Method == "get") return ipc::json{{"error", {{"code", "notfound"}, {"message", "no such tunnel"}}}};
      if (req.Method == "rules.load") {
        bool ruleFile = req.Params && req.Params->value("rules", false);
        return ipc::json{{"result", {{"added", ruleFile ? 1 : 3}}}};
      }
      if (req.Method == "put" && putFails_->load()) {
        return ipc::json{{"error", {{"code", "store"}, {"message", "disk full"}}}};
      }
      return greet(req);
    });
    ASSERT_TRUE(server_->ok());
    m_ = std::make_shared<model::Model>();
    m_->Addr = server_->Path();
    m_->CallTimeout = 500ms;
    auto cancelled = base::WithCancel(base::Background());
    cancel_ = cancelled.second;
    base::Context ctx = cancelled.first;
    auto m = m_;
    run_ = std::jthread([m, ctx] { m->Run(ctx); });
    ASSERT_TRUE(gui::model::testing::Eventually([&] { return m_->State().Conn == model::Conn::kOnline; }));
    a_ = newApp(m_);
  }
  void TearDown() override {
    a_.reset();
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    AppTest::TearDown();
  }

  // Opens the manage window on the Rules tab with these tunnels, the first selected and its
  // rules loaded.
  rulesPage& open(std::vector<ipc::TunnelInfo> tunnels) {
    st_ = online(std::move(tunnels));
    a_->showManage(0);
    a_->manage->right.Select(1);
    rulesPage& page = *a_->manage->rules;
    EXPECT_TRUE(SpinUntil([&] { return page.tab.has_value(); }));
    return page;
  }

  std::shared_ptr<std::atomic<bool>> putFails_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ScriptServer> server_;
  std::shared_ptr<model::Model> m_;
  base::CancelFunc cancel_;
  std::jthread run_;
  std::unique_ptr<app> a_;
};

TEST_F(ScriptedTest, BackspaceOnSeveralRowsAsksAndCancelDeletesNothing) {
  SKIFF_NEED_DESKTOP();
  rulesPage& page = open({{"home", false, false}});
  ASSERT_EQ(page.tab->Rows.size(), 3u);
  EXPECT_EQ(page.table.CellText(1, 0), "10.1.0.0/16");
  EXPECT_EQ(page.table.CellText(1, 1), "Through the tunnel");
  EXPECT_EQ(page.table.CellText(2, 1), "Direct");

  page.table.SelectRows({0, 1, 2});
  alerts_.answer = 1;  // Cancel
  EXPECT_TRUE(page.table.PressKey("\x7f"));
  EXPECT_EQ(alerts_.take(), (std::vector<std::string>{"Delete 3 rules? |  | Delete Cancel"}));
  EXPECT_EQ(page.tab->Rows.size(), 3u);

  // Forward delete on one row deletes it without asking, and the rules are sent.
  page.table.SelectRows({1});
  EXPECT_TRUE(page.table.PressKey("\xef\x9c\xa8"));
  EXPECT_TRUE(alerts_.take().empty());
  ASSERT_EQ(page.tab->Rows.size(), 2u);
  EXPECT_EQ(page.tab->Rows[1].Prefix, "10.2.0.0/16");
  EXPECT_TRUE(SpinUntil([&] { return server_->CountOf("rules.put") == 1; }));
  EXPECT_FALSE(page.table.PressKey("a"));
}

TEST_F(ScriptedTest, EditingAPrefixToTheSameTextStoresNothing) {
  SKIFF_NEED_DESKTOP();
  rulesPage& page = open({{"home", false, false}});
  page.table.Edit(0, 0);
  page.table.CommitEdit("  10.0.0.0/8 ");
  SpinFor(300ms);
  EXPECT_EQ(server_->CountOf("rules.put"), 0u);
  EXPECT_EQ(page.table.CellText(0, 0), "10.0.0.0/8");

  // A different prefix is stored in its canonical form.
  page.table.Edit(0, 0);
  page.table.CommitEdit(" 10.9.1.2/16");
  EXPECT_TRUE(SpinUntil([&] { return server_->CountOf("rules.put") == 1; }));
  EXPECT_EQ(page.tab->Rows[0].Prefix, "10.9.0.0/16");
  EXPECT_TRUE(alerts_.take().empty());

  // A bad prefix is refused with an alert and the row keeps its text.
  page.table.Edit(1, 0);
  page.table.CommitEdit("10.300.0.0/16");
  EXPECT_TRUE(SpinUntil([&] { return !alerts_.seen.empty(); }));
  auto seen = alerts_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("Rules | ", 0), 0u) << seen[0];
  EXPECT_EQ(page.tab->Rows[1].Prefix, "10.1.0.0/16");
  EXPECT_EQ(server_->CountOf("rules.put"), 1u);
}

TEST_F(ScriptedTest, AnEmptyRowIsDroppedWhenEditingEnds) {
  SKIFF_NEED_DESKTOP();
  rulesPage& page = open({{"home", false, false}});
  // "Add Rule" from the context menu of a click below the rows adds at the end and opens it.
  toolkit::Menu* menu = page.table.ContextMenu(-1);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->Dump(), (std::vector<std::string>{"Add Rule"}));
  ASSERT_TRUE(menu->Activate({"Add Rule"}));
  ASSERT_EQ(page.tab->Rows.size(), 4u);
  EXPECT_EQ(page.table.EditedRow(), 3);
  page.table.CancelEdit();
  EXPECT_TRUE(SpinUntil([&] { return page.tab->Rows.size() == 3u; }));
  EXPECT_EQ(server_->CountOf("rules.put"), 0u);

  // The context menu of a selected row acts on the whole selection.
  page.table.SelectRows({0, 2});
  menu = page.table.ContextMenu(2);
  EXPECT_EQ(menu->Dump(), (std::vector<std::string>{"Add Rule", "-", "Delete", "-", "Through the tunnel",
                                                    "✓ Direct"}));
  ASSERT_TRUE(menu->Activate({"Through the tunnel"}));
  EXPECT_TRUE(SpinUntil([&] { return server_->CountOf("rules.put") == 1; })) << server_->CountOf("rules.put");
  EXPECT_EQ(page.tab->Rows[0].Action, "proxy");
  EXPECT_EQ(page.tab->Rows[2].Action, "proxy");
}

TEST_F(ScriptedTest, ALateRulesAnswerForAnotherTunnelChangesNothing) {
  SKIFF_NEED_DESKTOP();
  rulesPage& page = open({{"home", false, false}, {"slow", false, false}, {"work", false, false}});
  manageWindow& mw = *a_->manage;
  mw.table.Select(1);
  EXPECT_EQ(mw.rulesName, "slow");
  EXPECT_FALSE(page.tab.has_value());
  EXPECT_FALSE(page.load.Enabled());
  mw.table.Select(2);
  ASSERT_TRUE(SpinUntil([&] { return page.tab.has_value(); }));
  EXPECT_EQ(page.tab->Name, "work");
  // The slow answer (a time-out) comes after the user moved on: no alert, the page stays.
  EXPECT_TRUE(SpinUntil([&] { return server_->CountOf("rules.get") >= 3; }));
  SpinFor(1s);
  EXPECT_TRUE(alerts_.take().empty());
  ASSERT_TRUE(page.tab.has_value());
  EXPECT_EQ(page.tab->Name, "work");
  EXPECT_TRUE(page.load.Enabled());
}

// Runs the rules page's load window through its button; `inside` drives it while it runs.
void runLoad(app& a, toolkit::Button button, std::function<void(loadWindow&)> inside) {
  toolkit::Main([&a, inside] {
    auto w = a.lastLoad.lock();
    ASSERT_TRUE(w);
    inside(*w);
    if (w->win->Visible()) w->win->Close();
  });
  button.Click();
}

TEST_F(ScriptedTest, LoadWindowsSendTheSourceAndReportWhatWasAdded) {
  SKIFF_NEED_DESKTOP();
  rulesPage& page = open({{"home", false, false}});
  ASSERT_TRUE(page.load.Enabled());
  runLoad(*a_, page.load, [](loadWindow& w) {
    EXPECT_EQ(w.win->Title(), "Load IP List");
    ASSERT_EQ(w.presets.size(), 3u);
    w.presets[1].Click();
    EXPECT_EQ(w.field.Text(), gui::controller::kPresetLists[1]);
    w.proxy.Click();
    w.go.Click();
    EXPECT_FALSE(w.win->Visible());
  });
  ASSERT_TRUE(SpinUntil([&] { return !alerts_.seen.empty(); }));
  EXPECT_EQ(alerts_.take(), (std::vector<std::string>{"Rules | 3 prefixes added. | OK"}));
  // The page shows the tunnel's rules as they are now.
  EXPECT_TRUE(SpinUntil([&] { return server_->CountOf("rules.get") == 2 && page.tab.has_value(); }));

  const std::string file = dir_.path() + "/rules.txt";
  std::ofstream(file) << "10.8.0.0/16, direct\n";
  runLoad(*a_, page.loadRules, [&](loadWindow& w) {
    EXPECT_EQ(w.win->Title(), "Load Rules");
    EXPECT_TRUE(w.presets.empty());
    EXPECT_FALSE(w.proxy);
    w.field.SetText(file);
    w.go.Click();
  });
  ASSERT_TRUE(SpinUntil([&] { return !alerts_.seen.empty(); }));
  EXPECT_EQ(alerts_.take(), (std::vector<std::string>{"Rules | 1 rule added. | OK"}));

  std::vector<ipc::json> loads;
  for (const auto& r : server_->Requests()) {
    if (r.Method == "rules.load") loads.push_back(*r.Params);
  }
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], (ipc::json{{"name", "home"}, {"url", gui::controller::kPresetLists[1]}, {"action", "proxy"}}));
  EXPECT_EQ(loads[1], (ipc::json{{"name", "home"}, {"text", "10.8.0.0/16, direct\n"}, {"rules", true}}));
}

// ---- the edit window ------------------------------------------------------------------------

const std::string kConf = "[Server]\nURL = https://vpn.example\nClient = alice\n";

// Runs the edit window modally; `inside` drives it from within its run.
void runEdit(app& a, const std::string& name, const std::string& text, bool hasPassword,
             std::function<void(editWindow&)> inside) {
  toolkit::Main([&a, inside] {
    auto w = a.lastEdit.lock();
    ASSERT_TRUE(w);
    inside(*w);
    // Whatever happened, the run ends.
    if (w->win->Visible()) w->win->Close();
  });
  a.openEditWindow(name, name, text, hasPassword);
}

TEST_F(ScriptedTest, EditWindowChecksAsYouTypeAndSavesANewTunnel) {
  SKIFF_NEED_DESKTOP();
  bool closedBySave = false;
  runEdit(*a_, "", gui::controller::kTemplate, false, [&](editWindow& w) {
    EXPECT_EQ(w.win->Title(), "Add a Tunnel");
    EXPECT_EQ(w.password.Placeholder(), "the client's password");
    EXPECT_EQ(w.problem.Text(), "line 3: Client has no value");
    // The user completes the text: each keystroke checks it again.
    w.text.SetText("[Server]\nURL = https://vpn.example\nClient = ");
    GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(w.text.obj_))));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_insert(buf, &end, "a", -1);
    EXPECT_EQ(w.problem.Text(), "");
    gtk_text_buffer_get_end_iter(buf, &end);
    gtk_text_buffer_insert(buf, &end, "\nbogus", -1);
    EXPECT_NE(w.problem.Text(), "");
    w.text.SetText(kConf);
    w.name.SetText("home");
    w.password.SetText("secret");
    w.saveButton.Click();
    closedBySave = !w.win->Visible();
  });
  EXPECT_TRUE(closedBySave);
  EXPECT_EQ(server_->CountOf("put"), 1u);
  EXPECT_TRUE(alerts_.take().empty());
}

TEST_F(ScriptedTest, EditWindowKeepsTheNewNameAfterARenameWhoseStoreFailed) {
  SKIFF_NEED_DESKTOP();
  putFails_->store(true);
  runEdit(*a_, "old", kConf, true, [&](editWindow& w) {
    EXPECT_EQ(w.win->Title(), "Edit old");
    EXPECT_EQ(w.name.Text(), "old");
    EXPECT_EQ(w.password.Placeholder(), "stored; leave empty to keep it");
    w.name.SetText("new");
    w.saveButton.Click();
    EXPECT_TRUE(w.win->Visible());
    EXPECT_EQ(w.oldName, "new");
    // Saving again stores under the new name without renaming twice.
    putFails_->store(false);
    w.saveButton.Click();
    EXPECT_FALSE(w.win->Visible());
  });
  EXPECT_EQ(server_->CountOf("rename"), 1u);
  EXPECT_EQ(server_->CountOf("put"), 2u);
  auto seen = alerts_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "Save new | disk full | OK");
}

// ---- installing the daemon -------------------------------------------------------------------

TEST_F(AppTest, InstallStagesTheUnitsRunsTheScriptAndCleansUp) {
  SKIFF_NEED_DESKTOP();
  // The administrator's tool fails after looking at what was staged for it.
  const std::string fake = dir_.path() + "/pkexec";
  std::ofstream(fake) << "#!/bin/sh\n"
                      << "printf '%s' \"$3\" > " << dir_.path() << "/script\n"
                      << "d=$(printf '%s' \"$3\" | grep -o '/tmp/skiffgate-[A-Za-z0-9]*' | head -n 1)\n"
                      << "cp -r \"$d\" " << dir_.path() << "/staged\n"
                      << "echo 'not authorised'; exit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  paths_.pkexec = fake;
  auto a = newApp();
  a->installDaemon();
  ASSERT_TRUE(SpinUntil([&] { return !alerts_.seen.empty(); }));
  auto seen = alerts_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind("The daemon was not installed | ", 0), 0u) << seen[0];
  EXPECT_NE(seen[0].find("not authorised"), std::string::npos) << seen[0];

  std::ifstream in(dir_.path() + "/script");
  std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = script.find("/tmp/skiffgate-");
  ASSERT_NE(at, std::string::npos) << script;
  const std::string staged = script.substr(at, std::string("/tmp/skiffgate-XXXXXX").size());
  EXPECT_EQ(script, installScript(*executablePath(), staged, paths_));
  std::ifstream unit(dir_.path() + "/staged/" + paths_.service);
  std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, serviceUnit(paths_));
  // After the retries the staged copy goes, whatever happened.
  EXPECT_TRUE(SpinUntil([&] { return !std::filesystem::exists(staged); }));
}

TEST_F(AppTest, DismissingTheAdministratorDialogIsNoFailure) {
  SKIFF_NEED_DESKTOP();
  const std::string fake = dir_.path() + "/pkexec";
  std::ofstream(fake) << "#!/bin/sh\nexit 126\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  paths_.pkexec = fake;
  auto a = newApp();
  alerts_.answer = 0;  // Uninstall
  a->uninstallDaemon();
  // The task ends by itself; the app joins it before it goes.
  a->stopTasks();
  SpinFor(100ms);
  auto seen = alerts_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "Uninstall the Skiffgate daemon? | The active tunnel stops, and the app can no longer connect "
            "until the daemon is installed again. The tunnel configurations in /etc/skiffgate are kept. | "
            "Uninstall Cancel");
}

// ---- a second launch ---------------------------------------------------------------------------

#ifdef SKIFFGATE_BIN
pid_t launch(const std::string& socket) {
  std::vector<std::string> args = {SKIFFGATE_BIN, "-socket", socket};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// The exit status of a child that ends within 10 s; -1 when it does not.
int exitWithin(pid_t pid) {
  int status = 0;
  bool ended = toolkit::testing::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(AppTest, ASecondLaunchAsksTheFirstAndEnds) {
  SKIFF_NEED_DESKTOP();
  const std::string config = dir_.path() + "/config";
  const std::string socket = dir_.path() + "/none.sock";
  ::setenv("SKIFFGATE_LANG", "en", 1);
  pid_t first = launch(socket);
  ASSERT_GT(first, 0);
  EXPECT_NE(std::system("xwininfo -name Skiffgate 2>/dev/null | grep -q IsViewable"), 0);
  // The first holds the lock once it runs.
  bool held = toolkit::testing::WaitUntil([&] {
    auto lock = singleInstance(config);
    return lock.ok() && !lock->acquired();
  });
  EXPECT_TRUE(held);
  pid_t second = launch(socket);
  ASSERT_GT(second, 0);
  int code = exitWithin(second);
  if (code == -1) ::kill(second, SIGKILL), waitpid(second, nullptr, 0);
  EXPECT_EQ(code, 0);
  // The first one keeps running, and shows its manage window.
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
  if (std::system("command -v xwininfo >/dev/null") == 0) {
    EXPECT_TRUE(toolkit::testing::WaitUntil([] {
      return std::system("xwininfo -name Skiffgate 2>/dev/null | grep -q IsViewable") == 0;
    }));
  }
  ::kill(first, SIGTERM);
  waitpid(first, nullptr, 0);
}
#endif

}  // namespace
}  // namespace skiffgate::app
