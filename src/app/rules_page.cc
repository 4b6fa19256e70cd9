// The rules page of the manage window: one tunnel's rules, edited in place and saved on each
// change.

#include <algorithm>

#include "app/app_internal.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::app {

using gui::i18n::N;
using gui::i18n::T;
namespace view = gui::view;
using toolkit::Rect;

namespace {

// The stored action names, not the translated titles. Their order must match the titles given to
// the table's pop-up, whose index is used to look up the action here.
const char* const kActions[] = {"proxy", "direct"};

std::string trimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string actionTitle(const std::string& action) {
  return action == "proxy" ? T("Through the tunnel") : T("Direct");
}

// Builds the controls and ties them to this page's methods. The native and enable check boxes come
// from the caller. There is no tunnel yet, so the closing show() leaves everything disabled.
rulesPage::rulesPage(manageWindow* mw, toolkit::View& v, toolkit::CheckBox native, toolkit::CheckBox enable)
    : mw(mw), native(native), enable(enable) {
  const toolkit::Size s = v.ContentSize();
  toolkit::TableData data;
  data.count = [this] { return tab ? static_cast<int>(tab->Rows.size()) : 0; };
  data.cell = [this](int row, int column) -> std::string {
    // The table may ask for a row while no tunnel is loaded or after rows have gone, so both are
    // checked before indexing.
    if (!tab || row < 0 || row >= static_cast<int>(tab->Rows.size())) return "";
    const auto& r = tab->Rows[row];
    return column == 0 ? r.Prefix : actionTitle(r.Action);
  };
  table = v.Table(18, {T("Prefix"), T("Action")}, {200, 160}, std::move(data),
                  Rect{8, 76, s.Width - 16, s.Height - 84});
  table.SetMultipleSelection(true);
  table.SetEditable(0, [this](int row, const std::string& text) { editPrefix(row, text); });
  table.SetPopUp(1, {actionTitle("proxy"), actionTitle("direct")}, [this](int row, int index) {
    if (index >= 0 && index < 2) setAction({row}, kActions[index]);
  });
  table.SetEditEnded([this] { editEnded(); });
  table.SetKeyHandler([this](const std::string& k) { return key(k); });
  table.SetMenu([this](toolkit::Menu& m, int row) { menu(m, row); });
  table.SetHint(T("Right-click to add a rule."));
  fallback = v.CheckBox(T("Everything else through the tunnel"), 34, [this] { setFallback(); },
                        Rect{8, 44, s.Width - 16, 22});
  load = v.Button(T("Load IP List…"), 0, [this] { loadList(); }, Rect{2, 6, 160, 32});
  loadRules = v.Button(T("Load Rules…"), 0, [this] { loadRuleFile(); }, Rect{162, 6, 160, 32});
  show();
}

// Clears the page first, so the previous tunnel's rules can be neither seen nor edited while the
// new ones load. The load runs in a spawned task and its answer is posted back; the weak pointer
// lets the window go away in the meantime. An empty name just leaves the page cleared.
void rulesPage::loadTunnel(const std::string& name) {
  tab.reset();
  table.Reload();
  show();
  if (name.empty()) return;
  app* a = mw->a;
  std::weak_ptr<manageWindow> weak = mw->weak_from_this();
  gui::controller::Controller* c = a->c.get();
  a->spawn([a, c, name, weak](std::stop_token) {
    auto [loaded, err] = c->LoadRules(name);
    a->post([weak, name, loaded = std::move(loaded), err = std::move(err)] {
      auto self = weak.lock();
      // Answered after the window closed or the user moved to another tunnel: not ours now.
      if (!self || !self->current() || self->selectedName() != name || self->rulesName != name) return;
      rulesPage& page = *self->rules;
      if (err) warn(T("Rules"), gui::model::Message(err));
      // A request that failed brought no rules at all: an empty page saved over the tunnel's
      // rules would lose them, so the page stays closed. A rule text that did not parse comes
      // with the rows read so far, which the user may repair.
      if (loaded.Name == name) page.tab = loaded;
      page.table.Reload();
      page.show();
    });
  });
}

// Brings the controls in line with the loaded rules. Native mode can be changed only while the
// rules are enabled, and enabling needs a tunnel that exists. With nothing loaded the boxes are
// disabled but keep their marks.
void rulesPage::show() {
  const bool has = tab.has_value();
  load.SetEnabled(has);
  loadRules.SetEnabled(has);
  fallback.SetEnabled(has);
  native.SetEnabled(has && tab->Enabled);
  enable.SetEnabled(has && tab->Exists);
  if (has) {
    fallback.SetChecked(tab->Fallback == "proxy");
    native.SetChecked(tab->Native);
    enable.SetChecked(tab->Enabled);
  }
}

// The common end of edits to the rows and the fallback: save the whole set, then redraw from it.
// setNative and setEnabled do not come through here, as the controller has a separate call for
// each.
void rulesPage::changed() {
  if (!tab) return;
  mw->a->c->SaveRules(*tab);
  table.Reload();
  show();
}

void rulesPage::setFallback() {
  if (!tab) return;
  tab->Fallback = fallback.Checked() ? "proxy" : "direct";
  changed();
}

void rulesPage::setNative() {
  if (!tab) return;
  tab->Native = native.Checked();
  mw->a->c->SetNativeMode(tab->Native);
}

void rulesPage::setEnabled() {
  if (!tab) return;
  tab->Enabled = enable.Checked();
  mw->a->c->EnableRules(tab->Name, tab->Enabled);
  // The native box depends on Enabled, so its state has to be refreshed.
  show();
}

// Takes the text typed into a prefix cell. The row is changed at once, but warnings, saving and
// reloading are posted, and the posted step first checks that the window is still there and
// current.
void rulesPage::editPrefix(int row, const std::string& text) {
  if (!tab || row < 0 || row >= static_cast<int>(tab->Rows.size())) return;
  app* a = mw->a;
  std::weak_ptr<manageWindow> weak = mw->weak_from_this();
  // The table is still inside its edit: what follows waits for its turn to finish.
  auto later = [a, weak](std::function<void(rulesPage&)> f) {
    a->post([weak, f = std::move(f)] {
      auto self = weak.lock();
      if (self && self->current()) f(*self->rules);
    });
  };
  const std::string t = trimSpaces(text);
  // Nothing to save, but the cell still shows what was typed; the reload puts the stored prefix
  // back.
  if (t.empty() || t == tab->Rows[row].Prefix) {
    later([](rulesPage& p) { p.table.Reload(); });
    return;
  }
  base::Error err = tab->SetPrefix(row, t);
  if (err) {
    // The error's text is copied into the closure. After the warning, editEnded clears out a row
    // left empty, and the reload replaces the refused text.
    later([text = err.text()](rulesPage& p) {
      warn(T("Rules"), text);
      p.editEnded();
      p.table.Reload();
    });
    return;
  }
  later([](rulesPage& p) { p.changed(); });
}

// Removes rows left without a prefix once editing is over. While a cell is being edited it does
// nothing, since a row just added is still empty then.
void rulesPage::editEnded() {
  if (!tab || table.EditedRow() >= 0) return;
  size_t before = tab->Rows.size();
  tab->DropEmpty();
  if (tab->Rows.size() != before) table.Reload();
}

// Opens a new row for typing; it is not saved until editPrefix accepts a prefix. A negative row
// stands for the last one, so with three rows -1 becomes 2. The reload must come before Edit,
// which needs the table to know the new row.
void rulesPage::add(int row) {
  if (!tab) return;
  if (row < 0) row = static_cast<int>(tab->Rows.size()) - 1;
  int at = tab->Insert(row);
  table.Reload();
  table.Edit(at, 0);
}

// Deletes one row without asking and several only after a confirmation, where closing the alert
// counts as Cancel. The vector is taken by value because it gets sorted.
void rulesPage::del(std::vector<int> rows) {
  if (!tab || rows.empty()) return;
  if (rows.size() > 1) {
    int pressed = toolkit::Alert(toolkit::AlertStyle::kWarning,
                                 T("Delete {n} rules?", "n", static_cast<int64_t>(rows.size())), "",
                                 {T("Delete"), T("Cancel")});
    if (pressed != 0) return;
  }
  // binary_search needs sorted input. Deleting {3, 1} from four rows sorts to {1, 3} and keeps
  // rows 0 and 2.
  std::sort(rows.begin(), rows.end());
  std::vector<gui::controller::RuleRow> kept;
  for (int i = 0; i < static_cast<int>(tab->Rows.size()); i++) {
    if (!std::binary_search(rows.begin(), rows.end(), i)) kept.push_back(tab->Rows[i]);
  }
  tab->Rows = std::move(kept);
  // The old selection's indexes would now point at different rules.
  table.Select(-1);
  changed();
}

// Changes the rows at once, skipping indexes out of range, but posts the save and reload, so the
// table is not rebuilt inside the pop-up or menu callback that led here.
void rulesPage::setAction(const std::vector<int>& rows, const std::string& action) {
  if (!tab) return;
  for (int r : rows) {
    if (r >= 0 && r < static_cast<int>(tab->Rows.size())) tab->Rows[r].Action = action;
  }
  std::weak_ptr<manageWindow> weak = mw->weak_from_this();
  mw->a->post([weak] {
    auto self = weak.lock();
    if (self && self->current()) self->rules->changed();
  });
}

// The rows a right-click acts on. With 1, 2 and 4 selected, a click on 2 gives all three and a
// click on 3 gives only row 3.
std::vector<int> rulesPage::targets(int row) const {
  if (!tab || row < 0 || row >= static_cast<int>(tab->Rows.size())) return {};
  if (table.IsSelected(row)) return table.SelectedRows();
  return {row};
}

// Fills the context menu. Outside the rows it offers only Add Rule, with -1 to append. The target
// rows are copied into the items, so a later change of selection does not alter what they act on.
void rulesPage::menu(toolkit::Menu& m, int row) {
  if (!tab) return;
  const bool inside = row >= 0 && row < static_cast<int>(tab->Rows.size());
  m.Add(T("Add Rule"), [this, at = inside ? row : -1] { add(at); });
  std::vector<int> t = targets(row);
  if (t.empty()) return;
  m.AddSeparator();
  m.Add(T("Delete"), [this, t] { del(t); });
  m.AddSeparator();
  // A check mark set while the menu is built can look like a click on it: not the user's.
  building = true;
  for (const char* action : kActions) {
    toolkit::Item it = m.Add(actionTitle(action), [this, t, action] {
      if (!building) setAction(t, action);
    });
    // A mixed selection leaves both actions unchecked.
    bool all = std::all_of(t.begin(), t.end(), [&](int r) { return tab->Rows[r].Action == action; });
    it.SetChecked(all);
  }
  building = false;
}

// Returns whether the key was used. Return and keypad Enter count as used even when there is no
// single selected row to edit; the second test covers Backspace and the Delete key.
bool rulesPage::key(const std::string& k) {
  if (k == "\r" || k == "\x03") {
    std::vector<int> sel = table.SelectedRows();
    if (sel.size() == 1 && table.EditedRow() < 0) table.Edit(sel[0], 0);
    return true;
  }
  if (k == "\x7f" || k == "\xef\x9c\xa8") {
    del(table.SelectedRows());
    return true;
  }
  return false;
}

void rulesPage::loadList() {
  gui::controller::Controller* c = mw->a->c.get();
  runLoadWindow(
      mw->a, this, T("Load IP List"), T("Add a list of prefixes (one a line) to the rules:"), true,
      [c](const std::string& tunnel, const std::string& source, const std::string& action,
          std::function<void(int64_t)> done) { c->LoadList(tunnel, source, action, std::move(done)); },
      [](int64_t n) { return N(n, "{n} prefix added.", "{n} prefixes added."); });
}

// The action argument is ignored here, because each line of a rule file names its own.
void rulesPage::loadRuleFile() {
  gui::controller::Controller* c = mw->a->c.get();
  runLoadWindow(
      mw->a, this, T("Load Rules"), T("Add a rule file's rules (one a line, as 10.0.0.0/8, direct):"),
      false,
      [c](const std::string& tunnel, const std::string& source, const std::string&,
          std::function<void(int64_t)> done) { c->LoadRuleFile(tunnel, source, std::move(done)); },
      [](int64_t n) { return N(n, "{n} rule added.", "{n} rules added."); });
}

}  // namespace skiffgate::app
