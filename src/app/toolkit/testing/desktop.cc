/*
 * Brings up a throwaway X server and session bus for a test run and offers ways to wait on them.
 * Start launches each daemon with a pipe as descriptor 3, learns its display number or address
 * from the first line written there, and only then points the environment at both. The test
 * environment keeps the outcome in one process-wide record, which Desktop and DesktopProblem read,
 * so they are meaningful only after SetUp has run. The spin helpers turn the default GLib context,
 * while WaitUntil merely sleeps.
 */
#include "app/toolkit/testing/desktop.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/toolkit/toolkit.h"

namespace skiffgate::app::toolkit::testing {

namespace {

// Starts argv with `report` (the write end of a pipe) as descriptor 3 and its output in `log`;
// the child dies with this process.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int report, const std::string& log) {
  // The pointers borrow from argv's strings, and the array is built before fork so that the child
  // has no allocation to do. execvp needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return base::ErrnoError("open " + log, errno);
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(out);
    return base::ErrnoError("fork", e);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(out, 1);
    dup2(out, 2);
    // dup2 gives the copy a clear close-on-exec flag, so the daemon inherits it. When the pipe
    // already is descriptor 3, dup2 would change nothing and exec would close it, hence the
    // explicit fcntl. Output is redirected first, so the log's descriptor may itself be 3.
    if (report != 3) {
      dup2(report, 3);
    } else {
      fcntl(3, F_SETFD, 0);
    }
    execvp(args[0], args.data());
    // A missing program still counts as a successful Spawn: the parent notices only because the
    // pipe closes with nothing written.
    _exit(127);
  }
  close(out);
  return pid;
}

// Reads from fd until a newline, its end or the deadline.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find('\n') == std::string::npos) {
    // Each round waits only for what is left of the total, so output arriving in small pieces
    // cannot extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  size_t nl = got.find('\n');
  // At end of input or timeout the partial text is returned, and callers treat an empty result as
  // a failed start.
  if (nl == std::string::npos) return got;
  return got.substr(0, nl);
}

// Allows about 2 seconds (200 polls of 10 ms) after SIGTERM before SIGKILL, and reaps the child
// either way. Resetting pid to -1 makes a repeated call harmless; the guard matters because kill
// with -1 would signal every process it may reach.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the end of the log: 1000 bytes become "..." plus the last 600.
  if (all.size() > 600) all = "..." + all.substr(all.size() - 600);
  return all;
}

// A bus of its own: nothing is activated on demand, so only the stand-ins a test starts answer.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

base::Result<std::unique_ptr<DesktopSession>> DesktopSession::Start() {
  // Owned from the start, so any early return below runs the destructor, which stops what was
  // started and removes the directory.
  std::unique_ptr<DesktopSession> s(new DesktopSession);
  char tmpl[] = "/tmp/skiff-desktop-XXXXXX";
  if (!mkdtemp(tmpl)) return base::ErrnoError("mkdtemp", errno);
  s->dir_ = tmpl;
  s->runtime_ = s->dir_ + "/run";
  if (mkdir(s->runtime_.c_str(), 0700) != 0) return base::ErrnoError("mkdir", errno);

  {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
    auto pid = Spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                      "-noreset"},
                     p[1], s->dir_ + "/xvfb.log");
    // The parent must drop its write end before reading; otherwise a daemon that dies would never
    // produce end of file and ReadLine would sit out its 20 seconds.
    close(p[1]);
    if (!pid.ok()) {
      close(p[0]);
      return base::Errorf("{}: {}", ErrNoXvfb, pid.error());
    }
    s->xvfb_ = *pid;
    std::string n = ReadLine(p[0], std::chrono::seconds(20));
    close(p[0]);
    if (n.empty()) {
      return base::Errorf("{}: {}", ErrNoXvfb, Tail(s->dir_ + "/xvfb.log"));
    }
    // A reported "99" becomes ":99".
    s->display_ = ":" + n;
  }
  {
    std::string conf = kBusConfig;
    std::string busdir = s->dir_ + "/bus";
    mkdir(busdir.c_str(), 0700);
    conf.replace(conf.find("@DIR@"), 5, busdir);
    std::string path = s->dir_ + "/bus.conf";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the daemon reads it.
    std::ofstream(path) << conf;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
    auto pid = Spawn({"dbus-daemon", "--config-file=" + path, "--print-address=3", "--nofork"}, p[1],
                     s->dir_ + "/dbus.log");
    close(p[1]);
    if (!pid.ok()) {
      close(p[0]);
      return pid.error();
    }
    s->dbus_ = *pid;
    s->bus_ = ReadLine(p[0], std::chrono::seconds(20));
    close(p[0]);
    if (s->bus_.empty()) {
      return base::Errorf("dbus-daemon did not start: {}", Tail(s->dir_ + "/dbus.log"));
    }
  }
  // Set only once both daemons have answered, and before toolkit::Init, which opens the display
  // named here.
  setenv("DISPLAY", s->display_.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", s->runtime_.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  // No accessibility bus, no desktop settings daemon: nothing else to wait for.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return s;
}

DesktopSession::~DesktopSession() {
  // Both processes are stopped before the directory goes, since their logs and the bus socket live
  // in it. The error_code overload keeps remove_all from throwing on a filesystem error in a
  // destructor.
  Stop(dbus_);
  Stop(xvfb_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// ---- the test binary's session -----------------------------------------------------------

namespace {

struct Shared {
  std::unique_ptr<DesktopSession> session;
  std::string problem;
  bool skip = false;
};

// One session for the life of the process (GTK stays on the display it opened first, so a
// repeated run keeps it); it ends at exit, and its processes die with this one in any case.
Shared& G() {
  static Shared g;
  return g;
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A repeated run calls SetUp again; the first outcome, success or failure, is kept.
    if (G().session || !G().problem.empty()) return;
    auto s = DesktopSession::Start();
    if (!s.ok()) {
      // Recognises the sentinel either by wrapping or as a prefix of the text (rfind at position 0
      // tests only the start).
      G().skip = base::Is(s.error(), ErrNoXvfb) || s.error().text().rfind(ErrNoXvfb.text(), 0) == 0;
      G().problem = s.error().text();
      return;
    }
    // Stored before Init, so if Init fails the session stays alive and Desktop() is non-null while
    // DesktopProblem reports the fault. skip remains false, so tests fail instead of being
    // skipped.
    G().session = std::move(*s);
    if (base::Error err = toolkit::Init()) {
      G().problem = "toolkit::Init: " + err.text();
    }
  }
};

}  // namespace

void InstallDesktopEnvironment() {
  // The static's initialiser runs once, so repeated calls register one environment, which
  // GoogleTest then owns and deletes.
  static bool done = [] {
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);
    return true;
  }();
  (void)done;
}

// Null until SetUp has stored a session; the caller must not delete it.
DesktopSession* Desktop() { return G().session.get(); }

std::string DesktopProblem(bool* skip) {
  *skip = G().skip;
  // Checked before the session, because a failed Init leaves both set.
  if (!G().problem.empty()) return G().problem;
  if (!G().session) {
    *skip = false;
    return "the desktop was not started (InstallDesktopEnvironment missing)";
  }
  return "";
}

// ---- waiting -----------------------------------------------------------------------------

bool SpinUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // One last look after the deadline, so a condition met during the final iteration or sleep
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return pred();
    // The iteration does not block; the 1 ms sleep when nothing was dispatched avoids a busy loop.
    // A slow callback can overrun the timeout, as time is checked only between iterations.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void SpinFor(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
}

// Sources that become ready while others are dispatched are run too before this returns.
void SpinPending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// A condition that needs a main-loop callback cannot come true while the main thread waits here;
// SpinUntil serves that case.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace skiffgate::app::toolkit::testing
