// Whole tunnels on Linux: an engine built by the desktop host's NewEngine from a configuration
// file runs in a client namespace, the test server forwards its packets to a TUN device in the
// server namespace, and a web host behind the server answers pings and serves a download.
// Per transport: the device, addresses and routes in the kernel, ping and a verified download,
// the server restarted mid-transfer (the engine reconnects, nothing leaves around the tunnel
// meanwhile) and the teardown. Then a server that moved, and credentials that are refused.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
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
using ::testing::Not;

constexpr uint16_t kWebPort = 8080;
constexpr size_t kBodySize = 4 << 20;
// Read before the server is restarted: the rest of the body stays in flight or unsent.
constexpr size_t kBeforeRestart = 256 << 10;

std::string WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

std::string SHA256(std::span<const uint8_t> data) {
  uint8_t out[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : out) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// An engine running on a thread of its own inside the client namespace.
struct RunningEngine {
  std::unique_ptr<engine::Engine> engine;
  std::shared_ptr<base::log::MemoryHandler> logs = std::make_shared<base::log::MemoryHandler>();
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done{false};
  base::Error result;

  // Stops the engine; when the test failed, its log goes to the test's log.
  ~RunningEngine() {
    Stop();
    if (engine && ::testing::Test::HasFailure()) std::cerr << "--- engine log:\n" << Log();
  }

  // Cancels the engine and waits for Run to return.
  void Stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }

  engine::State State() const { return engine->Status().State; }
  bool WaitState(engine::State s, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return Eventually([&] { return State() == s; }, timeout);
  }
  std::string Log() const {
    std::string out;
    for (const auto& l : logs->Lines()) out += l + "\n";
    return out;
  }
};

class Tunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::mt19937_64 rng(42);
    body_ = new std::vector<uint8_t>(kBodySize);
    for (auto& b : *body_) b = static_cast<uint8_t>(rng());
    auto cert = testserver::GenerateCertificate({Topology::kServerAddr, Topology::kServerAddr2});
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    cert_ = new testserver::Certificate(*cert);
  }
  static void TearDownTestSuite() {
    delete body_;
    delete cert_;
  }

  void SetUp() override {
    SKIFF_REQUIRE_NETNS();
    topo_ = std::make_unique<Topology>("tun");
    ASSERT_TRUE(topo_->ok());
    char tmpl[] = "/tmp/skiffgate-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    certFile_ = WriteFile(dir_ + "/server.pem", cert_->cert_pem);
    keyFile_ = WriteFile(dir_ + "/server.key", cert_->key_pem);
    passwordFile_ = WriteFile(dir_ + "/password", "secret\n");
    ASSERT_FALSE(web_.Start(topo_->web(), Topology::kWebAddr, kWebPort, *body_));
  }

  void TearDown() override {
    web_.Stop();
    if (!dir_.empty()) Sh("rm -rf " + dir_);
  }

  // Starts a test server in the server namespace on addr:4433, forwarding to skfwd0 unless
  // extra says otherwise, and waits until it listens on TCP and UDP.
  void StartServer(Process& p, const std::string& addr, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {SKIFF_TESTSERVER_BIN, "-listen", addr + ":4433",
                                     "-cert", certFile_, "-key", keyFile_,
                                     "-user", "alice", "-password-file", passwordFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_FALSE(p.Start(topo_->server(), argv,
                         dir_ + "/server-" + addr + "-" + std::to_string(++starts_) + ".log"));
    // The UDP side starts after the TCP listener: once it logs, both listen.
    ASSERT_TRUE(p.WaitLog("transport=h3")) << p.Log();
  }

  // A configuration file for the tunnel; NewEngine builds the engine from what conf::Load reads.
  std::string Config(const std::string& transport, const std::string& url,
                     const std::string& password = "secret") {
    return WriteFile(dir_ + "/e2e.conf",
                     "[Interface]\n"
                     "DNS = off\n"
                     "\n"
                     "[Server]\n"
                     "URL = " + url + "\n"
                     "Client = alice\n"
                     "Password = " + password + "\n"
                     "Transport = " + transport + "\n"
                     "CA = " + certFile_ + "\n");
  }

  void StartEngine(RunningEngine& r, const std::string& confPath) {
    auto cfg = conf::Load(confPath);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    auto e = desktop::NewEngine(*cfg, "", true, base::log::Logger(r.logs));
    ASSERT_TRUE(e.ok()) << e.error().text();
    r.engine = std::move(*e);
    // Short backoffs keep the reconnections quick.
    r.engine->MinBackoff = std::chrono::milliseconds(100);
    r.engine->MaxBackoff = std::chrono::milliseconds(400);
    std::tie(r.ctx, r.cancel) = base::WithCancel(base::Background());
    r.thread = std::thread([this, &r] {
      if (base::Error err = EnterNetns(topo_->client())) {
        r.result = err;
      } else {
        r.result = r.engine->Run(r.ctx);
      }
      r.done = true;
    });
  }

  // `ip <args>` in the client namespace.
  std::string InClient(const std::string& args, int* status = nullptr) {
    return topo_->Ip(topo_->client(), args, status);
  }
  // True when an echo request to addr is answered: up to three are sent, as a real first
  // packet may be lost while the hosts on the way resolve their neighbours.
  bool Ping(const char* addr = Topology::kWebAddr) {
    int st = 0;
    topo_->Exec(topo_->client(), std::string("ping -n -c 3 -i 0.2 -W 2 ") + addr, &st);
    return st == 0;
  }

  // After Run returned: no device, and no route through it or to the server.
  void ExpectTornDown() {
    int st = 0;
    InClient("link show utun0", &st);
    EXPECT_NE(st, 0) << "the device outlived Run";
    EXPECT_THAT(InClient("route show table all"), Not(HasSubstr("utun")));
    EXPECT_THAT(InClient("-6 route show table all"), Not(HasSubstr("utun")));
    EXPECT_EQ(InClient(std::string("route show ") + Topology::kServerAddr), "");
  }

  // Connects to the web host from the client namespace and sends the request.
  base::UniqueFd Download() {
    base::UniqueFd fd;
    RunIn(topo_->client(), [&] {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (s < 0) return;
      fd.reset(s);
      timeval tv{30, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kWebPort);
      ::inet_pton(AF_INET, Topology::kWebAddr, &sa.sin_addr);
      if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ADD_FAILURE() << "connecting to the web host: " << std::strerror(errno);
        fd.reset();
        return;
      }
      const char req[] = "GET /body HTTP/1.0\r\nHost: web\r\n\r\n";
      ::send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    });
    return fd;
  }

  // Reads until `want` bytes of body have arrived (or the peer ends); the head is dropped.
  static void ReadBody(int fd, std::vector<uint8_t>& got, size_t want, std::string& head) {
    std::vector<uint8_t> buf(65536);
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      size_t off = 0;
      if (head.find("\r\n\r\n") == std::string::npos) {
        for (; off < size_t(n) && head.find("\r\n\r\n") == std::string::npos; off++) {
          head.push_back(static_cast<char>(buf[off]));
        }
      }
      got.insert(got.end(), buf.begin() + off, buf.begin() + n);
    }
  }

  static std::vector<uint8_t>* body_;
  static testserver::Certificate* cert_;
  std::unique_ptr<Topology> topo_;
  WebServer web_;
  std::string dir_, certFile_, keyFile_, passwordFile_;
  int starts_ = 0;
};

std::vector<uint8_t>* Tunnel::body_ = nullptr;
testserver::Certificate* Tunnel::cert_ = nullptr;

class Transports : public Tunnel, public ::testing::WithParamInterface<std::string> {};

TEST_P(Transports, CarriesTrafficSurvivesARestartAndTearsDown) {
  const std::string server = std::string(Topology::kServerAddr);
  Process srv;
  ASSERT_NO_FATAL_FAILURE(StartServer(srv, server, {"-forward", "skfwd0"}));
  RunningEngine r;
  ASSERT_NO_FATAL_FAILURE(StartEngine(r, Config(GetParam(), "https://" + server + ":4433")));
  ASSERT_TRUE(r.WaitState(engine::State::kConnected)) << engine::String(r.State());

  engine::Status st = r.engine->Status();
  EXPECT_EQ(st.Device, "utun0");
  EXPECT_EQ(st.Interface, Topology::kClientLink);
  EXPECT_EQ(st.Server.String(), server + ":4433");
  if (GetParam() != "auto") {
    EXPECT_EQ(st.Transport, GetParam());
  }
  EXPECT_THAT(st.Transport, ::testing::AnyOf("h1", "h2", "h3"));

  // The device, its addresses and the full tunnel's routes are in the kernel; the server stays
  // reachable through the physical link by its host route.
  EXPECT_THAT(InClient("-o addr show dev utun0"), HasSubstr("inet 10.88.0.2"));
  std::string routes = InClient("route show dev utun0");
  EXPECT_THAT(routes, HasSubstr("0.0.0.0/1"));
  EXPECT_THAT(routes, HasSubstr("128.0.0.0/1"));
  EXPECT_THAT(InClient("-6 route show dev utun0"), HasSubstr("8000::/1"));
  EXPECT_THAT(InClient("route show " + server), HasSubstr("via 10.201.1.1 dev phys0"));
  EXPECT_THAT(InClient("route get " + server), HasSubstr("dev phys0"));
  EXPECT_THAT(InClient(std::string("route get ") + Topology::kWebAddr), HasSubstr("dev utun0"));

  EXPECT_TRUE(Ping());
  EXPECT_TRUE(Ping(Topology::kWebAddr6));

  // A download, interrupted by a restart of the server.
  base::UniqueFd fd = Download();
  ASSERT_TRUE(fd);
  std::vector<uint8_t> got;
  std::string head;
  ReadBody(fd.get(), got, kBeforeRestart, head);
  ASSERT_GE(got.size(), kBeforeRestart) << "the download stalled before the restart";
  EXPECT_THAT(head, HasSubstr("200 OK"));

  Capture cap;
  ASSERT_FALSE(cap.Start(topo_->client(), Topology::kClientLink));
  uint64_t disconnected = r.engine->Stats().Drops.Disconnected;
  srv.Stop();
  ASSERT_TRUE(r.WaitState(engine::State::kReconnecting));
  // While the tunnel is down the device and its routes stay, and its packets are dropped.
  EXPECT_THAT(InClient("route show dev utun0"), HasSubstr("0.0.0.0/1"));
  EXPECT_FALSE(Ping());
  EXPECT_GT(r.engine->Stats().Drops.Disconnected, disconnected);

  ASSERT_NO_FATAL_FAILURE(StartServer(srv, server, {"-forward", "skfwd0"}));
  ASSERT_TRUE(r.WaitState(engine::State::kConnected)) << r.engine->Status().LastError;
  // Nothing but the tunnel's own connection to the server left through the physical link.
  std::vector<base::Addr> sent = cap.Stop();
  // The capture works: it saw the reconnections.
  EXPECT_THAT(sent, ::testing::Contains(base::MustParseAddr(server)));
  for (const auto& dst : sent) {
    EXPECT_EQ(dst.String(), server) << "leaked around the tunnel; sent on the link:\n" << cap.Packets();
  }
  EXPECT_EQ(r.engine->Status().Device, "utun0");

  ReadBody(fd.get(), got, kBodySize, head);
  ASSERT_EQ(got.size(), kBodySize) << "the download did not resume";
  EXPECT_EQ(SHA256(got), SHA256(*body_));
  fd.reset();
  EXPECT_TRUE(Ping());
  engine::Stats stats = r.engine->Stats();
  EXPECT_GT(stats.RxBytes, kBodySize);
  EXPECT_GT(stats.TxPackets, 0u);

  r.Stop();
  EXPECT_FALSE(r.result) << r.result.text();
  EXPECT_EQ(r.State(), engine::State::kStopped);
  ExpectTornDown();
}

INSTANTIATE_TEST_SUITE_P(E2E, Transports, ::testing::Values("h1", "h2", "h3", "auto"),
                         [](const auto& info) { return info.param; });

TEST_F(Tunnel, FollowsTheServerWhenTheNetworkMoved) {
  const std::string target = std::string("https://") + Topology::kServerAddr + ":4433";
  Process srv, old;
  ASSERT_NO_FATAL_FAILURE(StartServer(srv, Topology::kServerAddr, {"-forward", "skfwd0"}));
  ASSERT_NO_FATAL_FAILURE(StartServer(old, Topology::kServerAddr2, {"-moved", target}));
  RunningEngine r;
  ASSERT_NO_FATAL_FAILURE(
      StartEngine(r, Config("h2", std::string("https://") + Topology::kServerAddr2 + ":4433")));
  ASSERT_TRUE(r.WaitState(engine::State::kConnected)) << r.engine->Status().LastError;
  engine::Status st = r.engine->Status();
  EXPECT_EQ(st.MovedTo, target);
  EXPECT_EQ(st.Server.String(), std::string(Topology::kServerAddr) + ":4433");
  EXPECT_EQ(r.engine->Dialer->Server, target);
  EXPECT_TRUE(Ping());
  r.Stop();
  EXPECT_FALSE(r.result) << r.result.text();
  ExpectTornDown();
}

TEST_F(Tunnel, WrongCredentialsEndRefused) {
  Process srv;
  ASSERT_NO_FATAL_FAILURE(StartServer(srv, Topology::kServerAddr, {"-forward", "skfwd0"}));
  RunningEngine r;
  ASSERT_NO_FATAL_FAILURE(StartEngine(
      r, Config("h2", std::string("https://") + Topology::kServerAddr + ":4433", "wrong")));
  ASSERT_TRUE(Eventually([&] { return r.done.load(); }, std::chrono::seconds(20)));
  r.Stop();
  ASSERT_TRUE(r.result);
  EXPECT_THAT(r.result.text(), HasSubstr("wrong credentials"));
  EXPECT_EQ(r.State(), engine::State::kRefused);
  EXPECT_EQ(r.engine->Status().LastError, r.result.text());
  // Three attempts, each answered 401: two waits in between, then the end. The device never
  // came up.
  size_t waits = 0;
  for (const auto& rec : r.logs->Records()) waits += rec.message == "disconnected; reconnecting";
  EXPECT_EQ(waits, 2u);
  EXPECT_THAT(r.Log(), Not(HasSubstr("device up")));
  ExpectTornDown();
}

}  // namespace
}  // namespace skiffgate::e2e
