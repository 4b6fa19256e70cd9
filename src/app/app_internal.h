#pragma once
// The tray app's insides: the app (status item, icon, notifications, the controller's UI), the
// manage window with its rules page, the edit window and the load window. Exposed to the app's
// own tests only.
//
// Threads: everything here runs on the main thread (the toolkit's), except the bodies handed to
// app::spawn, which run on background tasks and come back with app::post. Background results
// carry a weak reference to the window they were for and are dropped when that window, or its
// selection, has moved on.
//
// Lifetimes: the app owns its windows' driving objects. A closing window hands its object to the
// next turn of the main loop, never destroying it in the frame of its own callback. The app
// outlives every task it started: its destructor (and runApp's shutdown) stops and joins them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/entry.h"
#include "app/install.h"
#include "app/toolkit/toolkit.h"
#include "base/result.h"
#include "gui/controller/controller.h"
#include "gui/icon/icon.h"
#include "gui/model/model.h"
#include "gui/view/view.h"

namespace skiffgate::app {

inline constexpr char kVersion[] = "0.1.15";
inline constexpr char kWebsite[] = "https://skiffgate.org";
// The status icon's side in pixels (drawn for a panel of 18 points at twice the density).
inline constexpr int kIconPixels = 36;

class manageWindow;
class editWindow;
struct loadWindow;

// The runApp of entry.h with its messages going to err.
int runApp(const options& opts, std::ostream& err);

// The user's configuration directory: XDG_CONFIG_HOME when it is absolute, else ~/.config.
base::Result<std::string> configHome();

// The status item's icon name for an icon state ("skiffgate-connected").
std::string iconName(gui::icon::Icon icon);

// Sleeps for d or until the stop is requested; false when stopped.
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d);

// A file written whole with mode 0600 (also when it existed with another mode).
base::Error writePrivate(const std::string& path, std::span<const uint8_t> data);

class app {
 public:
  explicit app(std::shared_ptr<gui::model::Model> model);
  ~app();
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  // Runs on the main thread whenever the model reports a change.
  void update(gui::model::Change change);
  // The installation state, read again after the connection to the daemon changed (an install
  // or removal always shows there): reading it hashes the installed executable.
  int installed();
  // What shows the installation state follows it after an install or removal.
  void reinstalled();
  // Fills a cleared menu from the model's state.
  void buildMenu(toolkit::Menu& menu);
  void render(toolkit::Menu& menu, const std::vector<gui::view::Entry>& entries);
  void about();

  // Opens (creating when needed) and shows the manage window on a tab.
  void showManage(int tab);
  // The edit window, run modally.
  void openEditWindow(const std::string& name, const std::string& suggested, const std::string& text,
                      bool hasPassword);
  void installDaemon();
  void uninstallDaemon();
  void toggleStartAtLogin();

  // Queues f for the main thread; dropped when the app is gone by then. Safe from any thread
  // while the app lives (its tasks, the controller's and the model's are joined before it goes).
  void post(std::function<void()> f);
  // Runs f on a background task that the app joins before it goes. Main thread only.
  void spawn(std::function<void(std::stop_token)> f);
  // Stops and joins every background task.
  void stopTasks();

  // Registers a window with the object that drives it; close() undoes it.
  void add(toolkit::Window* win, std::shared_ptr<void> owner);
  void close(toolkit::Window* win);

  // Debugging aids: the menu as text into a file, and snapshots of the manage window.
  void startDump(const std::string& path);
  void startSnapshots(const std::string& prefix);

  std::shared_ptr<gui::model::Model> m;
  std::shared_ptr<gui::controller::UI> ui;
  std::unique_ptr<gui::controller::Controller> c;
  std::unique_ptr<toolkit::StatusItem> item;
  std::map<int, std::vector<uint8_t>> icons;
  int icon = -1;
  // The name of the image the status item shows; empty before the first.
  std::string image;
  ipc::Status prev;
  // The open windows, each with the object that drives it.
  std::map<toolkit::Window*, std::shared_ptr<void>> windows;
  std::shared_ptr<manageWindow> manage;
  std::weak_ptr<editWindow> lastEdit;
  std::weak_ptr<loadWindow> lastLoad;
  installPaths paths;

  // Seams, set before the first update: the state shown (the model's), the glyph drawing and
  // where notifications go.
  std::function<gui::model::State()> state;
  std::function<base::Result<gui::icon::Image>(gui::icon::Icon, int)> draw;
  std::function<void(const std::string& title, const std::string& body)> notify;

 private:
  bool setIcon(gui::icon::Icon icon);

  bool rendering_ = false;  // a menu is being built
  int installed_ = -1;      // the installation state; -1 to be read

  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<task> tasks_;  // main thread only
  // Dropped by the destructor: queued work that outlives the app sees it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The controller's UI on the desktop.
class desktopUI final : public gui::controller::UI {
 public:
  explicit desktopUI(app* a) : a_(a) {}
  void About() override;
  void Alert(const std::string& title, const std::string& text) override;
  void Changed() override;
  bool Confirm(const std::string& title, const std::string& text, const std::string& button) override;
  void Edit(const std::string& name, const std::string& suggested, const std::string& text,
            bool hasPassword) override;
  void InstallDaemon() override;
  void Main(std::function<void()> action) override;
  std::vector<std::string> OpenConfigs(const std::string& message) override;
  void Quit() override;
  std::string SaveFile(const std::string& message, const std::string& name) override;
  void ShowManage(int tab) override;
  void ToggleStartAtLogin() override;
  void UninstallDaemon() override;

 private:
  app* a_;
};

// A warning with one button.
void warn(const std::string& title, const std::string& text);

class rulesPage {
 public:
  // Built in the Rules tab's view; native and enable are the Tunnels tab's boxes.
  rulesPage(manageWindow* mw, toolkit::View& view, toolkit::CheckBox native, toolkit::CheckBox enable);

  void loadTunnel(const std::string& name);
  void show();
  void changed();
  void setFallback();
  void setNative();
  void setEnabled();
  void editPrefix(int row, const std::string& text);
  void editEnded();
  void add(int row);
  void del(std::vector<int> rows);
  void setAction(const std::vector<int>& rows, const std::string& action);
  std::vector<int> targets(int row) const;
  void menu(toolkit::Menu& menu, int row);
  bool key(const std::string& key);
  void loadList();
  void loadRuleFile();

  manageWindow* mw;
  std::optional<gui::controller::RulesTab> tab;
  toolkit::Table table;
  toolkit::CheckBox fallback, native, enable;
  toolkit::Button load, loadRules;
  bool building = false;  // the context menu is being built
};

class manageWindow : public std::enable_shared_from_this<manageWindow> {
 public:
  explicit manageWindow(app* a);
  // Builds the window; call once, right after construction.
  void build();

  void update(gui::model::Change change, const gui::model::State& state);
  void updateBanner(const gui::model::State& state);
  void refresh(const gui::model::State& state);
  void selected();
  void loadConfig(const std::string& name);
  void reloadConfig();
  void show();
  void toggleAuto();
  // The selected tunnel's name; empty for none.
  std::string selectedName() const;
  // True while this is still the app's manage window.
  bool current() const;

  app* a;
  toolkit::Window* win = nullptr;
  toolkit::Label banner;
  toolkit::Button install;
  toolkit::Tabs tabs;
  bool bannerOn = false;
  std::vector<gui::view::Row> rows;
  toolkit::Table table;
  toolkit::Button connect, edit, del, exp, add, imp;
  toolkit::CheckBox autoBox;
  toolkit::TextView config;
  toolkit::Tabs right;
  std::unique_ptr<rulesPage> rules;
  std::string rulesName;
  toolkit::TextView logText;
  toolkit::Button saveLog;
  std::vector<std::string> details;
  bool updating = false;
  std::string configName, configText, shown;
};

class editWindow : public std::enable_shared_from_this<editWindow> {
 public:
  explicit editWindow(app* a) : a(a) {}
  void build(const std::string& name, const std::string& suggested, const std::string& text,
             bool hasPassword);
  void check();
  void addCA();
  void save();

  app* a;
  toolkit::Window* win = nullptr;
  std::string oldName;
  toolkit::Field name, password;
  toolkit::TextView text;
  toolkit::Label problem;
  toolkit::Button cancel, saveButton;
};

// The load window's widgets, held while it is open.
struct loadWindow {
  toolkit::Window* win = nullptr;
  toolkit::Field field;
  std::vector<toolkit::Button> presets;  // a list's published sources
  toolkit::CheckBox proxy;               // a list's "Through the tunnel"
  toolkit::Button choose, cancel, go;
};

// The load window for the rules page's tunnel; runs modally. load starts the work, message
// phrases its result.
using loadFunc = std::function<void(const std::string& tunnel, const std::string& source,
                                    const std::string& action, std::function<void(int64_t)> done)>;
void runLoadWindow(app* a, rulesPage* page, const std::string& title, const std::string& prompt,
                   bool isList, loadFunc load, std::function<std::string(int64_t)> message);

// The title of a rule action: "Through the tunnel" for "proxy", "Direct" for anything else.
std::string actionTitle(const std::string& action);

}  // namespace skiffgate::app
