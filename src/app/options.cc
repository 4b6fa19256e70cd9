/*
 * Turns the command line into an options value or an error that can be shown to the user. Flags
 * are bound to the fields of one options object, parsed, and then checked in turn: leftover
 * arguments, the profile address, and flags that make sense only for the daemon. The first failed
 * check ends the parse.
 */
#include <algorithm>

#include "app/entry.h"
#include "base/flag.h"
#include "base/gotext.h"
#include "pprof/pprof.h"

namespace skiffgate::app {

namespace flag = base::flag;

bool IsHelp(const base::Error& err) { return base::Is(err, flag::ErrHelp); }

base::Result<options> parseFlags(const std::vector<std::string>& args, std::ostream& output) {
  options o;
  flag::FlagSet fs("Skiffgate", output);
  fs.BoolVar(&o.daemon, "daemon", false, "run as the daemon (launchd does this) instead of the app");
  fs.BoolVar(&o.verbose, "v", false, "daemon: debug logging");
  // The field's initial value doubles as the flag's default, so that default is kept in one place.
  fs.StringVar(&o.dir, "dir", o.dir, "daemon: directory of tunnel configurations");
  fs.StringVar(&o.socket, "socket", o.socket, "the daemon's control socket");
  fs.StringVar(&o.group, "group", o.group, "daemon: group that may control it besides root; \"\" for root only");
  fs.StringVar(&o.pprof, "pprof", "",
               "serve the debugging profile endpoints on this loopback address (host:port, for example "
               "127.0.0.1:6060)");
  fs.SetUsage([&fs, &output] {
    output << "Usage: Skiffgate [-socket S] [-pprof ADDR]\n"
           << "       Skiffgate -daemon [-v] [-dir D] [-socket S] [-group G] [-pprof ADDR]\n"
           << "\n"
           << "Without -daemon, the Skiffgate menu-bar app. Flags:\n";
    fs.PrintDefaults();
  });
  // Passed on unwrapped, so that IsHelp can still recognise a request for help.
  if (base::Error err = fs.Parse(args)) return err;
  if (!fs.Args().empty()) return base::Errorf("unexpected arguments: {}", base::FormatList(fs.Args()));
  if (!o.pprof.empty()) {
    if (base::Error err = pprof::Check(o.pprof)) return base::Errorf("-pprof: {}", err);
  }
  std::vector<std::string> misplaced;
  // Collects every misplaced flag before failing, so one message names them all.
  fs.Visit([&](const flag::Flag& f) {
    if (!o.daemon && std::find(kDaemonOnly.begin(), kDaemonOnly.end(), f.name) != kDaemonOnly.end()) {
      misplaced.push_back("-" + f.name);
    }
  });
  if (!misplaced.empty()) return base::Errorf("{}: only with -daemon", base::FormatList(misplaced));
  return o;
}

}  // namespace skiffgate::app
