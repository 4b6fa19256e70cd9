// The manage window: the daemon banner, the tunnels with their status and rules, and the log.

#include "app/app_internal.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::app {

using gui::i18n::T;
namespace model = gui::model;
namespace view = gui::view;
using toolkit::Rect;

manageWindow::manageWindow(app* a) : a(a) {}

// False for a window the app has let go of, whose late callbacks must not act on its successor.
bool manageWindow::current() const { return a->manage.get() == this; }

// Cannot be done in the constructor: the object must already belong to a shared_ptr for the weak
// and shared pointers taken here.
void manageWindow::build() {
  std::weak_ptr<manageWindow> weak = weak_from_this();
  win = toolkit::Window::New(T("Skiffgate"), 15, [this, weak] {
    // Keeps the object alive to the end of the handler, since the reset below may drop the last
    // other reference while win is still needed.
    auto self = weak.lock();
    if (!self) return;
    table.Forget();
    rules->table.Forget();
    if (current()) a->manage.reset();
    a->close(win);
  }, 820, 640);
  a->add(win, shared_from_this());
  win->SetMinSize(640, 420);
  toolkit::View& v = win->Content();
  const std::string daemon = daemonTitle();
  banner = v.Label("", 10, true, Rect{16, 602, 600, 28});
  install = v.Button(T("Install the {daemon}…", "daemon", daemon), 9, [this] { a->ui->InstallDaemon(); },
                     Rect{624, 598, 182, 32});
  tabs = v.Tabs(18, Rect{8, 8, 804, 624});
  toolkit::View& tunnels = tabs.Add(T("Tunnels"));
  toolkit::View& log = tabs.Add(T("Log"));
  const toolkit::Size ts = tabs.ContentSize();
  const double tw = ts.Width, th = ts.Height;

  toolkit::TableData data;
  data.count = [this] { return static_cast<int>(rows.size()); };
  data.cell = [this](int row, int column) -> std::string {
    if (row < 0 || row >= static_cast<int>(rows.size())) return "";
    const view::Row& r = rows[row];
    if (column == 0) return (r.Active ? "✓ " : "   ") + r.Name;
    return r.State;
  };
  data.onSelect = [this] { selected(); };
  data.onDouble = [this](int row) {
    if (row >= 0 && row < static_cast<int>(rows.size())) a->c->Toggle(rows[row].Name);
  };
  table = tunnels.Table(16, {T("Tunnel"), T("State")}, {120, 110}, std::move(data),
                        Rect{8, 80, 250, th - 88});

  // Turns a controller method into a button handler. The name is looked up at the click, and with
  // no selection nothing happens.
  auto onSelected = [this](void (gui::controller::Controller::*op)(const std::string&)) {
    return [this, op] {
      std::string name = selectedName();
      if (!name.empty()) (a->c.get()->*op)(name);
    };
  };
  add = tunnels.Button(T("Add…"), 32, [this] { a->c->AddTunnel(); }, Rect{8, 44, 123, 32});
  imp = tunnels.Button(T("Import…"), 32, [this] { a->c->Import(); }, Rect{135, 44, 123, 32});
  del = tunnels.Button(T("Delete…"), 32, onSelected(&gui::controller::Controller::Delete),
                       Rect{8, 8, 123, 32});
  exp = tunnels.Button(T("Export…"), 32, onSelected(&gui::controller::Controller::Export),
                       Rect{135, 8, 123, 32});
  connect = tunnels.Button(T("Connect"), 32, onSelected(&gui::controller::Controller::Toggle),
                           Rect{268, 44, 123, 32});
  edit = tunnels.Button(T("Edit…"), 32, onSelected(&gui::controller::Controller::EditTunnel),
                        Rect{395, 44, 123, 32});

  right = tunnels.Tabs(18, Rect{266, 72, tw - 266, th - 72});
  toolkit::View& status = right.Add(T("Status"));
  toolkit::View& rulesView = right.Add(T("Rules"));
  const toolkit::Size rs = right.ContentSize();
  config = status.TextView(18, false, nullptr, Rect{4, 4, rs.Width - 8, rs.Height - 8});

  toolkit::CheckBox native = tunnels.CheckBox(T("Native mode"), 32, [this] { rules->setNative(); },
                                              Rect{274, 13, 120, 22});
  toolkit::CheckBox enable = tunnels.CheckBox(T("Enable rules"), 32, [this] { rules->setEnabled(); },
                                              Rect{398, 13, 120, 22});
  autoBox = tunnels.CheckBox(T("Connect when the {daemon} starts", "daemon", T("daemon")), 34,
                             [this] { toggleAuto(); }, Rect{522, 13, tw - 530, 22});
  // Must exist before the update below, which loads the selected tunnel's rules through it.
  rules = std::make_unique<rulesPage>(this, rulesView, native, enable);

  logText = log.TextView(18, false, nullptr, Rect{8, 48, tw - 16, th - 56});
  saveLog = log.Button(T("Save…"), 33, [this] { a->c->SaveLog(); }, Rect{tw - 112, 8, 104, 32});

  // Claims that everything changed, so that the new window is filled from the current state.
  update(model::kChangeConn | model::kChangeTunnels | model::kChangeStatus | model::kChangeLog,
         a->state());
}

// The tunnels are refreshed on any change, but the log only on its own, as that replaces the text
// and scrolls to the end.
void manageWindow::update(model::Change change, const model::State& state) {
  if (change & model::kChangeConn) updateBanner(state);
  refresh(state);
  if (change & model::kChangeLog) {
    logText.SetText(view::LogLines(a->m->Logs()));
    logText.ScrollToEnd();
  }
}

void manageWindow::updateBanner(const model::State& state) {
  view::BannerText b = view::Banner(
      T("daemon"),
      T("The Skiffgate daemon is not running. Install it (this asks for an administrator's password)."),
      T("You may not use the Skiffgate daemon: only administrators (the admin group) may."),
      T("Update the daemon from the menu."), state);
  const bool on = !b.Text.empty();
  banner.SetText(b.Text);
  banner.SetHidden(!on);
  install.SetHidden(!b.Install);
  // Resizes only when the banner appears or goes. With a content height of 640 the tabs are 580
  // high below a banner and 624 without one.
  if (on != bannerOn) {
    bannerOn = on;
    const toolkit::Size cs = win->ContentSize();
    tabs.SetFrame(Rect{8, 8, cs.Width - 16, cs.Height - (on ? 60 : 16)});
  }
  if (b.Install) {
    const std::string daemon = daemonTitle();
    // Being absent comes before being incompatible: without an installed helper there is nothing
    // to update.
    if (a->installed() == 0) {
      install.SetTitle(T("Install the {daemon}…", "daemon", daemon));
    } else if (state.Conn == model::Conn::kIncompatible) {
      install.SetTitle(T("Update the {daemon}…", "daemon", daemon));
    } else {
      install.SetTitle(T("Reinstall the {daemon}…", "daemon", daemon));
    }
  }
}

// An empty name means no selection, also when the table's index lies outside the rows.
std::string manageWindow::selectedName() const {
  int r = table.Selected();
  if (r < 0 || r >= static_cast<int>(rows.size())) return "";
  return rows[r].Name;
}

void manageWindow::refresh(const model::State& state) {
  // The selection is passed on by name and read before the rows are replaced, as its index may
  // mean another tunnel afterwards.
  view::ManageView mv = view::ManageTunnels(selectedName(), state);
  // The window's own changes of the selection are not the user's.
  updating = true;
  if (mv.Rows != rows) {
    rows = mv.Rows;
    table.Reload();
  }
  if (table.Selected() != mv.Selected) table.Select(mv.Selected);
  updating = false;
  details = mv.Details;
  connect.SetTitle(mv.ConnectTitle);
  connect.SetEnabled(mv.ConnectEnabled);
  edit.SetEnabled(mv.EditEnabled);
  exp.SetEnabled(mv.ExportEnabled);
  del.SetEnabled(mv.DeleteEnabled);
  add.SetEnabled(mv.AddEnabled);
  imp.SetEnabled(mv.ImportEnabled);
  autoBox.SetEnabled(mv.AutoEnabled);
  autoBox.SetChecked(mv.AutoChecked);
  // Read again, because the selection may have moved. Comparing names keeps a mere status change
  // from fetching the configuration and rules anew.
  const std::string name = selectedName();
  if (name != configName) loadConfig(name);
  if (name != rulesName) {
    rulesName = name;
    rules->loadTunnel(name);
  }
  show();
}

void manageWindow::selected() {
  // Without this check, a selection made by refresh would call refresh again from inside itself.
  if (updating) return;
  refresh(a->state());
}

void manageWindow::loadConfig(const std::string& name) {
  // Recorded before the fetch, so that an answer can be matched to it: if B is selected while A's
  // text is on its way, A's text finds "B" here and is dropped.
  configName = name;
  configText.clear();
  if (name.empty()) return;
  auto m = a->m;
  app* owner = a;
  std::weak_ptr<manageWindow> weak = weak_from_this();
  // The worker uses only its own copies and leaves the window alone; the text is posted back and
  // shown only if the window still exists and is the current one.
  a->spawn([owner, m, name, weak](std::stop_token) {
    std::string text = view::ConfigText(m->Get(name));
    owner->post([weak, name, text] {
      auto self = weak.lock();
      if (!self || !self->current() || self->configName != name) return;
      self->configText = text;
      self->show();
    });
  });
}

// Fetches even though the name is the same, which refresh would skip.
void manageWindow::reloadConfig() { loadConfig(selectedName()); }

void manageWindow::show() {
  std::string text = view::ConfigView(details, configText);
  // Rewriting the same text would throw away the user's scroll position.
  if (text == shown) return;
  shown = text;
  config.SetText(text);
}

void manageWindow::toggleAuto() {
  std::string name = selectedName();
  // Passes on the state the box has after the click.
  if (!name.empty()) a->c->SetAutoconnect(name, autoBox.Checked());
}

}  // namespace skiffgate::app
