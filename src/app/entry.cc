#include "app/entry.h"

#include <unistd.h>

#include "pprof/pprof.h"

namespace skiffgate::app {

int runApp(const options&) {
  // The tray app is a later part of this executable; until it is there, say so plainly.
  return -1;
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
  int code = runApp(*opts);
  if (code < 0) {
    err << "Skiffgate: the tray app is not built into this executable yet; run with -daemon\n";
    return 1;
  }
  return code;
}

}  // namespace skiffgate::app
