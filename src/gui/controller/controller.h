#pragma once
// The controller turns what the user does in the menu and the windows into requests to the
// daemon through the model, and their failures into alerts titled after the action. It owns no
// widgets: everything it needs of the screen goes through UI, which the tray app implements.
// It also holds the rules page's working copy of one tunnel's rules (RulesTab).
//
// Threads: every operation is called on the main thread. Do and the rule-list loads move their
// request to a background task and bring errors, warnings and results back with UI::Main.
// EditTunnel, Save, ImportFiles, SaveLog and Quit wait for the daemon or the disk on the main
// thread (bounded by the model's call time-out). The destructor waits for the background tasks
// still running, so set M and UI once and keep them until the controller is gone.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "gui/model/model.h"
#include "gui/view/view.h"

namespace skiffgate::gui::controller {

// What the controller needs of the user interface. Every call comes on the main thread.
class UI {
 public:
  virtual ~UI() = default;
  // Shows the About box.
  virtual void About() = 0;
  // Shows a warning with one button.
  virtual void Alert(const std::string& title, const std::string& text) = 0;
  // The tunnel set or a configuration changed; views showing a configuration reload it.
  virtual void Changed() = 0;
  // Asks, with button as the accepting button and a cancel button; true when accepted.
  virtual bool Confirm(const std::string& title, const std::string& text, const std::string& button) = 0;
  // Opens the edit window: name empty for a new tunnel, suggested the name to propose, text the
  // configuration, hasPassword whether the daemon stores a password.
  virtual void Edit(const std::string& name, const std::string& suggested, const std::string& text,
                    bool hasPassword) = 0;
  // Installs or updates the daemon.
  virtual void InstallDaemon() = 0;
  // Runs action on the main thread, later. May be called from any thread.
  virtual void Main(std::function<void()> action) = 0;
  // Lets the user choose configuration files; empty when cancelled.
  virtual std::vector<std::string> OpenConfigs(const std::string& message) = 0;
  // Ends the app.
  virtual void Quit() = 0;
  // Lets the user choose where to save, proposing name; empty when cancelled.
  virtual std::string SaveFile(const std::string& message, const std::string& name) = 0;
  // Shows the manage window on tab 0 (tunnels) or 1 (log).
  virtual void ShowManage(int tab) = 0;
  // Turns the login item on or off.
  virtual void ToggleStartAtLogin() = 0;
  // Removes the daemon.
  virtual void UninstallDaemon() = 0;
};

// One rule of the rules page.
struct RuleRow {
  std::string Prefix;  // as typed, or in canonical prefix form
  std::string Action;  // "proxy" or "direct"
  bool operator==(const RuleRow&) const = default;
};

// The rules page's working copy of one tunnel's rules. Not thread-safe: the page owns it.
struct RulesTab {
  std::string Name;
  std::vector<RuleRow> Rows;       // the rules other than the final "all" rule, in file order
  std::string Fallback = "proxy";  // the action of the final "all" rule
  bool Enabled = false;            // the rules are turned on
  bool Native = false;             // the daemon's rules mode is "native"
  bool Exists = false;             // the tunnel has a rule file, or the page has saved one

  // The rule file: the rows with a prefix, then "all" with the fallback. The first bad prefix
  // or action is the error, naming the value.
  base::Result<std::string> Text() const;
  // Stores the canonical form of a typed prefix in a row: "no rule 4" for a row that does not
  // exist, the prefix reader's error (the row unchanged) for a bad prefix.
  base::Error SetPrefix(int index, std::string_view text);
  // Inserts an empty "direct" row after the given one (at 0 for a negative index, at the end
  // past the end) and returns its position.
  int Insert(int after);
  // Removes the rows without a prefix.
  void DropEmpty();
};

// Published lists of mainland-China address ranges that the load window offers, served over
// https from GitHub: Loyalsoldier/geoip's cn list (IPv4 and IPv6), and gaoyifan/china-operator-ip's
// china (IPv4) and china6 (IPv6) lists, rebuilt daily from the registries' allocations.
inline constexpr std::array<const char*, 3> kPresetLists = {
    "https://raw.githubusercontent.com/Loyalsoldier/geoip/release/text/cn.txt",
    "https://raw.githubusercontent.com/gaoyifan/china-operator-ip/ip-lists/china.txt",
    "https://raw.githubusercontent.com/gaoyifan/china-operator-ip/ip-lists/china6.txt",
};

// The configuration text that "Add Tunnel…" starts from.
inline constexpr const char* kTemplate = "[Server]\nURL = https://\nClient = \n";

// The largest local file that the app sends as a rule list: no request line may pass 1 MiB.
inline constexpr size_t kMaxListFile = 1048576;

class Controller {
 public:
  // The app's daemon connection and user interface.
  std::shared_ptr<model::Model> M;
  std::shared_ptr<controller::UI> UI;
  // The word for the daemon in texts; the app sets it to the localised "daemon".
  std::string Daemon;
  // Files the controller writes get CRLF line ends.
  bool CRLF = false;

  Controller() = default;
  // Waits for the background tasks still running.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // What choosing a menu entry does; empty for an entry without action.
  std::function<void()> Handler(const view::Entry& entry);

  // Runs request on a background task; its error becomes Alert(title, Message(error)).
  void Do(std::string title, std::function<base::Error()> request);

  void Toggle(const std::string& name);
  void Disconnect(const std::string& name);
  void SetAutoconnect(const std::string& name, bool on);
  void EditTunnel(const std::string& name);
  void AddTunnel();
  // Saves the edit window's input: the tunnel's name now (which a rename that succeeded
  // changes even when storing then failed) and whether it was saved.
  std::pair<std::string, bool> Save(const std::string& oldName, const std::string& name,
                                    const std::string& text, const std::string& password);
  void Import();
  void ImportFiles(const std::vector<std::string>& paths);
  void Delete(const std::string& name);
  void Export(const std::string& name);
  void SaveLog();
  // Stops the daemon (and every tunnel with it) and ends the app.
  void Quit();

  // The rules page of a tunnel. A rule text that does not parse gives the tab as far as it was
  // built, with the parser's error; a failed request gives an empty tab and its error.
  std::pair<RulesTab, base::Error> LoadRules(const std::string& name);
  // Sends the tab's rules; marks the tab as having a rule file.
  void SaveRules(RulesTab& tab);
  void EnableRules(const std::string& name, bool on);
  void SetNativeMode(bool on);
  // Adds a list of prefixes (an https URL the daemon downloads, or a local file whose text the
  // app sends) with one action; done gets the number added, on the main thread.
  void LoadList(const std::string& name, const std::string& source, const std::string& action,
                std::function<void(int64_t)> done);
  // Adds the rules of a rule file, from an https URL or a local file.
  void LoadRuleFile(const std::string& name, const std::string& source,
                    std::function<void(int64_t)> done);

 private:
  using LoadRequest = std::function<base::Result<int64_t>(const std::string& url, const std::string& text)>;
  void load(std::string title, std::string source, LoadRequest request,
            std::function<void(int64_t)> done);
  base::Error write(const std::string& path, std::string text) const;
  void spawn(std::function<void()> task);

  struct task {
    std::shared_ptr<base::Event> done;
    std::thread thread;
  };
  std::mutex mu_;
  std::list<task> tasks_;  // guarded by mu_: background tasks not yet joined
};

}  // namespace skiffgate::gui::controller
