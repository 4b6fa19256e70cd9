/*
 * Runs the process entry in-process and checks its exit codes, its messages and the files it
 * leaves behind. Text goes to string streams, so whole outputs can be compared. The tests go
 * through Main or parseFlags for the command line, and call runDaemon directly with a made-up user
 * id and marker path, so the daemon's branches do not depend on who runs the tests. The fixtures
 * give each of their tests a new temporary directory and remove it afterwards.
 */
#include "app/entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace skiffgate::app {
namespace {

// Compared byte for byte, so a change to a flag's wording, order or default must be made here too.
// The defaults repeat those of the options struct.
const char kUsage[] =
    "Usage: Skiffgate [-socket S] [-pprof ADDR]\n"
    "       Skiffgate -daemon [-v] [-dir D] [-socket S] [-group G] [-pprof ADDR]\n"
    "\n"
    "Without -daemon, the Skiffgate menu-bar app. Flags:\n"
    "  -daemon\n"
    "    \trun as the daemon (launchd does this) instead of the app\n"
    "  -dir string\n"
    "    \tdaemon: directory of tunnel configurations (default \"/etc/skiffgate\")\n"
    "  -group string\n"
    "    \tdaemon: group that may control it besides root; \"\" for root only (default \"admin\")\n"
    "  -pprof string\n"
    "    \tserve the debugging profile endpoints on this loopback address (host:port, for example "
    "127.0.0.1:6060)\n"
    "  -socket string\n"
    "    \tthe daemon's control socket (default \"/var/run/skiffgate.sock\")\n"
    "  -v\tdaemon: debug logging\n";

// None of these cases reaches a role: help ends with 0, a bad command line with 2. An unknown flag
// is reported twice, once by the parser before the usage and once by Main with its prefix. The
// daemon-only flags are listed in the order of kDaemonOnly, so "-v -dir" is reported as [-dir -v].
TEST(Main, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"-h"}, 0, kUsage},
      {{"-help"}, 0, kUsage},
      {{"-nope"}, 2, std::string("flag provided but not defined: -nope\n") + kUsage +
                         "Skiffgate: flag provided but not defined: -nope\n"},
      {{"-v", "-dir", "/x"}, 2, "Skiffgate: [-dir -v]: only with -daemon\n"},
      {{"-group", "admin"}, 2, "Skiffgate: [-group]: only with -daemon\n"},
      {{"extra"}, 2, "Skiffgate: unexpected arguments: [extra]\n"},
      {{"-socket", "/tmp/s", "a", "b"}, 2, "Skiffgate: unexpected arguments: [a b]\n"},
      {{"-pprof", "0.0.0.0:6060"}, 2,
       "Skiffgate: -pprof: pprof address \"0.0.0.0:6060\": not a loopback address\n"},
      {{"-pprof", "127.0.0.1"}, 2,
       "Skiffgate: -pprof: pprof address \"127.0.0.1\": address 127.0.0.1: missing port in address\n"},
  };
  for (const auto& c : cases) {
    // Names the failing case's arguments, since all cases share the same two checks.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream err;
    EXPECT_EQ(Main(c.args, err), c.code);
    EXPECT_EQ(err.str(), c.output);
  }
}

TEST(ParseFlags, BothRolesAndDaemonOnly) {
  std::ostringstream out;
  auto app = parseFlags({"-socket", "/tmp/s", "-pprof", "127.0.0.1:6060"}, out);
  ASSERT_TRUE(app.ok()) << app.error().text();
  EXPECT_FALSE(app->daemon);
  EXPECT_EQ(app->socket, "/tmp/s");
  EXPECT_EQ(app->pprof, "127.0.0.1:6060");

  // Covers the other spellings: two dashes, a value after "=", and an empty value. The empty group
  // must replace the default "admin" and not count as a flag left out.
  auto daemon = parseFlags({"--daemon", "-v", "-dir=/x", "-group", "", "-socket", "/tmp/s"}, out);
  ASSERT_TRUE(daemon.ok()) << daemon.error().text();
  EXPECT_TRUE(daemon->daemon);
  EXPECT_TRUE(daemon->verbose);
  EXPECT_EQ(daemon->dir, "/x");
  EXPECT_EQ(daemon->group, "");

  auto defaults = parseFlags({}, out);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->dir, "/etc/skiffgate");
  EXPECT_EQ(defaults->socket, "/var/run/skiffgate.sock");
  EXPECT_EQ(defaults->group, "admin");
  // The stream served all three calls, so this shows that a successful parse prints nothing.
  EXPECT_TRUE(out.str().empty());
}

// The app role on a machine without a display: the lock is taken in the user's configuration
// directory, then the widget layer's one-line error ends the run with 1.
class NoDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/entry_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}) {
      // Only variables that were set are saved; one that was unset needs nothing but removal.
      if (const char* v = getenv(name)) saved_.emplace_back(name, v);
      unsetenv(name);
    }
    // Puts the lock in the test's own directory, so an app already running for this user cannot
    // hold it.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Comes before the restore: had the variable been unset at the start, the loop would not touch
    // it and the temporary path would remain.
    unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Port 0 lets the system choose a free port. Main also returns 1 when the profile server fails to
// start, so the text has to show that the run got as far as the display error.
TEST_F(NoDisplayTest, ProfileEndpointPrintsTheBoundPortThenTheAppFindsNoDisplay) {
  std::ostringstream err;
  EXPECT_EQ(Main({"-pprof", "127.0.0.1:0"}, err), 1);
  std::string text = err.str();
  const std::string prefix = "Skiffgate: profiles at http://127.0.0.1:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // A printed port of 0 would mean the requested address was shown and not the bound one.
  EXPECT_EQ(text.find("127.0.0.1:0/"), std::string::npos) << text;
  size_t end = text.find("/debug/pprof/\n");
  ASSERT_NE(end, std::string::npos) << text;
  std::string rest = text.substr(end + std::string("/debug/pprof/\n").size());
  EXPECT_EQ(rest.rfind("Skiffgate: no display found", 0), 0u) << rest;
  // The first newline is also the last character, so the error is exactly one line.
  EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
  struct stat st;
  // Releasing the lock closes the descriptor but leaves the file, which proves the lock was taken
  // before the widget layer failed.
  ASSERT_EQ(stat((dir_ + "/skiffgate/app.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entry_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    marker_ = dir_ + "/daemon-wanted";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_, marker_;
};

TEST_F(DaemonTest, NonRootIsRefusedAndLeavesNoMarker) {
  std::ostringstream out;
  options o;
  o.daemon = true;
  // The user id is passed in, so the refusal happens even when the tests run as root. It comes
  // before the marker is opened.
  EXPECT_EQ(runDaemon(o, out, daemonEnv{1000, marker_}), 1);
  EXPECT_EQ(out.str(), "Skiffgate: the daemon must run as root\n");
  EXPECT_NE(access(marker_.c_str(), F_OK), 0);
}

TEST_F(DaemonTest, RootWritesTheMarkerWithItsModeLessTheMask) {
  std::ostringstream out;
  options o;
  o.daemon = true;
  // A configuration directory that cannot exist (below a plain file) makes the runner fail at
  // once, after the marker was written: the frame is what this test is about.
  std::ofstream(dir_ + "/plain") << "x";
  o.dir = dir_ + "/plain/conf";
  o.socket = dir_ + "/control.sock";
  // The mask belongs to the whole process, so it is set just around the call and put back. 0664
  // less 002 stays 0664; a mask of 022 would give 0644.
  mode_t old = umask(002);
  int code = runDaemon(o, out, daemonEnv{0, marker_});
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(marker_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(st.st_size, 0);
  // The runner's error ends as one "Skiffgate: " line and exit 1.
  EXPECT_EQ(code, 1);
  std::string text = out.str();
  ASSERT_FALSE(text.empty());
  // Searches from the end because the daemon's log goes to the same stream and may come before the
  // error line.
  size_t last = text.rfind("Skiffgate: ");
  ASSERT_NE(last, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', last), text.size() - 1) << text;
  // A missing directory is not an error of its own.
  std::ostringstream out2;
  // The marker cannot be created here, and runDaemon goes on without a message. The run still ends
  // on the impossible configuration directory, so only the absence of the marker's name is
  // checked.
  runDaemon(o, out2, daemonEnv{0, dir_ + "/missing/daemon-wanted"});
  EXPECT_EQ(out2.str().find("daemon-wanted"), std::string::npos);
}

}  // namespace
}  // namespace skiffgate::app
