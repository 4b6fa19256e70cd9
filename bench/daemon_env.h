#pragma once
// A real `skiffgate -daemon` for the daemon's benchmark and load test, with tunnels that really
// connect to skiffgate-testserver:
//
//   <tag>-cli: skiffgate -daemon, <net>.2 ---- veth ---- <net>.1 <tag>-srv: testserver
//
// The daemon runs in the client namespace (its TUN devices and routes stay there) and in a mount
// namespace of its own in which a temporary directory stands in for /var/lib, so its daemon-wanted
// marker never touches the machine's. Its control socket lives in a temporary directory of this
// process, which stays in the host namespace and talks to it over the socket file. The test
// server gives each session its own address from a pool, so any number of tunnels can be up at
// once. Needs root, ip(8) and /dev/net/tun.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace skiffgate::bench {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeText(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Runs a shell command quietly; its exit code.
inline int quiet(const std::string& cmd) {
  std::string c = "(" + cmd + ") >/dev/null 2>&1";
  int st = std::system(c.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds step = 20ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// One control connection speaking raw JSON lines. Not thread-safe.
class Line {
 public:
  explicit Line(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Line() {
    if (fd_ >= 0) ::close(fd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line without its line feed; false at the end of the stream or after timeout.
  bool Read(std::string& line, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) return false;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // Sends one request and returns the answer with its id, skipping events; null on failure.
  json Call(const std::string& method, const json& params = json(),
            std::chrono::milliseconds timeout = 10s) {
    uint64_t id = ++next_;
    json req = {{"id", id}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    if (!Send(req.dump() + "\n")) return json();
    std::string l;
    while (Read(l, timeout)) {
      json m = json::parse(l, nullptr, false);
      if (m.is_discarded()) return json();
      if (m.contains("id") && m["id"] == id) return m;
    }
    return json();
  }

  // The raw form of Call for the benchmarks: one pre-encoded request, one answer line.
  bool RoundTrip(const std::string& request, std::string& answer) {
    return Send(request) && Read(answer);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
  size_t scanned_ = 0;
  uint64_t next_ = 0;
};

// What /proc says about a process.
struct ProcStats {
  long rss_kib = -1;
  long pss_kib = -1;
  int fds = -1;
  int threads = -1;
};

inline ProcStats procStats(pid_t pid) {
  ProcStats s;
  std::string base = "/proc/" + std::to_string(pid);
  std::istringstream roll(readText(base + "/smaps_rollup"));
  for (std::string l; std::getline(roll, l);) {
    if (l.rfind("Rss:", 0) == 0) s.rss_kib = std::strtol(l.c_str() + 4, nullptr, 10);
    if (l.rfind("Pss:", 0) == 0) s.pss_kib = std::strtol(l.c_str() + 4, nullptr, 10);
  }
  std::istringstream st(readText(base + "/status"));
  for (std::string l; std::getline(st, l);) {
    if (l.rfind("Threads:", 0) == 0) s.threads = std::atoi(l.c_str() + 8);
  }
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(base + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    n++;
  }
  if (!ec) s.fds = n;
  return s;
}

inline double loadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// The two namespaces, the test server and the daemon. Start() returns "" or why it could not.
class DaemonEnv {
 public:
  // tag: a short name unique to the program (at most 8 characters), used for the namespaces and
  // veth devices; net: the first three octets of a /24 for the veth link ("10.203.21").
  DaemonEnv(std::string tag, std::string net, bool verbose)
      : tag_(std::move(tag)), net_(std::move(net)), verbose_(verbose) {}
  ~DaemonEnv() { Stop(); }

  std::string Start() {
    if (::geteuid() != 0) return "needs root";
    if (quiet("command -v ip && test -c /dev/net/tun") != 0) return "needs ip and /dev/net/tun";
    work_ = fs::temp_directory_path() / (tag_ + "-" + std::to_string(::getpid()));
    fs::create_directories(work_ / "conf");
    fs::create_directories(work_ / "varlib" / "skiffgate");
    fs::permissions(work_, fs::perms::owner_all, fs::perm_options::replace);
    teardownNet();
    std::string c = cli(), s = srv();
    int rc = quiet("set -e; ip netns add " + s + "; ip netns add " + c + "; ip -n " + c +
                   " link add " + tag_ + "-c type veth peer name " + tag_ + "-s netns " + s +
                   "; ip -n " + c + " link set lo up; ip -n " + c + " addr add " + net_ +
                   ".2/24 dev " + tag_ + "-c; ip -n " + c + " link set " + tag_ + "-c up" +
                   // The engine wants a default route; this one leads nowhere.
                   "; ip -n " + c + " route add default via " + net_ + ".254 dev " + tag_ +
                   "-c; ip -n " + s + " link set lo up; ip -n " + s + " addr add " + net_ +
                   ".1/24 dev " + tag_ + "-s; ip -n " + s + " link set " + tag_ + "-s up");
    if (rc != 0) return "could not make the network namespaces";
    netUp_ = true;
    writeText(work_ / "password", "bench-secret\n");
    fs::permissions(work_ / "password", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    fs::path cert = work_ / "server.pem";
    serverPid_ = ::fork();
    if (serverPid_ == 0) {
      int log = ::open((work_ / "testserver.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 2);
      std::string pw = (work_ / "password").string(), listen = net_ + ".1:4433",
                  host = net_ + ".1";
      ::execlp("ip", "ip", "netns", "exec", s.c_str(), TESTSERVER_BIN, "-listen", listen.c_str(),
               "-hostname", host.c_str(), "-user", "bench", "-password-file", pw.c_str(),
               "-cert-out", cert.c_str(), "-address-pool", "10.88.0.0/22", "-route", "none",
               nullptr);
      ::_exit(127);
    }
    if (!eventually([&] { return fs::exists(cert) && fs::file_size(cert) > 0; })) {
      return "the test server did not start: " + readText(work_ / "testserver.log");
    }
    std::istringstream pem(readText(cert));
    std::string line, der;
    while (std::getline(pem, line)) {
      if (line.rfind("-----", 0) != 0) der += line;
    }
    conf_ = "[Interface]\nDNS = off\n\n[Server]\nURL = https://" + net_ +
            ".1:4433\nClient = bench\nPassword = bench-secret\nCAData = " + der + "\n";
    return startDaemon();
  }

  void Stop() {
    if (daemonPid_ > 0) {
      ::kill(daemonPid_, SIGTERM);
      int st = 0;
      if (!eventually([&] { return ::waitpid(daemonPid_, &st, WNOHANG) == daemonPid_; }, 15s)) {
        ::kill(daemonPid_, SIGKILL);
        ::waitpid(daemonPid_, nullptr, 0);
      }
      daemonPid_ = -1;
    }
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGTERM);
      ::waitpid(serverPid_, nullptr, 0);
      serverPid_ = -1;
    }
    if (netUp_) {
      teardownNet();
      netUp_ = false;
    }
    if (!work_.empty() && !keep_) fs::remove_all(work_);
    work_.clear();
  }

  // Keeps the temporary directory (daemon and server logs) after Stop.
  void Keep() { keep_ = true; }

  const std::string& Socket() const { return socket_; }
  pid_t DaemonPid() const { return daemonPid_; }
  const std::string& Conf() const { return conf_; }
  fs::path Work() const { return work_; }
  std::string DaemonLog() const { return readText(work_ / "daemon.log"); }

  // Stores a tunnel configuration through the control socket; "" or the error.
  std::string Put(const std::string& name) {
    Line l(socket_);
    json r = l.Call("put", {{"name", name}, {"text", conf_}});
    if (r.is_null()) return "no answer";
    if (r.contains("error")) return r["error"].dump();
    return "";
  }

 private:
  std::string cli() const { return tag_ + "-cli"; }
  std::string srv() const { return tag_ + "-srv"; }
  void teardownNet() { quiet("ip netns del " + cli() + "; ip netns del " + srv()); }

  std::string startDaemon() {
    socket_ = (work_ / "ctl.sock").string();
    std::string confDir = (work_ / "conf").string(), varlib = (work_ / "varlib").string();
    std::string logPath = (work_ / "daemon.log").string();
    std::string netns = "/run/netns/" + cli();
    int nsfd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return "cannot open " + netns;
    std::vector<std::string> args = {SKIFFGATE_BIN, "-daemon", "-dir", confDir, "-socket",
                                     socket_, "-group", ""};
    if (verbose_) args.insert(args.begin() + 2, "-v");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char pathEnv[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {pathEnv, nullptr};
    daemonPid_ = ::fork();
    if (daemonPid_ < 0) return "fork failed";
    if (daemonPid_ == 0) {
      // Only system calls from here to exec.
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log, 2);
      if (::setns(nsfd, CLONE_NEWNET) != 0 || ::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(nsfd);
    if (!eventually([&] { return Line(socket_).ok(); })) {
      return "the daemon did not start: " + DaemonLog();
    }
    return "";
  }

  std::string tag_, net_;
  bool verbose_;
  bool keep_ = false;
  bool netUp_ = false;
  fs::path work_;
  std::string socket_, conf_;
  pid_t serverPid_ = -1, daemonPid_ = -1;
};

// Waits until the tunnel's status (the active entry of that name) has the state; false on timeout.
inline bool waitTunnelState(Line& l, const std::string& name, const std::string& state,
                            std::chrono::milliseconds limit = 15s) {
  return eventually(
      [&] {
        json r = l.Call("status");
        if (!r.contains("result")) return false;
        const json& s = r["result"];
        auto match = [&](const json& e) {
          return e.value("tunnel", "") == name && e.value("state", "") == state;
        };
        if (match(s)) return true;
        if (s.contains("active")) {
          for (const auto& e : s["active"]) {
            if (match(e)) return true;
          }
        }
        return false;
      },
      limit, 50ms);
}

// Whether the tunnel is among the active ones (running in any state).
inline bool tunnelActive(Line& l, const std::string& name) {
  json r = l.Call("list");
  if (!r.contains("result")) return true;
  for (const auto& t : r["result"]) {
    if (t.value("name", "") == name) return t.value("active", false);
  }
  return false;
}

}  // namespace skiffgate::bench
