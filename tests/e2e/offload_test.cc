// Bulk transfers through whole tunnels with the TUN devices' kernel offloads on and forced off:
// per transport, 64 MiB downloaded from the web host behind the server and 64 MiB uploaded to
// it, each compared by SHA-256. The client's device (in this process) and the test server's
// forwarding device (a subprocess) both read SKIFFGATE_TUN_OFFLOAD when they open, so split
// super-packets and coalesced writes are on the path both ways, on both ends.
//
// 64 MiB rather than more keeps the six tunnels within the test command's time on a small
// machine; the transfer rates are printed, not judged (speed belongs to bench/).

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "conf/conf.h"
#include "desktop/desktop.h"
#include "engine/engine.h"
#include "testserver/tls.h"
#include "tests/e2e/e2e_fixture.h"

namespace skiffgate::e2e {
namespace {

using ::testing::HasSubstr;

constexpr uint16_t kDownPort = 8080;
constexpr uint16_t kUpPort = 8081;
constexpr size_t kBulk = 64 << 20;

std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string Hex(const uint8_t* d, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// SHA-256 over bytes arriving in pieces.
class Hasher {
 public:
  Hasher() { gnutls_hash_init(&h_, GNUTLS_DIG_SHA256); }
  ~Hasher() {
    if (h_) gnutls_hash_deinit(h_, nullptr);
  }
  void Add(const uint8_t* p, size_t n) { gnutls_hash(h_, p, n); }
  std::string Done() {
    uint8_t out[32];
    gnutls_hash_deinit(h_, out);
    h_ = nullptr;
    return Hex(out, sizeof out);
  }

 private:
  gnutls_hash_hd_t h_ = nullptr;
};

std::string SHA256(std::span<const uint8_t> data) {
  uint8_t out[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out);
  return Hex(out, sizeof out);
}

// In the web namespace: takes one upload per connection until the sender shuts its side, and
// answers with the SHA-256 of what arrived.
class HashSink {
 public:
  ~HashSink() { Stop(); }
  base::Error Start(const std::string& ns, const std::string& addr, uint16_t port) {
    base::Error err;
    RunIn(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      listen_.reset(fd);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
        err = base::ErrnoError("listen", errno);
      }
    });
    if (err) return err;
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        base::UniqueFd conn(c);
        timeval tv{60, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Hasher h;
        std::vector<uint8_t> buf(256 << 10);
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          h.Add(buf.data(), static_cast<size_t>(n));
        }
        std::string sum = h.Done();
        ::send(c, sum.data(), sum.size(), MSG_NOSIGNAL);
      }
    });
    return base::Error();
  }
  void Stop() {
    if (!t_.joinable()) return;
    ::shutdown(listen_.get(), SHUT_RDWR);
    t_.join();
  }

 private:
  base::UniqueFd listen_;
  std::thread t_;
};

struct Case {
  std::string transport;
  bool offload;
};

class Offload : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    std::mt19937_64 rng(7);
    body_ = new std::vector<uint8_t>(kBulk);
    for (auto& b : *body_) b = static_cast<uint8_t>(rng());
    sum_ = new std::string(SHA256(*body_));
    auto cert = testserver::GenerateCertificate({Topology::kServerAddr});
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    cert_ = new testserver::Certificate(*cert);
  }
  static void TearDownTestSuite() {
    delete body_;
    delete sum_;
    delete cert_;
  }

  void SetUp() override {
    SKIFF_REQUIRE_NETNS();
    // Read by the device of this process and by the server started below, both when they open.
    ::setenv("SKIFFGATE_TUN_OFFLOAD", GetParam().offload ? "on" : "off", 1);
    topo_ = std::make_unique<Topology>("off");
    ASSERT_TRUE(topo_->ok());
    char tmpl[] = "/tmp/skiffgate-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(web_.Start(topo_->web(), Topology::kWebAddr, kDownPort, *body_));
    ASSERT_FALSE(sink_.Start(topo_->web(), Topology::kWebAddr, kUpPort));
  }

  void TearDown() override {
    if (cancel_) cancel_();
    if (engineThread_.joinable()) engineThread_.join();
    if (engine_ && HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << l << "\n";
    }
    web_.Stop();
    sink_.Stop();
    ::unsetenv("SKIFFGATE_TUN_OFFLOAD");
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // The server forwarding to skfwd0 and the engine, connected over the case's transport.
  void Connect(Process& srv) {
    const std::string server = Topology::kServerAddr;
    const std::string cert = WriteFile(dir_ + "/server.pem", cert_->cert_pem);
    const std::string key = WriteFile(dir_ + "/server.key", cert_->key_pem);
    const std::string pw = WriteFile(dir_ + "/password", "secret\n");
    const std::vector<std::string> argv = {
        SKIFF_TESTSERVER_BIN, "-listen", server + ":4433", "-cert", cert, "-key", key, "-user",
        "alice", "-password-file", pw, "-forward", "skfwd0"};
    ASSERT_FALSE(srv.Start(topo_->server(), argv, dir_ + "/server.log"));
    ASSERT_TRUE(srv.WaitLog("transport=h3")) << srv.Log();
    const std::string conf = WriteFile(dir_ + "/e2e.conf",
                                       "[Interface]\nDNS = off\n\n[Server]\nURL = https://" +
                                           server + ":4433\nClient = alice\nPassword = secret\n"
                                           "Transport = " + GetParam().transport + "\nCA = " +
                                           cert + "\n");
    auto cfg = conf::Load(conf);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    auto e = desktop::NewEngine(*cfg, "", true, base::log::Logger(logs_));
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine_ = std::move(*e);
    base::Context ctx;
    std::tie(ctx, cancel_) = base::WithCancel(base::Background());
    engineThread_ = std::thread([this, ctx] {
      if (EnterNetns(topo_->client())) return;
      (void)engine_->Run(ctx);
    });
    ASSERT_TRUE(Eventually([&] { return engine_->Status().State == engine::State::kConnected; },
                           std::chrono::seconds(20)))
        << engine_->Status().LastError;
  }

  // A connection from the client namespace to the web host.
  base::UniqueFd Dial(uint16_t port) {
    base::UniqueFd fd;
    RunIn(topo_->client(), [&] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      fd.reset(s);
      timeval tv{60, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, Topology::kWebAddr, &sa.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "connecting to the web host: " << std::strerror(errno);
        fd.reset();
      }
    });
    return fd;
  }

  static std::vector<uint8_t>* body_;
  static std::string* sum_;
  static testserver::Certificate* cert_;
  std::unique_ptr<Topology> topo_;
  WebServer web_;
  HashSink sink_;
  std::string dir_;
  std::shared_ptr<base::log::MemoryHandler> logs_ = std::make_shared<base::log::MemoryHandler>();
  std::unique_ptr<engine::Engine> engine_;
  base::CancelFunc cancel_;
  std::thread engineThread_;
};

std::vector<uint8_t>* Offload::body_ = nullptr;
std::string* Offload::sum_ = nullptr;
testserver::Certificate* Offload::cert_ = nullptr;

// Whether the kernel does TCP segmentation for a device of the client namespace: the client's
// device asked for it (or did not).
bool ClientTSO(const std::string& ns, const std::string& dev) {
  bool on = false;
  RunIn(ns, [&] {
    base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ethtool_value v{ETHTOOL_GTSO, 0};
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    EXPECT_EQ(::ioctl(s.get(), SIOCETHTOOL, &ifr), 0) << std::strerror(errno);
    on = v.data != 0;
  });
  return on;
}

double MiBps(size_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

TEST_P(Offload, BulkBothWaysKeepsEveryByte) {
  Process srv;
  ASSERT_NO_FATAL_FAILURE(Connect(srv));
  EXPECT_THAT(srv.Log(), HasSubstr(GetParam().offload ? "offloads=csum+tso" : "offloads=off"));
  EXPECT_EQ(ClientTSO(topo_->client(), "utun0"), GetParam().offload);

  // Download: the web host's body, hashed as it arrives.
  auto start = std::chrono::steady_clock::now();
  {
    base::UniqueFd fd = Dial(kDownPort);
    ASSERT_TRUE(fd);
    const char req[] = "GET /body HTTP/1.0\r\nHost: web\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), req, sizeof req - 1, MSG_NOSIGNAL), ssize_t(sizeof req - 1));
    std::string head;
    Hasher h;
    size_t got = 0;
    std::vector<uint8_t> buf(256 << 10);
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      size_t off = 0;
      while (off < size_t(n) && head.find("\r\n\r\n") == std::string::npos) {
        head.push_back(static_cast<char>(buf[off++]));
      }
      h.Add(buf.data() + off, size_t(n) - off);
      got += size_t(n) - off;
    }
    EXPECT_THAT(head, HasSubstr("200 OK"));
    ASSERT_EQ(got, kBulk) << "the download ended early";
    EXPECT_EQ(h.Done(), *sum_);
  }
  const double down = MiBps(kBulk, std::chrono::steady_clock::now() - start);

  // Upload: the body sent to the sink, which answers with the hash of what it received.
  start = std::chrono::steady_clock::now();
  {
    base::UniqueFd fd = Dial(kUpPort);
    ASSERT_TRUE(fd);
    for (size_t off = 0; off < kBulk;) {
      ssize_t n = ::send(fd.get(), body_->data() + off, std::min<size_t>(kBulk - off, 1 << 20),
                         MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "the upload stalled at " << off;
      off += size_t(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    char sum[64];
    size_t have = 0;
    while (have < sizeof sum) {
      ssize_t n = ::recv(fd.get(), sum + have, sizeof sum - have, 0);
      if (n <= 0) break;
      have += size_t(n);
    }
    EXPECT_EQ(std::string(sum, have), *sum_);
  }
  const double up = MiBps(kBulk, std::chrono::steady_clock::now() - start);
  std::cout << "[ rate ] " << GetParam().transport
            << (GetParam().offload ? " offloads on" : " offloads off") << ": down "
            << static_cast<int>(down) << " MiB/s, up " << static_cast<int>(up) << " MiB/s\n";
  engine::Stats st = engine_->Stats();
  EXPECT_GT(st.RxBytes, kBulk);
  EXPECT_GT(st.TxBytes, kBulk);
  EXPECT_EQ(st.Drops.Malformed, 0u);
}

INSTANTIATE_TEST_SUITE_P(E2E, Offload,
                         ::testing::Values(Case{"h1", true}, Case{"h1", false}, Case{"h2", true},
                                           Case{"h2", false}, Case{"h3", true}, Case{"h3", false}),
                         [](const auto& info) {
                           return info.param.transport + (info.param.offload ? "_on" : "_off");
                         });

}  // namespace
}  // namespace skiffgate::e2e
