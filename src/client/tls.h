#pragma once
// TLS over a base::Conn with GnuTLS: the client side that the dialer uses (server name,
// certificate verification against the configured trust, ALPN, session resumption through a
// shared LRU cache), and a server side for tests and the test server.
//
// A TLSConn behaves like the Conn under it: blocking calls that deadlines (SetDeadline and
// friends) and Close from another thread end at once, with the Conn's errors (ErrTimeout,
// ErrClosed wrapped in "read tcp a->b: ..."). A handshake is bounded by a Context: when it ends,
// the handshake fails with the context's error.
//
// Thread safety: one reader and one writer may use a TLSConn at the same time (GnuTLS allows a
// sending and a receiving thread per session); concurrent readers, or writers, take turns.
// Close and the deadline setters may be called from any thread. TLSConn is always held by a
// shared_ptr, so a cancellation hook can hold a weak reference to it; destroy it (drop the last
// reference) only when no thread is inside one of its calls.

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/net.h"
#include "base/result.h"

struct gnutls_certificate_credentials_st;
struct gnutls_session_int;

namespace skiffgate::client {

// Shared certificate credentials (trust anchors for a client, certificate and key for a server).
using Credentials = std::shared_ptr<gnutls_certificate_credentials_st>;

// The process's credentials with the system's trust anchors, built on first use (empty when
// GnuTLS cannot load them; verification then fails for every server).
Credentials SystemTrust();

// A least-recently-used cache of TLS client sessions, keyed by server name. Entries are the
// serialised session state; a lookup always hands out an independent copy, so a session in use
// by one connection is never the stored object itself. Safe for concurrent use.
class SessionCache {
 public:
  explicit SessionCache(size_t capacity);
  std::optional<std::vector<uint8_t>> Get(const std::string& key);
  void Put(const std::string& key, std::vector<uint8_t> session);
  size_t Len();

 private:
  using Entry = std::pair<std::string, std::vector<uint8_t>>;
  const size_t capacity_;
  std::mutex mu_;
  std::list<Entry> lru_;  // guarded by mu_: most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

// The client's TLS settings.
struct TLSClientConfig {
  // Trust anchors; none means the system's (SystemTrust).
  Credentials Trust;
  // The name sent for SNI (never for an IP literal) and checked against the certificate.
  std::string ServerName;
  // The ALPN protocols to offer, in order of preference; none: no ALPN.
  std::vector<std::string> NextProtos;
  // Where sessions are kept for resumption; none: no resumption.
  std::shared_ptr<SessionCache> ClientSessionCache;
};

struct TLSServerConfig {
  // The certificate chain and key.
  Credentials Certificate;
  // ALPN protocols in the server's order of preference; the client's offer is matched against
  // it. No match: no protocol is selected.
  std::vector<std::string> NextProtos;
  // A session ticket key (NewTicketKey) to let clients resume; none: no tickets.
  std::shared_ptr<const std::vector<uint8_t>> TicketKey;
};

// A fresh random session ticket key.
std::shared_ptr<const std::vector<uint8_t>> NewTicketKey();

class TLSConn : public base::ReadWriteCloser, public std::enable_shared_from_this<TLSConn> {
 public:
  // Runs the client handshake on conn. On failure conn is closed and the error returned:
  // the context's error when ctx ended first; "tls: failed to verify certificate: ..." for an
  // untrusted or mismatched certificate; the Conn's error for an I/O failure; "tls: <GnuTLS
  // text>" otherwise.
  static base::Result<std::shared_ptr<TLSConn>> Client(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> conn,
                                                       const TLSClientConfig& cfg);
  // Runs the server handshake on conn; on failure conn is closed.
  static base::Result<std::shared_ptr<TLSConn>> Server(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> conn,
                                                       const TLSServerConfig& cfg);
  ~TLSConn() override;
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // At least one byte (every record already received, as far as buf holds them), base::ErrEOF
  // once the peer has finished (with or without close_notify), or an error.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Like Read, but only what has already arrived: 0 rather than waiting when nothing has (a
  // record cut short by the end of what arrived stays for a later read).
  base::Result<size_t> ReadArrived(std::span<uint8_t> buf);
  // All of buf, or an error. Large writes leave in as few socket writes as GnuTLS allows.
  base::Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Sends close_notify (unless a write is in progress, which Close interrupts instead) and
  // closes the connection. A second Close returns an error wrapping ErrClosed.
  base::Error Close() override;

  void SetDeadline(base::TimePoint t) { conn_->SetDeadline(t); }
  void SetReadDeadline(base::TimePoint t) { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(base::TimePoint t) { conn_->SetWriteDeadline(t); }

  // The ALPN protocol both sides agreed on; empty when none.
  const std::string& NegotiatedProtocol() const { return alpn_; }
  // Whether the handshake resumed an earlier session.
  bool DidResume() const { return resumed_; }
  // The TCP connection under the TLS layer.
  base::Conn& NetConn() { return *conn_; }

 private:
  struct Private {};

 public:
  TLSConn(Private, std::unique_ptr<base::Conn> conn);

 private:
  base::Error Handshake(const base::Context& ctx);
  base::Error RecordError(int code, bool reading);
  base::Result<size_t> readRecords(std::span<uint8_t> buf, bool wait);
  void StoreSession();

  friend struct TLSCallbacks;  // the GnuTLS transport and ticket callbacks

  std::unique_ptr<base::Conn> conn_;
  gnutls_session_int* session_ = nullptr;
  Credentials creds_;                     // kept alive as long as the session
  std::shared_ptr<SessionCache> cache_;   // client only
  std::string cache_key_;
  std::string alpn_;
  bool resumed_ = false;
  bool handshaken_ = false;

  std::mutex rmu_;       // one gnutls_record_recv at a time
  base::Error rerr_;     // guarded by rmu_ (or the handshake): the last read failure of conn_
  // Read-ahead under the records: what one socket read brought, served to GnuTLS's pulls.
  std::vector<uint8_t> rahead_ = std::vector<uint8_t>(256 * 1024);  // guarded by rmu_
  size_t rpos_ = 0;      // guarded by rmu_: the next byte to serve
  size_t rend_ = 0;      // guarded by rmu_: the end of what was read
  bool nonblock_ = false;  // guarded by rmu_: the pull answers EAGAIN once the read-ahead is empty
  base::Error rpend_;    // guarded by rmu_: a failure met after a read's first bytes, for the next
  std::mutex wmu_;       // one gnutls_record_send at a time
  base::Error werr_;     // guarded by wmu_ (or the handshake): the last write failure of conn_
  // Every push takes gmu_, so that a record GnuTLS sends from inside a read (an alert, a key
  // update) joins the gathered ones in order rather than overtaking them.
  std::mutex gmu_;
  bool gathering_ = false;         // guarded by gmu_: pushes go to wgather_
  std::vector<uint8_t> wgather_;   // guarded by gmu_: the records of one slice of a Write
  std::atomic<bool> closed_{false};
};

}  // namespace skiffgate::client
