// Download against a real HTTPS server on loopback: GnuTLS with a self-signed certificate made
// when the test starts, trusted through Client::CAFile.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rules/rules.h"

namespace skiffgate::rules {
namespace {

// A small HTTPS/1.1 server. Routes:
//   /list          200 with a two-line list
//   /missing       404 Not Found
//   /bytes/N       200 with N bytes
//   /stall         200 announcing 1000 bytes, sends 10, then holds the connection until the end
//   /to-http       302 to the same server's /list over plain http
class TLSServer {
 public:
  TLSServer() {
    gnutls_global_init();
    makeCertificate();
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd_, 16) != 0 ||
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listen on loopback failed";
    }
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TLSServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    close(lfd_);
    for (std::thread& t : conns_) t.join();
    gnutls_certificate_free_credentials(cred_);
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
    std::remove(caFile_.c_str());
    gnutls_global_deinit();
  }

  std::string URL(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& CAFile() const { return caFile_; }
  int Accepts() const { return accepts_.load(); }
  // Waits until a /stall response has sent its first bytes.
  void WaitStalled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stalled_; });
  }

 private:
  void makeCertificate() {
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt_);
    gnutls_x509_crt_set_version(crt_, 3);
    unsigned char serial[] = {0x01, 0x23};
    gnutls_x509_crt_set_serial(crt_, serial, sizeof serial);
    time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt_, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt_, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt_, key_);
    unsigned char loopback[] = {127, 0, 0, 1};
    gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_IPADDRESS, loopback, 4,
                                         GNUTLS_FSAN_APPEND);
    gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                         GNUTLS_FSAN_APPEND);
    gnutls_x509_crt_set_basic_constraints(crt_, 1, -1);
    gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    if (gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0) < 0) {
      ADD_FAILURE() << "signing the test certificate failed";
    }
    gnutls_datum_t pem{};
    gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_PEM, &pem);
    char path[] = "/tmp/rules-download-ca-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, pem.data, pem.size) != static_cast<ssize_t>(pem.size)) {
      ADD_FAILURE() << "writing the CA file failed";
    }
    close(fd);
    gnutls_free(pem.data);
    caFile_ = path;
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_certificate_set_x509_key(cred_, &crt_, 1, key_);
  }

  void acceptLoop() {
    for (;;) {
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // shut down
      accepts_++;
      std::lock_guard lock(mu_);
      if (stop_) {
        close(fd);
        return;
      }
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool sendAll(gnutls_session_t s, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = gnutls_record_send(s, data.data(), std::min<size_t>(data.size(), 16384));
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    gnutls_session_t s;
    gnutls_init(&s, GNUTLS_SERVER);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_transport_set_int(s, fd);
    // A client that hangs up must not kill the test with SIGPIPE.
    gnutls_transport_set_push_function(
        s, [](gnutls_transport_ptr_t p, const void* data, size_t n) -> ssize_t {
          return send(static_cast<int>(reinterpret_cast<intptr_t>(p)), data, n, MSG_NOSIGNAL);
        });
    int r;
    do {
      r = gnutls_handshake(s);
    } while (r < 0 && !gnutls_error_is_fatal(r));
    std::string req;
    char buf[4096];
    while (r >= 0 && req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = gnutls_record_recv(s, buf, sizeof buf);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) {
        r = -1;
        break;
      }
      req.append(buf, static_cast<size_t>(n));
    }
    if (r >= 0) respond(s, req);
    gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
    std::lock_guard lock(mu_);
    for (int& f : fds_) {
      if (f == fd) f = -1;
    }
    close(fd);
  }

  void respond(gnutls_session_t s, const std::string& req) {
    size_t sp = req.find(' ');
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    auto reply = [&](std::string status, std::string body, std::string extra = "") {
      sendAll(s, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra + "\r\n");
      sendAll(s, body);
    };
    if (path == "/list") {
      reply("200 OK", "10.0.0.0/8\n192.0.2.0/24\n");
    } else if (path.starts_with("/bytes/")) {
      reply("200 OK", std::string(std::stoul(path.substr(7)), 'x'));
    } else if (path == "/stall") {
      sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
      std::unique_lock lock(mu_);
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stop_; });
    } else if (path == "/to-http") {
      reply("302 Found", "", "Location: " + URL("/list", "http") + "\r\n");
    } else {
      reply("404 Not Found", "no such list\n");
    }
  }

  gnutls_x509_privkey_t key_{};
  gnutls_x509_crt_t crt_{};
  gnutls_certificate_credentials_t cred_{};
  std::string caFile_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<int> accepts_{0};
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;               // guarded by mu_
  bool stalled_ = false;            // guarded by mu_
  std::vector<int> fds_;            // guarded by mu_: open connections
  std::vector<std::thread> conns_;  // guarded by mu_
};

constexpr size_t kLimit = 4194304;

class DownloadTest : public ::testing::Test {
 protected:
  base::Result<std::string> Get(const std::string& url, size_t limit = kLimit) {
    return Download(base::Background(), Client{server_.CAFile()}, url, limit);
  }
  TLSServer server_;
};

TEST_F(DownloadTest, Responses) {
  struct Case {
    std::string name, path;
    size_t bodySize;  // when it succeeds
    std::string err;
  };
  std::vector<Case> cases = {
      {"a list", "/list", 24, ""},
      {"exactly the limit", "/bytes/4194304", kLimit, ""},
      {"an empty body", "/bytes/0", 0, ""},
      {"5 MiB", "/bytes/5242880", 0, "the list is larger than 4194304 bytes"},
      {"one byte over", "/bytes/4194305", 0, "the list is larger than 4194304 bytes"},
      {"not found", "/missing", 0, "downloading the list: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Get(server_.URL(c.path));
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->size(), c.bodySize);
  }
  EXPECT_EQ(*Get(server_.URL("/list")), "10.0.0.0/8\n192.0.2.0/24\n");
}

TEST_F(DownloadTest, OnlyHTTPS) {
  for (const std::string& url : {server_.URL("/list", "http"), std::string("https:///list"), std::string("https://:443/list"),
                                 std::string("ftp://127.0.0.1/list"), std::string("127.0.0.1/list"),
                                 std::string("")}) {
    auto got = Get(url);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text(), "\"" + url + "\": an https URL");
  }
  EXPECT_EQ(server_.Accepts(), 0) << "refused before any connection";

  // A redirect may not lead off https either.
  auto got = Get(server_.URL("/to-http"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("downloading the list: ")) << got.error().text();
}

TEST_F(DownloadTest, UntrustedCertificate) {
  auto got = Download(base::Background(), Client{}, server_.URL("/list"), kLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().text().starts_with("downloading the list: ")) << got.error().text();
}

TEST_F(DownloadTest, ContextEndsTheTransfer) {
  // Already cancelled: nothing is sent.
  auto [done, cancelDone] = base::WithCancel(base::Background());
  cancelDone();
  auto got = Download(done, Client{server_.CAFile()}, server_.URL("/list"), kLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().text();
  EXPECT_EQ(server_.Accepts(), 0);

  // Cancelled while the body is stalled.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<std::string> stalled = base::Error::New("not run");
  std::thread t([&, ctx = ctx] {
    stalled = Download(ctx, Client{server_.CAFile()}, server_.URL("/stall"), kLimit);
  });
  server_.WaitStalled();
  cancel();
  t.join();
  ASSERT_FALSE(stalled.ok());
  EXPECT_TRUE(base::Is(stalled.error(), base::ErrCanceled));
  EXPECT_EQ(stalled.error().text(), "downloading the list: context canceled");
}

TEST_F(DownloadTest, DeadlineOfTheCaller) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30), clock);
  base::Result<std::string> got = base::Error::New("not run");
  std::thread t([&, ctx = ctx] {
    got = Download(ctx, Client{server_.CAFile()}, server_.URL("/stall"), kLimit);
  });
  server_.WaitStalled();
  clock.Advance(std::chrono::seconds(30));
  t.join();
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded)) << got.error().text();
}

}  // namespace
}  // namespace skiffgate::rules
