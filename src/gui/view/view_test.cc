/*
 * Checks the texts and view structures that the view functions build from a model::State,
 * comparing them with exact expected values. Small builders make an ipc::Status and wrap it in an
 * online or offline State, which each test then passes to one view function. Most tests are tables
 * of cases whose title is printed on failure. The expected strings depend on two process-wide
 * settings, the time zone and the i18n language, so the fixture sets both before each test and the
 * language again after it. Menus are flattened to lines of text first, so that a whole menu can be
 * compared at once.
 */
#include "gui/view/view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>

#include "gui/i18n/i18n.h"
#include "gui/view/view_internal.h"

namespace skiffgate::gui::view {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using engine::State;
using model::Conn;

// Times show in local time: the tests run in UTC and in English.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed TZ for certain only after tzset; without it, local times
    // could still come out in the machine's own zone.
    tzset();
    i18n::Set("en");
  }
  // The language outlives a test, and the last tests switch it to pseudo or Chinese, so it goes
  // back to English here for whatever runs next in the process. TZ stays at UTC.
  void TearDown() override { i18n::Set("en"); }
};

base::WallTime At(int64_t unix_seconds) {
  return base::WallTime(std::chrono::seconds(unix_seconds));
}

// Fills only the top-level status and leaves Active empty. A test that needs the tunnel among the
// running ones must put a copy into Active itself; without that, the status stands for a tunnel
// that is current but not listed as running, as after a stop.
ipc::Status Tunnel(std::string name, State state, std::string transport = "",
                   std::string lastError = "") {
  ipc::Status s;
  s.Tunnel = std::move(name);
  s.Engine.State = state;
  s.Engine.Transport = std::move(transport);
  s.Engine.LastError = std::move(lastError);
  return s;
}

// Stats keeps its defaults, so a test that wants transfer or drop figures sets them on the
// returned State.
model::State Online(ipc::Status status, std::vector<ipc::TunnelInfo> tunnels = {}) {
  model::State st;
  st.Conn = Conn::kOnline;
  st.Status = std::move(status);
  st.Tunnels = std::move(tunnels);
  return st;
}

// Status and Tunnels stay at their defaults; err matters only where a view quotes it, as the
// banner does for an incompatible daemon.
model::State Offline(Conn conn, std::string err = "") {
  model::State st;
  st.Conn = conn;
  st.Err = std::move(err);
  return st;
}

TEST_F(ViewTest, SmallTexts) {
  // The values sit on the unit boundaries. The unit is chosen before rounding: 1048575 is one byte
  // short of a MiB, so it stays in KiB and 1023.999 rounds up to "1024.0 KiB". UINT64_MAX is just
  // under 2^64, which is 16 * 2^60, and shows that the largest count neither overflows nor runs
  // out of units.
  const struct {
    uint64_t n;
    std::string want;
  } bytes[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},   {1048575, "1024.0 KiB"}, {1048576, "1.0 MiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (const auto& c : bytes) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;

  // The total and the breakdown are separate arguments. With all reasons at zero the parentheses
  // disappear, and a reason that is zero is left out of the list. The values 1 to 5 add up to 15
  // and differ from each other, so a swapped pair of fields would show in the text.
  engine::Drops malformed;
  malformed.Malformed = 1;
  engine::Drops all{1, 2, 3, 4, 5};
  EXPECT_EQ(DropsText(1, malformed), "1 packet (1 malformed)");
  EXPECT_EQ(DropsText(1, {}), "1 packet");
  EXPECT_EQ(DropsText(15, all),
            "15 packets (1 with a source not the tunnel's, 2 while disconnected, 3 as the "
            "session ended, 4 malformed, 5 the device could not take)");

  EXPECT_EQ(StateName(State::kDisconnected), "disconnected");
  EXPECT_EQ(StateName(State::kReconnecting), "reconnecting");
  EXPECT_EQ(StateName(State::kStopped), "stopped");
  // A value outside the enum must still give a readable text, since the state arrives in a status
  // record and is not computed here.
  EXPECT_EQ(StateName(static_cast<State>(9)), "state(9)");

  // The name in second place decides the wording: with a tunnel name the overlap is blamed on that
  // tunnel, with an empty one on the local network, and then the interface name is added in
  // parentheses.
  EXPECT_EQ(ConflictText({MustParsePrefix("10.0.0.0/8"), "work", MustParsePrefix("10.1.0.0/16"), ""}),
            "10.0.0.0/8 overlaps work's 10.1.0.0/16");
  EXPECT_EQ(ConflictText({MustParsePrefix("192.168.0.0/16"), "", MustParsePrefix("192.168.1.0/24"),
                          "en0"}),
            "192.168.0.0/16 overlaps the local network 192.168.1.0/24 (en0)");

  // The accented letter takes two bytes in UTF-8, so upper-casing the first byte alone would leave
  // it unchanged or broken. Characters without case, and empty text, come back as they were.
  EXPECT_EQ(internal::capitalize(""), "");
  EXPECT_EQ(internal::capitalize("daemon"), "Daemon");
  EXPECT_EQ(internal::capitalize("édition"), "Édition");
  EXPECT_EQ(internal::capitalize("守护进程"), "守护进程");
  EXPECT_EQ(internal::firstLine("one\ntwo"), "one");
  // 150 + 100 = 250 code points are over the limit of 200, so 199 are kept, 150 of "a" and 49 of
  // "e", and the ellipsis makes the 200th.
  std::string longLine(150, 'a');
  longLine += std::string(100, 'e');  // 250 code points
  EXPECT_EQ(internal::firstLine(longLine), std::string(150, 'a') + std::string(49, 'e') + "…");
  // These 200 code points are 400 bytes, so a limit counted in bytes would wrongly cut this text.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";  // exactly 200 code points: kept whole
  EXPECT_EQ(internal::firstLine(wide), wide);
  EXPECT_EQ(internal::transportName("h1"), "HTTP/1.1");
  EXPECT_EQ(internal::transportName("auto"), "auto");
}

TEST_F(ViewTest, Describe) {
  // The top-level status repeats the current tunnel while Active lists both running ones, so the
  // expected suffix counts the others: 2 - 1 gives "(and 1 more)".
  ipc::Status two = Tunnel("home", State::kConnected, "h3");
  two.Active = {Tunnel("home", State::kConnected, "h3"), Tunnel("work", State::kConnecting)};
  const struct {
    std::string title;
    model::State state;
    Icon icon;
    std::string tooltip, status, tunnel;
  } cases[] = {
      {"connecting", Offline(Conn::kConnecting), Icon::kNoDaemon,
       "Skiffgate: looking for the daemon", "Looking for the Skiffgate daemon…", ""},
      {"unavailable", Offline(Conn::kUnavailable, "dial: refused"), Icon::kNoDaemon,
       "Skiffgate: the daemon is not running", "The Skiffgate daemon is not running", ""},
      {"denied", Offline(Conn::kDenied), Icon::kNoDaemon, "Skiffgate: access denied",
       "You may not use the Skiffgate daemon", ""},
      {"incompatible", Offline(Conn::kIncompatible), Icon::kNoDaemon,
       "Skiffgate: daemon version mismatch", "The Skiffgate daemon is a different version", ""},
      {"idle", Online({}), Icon::kIdle, "Skiffgate: Disconnected", "Disconnected", ""},
      {"stopped cleanly", Online(Tunnel("home", State::kStopped)), Icon::kIdle,
       "Skiffgate: Disconnected", "Disconnected", ""},
      {"connecting tunnel", Online(Tunnel("home", State::kConnecting)), Icon::kConnecting,
       "Skiffgate: home: connecting…", "home: connecting…", "home"},
      {"reconnecting tunnel", Online(Tunnel("home", State::kReconnecting)), Icon::kConnecting,
       "Skiffgate: home: reconnecting…", "home: reconnecting…", "home"},
      {"connected", Online(Tunnel("home", State::kConnected, "h3")), Icon::kConnected,
       "Skiffgate: home: connected (HTTP/3)", "home: connected (HTTP/3)", "home"},
      {"refused", Online(Tunnel("home", State::kRefused)), Icon::kFailed,
       "Skiffgate: home: refused by the server", "home: refused by the server", ""},
      {"stopped on error", Online(Tunnel("home", State::kStopped, "", "boom")), Icon::kFailed,
       "Skiffgate: home: stopped on an error", "home: stopped on an error", ""},
      {"two running", Online(two), Icon::kConnected,
       "Skiffgate: home: connected (HTTP/3) (and 1 more)", "home: connected (HTTP/3) (and 1 more)",
       "home"},
  };
  // A stopped tunnel counts as idle or failed depending on LastError alone. The Tunnel field is
  // filled only while a tunnel connects, reconnects or is connected; a refused or failed one is
  // named in the status line but leaves the field empty.
  for (const auto& c : cases) {
    Description d = Describe("daemon", c.state);
    EXPECT_EQ(d.Icon, c.icon) << c.title;
    EXPECT_EQ(d.Tooltip, c.tooltip) << c.title;
    EXPECT_EQ(d.Status, c.status) << c.title;
    EXPECT_EQ(d.Tunnel, c.tunnel) << c.title;
  }
}

TEST_F(ViewTest, TooltipIsCutAt127CodePoints) {
  // "Skiffgate: " + "x: " + 186 × "é" + "…" is 200 code points and longer.
  std::string name = "x";
  // An unknown transport name is shown unchanged, which makes it a handy way to lengthen the
  // tooltip with two-byte characters.
  std::string transport;
  for (int i = 0; i < 200; ++i) transport += "é";
  Description d = Describe("daemon", Online(Tunnel(name, State::kConnected, transport)));
  std::string want = "Skiffgate: x: connected (";
  // The text before the transport is 25 characters long: 11 for "Skiffgate: ", 3 for "x: " and 11
  // for "connected (". 126 - 25 = 101 accented letters then fill it to 126 code points, and the
  // ellipsis is the 127th.
  for (int i = 0; i < 126 - 25; ++i) want += "é";
  EXPECT_EQ(d.Tooltip, want + "…");
}

TEST_F(ViewTest, Details) {
  ipc::Status connected = Tunnel("home", State::kConnected, "h2");
  connected.Engine.Since = At(1700000000);  // 2023-11-14 22:13:20 UTC
  connected.Engine.Server = base::AddrPort(MustParseAddr("2001:db8::1"), 443);
  connected.Engine.Interface = "en0";
  connected.Engine.Addresses = {MustParsePrefix("10.9.0.2/32"), MustParsePrefix("fd00::2/128")};
  connected.Engine.Routes = {MustParsePrefix("0.0.0.0/0")};
  connected.Engine.DNS = {MustParseAddr("10.9.0.1"), MustParseAddr("fd00::1")};
  // One conflict of each kind, to show that both wordings are joined with "; " in a single row.
  connected.Conflicts = {
      {MustParsePrefix("0.0.0.0/0"), "", MustParsePrefix("192.168.1.0/24"), "en0"},
      {MustParsePrefix("0.0.0.0/0"), "work", MustParsePrefix("10.0.0.0/8"), ""}};
  model::State st = Online(connected);
  // Traffic figures come from the State and not from the tunnel's status. 1536 bytes are 1.5 KiB,
  // and the drop total of 2 matches its only reason.
  st.Stats.RxBytes = 1536;
  st.Stats.TxBytes = 100;
  st.Stats.Dropped = 2;
  st.Stats.Drops.Disconnected = 2;
  // Comparing the whole vector fixes the order of the rows as well as their texts. The server's
  // IPv6 address must be in brackets, or its port could not be told from the address.
  EXPECT_EQ(Details("home", st),
            (std::vector<Detail>{
                {"Status", "Connected (HTTP/2)"},
                {"Since", "2023-11-14 22:13:20"},
                {"Server", "[2001:db8::1]:443 via en0"},
                {"Addresses", "10.9.0.2/32, fd00::2/128"},
                {"Routes", "0.0.0.0/0"},
                {"DNS (offered)", "10.9.0.1, fd00::1"},
                {"Route conflicts",
                 "0.0.0.0/0 overlaps the local network 192.168.1.0/24 (en0); 0.0.0.0/0 overlaps "
                 "work's 10.0.0.0/8"},
                {"Transfer", "1.5 KiB received, 100 B sent"},
                {"Dropped", "2 packets (2 while disconnected)"},
            }));

  // A running tunnel that is not the current one is found among the active ones.
  ipc::Status reconnecting = Tunnel("work", State::kReconnecting, "", "read: reset\nmore");
  // Interface, Since and the address lists are left unset, so their rows must be missing, not
  // empty. The transfer row is missing too. The error is cut at its first line feed, and the next
  // try shows only the time of day: 1700000005 is five seconds after 22:13:20, so 22:13:25.
  reconnecting.Engine.Server = base::AddrPort(MustParseAddr("192.0.2.1"), 443);
  reconnecting.Engine.NextRetry = At(1700000005);
  ipc::Status top = connected;
  top.Active = {connected, reconnecting};
  EXPECT_EQ(Details("work", Online(top)),
            (std::vector<Detail>{{"Status", "Reconnecting…"},
                                 {"Server", "192.0.2.1:443"},
                                 {"Last error", "read: reset"},
                                 {"Next try", "22:13:25"}}));

  const std::vector<Detail> inactive{{"Status", "Inactive"}};
  const std::vector<Detail> stoppedDetails{{"Status", "Stopped on an error"},
                                           {"Error", "tls: bad certificate"}};
  // Active is empty here, so a stopped tunnel has to be found through the top-level status. Its
  // error row is labelled "Error", while a tunnel that is still retrying has "Last error".
  EXPECT_EQ(Details("home", Online(Tunnel("home", State::kStopped, "", "tls: bad certificate\nat x"))),
            stoppedDetails);
  EXPECT_EQ(Details("home", Online(Tunnel("home", State::kRefused))),
            (std::vector<Detail>{{"Status", "Refused by the server"}}));
  EXPECT_EQ(Details("home", Online(Tunnel("home", State::kDisconnected))), inactive);
  EXPECT_EQ(Details("other", Online(connected)), inactive);
  // The status is still in the State, but without a connection it may be out of date, so the
  // tunnel must show as inactive.
  model::State lost = Online(connected);
  lost.Conn = Conn::kUnavailable;
  EXPECT_EQ(Details("home", lost), inactive);
}

TEST_F(ViewTest, ManageTunnels) {
  ipc::Status top = Tunnel("work", State::kConnected, "h3");
  // The list on the right copies top before the assignment, so the copy's own Active is still
  // empty and nothing nests further.
  top.Active = {top};
  // The last flag in each entry is the one that appears as AutoChecked below: true for home, false
  // for work.
  model::State st = Online(top, {{"home", false, true}, {"work", true, false}});

  ManageView v = ManageTunnels("work", st);
  EXPECT_EQ(v.Rows, (std::vector<Row>{{"home", false, ""}, {"work", true, "connected"}}));
  EXPECT_EQ(v.Selected, 1);
  // The next line reads Details[0], so an empty list has to end the test here.
  ASSERT_FALSE(v.Details.empty());
  EXPECT_EQ(v.Details[0], "Status: Connected (HTTP/3)");
  EXPECT_EQ(v.ConnectTitle, "Disconnect");
  EXPECT_TRUE(v.ConnectEnabled && v.EditEnabled && v.ExportEnabled && v.AutoEnabled);
  // A running tunnel cannot be deleted; for the inactive home further down, the button is enabled.
  EXPECT_FALSE(v.DeleteEnabled);  // active
  EXPECT_TRUE(v.AddEnabled && v.ImportEnabled);
  EXPECT_FALSE(v.AutoChecked);

  v = ManageTunnels("gone", st);  // falls back to the first row
  EXPECT_EQ(v.Selected, 0);
  EXPECT_EQ(v.Details, (std::vector<std::string>{"Status: Inactive"}));
  EXPECT_EQ(v.ConnectTitle, "Connect");
  EXPECT_TRUE(v.DeleteEnabled);
  EXPECT_TRUE(v.AutoChecked);

  // Online without tunnels: nothing is selected and the buttons that need a tunnel are off, but
  // adding and importing stay on, since they are the way out. The detail area carries a hint
  // instead of facts.
  v = ManageTunnels("", Online({}, {}));
  EXPECT_TRUE(v.Rows.empty());
  EXPECT_EQ(v.Selected, -1);
  EXPECT_EQ(v.Details,
            (std::vector<std::string>{"No tunnels yet: add one, or import a configuration file."}));
  EXPECT_FALSE(v.ConnectEnabled || v.EditEnabled || v.DeleteEnabled || v.AutoEnabled);
  EXPECT_TRUE(v.AddEnabled && v.ImportEnabled);

  // The copy still holds both tunnels and the status, yet no rows, details or enabled buttons may
  // come from them once the daemon is out of reach.
  model::State offline = st;
  offline.Conn = Conn::kUnavailable;
  v = ManageTunnels("work", offline);
  EXPECT_TRUE(v.Rows.empty());
  EXPECT_TRUE(v.Details.empty());
  EXPECT_FALSE(v.ConnectEnabled || v.AddEnabled || v.ImportEnabled || v.AutoChecked);
}

TEST_F(ViewTest, Banner) {
  const struct {
    model::State state;
    std::string text;
    bool install;
  } cases[] = {
      {Offline(Conn::kConnecting), "Looking for the Skiffgate daemon…", false},
      {Offline(Conn::kUnavailable), "not running", true},
      {Offline(Conn::kDenied), "denied", false},
      {Offline(Conn::kIncompatible, "the service speaks protocol 5, this app 4"),
       "This app and the Skiffgate daemon are different versions: the service speaks protocol "
       "5, this app 4. update",
       true},
      {Online({}), "", false},
  };
  // The texts for "not running" and "denied" are the caller's and come back unchanged. Only the
  // incompatible case is composed: the State's error, then a full stop and the hint. Installation
  // is offered where it can help, for a daemon that is absent or of the wrong version, but not
  // when access is denied.
  for (const auto& c : cases) {
    BannerText b = Banner("daemon", "not running", "denied", "update", c.state);
    EXPECT_EQ(b.Text, c.text);
    EXPECT_EQ(b.Install, c.install) << c.text;
  }
}

// The titles and actions of a menu, one line each ("-" for a separator, "*" for a check mark,
// "!" for a disabled entry, children indented).
std::vector<std::string> Outline(const std::vector<Entry>& entries, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.Separator) {
      out.push_back(indent + "-");
      continue;
    }
    // The action appears as its number, so renumbering Action breaks the expected outlines. The
    // tunnel follows "@", as in "Delete… #5 @home !".
    std::string line = indent + e.Title + " #" + std::to_string(e.Action);
    if (!e.Tunnel.empty()) line += " @" + e.Tunnel;
    if (e.Checked) line += " *";
    if (e.Disabled) line += " !";
    out.push_back(line);
    // Each level adds two spaces, so a submenu's entries follow their parent directly and stay
    // apart from its siblings.
    auto children = Outline(e.Children, indent + "  ");
    out.insert(out.end(), children.begin(), children.end());
  }
  return out;
}

TEST_F(ViewTest, Menu) {
  MenuOptions opts{"daemon", 1, "Start at Login", true, "Quit Skiffgate", "Only admins"};
  // Every menu ends with these entries, whatever the connection. The separator belongs to the
  // tail, so the expected heads do not end with one.
  const std::vector<std::string> tail{"-", "Start at Login #14 *", "About Skiffgate #15",
                                      "Quit Skiffgate #16"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  ipc::Status top = Tunnel("home", State::kConnected, "h3");
  top.Active = {top};
  // The running tunnel has a check mark, Disconnect, its detail lines between separators, and a
  // disabled Delete. The inactive one has Connect and no detail lines. A tunnel's own entry has
  // action 0 because it only opens the submenu.
  EXPECT_EQ(Outline(Menu(Online(top, {{"home", true, true}, {"work", false, false}}), opts)),
            with({"home: connected (HTTP/3) #0",
                  "-",
                  "home #0 *",
                  "  Disconnect #2 @home",
                  "  -",
                  "  Status: Connected (HTTP/3) #0",
                  "  Transfer: 0 B received, 0 B sent #0",
                  "  -",
                  "  Edit… #3 @home",
                  "  Export… #4 @home",
                  "  Delete… #5 @home !",
                  "  Connect When the Daemon Starts #6 @home *",
                  "work #0",
                  "  Connect #1 @work",
                  "  -",
                  "  Edit… #3 @work",
                  "  Export… #4 @work",
                  "  Delete… #5 @work",
                  "  Connect When the Daemon Starts #6 @work",
                  "-",
                  "Add Tunnel… #7",
                  "Import Tunnels… #8",
                  "Manage Tunnels… #9",
                  "Show Log… #10",
                  "Uninstall the Daemon… #12"}));

  // An installed but outdated daemon that still answers gets the update entry right below the
  // status line and can still be uninstalled.
  opts.Install = 2;
  EXPECT_EQ(Outline(Menu(Online({}), opts)),
            with({"Disconnected #0", "Update the Daemon… #11", "-", "No tunnels yet #0", "-",
                  "Add Tunnel… #7", "Import Tunnels… #8", "Manage Tunnels… #9", "Show Log… #10",
                  "Uninstall the Daemon… #12"}));

  // With the daemon unreachable, Install picks the wording: 0 offers to install, 1 to reinstall.
  // Uninstall is absent when nothing is installed. Menu titles write "Daemon" with a capital
  // although the option holds "daemon"; the status line from Describe keeps it lower case.
  opts.Install = 0;
  EXPECT_EQ(Outline(Menu(Offline(Conn::kUnavailable), opts)),
            with({"The Skiffgate Daemon is not running #0", "Install the Daemon… #11",
                  "Try Again #13", "Manage Tunnels… #9", "Show Log… #10"}));
  opts.Install = 1;
  EXPECT_EQ(Outline(Menu(Offline(Conn::kUnavailable), opts))[1], "Reinstall the Daemon… #11");
  EXPECT_EQ(Outline(Menu(Offline(Conn::kDenied), opts)),
            with({"You may not use the Skiffgate Daemon #0", "Only admins #0", "Manage Tunnels… #9",
                  "Show Log… #10", "Uninstall the Daemon… #12"}));
  EXPECT_EQ(Outline(Menu(Offline(Conn::kIncompatible), opts))[1], "Update the Daemon… #11");
  opts.Install = 0;
  EXPECT_EQ(Outline(Menu(Offline(Conn::kIncompatible), opts))[1], "Install the Daemon… #11");
  opts.LoginOn = false;
  opts.DeniedNote = "";
  EXPECT_EQ(Outline(Menu(Offline(Conn::kConnecting), opts)),
            (std::vector<std::string>{"Looking for the Skiffgate Daemon… #0", "Manage Tunnels… #9",
                                      "Show Log… #10", "-", "Start at Login #14",
                                      "About Skiffgate #15", "Quit Skiffgate #16"}));
  // An empty note adds no entry at all, so the next one moves up to index 1.
  EXPECT_EQ(Outline(Menu(Offline(Conn::kDenied), opts))[1], "Manage Tunnels… #9");
}

TEST_F(ViewTest, Notify) {
  // Works on its own copy and lists the tunnel as running, which is how a live status looks; the
  // cases for a stopped tunnel use a bare status with an empty Active.
  auto single = [](ipc::Status s) {
    s.Active = {s};
    return s;
  };
  ipc::Conflict local{MustParsePrefix("0.0.0.0/0"), "", MustParsePrefix("192.168.1.0/24"), "en0"};
  ipc::Status withConflict = single(Tunnel("home", State::kConnected, "h3"));
  // Only the entry in Active carries the conflict, so this case passes only if the running tunnels
  // themselves are compared, not just the top-level status.
  withConflict.Active[0].Conflicts = {local};
  ipc::Status moved = single(Tunnel("home", State::kConnected, "h3"));
  moved.Active[0].Engine.MovedTo = "https://new.example/";

  // Each case is a pair of statuses, and what matters is the change. Connected after reconnecting
  // reads "Reconnected", but after connecting, or as the first status, "Connected". When a tunnel
  // connects and brings a new conflict in the same step, the warning wins, since at most one
  // notification is posted. A conflict or move already in the previous status is not reported
  // again.
  const struct {
    std::string title;
    ipc::Status before, after;
    int level;
    std::string head, body;
  } cases[] = {
      {"connected", single(Tunnel("home", State::kConnecting)),
       single(Tunnel("home", State::kConnected, "h3")), 1, "Connected",
       "home is connected over HTTP/3."},
      {"first status", {}, single(Tunnel("home", State::kConnected, "h1")), 1, "Connected",
       "home is connected over HTTP/1.1."},
      {"reconnected", single(Tunnel("home", State::kReconnecting)),
       single(Tunnel("home", State::kConnected, "h2")), 1, "Reconnected",
       "home is connected again."},
      {"lost", single(Tunnel("home", State::kConnected)),
       single(Tunnel("home", State::kReconnecting)), 2, "Connection lost",
       "home lost its connection; traffic is held until it reconnects."},
      {"connecting to reconnecting", single(Tunnel("home", State::kConnecting)),
       single(Tunnel("home", State::kReconnecting)), 0, "", ""},
      {"refused", single(Tunnel("home", State::kConnecting)),
       single(Tunnel("home", State::kRefused)), 3, "Refused",
       "home: the server refused the client or password, or the URL is wrong."},
      {"stopped on error", single(Tunnel("home", State::kConnected)),
       Tunnel("home", State::kStopped, "", "dial: timeout\nstack"), 3, "Stopped",
       "home: dial: timeout"},
      {"disconnected", single(Tunnel("home", State::kConnected)),
       Tunnel("home", State::kStopped), 1, "Disconnected", "home is disconnected."},
      {"stopped while connecting", single(Tunnel("home", State::kConnecting)),
       Tunnel("home", State::kStopped), 0, "", ""},
      {"unchanged", single(Tunnel("home", State::kConnected, "h3")),
       single(Tunnel("home", State::kConnected, "h3")), 0, "", ""},
      {"new conflict first", single(Tunnel("home", State::kConnecting)), withConflict, 2,
       "Routes overlap", "home: 0.0.0.0/0 overlaps the local network 192.168.1.0/24 (en0)"},
      {"known conflict", withConflict, withConflict, 0, "", ""},
      {"moved", single(Tunnel("home", State::kConnected, "h3")), moved, 1, "Tunnel moved",
       "home moved to https://new.example/; the tunnel now uses it."},
      {"moved again is old news", moved, moved, 0, "", ""},
      {"tunnel gone", single(Tunnel("home", State::kConnected)), {}, 0, "", ""},
  };
  // Level 0 means nothing to post, and title and body must then be empty too.
  for (const auto& c : cases) {
    Notification n = Notify(c.before, c.after);
    EXPECT_EQ(n.Level, c.level) << c.title;
    EXPECT_EQ(n.Title, c.head) << c.title;
    EXPECT_EQ(n.Body, c.body) << c.title;
  }
}

TEST_F(ViewTest, ConfigAndLogTexts) {
  const std::string text = "[Server]\nURL = https://h\nClient = c\n";
  // Without the stored-password flag the text passes through unchanged; with it, a comment line
  // stands in, expected here just above the Client line.
  EXPECT_EQ(ConfigText(ipc::GetResult{"home", text, false}), text);
  EXPECT_EQ(ConfigText(ipc::GetResult{"home", text, true}),
            "[Server]\nURL = https://h\n# the password is stored and not shown\nClient = c\n");
  // An ipc error gives its message without the code "notfound"; any other error gives its full
  // text.
  EXPECT_EQ(ConfigText(base::Result<ipc::GetResult>(ipc::NewError("notfound", "no tunnel \"x\""))),
            "(no tunnel \"x\")");
  EXPECT_EQ(ConfigText(base::Result<ipc::GetResult>(base::Error::New("dial: refused"))),
            "(dial: refused)");

  EXPECT_EQ(ConfigView({"Status: Inactive", "x: y"}, "[Server]\n"),
            "# Status: Inactive\n# x: y\n\n[Server]\n");
  // The blank line only divides details from configuration, so it is left out when either side is
  // empty.
  EXPECT_EQ(ConfigView({"Status: Inactive"}, ""), "# Status: Inactive\n");
  EXPECT_EQ(ConfigView({}, "[Server]\n"), "[Server]\n");

  ringlog::Record r;
  r.Seq = 1;
  r.Time = At(1700000000) + std::chrono::milliseconds(250);
  r.Level = base::log::Level::Warn;
  r.Msg = "connect requested";
  // Given out of order, so that the result proves the sorting: b, e, error, tunnel. The tab and
  // the quotes force quoting with escapes, while an empty value stays bare as "e=".
  r.Attrs = {{"tunnel", "home"}, {"error", "read \"x\": a=b"}, {"b", "tab\there"}, {"e", ""}};
  EXPECT_EQ(LogText(r),
            "connect requested b=\"tab\\there\" e= error=\"read \\\"x\\\": a=b\" tunnel=home");
  // A line feed inside a value must be escaped; otherwise the rest of it would start a line of its
  // own in LogLines and read like a separate record.
  ringlog::Record forged;
  forged.Msg = "dial failed";
  forged.Attrs = {{"error", "x\n2023-11-14 22:13:20  ERROR  fake"}};
  EXPECT_EQ(LogText(forged), "dial failed error=\"x\\n2023-11-14 22:13:20  ERROR  fake\"");
  ringlog::Record plain;
  plain.Time = At(1700000001);
  plain.Msg = "DNS applied";
  // The 250 ms of the first record are dropped, as times show whole seconds, and the record whose
  // level was never set comes out as INFO.
  EXPECT_EQ(LogLines({r, plain}),
            "2023-11-14 22:13:20  WARN  " + LogText(r) +
                "\n2023-11-14 22:13:21  INFO  DNS applied\n");
  EXPECT_EQ(LogLines({}), "");
}

TEST_F(ViewTest, Prepare) {
  const std::string text = "[Server]\r\nURL = https://h\r\nClient = c\r\n";
  auto ok = Prepare("  home ", text, "secret", true);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->Name, "home");
  // Canonical form turns the CRLF line ends into plain line feeds, and the entered password
  // becomes a Password line at the end of the section.
  EXPECT_EQ(ok->Text, "[Server]\nURL = https://h\nClient = c\nPassword = secret\n");

  // For an existing tunnel an empty password is accepted, and the text then simply has no Password
  // line.
  auto existing = Prepare("home", text, "", false);
  ASSERT_TRUE(existing.ok()) << existing.error().text();
  EXPECT_EQ(existing->Text, "[Server]\nURL = https://h\nClient = c\n");
  // A new tunnel may also bring its password in the text, so the empty field is no error here.
  EXPECT_TRUE(Prepare("home", text + "Password = p\n", "", true).ok());

  // The long name has 16 letters, one over the limit. ".." is refused although a dot is an allowed
  // character. The error for an unknown key gives its line, counted from 1, while a missing URL
  // belongs to no line and has none.
  const struct {
    std::string title, name, text, password;
    std::string want;
  } errors[] = {
      {"empty name", " ", text, "p", "the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"long name", "abcdefghijklmnop", text, "p",
       "the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"dot", "..", text, "p", "the name must be 1 to 15 of a-z A-Z 0-9 _ = + . -"},
      {"no password", "home", text, "", "enter the password"},
      {"spaces", "home", text, " p", "the password must not start or end with spaces"},
      {"bad line", "home", "[Server]\nURL = https://h\nClient = c\nMTU = 9\n", "p",
       "line 4: unknown key MTU in [Server]"},
      {"whole text", "home", "", "p", "[Server] URL is required"},
      {"CA files", "home", text + "CA = /etc/ca.pem\n", "p",
       "CA files cannot be used here; add the certificate instead (CAData)"},
  };
  for (const auto& c : errors) {
    auto got = Prepare(c.name, c.text, c.password, true);
    ASSERT_FALSE(got.ok()) << c.title;
    EXPECT_EQ(got.error().text(), c.want) << c.title;
  }
  // A line break in the password would add lines of its own to the configuration.
  auto injected = Prepare("home", text, "p\nCA = /etc/shadow", true);
  EXPECT_FALSE(injected.ok());
}

TEST_F(ViewTest, PseudoMarksEveryText) {
  // In this language each translated text starts with a marker, so a text that skipped T or N
  // shows up without it.
  i18n::Set("pseudo");
  // Composite texts (a marked part inside another) need only start marked.
  auto marked = [](const std::string& s) { return s.rfind("[!! ", 0) == 0; };

  ipc::Status top = Tunnel("home", State::kConnected, "h3");
  top.Engine.Server = base::AddrPort(MustParseAddr("192.0.2.1"), 443);
  top.Active = {top};
  model::State st = Online(top, {{"home", true, false}});
  st.Stats.Dropped = 1;
  st.Stats.Drops.Malformed = 1;
  std::vector<model::State> states{st, Online({}, {}), Offline(Conn::kConnecting),
                                   Offline(Conn::kUnavailable), Offline(Conn::kDenied),
                                   Offline(Conn::kIncompatible)};
  // Menu shows these titles and the note as the caller gives them, so they must already be marked
  // to pass the check below.
  MenuOptions opts{"daemon", 2, "[!! login !!]", false, "[!! quit !!]", "[!! note !!]"};
  for (const model::State& s : states) {
    Description d = Describe("daemon", s);
    EXPECT_TRUE(marked(d.Tooltip)) << d.Tooltip;
    EXPECT_TRUE(marked(d.Status)) << d.Status;
    // A std::function, because the lambda calls itself for submenus and needs a declared type to
    // capture.
    std::function<void(const std::vector<Entry>&)> walk = [&](const std::vector<Entry>& es) {
      for (const Entry& e : es) {
        // Tunnel names are the user's own and are not translated, so the entry titled "home" is
        // left out.
        if (!e.Separator && e.Title != "home") {
          EXPECT_TRUE(marked(e.Title)) << e.Title;
        }
        walk(e.Children);
      }
    };
    walk(Menu(s, opts));
    for (const Detail& det : Details("home", s)) {
      EXPECT_TRUE(marked(det.Label)) << det.Label;
      // The server's value is a bare address. Address, route and DNS rows would be unmarked in the
      // same way, but this status leaves those lists empty, so filling them would need more
      // exceptions here.
      if (det.Label.find("Server") == std::string::npos) {
        EXPECT_TRUE(marked(det.Value)) << det.Value;
      }
    }
    ManageView v = ManageTunnels("home", s);
    for (const std::string& line : v.Details) EXPECT_TRUE(marked(line)) << line;
    for (const Row& row : v.Rows) EXPECT_TRUE(row.State.empty() || marked(row.State));
    EXPECT_TRUE(marked(v.ConnectTitle));
    BannerText b = Banner("daemon", "", "", "", s);
    EXPECT_TRUE(b.Text.empty() || marked(b.Text)) << b.Text;
  }
  Notification n = Notify({}, top);
  EXPECT_TRUE(marked(n.Title) && marked(n.Body)) << n.Title << n.Body;
  EXPECT_TRUE(marked(StateName(State::kStopped)));
  EXPECT_TRUE(marked(ConflictText({MustParsePrefix("10.0.0.0/8"), "w", MustParsePrefix("10.0.0.0/9"), ""})));
  EXPECT_TRUE(marked(Prepare("", "", "", true).error().text()));
  // The marker comes after "# ", since the line must remain a comment in the configuration.
  EXPECT_NE(ConfigText(ipc::GetResult{"h", "Client = c\n", true}).find("# [!! "),
            std::string::npos);
}

TEST_F(ViewTest, ChineseTexts) {
  i18n::Set("zh-Hans");
  Description d = Describe("守护进程", Online(Tunnel("home", State::kConnected, "h3")));
  // The full-width colon and parentheses show that punctuation is part of the translated pattern
  // and not added by the code around it.
  EXPECT_EQ(d.Status, "home：已连接（HTTP/3）");
  EXPECT_EQ(DropsText(3, {}), "3 个数据包");
  i18n::Set("zh-Hant");
  EXPECT_EQ(StateName(State::kRefused), "被拒絕");
}

}  // namespace
}  // namespace skiffgate::gui::view
