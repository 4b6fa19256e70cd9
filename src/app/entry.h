#pragma once
// The process entry: the command line, the choice of role (the daemon with -daemon, else the
// tray app) and the daemon's start-up frame.

#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

namespace skiffgate::app {

// The parsed command line.
struct options {
  bool daemon = false;
  bool verbose = false;
  std::string dir = "/etc/skiffgate";
  std::string socket = "/var/run/skiffgate.sock";
  std::string group = "admin";
  std::string pprof;
};

// The daemon-only flags, in this order.
inline const std::vector<std::string> kDaemonOnly = {"dir", "group", "v"};

// The empty file whose presence keeps the service manager restarting the daemon. On Linux a
// systemd path unit (skiffgate-wanted.path) watches it; its directory belongs to root and the
// admin group (1775), so the tray app of an administrator can write it to start the daemon.
#ifdef __APPLE__
inline constexpr char kMarkerPath[] = "/Library/Application Support/Skiffgate/daemon-wanted";
#else
inline constexpr char kMarkerPath[] = "/var/lib/skiffgate/daemon-wanted";
#endif

// Parses the arguments after the program name. Usage and the parser's messages go to output.
// -h and -help give an error for which IsHelp is true.
base::Result<options> parseFlags(const std::vector<std::string>& args, std::ostream& output);
bool IsHelp(const base::Error& err);

// What the daemon role reads from the process, replaceable in tests.
struct daemonEnv {
  unsigned euid = 0;
  std::string marker = kMarkerPath;
};

// Runs the daemon role until it ends; returns the exit code.
int runDaemon(const options& opts, std::ostream& output, const daemonEnv& env);

// The tray app's role; returns the exit code.
int runApp(const options& opts);

// The whole entry: parse, optional profile endpoint, role. Returns the exit code.
int Main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace skiffgate::app
