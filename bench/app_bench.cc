// The tray app's footprint as a desktop user feels it: the time from launch to its icon in the
// panel (and to the daemon's first answer shown there), the CPU time and wake-ups of an idle app,
// and its resident memory with the manage window never opened, open, and closed again.
//
// Runs the real programs: `skiffgate -daemon` (in a private mount namespace, so the machine's
// daemon-wanted marker is left alone) with one stored tunnel, and `skiffgate` (the app) on a
// private X server (Xvfb) and session bus, where a stand-in panel (StatusNotifierWatcher) sees
// its icon. Needs root and Xvfb.
//
//   app_bench [idle seconds, default 60]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/toolkit/testing/bus.h"
#include "app/toolkit/testing/desktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using skiffgate::app::toolkit::testing::DesktopSession;
using skiffgate::app::toolkit::testing::ItemReader;
using skiffgate::app::toolkit::testing::StatusNotifierWatcher;
using skiffgate::app::toolkit::testing::WaitUntil;

fs::path work;
std::string socketPath;
DesktopSession* desktop = nullptr;

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log) {
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    FILE* f = std::fopen(log.c_str(), "a");
    if (f != nullptr) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

std::map<std::string, std::string> appEnv(const std::string& user) {
  fs::path home = work / ("home-" + user), runtime = work / ("run-" + user);
  fs::create_directories(home / ".config");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  return {{"PATH", "/usr/bin:/bin"},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"DISPLAY", desktop->display()},
          {"DBUS_SESSION_BUS_ADDRESS", desktop->bus()},
          {"LANG", "C.UTF-8"},
          {"NO_AT_BRIDGE", "1"}};
}

pid_t startApp(const std::string& user) {
  return spawn({SKIFFGATE_BIN, "-socket", socketPath}, appEnv(user),
               (work / ("app-" + user + ".log")).string());
}

// CPU time (user + system, all threads) in clock ticks, and context switches by thread.
struct Usage {
  long ticks = 0;
  std::map<std::string, long> switches;
};

Usage usage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) u.ticks += std::stol(field);
  }
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream st(task.path() / "status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        u.switches[task.path().filename().string()] += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return u;
}

long rssKiB(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void idle(pid_t pid, int seconds, const char* what) {
  Usage a = usage(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Usage b = usage(pid);
  double cpuMs = double(b.ticks - a.ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
  // Wake-ups: the context switches of the threads that lived through the whole interval (a
  // thread that ended took its count with it).
  long wakeups = 0;
  for (const auto& [tid, n] : b.switches) {
    if (auto it = a.switches.find(tid); it != a.switches.end()) wakeups += n - it->second;
  }
  std::printf("%-34s RSS %6.1f MiB  CPU %7.1f ms/min  wake-ups %6.2f /s  (%d s)\n", what,
              double(rssKiB(pid)) / 1024.0, cpuMs * 60.0 / seconds,
              double(wakeups) / seconds, seconds);
}

// Closes the X window with this name as a window manager's close button would.
bool closeWindow(const std::string& name) {
  Display* d = XOpenDisplay(desktop->display().c_str());
  if (d == nullptr) return false;
  bool done = false;
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n && !done; i++) {
      char* title = nullptr;
      XWindowAttributes attrs;
      if (XFetchName(d, kids[i], &title) && title != nullptr && name == title &&
          XGetWindowAttributes(d, kids[i], &attrs) && attrs.map_state == IsViewable) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = kids[i];
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, kids[i], False, NoEventMask, &ev);
        done = true;
      }
      if (title != nullptr) XFree(title);
    }
    if (kids != nullptr) XFree(kids);
  }
  XCloseDisplay(d);
  return done;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "app_bench: run as root (the daemon needs it)\n");
    return 1;
  }
  auto session = DesktopSession::Start();
  if (!session.ok()) {
    std::fprintf(stderr, "app_bench: %s\n", session.error().text().c_str());
    return 1;
  }
  desktop = session->get();
  StatusNotifierWatcher watcher;
  if (auto err = watcher.Start(desktop->bus())) {
    std::fprintf(stderr, "app_bench: watcher: %s\n", err.text().c_str());
    return 1;
  }
  work = fs::temp_directory_path() / ("skiffgate-app-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "varlib");
  socketPath = (work / "ctl.sock").string();

  std::string daemonCmd = std::string("mount -t tmpfs skiffgate-bench /var/lib && exec ") +
                          SKIFFGATE_BIN + " -daemon -dir " + (work / "conf").string() +
                          " -socket " + socketPath + " -group ''";
  pid_t daemon = spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", daemonCmd},
                       {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, (work / "daemon.log").string());
  if (!WaitUntil([] { return fs::exists(socketPath); })) {
    std::fprintf(stderr, "app_bench: the daemon did not start\n");
    return 1;
  }
  {
    std::ofstream(work / "home.conf") << "[Server]\nURL = https://192.0.2.1\nClient = bench\nPassword = bench\n";
    std::string put = std::string(SKIFFGATECTL_BIN) + " -socket " + socketPath + " put home " +
                      (work / "home.conf").string() + " >/dev/null";
    if (std::system(put.c_str()) != 0) std::fprintf(stderr, "app_bench: put failed\n");
  }

  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  std::printf("app_bench: %ld cores, load %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), load.c_str());

  // Start-up: launch to the icon registered with the panel, and to the daemon's answer in the
  // title, five times with a fresh user each time.
  ItemReader panel(desktop->bus());
  std::vector<double> toIcon, toAnswer;
  for (int i = 0; i < 5; i++) {
    size_t before = watcher.Items().size();
    auto t0 = Clock::now();
    pid_t app = startApp("start" + std::to_string(i));
    bool ok = WaitUntil([&] { return watcher.Items().size() > before; }, 10s);
    auto t1 = Clock::now();
    auto item = watcher.Items().back();
    ok = ok && WaitUntil([&] {
           auto t = panel.Property(item, "Title");
           return t.ok() && *t == "Skiffgate: Disconnected";
         }, 10s);
    auto t2 = Clock::now();
    stop(app);
    if (!ok) {
      std::fprintf(stderr, "app_bench: run %d did not reach its icon and answer\n", i);
      continue;
    }
    toIcon.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    toAnswer.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  std::printf("start-up to the icon in the panel     median %6.0f ms (of %zu)\n", median(toIcon), toIcon.size());
  std::printf("start-up to the daemon's state shown  median %6.0f ms\n", median(toAnswer));

  // Idle: the app with the daemon idle, the manage window never opened, open, closed again.
  pid_t app = startApp("idle");
  WaitUntil([&] { return fs::exists(work / "run-idle"); });
  std::this_thread::sleep_for(5s);
  idle(app, idleSeconds, "idle, manage window never opened");
  pid_t second = startApp("idle");  // brings the manage window forward
  ::waitpid(second, nullptr, 0);
  std::this_thread::sleep_for(3s);
  idle(app, idleSeconds / 2, "idle, manage window open");
  if (!closeWindow("Skiffgate")) std::fprintf(stderr, "app_bench: no manage window to close\n");
  std::this_thread::sleep_for(3s);
  idle(app, idleSeconds / 2, "idle, manage window closed again");
  stop(app);
  stop(daemon);
  fs::remove_all(work);
  return 0;
}
