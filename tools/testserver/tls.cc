#include "testserver/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/netip.h"

namespace skiffgate::testserver {

using base::Error;
using base::Result;

namespace {

Error TLSError(std::string_view op, int rc) {
  return Error::New(fmt::format("tls: {}: {}", op, gnutls_strerror(rc)));
}

// Frees what GnuTLS allocated for a datum.
struct Datum {
  gnutls_datum_t d{};
  ~Datum() { gnutls_free(d.data); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

gnutls_datum_t View(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned int>(s.size())};
}

Error SetALPN(gnutls_session_t s, const std::vector<std::string>& alpn, unsigned flags) {
  if (alpn.empty()) return Error();
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) protos.push_back(View(p));
  int rc = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), flags);
  if (rc < 0) return TLSError("ALPN", rc);
  return Error();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::ErrnoError("open " + path, errno);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

Result<Certificate> GenerateCertificate(const std::vector<std::string>& hostnames) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  struct Cleanup {
    gnutls_x509_privkey_t& key;
    gnutls_x509_crt_t& crt;
    ~Cleanup() {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    }
  } cleanup{key, crt};

  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return TLSError("key", rc);
  rc = gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
  if (rc < 0) return TLSError("generating the key", rc);
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return TLSError("certificate", rc);

  uint8_t serial[16];
  rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  if (rc < 0) return TLSError("serial", rc);
  serial[0] &= 0x7f;
  std::time_t now = std::time(nullptr);
  const char* err = nullptr;
  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  names.insert(names.end(), hostnames.begin(), hostnames.end());

  auto check = [](int r, std::string_view what) -> Error {
    return r < 0 ? TLSError(what, r) : Error();
  };
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_version(crt, 3), "version"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_expiration_time(crt, now + 365 * 86400), "expiration"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_dn(crt, "CN=skiffgate-testserver", &err), "name"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_key(crt, key), "key"));
  // Its own anchor: a CA that also serves.
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_key_usage(
                            crt, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN),
                        "key usage"));
  RETURN_IF_ERROR(
      check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose"));
  for (const auto& name : names) {
    auto ip = base::ParseAddr(name);
    if (ip.ok()) {
      auto b = ip->Bytes();
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, b.data(),
                                                static_cast<unsigned>(b.size()), GNUTLS_FSAN_APPEND);
    } else {
      rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
    }
    RETURN_IF_ERROR(check(rc, "subject alternative name " + name));
  }
  uint8_t id[64];
  size_t id_len = sizeof id;
  RETURN_IF_ERROR(check(gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, &id_len), "key id"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_set_subject_key_id(crt, id, id_len), "key id"));
  RETURN_IF_ERROR(check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "signing"));

  Datum cert_pem, key_pem;
  RETURN_IF_ERROR(check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem.d), "export"));
  RETURN_IF_ERROR(
      check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &key_pem.d), "export"));
  return Certificate{cert_pem.str(), key_pem.str()};
}

Result<Certificate> LoadCertificate(const std::string& cert_file, const std::string& key_file) {
  Certificate c;
  ASSIGN_OR_RETURN(c.cert_pem, ReadFile(cert_file));
  ASSIGN_OR_RETURN(c.key_pem, ReadFile(key_file));
  return c;
}

// ---- server configuration ------------------------------------------------------------------

Result<std::shared_ptr<TLSServerConfig>> TLSServerConfig::New(const Certificate& cert,
                                                              std::vector<std::string> alpn) {
  std::shared_ptr<TLSServerConfig> c(new TLSServerConfig());
  c->alpn_ = std::move(alpn);
  int rc = gnutls_certificate_allocate_credentials(&c->cred_);
  if (rc < 0) return TLSError("credentials", rc);
  gnutls_datum_t crt = View(cert.cert_pem), key = View(cert.key_pem);
  rc = gnutls_certificate_set_x509_key_mem2(c->cred_, &crt, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return TLSError("certificate and key", rc);
  rc = gnutls_session_ticket_key_generate(&c->ticket_key_);
  if (rc < 0) return TLSError("session ticket key", rc);
  return c;
}

TLSServerConfig::~TLSServerConfig() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
  if (ticket_key_.data) {
    gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
    gnutls_free(ticket_key_.data);
  }
}

// ---- connections ---------------------------------------------------------------------------

TLSConn::TLSConn(std::unique_ptr<base::Conn> conn, gnutls_session_t s)
    : conn_(std::move(conn)), s_(s) {
  gnutls_transport_set_ptr(s_, this);
  gnutls_transport_set_push_function(s_, &TLSConn::Push);
  gnutls_transport_set_pull_function(s_, &TLSConn::Pull);
  gnutls_transport_set_pull_timeout_function(s_, &TLSConn::PullTimeout);
  // The TCP connection's deadlines bound the handshake.
  gnutls_handshake_set_timeout(s_, 0);
}

TLSConn::~TLSConn() {
  conn_->Close();
  gnutls_deinit(s_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

ssize_t TLSConn::Push(gnutls_transport_ptr_t p, const void* data, size_t len) {
  auto* c = static_cast<TLSConn*>(p);
  auto n = c->conn_->Write({static_cast<const uint8_t*>(data), len});
  if (!n.ok()) {
    std::lock_guard lock(c->err_mu_);
    c->write_err_ = n.error();
    gnutls_transport_set_errno(c->s_, EIO);
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

ssize_t TLSConn::Pull(gnutls_transport_ptr_t p, void* data, size_t len) {
  auto* c = static_cast<TLSConn*>(p);
  auto n = c->conn_->Read({static_cast<uint8_t*>(data), len});
  if (!n.ok()) {
    if (base::Is(n.error(), base::ErrEOF)) return 0;
    std::lock_guard lock(c->err_mu_);
    c->read_err_ = n.error();
    gnutls_transport_set_errno(c->s_, EIO);
    return -1;
  }
  return static_cast<ssize_t>(*n);
}

int TLSConn::PullTimeout(gnutls_transport_ptr_t p, unsigned int ms) {
  auto* c = static_cast<TLSConn*>(p);
  // An indefinite wait is the blocking read's business (it honours deadlines and Close).
  if (ms == GNUTLS_INDEFINITE_TIMEOUT) return 1;
  int fd = c->conn_->fd();
  if (fd < 0) return -1;
  pollfd pfd{fd, POLLIN, 0};
  int rc = ::poll(&pfd, 1, static_cast<int>(ms));
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
}

Error TLSConn::Handshake() {
  int rc;
  do {
    rc = gnutls_handshake(s_);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc < 0) {
    Error transport;
    {
      std::lock_guard lock(err_mu_);
      transport = rc == GNUTLS_E_PUSH_ERROR ? write_err_ : read_err_;
    }
    if (transport && (rc == GNUTLS_E_PUSH_ERROR || rc == GNUTLS_E_PULL_ERROR)) {
      return base::Errorf("tls: handshake: {}", transport);
    }
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_UNEXPECTED_PACKET_LENGTH) {
      return base::Errorf("tls: handshake: {}", base::ErrEOF);
    }
    return TLSError("handshake", rc);
  }
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s_, &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  resumed_ = gnutls_session_is_resumed(s_) != 0;
  char name[256];
  size_t name_len = sizeof name;
  unsigned type = 0;
  if (gnutls_server_name_get(s_, name, &name_len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
    server_name_.assign(name, strnlen(name, name_len));
  }
  return Error();
}

Result<std::unique_ptr<TLSConn>> TLSConn::NewServer(std::unique_ptr<base::Conn> conn,
                                                    const TLSServerConfig& config) {
  gnutls_session_t s;
  int rc = gnutls_init(&s, GNUTLS_SERVER);
  if (rc < 0) {
    conn->Close();
    return TLSError("init", rc);
  }
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(conn), s));
  if ((rc = gnutls_set_default_priority(s)) < 0) return TLSError("priority", rc);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, config.cred_)) < 0) {
    return TLSError("credentials", rc);
  }
  if ((rc = gnutls_session_ticket_enable_server(s, &config.ticket_key_)) < 0) {
    return TLSError("session tickets", rc);
  }
  RETURN_IF_ERROR(SetALPN(s, config.alpn_, GNUTLS_ALPN_SERVER_PRECEDENCE));
  return c;
}

Result<std::unique_ptr<TLSConn>> TLSConn::Client(const base::Context& ctx,
                                                 std::unique_ptr<base::Conn> conn,
                                                 const TLSClientOptions& options) {
  gnutls_session_t s;
  int rc = gnutls_init(&s, GNUTLS_CLIENT);
  if (rc < 0) {
    conn->Close();
    return TLSError("init", rc);
  }
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(conn), s));
  gnutls_certificate_credentials_t cred;
  if ((rc = gnutls_certificate_allocate_credentials(&cred)) < 0) return TLSError("credentials", rc);
  c->client_cred_ = cred;
  if (!options.ca_pem.empty()) {
    gnutls_datum_t ca = View(options.ca_pem);
    if ((rc = gnutls_certificate_set_x509_trust_mem(cred, &ca, GNUTLS_X509_FMT_PEM)) < 0) {
      return TLSError("trust", rc);
    }
  }
  if ((rc = gnutls_set_default_priority(s)) < 0) return TLSError("priority", rc);
  if ((rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred)) < 0) {
    return TLSError("credentials", rc);
  }
  if (!options.server_name.empty()) {
    auto ip = base::ParseAddr(options.server_name);
    if (!ip.ok()) {
      gnutls_server_name_set(s, GNUTLS_NAME_DNS, options.server_name.data(),
                             options.server_name.size());
    }
    gnutls_session_set_verify_cert(s, options.server_name.c_str(), 0);
  }
  RETURN_IF_ERROR(SetALPN(s, options.alpn, 0));
  if (!options.session_data.empty()) {
    gnutls_session_set_data(s, options.session_data.data(), options.session_data.size());
  }
  // The context bounds the handshake through the connection's deadline.
  base::Conn* raw = c->conn_.get();
  base::StopFunc stop =
      base::AfterFunc(ctx, [raw] { raw->SetDeadline(std::chrono::steady_clock::now()); });
  Error err = c->Handshake();
  bool stopped = stop();
  if (!stopped) {
    c->conn_->Close();
    return ctx.Err();
  }
  if (err) return err;
  return c;
}

Result<size_t> TLSConn::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(read_mu_);
  while (true) {
    ssize_t n = gnutls_record_recv(s_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return base::ErrEOF;
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    Error transport;
    {
      std::lock_guard elock(err_mu_);
      transport = read_err_;
    }
    return RecordError("read", n, transport);
  }
}

Result<size_t> TLSConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard lock(write_mu_);
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = gnutls_record_send(s_, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    Error transport;
    {
      std::lock_guard elock(err_mu_);
      transport = write_err_;
    }
    return RecordError("write", n, transport);
  }
  return done;
}

Error TLSConn::RecordError(const char* op, ssize_t rc, const Error& transport) {
  if ((rc == GNUTLS_E_PULL_ERROR || rc == GNUTLS_E_PUSH_ERROR) && transport) return transport;
  if (conn_->file().IsClosed()) return base::ErrClosed;
  return TLSError(op, static_cast<int>(rc));
}

Error TLSConn::Close() { return conn_->Close(); }

void TLSConn::Abort() {
  conn_->file().WithFd([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return Error();
  });
  conn_->Close();
}

std::vector<uint8_t> TLSConn::SessionData() const {
  Datum d;
  if (gnutls_session_get_data2(s_, &d.d) < 0) return {};
  return std::vector<uint8_t>(d.d.data, d.d.data + d.d.size);
}

Result<std::unique_ptr<TLSConn>> DialTLS(const base::Context& ctx, const std::string& address,
                                         const TLSClientOptions& options) {
  ASSIGN_OR_RETURN(auto conn, base::DialTCP(ctx, "tcp", address));
  return TLSConn::Client(ctx, std::move(conn), options);
}

}  // namespace skiffgate::testserver
