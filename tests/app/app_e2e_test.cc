// The tray app as a person on a Linux desktop meets it: `skiffgate` (no -daemon) on a real X
// server (Xvfb) with a private session bus, talking to a real daemon whose tunnel connects to
// skiffgate-testserver through network namespaces.
//
//   skapp-cli: skiffgate -daemon, 10.204.9.2 ---- veth ---- 10.204.9.1 skapp-srv: testserver
//   host:      skiffgate (the app) on Xvfb, a stand-in panel (StatusNotifierWatcher) and a
//              stand-in notification server on the private bus
//
// The panel reads the app's menu over com.canonical.dbusmenu as a real panel does, and it must
// equal the app's own menu dump; the notification server must see "Connected" when the tunnel
// comes up; the window snapshots must be pictures of the manage window; a second launch must
// bring the first instance's manage window forward and exit 0. Needs root, ip(8), Xvfb and
// /dev/net/tun; skips without them.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/toolkit/testing/bus.h"
#include "app/toolkit/testing/desktop.h"
#include "gui/icon/icon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using skiffgate::app::toolkit::testing::DesktopSession;
using skiffgate::app::toolkit::testing::ItemAddress;
using skiffgate::app::toolkit::testing::ItemReader;
using skiffgate::app::toolkit::testing::NotificationServer;
using skiffgate::app::toolkit::testing::StatusNotifierWatcher;

constexpr char kSrv[] = "skapp-srv";
constexpr char kCli[] = "skapp-cli";
constexpr char kServerIP[] = "10.204.9.1";

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode, fs::perm_options::replace);
}

// Runs a shell command; its standard output and error together, and its exit status.
std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  return out;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A menu's text without the traffic counters, which an app learns from the daemon's "stats"
// events and which move from one reading to the next.
std::string withoutCounters(const std::string& menu) {
  std::istringstream in(menu);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find("Transfer: ") != std::string::npos || line.find("Dropped: ") != std::string::npos) continue;
    out += line + "\n";
  }
  return out;
}

// A child process; killed and reaped when dropped.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() { Kill(); }
  pid_t pid() const { return pid_; }
  // Its exit code once it ends within limit; -1 while it still runs.
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int st = 0;
    if (!eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(5s) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class AppE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    int st = 0;
    sh("command -v ip && command -v xwininfo && test -c /dev/net/tun", &st);
    if (st != 0) {
      skip_ = "needs ip, xwininfo and /dev/net/tun";
      return;
    }
    auto desktop = DesktopSession::Start();
    if (!desktop.ok()) {
      if (skiffgate::base::Is(desktop.error(), skiffgate::app::toolkit::testing::ErrNoXvfb)) {
        skip_ = desktop.error().text();
      } else {
        fail_ = desktop.error().text();
      }
      return;
    }
    desktop_ = std::move(*desktop).release();
    watcher_ = new StatusNotifierWatcher;
    notifier_ = new NotificationServer;
    if (auto err = watcher_->Start(desktop_->bus())) {
      fail_ = "watcher: " + err.text();
      return;
    }
    if (auto err = notifier_->Start(desktop_->bus())) {
      fail_ = "notification server: " + err.text();
      return;
    }

    work_ = fs::temp_directory_path() / ("skapp-" + std::to_string(::getpid()));
    fs::create_directories(work_);
    teardownNet();
    std::string c = kCli, s = kSrv;
    std::string out = sh("set -e; ip netns add " + s + "; ip netns add " + c + "; ip -n " + c +
                             " link add skapp-c type veth peer name skapp-s netns " + s +
                             "; ip -n " + c + " link set lo up; ip -n " + c +
                             " addr add 10.204.9.2/24 dev skapp-c; ip -n " + c +
                             " link set skapp-c up; ip -n " + c +
                             " route add default via 10.204.9.254 dev skapp-c; ip -n " + s +
                             " link set lo up; ip -n " + s +
                             " addr add 10.204.9.1/24 dev skapp-s; ip -n " + s +
                             " link set skapp-s up",
                         &st);
    if (st != 0) {
      skip_ = "network namespaces: " + out;
      return;
    }
    writeFile(work_ / "password", "app-e2e-secret\n");
    pid_t srv = ::fork();
    if (srv == 0) {
      int log = ::open((work_ / "testserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::string cert = (work_ / "server.pem").string(), pw = (work_ / "password").string();
      std::string listen = std::string(kServerIP) + ":4433";
      ::execlp("ip", "ip", "netns", "exec", kSrv, TESTSERVER_BIN, "-listen", listen.c_str(),
               "-hostname", kServerIP, "-user", "app", "-password-file", pw.c_str(), "-cert-out",
               cert.c_str(), "-address", "10.88.0.2/32", "-route", "10.204.10.0/24", nullptr);
      ::_exit(127);
    }
    server_ = new Child(srv);
    if (!eventually([] { return fs::exists(work_ / "server.pem") && fs::file_size(work_ / "server.pem") > 0; })) {
      fail_ = "the test server did not start: " + readFile(work_ / "testserver.log");
      return;
    }
    startDaemon();
    if (!fail_.empty()) return;

    // The tunnel "demo", with the server's certificate inline.
    std::istringstream pem(readFile(work_ / "server.pem"));
    std::string line, der;
    while (std::getline(pem, line)) {
      if (line.rfind("-----", 0) != 0) der += line;
    }
    writeFile(work_ / "demo.conf", "[Interface]\nDNS = off\n\n[Server]\nURL = https://" +
                                       std::string(kServerIP) +
                                       ":4433\nClient = app\nPassword = app-e2e-secret\nCAData = " +
                                       der + "\n");
    out = ctl("put demo " + (work_ / "demo.conf").string(), &st);
    if (st != 0) fail_ = "skiffgatectl put: " + out;
  }

  // `skiffgate -daemon` in the client namespace, with a mount namespace of its own in which a
  // private directory stands in for /var/lib (the daemon-wanted marker goes there).
  static void startDaemon() {
    fs::create_directories(work_ / "varlib" / "skiffgate");
    socket_ = (work_ / "ctl.sock").string();
    std::string conf = (work_ / "conf").string(), varlib = (work_ / "varlib").string();
    std::string log = (work_ / "daemon.log").string();
    int nsfd = ::open((std::string("/run/netns/") + kCli).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) {
      fail_ = "open the client namespace";
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      int l = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(l, 2);
      if (::setns(nsfd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
      }
      ::execl(SKIFFGATE_BIN, SKIFFGATE_BIN, "-daemon", "-dir", conf.c_str(), "-socket",
              socket_.c_str(), "-group", "", nullptr);
      ::_exit(127);
    }
    ::close(nsfd);
    daemon_ = new Child(pid);
    int st = 1;
    if (!eventually([&] {
          ctl("list", &st);
          return st == 0;
        })) {
      fail_ = "the daemon did not start: " + readFile(log);
    }
  }

  static std::string ctl(const std::string& args, int* status = nullptr) {
    return sh(std::string(SKIFFGATECTL_BIN) + " -socket " + socket_ + " " + args, status);
  }

  static void teardownNet() { sh(std::string("ip netns del ") + kCli + "; ip netns del " + kSrv); }

  static void TearDownTestSuite() {
    delete daemon_;
    delete server_;
    teardownNet();
    delete watcher_;
    delete notifier_;
    delete desktop_;
    if (!work_.empty()) {
      if (const char* keep = std::getenv("SKIFF_KEEP_SNAPSHOTS")) {
        for (const char* name : {"snap-tunnels.png", "snap-log.png", "snap-rules.png"}) {
          std::error_code ec;
          fs::copy_file(work_ / name, fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
        }
      }
      fs::remove_all(work_);
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fail_.empty()) << fail_;
  }

  // Starts the app as a user of this desktop would. Each "user" has a home (configuration,
  // autostart, lock) and a runtime directory (the show signal's socket, the icons) of its own.
  static Child startApp(const std::string& user, const std::map<std::string, std::string>& extra = {}) {
    fs::path home = work_ / ("home-" + user);
    fs::path runtime = work_ / ("run-" + user);
    fs::create_directories(home / ".config");
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DISPLAY", desktop_->display()},
        {"DBUS_SESSION_BUS_ADDRESS", desktop_->bus()},
        {"LANG", "C.UTF-8"},
        {"NO_AT_BRIDGE", "1"},
    };
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::string log = (work_ / ("app-" + user + ".log")).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      int l = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(l, 1);
      ::dup2(l, 2);
      char* argv[] = {const_cast<char*>(SKIFFGATE_BIN), const_cast<char*>("-socket"),
                      const_cast<char*>(socket_.c_str()), nullptr};
      ::execve(SKIFFGATE_BIN, argv, envp.data());
      ::_exit(127);
    }
    return Child(pid);
  }

  static std::string appLog(const std::string& user) { return readFile(work_ / ("app-" + user + ".log")); }

  // A window of the X server with this exact name that is mapped and viewable.
  static bool windowViewable(const std::string& name) {
    std::istringstream tree(sh("xwininfo -display " + desktop_->display() + " -root -tree"));
    std::string line;
    while (std::getline(tree, line)) {
      if (line.find("\"" + name + "\"") == std::string::npos) continue;
      std::istringstream words(line);
      std::string id;
      words >> id;
      if (sh("xwininfo -display " + desktop_->display() + " -id " + id).find("IsViewable") !=
          std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static inline std::string skip_, fail_;
  static inline fs::path work_;
  static inline std::string socket_;
  static inline DesktopSession* desktop_ = nullptr;
  static inline StatusNotifierWatcher* watcher_ = nullptr;
  static inline NotificationServer* notifier_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline Child* daemon_ = nullptr;
};

// One user's day: the app starts to its icon, the tunnel connects with a notification, the
// panel's menu is the app's menu, a click in the panel's menu disconnects, the windows look
// right, and a second launch brings the running app forward.
TEST_F(AppE2E, ThePanelShowsWhatTheAppShows) {
  Child app = startApp("a");
  ASSERT_TRUE(watcher_->WaitForItem(15s)) << appLog("a");
  ItemAddress item = watcher_->Items().front();
  ItemReader panel(desktop_->bus());

  // The icon is one the app drew, and the title says the daemon answers with no tunnel up.
  std::string title;
  ASSERT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    title = t.ok() ? *t : "";
    return title == "Skiffgate: Disconnected";
  })) << title << "\n" << appLog("a");
  auto iconName = panel.Property(item, "IconName");
  auto iconPath = panel.Property(item, "IconThemePath");
  ASSERT_TRUE(iconName.ok() && iconPath.ok());
  EXPECT_TRUE(fs::exists(fs::path(*iconPath) / (*iconName + ".png"))) << *iconPath << " " << *iconName;

  // Connecting the tunnel (from the command line, as another program might) notifies.
  int st = 0;
  std::string out = ctl("connect demo -wait", &st);
  ASSERT_EQ(st, 0) << out << readFile(work_ / "daemon.log");
  NotificationServer::Posted note;
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : notifier_->Notifications()) {
      if (n.summary == "Connected") {
        note = n;
        return true;
      }
    }
    return false;
  })) << appLog("a");
  EXPECT_EQ(note.body.rfind("demo is connected over ", 0), 0u) << note.body;
  EXPECT_EQ(note.app, "Skiffgate");
  ASSERT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    return t.ok() && t->rfind("Skiffgate: demo: connected", 0) == 0;
  }));

  // The menu a panel reads over dbusmenu is the menu the app dumps for the same state, but for
  // the traffic counters: they move between the two readings (the kernel sends its own packets
  // on a new device, which the tunnel drops).
  fs::path dumpPath = work_ / "menu.txt";
  std::string dump, seen;
  bool same = false;
  for (int round = 0; round < 3 && !same; round++) {
    Child dumper = startApp("b", {{"SKIFFGATE_MACOS_DUMP", dumpPath.string()}});
    ASSERT_EQ(dumper.Wait(30s), 0) << appLog("b");
    dump = readFile(dumpPath);
    EXPECT_EQ(fs::status(dumpPath).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    same = eventually([&] {
      auto lines = panel.Menu(item);
      seen = lines.ok() ? joinLines(*lines) : lines.error().text();
      return withoutCounters(seen) == withoutCounters(dump);
    }, 3s);
  }
  EXPECT_TRUE(same) << "panel:\n" << seen << "dump:\n" << dump;
  EXPECT_NE(dump.find("\u2713 demo\n    Disconnect\n"), std::string::npos) << dump;

  // A click in the panel's menu reaches the controller: the tunnel disconnects. The app builds
  // its menu again when the daemon's traffic counters change, and a rebuilt menu has new item
  // ids: a click that races a rebuild is refused as an unknown id (and does nothing), so the
  // panel reads the menu again and clicks once more, as a panel does on LayoutUpdated.
  skiffgate::base::Error click;
  EXPECT_TRUE(eventually([&] {
    click = panel.Click(item, {"demo", "Disconnect"});
    return !click;
  })) << click.text();
  EXPECT_TRUE(eventually([&] {
    for (const auto& n : notifier_->Notifications()) {
      if (n.summary == "Disconnected") return true;
    }
    return ctl("-json status").find("\"disconnected\"") != std::string::npos;
  })) << ctl("status");
  EXPECT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    return t.ok() && *t == "Skiffgate: Disconnected";
  }));

  // The snapshots are pictures of the manage window (its content, 820 by 640) with the tunnel
  // connected again.
  out = ctl("connect demo -wait", &st);
  ASSERT_EQ(st, 0) << out;
  Child snapper = startApp("c", {{"SKIFFGATE_MACOS_SNAPSHOT", (work_ / "snap").string()}});
  ASSERT_EQ(snapper.Wait(60s), 0) << appLog("c");
  for (const char* name : {"snap-tunnels.png", "snap-log.png", "snap-rules.png"}) {
    SCOPED_TRACE(name);
    fs::path p = work_ / name;
    ASSERT_TRUE(fs::exists(p)) << appLog("c");
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    std::string bytes = readFile(p);
    auto img = skiffgate::gui::icon::DecodePNG(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->Width, 820);
    EXPECT_EQ(img->Height, 640);
    // Not blank: text and widgets give many colours, dark ones among them.
    std::set<uint32_t> colours;
    size_t dark = 0;
    for (size_t i = 0; i + 3 < img->Pix.size(); i += 4) {
      colours.insert(uint32_t(img->Pix[i]) << 16 | uint32_t(img->Pix[i + 1]) << 8 | img->Pix[i + 2]);
      if (img->Pix[i] < 80 && img->Pix[i + 1] < 80 && img->Pix[i + 2] < 80) dark++;
    }
    EXPECT_GT(colours.size(), 16u);
    EXPECT_GT(dark, 200u);
  }

  // A second launch by the same user exits 0 and the first shows its manage window.
  EXPECT_FALSE(windowViewable("Skiffgate"));
  Child second = startApp("a");
  EXPECT_EQ(second.Wait(15s), 0) << appLog("a");
  EXPECT_TRUE(eventually([] { return windowViewable("Skiffgate"); })) << appLog("a");
  EXPECT_TRUE(app.Running());
  ctl("disconnect demo");
}

// The daemon stops and comes back: the app says so in its title and finds it again by itself.
TEST_F(AppE2E, DaemonGoneAndBack) {
  ctl("disconnect demo");
  size_t before = watcher_->Items().size();
  Child app = startApp("d");
  ASSERT_TRUE(eventually([&] { return watcher_->Items().size() > before; })) << appLog("d");
  ItemAddress item = watcher_->Items().back();
  ItemReader panel(desktop_->bus());
  std::string title;
  ASSERT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    title = t.ok() ? *t : t.error().text();
    return title == "Skiffgate: Disconnected";
  })) << title << "\n" << appLog("d");
  delete daemon_;
  daemon_ = nullptr;
  EXPECT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    title = t.ok() ? *t : t.error().text();
    return title == "Skiffgate: the daemon is not running";
  })) << title;
  startDaemon();
  ASSERT_TRUE(fail_.empty()) << fail_;
  EXPECT_TRUE(eventually([&] {
    auto t = panel.Property(item, "Title");
    title = t.ok() ? *t : t.error().text();
    return title == "Skiffgate: Disconnected";
  }, 20s)) << title;
  EXPECT_TRUE(app.Running());
}

// Without a display the app says so in one line and exits 1.
TEST_F(AppE2E, NoDisplay) {
  fs::path home = work_ / "home-nodisplay";
  fs::create_directories(home);
  int st = 0;
  std::string out = sh("env -i PATH=/usr/bin:/bin HOME=" + home.string() + " " + SKIFFGATE_BIN +
                           " -socket " + socket_,
                       &st);
  EXPECT_EQ(st, 1) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.rfind("Skiffgate: ", 0), 0u) << out;
  EXPECT_NE(out.find("display"), std::string::npos) << out;
}

}  // namespace
