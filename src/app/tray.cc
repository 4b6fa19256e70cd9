// The app: its status item, icon and tooltip, menu, notifications and the controller's UI.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "app/app_internal.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::app {

using gui::i18n::T;
using gui::model::Change;
namespace model = gui::model;
namespace view = gui::view;
namespace icon = gui::icon;

// The name goes to SetImage together with the PNG bytes in setIcon. A value outside the listed
// cases still gets a name of its own from its number, so a value of 7 would give "skiffgate-7".
std::string iconName(icon::Icon i) {
  switch (i) {
    case icon::Icon::kNoDaemon: return "skiffgate-nodaemon";
    case icon::Icon::kIdle: return "skiffgate-idle";
    case icon::Icon::kConnecting: return "skiffgate-connecting";
    case icon::Icon::kConnected: return "skiffgate-connected";
    case icon::Icon::kFailed: return "skiffgate-failed";
  }
  return "skiffgate-" + std::to_string(static_cast<int>(i));
}

// Returns true only when the whole time has passed with no stop request, so callers can write "if
// (!sleepFor(...)) return". The mutex and condition variable are local and nobody notifies them:
// the predicate stays false, and the wait ends by timeout or by the stop token. Which of the two
// it was is read from stop_requested().
bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Creates or truncates the file with mode 0600 and writes all the data. The first error is the one
// returned, and the descriptor is closed on every path after a successful open. A failed write
// leaves a partial file behind.
base::Error writePrivate(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  base::Error err;
  // The mode given to open counts only when the file is created. An existing file keeps its old
  // mode, so it is narrowed here before any data goes in.
  if (::fchmod(fd, 0600) != 0) err = base::ErrnoError("chmod " + path, errno);
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::ErrnoError("write " + path, errno);
      break;
    }
    // A write may take fewer bytes than asked for: with 10 bytes and a first write of 6, the next
    // pass offers the remaining 4.
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close " + path, errno);
  return err;
}

void warn(const std::string& title, const std::string& text) {
  toolkit::Alert(toolkit::AlertStyle::kWarning, title, text, {T("OK")});
}

// ---- the app -----------------------------------------------------------------------------

app::app(std::shared_ptr<model::Model> model) : m(std::move(model)) {
  ui = std::make_shared<desktopUI>(this);
  c = std::make_unique<gui::controller::Controller>();
  c->M = m;
  c->UI = ui;
  c->Daemon = T("daemon");
  state = [this] { return m->State(); };
  draw = [](icon::Icon i, int size) { return icon::Glyph(i, size); };
  notify = [](const std::string& title, const std::string& body) { toolkit::Notify(title, body); };
}

// The order matters. Tasks capture this, so they are joined while every member still exists;
// whatever they posted is then dropped, because alive_ is reset before the main loop can run it.
app::~app() {
  stopTasks();
  // The controller waits for its own tasks; what they queue finds the app gone.
  c.reset();
  alive_.reset();
  // Taken out first: the close callbacks find nothing left to undo. Closing drops the widgets'
  // actions, so nothing calls into the app while the windows go.
  auto open = std::move(windows);
  windows.clear();
  // The local map still holds the owners here, so each object outlives its window's Close. A
  // callback that reaches app::close finds no entry and returns, which leaves the single Release
  // to the last loop.
  for (auto& [win, owner] : open) win->Close();
  manage.reset();
  for (auto& [win, owner] : open) win->Release();
}

// Queues f for the main loop and drops it if alive_ has gone by the time it runs. That is why the
// closures passed here may capture this directly. It returns at once, without waiting for f.
void app::post(std::function<void()> f) {
  toolkit::Main([alive = std::weak_ptr<int>(alive_), f = std::move(f)] {
    if (alive.lock()) f();
  });
}

// Runs f on its own thread, with a stop token that stopTasks triggers. The list is changed without
// a lock, so spawn and stopTasks belong on one thread; task code gets back to the app through
// post.
void app::spawn(std::function<void(std::stop_token)> f) {
  // Reap the tasks that are past their work, so a long session does not pile them up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // The flag is set as the thread's last step, so this join waits only for the thread to
      // return.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared between the list entry and the thread, so it stays valid wherever the entry
  // is moved.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(task{done, std::jthread([f = std::move(f), done](std::stop_token stop) {
                          f(stop);
                          done->store(true);
                        })});
}

void app::stopTasks() {
  // Every task is asked to stop before the first join, so they wind down side by side. A task that
  // ignores its token, such as one inside asAdmin, is waited for until it finishes.
  for (auto& t : tasks_) t.thread.request_stop();
  for (auto& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
  tasks_.clear();
}

// The map holds a reference to the object behind the window, so it lives until close or the
// destructor lets it go.
void app::add(toolkit::Window* win, std::shared_ptr<void> owner) { windows[win] = std::move(owner); }

void app::close(toolkit::Window* win) {
  auto it = windows.find(win);
  if (it == windows.end()) return;
  // The object may be in the middle of its own callback: it goes on the next turn.
  toolkit::Main([owner = std::move(it->second)] {});
  windows.erase(it);
  win->Release();
}

// Each icon is drawn and encoded once, then served from the icons map. A failed drawing is not
// stored, so a later call tries again. Without a status item the name is still recorded in image.
bool app::setIcon(icon::Icon i) {
  int key = static_cast<int>(i);
  auto it = icons.find(key);
  if (it == icons.end()) {
    auto img = draw(i, kIconPixels);
    if (!img.ok()) return false;
    auto png = icon::EncodePNG(*img);
    if (!png.ok()) return false;
    it = icons.emplace(key, std::move(*png)).first;
  }
  std::string name = iconName(i);
  // A true result from SetImage counts as failure: image keeps its former name, and false tells
  // update not to record the icon as shown.
  if (item && item->SetImage(name, it->second)) return false;
  image = name;
  return true;
}

int app::installed() {
  // A negative value means not yet known. The answer is kept until a connection change or
  // reinstalled() sets it back to -1.
  if (installed_ < 0) installed_ = installState(paths);
  return installed_;
}

void app::reinstalled() {
  // Cleared before the rebuild, so a menu built from here on asks for the install state afresh.
  installed_ = -1;
  if (item) item->Rebuild();
  if (manage) manage->updateBanner(state());
}

// Brings everything on show in line with one snapshot of the state. The change argument is a bit
// mask, so one call can report several kinds of change.
void app::update(Change change) {
  if (change & model::kChangeConn) installed_ = -1;
  model::State st = state();
  view::Description d = view::Describe(T("daemon"), st);
  // The new icon is remembered only if setIcon succeeded; after a failure the values still differ,
  // and the next update tries again.
  if (static_cast<int>(d.Icon) != icon && setIcon(d.Icon)) icon = static_cast<int>(d.Icon);
  if (item) item->SetToolTip(d.Tooltip);
  if (manage) manage->update(change, st);
  if ((change & model::kChangeStatus) && st.Conn == model::Conn::kOnline) {
    view::Notification n = view::Notify(prev, st.Status);
    if (n.Level != 0) notify(n.Title, n.Body);
    // prev moves on only while online, so the first status after an outage is compared with the
    // last one seen before it.
    prev = st.Status;
  }
  // Panels give no dependable word that the menu is about to open, so it follows every change
  // (the item coalesces the rebuilds).
  if (item) item->Rebuild();
}

// Fills the menu from the current state at the time of the call. startDump uses it too, with a
// menu of its own, so it must not depend on the status item.
void app::buildMenu(toolkit::Menu& menu) {
  model::State st = state();
  view::MenuOptions o;
  o.Daemon = T("daemon");
  o.Install = installed();
  o.LoginTitle = T("Start at Login");
  // If no login target can be found, LoginOn keeps its default and the menu is still built.
  if (auto target = loginTarget(); target.ok()) {
    o.LoginOn = startsAtLogin(target->configHome, target->target);
  }
  o.QuitTitle = T("Quit Skiffgate");
  o.DeniedNote = T("Only administrators (the admin group) may use it");
  render(menu, view::Menu(st, o));
}

void app::render(toolkit::Menu& menu, const std::vector<view::Entry>& entries) {
  // Setting a check mark can look like a click to the menu (GTK activates a check item whose
  // state it changes): an action that runs while the menu is being built is not the user's.
  const bool outer = !rendering_;
  rendering_ = true;
  for (const view::Entry& e : entries) {
    if (e.Separator) {
      menu.AddSeparator();
    } else if (!e.Children.empty()) {
      auto [it, sub] = menu.AddSubmenu(e.Title);
      it.SetChecked(e.Checked);
      render(*sub, e.Children);
    } else {
      std::function<void()> action = c->Handler(e);
      // An entry without a handler passes an empty function on to the menu; wrapping it would turn
      // it into a callable that does nothing. The wrapper reads rendering_ when it runs, not when
      // it is built.
      if (action) {
        action = [this, action = std::move(action)] {
          if (!rendering_) action();
        };
      }
      toolkit::Item it = menu.Add(e.Title, std::move(action));
      it.SetChecked(e.Checked);
      if (e.Disabled) it.SetEnabled(false);
    }
  }
  if (outer) rendering_ = false;
}

void app::about() {
  std::string text = T("A VPN client for CONNECT-IP (RFC 9484) servers.") + "\n\n" + kWebsite + "\n\n" +
                     T("The globe and padlock icon is drawn for Skiffgate.");
  toolkit::Alert(toolkit::AlertStyle::kInformational, std::string("Skiffgate ") + kVersion, text,
                 {T("OK")});
}

void app::showManage(int tab) {
  // The window is built on first use and kept until the app ends. A null manage means it was never
  // opened, which is why other methods test it first.
  if (!manage) {
    manage = std::make_shared<manageWindow>(this);
    manage->build();
  }
  manage->win->Show();
  manage->tabs.Select(tab);
  toolkit::Activate();
}

void app::openEditWindow(const std::string& name, const std::string& suggested, const std::string& text,
                         bool hasPassword) {
  auto w = std::make_shared<editWindow>(this);
  w->build(name, suggested, text, hasPassword);
  lastEdit = w;
  // Registered before RunModal, so that a close during the modal run finds its entry in windows.
  add(w->win, w);
  w->win->RunModal();
}

// ---- installation ------------------------------------------------------------------------

void app::installDaemon() {
  const std::string title = T("Install the daemon");
  if (packageOwned(paths)) {
    // The package's daemon is updated with the package; here it is only restarted, so that it
    // runs the package's current executable.
    auto m = this->m;
    // The task gets its own copy of the paths and a shared reference to the model, so it reads no
    // app members from its thread.
    installPaths p = paths;
    spawn([this, m, p](std::stop_token) {
      base::Error err = asAdmin(restartScript(p), p);
      // Cancelling the administrator prompt is the user's choice, so it raises no warning. The
      // install state is read again whatever the outcome.
      if (err && !base::Is(err, errCancelled)) {
        post([text = err.text()] { warn(T("The daemon was not installed"), text); });
      }
      post([this] { reinstalled(); });
      m->Retry();
    });
    return;
  }
  auto exe = executablePath();
  if (!exe.ok()) return warn(title, exe.error().text());
  std::string tmpl = (std::filesystem::temp_directory_path() / "skiffgate-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the directory's real name is known only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) return warn(title, base::ErrnoError("mkdtemp", errno).text());
  const std::string staged = tmpl;
  // Holds the path by value because it also runs at the end of the task, long after this function
  // has returned. The error_code form reports failure without throwing.
  auto removeStaged = [staged] {
    std::error_code ec;
    std::filesystem::remove_all(staged, ec);
  };
  struct unit {
    std::string name, text;
  } units[] = {{paths.service, serviceUnit(paths)},
               {paths.socket, socketUnit(paths)},
               {paths.path, pathUnit(paths)}};
  for (const unit& u : units) {
    std::string path = staged + "/" + u.name;
    base::Error err = writePrivate(path, std::span(reinterpret_cast<const uint8_t*>(u.text.data()),
                                                   u.text.size()));
    // The administrator's copy is made with its own mode; the staged one only needs reading.
    if (!err && ::chmod(path.c_str(), 0644) != 0) err = base::ErrnoError("chmod " + path, errno);
    if (err) {
      removeStaged();
      return warn(title, err.text());
    }
  }
  // The staged directory must be readable by the administrator's shell.
  ::chmod(staged.c_str(), 0755);
  std::string script = installScript(*exe, staged, paths);
  auto m = this->m;
  installPaths p = paths;
  spawn([this, m, p, script, removeStaged](std::stop_token stop) {
    base::Error err = asAdmin(script, p);
    if (err && !base::Is(err, errCancelled)) {
      post([text = err.text()] { warn(T("The daemon was not installed"), text); });
    }
    post([this] { reinstalled(); });
    // Five tries a second apart, about five seconds in all. A stop request ends the loop early but
    // still reaches removeStaged.
    for (int i = 0; i < 5; i++) {
      m->Retry();
      if (!sleepFor(stop, std::chrono::seconds(1))) break;
    }
    removeStaged();
  });
}

void app::uninstallDaemon() {
  if (packageOwned(paths)) return warn(T("The daemon was not uninstalled"), errPackageOwned.text());
  int pressed = toolkit::Alert(
      toolkit::AlertStyle::kWarning, T("Uninstall the Skiffgate daemon?"),
      T("The active tunnel stops, and the app can no longer connect until the daemon is installed "
        "again. The tunnel configurations in {dir} are kept.",
        "dir", "/etc/skiffgate"),
      {T("Uninstall"), T("Cancel")});
  // The result is the index of the button: 0 is Uninstall, and anything else leaves the daemon
  // alone.
  if (pressed != 0) return;
  auto m = this->m;
  installPaths p = paths;
  spawn([this, m, p](std::stop_token) {
    base::Error err = asAdmin(uninstallScript(p), p);
    if (err && !base::Is(err, errCancelled)) {
      post([text = err.text()] { warn(T("The daemon was not uninstalled"), text); });
    }
    post([this] { reinstalled(); });
    m->Retry();
  });
}

void app::toggleStartAtLogin() {
  auto target = loginTarget();
  if (!target.ok()) return warn(T("Start at Login"), target.error().text());
  // The present setting is looked up at each toggle rather than remembered, so a change made
  // outside the app is respected.
  bool on = startsAtLogin(target->configHome, target->target);
  if (base::Error err = setStartAtLogin(target->configHome, target->target, !on)) {
    warn(T("Start at Login"), err.text());
  }
}

// ---- debugging aids ----------------------------------------------------------------------

void app::startDump(const std::string& path) {
  auto m = this->m;
  spawn([this, m, path](std::stop_token stop) {
    m->WaitAnswered(std::chrono::seconds(5));
    if (!sleepFor(stop, std::chrono::milliseconds(300))) return;
    post([this, path] {
      toolkit::Menu menu;
      buildMenu(menu);
      std::string text;
      for (const std::string& line : menu.Dump()) text += line + "\n";
      if (base::Error err = writePrivate(path, std::span(reinterpret_cast<const uint8_t*>(text.data()),
                                                         text.size()))) {
        std::cerr << "Skiffgate: " << err.text() << "\n";
      }
      toolkit::Quit();
    });
  });
}

// A task paces the steps while the main loop carries them out. As post does not wait, the sleeps
// give each step time to take effect before the next. With the prefix "shot" the files are
// shot-tunnels.png, shot-log.png and shot-rules.png.
void app::startSnapshots(const std::string& prefix) {
  auto m = this->m;
  auto write = [this, prefix](const std::string& name) {
    post([this, path = prefix + "-" + name + ".png"] {
      if (!manage) return;
      auto png = manage->win->Snapshot();
      base::Error err = png.ok() ? writePrivate(path, *png) : png.error();
      if (err) std::cerr << "Skiffgate: " << err.text() << "\n";
    });
  };
  spawn([this, m, write](std::stop_token stop) {
    m->WaitAnswered(std::chrono::seconds(5));
    if (!sleepFor(stop, std::chrono::milliseconds(300))) return;
    post([this] {
      toolkit::UseLightAppearance();
      showManage(0);
    });
    if (!sleepFor(stop, std::chrono::seconds(1))) return;
    const std::pair<int, const char*> tabs[] = {{0, "tunnels"}, {1, "log"}};
    for (const auto& [index, name] : tabs) {
      post([this, index = index] {
        if (manage) manage->tabs.Select(index);
      });
      if (!sleepFor(stop, std::chrono::milliseconds(500))) return;
      write(name);
    }
    post([this] {
      if (!manage) return;
      manage->tabs.Select(0);
      manage->right.Select(1);
    });
    if (!sleepFor(stop, std::chrono::milliseconds(500))) return;
    write("rules");
    // Leaves time for the last queued snapshot to be written before the app quits.
    if (!sleepFor(stop, std::chrono::milliseconds(300))) return;
    post([] { toolkit::Quit(); });
  });
}

// ---- the controller's UI -----------------------------------------------------------------

void desktopUI::About() { a_->about(); }
void desktopUI::Alert(const std::string& title, const std::string& text) { warn(title, text); }
void desktopUI::Changed() {
  // With no window built there is nothing to reload.
  if (a_->manage) a_->manage->reloadConfig();
}
bool desktopUI::Confirm(const std::string& title, const std::string& text, const std::string& button) {
  // The confirming button comes first, so index 0 alone means yes.
  return toolkit::Alert(toolkit::AlertStyle::kWarning, title, text, {button, T("Cancel")}) == 0;
}
void desktopUI::Edit(const std::string& name, const std::string& suggested, const std::string& text,
                     bool hasPassword) {
  a_->openEditWindow(name, suggested, text, hasPassword);
}
void desktopUI::InstallDaemon() { a_->installDaemon(); }
// Going through post means that actions the controller queues are dropped once the app is gone.
void desktopUI::Main(std::function<void()> action) { a_->post(std::move(action)); }
std::vector<std::string> desktopUI::OpenConfigs(const std::string& message) {
  return toolkit::OpenFiles(message, true);
}
void desktopUI::Quit() { toolkit::Quit(); }
std::string desktopUI::SaveFile(const std::string& message, const std::string& name) {
  return toolkit::SaveFile(message, name);
}
void desktopUI::ShowManage(int tab) { a_->showManage(tab); }
void desktopUI::ToggleStartAtLogin() { a_->toggleStartAtLogin(); }
void desktopUI::UninstallDaemon() { a_->uninstallDaemon(); }

}  // namespace skiffgate::app
