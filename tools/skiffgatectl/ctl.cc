/*
 * Turns a command line into one control request and the daemon's answer into text. Main parses
 * first, so a usage error never opens the socket, then dials and hands the client to Run. Parse
 * checks the words against the kVerbs table and fills a Command; Run reads an input file if there
 * is one, lets Params build the request's JSON and picks the printer by verb. With -json the
 * answer bypasses the Format functions and is printed as JSON. watch and logs -f subscribe and
 * stay in eventLoop, while connect -wait polls the status after its request.
 */
#include "tools/skiffgatectl/ctl.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/io.h"
#include "base/log.h"

namespace skiffgate::ctl {

namespace {

// One command: how it is written, what it sends, how many words follow it.
struct Verb {
  // The two-word rules commands are stored with a single blank, the form in which Parse joins them
  // before the lookup.
  std::string_view verb;
  std::string_view method;
  std::string_view synopsis;
  // Inclusive bounds on the plain words after the verb. Flags are not counted, so "put home h.conf
  // -create" has two.
  size_t minArgs, maxArgs;
};

// Parse, Usage and the flag check all read this table, and the usage text keeps its order. Two
// verbs may share a method: "rules disable" sends rules.enable and differs only in Command::off.
constexpr Verb kVerbs[] = {
    {"list", "list", "list", 0, 0},
    {"status", "status", "status", 0, 0},
    {"stats", "stats", "stats", 0, 0},
    {"get", "get", "get NAME", 1, 1},
    {"put", "put", "put NAME FILE [-create]", 2, 2},
    {"delete", "delete", "delete NAME", 1, 1},
    {"rename", "rename", "rename OLD NEW", 2, 2},
    {"connect", "connect", "connect NAME [-wait]", 1, 1},
    {"disconnect", "disconnect", "disconnect [NAME]", 0, 1},
    {"autoconnect", "autoconnect", "autoconnect NAME on|off", 2, 2},
    {"logs", "logs", "logs [-f]", 0, 0},
    {"rules get", "rules.get", "rules get NAME", 1, 1},
    {"rules put", "rules.put", "rules put NAME FILE", 2, 2},
    {"rules enable", "rules.enable", "rules enable NAME", 1, 1},
    {"rules disable", "rules.enable", "rules disable NAME", 1, 1},
    {"rules load", "rules.load", "rules load NAME URL|FILE proxy|direct|rules", 3, 3},
    {"rules mode", "rules.mode", "rules mode userspace|native", 1, 1},
    {"shutdown", "shutdown", "shutdown", 0, 0},
    {"watch", "subscribe", "watch", 0, 0},
};

// Matches the whole verb exactly, with no abbreviations. The pointer leads into the static table,
// so it stays valid; null means an unknown command.
const Verb* findVerb(std::string_view v) {
  for (const Verb& x : kVerbs) {
    if (x.verb == v) return &x;
  }
  return nullptr;
}

// Wrapping keeps the text as the full message while base::Is still finds ErrUsage in the error.
base::Error usageError(std::string text) { return base::Error::Wrap(std::move(text), ErrUsage); }

// The boolean flags and the command each belongs to ("" for every command).
const std::map<std::string, std::string, std::less<>> kBoolFlags = {
    {"json", ""}, {"create", "put"}, {"f", "logs"}, {"follow", "logs"}, {"wait", "connect"}};

// Only the listed spellings count, and case matters beyond them: "yes" or "tRUE" is a usage error.
base::Result<bool> parseBool(std::string_view name, std::string_view v) {
  static const std::map<std::string, bool, std::less<>> kValues = {
      {"1", true},     {"t", true},      {"T", true},     {"true", true},   {"TRUE", true},
      {"True", true},  {"0", false},     {"f", false},    {"F", false},     {"false", false},
      {"FALSE", false}, {"False", false}};
  auto it = kValues.find(v);
  if (it == kValues.end()) {
    return usageError(fmt::format("invalid boolean value {} for -{}", base::Quote(v), name));
  }
  return it->second;
}

// An unknown name is shown as it came, and an empty one stays empty, which lets FormatStatus leave
// the row out.
std::string transportName(std::string_view t) {
  if (t == "h1") return "HTTP/1.1";
  if (t == "h2") return "HTTP/2";
  if (t == "h3") return "HTTP/3";
  return std::string(t);
}

// Strings are appended as they are, other types through their String method. An empty list gives
// an empty string, which callers use to mean that there is nothing to show.
template <typename T>
std::string joinTexts(const std::vector<T>& items, std::string_view sep = ", ") {
  std::string out;
  for (const T& it : items) {
    if (!out.empty()) out += sep;
    if constexpr (std::is_same_v<T, std::string>) {
      out += it;
    } else {
      out += it.String();
    }
  }
  return out;
}

// A log value as one word: quoted when it is empty or holds blanks, quotes, "=" or characters
// that are not printable, so a record stays on one line.
std::string logValue(const std::string& v) {
  bool plain = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) plain = false;
  }
  std::string q = base::Quote(v);
  // Quoting adds two characters, so a length of exactly size + 2 means nothing inside was escaped:
  // home has 4 and "home" has 6, and the bare word is returned. Any escape makes the quoted form
  // longer, and then that form is used.
  if (plain && q.size() == v.size() + 2) return v;
  return q;
}

// A tunnel's status within the daemon's: among the running ones, or the last one that ended.
const ipc::Status* findTunnel(const ipc::Status& s, const std::string& name) {
  // The running tunnels decide when there are any: a name missing from Active is then not found,
  // even if it equals s.Tunnel. The result points into s and must not outlive it.
  for (const ipc::Status& a : s.Active) {
    if (a.Tunnel == name) return &a;
  }
  // With nothing running, the top level describes the last tunnel that ended, which is how
  // waitConnected sees a refused or stopped one.
  if (s.Active.empty() && s.Tunnel == name) return &s;
  return nullptr;
}

// Gives "running, autoconnect", either word alone, or an empty string that callers take as a
// reason to print the bare name.
std::string tunnelFlags(const ipc::TunnelInfo& t) {
  std::vector<std::string> f;
  if (t.Active) f.push_back("running");
  if (t.Autoconnect) f.push_back("autoconnect");
  return joinTexts(f);
}

// One line about a tunnel's state: "home connected over HTTP/3 on skiff0".
std::string stateLine(const ipc::Status& s) {
  // Each part is added only when it is known, so a tunnel without a transport or device but with
  // an error reads "home reconnecting: client: 403 Forbidden".
  std::string line = s.Tunnel + " " + engine::String(s.Engine.State);
  if (!s.Engine.Transport.empty()) line += " over " + transportName(s.Engine.Transport);
  if (!s.Engine.Device.empty()) line += " on " + s.Engine.Device;
  if (!s.Engine.LastError.empty()) line += ": " + s.Engine.LastError;
  return line;
}

bool noTunnel(const ipc::Status& s) { return s.Tunnel.empty() && s.Active.empty(); }

std::string conflictText(const ipc::Conflict& c) {
  // An empty With means the overlap is with a local network and not with another tunnel's route.
  if (c.With.empty()) {
    return fmt::format("{} overlaps the local network {}{}", c.Route.String(), c.Other.String(),
                       c.Interface.empty() ? "" : " on " + c.Interface);
  }
  return fmt::format("{} overlaps {} of {}", c.Route.String(), c.Other.String(), c.With);
}

// All or nothing: the first element that does not parse fails the whole list, so no caller prints
// a partial one. The parse function must return a Result.
template <typename T, typename ParseFn>
base::Result<std::vector<T>> parseArray(const json& j, ParseFn parse) {
  if (!j.is_array()) return base::Error::New("the daemon's answer is not a list");
  std::vector<T> out;
  for (const json& e : j) {
    ASSIGN_OR_RETURN(T v, parse(e));
    out.push_back(std::move(v));
  }
  return out;
}

// Wraps the out-parameter form of FromJSON in the Result form that parseArray calls.
base::Result<ipc::TunnelInfo> parseTunnelInfo(const json& j) {
  ipc::TunnelInfo t;
  RETURN_IF_ERROR(ipc::FromJSON(j, t));
  return t;
}

base::Result<std::string> readAll(std::istream& in) {
  std::ostringstream s;
  // Copying nothing sets the fail bit on s, not on in, and s is not checked, so empty input yields
  // an empty text and no error.
  s << in.rdbuf();
  if (in.bad()) return base::Error::New("reading standard input failed");
  return s.str();
}

// Run uses this when IO::readFile is not set. Binary mode keeps the bytes, line endings included,
// as they are in the file.
base::Result<std::string> readFileDefault(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::ErrnoError("open " + path, errno);
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return base::ErrnoError("read " + path, errno);
  return s.str();
}

// Returns 1 so that a caller can report and leave in one statement. The message goes to the error
// stream, which keeps it out of output that a script reads.
int fail(IO& io, const base::Error& err) {
  io.err << "skiffgatectl: " << err.text() << "\n";
  return 1;
}

void printJSON(IO& io, const json& j) { io.out << ipc::Dump(j) << "\n"; }

// Waits for events until ctx ends or the connection does; each goes to fn, which returns false
// to stop. Returns the exit code.
template <typename Fn>
int eventLoop(const base::Context& ctx, ipc::Client& client, IO& io, Fn fn) {
  for (;;) {
    std::optional<ipc::Event> ev;
    // The result is the position in this list, so the context must stay first for the test against
    // 0 below.
    int which = base::Select({base::OnDone(ctx), base::OnRecv(client.Events(), ev)});
    // The end of the context is the normal way to stop following, hence success.
    if (which == 0) return 0;
    // No event means the stream has ended. The client's own error is preferred, and ErrConnClosed
    // stands in when it has none.
    if (!ev) return fail(io, client.Err() ? client.Err() : ipc::ErrConnClosed);
    fn(*ev);
    // Flushed after each event, so that a reader on a pipe sees it at once and not when a buffer
    // fills.
    io.out.flush();
  }
}

int runLogsFollow(const base::Context& ctx, const Command& cmd, ipc::Client& client, IO& io) {
  // Subscribing first means no record falls between the ring's contents and the stream; the
  // records that arrive both ways are told apart by their sequence numbers.
  if (base::Error err = client.Call(ctx, "subscribe")) return fail(io, err);
  json result;
  // The parameters ask for records since 0, which is the start of the ring.
  if (base::Error err = client.Call(ctx, "logs", Params(cmd, ""), &result)) return fail(io, err);
  // The highest sequence number shown so far. If the ring holds 5, 6, 7 and the stream then brings
  // 6, 7, 8, only 8 is still printed. Numbers must therefore start above 0 to be shown.
  uint64_t last = 0;
  auto show = [&](const json& j) {
    // A record that does not parse is skipped here and following goes on, whereas plain logs fails
    // on it.
    auto rec = ringlog::ParseRecord(j);
    if (!rec.ok() || rec->Seq <= last) return;
    last = rec->Seq;
    if (cmd.json) {
      printJSON(io, j);
    } else {
      io.out << FormatRecord(*rec);
    }
  };
  if (result.is_array()) {
    for (const json& j : result) show(j);
  }
  // The ring's records are pushed out before the wait, since the first event may be long in
  // coming.
  io.out.flush();
  return eventLoop(ctx, client, io, [&](const ipc::Event& ev) {
    // The subscription also carries other events, such as state and stats; they are dropped here.
    if (ev.Name == "log") show(ev.Data);
  });
}

int runWatch(const base::Context& ctx, const Command& cmd, ipc::Client& client, IO& io) {
  if (base::Error err = client.Call(ctx, "subscribe")) return fail(io, err);
  return eventLoop(ctx, client, io, [&](const ipc::Event& ev) {
    if (cmd.json) {
      // The event's name is wrapped around its data, because the data alone would not tell a
      // script which kind it is reading.
      json line = json::object();
      line["event"] = ev.Name;
      line["data"] = ev.Data;
      printJSON(io, line);
    } else {
      io.out << FormatEvent(ev);
    }
  });
}

// After "connect": polls the status until the tunnel is connected, gave up, or the wait is over.
int waitConnected(const base::Context& ctx, const Command& cmd, ipc::Client& client, IO& io) {
  // Both the deadline and the pause below go by io.clock, so a replaced clock governs the whole
  // wait.
  base::TimePoint deadline = io.clock.Now() + kWaitLimit;
  ipc::Status seen;
  for (;;) {
    json result;
    if (base::Error err = client.Call(ctx, "status", std::nullopt, &result)) return fail(io, err);
    auto st = ipc::ParseStatus(result);
    if (!st.ok()) return fail(io, base::Errorf("the daemon's status: {}", st.error()));
    const ipc::Status* t = findTunnel(*st, cmd.name);
    // The name is neither among the running tunnels nor the last one that ended, so further
    // polling has nothing to watch.
    if (!t) return fail(io, base::Error::New(cmd.name + " is not running"));
    // Copied because t points into st, which is gone after this round, while the timeout message
    // below the loop still needs the last state.
    seen = *t;
    // The output is about one tunnel, so the list of running ones is left out of its JSON.
    seen.Active.clear();
    engine::State s = t->Engine.State;
    if (s == engine::State::kConnected) {
      if (cmd.json) {
        printJSON(io, ipc::ToJSON(seen));
      } else {
        io.out << stateLine(seen) << "\n";
      }
      return 0;
    }
    // These two states end the wait early; any other state is polled again. With -json the status
    // still goes to standard output, and the exit code is 1.
    if (s == engine::State::kRefused || s == engine::State::kStopped) {
      if (cmd.json) printJSON(io, ipc::ToJSON(seen));
      return fail(io, base::Error::New(stateLine(seen)));
    }
    // Checked after the status was looked at, so there is at least one poll, and a tunnel found
    // connected at the last moment still counts. With pauses of 100 ms, 30 seconds allow about 300
    // polls.
    if (io.clock.Now() >= deadline) break;
    // Interrupting this wait is a failure, unlike in eventLoop, because the tunnel was not seen
    // connected.
    if (base::Error err = base::Sleep(ctx, std::chrono::milliseconds(100), io.clock)) {
      return fail(io, err);
    }
  }
  if (cmd.json) printJSON(io, ipc::ToJSON(seen));
  return fail(io, base::Error::New(fmt::format("{} is not connected after {}: {}", cmd.name,
                                               base::FormatDuration(kWaitLimit), stateLine(seen))));
}

}  // namespace

std::string Usage() {
  std::string u =
      "Usage: skiffgatectl [-socket PATH] [-json] COMMAND [ARGS]\n"
      "\n"
      "Controls the Skiffgate daemon over its control socket (default " +
      std::string(kDefaultSocket) +
      ").\n"
      "-json prints the daemon's answers as JSON, one value per line.\n"
      "FILE may be - for standard input. Flags may also follow the command; -- ends them.\n"
      "\n"
      "Commands:\n";
  // Built from the table, so a new row there shows up in the help without a change here.
  for (const Verb& v : kVerbs) u += "  " + std::string(v.synopsis) + "\n";
  return u;
}

// Works in two passes. The loop sorts the arguments into plain words and flags, and only then is
// the verb looked up, because a flag may stand before the command it belongs to.
base::Result<Command> Parse(const std::vector<std::string>& args) {
  Command c;
  std::vector<std::string> words;
  std::map<std::string, bool, std::less<>> bools;  // flag name -> value, as given
  bool flagsDone = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters and so counts as a word, which lets FILE mean
    // standard input.
    if (flagsDone || a.size() < 2 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    if (a == "--") {
      flagsDone = true;
      continue;
    }
    std::string_view f(a);
    // Strips one or two hyphens. "---json" leaves "-json", which the next check refuses.
    f.remove_prefix(f.size() > 2 && f[1] == '-' ? 2 : 1);
    if (f.empty() || f[0] == '-' || f[0] == '=') return usageError("bad flag syntax: " + a);
    std::string name(f.substr(0, f.find('=')));
    std::optional<std::string> value;
    // Only the first "=" separates: "--socket=/a=b" gives the path "/a=b". A value that is absent
    // differs from an empty one, and -socket treats the two differently.
    if (size_t eq = f.find('='); eq != std::string_view::npos) value = std::string(f.substr(eq + 1));
    // Returns at once, so later arguments are not looked at, but an error in an earlier one is
    // reported first.
    if (name == "h" || name == "help") return ErrHelp;
    if (name == "socket") {
      if (!value) {
        if (i + 1 >= args.size()) return usageError("flag needs an argument: -socket");
        // Takes the next argument whatever it looks like, even one with a hyphen, and moves past
        // it so it is not read again as a word or flag.
        value = args[++i];
      }
      if (value->empty()) return usageError("-socket: the path is empty");
      c.socket = *value;
      continue;
    }
    if (!kBoolFlags.count(name)) return usageError("flag provided but not defined: -" + name);
    bool on = true;
    // A boolean takes its value only after "=". In "-json false" the flag is on and "false"
    // becomes a plain word.
    if (value) {
      ASSIGN_OR_RETURN(on, parseBool(name, *value));
    }
    // The last mention wins: "-json -json=false" leaves it off.
    bools[name] = on;
  }

  if (words.empty()) return usageError("no command given");
  std::string verb = words[0];
  size_t first = 1;
  if (verb == "rules") {
    if (words.size() < 2) return usageError("rules: say get, put, enable, disable, load or mode");
    verb += " " + words[1];
    first = 2;
  }
  const Verb* v = findVerb(verb);
  if (!v) return usageError(fmt::format("unknown command {}", base::Quote(verb)));
  // The checks above guarantee that words holds at least first entries, so the range is valid and
  // may be empty.
  std::vector<std::string> rest(words.begin() + first, words.end());
  // The branches below index rest without further checks and rely on these bounds; a change to a
  // row's counts must be matched there.
  if (rest.size() < v->minArgs || rest.size() > v->maxArgs) {
    return usageError("usage: skiffgatectl " + std::string(v->synopsis));
  }
  // Runs over every flag given, even one set to false, so "status -create=false" is refused too.
  // The lookup with at cannot fail, since the loop stored only names found in kBoolFlags.
  for (const auto& [name, on] : bools) {
    const std::string& owner = kBoolFlags.at(name);
    if (!owner.empty() && owner != v->verb) {
      return usageError(fmt::format("-{} is only for {}", name, owner));
    }
  }
  auto flag = [&](std::string_view n) {
    auto it = bools.find(n);
    return it != bools.end() && it->second;
  };
  c.verb = verb;
  c.method = std::string(v->method);
  c.json = flag("json");
  c.create = flag("create");
  // Two spellings of one flag; either being on is enough.
  c.follow = flag("f") || flag("follow");
  c.wait = flag("wait");

  if (verb == "rename") {
    c.name = rest[0];
    c.newName = rest[1];
  } else if (verb == "autoconnect") {
    c.name = rest[0];
    if (rest[1] == "on") {
      c.off = false;
    } else if (rest[1] == "off") {
      c.off = true;
    } else {
      return usageError(fmt::format("autoconnect: {} is neither on nor off", base::Quote(rest[1])));
    }
  } else if (verb == "put" || verb == "rules put") {
    c.name = rest[0];
    c.file = rest[1];
  } else if (verb == "rules load") {
    c.name = rest[0];
    // A source with a scheme is a URL (the daemon accepts only https and says so); anything
    // else is a file read here.
    if (rest[1].find("://") != std::string::npos) {
      c.url = rest[1];
    } else {
      c.file = rest[1];
    }
    // The last word fills one of two fields: "rules" marks a rule file, and any other word goes on
    // unchanged as the action.
    if (rest[2] == "rules") {
      c.rules = true;
    } else {
      c.action = rest[2];
    }
  } else if (verb == "rules mode") {
    c.mode = rest[0];
  } else if (verb == "rules disable") {
    c.name = rest[0];
    c.off = true;
  } else if (!rest.empty()) {
    // Covers the remaining commands that take a name. A plain "disconnect" skips it and leaves the
    // name empty.
    c.name = rest[0];
  }
  return c;
}

// Must know each verb that needs parameters, since one not listed here is sent without any.
std::optional<json> Params(const Command& c, const std::string& text) {
  const std::string& v = c.verb;
  if (v == "get" || v == "delete" || v == "connect" || v == "disconnect" || v == "rules get") {
    return ipc::ToJSON(ipc::NameParams{c.name});
  }
  if (v == "put") return ipc::ToJSON(ipc::PutParams{c.name, text, c.create});
  if (v == "rename") return ipc::ToJSON(ipc::RenameParams{c.name, c.newName});
  if (v == "autoconnect") return ipc::ToJSON(ipc::AutoconnectParams{c.name, c.off});
  if (v == "logs") return ipc::ToJSON(ipc::LogsParams{0});
  if (v == "shutdown") return json::object();
  if (v == "rules put") return ipc::ToJSON(ipc::RulesPutParams{c.name, text});
  // Both verbs use one method, and c.off, set by Parse for disable, tells them apart.
  if (v == "rules enable" || v == "rules disable") {
    return ipc::ToJSON(ipc::RulesEnableParams{c.name, c.off});
  }
  if (v == "rules load") {
    // A URL takes precedence: the text is sent only when there is no URL, so a request does not
    // carry both sources.
    return ipc::ToJSON(ipc::RulesLoadParams{c.name, c.url, c.url.empty() ? text : "", c.action, c.rules});
  }
  if (v == "rules mode") return ipc::ToJSON(ipc::RulesModeParams{c.mode});
  // list, status, stats and watch carry no parameters at all, which is not the same as the empty
  // object sent for shutdown.
  return std::nullopt;
}

std::string FormatList(const std::vector<ipc::TunnelInfo>& tunnels) {
  if (tunnels.empty()) return "no tunnels\n";
  size_t width = 0;
  for (const auto& t : tunnels) width = std::max(width, t.Name.size());
  std::string out;
  for (const auto& t : tunnels) {
    std::string flags = tunnelFlags(t);
    // A name without flags is not padded, so its line has no trailing blanks. With a longest name
    // of 11, "home" gets 7 blanks and then the 2 of the gap.
    std::string line = flags.empty() ? t.Name : fmt::format("{:<{}}  {}", t.Name, width, flags);
    out += line + "\n";
  }
  return out;
}

std::string FormatStatus(const ipc::Status& s) {
  if (noTunnel(s)) return "no tunnel is running\n";
  const engine::Status& e = s.Engine;
  std::string out;
  // An empty value drops its row, so most calls below need no check of their own.
  auto row = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) out += fmt::format("{:<12}{}\n", key, value);
  };
  row("tunnel", s.Tunnel);
  row("state", engine::String(e.State) + (e.Since ? " since " + engine::FormatTime(*e.Since) : ""));
  if (e.Server.IsValid()) {
    row("server", e.Server.String() + (e.Interface.empty() ? "" : " via " + e.Interface));
  }
  row("transport", transportName(e.Transport));
  row("device", e.Device);
  row("addresses", joinTexts(e.Addresses));
  row("routes", joinTexts(e.Routes));
  row("dns", joinTexts(e.DNS));
  row("last error", e.LastError);
  if (e.NextRetry) row("next retry", engine::FormatTime(*e.NextRetry));
  row("moved to", e.MovedTo);
  for (const ipc::Conflict& c : s.Conflicts) row("conflict", conflictText(c));
  // With a single tunnel this row would only repeat the first two.
  if (s.Active.size() > 1) {
    std::vector<std::string> names;
    for (const ipc::Status& a : s.Active) {
      names.push_back(a.Tunnel + " (" + engine::String(a.Engine.State) + ")");
    }
    row("running", joinTexts(names));
  }
  return out;
}

// The arguments are matched to the braces by position alone, so the text and the list must change
// together. The total is printed as given, not summed from its parts.
std::string FormatStats(const engine::Stats& s) {
  const engine::Drops& d = s.Drops;
  return fmt::format(
      "received    {} bytes in {} packets\n"
      "sent        {} bytes in {} packets\n"
      "dropped     {} (not ours {}, disconnected {}, session ending {}, malformed {}, device "
      "write {})\n"
      "direct      {} packets\n",
      s.RxBytes, s.RxPackets, s.TxBytes, s.TxPackets, s.Dropped, d.NotOurs, d.Disconnected,
      d.SessionEnding, d.Malformed, d.DeviceWrite, s.DirectPackets);
}

std::string FormatRecord(const ringlog::Record& r) {
  // A message is shown as written unless it would break the line.
  bool oneLine = !r.Msg.empty() && r.Msg.find_first_of("\n\r") == std::string::npos;
  std::string out = engine::FormatTime(r.Time) + " " + base::log::LevelString(r.Level) + " " +
                    (oneLine ? r.Msg : base::Quote(r.Msg));
  for (const auto& [k, v] : r.Attrs) out += " " + k + "=" + logValue(v);
  return out + "\n";
}

// Each branch leaves line empty when the data does not parse, and so does an unknown name; the
// fallback at the end then shows the raw JSON.
std::string FormatEvent(const ipc::Event& ev) {
  std::string line;
  if (ev.Name == "state") {
    if (auto s = ipc::ParseStatus(ev.Data); s.ok()) {
      if (noTunnel(*s)) {
        line = "no tunnel is running";
      } else {
        line = stateLine(*s);
        if (s->Active.size() > 1) {
          std::vector<std::string> names;
          for (const ipc::Status& a : s->Active) names.push_back(a.Tunnel);
          line += "; running " + joinTexts(names);
        }
      }
    }
  } else if (ev.Name == "tunnels") {
    if (auto l = parseArray<ipc::TunnelInfo>(ev.Data, parseTunnelInfo); l.ok()) {
      std::vector<std::string> items;
      for (const auto& t : *l) {
        std::string f = tunnelFlags(t);
        items.push_back(f.empty() ? t.Name : t.Name + " (" + f + ")");
      }
      // "none" keeps an empty list from looking like data that did not parse.
      line = items.empty() ? "none" : joinTexts(items);
    }
  } else if (ev.Name == "stats") {
    if (auto s = engine::ParseStats(ev.Data); s.ok()) {
      line = fmt::format("received {} bytes in {} packets, sent {} bytes in {} packets, dropped {}",
                         s->RxBytes, s->RxPackets, s->TxBytes, s->TxPackets, s->Dropped);
    }
  } else if (ev.Name == "log") {
    if (auto r = ringlog::ParseRecord(ev.Data); r.ok()) {
      line = FormatRecord(*r);
      // FormatRecord ends with a line feed, and the return below adds one as well.
      line.pop_back();
    }
  }
  if (line.empty()) line = ipc::Dump(ev.Data);
  return ev.Name + ": " + line + "\n";
}

int Run(const base::Context& ctx, const Command& cmd, ipc::Client& client, IO& io) {
  if (cmd.verb == "watch") return runWatch(ctx, cmd, client, io);
  if (cmd.verb == "logs" && cmd.follow) return runLogsFollow(ctx, cmd, client, io);

  std::string text;
  // The file is read before anything is sent, so an unreadable one fails without a request
  // reaching the daemon.
  if (!cmd.file.empty()) {
    auto r = cmd.file == "-" ? readAll(io.in)
                             : (io.readFile ? io.readFile(cmd.file) : readFileDefault(cmd.file));
    if (!r.ok()) return fail(io, r.error());
    text = std::move(*r);
  }
  json result;
  if (base::Error err = client.Call(ctx, cmd.method, Params(cmd, text), &result)) {
    return fail(io, err);
  }
  // Comes before the -json branch, so with -wait the output is the tunnel's final status and not
  // the answer to connect.
  if (cmd.verb == "connect" && cmd.wait) return waitConnected(ctx, cmd, client, io);
  // The answer is not checked against the expected type here, so -json also prints one that the
  // text form would reject.
  if (cmd.json) {
    printJSON(io, result);
    return 0;
  }

  const std::string& v = cmd.verb;
  if (v == "list") {
    auto l = parseArray<ipc::TunnelInfo>(result, parseTunnelInfo);
    if (!l.ok()) return fail(io, l.error());
    io.out << FormatList(*l);
  } else if (v == "get") {
    ipc::GetResult g;
    if (base::Error err = ipc::FromJSON(result, g)) return fail(io, err);
    io.out << g.Text;
    // Ends the last line when the text does not, and adds nothing to an empty text.
    if (!g.Text.empty() && g.Text.back() != '\n') io.out << "\n";
  } else if (v == "status") {
    auto s = ipc::ParseStatus(result);
    if (!s.ok()) return fail(io, s.error());
    io.out << FormatStatus(*s);
  } else if (v == "stats") {
    auto s = engine::ParseStats(result);
    if (!s.ok()) return fail(io, s.error());
    io.out << FormatStats(*s);
  } else if (v == "logs") {
    auto l = parseArray<ringlog::Record>(result, ringlog::ParseRecord);
    if (!l.ok()) return fail(io, l.error());
    for (const auto& r : *l) io.out << FormatRecord(r);
  } else if (v == "rules get") {
    ipc::RulesResult r;
    if (base::Error err = ipc::FromJSON(result, r)) return fail(io, err);
    // The text alone goes to standard output, so it can be edited and put back as it is.
    io.out << r.Text;
    if (!r.Text.empty() && r.Text.back() != '\n') io.out << "\n";
    if (r.Text.empty()) {
      io.err << r.Name << " has no rules; the mode is " << r.Mode << "\n";
    } else {
      io.err << r.Name << ": rules " << (r.Enabled ? "on" : "off") << ", mode " << r.Mode << "\n";
    }
  } else if (v == "rules put") {
    ipc::RulesPutResult r;
    if (base::Error err = ipc::FromJSON(result, r)) return fail(io, err);
    // Warnings go to the error stream and leave the exit code at 0.
    for (const std::string& w : r.Warnings) io.err << "skiffgatectl: warning: " << w << "\n";
  } else if (v == "rules load") {
    ipc::RulesLoadResult r;
    if (base::Error err = ipc::FromJSON(result, r)) return fail(io, err);
    io.out << "added " << r.Added << "\n";
  }
  // Commands without a branch above, such as put, delete and rename, print nothing when they
  // succeed.
  return 0;
}

int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err) {
  auto cmd = Parse(args);
  if (!cmd.ok()) {
    // Help arrives as an error from Parse but was asked for, so it goes to standard output with
    // exit code 0.
    if (base::Is(cmd.error(), ErrHelp)) {
      out << Usage();
      return 0;
    }
    err << "skiffgatectl: " << cmd.error().text() << "\n"
        << "Run skiffgatectl -h for the list of commands.\n";
    return 2;
  }
  // Nothing here cancels this context, so watch and logs -f run until the connection ends or the
  // process is stopped.
  base::Context ctx = base::Background();
  auto client = ipc::Dial(ctx, cmd->socket);
  if (!client.ok()) {
    err << "skiffgatectl: " << client.error().text() << " (is the daemon running?)\n";
    return 1;
  }
  // The null readFile makes Run fall back to readFileDefault.
  IO io{in, out, err, base::RealClock(), nullptr};
  int code = Run(ctx, *cmd, **client, io);
  out.flush();
  (*client)->Close();
  return code;
}

}  // namespace skiffgate::ctl
