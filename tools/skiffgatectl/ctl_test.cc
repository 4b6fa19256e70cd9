/*
 * Checks the client from the command line to the printed answer. Parse and Params are tested
 * together through tables, and the Format functions against exact texts built from fixed statuses
 * and records. The tests of Run talk to ScriptedDaemon, which answers over a socket pair from its
 * own thread with canned replies and keeps the request lines it saw. Main is tested only where no
 * daemon is needed: help, a bad command and a socket that does not exist.
 */
#include "tools/skiffgatectl/ctl.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/net.h"
#include "base/unique_fd.h"

namespace skiffgate::ctl {
namespace {

using base::MustParsePrefix;

// One accepted command line and what it must become, both as a Command and as request parameters.
struct ParseCase {
  std::string title;
  std::vector<std::string> args;
  // One column serves four fields of Command, because a command line here fills at most one of
  // them.
  std::string verb, method, name, extra;  // extra: newName, file, url or mode
  // Compared as dumped text, so the order of keys and the absence of unset ones are checked too.
  std::string params;                     // Params with the file text "T"; empty: none
  bool json = false;
};

// Has a row for every verb of the table, with flags before and after the command and with one or
// two hyphens. The row "name after --" shows that "-x" can be a tunnel's name once flags have
// ended.
TEST(Parse, Commands) {
  const ParseCase cases[] = {
      {"list", {"list"}, "list", "list", "", "", ""},
      {"json before", {"-json", "status"}, "status", "status", "", "", "", true},
      {"json after, two hyphens", {"stats", "--json"}, "stats", "stats", "", "", "", true},
      {"json=false", {"stats", "-json=false"}, "stats", "stats", "", "", "", false},
      {"get", {"get", "home"}, "get", "get", "home", "", R"({"name":"home"})"},
      {"put", {"put", "home", "h.conf"}, "put", "put", "home", "h.conf",
       R"({"name":"home","text":"T"})"},
      {"put create", {"put", "--create", "home", "-"}, "put", "put", "home", "-",
       R"({"name":"home","text":"T","create":true})"},
      {"name after --", {"delete", "--", "-x"}, "delete", "delete", "-x", "", R"({"name":"-x"})"},
      {"rename", {"rename", "a", "b"}, "rename", "rename", "a", "b",
       R"({"name":"a","new_name":"b"})"},
      {"connect wait", {"connect", "home", "-wait"}, "connect", "connect", "home", "",
       R"({"name":"home"})"},
      {"disconnect all", {"disconnect"}, "disconnect", "disconnect", "", "", R"({"name":""})"},
      {"autoconnect on", {"autoconnect", "home", "on"}, "autoconnect", "autoconnect", "home", "",
       R"({"name":"home"})"},
      {"autoconnect off", {"autoconnect", "home", "off"}, "autoconnect", "autoconnect", "home", "",
       R"({"name":"home","off":true})"},
      {"logs", {"logs"}, "logs", "logs", "", "", R"({"since":0})"},
      {"logs follow", {"logs", "-f"}, "logs", "logs", "", "", R"({"since":0})"},
      {"shutdown", {"shutdown"}, "shutdown", "shutdown", "", "", "{}"},
      {"watch", {"watch"}, "watch", "subscribe", "", "", ""},
      {"socket", {"-socket", "/tmp/s", "list"}, "list", "list", "", "", ""},
      {"socket=", {"list", "--socket=/tmp/s"}, "list", "list", "", "", ""},
      {"rules get", {"rules", "get", "home"}, "rules get", "rules.get", "home", "",
       R"({"name":"home"})"},
      {"rules put", {"rules", "put", "home", "r.rule"}, "rules put", "rules.put", "home", "r.rule",
       R"({"name":"home","text":"T"})"},
      {"rules enable", {"rules", "enable", "home"}, "rules enable", "rules.enable", "home", "",
       R"({"name":"home"})"},
      {"rules disable", {"rules", "disable", "home"}, "rules disable", "rules.enable", "home", "",
       R"({"name":"home","off":true})"},
      {"rules load url", {"rules", "load", "home", "https://x/l.txt", "direct"}, "rules load",
       "rules.load", "home", "https://x/l.txt",
       R"({"name":"home","url":"https://x/l.txt","action":"direct"})"},
      {"rules load file", {"rules", "load", "home", "l.txt", "proxy"}, "rules load", "rules.load",
       "home", "l.txt", R"({"name":"home","text":"T","action":"proxy"})"},
      {"rules load rule file", {"rules", "load", "home", "-", "rules"}, "rules load", "rules.load",
       "home", "-", R"({"name":"home","text":"T","rules":true})"},
      {"rules mode", {"rules", "mode", "native"}, "rules mode", "rules.mode", "", "native",
       R"({"mode":"native"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto cmd = Parse(c.args);
    // Asserts and does not merely expect, since the lines below dereference cmd.
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    EXPECT_EQ(cmd->verb, c.verb);
    EXPECT_EQ(cmd->method, c.method);
    EXPECT_EQ(cmd->name, c.name);
    EXPECT_EQ(cmd->json, c.json);
    // At most one of the four is set, so joining them loses nothing. The action and the flags off,
    // create and rules are not in it; the parameters show those.
    std::string extra = cmd->newName + cmd->file + cmd->url + cmd->mode;
    EXPECT_EQ(extra, c.extra);
    // The same text is passed for every row. The rows without "T" in their parameters, such as the
    // one with a URL, show that Params leaves it out there.
    auto p = Params(*cmd, "T");
    // A command without parameters becomes an empty string, which differs from the "{}" of
    // shutdown.
    EXPECT_EQ(p ? ipc::Dump(*p) : "", c.params);
  }
  // The socket path, follow and wait have no column in the table, so they are checked here one by
  // one.
  auto s = Parse({"list", "--socket=/tmp/s"});
  EXPECT_EQ(s->socket, "/tmp/s");
  EXPECT_EQ(Parse({"list"})->socket, "/var/run/skiffgate.sock");
  EXPECT_TRUE(Parse({"logs", "-follow"})->follow);
  EXPECT_TRUE(Parse({"connect", "x", "--wait"})->wait);
}

// Each row breaks one rule of Parse, and the expected text also pins down which check reports it:
// "rules drop" is an unknown command, while "rules" alone asks for the second word.
TEST(Parse, UsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"rules"}, "rules: say get, put, enable, disable, load or mode"},
      {{"rules", "drop", "x"}, "unknown command \"rules drop\""},
      {{"get"}, "usage: skiffgatectl get NAME"},
      {{"get", "a", "b"}, "usage: skiffgatectl get NAME"},
      {{"put", "a"}, "usage: skiffgatectl put NAME FILE [-create]"},
      {{"disconnect", "a", "b"}, "usage: skiffgatectl disconnect [NAME]"},
      {{"autoconnect", "a", "yes"}, "autoconnect: \"yes\" is neither on nor off"},
      {{"rules", "load", "a", "f"}, "usage: skiffgatectl rules load NAME URL|FILE proxy|direct|rules"},
      {{"-x", "list"}, "flag provided but not defined: -x"},
      {{"list", "-socket"}, "flag needs an argument: -socket"},
      {{"list", "-socket="}, "-socket: the path is empty"},
      {{"list", "-json=maybe"}, "invalid boolean value \"maybe\" for -json"},
      {{"list", "---json"}, "bad flag syntax: ---json"},
      {{"list", "-create"}, "-create is only for put"},
      {{"status", "-f"}, "-f is only for logs"},
      {{"put", "a", "f", "-wait"}, "-wait is only for connect"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto cmd = Parse(args);
    ASSERT_FALSE(cmd.ok());
    // The wrapped sentinel is what lets callers recognise a usage error, while the text must be
    // the message alone with nothing added by the wrapping.
    EXPECT_TRUE(base::Is(cmd.error(), ErrUsage));
    EXPECT_EQ(cmd.error().text(), want);
  }
  // Help is reported through its own sentinel, with or without a command beside it.
  EXPECT_TRUE(base::Is(Parse({"list", "-h"}).error(), ErrHelp));
  EXPECT_TRUE(base::Is(Parse({"--help"}).error(), ErrHelp));
}

// Covers all three exit codes without a daemon: 0 for help, 2 for a command line that does not fit
// and 1 for a failed dial.
TEST(Main, ExitCodes) {
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(Main({"-h"}, in, out, err), 0);
  EXPECT_NE(out.str().find("rules load NAME URL|FILE proxy|direct|rules"), std::string::npos);
  EXPECT_EQ(Main({"nope"}, in, out, err), 2);
  EXPECT_EQ(err.str(), "skiffgatectl: unknown command \"nope\"\nRun skiffgatectl -h for the list of commands.\n");
  // Empties the collected errors, so the checks below see only what the next call writes.
  err.str("");
  // The command line itself is valid, so Main gets as far as dialing, and the missing path makes
  // that fail.
  EXPECT_EQ(Main({"-socket", "/nonexistent/skiffgatectl-test.sock", "list"}, in, out, err), 1);
  // A search backwards from position 0 can only match at the start, so this tests for a prefix;
  // the system's own reason after it is left open.
  EXPECT_EQ(err.str().rfind("skiffgatectl: dial unix /nonexistent/skiffgatectl-test.sock", 0), 0u) << err.str();
  EXPECT_NE(err.str().find("(is the daemon running?)"), std::string::npos);
}

// A status with nearly every field filled, shared by the status and event tests. The fixed time of
// 1765000000 seconds is the 2025-12-06T05:46:40Z in the expected texts.
engine::Status connected() {
  engine::Status e;
  e.State = engine::State::kConnected;
  e.Since = base::WallTime(std::chrono::seconds(1765000000));
  e.Server = base::AddrPort(base::MustParseAddr("192.0.2.1"), 443);
  e.Interface = "eth0";
  e.Transport = "h3";
  e.Device = "skiff0";
  e.Addresses = {MustParsePrefix("10.88.0.2/32"), MustParsePrefix("fd88::2/128")};
  e.Routes = {MustParsePrefix("10.99.0.0/16")};
  e.DNS = {base::MustParseAddr("10.99.0.53")};
  return e;
}

// Compares the whole text, so the order of rows, the column width and the rows left out are all
// fixed by it.
TEST(Format, Status) {
  EXPECT_EQ(FormatStatus(ipc::Status{}), "no tunnel is running\n");

  ipc::Status office{"office", connected(), {}, {}};
  office.Engine.Device = "skiff1";
  ipc::Status home{"home", connected(), {}, {}};
  // One conflict of each kind: the first names another tunnel, the second has an empty name and an
  // interface and so reads as a local network.
  home.Conflicts = {{MustParsePrefix("10.99.0.0/16"), "office", MustParsePrefix("10.0.0.0/8"), ""},
                    {MustParsePrefix("10.99.0.0/16"), "", MustParsePrefix("10.99.1.0/24"), "eth0"}};
  // The top level repeats home's status, conflicts included, and lists both tunnels. Two entries
  // in Active are the least that brings up the "running" row.
  ipc::Status top = home;
  top.Active = {office, home};
  EXPECT_EQ(FormatStatus(top),
            "tunnel      home\n"
            "state       connected since 2025-12-06T05:46:40Z\n"
            "server      192.0.2.1:443 via eth0\n"
            "transport   HTTP/3\n"
            "device      skiff0\n"
            "addresses   10.88.0.2/32, fd88::2/128\n"
            "routes      10.99.0.0/16\n"
            "dns         10.99.0.53\n"
            "conflict    10.99.0.0/16 overlaps 10.0.0.0/8 of office\n"
            "conflict    10.99.0.0/16 overlaps the local network 10.99.1.0/24 on eth0\n"
            "running     office (connected), home (connected)\n");

  // A tunnel that gave up: its final state and why, and when a retry would come.
  ipc::Status refused;
  // Only the fields set here may appear. Without a start time the state has no "since", and the
  // unset server, transport and device give no rows.
  refused.Tunnel = "home";
  refused.Engine.State = engine::State::kReconnecting;
  refused.Engine.LastError = "client: 403 Forbidden";
  refused.Engine.NextRetry = base::WallTime(std::chrono::seconds(1765000000));
  EXPECT_EQ(FormatStatus(refused),
            "tunnel      home\n"
            "state       reconnecting\n"
            "last error  client: 403 Forbidden\n"
            "next retry  2025-12-06T05:46:40Z\n");
}

// In the list, the longest name has 11 characters, so the flags start after 13 columns, while
// "office-east" has no flags and ends without blanks.
TEST(Format, ListStatsRecords) {
  EXPECT_EQ(FormatList({}), "no tunnels\n");
  EXPECT_EQ(FormatList({{"home", true, true}, {"office-east", false, false}, {"x", false, true}}),
            "home         running, autoconnect\n"
            "office-east\n"
            "x            autoconnect\n");

  engine::Stats s;
  s.RxBytes = 1000;
  s.RxPackets = 10;
  s.TxBytes = 2000;
  s.TxPackets = 20;
  // Set by hand to match its parts, 1 + 2, because FormatStats prints the total it is given.
  s.Dropped = 3;
  s.Drops.NotOurs = 1;
  s.Drops.Malformed = 2;
  s.DirectPackets = 4;
  EXPECT_EQ(FormatStats(s),
            "received    1000 bytes in 10 packets\n"
            "sent        2000 bytes in 20 packets\n"
            "dropped     3 (not ours 1, disconnected 0, session ending 0, malformed 2, device write 0)\n"
            "direct      4 packets\n");

  ringlog::Record r;
  r.Seq = 7;
  // The extra 500 milliseconds show that the fraction is kept and shortened to ".5".
  r.Time = base::WallTime(std::chrono::milliseconds(1765000000500));
  r.Level = base::log::Level::Warn;
  r.Msg = "rules: not applied";
  // One value for each case of quoting: a plain word stays bare, while blanks, an empty value and
  // a line feed force quotes. They are printed in order of their keys, not in the order given
  // here.
  r.Attrs = {{"tunnel", "home"}, {"error", "line 3: bad prefix"}, {"empty", ""}, {"ctl", "a\nb"}};
  EXPECT_EQ(FormatRecord(r),
            "2025-12-06T05:46:40.5Z WARN rules: not applied ctl=\"a\\nb\" empty=\"\" "
            "error=\"line 3: bad prefix\" tunnel=home\n");
  r.Attrs.clear();
  // A line feed in the message would split the record, so the whole message is quoted.
  r.Msg = "two\nlines";
  EXPECT_EQ(FormatRecord(r), "2025-12-06T05:46:40.5Z WARN \"two\\nlines\"\n");
}

// Covers the known events as one-liners and both ways to the raw form: an unknown name, and a
// "state" event whose data does not parse.
TEST(Format, Events) {
  ipc::Status st{"home", connected(), {}, {}};
  const std::pair<ipc::Event, std::string> cases[] = {
      {{"state", ipc::ToJSON(st)}, "state: home connected over HTTP/3 on skiff0\n"},
      {{"state", ipc::ToJSON(ipc::Status{})}, "state: no tunnel is running\n"},
      {{"tunnels", ipc::ToJSONArray(std::vector<ipc::TunnelInfo>{{"a", true, false}, {"b", false, false}})},
       "tunnels: a (running), b\n"},
      {{"tunnels", json::array()}, "tunnels: none\n"},
      {{"stats", engine::ToJSON(engine::Stats{1, 2, 3, 4, 0, {}, 0})},
       "stats: received 1 bytes in 2 packets, sent 3 bytes in 4 packets, dropped 0\n"},
      // Something this client does not know is shown as it came.
      {{"weather", json{{"sun", true}}}, "weather: {\"sun\":true}\n"},
      {{"state", json{{"state", 7}}}, "state: {\"state\":7}\n"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(FormatEvent(ev), want);
}

// A daemon that answers each request line with the reply its method is given.
class ScriptedDaemon {
 public:
  // The map goes from a method to the part of the reply after the id, such as "result":{...} or
  // "error":{...}, and not to a complete JSON value.
  explicit ScriptedDaemon(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    int sv[2];
    // A connected pair stands in for dialing: the first end becomes the client's connection, the
    // second the daemon's. Each descriptor is handed to a UniqueFd, which closes it.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_ = ipc::Client::New(base::Conn::New(base::UniqueFd(sv[0]), "unix").value());
    peer_ = base::Conn::New(base::UniqueFd(sv[1]), "unix").value();
    // Started last, because the thread uses peer_ as soon as it runs.
    thread_ = std::thread([this] {
      ipc::LineReader r(*peer_);
      for (;;) {
        auto line = r.ReadLine();
        // A closed connection shows up as a failed read and is the normal way for the thread to
        // end.
        if (!line.ok()) return;
        auto req = ipc::DecodeRequest(*line);
        if (!req.ok()) return;
        // Stored before the reply is written, so the line is already there when the client's call
        // returns and a test looks for it.
        seen_.push_back(*line);
        // A method without a scripted reply succeeds with an empty object, so tests need to list
        // only the answers they care about.
        std::string reply = replies_.count(req->Method) ? replies_[req->Method] : R"("result":{})";
        // The reply must carry the request's id. For id 5 and the default this writes
        // {"id":5,"result":{}} and the line feed that ends a message.
        std::string out = "{\"id\":" + std::to_string(req->ID) + "," + reply + "}\n";
        if (!peer_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).ok()) return;
      }
    });
  }
  ~ScriptedDaemon() {
    // Both ends are closed before the join; otherwise the thread would still wait in ReadLine and
    // the join would not return.
    client_->Close();
    peer_->Close();
    thread_.join();
  }

  // Runs one command line; returns the exit code, with standard output and error in out, err.
  int Run(const std::vector<std::string>& args, const std::string& stdinText = "") {
    auto cmd = Parse(args);
    EXPECT_TRUE(cmd.ok());
    std::istringstream in(stdinText);
    // Both streams are emptied first, so a check sees only the output of the latest command.
    out.str("");
    err.str("");
    // Stands in for the file system: only home.conf exists, and any other path fails as a missing
    // file would.
    IO io{in, out, err, base::RealClock(), [](const std::string& p) -> base::Result<std::string> {
            if (p == "home.conf") return std::string("[Server]\n");
            return base::ErrnoError("open " + p, ENOENT);
          }};
    // The qualified name is needed because the member Run hides the function under test.
    return ctl::Run(base::Background(), *cmd, *client_, io);
  }

  std::ostringstream out, err;
  // The raw request lines in the order of arrival, over the whole life of the object.
  std::vector<std::string> seen_;

 private:
  std::map<std::string, std::string> replies_;
  std::shared_ptr<ipc::Client> client_;
  std::unique_ptr<base::Conn> peer_;
  std::thread thread_;
};

// All commands run over one client, so the ids of the requests keep counting from one step to the
// next and the steps cannot be reordered freely.
TEST(Run, AnswersAndErrors) {
  ScriptedDaemon d({
      {"list", R"("result":[{"name":"home","active":true},{"name":"work"}])"},
      {"get", R"("error":{"code":"notfound","message":"no such tunnel: nope"})"},
      {"connect", R"("error":{"code":"busy","message":"home is connected"})"},
      {"rules.put", R"("result":{"warnings":["line 2: 10.0.0.0/8 repeats line 1"]})"},
      {"rules.load", R"("result":{"added":3})"},
      {"stats", R"("result":{"rx_bytes":"not a number"})"},
  });
  EXPECT_EQ(d.Run({"list"}), 0);
  EXPECT_EQ(d.out.str(), "home  running\nwork\n");
  EXPECT_EQ(d.Run({"list", "-json"}), 0);
  // The same bytes the script sent, with "name" still before "active": the answer's own order of
  // keys is kept.
  EXPECT_EQ(d.out.str(), R"([{"name":"home","active":true},{"name":"work"}])" "\n");

  // The daemon's code and message, and a non-zero exit.
  EXPECT_EQ(d.Run({"get", "nope"}), 1);
  EXPECT_EQ(d.err.str(), "skiffgatectl: notfound: no such tunnel: nope\n");
  EXPECT_EQ(d.out.str(), "");
  // With -json an error is still plain text on the error stream and not JSON.
  EXPECT_EQ(d.Run({"connect", "home", "-json"}), 1);
  EXPECT_EQ(d.err.str(), "skiffgatectl: busy: home is connected\n");

  // Files are read here and sent as text; standard input with "-".
  EXPECT_EQ(d.Run({"put", "home", "home.conf"}), 0);
  // The fifth call on this client, after two of list, one of get and one of connect, hence id 5.
  // The file's content is sent, not its name.
  EXPECT_EQ(d.seen_.back(), R"({"id":5,"method":"put","params":{"name":"home","text":"[Server]\n"}})");
  EXPECT_EQ(d.Run({"put", "home", "-", "-create"}, "from stdin"), 0);
  EXPECT_EQ(d.seen_.back(),
            R"({"id":6,"method":"put","params":{"name":"home","text":"from stdin","create":true}})");
  // Taken before the failing command, so that the unchanged count below proves the file is read
  // before any request goes out.
  size_t sent = d.seen_.size();
  EXPECT_EQ(d.Run({"put", "home", "missing.conf"}), 1);
  EXPECT_EQ(d.err.str(), "skiffgatectl: open missing.conf: no such file or directory\n");
  EXPECT_EQ(d.seen_.size(), sent);  // nothing was sent

  // The warning does not change the exit code, and it is found in err, not in out.
  EXPECT_EQ(d.Run({"rules", "put", "home", "-"}, "all, proxy\n"), 0);
  EXPECT_EQ(d.err.str(), "skiffgatectl: warning: line 2: 10.0.0.0/8 repeats line 1\n");
  EXPECT_EQ(d.Run({"rules", "load", "home", "-", "direct"}, "10.0.0.0/8\n"), 0);
  EXPECT_EQ(d.out.str(), "added 3\n");

  // An answer that does not parse is an error, not a row of zeros.
  EXPECT_EQ(d.Run({"stats"}), 1);
  EXPECT_NE(d.err.str().find("rx_bytes"), std::string::npos) << d.err.str();

  // Gets the default reply. Without -json a command of this kind succeeds silently, and with it
  // the empty object is printed.
  EXPECT_EQ(d.Run({"shutdown"}), 0);
  EXPECT_EQ(d.out.str(), "");
  EXPECT_EQ(d.Run({"shutdown", "-json"}), 0);
  EXPECT_EQ(d.out.str(), "{}\n");
}

}  // namespace
}  // namespace skiffgate::ctl
