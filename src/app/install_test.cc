#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/install.h"
#include "base/gotext.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::app {
namespace {

namespace fs = std::filesystem;
namespace i18n = gui::i18n;

// A file that cannot be opened reads as an empty string, so comparing with "" does not prove that
// the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The inner scope closes the stream before the chmod, so the text is written out and a script can
// be run at once. Setting the mode with chmod makes it exact whatever the umask, also for a file
// that was there before.
void spill(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

// Looks at a link itself and not at its target, and keeps the sticky bit, so a shared directory
// reads as 01775. A missing path gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Follows links, unlike modeOf: a dangling link counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs /bin/sh with these arguments and returns its exit status and standard output.
std::pair<int, std::string> sh(const std::vector<std::string>& args) {
  // popen hands the line to a shell of its own, so each argument is quoted once for that outer
  // shell and reaches the inner one unchanged.
  std::string cmd = "/bin/sh";
  for (const auto& a : args) cmd += " " + shellQuote(a);
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The wait status also tells of a death by signal; that becomes -1, which no exit status can
  // equal.
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Every path of the installation inside a temporary directory, with an executable path that
// needs quoting in the shell, a helper path that needs it in the shell and in the units, and a
// fake pkexec and systemctl: pkexec runs its arguments as they come, systemctl writes its
// arguments to a log.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/install_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    p_.helperDir = root_ + "/lib exec";
    // A percent sign starts a specifier in a unit file, so this name has to appear there with the
    // sign doubled.
    p_.helper = p_.helperDir + "/skiff gate%";
    p_.unitDir = root_ + "/etc/systemd/system";
    p_.packageUnitDir = root_ + "/lib/systemd/system";
    p_.wantedDir = root_ + "/var/lib/skiffgate";
    p_.marker = p_.wantedDir + "/daemon-wanted";
    p_.owner = "";
    p_.wantedOwner = "";
    p_.systemctl = root_ + "/bin/systemctl";
    p_.pkexec = root_ + "/bin/pkexec";
    // The installed package's wrapper would otherwise stand in for the shell.
    p_.shell = "/bin/sh";
    // "$*" joins the arguments with spaces, so the log gets one line per call, in the order of the
    // calls and without the script's quotes.
    spill(p_.systemctl, "#!/bin/sh\necho \"$*\" >> '" + root_ + "/systemctl.log'\n", 0755);
    // With exec the command takes the place of the fake, so its exit status and output are what
    // the caller of pkexec sees.
    fakePkexec("exec \"$@\"");
    fs::create_directories(p_.unitDir);
    fs::create_directories(p_.packageUnitDir);
    exe_ = root_ + "/it's app/skiffgate";
    // The version line gives copies something to differ in: tests write another number where the
    // helper must count as a different executable.
    spill(exe_, "#!/bin/sh\n# version 1\n", 0755);
  }
  // TMPDIR may point into the root that is about to go; left set, it would send a later test in
  // this process to a directory that no longer exists.
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // Replaces the whole script, so a test can change the outcome midway. The body finds the command
  // it was asked to run in its arguments.
  void fakePkexec(const std::string& body) {
    spill(p_.pkexec, "#!/bin/sh\n" + body + "\n", 0755);
  }
  std::string unit(const std::string& name) { return p_.unitDir + "/" + name; }

  std::string root_, exe_;
  installPaths p_;
};

TEST_F(InstallTest, UnitsAreTheDistributedOnes) {
  // An untouched installPaths is the default layout, the one the distributed files are written
  // for.
  installPaths d;
  EXPECT_EQ(d.marker, kMarkerPath);
  EXPECT_EQ(fs::path(d.marker).parent_path(), d.wantedDir);
  std::string dist = std::string(SKIFF_TESTDATA) + "/../dist/";
  // CMake puts the packaged executable where the template names it; the app its helper.
  d.helper = "@CMAKE_INSTALL_FULL_BINDIR@/skiffgate";
  // Compared byte for byte: a change to a generated unit has to be made in the distributed file
  // too, and the other way round.
  EXPECT_EQ(serviceUnit(d), slurp(dist + "skiffgate.service.in"));
  EXPECT_EQ(socketUnit(d), slurp(dist + "skiffgate.socket"));
  EXPECT_EQ(pathUnit(d), slurp(dist + "skiffgate-wanted.path"));
  // The newlines at both ends make this match a whole line. Its mode, owner and group are those
  // the install script gives the same directory.
  EXPECT_NE(slurp(dist + "skiffgate.tmpfiles.conf").find("\nd " + d.wantedDir + " 1775 root sudo -\n"),
            std::string::npos);
  EXPECT_NE(pathUnit(d).find("PathExists=/var/lib/skiffgate/daemon-wanted\nUnit=skiffgate.service\n"),
            std::string::npos);
}

TEST_F(InstallTest, UnitsWithAnAwkwardHelperPathPassSystemdsCheck) {
  if (!exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  // The check also looks for the program that ExecStart names, so an executable has to be there.
  spill(p_.helper, "#!/bin/sh\n", 0755);
  std::string dir = root_ + "/units";
  spill(dir + "/" + p_.service, serviceUnit(p_));
  spill(dir + "/" + p_.socket, socketUnit(p_));
  spill(dir + "/" + p_.path, pathUnit(p_));
  // The space is covered by the double quotes and the percent sign is doubled: skiff gate% is
  // written as skiff gate%%.
  EXPECT_NE(serviceUnit(p_).find("ExecStart=\"" + p_.helperDir + "/skiff gate%%\" -daemon"),
            std::string::npos);
  // The word sh fills $0 and the directory becomes $1. The star stays outside the quotes so that
  // the shell expands it, and stderr is merged in so that a mere warning fails the test as well.
  auto [status, out] = sh({"-c", "systemd-analyze verify \"$1\"/* 2>&1", "sh", dir});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST_F(InstallTest, ScriptsForTheDefaultLayout) {
  installPaths d;
  // The order matters: units are copied before daemon-reload so that systemd reads them, and only
  // then enabled and started. The quote in it's closes the string, adds an escaped quote and opens
  // a new string: 'it'\''s'.
  EXPECT_EQ(installScript("/home/bob/it's/skiffgate", "/tmp/skiffgate-abc", d),
            "set -e\n"
            "install -d -m 755 -o root -g root '/usr/local/libexec/skiffgate'\n"
            "install -m 755 -o root -g root '/home/bob/it'\\''s/skiffgate' "
            "'/usr/local/libexec/skiffgate/skiffgate'\n"
            "install -m 644 -o root -g root '/tmp/skiffgate-abc/skiffgate.service' "
            "'/etc/systemd/system/skiffgate.service'\n"
            "install -m 644 -o root -g root '/tmp/skiffgate-abc/skiffgate.socket' "
            "'/etc/systemd/system/skiffgate.socket'\n"
            "install -m 644 -o root -g root '/tmp/skiffgate-abc/skiffgate-wanted.path' "
            "'/etc/systemd/system/skiffgate-wanted.path'\n"
            "install -d -m 1775 -o root -g sudo '/var/lib/skiffgate'\n"
            "/usr/bin/systemctl daemon-reload\n"
            "/usr/bin/systemctl enable 'skiffgate.socket' 'skiffgate-wanted.path'\n"
            "/usr/bin/systemctl restart 'skiffgate.socket'\n"
            "/usr/bin/systemctl start 'skiffgate-wanted.path'");
  // The path unit goes first and the socket second, because either could start the service again
  // after it was stopped. With || true the removal goes on when a unit is not there.
  EXPECT_EQ(uninstallScript(d),
            "/usr/bin/systemctl disable --now 'skiffgate-wanted.path' 2>/dev/null || true\n"
            "/usr/bin/systemctl disable --now 'skiffgate.socket' 2>/dev/null || true\n"
            "/usr/bin/systemctl disable --now 'skiffgate.service' 2>/dev/null || true\n"
            "rm -f '/etc/systemd/system/skiffgate.service' '/etc/systemd/system/skiffgate.socket' "
            "'/etc/systemd/system/skiffgate-wanted.path' '/usr/local/libexec/skiffgate/skiffgate'\n"
            "rm -rf '/var/lib/skiffgate'\n"
            "/usr/bin/systemctl daemon-reload");
  EXPECT_EQ(restartScript(d), "/usr/bin/systemctl restart 'skiffgate.service'");
  // The script stays one argument with its quotes and dollar sign untouched; only the shell that
  // pkexec starts interprets it.
  EXPECT_EQ(asAdminArgs("a 'b' $c", d), (std::vector<std::string>{"/bin/sh", "-c", "a 'b' $c"}));

  for (const auto& script : {installScript("/x/it's", "/tmp/s", d), uninstallScript(d),
                             restartScript(d)}) {
    // With -n the shell parses the script and runs none of it, so the real system paths in it are
    // not touched.
    auto [status, out] = sh({"-n", "-c", script});
    EXPECT_EQ(status, 0) << script << "\n" << out;
  }
}

TEST_F(InstallTest, ShellQuoteSurvivesTheShell) {
  // Each string passes two shells, as sh() quotes the whole command once more. printf adds no
  // newline, so the output must equal the input exactly.
  for (std::string s : {"plain", "it's", "'", "a b\tc\nd", "$(touch x) `y` \\ \"q\" * ; &", ""}) {
    auto [status, out] = sh({"-c", "printf %s " + shellQuote(s)});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, s);
  }
}

TEST_F(InstallTest, InstallPutsEveryFileInPlaceAndUninstallTakesThemAway) {
  // The staging directory is made under TMPDIR; pointing that at an empty directory of the test's
  // own makes anything left behind visible.
  std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // A configuration file that installing and uninstalling must leave alone; it is read again after
  // the removal.
  std::string conf = root_ + "/etc/skiffgate/work.json";
  spill(conf, "{}");
  EXPECT_EQ(checkInstall(exe_, p_), 0);

  // A base::Error tests true when it holds an error, so ASSERT_FALSE means success here and below.
  base::Error err = installHelper(exe_, p_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(slurp(p_.helper), slurp(exe_));
  EXPECT_EQ(modeOf(p_.helper), 0755);
  EXPECT_EQ(modeOf(p_.helperDir), 0755);
  EXPECT_EQ(slurp(unit(p_.service)), serviceUnit(p_));
  EXPECT_EQ(slurp(unit(p_.socket)), socketUnit(p_));
  EXPECT_EQ(slurp(unit(p_.path)), pathUnit(p_));
  for (const auto& name : {p_.service, p_.socket, p_.path}) EXPECT_EQ(modeOf(unit(name)), 0644);
  // The sticky bit lets group members create the marker while keeping them from deleting files
  // that belong to others.
  EXPECT_EQ(modeOf(p_.wantedDir), 01775);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the staged units stay behind";
  EXPECT_EQ(slurp(root_ + "/systemctl.log"),
            "daemon-reload\n"
            "enable skiffgate.socket skiffgate-wanted.path\n"
            "restart skiffgate.socket\n"
            "start skiffgate-wanted.path\n");

  // Installed from this executable: current. The app updated but not the helper: different.
  EXPECT_EQ(checkInstall(exe_, p_), 1);
  // Only the app's copy changes; the helper keeps version 1, so the contents differ and the state
  // goes from 1 to 2.
  spill(exe_, "#!/bin/sh\n# version 2\n", 0755);
  EXPECT_EQ(checkInstall(exe_, p_), 2);

  // The marker's directory exists now, so the start hook writes the marker.
  ASSERT_FALSE(startDaemon(p_));
  EXPECT_TRUE(exists(p_.marker));

  // The log is only ever appended to, so it is removed to leave the uninstall's calls alone in the
  // next comparison.
  fs::remove(root_ + "/systemctl.log");
  err = uninstallHelper(p_);
  ASSERT_FALSE(err) << err.text();
  for (const auto& name : {p_.service, p_.socket, p_.path}) EXPECT_FALSE(exists(unit(name)));
  EXPECT_FALSE(exists(p_.helper));
  // This directory goes with the marker still in it, whereas the helper's directory stays because
  // the script deletes only the file inside.
  EXPECT_FALSE(exists(p_.wantedDir));
  EXPECT_TRUE(exists(p_.helperDir));
  EXPECT_EQ(slurp(conf), "{}");
  EXPECT_EQ(slurp(root_ + "/systemctl.log"),
            "disable --now skiffgate-wanted.path\n"
            "disable --now skiffgate.socket\n"
            "disable --now skiffgate.service\n"
            "daemon-reload\n");
  EXPECT_EQ(checkInstall(exe_, p_), 0);
}

// systemd runs no executable whose path holds a quote or a backslash, whatever the quoting.
TEST_F(InstallTest, AHelperPathSystemdCannotRunIsRefusedBeforeAsking) {
  // A newline is refused like the quotes and the backslash.
  for (const char* name : {"/it's", "/a\\b", "/a\"b", "/a\nb"}) {
    p_.helper = p_.helperDir + name;
    base::Error err = installHelper(exe_, p_);
    EXPECT_EQ(err.text(), "the daemon's path " + base::Quote(p_.helper) + " cannot be started by systemd");
    // The fake pkexec would have run the script, which makes the helper's directory first and
    // calls systemctl later. With neither trace there, the refusal came before any of it.
    EXPECT_FALSE(exists(root_ + "/systemctl.log"));
    EXPECT_FALSE(exists(p_.helperDir));
  }
}

TEST_F(InstallTest, ACancelledOrFailedInstallLeavesNothingStaged) {
  std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // pkexec exits with 126 when the user dismisses the password dialog; this status becomes
  // errCancelled.
  fakePkexec("exit 126");
  EXPECT_TRUE(base::Is(installHelper(exe_, p_), errCancelled));
  EXPECT_TRUE(fs::is_empty(tmp));

  // The script stops at its first failure (set -e): the executable cannot be copied.
  fakePkexec("exec \"$@\"");
  // The helper's directory is still made; copying the missing executable is the step that fails,
  // before any unit is copied.
  base::Error err = installHelper(root_ + "/missing", p_);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. What follows it is the install command's own
  // wording, which is not fixed here.
  EXPECT_EQ(err.text().rfind("exit status 1: install: ", 0), 0u) << err.text();
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_FALSE(exists(unit(p_.service)));
  EXPECT_FALSE(exists(root_ + "/systemctl.log"));
}

TEST_F(InstallTest, AsAdminMapsPkexecsStatus) {
  // Only status 126 counts as cancelled; 127 is an ordinary failure. The message joins the status
  // with what the command printed on both streams, trimmed at the ends: the leading spaces of the
  // 'not authorised' case are gone and its stdout line is kept. Without output the status stands
  // alone, and the output of a success is dropped.
  struct {
    const char* title;
    std::string pkexec;
    std::string text;  // "" for success
    bool cancelled;
  } cases[] = {
      {"success", "echo fine; exit 0", "", false},
      {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "cancelled", true},
      {"not authorised", "echo '  Error executing command as another user: Not authorized' >&2\n"
                         "echo 'This incident has been reported.'\nexit 127",
       "exit status 127: Error executing command as another user: Not authorized\n"
       "This incident has been reported.",
       false},
      {"the script failed quietly", "exit 3", "exit status 3", false},
      {"killed", "kill -9 $$", "signal: killed", false},
  };
  for (const auto& c : cases) {
    fakePkexec(c.pkexec);
    // The script given here does not matter, since these fakes ignore their arguments.
    base::Error err = asAdmin("true", p_);
    EXPECT_EQ(err.text(), c.text) << c.title;
    EXPECT_EQ(base::Is(err, errCancelled), c.cancelled) << c.title;
  }

  // The script reaches the shell as one argument, whatever it holds.
  fakePkexec("printf '%s|' \"$@\" >&2; exit 9");
  // printf repeats its format for each argument, so the bars show where one ends: three arguments,
  // the last being the whole script.
  EXPECT_EQ(asAdmin("echo 'a b' \"$x\"", p_).text(), "exit status 9: /bin/sh|-c|echo 'a b' \"$x\"|");

  // Here pkexec cannot be started at all, so there is no exit status; the error names the path and
  // keeps the errno for callers to test.
  p_.pkexec = root_ + "/no/pkexec";
  base::Error missing = asAdmin("true", p_);
  EXPECT_EQ(missing.text(), "fork/exec " + p_.pkexec + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing, ENOENT));
}

TEST_F(InstallTest, ACancelledRestartSaysCancelledInTheUsersLanguage) {
  fakePkexec("exit 126");
  // The text follows the language while the identity of the error does not, so callers must
  // compare with errCancelled and not with a word.
  for (const auto& [lang, text] : {std::pair<std::string, std::string>{"en", "cancelled"},
                                   {"zh-Hans", "已取消"}}) {
    i18n::Set(lang);
    base::Error err = restartDaemon(p_);
    EXPECT_EQ(err.text(), text);
    EXPECT_TRUE(base::Is(err, errCancelled));
  }
  // The language is shared by the whole process and would carry over into later tests.
  i18n::Set("en");

  fakePkexec("exec \"$@\"");
  EXPECT_FALSE(restartDaemon(p_));
  // The two cancelled runs left no line: systemctl is reached only through a pkexec that runs its
  // arguments.
  EXPECT_EQ(slurp(root_ + "/systemctl.log"), "restart skiffgate.service\n");
  fakePkexec("echo 'Job failed.' >&2; exit 1");
  EXPECT_EQ(restartDaemon(p_).text(), "exit status 1: Job failed.");
}

TEST_F(InstallTest, TheMarker) {
  // Not installed: nothing to start, and nothing is created.
  EXPECT_FALSE(startDaemon(p_));
  EXPECT_FALSE(exists(p_.wantedDir));

  fs::create_directories(p_.wantedDir);
  spill(p_.marker, "stale", 0600);
  // With the umask cleared, the mode of a new file is exactly the one startDaemon asks for.
  mode_t old = ::umask(0);
  EXPECT_FALSE(startDaemon(p_));
  ::umask(old);
  EXPECT_EQ(slurp(p_.marker), "");  // truncated
  // A creation mode has no effect on a file that exists, so the 0600 marker must go before the
  // mode can be checked.
  fs::remove(p_.marker);
  old = ::umask(0);
  EXPECT_FALSE(startDaemon(p_));
  ::umask(old);
  EXPECT_EQ(modeOf(p_.marker), 0664);

  EXPECT_FALSE(unmarkWanted(p_));
  EXPECT_FALSE(exists(p_.marker));
  // Removing a marker that is already gone is reported as an error; a caller that does not mind
  // has to test for ENOENT.
  base::Error err = unmarkWanted(p_);
  EXPECT_EQ(err.text(), "remove " + p_.marker + ": no such file or directory");
  EXPECT_TRUE(base::IsErrno(err, ENOENT));

  // A link planted at the marker's path is not followed.
  spill(root_ + "/elsewhere", "keep");
  fs::create_symlink(root_ + "/elsewhere", p_.marker);
  // ELOOP is what open reports when told not to follow a link at the end of the path. The target
  // keeps its text, so it was not truncated either.
  EXPECT_TRUE(base::IsErrno(startDaemon(p_), ELOOP));
  EXPECT_EQ(slurp(root_ + "/elsewhere"), "keep");
}

// The start hook as a user who may not write the marker: an error, unless the daemon's own
// marker is there already.
TEST_F(InstallTest, TheMarkerForAnotherUser) {
  // mkdtemp makes the root with mode 0700. It is opened to others below so that the marker
  // directory's own mode decides the outcome.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ::chmod(root_.c_str(), 0755);
  fs::create_directories(p_.wantedDir);
  ::chmod(p_.wantedDir.c_str(), 01775);  // root's group only
  // Giving up root cannot be undone, so it happens in a child process, which reports through its
  // exit status. It leaves by _exit, so it does not run the parent's test code or exit handlers.
  auto asNobody = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: once the user id has changed, the process may no longer change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
      // Status 0 is success, 1 a refusal with EACCES and 2 some other error; 99 above means the
      // user could not be changed.
      base::Error err = startDaemon(p_);
      ::_exit(!err ? 0 : base::IsErrno(err, EACCES) ? 1 : 2);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  EXPECT_EQ(asNobody(), 1);
  EXPECT_FALSE(exists(p_.marker));
  // The other user can neither write nor replace this file, yet the start succeeds, because a
  // marker that exists already says what is wanted.
  spill(p_.marker, "", 0600);  // as the daemon writes it
  EXPECT_EQ(asNobody(), 0);
}

TEST_F(InstallTest, InstallStateFromTheUnits) {
  std::string same = root_ + "/helper-same";
  std::string other = root_ + "/helper-other";
  spill(same, slurp(exe_), 0755);
  spill(other, "#!/bin/sh\n# version 0\n", 0755);
  // The variants differ from p_ only in the helper, which is how serviceUnit comes to name one
  // executable or the other.
  installPaths withSame = p_;
  withSame.helper = same;
  installPaths withOther = p_;
  withOther.helper = other;
  std::string admin = p_.unitDir + "/";
  std::string package = p_.packageUnitDir + "/";

  // The state is 0 with no unit, 1 when the service runs an executable equal to the app's and the
  // path unit watches the marker, and 2 otherwise. The admin's directory is searched first, and
  // the path unit must lie beside the service found: one in the other directory gives 2. In
  // 'prefixed and quoted' the empty ExecStart= clears the list, then the dash and the quotes are
  // taken off, which leaves helper-same and gives 1.
  struct {
    const char* title;
    std::vector<std::pair<std::string, std::string>> files;
    int want;
  } cases[] = {
      {"nothing", {}, 0},
      {"the app's units", {{admin + p_.service, serviceUnit(withSame)}, {admin + p_.path, pathUnit(p_)}}, 1},
      {"no path unit", {{admin + p_.service, serviceUnit(withSame)}}, 2},
      {"a path unit on another marker",
       {{admin + p_.service, serviceUnit(withSame)}, {admin + p_.path, "[Path]\nPathExists=/elsewhere\n"}},
       2},
      {"another executable", {{admin + p_.service, serviceUnit(withOther)}, {admin + p_.path, pathUnit(p_)}}, 2},
      {"a package's units", {{package + p_.service, serviceUnit(withSame)}, {package + p_.path, pathUnit(p_)}}, 1},
      {"the admin's units win",
       {{admin + p_.service, serviceUnit(withOther)},
        {admin + p_.path, pathUnit(p_)},
        {package + p_.service, serviceUnit(withSame)},
        {package + p_.path, pathUnit(p_)}},
       2},
      {"the path unit beside the service counts",
       {{admin + p_.service, serviceUnit(withSame)}, {package + p_.path, pathUnit(p_)}}, 2},
      {"prefixed and quoted",
       {{admin + p_.service, "[Service]\nExecStart=\nExecStart=-'" + same + "' -daemon\n"},
        {admin + p_.path, pathUnit(p_)}},
       1},
      {"no ExecStart", {{admin + p_.service, "[Service]\n"}, {admin + p_.path, pathUnit(p_)}}, 2},
      {"a missing executable",
       {{admin + p_.service, "[Service]\nExecStart=" + root_ + "/gone -daemon\n"}, {admin + p_.path, pathUnit(p_)}},
       2},
  };
  for (const auto& c : cases) {
    // Both directories are emptied so that no unit of the last case counts; in the first case they
    // do not exist at all.
    fs::remove_all(p_.unitDir);
    fs::remove_all(p_.packageUnitDir);
    for (const auto& [path, text] : c.files) spill(path, text);
    EXPECT_EQ(checkInstall(exe_, p_), c.want) << c.title;
  }
}

TEST_F(InstallTest, AdminShellIsThePackagesWrapperWhenItCanRun) {
  std::string wrapper = root_ + "/libexec/admin-shell";
  struct {
    const char* title;
    int kind;  // 0 missing, 1 executable file, 2 file without execute bits, 3 directory
    std::string want;
  } cases[] = {
      {"no package", 0, "/bin/sh"},
      {"the package's wrapper", 1, wrapper},
      {"not executable", 2, "/bin/sh"},
      {"a directory", 3, "/bin/sh"},
  };
  for (const auto& c : cases) {
    // Clears whatever kind of entry the previous case left at the wrapper's path.
    fs::remove_all(root_ + "/libexec");
    if (c.kind == 1) spill(wrapper, "#!/bin/sh\n", 0755);
    if (c.kind == 2) spill(wrapper, "#!/bin/sh\n", 0644);
    // Directories carry execute bits too, so testing those alone would accept this one as a shell.
    if (c.kind == 3) fs::create_directories(wrapper);
    EXPECT_EQ(adminShell(wrapper), c.want) << c.title;
  }
}

// A daemon the package installed: the app's update restarts it and copies nothing over it, and
// its removal is left to the package manager.
TEST_F(InstallTest, APackagesDaemonIsRestartedNeitherOverwrittenNorRemoved) {
  // p_ keeps the app's own helper path, so a copy made by mistake would appear there and not over
  // the package's file.
  installPaths pkg = p_;
  pkg.helper = root_ + "/usr/bin/skiffgate";
  spill(pkg.helper, slurp(exe_), 0755);
  std::string service = p_.packageUnitDir + "/" + p_.service;
  spill(service, serviceUnit(pkg));
  spill(p_.packageUnitDir + "/" + p_.path, pathUnit(p_));
  spill(p_.packageUnitDir + "/" + p_.socket, socketUnit(p_));
  EXPECT_TRUE(packageOwned(p_));
  EXPECT_EQ(checkInstall(exe_, p_), 1);

  base::Error err = installHelper(exe_, p_);
  ASSERT_FALSE(err) << err.text();
  // A single restart: no daemon-reload and no enable, since no unit was changed.
  EXPECT_EQ(slurp(root_ + "/systemctl.log"), "restart skiffgate.service\n");
  EXPECT_TRUE(fs::is_empty(p_.unitDir));
  EXPECT_FALSE(exists(p_.helper));

  fs::remove(root_ + "/systemctl.log");
  err = uninstallHelper(p_);
  // The refusal comes before any administrator's step, so the log removed above does not come
  // back.
  EXPECT_TRUE(base::Is(err, errPackageOwned));
  EXPECT_EQ(err.text(), "the daemon was installed by the skiffgate package; remove it with apt");
  EXPECT_FALSE(exists(root_ + "/systemctl.log"));
  EXPECT_EQ(slurp(service), serviceUnit(pkg));
  EXPECT_EQ(checkInstall(exe_, p_), 1);

  // The administrator's own units override the package's: they are the app's to manage.
  spill(unit(p_.service), serviceUnit(p_));
  EXPECT_FALSE(packageOwned(p_));
  // Ownership needs a package's unit: without one the answer is no, both with the admin's unit
  // alone and with no unit left.
  fs::remove_all(p_.packageUnitDir);
  fs::create_directories(p_.packageUnitDir);
  EXPECT_FALSE(packageOwned(p_));
  fs::remove(unit(p_.service));
  EXPECT_FALSE(packageOwned(p_));
}

TEST_F(InstallTest, ExecutablePathIsThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  // Compared with the path after all links are resolved, so starting through a link does not
  // change the result.
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(fs::path(*path).filename(), "appinstall_test");
}

TEST_F(InstallTest, AutostartEntryQuotesItsTarget) {
  EXPECT_EQ(autostartEntry("/usr/bin/skiffgate"),
            "[Desktop Entry]\n"
            "# Written by Skiffgate: Start at Login.\n"
            "Type=Application\n"
            "Name=Skiffgate\n"
            "Exec=/usr/bin/skiffgate\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostartPath("/home/bob/.config"),
            "/home/bob/.config/autostart/org.skiffgate.daemon.app.desktop");
  // A reserved character in a quoted argument takes a backslash, and the entry's own string
  // escaping doubles each backslash. So $ is written as two backslashes and $, and one backslash
  // becomes four. A percent sign is doubled and needs no quotes, and a newline becomes \n.
  struct {
    const char* target;
    const char* exec;
  } cases[] = {
      {"/opt/skiffgate/skiffgate", "/opt/skiffgate/skiffgate"},
      {"/opt/Skiff Gate/skiffgate", "\"/opt/Skiff Gate/skiffgate\""},
      {"/opt/100%/skiffgate", "/opt/100%%/skiffgate"},
      {"/opt/it's/$HOME", "\"/opt/it's/\\\\$HOME\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/\"q\"/`x`", "\"/opt/\\\\\"q\\\\\"/\\\\`x\\\\`\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  for (const auto& c : cases) {
    std::string entry = autostartEntry(c.target);
    // Matching from the newline before Exec= to the one after it compares the whole line, so extra
    // text after the path fails.
    EXPECT_NE(entry.find(std::string("\nExec=") + c.exec + "\n"), std::string::npos)
        << c.target << "\n" << entry;
  }
}

TEST_F(InstallTest, StartAtLogin) {
  std::string home = root_ + "/home/.config";
  std::string me = "/opt/skiffgate/skiffgate";
  std::string other = "/home/bob/old copy/skiffgate";
  std::string path = autostartPath(home);

  EXPECT_FALSE(startsAtLogin(home, me));
  // Switching off what is not on succeeds, so a caller need not look first.
  EXPECT_FALSE(setStartAtLogin(home, me, false));  // nothing to remove
  ASSERT_FALSE(setStartAtLogin(home, me, true));
  EXPECT_TRUE(startsAtLogin(home, me));
  EXPECT_EQ(slurp(path), autostartEntry(me));
  // Only the owner's bits are checked, because the others depend on the umask.
  EXPECT_EQ(modeOf(path) & 0600, 0600);
  EXPECT_EQ(modeOf(home), 0700);
  // The entry is written under this name first; none may remain after a success.
  EXPECT_FALSE(exists(path + ".tmp"));

  // Another copy's entry counts as absent, so toggling writes it for this copy.
  spill(path, autostartEntry(other));
  EXPECT_FALSE(startsAtLogin(home, me));
  ASSERT_FALSE(setStartAtLogin(home, me, !startsAtLogin(home, me)));
  EXPECT_EQ(slurp(path), autostartEntry(me));

  ASSERT_FALSE(setStartAtLogin(home, me, !startsAtLogin(home, me)));
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(startsAtLogin(home, me));

  // A write that cannot happen leaves the previous entry as it was.
  spill(path, autostartEntry(other));
  // A directory in the place of the temporary file makes the write fail before the real entry is
  // touched.
  fs::create_directories(path + ".tmp");
  EXPECT_TRUE(setStartAtLogin(home, me, true));
  EXPECT_EQ(slurp(path), autostartEntry(other));
}

TEST_F(InstallTest, LoginTargetFollowsTheEnvironment) {
  std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
  const char* savedXdg = ::getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the text that getenv returned.
  std::string xdg = savedXdg ? savedXdg : "";
  // A relative XDG_CONFIG_HOME is ignored, as if it were not set, and $HOME/.config is used.
  struct {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::string want;  // "" for the error
  } cases[] = {
      {"/x/config", "/home/bob", "/x/config"},
      {"relative", "/home/bob", "/home/bob/.config"},
      {nullptr, "/home/bob", "/home/bob/.config"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1); else ::unsetenv("XDG_CONFIG_HOME");
    if (c.home) ::setenv("HOME", c.home, 1); else ::unsetenv("HOME");
    auto r = loginTarget();
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->configHome, c.want);
      EXPECT_EQ(r->target, *executablePath());
    }
  }
  // The old pointer serves only to tell whether the variable was set; its value comes from the
  // copy.
  if (savedXdg) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(InstallTest, SingleInstance) {
  std::string home = root_ + "/home/.config";
  auto first = singleInstance(home);
  // A lock held elsewhere is not an error: ok() tells whether the file could be opened, acquired()
  // who holds it.
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->acquired());
  EXPECT_EQ(modeOf(home + "/skiffgate"), 0700);
  EXPECT_EQ(modeOf(home + "/skiffgate/app.lock"), 0600);

  // A second open of the lock file is a second holder, as another copy of the app would be.
  auto second = singleInstance(home);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(second->acquired());

  // Moving hands the lock over without letting go of it: the old object no longer holds it, and a
  // new attempt still fails.
  instanceLock moved = std::move(*first);
  EXPECT_TRUE(moved.acquired());
  EXPECT_FALSE(first->acquired());
  EXPECT_FALSE(singleInstance(home)->acquired());
  // Releasing frees the lock while the object lives on, so the next attempt gets it.
  moved.release();
  auto third = singleInstance(home);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->acquired());

  // A plain file as the configuration home: no directory can be made under it, which is a real
  // error and not a busy lock.
  spill(root_ + "/file", "");
  auto bad = singleInstance(root_ + "/file");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::IsErrno(bad.error(), ENOTDIR)) << bad.error().text();
}

TEST_F(InstallTest, DaemonTitle) {
  EXPECT_EQ(daemonTitle(), "Daemon");
  i18n::Set("zh-Hant");
  // The title is looked up at each call, so it follows a change of language.
  EXPECT_EQ(daemonTitle(), "背景服務");
  i18n::Set("en");
}

}  // namespace
}  // namespace skiffgate::app
