#pragma once
// The network of the direct-stack benchmarks and the soak, made once per process:
//
//   this process's namespace                                   skf-directbench-<pid>-out
//     dtun0 (TUN) 10.77.0.2/32, route 192.0.2.0/24 into it
//       └─ pump: device → NIC::InjectBatch, stack → device
//     phys0 10.77.1.1/24, default via 10.77.1.2  ------------  eth0 10.77.1.2/24
//                                                              lo 192.0.2.10/32
//
// A client socket of this process to 192.0.2.10 enters dtun0, is terminated by the direct stack
// and re-dialled through phys0 (SO_BINDTODEVICE) to the outside namespace, as the engine's
// userspace mode does; a socket to 10.77.1.2 takes the kernel's own path between the same two
// namespaces. The outside namespace's servers run on threads of this process: a sink that
// discards (throughput), one that sends a seeded stream (the soak checks every byte), one that
// checks every byte of a seeded stream it is sent (the soak's uploads), one that accepts and
// closes (set-up rate), and a UDP echo (soak).
//
// Needs root: the process moves into a namespace of its own and makes the outside one.

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/netip.h"
#include "base/unique_fd.h"
#include "direct/direct.h"
#include "ifconfig/ifconfig.h"
#include "tun/tun.h"

namespace skiffgate::bench {

inline constexpr const char* kDirectDst = "192.0.2.10";
inline constexpr const char* kKernelDst = "10.77.1.2";
inline constexpr uint16_t kSinkPort = 5001;
inline constexpr uint16_t kSourcePort = 5002;
inline constexpr uint16_t kClosePort = 5003;
inline constexpr uint16_t kEchoPort = 5004;  // UDP
inline constexpr uint16_t kVerifyPort = 5005;

inline int sh(const std::string& cmd) {
  std::string c = cmd + " >/dev/null 2>&1";
  return std::system(c.c_str());
}

inline base::UniqueFd listenOn(const char* addr, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return {};
  }
  return fd;
}

// A connected TCP socket of this namespace to addr:port, or an invalid one.
inline base::UniqueFd dialTCP(const char* addr, uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// The bytes of the seeded stream: the same function on both ends, so any byte can be checked
// without keeping the stream.
inline uint8_t streamByte(uint64_t seed, uint64_t i) {
  uint64_t x = (i >> 3) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint8_t>(x >> (8 * (i & 7)));
}

class DirectEnv {
 public:
  // Packets lost on the device side, in each direction, per 100000 (the soak sets it; a TUN
  // device under load drops packets the same way).
  static inline std::atomic<uint32_t> lossPer100k{0};
  // With it, the loss hits each packet as the device hands it over, a super-packet whole, as the
  // veth's nftables rule drops the kernel's super-packets whole; without it each segment of a
  // super-packet has its own fate.
  static inline std::atomic<bool> lossWhole{false};

  // The environment of this process, made on first use; check error() before using it.
  static DirectEnv& Get() {
    static DirectEnv* env = new DirectEnv();
    return *env;
  }

  const std::string& error() const { return err_; }

  // Drops one in a hundred IP packets arriving at each end of the veth (the kernel's path and
  // the direct stack's outside leg), with nftables in both namespaces; off removes the rules. An
  // error text when nft is missing or refuses. On arrival, not on the way out: a packet dropped
  // by the sender's own output hook fails its send, and TCP, told at once, sends it again as if
  // nothing had been lost (the kernel's path then lost no data at all, and most of what it sent
  // twice came back as duplicate SACKs).
  std::string setVethLoss(bool on) {
    const std::string ns = "ip netns exec " + outside_ + " ";
    if (!on) {
      sh("nft delete table inet skfloss");
      sh(ns + "nft delete table inet skfloss");
      return "";
    }
    for (const auto& [prefix, dev] : {std::pair{std::string(), "phys0"}, {ns, "eth0"}}) {
      if (sh(prefix + "nft add table inet skfloss") ||
          sh(prefix +
             "nft 'add chain inet skfloss in { type filter hook prerouting priority 0; }'") ||
          sh(prefix + "nft add rule inet skfloss in iifname " + dev +
             " numgen random mod 100 0 drop")) {
        setVethLoss(false);
        return "nft cannot drop packets on the veth (is nftables installed?)";
      }
    }
    return "";
  }
  direct::Stack& stack() { return *stack_; }

  // Process CPU time (all threads, user and system) in seconds.
  static double cpuSeconds() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
  }

 private:
  // The outside namespace outlives nothing: it goes when the process exits, and one left by a
  // process that was killed goes when the next one starts.
  static std::string& outsideName() {
    static std::string* name = new std::string();
    return *name;
  }
  static void removeOutside() {
    if (!outsideName().empty()) sh("ip netns del " + outsideName());
  }
  static void sweep() {
    DIR* d = ::opendir("/run/netns");
    if (d == nullptr) return;
    const std::string prefix = "skf-directbench-";
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind(prefix, 0) != 0) continue;
      int pid = std::atoi(name.c_str() + prefix.size());
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        sh("ip netns pids " + name + " | xargs -r kill -9");
        sh("ip netns del " + name);
      }
    }
    ::closedir(d);
  }

  static bool lost() {
    const uint32_t loss = lossPer100k.load(std::memory_order_relaxed);
    if (loss == 0) return false;
    thread_local std::minstd_rand rng(std::random_device{}());
    return rng() % 100000 < loss;
  }

  DirectEnv() {
    if (::geteuid() != 0) {
      err_ = "needs root for network namespaces";
      return;
    }
    // The whole process moves: every thread started afterwards lives here too.
    if (::unshare(CLONE_NEWNET) != 0) {
      err_ = "unshare(CLONE_NEWNET) failed";
      return;
    }
    sweep();
    outside_ = "skf-directbench-" + std::to_string(::getpid()) + "-out";
    const std::string ns = "ip netns exec " + outside_ + " ";
    if (sh("ip link set lo up") || sh("ip netns add " + outside_)) {
      err_ = "making the outside namespace failed";
      return;
    }
    outsideName() = outside_;
    std::atexit(removeOutside);
    if (sh("ip link add phys0 type veth peer name eth0 netns " + outside_) ||
        sh("ip addr add 10.77.1.1/24 dev phys0") || sh("ip link set phys0 up") ||
        sh("ip route add default via 10.77.1.2 dev phys0") || sh(ns + "ip link set lo up") ||
        sh(ns + "ip addr add 10.77.1.2/24 dev eth0") || sh(ns + "ip link set eth0 up") ||
        sh(ns + "ip addr add 192.0.2.10/32 dev lo")) {
      err_ = "building the namespaces failed";
      return;
    }
    auto opened = tun::OpenDevice("dtun0", 1);
    if (!opened.ok()) {
      err_ = opened.error().text();
      return;
    }
    dev_ = opened->device;
    base::Error e = ifconfig::SetMTU("dtun0", 1500);
    if (!e) e = ifconfig::AddAddr("dtun0", base::MustParsePrefix("10.77.0.2/32"));
    if (!e) e = ifconfig::SetUp("dtun0");
    if (!e) e = ifconfig::AddRoute("dtun0", base::MustParsePrefix("192.0.2.0/24"));
    if (e) {
      err_ = e.text();
      return;
    }
    startOutside();
    if (!err_.empty()) return;

    stack_ = std::make_shared<direct::Stack>();
    tun::DevicePtr dev = dev_;
    auto nic = stack_->Attach(
        {base::MustParseAddr("10.77.0.2")}, 1500,
        [dev](std::span<const uint8_t> p) {
          if (!lost()) (void)dev->Write(p);
        },
        dialPhysical, [dev](base::TimePoint until) { dev->ExpectPackets(until); });
    if (!nic.ok()) {
      err_ = nic.error().text();
      return;
    }
    nic_ = *nic;
    // The engine's own read loop: batches where the device offers them, the kernel's TCP
    // super-packets whole as the engine hands them to the direct stack (which takes its TUN's
    // TCP checksums as right, as the engine's direct NIC does), other offloads split into
    // packets. Device-side loss hits each segment alike: a super-packet none of whose segments
    // is lost goes whole; one that loses some is cut, and exactly those are dropped, as if the
    // device had lost them one by one and coalesced the rest. SKIFF_DIRECT_BENCH_CUT=1 cuts
    // every super-packet (the read loop of the engine's tunnel path). With lossWhole, a
    // super-packet goes whole and is lost whole, like any other packet.
    pump_ = std::thread([this] {
      const bool cut = std::getenv("SKIFF_DIRECT_BENCH_CUT") != nullptr;
      std::vector<std::span<const uint8_t>> kept;
      // The fates of the segments of the super-packet being cut, decided when it was read.
      std::deque<bool> fates;
      (void)tun::ReadPacketBatches(
          *dev_, 0,
          [this, &kept, &fates](std::span<const std::span<uint8_t>> batch) {
            kept.clear();
            for (std::span<uint8_t> p : batch) {
              bool drop;
              if (lossWhole.load(std::memory_order_relaxed)) {
                drop = lost();
              } else if (p.size() > 1500) {
                drop = false;  // whole: its segments' fates were drawn already
              } else if (!fates.empty()) {
                drop = fates.front();
                fates.pop_front();
              } else {
                drop = lost();
              }
              if (!drop) kept.push_back(p);
            }
            nic_->InjectBatch(kept);
          },
          [] {},
          tun::WholeTCP{[cut, &fates](std::span<const uint8_t>, size_t segments) {
                          if (cut) return false;
                          if (lossPer100k.load(std::memory_order_relaxed) == 0 ||
                              lossWhole.load(std::memory_order_relaxed)) {
                            return true;
                          }
                          if (segments < 2) return false;  // one segment: its fate comes later
                          bool any = false;
                          for (size_t i = 0; i < segments; i++) {
                            fates.push_back(lost());
                            any = any || fates.back();
                          }
                          if (any) return false;
                          fates.resize(fates.size() - segments);
                          return true;
                        },
                        true});
    });
    pump_.detach();  // lives as long as the process
  }

  // The direct dial: a socket bound to phys0, as the desktop host's DirectDial gives.
  static base::Result<base::UniqueFd> dialPhysical(const base::Context&, std::string_view network,
                                                   std::string_view address) {
    auto ap = base::ParseAddrPort(address);
    if (!ap.ok()) return ap.error();
    const bool udp = network.starts_with("udp");
    const bool start = network == "tcp-start";
    base::UniqueFd fd(::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC |
                                             (start ? SOCK_NONBLOCK : 0),
                               0));
    if (!fd) return base::ErrnoError("socket", errno);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, "phys0", 6) != 0) {
      return base::ErrnoError("bind to phys0", errno);
    }
    // The handshake's last ACK waits for the stack, as the engine's dials do.
    if (start) base::SetQuickAck(fd.get(), false);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ap->port());
    auto b = ap->addr().Unmap().As4();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
        !(start && errno == EINPROGRESS)) {
      return base::ErrnoError("connect", errno);
    }
    return fd;
  }

  // The servers of the outside namespace, on threads that enter it first.
  void startOutside() {
    std::string err;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + outside_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        err = "entering the outside namespace failed";
        return;
      }
      ::close(fd);
      for (const char* addr : {kDirectDst, kKernelDst}) {
        listeners_.push_back({listenOn(addr, kSinkPort), 0});
        listeners_.push_back({listenOn(addr, kSourcePort), 1});
        listeners_.push_back({listenOn(addr, kClosePort), 2});
        listeners_.push_back({listenOn(addr, kVerifyPort), 3});
      }
      for (auto& l : listeners_) {
        if (!l.fd) err = "listening in the outside namespace failed";
      }
      udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kEchoPort);
      ::inet_pton(AF_INET, kDirectDst, &sa.sin_addr);
      if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = "binding the UDP echo failed";
      }
    });
    t.join();
    err_ = err;
    if (!err_.empty()) return;
    for (auto& l : listeners_) {
      int lfd = l.fd.get();
      int kind = l.kind;
      std::thread([lfd, kind] { acceptLoop(lfd, kind); }).detach();
    }
    std::thread([fd = udp_.get()] {
      std::vector<uint8_t> buf(65536);
      while (true) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return;
        }
        ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }).detach();
  }

  // kind 0: discard everything; 1: read an 8-byte seed and a 8-byte length, send that much of the
  // seeded stream; 2: close at once; 3: read a seed and a length, then that much of the seeded
  // stream, checking every byte, and answer one byte: 1 when all came right, 0 otherwise.
  static void acceptLoop(int lfd, int kind) {
    while (true) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
        return;
      }
      if (kind == 2) {
        ::close(c);
        continue;
      }
      std::thread([c, kind] {
        std::vector<uint8_t> buf(1 << 16);
        if (kind == 0) {
          while (::recv(c, buf.data(), buf.size(), 0) > 0) {
          }
        } else {
          uint8_t head[16];
          size_t got = 0;
          while (got < sizeof head) {
            ssize_t n = ::recv(c, head + got, sizeof head - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          uint64_t seed = 0, len = 0;
          std::memcpy(&seed, head, 8);
          std::memcpy(&len, head + 8, 8);
          if (kind == 3) {
            uint64_t off = 0;
            bool good = got == sizeof head;
            while (good && off < len) {
              ssize_t n = ::recv(c, buf.data(), std::min<uint64_t>(buf.size(), len - off), 0);
              if (n <= 0) break;
              for (ssize_t i = 0; i < n && good; i++) good = buf[i] == streamByte(seed, off + i);
              off += static_cast<uint64_t>(n);
            }
            const uint8_t verdict = good && off == len ? 1 : 0;
            (void)!::send(c, &verdict, 1, MSG_NOSIGNAL);
            ::close(c);
            return;
          }
          for (uint64_t off = 0; got == sizeof head && off < len;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), len - off));
            for (size_t i = 0; i < n; i++) buf[i] = streamByte(seed, off + i);
            ssize_t w = ::send(c, buf.data(), n, MSG_NOSIGNAL);
            if (w <= 0) break;
            off += static_cast<uint64_t>(w);
          }
        }
        ::close(c);
      }).detach();
    }
  }

  struct listener {
    base::UniqueFd fd;
    int kind;
  };

  std::string err_;
  std::string outside_;
  tun::DevicePtr dev_;
  std::shared_ptr<direct::Stack> stack_;
  std::shared_ptr<engine::DirectNIC> nic_;
  std::vector<listener> listeners_;
  base::UniqueFd udp_;
  std::thread pump_;
};

}  // namespace skiffgate::bench
