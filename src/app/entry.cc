#include "app/entry.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/app_internal.h"
#include "base/context.h"
#include "gui/i18n/i18n.h"
#include "pprof/pprof.h"

namespace skiffgate::app {

base::Result<std::string> configHome() {
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = ::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    return std::string(pw->pw_dir) + "/.config";
  }
  return base::Error::New("no home directory for the configuration");
}

int runApp(const options& opts) { return runApp(opts, std::cerr); }

int runApp(const options& opts, std::ostream& err) {
  auto fail = [&err](const base::Error& e) {
    err << "Skiffgate: " << e.text() << "\n";
    err.flush();
    return 1;
  };
  auto home = configHome();
  if (!home.ok()) return fail(home.error());
  auto lock = singleInstance(*home);
  if (!lock.ok()) return fail(lock.error());
  if (base::Error e = toolkit::Init()) return fail(e);
  gui::i18n::Init(toolkit::PreferredLanguages());
  const std::string show = std::string(kDaemonLabel) + ".app.show";
  if (!lock->acquired()) {
    // The running instance opens its manage window: no panel lets an app open its own menu.
    // One that has just taken the lock listens a moment later, so a refusal is tried again
    // for a few seconds.
    base::Error e;
    for (int i = 0; i < 50; i++) {
      e = toolkit::Signal(show);
      if (!e) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail(e);
  }

  auto m = std::make_shared<gui::model::Model>();
  m->Addr = opts.socket;
  m->Start = [] { return startDaemon(); };
  m->Restart = [] { return restartDaemon(); };
  {
    app a(m);
    a.item = std::make_unique<toolkit::StatusItem>("skiffgate", [&a](toolkit::Menu& menu) { a.buildMenu(menu); });
    toolkit::InitNotifications([&a] { a.showManage(0); });
    a.update(gui::model::kChangeConn);
    if (base::Error e = toolkit::OnSignal(show, [&a] { a.showManage(0); })) {
      err << "Skiffgate: " << e.text() << "\n";
    }
    m->OnChange = [&a](gui::model::Change change) { a.post([&a, change] { a.update(change); }); };
    auto cancelled = base::WithCancel(base::Background());
    base::Context ctx = cancelled.first;
    std::jthread run([m, ctx] { m->Run(ctx); });

    if (const char* path = ::getenv("SKIFFGATE_MACOS_DUMP"); path != nullptr && path[0] != 0) {
      a.startDump(path);
    }
    if (const char* prefix = ::getenv("SKIFFGATE_MACOS_SNAPSHOT"); prefix != nullptr && prefix[0] != 0) {
      a.startSnapshots(prefix);
    }

    toolkit::Run();
    cancelled.second();
    run.join();
    a.stopTasks();
  }
  lock->release();
  return 0;
}

// The profile server of -pprof, kept for the life of the process. A global the compiler must keep,
// so the leak checker sees the server as reachable.
pprof::Server* profileServer = nullptr;

int Main(const std::vector<std::string>& args, std::ostream& err) {
  auto opts = parseFlags(args, err);
  if (!opts.ok()) {
    if (IsHelp(opts.error())) return 0;
    err << "Skiffgate: " << opts.error().text() << "\n";
    return 2;
  }
  if (!opts->pprof.empty()) {
    auto srv = pprof::Start(opts->pprof);
    if (!srv.ok()) {
      err << "Skiffgate: " << srv.error().text() << "\n";
      return 1;
    }
    err << "Skiffgate: profiles at http://" << srv->address << "/debug/pprof/\n";
    err.flush();
    // The server lives as long as the process: never closed, never destroyed (its task would
    // still be running when static objects go).
    profileServer = new pprof::Server(std::move(*srv));
  }
  if (opts->daemon) return runDaemon(*opts, err, daemonEnv{static_cast<unsigned>(::geteuid()), kMarkerPath});
  return runApp(*opts, err);
}

}  // namespace skiffgate::app
