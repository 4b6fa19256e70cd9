#pragma once
// Everything the app shows, as pure functions of the model's State: the status item's icon and
// tooltip, the menu's entries, the manage window's rows, buttons and detail lines, the
// configuration and log views, and the notifications for a change of the daemon's status.
// Every user-visible text passes through i18n's T or N, so it comes out in the language set
// there. Nothing here keeps state or talks to the daemon; all functions are safe from any
// thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/status.h"
#include "gui/icon/icon.h"
#include "gui/model/state.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"

namespace skiffgate::gui::view {

// The status item's look (the glyph's states).
using Icon = icon::Icon;

// What a menu entry does; the controller dispatches on it.
enum Action : int {
  ActionNone = 0,
  ActionToggle = 1,
  ActionDisconnect = 2,
  ActionEdit = 3,
  ActionExport = 4,
  ActionDelete = 5,
  ActionAutoconnect = 6,
  ActionAdd = 7,
  ActionImport = 8,
  ActionManage = 9,
  ActionShowLog = 10,
  ActionInstall = 11,
  ActionUninstall = 12,
  ActionRetry = 13,
  ActionStartAtLogin = 14,
  ActionAbout = 15,
  ActionQuit = 16,
};

// One menu entry.
struct Entry {
  bool Separator = false;
  std::string Title;
  view::Action Action = ActionNone;
  std::string Tunnel;  // the tunnel the action applies to
  bool Checked = false;
  bool Disabled = false;
  std::vector<Entry> Children;  // a submenu

  bool operator==(const Entry&) const = default;
};

// One row of the manage window's tunnel table.
struct Row {
  std::string Name;
  bool Active = false;
  std::string State;  // the localised state name; empty for an inactive tunnel or one without status

  bool operator==(const Row&) const = default;
};

// One labelled fact about a tunnel.
struct Detail {
  std::string Label;
  std::string Value;

  bool operator==(const Detail&) const = default;
};

// The edit window's input after validation.
struct Edit {
  std::string Name;
  std::string Text;  // the configuration in canonical form
};

// What the app tells Menu about itself.
struct MenuOptions {
  std::string Daemon;       // the word for the daemon
  int Install = 0;          // 0 not installed, 1 installed and current, 2 installed but out of date
  std::string LoginTitle;   // the login item entry's title
  bool LoginOn = false;     // whether the login item is on
  std::string QuitTitle;    // the quit entry's title
  std::string DeniedNote;   // shown when access is denied
};

struct Description {
  view::Icon Icon = view::Icon::kNoDaemon;
  std::string Tooltip;
  std::string Status;  // the status line
  std::string Tunnel;  // the current tunnel while it connects or is connected, else empty
};

struct BannerText {
  std::string Text;      // empty: no banner
  bool Install = false;  // whether to offer installation
};

// The manage window's table, detail lines and buttons.
struct ManageView {
  std::vector<Row> Rows;
  int Selected = -1;  // the row to select, -1 for none
  std::vector<std::string> Details;
  std::string ConnectTitle;
  bool ConnectEnabled = false;
  bool EditEnabled = false;
  bool ExportEnabled = false;
  bool DeleteEnabled = false;
  bool AddEnabled = false;
  bool ImportEnabled = false;
  bool AutoEnabled = false;
  bool AutoChecked = false;
};

struct Notification {
  int Level = 0;  // 0: nothing to post; 1 information, 2 warning, 3 failure
  std::string Title;
  std::string Body;
};

// The icon, tooltip, status line and current tunnel for the status item.
Description Describe(std::string_view daemon, const model::State& state);
// The status item's menu.
std::vector<Entry> Menu(const model::State& state, const MenuOptions& options);
// The facts about one tunnel: its state, server, addresses, routes, conflicts and counters, or
// the single "Inactive" row.
std::vector<Detail> Details(std::string_view name, const model::State& state);
// The manage window for the tunnel named selected (the first row when it is not there).
ManageView ManageTunnels(std::string_view selected, const model::State& state);
// The manage window's banner for the connection state.
BannerText Banner(std::string_view daemon, std::string_view notRunning, std::string_view denied,
                  std::string_view hint, const model::State& state);
// At most one notification for a change of the daemon's status.
Notification Notify(const ipc::Status& previous, const ipc::Status& next);
std::string ConflictText(const ipc::Conflict& conflict);
// "3 packets (1 malformed, 2 while disconnected)".
std::string DropsText(uint64_t total, const engine::Drops& drops);
// "512 B", "1.5 KiB", "1.0 MiB".
std::string FormatBytes(uint64_t n);
// The localised name of an engine state; "state(7)" for an unknown one.
std::string StateName(engine::State state);
// A tunnel's configuration as shown: "(message)" for a failed lookup, and a comment in place of
// a stored password, which is never shown.
std::string ConfigText(const base::Result<ipc::GetResult>& result);
// The Status tab: the detail lines as comments above the configuration.
std::string ConfigView(const std::vector<std::string>& details, std::string_view text);
// One log record's message with its attributes in key order ("connect requested tunnel=home");
// a value with a blank, a double quote, "=" or a control character is quoted with escapes.
std::string LogText(const ringlog::Record& record);
// The log as text, one line per record, oldest first, times in local time.
std::string LogLines(const std::vector<ringlog::Record>& records);
// The edit window's check before saving: the trimmed name and the canonical configuration text,
// with the entered password put in. A new tunnel needs a password.
base::Result<Edit> Prepare(std::string_view name, std::string_view text, std::string_view password,
                           bool isNew);

// For error texts shown to the user: a daemon error's message alone, any other error's text.
std::string Message(const base::Error& err);

}  // namespace skiffgate::gui::view
