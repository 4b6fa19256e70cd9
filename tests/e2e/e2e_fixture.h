#pragma once
// The end-to-end tests' network: named network namespaces joined by veth pairs, and the pieces
// that run inside them (a subprocess, a thread, a small web server, a packet capture on a link).
//
//   client  phys0 10.201.1.2/24 ---- cli0 10.201.1.1/24  server  web0 10.202.0.1/24 ---- eth0 10.202.0.2/24  web
//           default via 10.201.1.1                                     fd20:2::1/64         fd20:2::2/64
//                                                        lo: 10.201.9.1/32, 10.201.9.2/32     default via 10.202.0.1
//                                                        forwarding on                        and fd20:2::1
//
// The client reaches the server's addresses (10.201.9.1, .2) through its default gateway, as a
// real client reaches a server on the Internet, so the desktop host installs a host route to the
// server there. The server namespace forwards between its links and its TUN device; the web
// host's default route points back at it, so replies to the tunnel's addresses find the way.
//
// Namespace names carry a tag and the process id ("skf-<tag>-<pid>-cli"), so test binaries that
// run side by side do not collide; the destructor deletes them (killing what still runs inside),
// and a new Topology first removes namespaces of the same tag left by processes that are gone.
//
// Needs root (SKIFF_REQUIRE_NETNS skips otherwise). Device names inside the namespaces are fixed:
// each namespace is private to one Topology.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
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
#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "ifconfig/testing/netns.h"
#include "packet/packet.h"

extern char** environ;

namespace skiffgate::e2e {

using skiffgate::testing::MustSh;
using skiffgate::testing::Sh;

// Moves the calling thread into the named namespace. Threads it starts afterwards, and sockets
// and devices it opens, belong to that namespace.
inline base::Error EnterNetns(const std::string& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open netns " + name, errno);
  int rc = ::setns(fd, CLONE_NEWNET);
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::ErrnoError("setns " + name, e);
  return base::Error();
}

// Runs fn on a new thread inside the namespace and waits for it.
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

// Polls pred until it holds, for at most `timeout`; for conditions that another process or the
// kernel makes true.
template <typename Pred>
bool Eventually(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class Topology {
 public:
  static constexpr const char* kClientAddr = "10.201.1.2";
  static constexpr const char* kGateway = "10.201.1.1";
  static constexpr const char* kServerAddr = "10.201.9.1";
  static constexpr const char* kServerAddr2 = "10.201.9.2";
  static constexpr const char* kWebAddr = "10.202.0.2";
  static constexpr const char* kWebAddr6 = "fd20:2::2";
  static constexpr const char* kClientLink = "phys0";

  // Builds the three namespaces; failures are reported to the running test (check ok()).
  explicit Topology(const std::string& tag) : tag_(tag) {
    sweep();
    std::string base = "skf-" + tag + "-" + std::to_string(::getpid()) + "-";
    client_ = base + "cli";
    server_ = base + "srv";
    web_ = base + "web";
    for (const auto* ns : {&client_, &server_, &web_}) {
      if (!run("ip netns add " + *ns)) return;
      made_.push_back(*ns);
    }
    // One `ip -batch` per namespace: starting a process per command is what makes set-up slow.
    ok_ = run("ip link add phys0 netns " + client_ + " type veth peer name cli0 netns " + server_) &&
          run("ip link add web0 netns " + server_ + " type veth peer name eth0 netns " + web_) &&
          batch(client_, {"link set lo up", "addr add 10.201.1.2/24 dev phys0", "link set phys0 up",
                          "route add default via 10.201.1.1 dev phys0"}) &&
          batch(server_, {"link set lo up", "addr add 10.201.1.1/24 dev cli0",
                          "addr add 10.202.0.1/24 dev web0", "addr add 10.201.9.1/32 dev lo",
                          "addr add 10.201.9.2/32 dev lo", "addr add fd20:2::1/64 dev web0 nodad",
                          "link set cli0 up", "link set web0 up"}) &&
          batch(web_, {"link set lo up", "addr add 10.202.0.2/24 dev eth0",
                       "addr add fd20:2::2/64 dev eth0 nodad", "link set eth0 up",
                       "route add default via 10.202.0.1 dev eth0",
                       "route add default via fd20:2::1 dev eth0"}) &&
          sysctl(server_, "/proc/sys/net/ipv4/ip_forward") &&
          sysctl(server_, "/proc/sys/net/ipv6/conf/all/forwarding");
  }

  ~Topology() {
    for (const auto& ns : made_) {
      // Whatever still runs inside goes first, so the namespace really disappears.
      Sh("ip netns pids " + ns + " | xargs -r kill -9");
      Sh("ip netns del " + ns);
    }
  }

  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }
  const std::string& web() const { return web_; }

  // Runs `ip -n <ns> <args>`: its output, and its exit status through *status.
  std::string Ip(const std::string& ns, const std::string& args, int* status = nullptr) const {
    return Sh("ip -n " + ns + " " + args, status);
  }

  // Runs a shell command inside a namespace; its output, and its exit status through *status.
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
  bool batch(const std::string& ns, const std::vector<std::string>& cmds) {
    std::string text;
    for (const auto& c : cmds) text += c + "\\n";
    return run("printf '" + text + "' | ip -n " + ns + " -batch -");
  }
  // Switches a namespace's setting on (/proc/sys/net is the opener's namespace's).
  bool sysctl(const std::string& ns, const std::string& path) {
    bool ok = false;
    RunIn(ns, [&] {
      std::ofstream f(path);
      f << "1\n";
      f.close();
      ok = static_cast<bool>(f);
    });
    if (!ok) ADD_FAILURE() << "cannot switch on " << path << " in " << ns;
    return ok;
  }

  // Removes namespaces of this tag whose process has ended (a run that crashed).
  void sweep() {
    std::string prefix = "skf-" + tag_ + "-";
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
  std::string client_, server_, web_;
  std::vector<std::string> made_;
  bool ok_ = false;
};

// A program run inside a namespace (through `ip netns exec`, which becomes the program), its
// standard output and error going to a file.
class Process {
 public:
  Process() = default;
  // Stops the program; when the test failed, its output goes to the test's log.
  ~Process() {
    Stop();
    if (!log_.empty() && ::testing::Test::HasFailure()) std::cerr << "--- " << log_ << ":\n" << Log();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  base::Error Start(const std::string& ns, const std::vector<std::string>& argv,
                    const std::string& log_path) {
    log_ = log_path;
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child must not inherit the test's blocked signals (a server waits for SIGTERM).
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
    return base::Error();
  }

  // Sends sig and waits for the process to end; at most two seconds before SIGKILL follows.
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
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

  bool Running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    return pid_ > 0;
  }

  // What the program wrote so far.
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits until the output holds `text` (and the program still runs).
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout) && Running();
  }

 private:
  pid_t pid_ = 0;
  std::string log_;
};

// A small HTTP/1.0 server in a namespace: every GET is answered with the same body. One thread
// per connection, so a stalled download does not hold up another request.
class WebServer {
 public:
  ~WebServer() { Stop(); }

  base::Error Start(const std::string& ns, const std::string& addr, uint16_t port,
                    std::vector<uint8_t> body) {
    body_ = std::move(body);
    base::Error err;
    RunIn(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        err = base::ErrnoError("socket", errno);
        return;
      }
      listen_.reset(fd);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        err = base::ErrnoError("listen", errno);
      }
    });
    if (err) return err;
    accept_ = std::thread([this] { acceptLoop(); });
    return base::Error();
  }

  void Stop() {
    if (!accept_.joinable()) return;
    ::shutdown(listen_.get(), SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void acceptLoop() {
    while (true) {
      int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      conns_.insert(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, n);
    }
    if (req.rfind("GET ", 0) == 0) {
      std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nContent-Type: application/octet-stream\r\n\r\n";
      bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == ssize_t(head.size());
      size_t off = 0;
      while (ok && off < body_.size()) {
        ssize_t n = ::send(fd, body_.data() + off, body_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
    }
    std::lock_guard lock(mu_);
    conns_.erase(fd);
    ::close(fd);
  }

  std::vector<uint8_t> body_;
  base::UniqueFd listen_;
  std::thread accept_;
  std::mutex mu_;
  std::set<int> conns_;              // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

// Records the destinations of the IP packets a namespace sends out of one link, from Start to
// Stop: the proof that nothing leaves around a tunnel.
class Capture {
 public:
  ~Capture() { Stop(); }

  base::Error Start(const std::string& ns, const std::string& link) {
    base::Error err;
    RunIn(ns, [&] {
      // Protocol 0 receives nothing until bind names the link and the protocol: a socket opened
      // for every protocol would queue packets of every interface (the tunnel's too) meanwhile.
      int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        err = base::ErrnoError("packet socket", errno);
        return;
      }
      fd_.reset(fd);
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = static_cast<int>(::if_nametoindex(link.c_str()));
      ifindex_ = sll.sll_ifindex;
      if (sll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        err = base::ErrnoError("bind packet socket to " + link, errno);
      }
    });
    if (err) return err;
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return base::Error();
  }

  // Stops capturing; the destinations of the outgoing IPv4 and IPv6 packets seen (link-local
  // and multicast IPv6 left out: neighbour discovery is not traffic).
  std::vector<base::Addr> Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    std::lock_guard lock(mu_);
    return {seen_.begin(), seen_.end()};
  }

  // The first packets seen ("src > dst protocol P length N"), to explain a failure.
  std::string Packets() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& p : packets_) out += p + "\n";
    return out;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || from.sll_pkttype != PACKET_OUTGOING || from.sll_ifindex != ifindex_) continue;
      base::Addr src, dst;
      if (!packet::Addrs(std::span<const uint8_t>(buf.data(), n), src, dst)) continue;
      if (dst.Is6() && (dst.IsLinkLocalUnicast() || dst.IsMulticast())) continue;
      std::lock_guard lock(mu_);
      seen_.insert(dst);
      if (packets_.size() < 100) {
        uint8_t proto = src.Is4() ? buf[9] : buf[6];
        packets_.push_back(src.String() + " > " + dst.String() + " protocol " +
                           std::to_string(proto) + " length " + std::to_string(n));
      }
    }
  }

  base::UniqueFd fd_;
  int ifindex_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<base::Addr> seen_;  // guarded by mu_
  std::vector<std::string> packets_;  // guarded by mu_: the first hundred, for failure messages
};

}  // namespace skiffgate::e2e
