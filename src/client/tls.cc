#include "client/tls.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/netip.h"

namespace skiffgate::client {

namespace {

// TLS 1.2 and 1.3 only.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

// How long Close waits to hand close_notify to the socket.
constexpr auto kCloseNotifyTimeout = std::chrono::seconds(1);

base::Error tlsError(int code) { return base::Errorf("tls: {}", gnutls_strerror(code)); }

Credentials makeCredentials() {
  gnutls_certificate_credentials_t c = nullptr;
  if (gnutls_certificate_allocate_credentials(&c) != GNUTLS_E_SUCCESS) return nullptr;
  return Credentials(c, gnutls_certificate_free_credentials);
}

}  // namespace

Credentials SystemTrust() {
  static const Credentials trust = [] {
    Credentials c = makeCredentials();
    if (c) gnutls_certificate_set_x509_system_trust(c.get());
    return c;
  }();
  return trust;
}

std::shared_ptr<const std::vector<uint8_t>> NewTicketKey() {
  gnutls_datum_t key{};
  if (gnutls_session_ticket_key_generate(&key) != GNUTLS_E_SUCCESS) return nullptr;
  auto out = std::make_shared<const std::vector<uint8_t>>(key.data, key.data + key.size);
  gnutls_memset(key.data, 0, key.size);
  gnutls_free(key.data);
  return out;
}

// SessionCache

SessionCache::SessionCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<std::vector<uint8_t>> SessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;  // a copy
}

void SessionCache::Put(const std::string& key, std::vector<uint8_t> session) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(session);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, std::move(session));
  index_[key] = lru_.begin();
  if (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

size_t SessionCache::Len() {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// The GnuTLS callbacks. The transport functions run inside gnutls calls made under rmu_ (pull)
// or wmu_ (push), or during the handshake, which is single-threaded.
struct TLSCallbacks {
  static ssize_t Pull(gnutls_transport_ptr_t p, void* data, size_t len) {
    auto* c = static_cast<TLSConn*>(p);
    if (c->rpos_ == c->rend_ && c->nonblock_) {
      // A read that already has data does not wait for more.
      gnutls_transport_set_errno(c->session_, EAGAIN);
      return -1;
    }
    // GnuTLS asks for a record's header and then its body: serving both from one socket read
    // of whatever has arrived saves two system calls per record.
    if (c->rpos_ == c->rend_ && len < c->rahead_.size()) {
      base::Result<size_t> n = c->conn_->Read(c->rahead_);
      if (n.ok()) {
        c->rpos_ = 0;
        c->rend_ = std::min(*n, c->rahead_.size());
      } else {
        return pullFailed(c, n.error());
      }
    }
    if (c->rpos_ < c->rend_) {
      size_t n = std::min(len, c->rend_ - c->rpos_);
      std::memcpy(data, c->rahead_.data() + c->rpos_, n);
      c->rpos_ += n;
      return static_cast<ssize_t>(n);
    }
    base::Result<size_t> n = c->conn_->Read(std::span(static_cast<uint8_t*>(data), len));
    if (n.ok()) return static_cast<ssize_t>(*n);
    if (n.error().same(base::ErrEOF)) return 0;
    c->rerr_ = n.error();
    // A read deadline is not fatal: GnuTLS keeps a partly read record for the next call.
    gnutls_transport_set_errno(c->session_, base::Is(n.error(), base::ErrTimeout) ? EAGAIN : EIO);
    return -1;
  }

  static ssize_t pullFailed(TLSConn* c, const base::Error& err) {
    if (err.same(base::ErrEOF)) return 0;
    c->rerr_ = err;
    gnutls_transport_set_errno(c->session_, base::Is(err, base::ErrTimeout) ? EAGAIN : EIO);
    return -1;
  }

  static ssize_t Push(gnutls_transport_ptr_t p, const void* data, size_t len) {
    auto* c = static_cast<TLSConn*>(p);
    std::lock_guard lock(c->gmu_);
    if (c->gathering_) {
      // Write sends what its records made in one socket write after the last one.
      const auto* b = static_cast<const uint8_t*>(data);
      c->wgather_.insert(c->wgather_.end(), b, b + len);
      return static_cast<ssize_t>(len);
    }
    base::Result<size_t> n = c->conn_->Write(std::span(static_cast<const uint8_t*>(data), len));
    if (n.ok()) return static_cast<ssize_t>(*n);
    c->werr_ = n.error();
    gnutls_transport_set_errno(c->session_, EIO);
    return -1;
  }

  // GnuTLS asks whether data is waiting (ms 0) or waits a bounded time. Reads themselves block
  // in Pull with the Conn's deadlines, so an unbounded wait is answered "ready" at once.
  static int PullTimeout(gnutls_transport_ptr_t p, unsigned int ms) {
    auto* c = static_cast<TLSConn*>(p);
    if (ms == GNUTLS_INDEFINITE_TIMEOUT) return 1;
    if (c->rpos_ < c->rend_) return 1;
    int fd = c->conn_->fd();
    if (fd < 0) return 1;  // closed: let the read report it
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(ms));
    if (r < 0) {
      gnutls_transport_set_errno(c->session_, errno);
      return -1;
    }
    return r;
  }

  // A TLS 1.3 server sends its tickets after the handshake; each one arrives inside a read and
  // replaces the cached session.
  static int TicketHook(gnutls_session_t s, unsigned int, unsigned int, unsigned int,
                        const gnutls_datum_t*) {
    auto* c = static_cast<TLSConn*>(gnutls_session_get_ptr(s));
    if (c) c->StoreSession();
    return 0;
  }
};

TLSConn::TLSConn(Private, std::unique_ptr<base::Conn> conn) : conn_(std::move(conn)) {
  // Writes are gathered above the socket and records leave whole, so Nagle's algorithm would
  // only hold a small write (a window update, a lone packet) until the peer's delayed ACK of
  // the one before: tens of milliseconds on a tunnel's round trips. Other sockets (a Unix
  // socket pair in tests) refuse the option, which changes nothing for them.
  (void)conn_->file().WithFd([](int fd) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return base::Error();
  });
}

TLSConn::~TLSConn() {
  if (!closed_.load()) conn_->Close();
  if (session_) gnutls_deinit(session_);
}

void TLSConn::StoreSession() {
  if (!cache_ || cache_key_.empty()) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) != GNUTLS_E_SUCCESS) return;
  std::vector<uint8_t> copy(data.data, data.data + data.size);
  gnutls_free(data.data);
  cache_->Put(cache_key_, std::move(copy));
}

base::Result<std::shared_ptr<TLSConn>> TLSConn::Client(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> conn,
                                                       const TLSClientConfig& cfg) {
  auto c = std::make_shared<TLSConn>(Private{}, std::move(conn));
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<TLSConn>> {
    c->conn_->Close();
    c->closed_ = true;
    return err;
  };
  int rv = gnutls_init(&c->session_, GNUTLS_CLIENT);
  if (rv != GNUTLS_E_SUCCESS) {
    c->session_ = nullptr;
    return fail(tlsError(rv));
  }
  gnutls_session_t s = c->session_;
  c->creds_ = cfg.Trust ? cfg.Trust : SystemTrust();
  if (!c->creds_) return fail(base::Error::New("tls: no trust anchors"));
  rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c->creds_.get());
  if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));

  if (!cfg.ServerName.empty()) {
    // SNI carries host names only; an address literal is still checked against the
    // certificate's IP entries.
    if (!base::ParseAddr(cfg.ServerName).ok()) {
      rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, cfg.ServerName.data(), cfg.ServerName.size());
      if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));
    }
    gnutls_session_set_verify_cert(s, cfg.ServerName.c_str(), 0);
  } else {
    gnutls_session_set_verify_cert(s, nullptr, 0);
  }

  if (!cfg.NextProtos.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : cfg.NextProtos) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));
  }

  if (cfg.ClientSessionCache) {
    c->cache_ = cfg.ClientSessionCache;
    c->cache_key_ = cfg.ServerName.empty() ? c->conn_->RemoteAddr() : cfg.ServerName;
    if (auto data = c->cache_->Get(c->cache_key_)) {
      // A stale or foreign entry only costs the resumption.
      gnutls_session_set_data(s, data->data(), data->size());
    }
    gnutls_session_set_ptr(s, c.get());
    gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                       &TLSCallbacks::TicketHook);
  }

  base::Error err = c->Handshake(ctx);
  if (err) return fail(err);
  // TLS 1.2 sessions are complete after the handshake; TLS 1.3 ones come with the tickets.
  if (c->cache_ && gnutls_protocol_get_version(s) != GNUTLS_TLS1_3 && !c->resumed_) {
    c->StoreSession();
  }
  return c;
}

base::Result<std::shared_ptr<TLSConn>> TLSConn::Server(const base::Context& ctx,
                                                       std::unique_ptr<base::Conn> conn,
                                                       const TLSServerConfig& cfg) {
  auto c = std::make_shared<TLSConn>(Private{}, std::move(conn));
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<TLSConn>> {
    c->conn_->Close();
    c->closed_ = true;
    return err;
  };
  int rv = gnutls_init(&c->session_, GNUTLS_SERVER);
  if (rv != GNUTLS_E_SUCCESS) {
    c->session_ = nullptr;
    return fail(tlsError(rv));
  }
  gnutls_session_t s = c->session_;
  c->creds_ = cfg.Certificate;
  if (!c->creds_) return fail(base::Error::New("tls: no server certificate"));
  rv = gnutls_priority_set_direct(s, kPriority, nullptr);
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c->creds_.get());
  if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  if (!cfg.NextProtos.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : cfg.NextProtos) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    }
    rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_SERVER_PRECEDENCE);
    if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));
  }
  if (cfg.TicketKey) {
    gnutls_datum_t key{const_cast<unsigned char*>(cfg.TicketKey->data()),
                       static_cast<unsigned>(cfg.TicketKey->size())};
    rv = gnutls_session_ticket_enable_server(s, &key);
    if (rv != GNUTLS_E_SUCCESS) return fail(tlsError(rv));
  }
  base::Error err = c->Handshake(ctx);
  if (err) return fail(err);
  return c;
}

base::Error TLSConn::Handshake(const base::Context& ctx) {
  gnutls_session_t s = session_;
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, &TLSCallbacks::Pull);
  gnutls_transport_set_push_function(s, &TLSCallbacks::Push);
  gnutls_transport_set_pull_timeout_function(s, &TLSCallbacks::PullTimeout);
  gnutls_handshake_set_timeout(s, 0);  // the context bounds the handshake

  // The context's end interrupts a blocked handshake through the connection's deadline.
  std::weak_ptr<TLSConn> weak = weak_from_this();
  base::StopFunc stop = base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) c->conn_->SetDeadline(std::chrono::steady_clock::now());
  });
  int rv;
  for (;;) {
    rv = gnutls_handshake(s);
    if (rv >= 0 || gnutls_error_is_fatal(rv) != 0) break;
    if (rv == GNUTLS_E_AGAIN) break;  // a deadline passed (the pull saved it)
  }
  bool interrupted = !stop();
  if (interrupted) return ctx.Err();

  if (rv < 0) {
    if ((rv == GNUTLS_E_PULL_ERROR || rv == GNUTLS_E_AGAIN) && rerr_) return rerr_;
    if (rv == GNUTLS_E_PUSH_ERROR && werr_) return werr_;
    if (rv == GNUTLS_E_PREMATURE_TERMINATION) return base::ErrUnexpectedEOF;
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(s);
      gnutls_datum_t text{};
      std::string why = "certificate rejected";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) ==
          GNUTLS_E_SUCCESS) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return base::Errorf("tls: failed to verify certificate: {}", why);
    }
    return tlsError(rv);
  }
  handshaken_ = true;
  resumed_ = gnutls_session_is_resumed(s) != 0;
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(s, &proto) == GNUTLS_E_SUCCESS) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  return {};
}

base::Error TLSConn::RecordError(int code, bool reading) {
  // A failure of the connection below is what the caller needs to see (a timeout, a close, a
  // reset), whichever GnuTLS code it became.
  if (reading && rerr_) return rerr_;
  if (!reading && werr_) return werr_;
  return tlsError(code);
}

base::Result<size_t> TLSConn::Read(std::span<uint8_t> buf) { return readRecords(buf, true); }

base::Result<size_t> TLSConn::ReadArrived(std::span<uint8_t> buf) {
  return readRecords(buf, false);
}

base::Result<size_t> TLSConn::readRecords(std::span<uint8_t> buf, bool wait) {
  if (buf.empty()) return size_t{0};
  std::lock_guard lock(rmu_);
  if (rpend_) return std::exchange(rpend_, base::Error());
  nonblock_ = !wait;
  // After the first record, every further record that is already here (decrypted in GnuTLS or
  // in the read-ahead) joins the same read: one call up the stack, and one batch of packets
  // there, per socket read rather than per record. The pull then refuses to touch the socket,
  // so a record cut by the read-ahead's end ends the read and waits, half-read in GnuTLS, for
  // the next one.
  size_t got = 0;
  auto fail = [&](base::Error err) -> base::Result<size_t> {
    nonblock_ = false;
    if (got == 0) return err;
    rpend_ = std::move(err);  // the next read reports it, after the bytes before it
    return got;
  };
  for (;;) {
    ssize_t n = gnutls_record_recv(session_, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      if (got == buf.size() || (rpos_ == rend_ && gnutls_record_check_pending(session_) == 0)) {
        nonblock_ = false;
        return got;
      }
      nonblock_ = true;
      continue;
    }
    if (n == 0) return fail(base::ErrEOF);  // close_notify
    int code = static_cast<int>(n);
    if (code == GNUTLS_E_INTERRUPTED) continue;
    // GnuTLS asks to be called again after a record without data (a session ticket), and
    // when the pull reported a passed read deadline or, inside a joined read, that nothing
    // more has arrived.
    if (code == GNUTLS_E_AGAIN) {
      if (nonblock_) {
        nonblock_ = false;
        return got;
      }
      if (rerr_) return std::exchange(rerr_, base::Error());
      continue;
    }
    // A peer that closes the TCP connection without close_notify has still finished: the
    // records above carry their own framing, so a cut is noticed there.
    if (code == GNUTLS_E_PREMATURE_TERMINATION) return fail(base::ErrEOF);
    if (code == GNUTLS_E_REHANDSHAKE) return fail(base::Error::New("tls: renegotiation refused"));
    return fail(RecordError(code, true));
  }
}

base::Result<size_t> TLSConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard lock(wmu_);
  if (closed_.load()) return base::Errorf("tls: {}", base::ErrClosed);
  if (werr_) return werr_;  // a failed write leaves the record stream broken
  // Large writes go out in slices, so that their records leave in few socket writes without
  // holding more than a slice of records at a time.
  constexpr size_t kSlice = 256 * 1024;
  for (size_t off = 0; off < buf.size();) {
    std::span<const uint8_t> slice = buf.subspan(off, std::min(kSlice, buf.size() - off));
    // GnuTLS pushes every record on its own; gathered, a slice's records leave in one socket
    // write, which costs one system call and lets the kernel build large segments. GnuTLS's
    // cork would do the same at the price of copying the plaintext first: each send here
    // encrypts one full record straight from the caller's bytes.
    {
      std::lock_guard lock(gmu_);
      wgather_.clear();
      gathering_ = true;
    }
    size_t done = 0;
    int rv = 0;
    while (done < slice.size()) {
      ssize_t n = gnutls_record_send(session_, slice.data() + done, slice.size() - done);
      // The push never asks to be called again, so every failure is final.
      if (n < 0) {
        rv = static_cast<int>(n);
        break;
      }
      done += static_cast<size_t>(n);
    }
    std::lock_guard lock(gmu_);
    gathering_ = false;
    if (rv < 0) return RecordError(rv, false);
    if (!wgather_.empty()) {
      // Under gmu_: a push from a read waits rather than overtaking these records.
      base::Result<size_t> n = conn_->Write(wgather_);
      if (!n.ok()) {
        werr_ = n.error();
        return werr_;
      }
    }
    // A rare huge write should not pin its memory for the connection's life.
    if (wgather_.capacity() > 2 * kSlice) std::vector<uint8_t>().swap(wgather_);
    off += slice.size();
  }
  return buf.size();
}

base::Error TLSConn::Close() {
  if (closed_.exchange(true)) return conn_->Close();  // the Conn's own "already closed" error
  // Like a TCP close, Close must not wait behind a blocked write: then it only closes, which
  // ends that write.
  if (handshaken_ && wmu_.try_lock()) {
    // After a failed write the record stream is broken (GnuTLS counted records the peer never
    // got): a close_notify behind them would only reach the peer as a record it cannot decrypt.
    bool broken;
    {
      std::lock_guard lock(gmu_);
      broken = static_cast<bool>(werr_);
    }
    if (!broken) {
      conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kCloseNotifyTimeout);
      gnutls_bye(session_, GNUTLS_SHUT_WR);
    }
    wmu_.unlock();
  }
  return conn_->Close();
}

}  // namespace skiffgate::client
