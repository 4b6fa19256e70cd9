#pragma once
// The split-routing tests' network: four named namespaces joined by veth pairs.
//
//   cli  phys0 10.210.1.2/24 ---- cli0 10.210.1.1/24  gw  srv0 10.210.2.1/24 ---- eth0 10.210.2.2/24  srv
//        default via 10.210.1.1                       |                          lo: 10.210.3.1/32 (inside host)
//                                                     |                              192.0.2.53/32 (its DNS server)
//                                                     dst0 192.0.2.1/24 ---- eth0 192.0.2.10/24  dst
//
// gw stands for the client's physical network: it forwards between the client, the tunnel's
// server and 192.0.2.0/24. dst (192.0.2.10) is reached only through the client's physical side:
// srv has no route to 192.0.2.0/24, so nothing that enters the tunnel can reach it. Behind the
// tunnel, srv itself answers as the inside host 10.210.3.1 and the DNS server 192.0.2.53 (an
// address inside the direct range that exists only on the tunnel's side).
//
// Namespace names carry a tag and the process id ("skf-<tag>-<pid>-cli"), so test binaries that
// run side by side do not collide; the destructor deletes them (killing what still runs inside),
// and a new network first removes namespaces of the same tag left by processes that are gone.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/unique_fd.h"
#include "ifconfig/testing/netns.h"

extern char** environ;

namespace skiffgate::split {

using skiffgate::testing::Sh;

// Moves the calling thread into the named namespace.
inline base::Error EnterNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open netns " + name, errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError("setns " + name, e);
  return {};
}

// Runs fn on a new thread inside the namespace and waits for it. Sockets it opens stay in that
// namespace wherever they are used afterwards.
template <typename Fn>
void RunIn(const std::string& ns, Fn&& fn) {
  std::thread t([&] {
    if (base::Error err = EnterNetns(ns)) {
      ADD_FAILURE() << err.text();
      return;
    }
    fn();
  });
  t.join();
}

// Polls pred until it holds, for at most `timeout`: for what another process or the kernel
// makes true.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class Network {
 public:
  static constexpr const char* kClientAddr = "10.210.1.2";
  static constexpr const char* kGateway = "10.210.1.1";
  static constexpr const char* kServerAddr = "10.210.2.2";
  static constexpr const char* kInsideAddr = "10.210.3.1";
  static constexpr const char* kDirectAddr = "192.0.2.10";
  static constexpr const char* kDirectDNS = "192.0.2.53";

  explicit Network(const std::string& tag) : tag_(tag) {
    sweep();
    const std::string base = "skf-" + tag + "-" + std::to_string(::getpid()) + "-";
    cli_ = base + "cli";
    gw_ = base + "gw";
    srv_ = base + "srv";
    dst_ = base + "dst";
    for (const auto* ns : {&cli_, &gw_, &srv_, &dst_}) {
      if (!run("ip netns add " + *ns)) return;
      made_.push_back(*ns);
      if (!in(*ns, "ip link set lo up")) return;
    }
    ok_ = run("ip link add phys0 netns " + cli_ + " type veth peer name cli0 netns " + gw_) &&
          run("ip link add srv0 netns " + gw_ + " type veth peer name eth0 netns " + srv_) &&
          run("ip link add dst0 netns " + gw_ + " type veth peer name eth0 netns " + dst_) &&
          in(cli_, "ip addr add 10.210.1.2/24 dev phys0") && in(cli_, "ip link set phys0 up") &&
          in(cli_, "ip route add default via 10.210.1.1 dev phys0") &&
          // The direct stack answers pings with an unprivileged ICMP socket.
          in(cli_, "sysctl -qw net.ipv4.ping_group_range=\"0 2147483647\"") &&
          in(gw_, "ip addr add 10.210.1.1/24 dev cli0") &&
          in(gw_, "ip addr add 10.210.2.1/24 dev srv0") &&
          in(gw_, "ip addr add 192.0.2.1/24 dev dst0") &&
          in(gw_, "ip link set cli0 up") && in(gw_, "ip link set srv0 up") &&
          in(gw_, "ip link set dst0 up") && in(gw_, "sysctl -qw net.ipv4.ip_forward=1") &&
          in(srv_, "ip addr add 10.210.2.2/24 dev eth0") && in(srv_, "ip link set eth0 up") &&
          in(srv_, "ip addr add 10.210.3.1/32 dev lo") &&
          in(srv_, "ip addr add 192.0.2.53/32 dev lo") &&
          in(srv_, "ip route add 10.210.1.0/24 via 10.210.2.1 dev eth0") &&
          in(dst_, "ip addr add 192.0.2.10/24 dev eth0") && in(dst_, "ip link set eth0 up") &&
          in(dst_, "ip route add default via 192.0.2.1 dev eth0");
  }

  ~Network() {
    for (const auto& ns : made_) {
      Sh("ip netns pids " + ns + " | xargs -r kill -9");
      Sh("ip netns del " + ns);
    }
  }

  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return cli_; }
  const std::string& server() const { return srv_; }
  const std::string& direct() const { return dst_; }

  // A shell command inside a namespace: its output, and its exit status through *status.
  std::string Exec(const std::string& ns, const std::string& cmd, int* status = nullptr) const {
    return Sh("ip netns exec " + ns + " sh -c '" + cmd + "'", status);
  }

 private:
  bool run(const std::string& cmd) {
    int st = 0;
    std::string out = Sh(cmd, &st);
    if (st != 0) ADD_FAILURE() << cmd << ": " << out;
    return st == 0;
  }
  bool in(const std::string& ns, const std::string& cmd) {
    return run("ip netns exec " + ns + " " + cmd);
  }

  // Removes namespaces of this tag whose process has ended (a run that crashed).
  void sweep() {
    const std::string prefix = "skf-" + tag_ + "-";
    DIR* d = ::opendir("/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0) continue;
      int pid = std::atoi(name.c_str() + prefix.size());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(d);
    for (const auto& ns : stale) {
      Sh("ip netns pids " + ns + " | xargs -r kill -9");
      Sh("ip netns del " + ns);
    }
  }

  std::string tag_;
  std::string cli_, gw_, srv_, dst_;
  std::vector<std::string> made_;
  bool ok_ = false;
};

// A program run inside a namespace through `ip netns exec`, its output going to a file.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Error Start(const std::string& ns, const std::vector<std::string>& argv,
                    const std::string& logPath) {
    log_ = logPath;
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawnp(&pid_, "ip", &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = 0;
      return base::ErrnoError("spawn " + argv[0], rc);
    }
    return {};
  }

  // SIGTERM, then SIGKILL after two seconds.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  bool WaitLog(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
  }

 private:
  pid_t pid_ = 0;
  std::string log_;
};

// A host's services on one address: TCP on `port` sends `body` to every connection and closes;
// UDP on 53 answers each datagram with `tag` + " " + the request. Both record the addresses their
// peers came from.
class Services {
 public:
  ~Services() { Stop(); }

  base::Error Start(const std::string& ns, const std::string& addr, uint16_t port,
                    const std::vector<uint8_t>* body, std::string tag) {
    body_ = body;
    tag_ = std::move(tag);
    base::Error err;
    RunIn(ns, [&] {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      tcp_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      up_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(up_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      for (auto [fd, at] : {std::pair{tcp_.get(), port}, {up_.get(), uint16_t(port + 1)}}) {
        sa.sin_port = htons(at);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd, 64) != 0) {
          err = base::ErrnoError("tcp listen " + addr, errno);
          return;
        }
      }
      sa.sin_port = htons(53);
      if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = base::ErrnoError("udp bind " + addr, errno);
      }
    });
    if (err) return err;
    if (::pipe2(wake_, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
    loop_ = std::thread([this] { loop(); });
    return {};
  }

  void Stop() {
    if (!loop_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    loop_.join();
    for (auto& t : conns_) t.join();
    conns_.clear();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // The peers seen so far, as address texts.
  std::set<std::string> Peers() {
    std::lock_guard lock(mu_);
    return peers_;
  }
  void ClearPeers() {
    std::lock_guard lock(mu_);
    peers_.clear();
  }
  // What the last upload (a connection to port + 1, read until the client's FIN) brought.
  std::vector<uint8_t> LastUpload() {
    std::lock_guard lock(mu_);
    return upload_;
  }

 private:
  void note(const sockaddr_in& from) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    std::lock_guard lock(mu_);
    peers_.insert(text);
  }

  void loop() {
    std::vector<uint8_t> buf(65536);
    while (true) {
      pollfd p[4] = {{wake_[0], POLLIN, 0}, {tcp_.get(), POLLIN, 0}, {udp_.get(), POLLIN, 0},
                     {up_.get(), POLLIN, 0}};
      if (::poll(p, 4, -1) < 0) continue;
      if (p[0].revents) return;
      for (int k : {1, 3}) {
        if (!(p[k].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = ::accept4(p[k].fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          note(from);
          if (k == 1) {
            conns_.emplace_back([this, c] { send(c); });
          } else {
            conns_.emplace_back([this, c] { receive(c); });
          }
        }
      }
      if (p[2].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        note(from);
        std::string reply = tag_ + " " + std::string(reinterpret_cast<char*>(buf.data()), n);
        ::sendto(udp_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }

  // Sends the body, then closes; gives up when the client stops reading for ten seconds.
  void send(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    size_t off = 0;
    while (off < body_->size()) {
      ssize_t n = ::send(fd, body_->data() + off, body_->size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  // Reads until the client's FIN (or ten quiet seconds), keeps what came and answers "k".
  void receive(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> got, buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    {
      std::lock_guard lock(mu_);
      upload_ = std::move(got);
    }
    (void)!::send(fd, "k", 1, MSG_NOSIGNAL);
    ::close(fd);
  }

  const std::vector<uint8_t>* body_ = nullptr;
  std::string tag_;
  base::UniqueFd tcp_, up_, udp_;
  int wake_[2] = {-1, -1};
  std::thread loop_;
  std::vector<std::thread> conns_;  // only the loop's thread and Stop touch it
  std::mutex mu_;
  std::set<std::string> peers_;  // guarded by mu_
  std::vector<uint8_t> upload_;  // guarded by mu_
};

}  // namespace skiffgate::split
