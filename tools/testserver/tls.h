#pragma once
// TLS over a base::Conn with GnuTLS, for the test server (server role) and for tests that speak
// to it directly (client role): certificates generated at start or loaded from PEM files,
// ALPN, session tickets for resumption.
//
// TLSConn: Read and Write may run at the same time on two threads (one each); Close and Abort
// may come from any thread and end blocked calls (the TCP connection is closed under them).
// Deadlines are the TCP connection's. Destroy a TLSConn only when no other thread uses it.

#include <gnutls/gnutls.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/net.h"
#include "base/result.h"

namespace skiffgate::testserver {

// A certificate chain and its private key, both PEM.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed ECDSA P-256 certificate valid for localhost, 127.0.0.1, ::1 and `hostnames`
// (names or IP literals). It is its own trust anchor: a client trusts cert_pem.
base::Result<Certificate> GenerateCertificate(const std::vector<std::string>& hostnames);
// Reads the two PEM files.
base::Result<Certificate> LoadCertificate(const std::string& cert_file, const std::string& key_file);

// What every server connection shares: the credentials, the ALPN list and the session-ticket
// key (so a client resumes its session on a later connection). Thread-safe after New.
class TLSServerConfig {
 public:
  static base::Result<std::shared_ptr<TLSServerConfig>> New(const Certificate& cert,
                                                            std::vector<std::string> alpn);
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

 private:
  friend class TLSConn;
  TLSServerConfig() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  std::vector<std::string> alpn_;
};

// Client settings (tests): trust exactly ca_pem, verify server_name, offer alpn; resume from
// session_data when it is not empty.
struct TLSClientOptions {
  std::string ca_pem;
  std::string server_name = "localhost";
  std::vector<std::string> alpn;
  std::vector<uint8_t> session_data;
};

class TLSConn final : public base::ReadWriteCloser {
 public:
  // The server side of conn, before the handshake (no I/O). On failure conn is closed.
  static base::Result<std::unique_ptr<TLSConn>> NewServer(std::unique_ptr<base::Conn> conn,
                                                          const TLSServerConfig& config);
  // Runs the handshake (bounded by the TCP connection's deadline).
  base::Error Handshake();
  // Runs the client handshake on conn (bounded by ctx). On failure conn is closed.
  static base::Result<std::unique_ptr<TLSConn>> Client(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> conn,
                                                       const TLSClientOptions& options);
  ~TLSConn() override;

  // At least one byte; base::ErrEOF when the peer closed (with or without close_notify).
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes the TCP connection (no close_notify: the peer sees the end of the stream).
  base::Error Close() override;
  // Resets the TCP connection: the peer sees "connection reset by peer".
  void Abort();

  // The negotiated ALPN protocol ("" when none), whether the session was resumed, the server
  // name the client asked for.
  const std::string& ALPN() const { return alpn_; }
  bool Resumed() const { return resumed_; }
  const std::string& ServerName() const { return server_name_; }
  // Client: the session to resume on a later connection. Over TLS 1.3 the ticket arrives after
  // the handshake, so ask after some data has been read.
  std::vector<uint8_t> SessionData() const;

  base::Conn& conn() { return *conn_; }
  const std::string& RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  TLSConn(std::unique_ptr<base::Conn> conn, gnutls_session_t s);
  base::Error RecordError(const char* op, ssize_t rc, const base::Error& transport);
  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t len);
  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t len);
  static int PullTimeout(gnutls_transport_ptr_t p, unsigned int ms);

  std::unique_ptr<base::Conn> conn_;
  gnutls_session_t s_;
  gnutls_certificate_credentials_t client_cred_ = nullptr;  // client role; the session points at it
  std::string alpn_;
  std::string server_name_;
  bool resumed_ = false;
  std::mutex read_mu_;   // one Read at a time
  std::mutex write_mu_;  // one Write at a time
  std::mutex err_mu_;
  base::Error read_err_;   // the transport's last read error; guarded by err_mu_
  base::Error write_err_;  // the transport's last write error; guarded by err_mu_
};

// Dials address over TCP and runs the client handshake (tests).
base::Result<std::unique_ptr<TLSConn>> DialTLS(const base::Context& ctx, const std::string& address,
                                               const TLSClientOptions& options);

}  // namespace skiffgate::testserver
