#pragma once
// skiffgatectl: the daemon's command-line client. It speaks the control protocol through
// ipc::Client, one request per command (or an event stream for `watch` and `logs -f`), and
// prints the answer for people or, with -json, as the daemon's own JSON for scripts.
//
//   skiffgatectl [-socket PATH] [-json] COMMAND [ARGS]
//
// Flags may come before or after the command and take one or two hyphens; "--" ends them (a
// tunnel name may begin with "-"). Exit codes: 0 success, 1 the daemon refused or failed the
// request (its code and message are printed) or could not be reached, 2 a usage error.
//
// Parse and the Format functions are pure; Run talks to one client and writes to the given
// streams. Nothing here is shared between threads.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "engine/status.h"
#include "ipc/ipc.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"

namespace skiffgate::ctl {

using json = ipc::json;

// The daemon's default control socket.
inline constexpr char kDefaultSocket[] = "/var/run/skiffgate.sock";

// A command line that does not fit (exit 2). The error's text says what is wrong.
inline const base::Error ErrUsage = base::NewSentinel("usage");
// -h or -help (exit 0 after the usage text).
inline const base::Error ErrHelp = base::NewSentinel("help requested");

// One parsed command line.
struct Command {
  std::string socket = kDefaultSocket;
  bool json = false;
  // The command as the user wrote it: "list", "put", "rules get", ...
  std::string verb;
  // The protocol method it sends; "subscribe" for watch.
  std::string method;
  std::string name;
  std::string newName;  // rename
  std::string file;     // put, rules put, rules load: a path, or "-" for standard input
  std::string url;      // rules load
  std::string action;   // rules load: proxy or direct
  bool rules = false;   // rules load: the material is a rule file to merge
  bool create = false;  // put -create
  bool off = false;     // autoconnect NAME off, rules disable
  bool follow = false;  // logs -f
  bool wait = false;    // connect -wait
  std::string mode;     // rules mode
};

// Parses the arguments after the program name. Errors wrap ErrUsage or are ErrHelp.
base::Result<Command> Parse(const std::vector<std::string>& args);

// The usage text, every command on its own line.
std::string Usage();

// The request's parameters; `text` is the content of cmd.file when the command reads one.
std::optional<json> Params(const Command& cmd, const std::string& text);

// Human forms of the daemon's answers; each ends with a line feed.
std::string FormatList(const std::vector<ipc::TunnelInfo>& tunnels);
std::string FormatStatus(const ipc::Status& status);
std::string FormatStats(const engine::Stats& stats);
std::string FormatRecord(const ringlog::Record& record);
// One line per event: "state: ...", "tunnels: ...", "stats: ...", "log: ..."; an event this
// client does not know, or whose data does not parse, is shown as its name and raw JSON.
std::string FormatEvent(const ipc::Event& event);

// Streams and time for Run.
struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  base::Clock& clock;
  // Reads a named file (not "-"); replaceable in tests.
  std::function<base::Result<std::string>(const std::string& path)> readFile;
};

// How long connect -wait waits for the tunnel to come up.
inline constexpr base::Duration kWaitLimit = std::chrono::seconds(30);

// Runs one command on a connected client; returns the exit code. ctx ends long-running
// commands (watch, logs -f, connect -wait).
int Run(const base::Context& ctx, const Command& cmd, ipc::Client& client, IO& io);

// The whole program: parse, dial, run. Returns the exit code.
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err);

}  // namespace skiffgate::ctl
