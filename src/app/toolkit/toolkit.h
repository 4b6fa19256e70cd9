#pragma once
// The tray app's own thin widget layer: GTK 3 for windows and dialogs, Ayatana AppIndicator for
// the status item (a StatusNotifierItem whose menu is exported over D-Bus), libnotify for
// notifications. The app and its windows see only the operations below; nothing of GTK leaks
// through this header, so the app's code reads the same as the layer it was designed on.
//
// Geometry is in points with the origin at the bottom left of the parent view, as the windows
// are laid out: a widget is placed with a frame and an autoresizing mask that says how it
// follows its parent when the parent grows or shrinks (the margins and sizes the mask names as
// flexible share the change; the others stay fixed).
//
// Threads: Init, and every other operation but Main, run on the main thread (the thread that
// called Init). Main is the one operation meant for other threads: it queues work for the main
// thread. Callbacks always run on the main thread, never while a lock of this layer is held.
//
// Lifetimes: widget handles (Label, Button, Table, ...) are small values that stay valid while
// their window is alive; a Window stays alive until Release, which frees it on the next turn of
// the main loop (so a window may be released from inside its own callbacks). A callback must not
// assume that its window still exists when it runs later through Main.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

typedef struct _GtkWidget GtkWidget;

namespace skiffgate::app::toolkit {

// ---- geometry ----------------------------------------------------------------------------

struct Size {
  double Width = 0;
  double Height = 0;
  bool operator==(const Size&) const = default;
};

// A frame: origin at the bottom left of the parent view.
struct Rect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool operator==(const Rect&) const = default;
};

// Autoresizing mask bits.
inline constexpr int kMinXMargin = 1;
inline constexpr int kWidthSizable = 2;
inline constexpr int kMaxXMargin = 4;
inline constexpr int kMinYMargin = 8;
inline constexpr int kHeightSizable = 16;
inline constexpr int kMaxYMargin = 32;

// Window style bits (titled, closable, miniaturizable, resizable): 15, 11 and 3 are used.
inline constexpr int kStyleTitled = 1;
inline constexpr int kStyleClosable = 2;
inline constexpr int kStyleMiniaturizable = 4;
inline constexpr int kStyleResizable = 8;

// The frame a widget gets when its parent goes from `from` to `to` under the mask (the rule of
// autoresizing masks). Pure: exposed for tests.
Rect Autoresize(Rect frame, int mask, Size from, Size to);

// ---- start-up and the main loop ----------------------------------------------------------

// Initialises the layer once (GTK on the display of the environment); later calls return the
// first call's error. Fails with a one-line message when no display can be opened.
base::Error Init();
// Runs the main loop until Quit.
void Run();
// Ends Run.
void Quit();
// Queues f for the main thread. The first call into an empty queue schedules one idle callback;
// one drain runs every queued function in order. Safe from any thread.
void Main(std::function<void()> f);
// Brings the app's windows forward.
void Activate();
// Switches to the light theme variant.
void UseLightAppearance();
// The user's preferred languages, most preferred first, from the environment (LANGUAGE, then
// LC_ALL, LC_MESSAGES, LANG), as written there ("zh_TW.UTF-8", "en").
std::vector<std::string> PreferredLanguages();
std::vector<std::string> PreferredLanguages(const std::function<const char*(const char*)>& getenv);

// ---- notifications and the show signal ---------------------------------------------------

// Turns notifications on when a notification server answers on the session bus; onClick runs
// when the user clicks a notification. False, and notifications stay off, otherwise.
bool InitNotifications(std::function<void()> onClick);
// Posts a notification; nothing when notifications are off.
void Notify(const std::string& title, const std::string& body);

// Runs f when another instance of the same user raises the signal `name`.
base::Error OnSignal(const std::string& name, std::function<void()> f);
// Raises the signal `name` for the running instance of the same user.
base::Error Signal(const std::string& name);

// ---- menus -------------------------------------------------------------------------------

class Menu;

// One menu item.
class Item {
 public:
  Item() = default;
  void SetChecked(bool on);
  void SetEnabled(bool on);

  GtkWidget* obj_ = nullptr;
};

// A menu. Owns its submenus; the actions of its items are forgotten when it is cleared.
class Menu {
 public:
  Menu();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // An item with that title; without an action it is disabled.
  Item Add(const std::string& title, std::function<void()> action);
  void AddSeparator();
  // An enabled item holding a new submenu.
  std::pair<Item, Menu*> AddSubmenu(const std::string& title);
  // Removes every item and forgets their actions; stale items that still fire do nothing.
  void Clear();
  // Takes the items of `fresh`, a menu built anew, leaving it empty. Where both menus have the
  // same kinds of items in the same places, this menu's items take the new titles, states and
  // actions where they are: a panel that shows the menu keeps its items, and a click on one
  // that the panel read before the change still lands. Otherwise the items are replaced.
  void Replace(Menu& fresh);
  // The menu as text lines, depth first: "-" for a separator; an item is the indent, "✓ " when
  // checked, its title, " (disabled)" when disabled; a submenu's items follow with the indent
  // grown by four spaces.
  std::vector<std::string> Dump() const;

  // For tests: runs the action of the enabled item with this title (a path of titles reaches
  // into submenus); false when there is none.
  bool Activate(const std::vector<std::string>& titles);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status item: an indicator whose menu is rebuilt from the app's state by `build`.
class StatusItem {
 public:
  // `id` names the indicator on the bus; `build` fills a cleared menu.
  StatusItem(const std::string& id, std::function<void(Menu&)> build);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // Shows an icon given as PNG data; `name` names it (one file per name is written once into a
  // private per-user directory, since the indicator wants icon files). An error leaves the
  // previous icon in place.
  base::Error SetImage(const std::string& name, std::span<const uint8_t> png);
  // The indicator's title (shown as its tooltip by panels that show one).
  void SetToolTip(const std::string& text);
  // Clears the menu and runs build. Calls are coalesced: several in one main-loop turn rebuild
  // once.
  void Rebuild();
  Menu& menu();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- dialogs -----------------------------------------------------------------------------

enum class AlertStyle { kWarning = 0, kInformational = 1 };

// Runs an alert modally; the index of the button pressed (0 for the first).
int Alert(AlertStyle style, const std::string& message, const std::string& informative,
          const std::vector<std::string>& buttons);
// Lets the user choose files (not directories); empty when cancelled.
std::vector<std::string> OpenFiles(const std::string& message, bool multiple);
// Lets the user choose where to save; empty when cancelled.
std::string SaveFile(const std::string& message, const std::string& name);

// For tests: answers dialogs in place of a person. A hook that is set is called instead of
// showing the dialog; an absent hook shows the dialog.
struct DialogHooks {
  std::function<int(AlertStyle, const std::string& message, const std::string& informative,
                    const std::vector<std::string>& buttons)>
      alert;
  std::function<std::vector<std::string>(const std::string& message, bool multiple)> open;
  std::function<std::string(const std::string& message, const std::string& name)> save;
};
void SetDialogHooks(DialogHooks hooks);

// ---- widgets -----------------------------------------------------------------------------

class View;
class Window;

// What every widget handle has.
class Widget {
 public:
  Widget() = default;
  void SetHidden(bool hidden);
  bool Hidden() const;
  // Places the widget at a new frame (the mask's reference frame moves with it).
  void SetFrame(Rect frame);
  // The widget's frame now, in points from the bottom left of its parent view.
  Rect Frame() const;
  explicit operator bool() const { return obj_ != nullptr; }

  GtkWidget* obj_ = nullptr;
  View* parent_ = nullptr;
};

class Label : public Widget {
 public:
  void SetText(const std::string& text);
  std::string Text() const;
  // A named colour; the app uses "systemRedColor".
  void SetColor(const std::string& name);
};

class Field : public Widget {
 public:
  std::string Text() const;
  void SetText(const std::string& text);
  std::string Placeholder() const;
};

class TextView : public Widget {
 public:
  std::string Text() const;
  void SetText(const std::string& text);
  void ScrollToEnd();
  // For tests: the vertical scroll position.
  double ScrollPosition() const;
};

class Button : public Widget {
 public:
  // "\r" makes it the window's default button (Return), "\x1b" its cancel button (Escape).
  void SetKey(const std::string& key);
  void SetTitle(const std::string& title);
  std::string Title() const;
  void SetEnabled(bool on);
  bool Enabled() const;
  // For tests: clicks it as a person would.
  void Click();
};

class CheckBox : public Widget {
 public:
  bool Checked() const;
  // Sets the state without running the action.
  void SetChecked(bool on);
  void SetEnabled(bool on);
  bool Enabled() const;
  std::string Title() const;
  // For tests: clicks it as a person would (toggles and runs the action).
  void Click();
};

class Tabs : public Widget {
 public:
  // Adds a tab and returns the view of its content, sized to the tab's content area.
  View& Add(const std::string& label);
  Size ContentSize() const;
  void Select(int index);
  int Selected() const;
};

// What a table shows and what it reports.
struct TableData {
  std::function<int()> count;
  std::function<std::string(int row, int column)> cell;
  std::function<void()> onSelect;       // the selection changed (by the user or by Select)
  std::function<void(int row)> onDouble;  // a row was double-clicked
};

class Table : public Widget {
 public:
  // Column `column` becomes editable; onEdit gets the row and the new text.
  void SetEditable(int column, std::function<void(int row, const std::string& text)> onEdit);
  // Runs through Main after an edit ends (committed or cancelled).
  void SetEditEnded(std::function<void()> onEnd);
  // Column `column` shows a pop-up with these choices; the cell's text selects the choice shown.
  void SetPopUp(int column, std::vector<std::string> choices,
                std::function<void(int row, int index)> onPick);
  void SetMultipleSelection(bool on);
  // A context menu built for the clicked row (-1 outside the rows) each time it opens.
  void SetMenu(std::function<void(Menu& menu, int row)> build);
  // Offered each key first, as text: "\r" Return, "\x03" keypad Enter, "\x7f" Backspace,
  // "\xef\x9c\xa8" (U+F728) forward delete, else the key's character. True: handled.
  void SetKeyHandler(std::function<bool(const std::string& key)> onKey);
  // Shown over the table while it has no rows.
  void SetHint(const std::string& text);
  bool HintShown() const;
  // Re-reads every row through the data callbacks.
  void Reload();
  int Selected() const;                // the first selected row, -1 for none
  std::vector<int> SelectedRows() const;  // ascending
  bool IsSelected(int row) const;
  // A negative row deselects all; else exactly that row is selected.
  void Select(int row);
  // Opens a cell for editing (selects and scrolls to the row).
  void Edit(int row, int column);
  // The row being edited, -1 for none.
  int EditedRow() const;
  // Drops the table's callbacks; its window is going.
  void Forget();

  // For tests, driving the table as a person would:
  void SelectRows(const std::vector<int>& rows);
  bool PressKey(const std::string& key);  // through the same path as a real key press
  void DoubleClick(int row);
  void CommitEdit(const std::string& text);  // ends the open edit with this text
  void CancelEdit();
  void Pick(int row, int column, int index);  // chooses from a pop-up
  // Builds the context menu for a click on `row` and returns it (valid until the next call).
  Menu* ContextMenu(int row);
  // The text the table shows in a cell now.
  std::string CellText(int row, int column) const;

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A view that holds widgets: a window's content or a tab's.
class View {
 public:
  explicit View(Window* win);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  toolkit::Label Label(const std::string& text, int mask, bool wrapping, Rect frame);
  toolkit::Field Field(const std::string& placeholder, int mask, bool secure, Rect frame);
  // onChange may be empty.
  toolkit::TextView TextView(int mask, bool editable, std::function<void()> onChange, Rect frame);
  toolkit::Button Button(const std::string& title, int mask, std::function<void()> action, Rect frame);
  toolkit::CheckBox CheckBox(const std::string& title, int mask, std::function<void()> action,
                             Rect frame);
  toolkit::Tabs Tabs(int mask, Rect frame);
  toolkit::Table Table(int mask, const std::vector<std::string>& titles,
                       const std::vector<double>& widths, TableData data, Rect frame);
  Size ContentSize() const;
  Window* window() const { return win_; }

  struct Impl;
  std::unique_ptr<Impl> impl_;

 private:
  Window* win_;
};

// A top-level window. Created hidden; closing it (by the user or Close) hides it, forgets its
// widgets' actions, ends a RunModal and runs onClose once; Release frees it.
class Window {
 public:
  static Window* New(const std::string& title, int style, std::function<void()> onClose,
                     double width, double height);
  View& Content();
  void SetMinSize(double width, double height);
  void Show();
  // Shows the window and runs a nested main loop until it closes.
  void RunModal();
  void Close();
  // Frees the window on the next turn of the main loop.
  void Release();
  Size ContentSize() const;
  // For tests and the snapshot aid: resizes the content.
  void SetContentSize(double width, double height);
  std::string Title() const;
  bool Visible() const;
  bool Modal() const;
  // The window's content drawn into an image, as PNG.
  base::Result<std::vector<uint8_t>> Snapshot();

  struct Impl;
  std::unique_ptr<Impl> impl_;

 private:
  Window();
  ~Window();
};

}  // namespace skiffgate::app::toolkit
