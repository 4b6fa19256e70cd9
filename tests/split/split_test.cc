// Split routing end to end, in both rule modes, with the rules «192.0.2.0/24, direct» and
// «all, proxy»: the engine and the desktop host in a client namespace, the test server forwarding
// the tunnel into its own namespace, and 192.0.2.10 reachable only through the client's
// physical side (split_fixture.h draws the network).
//
// Userspace mode: TCP (a large download, its digest checked), UDP and ping to 192.0.2.10 go to
// the direct stack and leave through the physical interface; the tunnel's own side still goes
// through the tunnel, and so does the offered DNS server although it lies in the direct range.
// Native mode: the kernel holds the tunnel's halves and one route 192.0.2.0/24 through the
// physical gateway (and one for the offered DNS server into the tunnel), the same traffic works
// without a packet reaching the direct stack, and turning native mode off takes the routes away.

#include <gmock/gmock.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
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
#include "direct/direct.h"
#include "engine/engine.h"
#include "rules/rules.h"
#include "testserver/tls.h"
#include "tests/split/split_fixture.h"

namespace skiffgate::split {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t kPort = 8080;
constexpr size_t kBodySize = 8 << 20;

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

std::shared_ptr<const rules::Set> Rules(std::string_view text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::make_shared<const rules::Set>(p->set) : nullptr;
}

// The network, the test server and the services are shared by the tests; each test runs an
// engine of its own.
class Split : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    // No system bus: the tunnel's DNS must not reach the machine's own resolver.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/skiffgate-split-bus", 1);
    std::mt19937_64 rng(7);
    body_ = new std::vector<uint8_t>(kBodySize);
    for (auto& b : *body_) b = static_cast<uint8_t>(rng());
    net_ = new Network("split");
    if (!net_->ok()) return;
    char tmpl[] = "/tmp/skiffgate-split-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    auto cert = testserver::GenerateCertificate({Network::kServerAddr});
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    cert_ = WriteFile(*dir_ + "/server.pem", cert->cert_pem);
    const std::string key = WriteFile(*dir_ + "/server.key", cert->key_pem);
    WriteFile(*dir_ + "/password", "secret\n");
    server_ = new Process();
    ASSERT_FALSE(server_->Start(
        net_->server(),
        {SKIFF_TESTSERVER_BIN, "-listen", std::string(Network::kServerAddr) + ":4433", "-cert",
         cert_, "-key", key, "-user", "alice", "-password-file", *dir_ + "/password",
         "-forward", "skfwd0", "-dns", std::string("nameserver=") + Network::kDirectDNS},
        *dir_ + "/server.log"));
    ASSERT_TRUE(server_->WaitLog("transport=h3")) << server_->Log();
    direct_ = new Services();
    inside_ = new Services();
    dns_ = new Services();
    ASSERT_FALSE(direct_->Start(net_->direct(), Network::kDirectAddr, kPort, body_, "direct"));
    ASSERT_FALSE(inside_->Start(net_->server(), Network::kInsideAddr, kPort, body_, "inside"));
    ASSERT_FALSE(dns_->Start(net_->server(), Network::kDirectDNS, kPort, body_, "tunnel"));
  }

  static void TearDownTestSuite() {
    for (Services* s : {direct_, inside_, dns_}) delete s;
    if (server_ != nullptr && ::testing::UnitTest::GetInstance()->Failed()) {
      std::cerr << "server log:\n" << server_->Log();
    }
    delete server_;
    delete net_;
    if (dir_ != nullptr) Sh("rm -rf " + *dir_);
    delete dir_;
    delete body_;
    direct_ = inside_ = dns_ = nullptr;
    server_ = nullptr;
    net_ = nullptr;
    dir_ = nullptr;
    body_ = nullptr;
  }

  void SetUp() override {
    SKIFF_REQUIRE_NETNS();
    ASSERT_NE(net_, nullptr);
    ASSERT_TRUE(net_->ok());
    ASSERT_NE(dns_, nullptr) << "the suite's set-up failed";
    direct_->ClearPeers();
    inside_->ClearPeers();
    dns_->ClearPeers();
  }

  void TearDown() override {
    StopEngine();
    if (HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << "engine: " << l << "\n";
    }
  }

  // Builds the engine from a configuration file as the daemon does, gives it the direct stack
  // and the rules, runs it inside the client namespace and waits until it is connected.
  void StartEngine(bool native) {
    const std::string conf = WriteFile(
        *dir_ + "/split.conf",
        "[Interface]\nDNS = off\n\n[Server]\nURL = https://" + std::string(Network::kServerAddr) +
            ":4433/\nClient = alice\nPassword = secret\nTransport = h2\nCA = " + cert_ + "\n");
    auto cfg = conf::Load(conf);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    auto e = desktop::NewEngine(*cfg, "", true, base::log::Logger(logs_));
    ASSERT_TRUE(e.ok()) << e.error().text();
    engine_ = std::move(*e);
    stack_->Logger = base::log::Logger(logs_);
    engine_->Direct = stack_;
    engine_->MinBackoff = std::chrono::milliseconds(100);
    engine_->MaxBackoff = std::chrono::milliseconds(400);
    ASSERT_FALSE(engine_->SetRules(Rules("192.0.2.0/24, direct\nall, proxy\n"), native));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    thread_ = std::thread([this] {
      if (base::Error err = EnterNetns(net_->client())) {
        result_ = err;
        return;
      }
      result_ = engine_->Run(ctx_);
    });
    ASSERT_TRUE(Eventually([&] { return engine_->Status().State == engine::State::kConnected; },
                           std::chrono::seconds(20)))
        << "state " << static_cast<int>(engine_->Status().State);
    // The routes follow the connection at once; the tunnel's halves mark the end.
    ASSERT_TRUE(Eventually([&] {
      return InClient("ip route show 128.0.0.0/1").find("utun0") != std::string::npos;
    })) << InClient("ip route show");
  }

  // The daemon changes the rules from a control connection's task. Here that task runs in the
  // client namespace, as the whole daemon would: the direct stack it may start dials from there.
  base::Error SetRules(bool native) {
    base::Error err;
    RunIn(net_->client(), [&] {
      err = engine_->SetRules(Rules("192.0.2.0/24, direct\nall, proxy\n"), native);
    });
    return err;
  }

  void StopEngine() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }

  std::string InClient(const std::string& cmd, int* status = nullptr) {
    return net_->Exec(net_->client(), cmd, status);
  }

  bool Ping(const std::string& addr) {
    int st = 0;
    InClient("ping -n -c 1 -W 3 " + addr, &st);
    return st == 0;
  }

  // A TCP connection to addr:port from the calling thread's namespace, with 15-second
  // timeouts; invalid (and the test failed) when it cannot connect.
  static base::UniqueFd Dial(const std::string& addr, uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{15, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ADD_FAILURE() << "connect " << addr << ": " << std::strerror(errno);
      return {};
    }
    return fd;
  }

  // Downloads from addr:kPort inside the client namespace: the number of bytes and their digest.
  std::pair<size_t, std::string> Download(const std::string& addr) {
    std::vector<uint8_t> got;
    RunIn(net_->client(), [&] {
      base::UniqueFd fd = Dial(addr, kPort);
      if (!fd) return;
      got.reserve(kBodySize);
      std::vector<uint8_t> buf(1 << 16);
      while (true) {
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
    });
    return {got.size(), SHA256(got)};
  }

  // Uploads the body to addr:kPort + 1 from the client namespace; true once the far end has
  // read it all (what it read is the Services' LastUpload).
  bool Upload(const std::string& addr) {
    bool done = false;
    RunIn(net_->client(), [&] {
      base::UniqueFd fd = Dial(addr, kPort + 1);
      if (!fd) return;
      for (size_t off = 0; off < body_->size();) {
        ssize_t n = ::send(fd.get(), body_->data() + off, body_->size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd.get(), SHUT_WR);
      char k = 0;
      done = ::recv(fd.get(), &k, 1, 0) == 1 && k == 'k';
    });
    return done;
  }

  // A DNS-like exchange over UDP with addr:53 inside the client namespace; the reply, or ""
  // when none came within two seconds.
  std::string Ask(const std::string& addr, const std::string& question) {
    std::string reply;
    RunIn(net_->client(), [&] {
      base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      timeval tv{2, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
      ::sendto(fd.get(), question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa);
      char buf[512];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, n);
    });
    return reply;
  }

  // What crosses the tunnel's side: ping, UDP and the start of a TCP download to the inside
  // host, answered from the tunnel's address.
  void ExpectTheTunnelSideWorks() {
    EXPECT_TRUE(Ping(Network::kInsideAddr));
    EXPECT_EQ(Ask(Network::kInsideAddr, "inside?"), "inside inside?");
    auto [n, digest] = Download(Network::kInsideAddr);
    EXPECT_EQ(n, kBodySize);
    EXPECT_EQ(digest, SHA256(*body_));
    ASSERT_TRUE(Upload(Network::kInsideAddr));
    EXPECT_EQ(SHA256(inside_->LastUpload()), SHA256(*body_));
    EXPECT_THAT(inside_->Peers(), ElementsAre("10.88.0.2"));
  }

  // What goes direct: the download, a UDP exchange and ping to 192.0.2.10, all seen there as
  // coming from the client's physical address.
  void ExpectDirectWorks() {
    auto [n, digest] = Download(Network::kDirectAddr);
    EXPECT_EQ(n, kBodySize);
    EXPECT_EQ(digest, SHA256(*body_));
    // Uploads reach the stack as the client kernel's super-packets, taken whole.
    ASSERT_TRUE(Upload(Network::kDirectAddr));
    EXPECT_EQ(SHA256(direct_->LastUpload()), SHA256(*body_));
    EXPECT_EQ(Ask(Network::kDirectAddr, "direct?"), "direct direct?");
    EXPECT_TRUE(Ping(Network::kDirectAddr));
    EXPECT_THAT(direct_->Peers(), ElementsAre(Network::kClientAddr));
  }

  static Network* net_;
  static Process* server_;
  static Services* direct_;  // 192.0.2.10, outside the tunnel
  static Services* inside_;  // 10.210.3.1, behind the tunnel
  static Services* dns_;     // 192.0.2.53, the offered DNS server behind the tunnel
  static std::string* dir_;
  static std::string cert_;
  static std::vector<uint8_t>* body_;

  std::shared_ptr<base::log::MemoryHandler> logs_ = std::make_shared<base::log::MemoryHandler>();
  std::shared_ptr<direct::Stack> stack_ = std::make_shared<direct::Stack>();
  std::unique_ptr<engine::Engine> engine_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

Network* Split::net_ = nullptr;
Process* Split::server_ = nullptr;
Services* Split::direct_ = nullptr;
Services* Split::inside_ = nullptr;
Services* Split::dns_ = nullptr;
std::string* Split::dir_ = nullptr;
std::string Split::cert_;
std::vector<uint8_t>* Split::body_ = nullptr;

TEST_F(Split, UserspaceMode) {
  StartEngine(false);
  // The routes are the tunnel's alone: the rules decide per packet.
  EXPECT_EQ(InClient("ip route show 192.0.2.0/24"), "");
  EXPECT_THAT(InClient("ip route show 0.0.0.0/1"), HasSubstr("dev utun0"));

  ExpectDirectWorks();
  const uint64_t diverted = engine_->Stats().DirectPackets;
  EXPECT_GT(diverted, 0u);
  EXPECT_THAT(stack_->NICNames(), ElementsAre(::testing::StartsWith("direct")));

  ExpectTheTunnelSideWorks();
  // The offered DNS server lies in the direct range and is still asked through the tunnel:
  // only the tunnel's side has it.
  EXPECT_EQ(Ask(Network::kDirectDNS, "dns?"), "tunnel dns?");
  EXPECT_THAT(dns_->Peers(), ElementsAre("10.88.0.2"));

  StopEngine();
  EXPECT_FALSE(result_) << result_.text();
  EXPECT_FALSE(stack_->Running());
  int st = 0;
  InClient("ip link show utun0", &st);
  EXPECT_NE(st, 0) << "the device outlived Run";
}

TEST_F(Split, NativeMode) {
  StartEngine(true);
  // The tunnel routes everything as halves, and the direct exception goes through the physical
  // gateway. No IPv6 default route outside: no IPv6 exception route either.
  ASSERT_TRUE(Eventually([&] {
    return InClient("ip route show 192.0.2.0/24").find("via 10.210.1.1 dev phys0") !=
           std::string::npos;
  })) << InClient("ip route show");
  EXPECT_THAT(InClient("ip route show 0.0.0.0/1"), HasSubstr("dev utun0"));
  EXPECT_THAT(InClient("ip route show 128.0.0.0/1"), HasSubstr("dev utun0"));
  EXPECT_THAT(InClient("ip -6 route show ::/1"), HasSubstr("dev utun0"));
  EXPECT_THAT(InClient("ip -6 route show 8000::/1"), HasSubstr("dev utun0"));
  // The offered DNS server inside the direct range keeps a route of its own into the tunnel.
  EXPECT_THAT(InClient("ip route show 192.0.2.53"), HasSubstr("dev utun0"));

  ExpectDirectWorks();
  ExpectTheTunnelSideWorks();
  EXPECT_EQ(Ask(Network::kDirectDNS, "dns?"), "tunnel dns?");
  EXPECT_THAT(dns_->Peers(), ElementsAre("10.88.0.2"));
  // The kernel carried the direct traffic: nothing went to the userspace stack.
  EXPECT_EQ(engine_->Stats().DirectPackets, 0u);
  EXPECT_FALSE(stack_->Running());

  // Native mode off (the rules stay, in userspace mode): the route goes at the next application
  // and the direct stack takes over.
  ASSERT_FALSE(SetRules(false));
  EXPECT_TRUE(Eventually([&] { return InClient("ip route show 192.0.2.0/24").empty(); }))
      << InClient("ip route show");
  EXPECT_EQ(InClient("ip route show 192.0.2.53"), "");
  EXPECT_THAT(InClient("ip route show 128.0.0.0/1"), HasSubstr("dev utun0"));
  EXPECT_EQ(Ask(Network::kDirectAddr, "again?"), "direct again?");
  EXPECT_GT(engine_->Stats().DirectPackets, 0u);

  // Back to native mode, then the engine ends: its routes go with it.
  ASSERT_FALSE(SetRules(true));
  EXPECT_TRUE(Eventually([&] {
    return InClient("ip route show 192.0.2.0/24").find("phys0") != std::string::npos;
  }));
  StopEngine();
  EXPECT_FALSE(result_) << result_.text();
  EXPECT_EQ(InClient("ip route show 192.0.2.0/24"), "");
  EXPECT_THAT(InClient("ip route show table all"), Not(HasSubstr("utun0")));
}

}  // namespace
}  // namespace skiffgate::split
