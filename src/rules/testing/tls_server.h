/*
 * Accepts TLS connections on one thread and answers a single request on a further thread per
 * connection, choosing the reply by path. The constructor makes the certificate before it starts
 * accepting, since connection threads use the credentials without a lock. What changes after that
 * is guarded by mu_, and cv_ signals both a stalled reply and the stop. Shutdown relies on the
 * list of open descriptors: the destructor shuts them down so that blocked reads and writes return
 * and the threads can be joined.
 */
#pragma once
// A small HTTPS/1.1 server on loopback for tests of rule-list downloads: GnuTLS with a
// self-signed certificate for 127.0.0.1 made at start, trusted through CAFile(). Routes:
//   /bytes/N  200 with N bytes
//   /stall    200 announcing 1000 bytes, sends 10, then holds the connection until the end
//   /to-http  302 to the same server's /list over plain http
//   other     the body set with Serve, or 404 Not Found
// Every connection has a task of its own; the destructor ends and joins them.

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skiffgate::rules::testing {

class TLSServer {
 public:
  TLSServer() {
    gnutls_global_init();
    makeCertificate();
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port and getsockname writes it back into sa.
    // Servers in tests that run side by side then do not collide.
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
      // Setting stop_ and shutting the descriptors down under one lock leaves no gap: a connection
      // registered earlier is in fds_, and one accepted later finds stop_ set and is closed. The
      // lock must be released before the joins, because serve takes it on its way out.
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      cv_.notify_all();
    }
    // Wakes the accept4 call blocked in acceptLoop. The descriptor is closed after the join, so
    // its number cannot be reused while that thread may still call accept4 on it.
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    close(lfd_);
    // Reads conns_ without the lock, which is sound here because the acceptor, the one thread that
    // adds to it, has ended. The credentials are freed after these joins, as sessions use them.
    for (std::thread& t : conns_) t.join();
    gnutls_certificate_free_credentials(cred_);
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
    std::remove(caFile_.c_str());
    gnutls_global_deinit();
  }

  void Serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    bodies_[path] = std::move(body);
  }
  std::string URL(const std::string& path, const std::string& scheme = "https") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& CAFile() const { return caFile_; }
  // Counts TCP connections, including those whose TLS handshake fails, so 0 means that no client
  // got as far as connecting.
  int Accepts() {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  // Waits until a /stall response has sent its first bytes.
  void WaitStalled() {
    std::unique_lock lock(mu_);
    // Has no timeout: without a request for /stall it blocks for good. stalled_ is not reset, so
    // later calls return at once.
    cv_.wait(lock, [&] { return stalled_; });
  }

 private:
  void makeCertificate() {
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt_);
    gnutls_x509_crt_set_version(crt_, 3);
    unsigned char serial[] = {0x01, 0x24};
    gnutls_x509_crt_set_serial(crt_, serial, sizeof serial);
    time_t now = time(nullptr);
    gnutls_x509_crt_set_activation_time(crt_, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt_, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, "localhost", 9);
    gnutls_x509_crt_set_key(crt_, key_);
    unsigned char loopback[] = {127, 0, 0, 1};
    gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_IPADDRESS, loopback, 4,
                                         GNUTLS_FSAN_APPEND);
    // Marks the certificate as a CA with no path length limit, since the same certificate is both
    // the server's own and the root that clients load from CAFile().
    gnutls_x509_crt_set_basic_constraints(crt_, 1, -1);
    gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    if (gnutls_x509_crt_sign2(crt_, crt_, key_, GNUTLS_DIG_SHA256, 0) < 0) {
      ADD_FAILURE() << "signing the test certificate failed";
    }
    gnutls_datum_t pem{};
    gnutls_x509_crt_export2(crt_, GNUTLS_X509_FMT_PEM, &pem);
    // mkstemp overwrites the X characters in place, so this must be a writable array, and caFile_
    // is set from it afterwards.
    char path[] = "/tmp/daemon-rules-ca-XXXXXX";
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
      // Held until the end of the iteration, so the destructor sees a new connection's descriptor
      // and thread together or not at all.
      std::lock_guard lock(mu_);
      accepts_++;
      if (stop_) {
        close(fd);
        return;
      }
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Sends in pieces of up to 16384 bytes, the largest payload of a TLS record; 40000 bytes take at
  // least three calls. On a retry data is unchanged, as GnuTLS requires the same arguments again.
  // Returns false once the connection fails.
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
          // The transport pointer is the descriptor itself, stored by gnutls_transport_set_int, so
          // it is cast back and not dereferenced.
          return send(static_cast<int>(reinterpret_cast<intptr_t>(p)), data, n, MSG_NOSIGNAL);
        });
    int r;
    do {
      // Non-fatal codes mean try again. After a fatal one, such as a client refusing the
      // certificate, r stays negative and both the reading and the reply are skipped.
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
    // The entry is cleared under the same lock that covers the close. Otherwise the kernel could
    // reuse the number and the destructor would shut down an unrelated descriptor.
    for (int& f : fds_) {
      if (f == fd) f = -1;
    }
    close(fd);
  }

  void respond(gnutls_session_t s, const std::string& req) {
    size_t sp = req.find(' ');
    // Takes the text between the first two spaces: in "GET /list HTTP/1.1" they are at 3 and 9,
    // which gives 5 characters from position 4, "/list".
    std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    // extra holds complete header lines, each with its own CRLF, because the blank line that ends
    // the headers follows directly.
    auto reply = [&](const std::string& status, const std::string& body,
                     const std::string& extra = "") {
      sendAll(s, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra + "\r\n");
      sendAll(s, body);
    };
    if (path.starts_with("/bytes/")) {
      reply("200 OK", std::string(std::stoul(path.substr(7)), 'x'));
      return;
    }
    if (path == "/to-http") {
      reply("302 Found", "", "Location: " + URL("/list", "http") + "\r\n");
      return;
    }
    if (path == "/stall") {
      sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
      std::unique_lock lock(mu_);
      stalled_ = true;
      cv_.notify_all();
      // Waiting releases mu_, so other connections and the destructor can go on meanwhile.
      cv_.wait(lock, [&] { return stop_; });
      return;
    }
    std::unique_lock lock(mu_);
    auto it = bodies_.find(path);
    if (it == bodies_.end()) {
      lock.unlock();
      reply("404 Not Found", "no such list\n");
      return;
    }
    // Copied so that the lock can go before sending. A send may block on a client that does not
    // read, and the destructor needs mu_ to shut that connection down.
    std::string body = it->second;
    lock.unlock();
    reply("200 OK", body);
  }

  gnutls_x509_privkey_t key_{};
  gnutls_x509_crt_t crt_{};
  gnutls_certificate_credentials_t cred_{};
  std::string caFile_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                          // guarded by mu_
  bool stalled_ = false;                       // guarded by mu_
  int accepts_ = 0;                            // guarded by mu_
  std::map<std::string, std::string> bodies_;  // guarded by mu_
  // Closed connections stay in the list as -1.
  std::vector<int> fds_;                       // guarded by mu_: open connections
  std::vector<std::thread> conns_;             // guarded by mu_
};

}  // namespace skiffgate::rules::testing
