#include "testserver/quic.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/bytes.h"
#include "base/io.h"
#include "base/sync.h"
#include "capsule/capsule.h"
#include "testserver/http.h"
#include "testserver/server.h"
#include "testserver/session.h"

namespace skiffgate::testserver {

namespace log = base::log;
using base::Error;

namespace {

// How long a stream's input must have paused for the connection's thread to offer the next
// bytes to the session (Stream::OfferTo) instead of queueing them for its reading thread: a lone
// packet on a quiet tunnel (a ping) then crosses the server on the connection's thread, device
// and answer included, without waking the session's thread. Under load the session's thread
// takes many capsules per read and hands them to the device in batches, beside the connection's
// thread decrypting the next ones.
constexpr std::chrono::microseconds kOfferQuiet{1000};

// The session's byte stream over one request stream: the client's DATA and its HTTP datagrams
// (turned into DATAGRAM capsules) in, the session's capsules out.
class H3Stream final : public Stream, public base::Reader {
 public:
  H3Stream(client::quicConn* qc, int64_t sid) : qc_(qc), sid_(sid) {}

  base::Reader& reader() override { return *this; }

  base::Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.wait(lock, [&] { return !buf_.empty() || ended_; });
    waiting_ = false;
    if (buf_.empty()) return base::ErrEOF;
    size_t n = std::min(out.size(), buf_.size());
    std::copy(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Capsules: DATAGRAM capsules leave as HTTP datagrams, the rest as DATA, in order. One
  // writer at a time (the session's writing role), on whichever thread holds it.
  Error Write(std::span<const uint8_t> bytes) override {
    if (aborted_.load()) return base::ErrClosed;
    // A write may stop in the middle of a capsule. The incomplete tail stays in pend_ until a
    // later call completes it, and the call still reports success.
    pend_.insert(pend_.end(), bytes.begin(), bytes.end());
    std::vector<uint8_t> data;
    size_t off = 0;
    while (true) {
      base::ByteReader r(std::span<const uint8_t>(pend_).subspan(off));
      uint64_t type = 0, len = 0;
      if (!r.ReadVarint(type) || !r.ReadVarint(len) || r.Remaining() < len) break;
      size_t head = r.Position();
      // With a one-byte type and a one-byte length of 5, head is 2, whole covers 7 bytes and off
      // moves on by 7. The span points into pend_, so pend_ must not change until the loop is
      // done.
      std::span<const uint8_t> whole(pend_.data() + off, head + len);
      if (type == capsule::kTypeDatagram) {
        // Collected DATA goes out first, so capsules are handed to the connection in the order
        // they were written.
        if (!data.empty()) qc_->SendData(sid_, std::move(data));
        data.clear();
        // Only the payload is sent: an HTTP datagram has its own framing and needs no capsule type
        // or length.
        qc_->SendDatagram(sid_, whole.subspan(head));
      } else {
        data.insert(data.end(), whole.begin(), whole.end());
      }
      off += head + len;
    }
    pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(off));
    if (!data.empty()) qc_->SendData(sid_, std::move(data));
    return Error();
  }

  // What the session writes inline is its DATAGRAM capsules: they go at once while the
  // connection's send queue has room (a full one would hold a writer back, or drop on the
  // connection's own thread).
  bool WritesNow(size_t) override { return !aborted_.load() && qc_->DatagramGoesNow(); }

  void OfferTo(OfferFn offer) override {
    std::lock_guard lock(offer_mu_);
    offer_ = std::move(offer);
  }

  void Reset(uint32_t code) override { qc_->ResetStream(sid_, code); }
  void GoAway(uint32_t, uint32_t) override {}  // HTTP/2 only
  void CloseConnection() override { qc_->Abort(0); }
  // Makes later writes fail with ErrClosed. It does not wake a blocked Read; End does that.
  void Abort() override { aborted_.store(true); }
  void Finish() override {}

  // ---- the connection's thread ----
  void Push(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    const bool quiet = now - last_in_ >= kOfferQuiet;
    last_in_ = now;
    if (quiet) {
      // The session waits on an empty buffer: it may take the bytes here, and its thread
      // sleeps on. Nothing else adds to the buffer meanwhile (this thread alone does).
      std::lock_guard offering(offer_mu_);
      bool idle;
      {
        std::lock_guard lock(mu_);
        idle = offer_ && waiting_ && buf_.empty() && !ended_;
      }
      if (idle) {
        bytes = bytes.subspan(std::min(offer_(bytes), bytes.size()));
        if (bytes.empty()) return;
      }
    }
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_one();
  }
  void PushDatagram(std::span<const uint8_t> payload) {
    cap_.clear();
    base::AppendVarint(cap_, capsule::kTypeDatagram);
    base::AppendVarint(cap_, payload.size());
    cap_.insert(cap_.end(), payload.begin(), payload.end());
    Push(cap_);
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
  }

 private:
  client::quicConn* qc_;
  const int64_t sid_;
  std::mutex offer_mu_;  // held over an offer
  OfferFn offer_;        // guarded by offer_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint8_t> buf_;  // guarded by mu_
  bool ended_ = false;       // guarded by mu_
  bool waiting_ = false;     // guarded by mu_: the session's read waits for bytes
  // The connection's thread only: when the client's last bytes came, and a datagram's capsule.
  std::chrono::steady_clock::time_point last_in_;
  std::vector<uint8_t> cap_;
  std::vector<uint8_t> pend_;  // the writing role's holder only
  std::atomic<bool> aborted_{false};
};

}  // namespace

struct QuicListener::Conn {
  uint64_t id = 0;
  std::shared_ptr<client::quicConn> qc;
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<H3Stream>> streams;  // guarded by mu
  std::list<std::thread> sessions;                        // guarded by mu
  bool ended = false;                                      // guarded by mu

  std::shared_ptr<H3Stream> stream(int64_t sid) {
    std::lock_guard lock(mu);
    auto it = streams.find(sid);
    return it == streams.end() ? nullptr : it->second;
  }
};

QuicListener::QuicListener(Server& srv, const Certificate& cert) : srv_(srv), cert_(cert) {}

QuicListener::~QuicListener() { Close(); }

Error QuicListener::Start(const std::string& address) {
  const Options& o = srv_.options();
  if (o.no_udp) return Error();
  auto ap = base::ParseAddrPort(address);
  if (!ap.ok()) return base::Errorf("quic: {}", ap.error());
  local_ = *ap;
  bool v4 = local_.addr().Unmap().Is4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("quic: socket", errno);
  fd_.reset(fd);
  sockaddr_storage ss;
  socklen_t sl;
  client::ToSockaddr(local_, ss, sl);
  int one = 1;  // each connection's own socket shares the address (connectedSocket)
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    return base::ErrnoError("quic: bind " + address, errno);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
    local_ = client::FromSockaddr(bound);  // the port the kernel chose for port 0
  }
  client::TuneUDPSocket(fd, !v4);
  if (o.refuse_udp) {
    // Connected to a peer that never speaks: the port stays ours, and the kernel answers
    // every other sender with port unreachable.
    base::AddrPort nowhere(v4 ? base::MustParseAddr("127.0.0.1") : base::Addr::IPv6Loopback(), 9);
    client::ToSockaddr(nowhere, ss, sl);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
      return base::ErrnoError("quic: connect", errno);
    }
    return Error();
  }
  gnutls_certificate_credentials_t c = nullptr;
  if (gnutls_certificate_allocate_credentials(&c) != GNUTLS_E_SUCCESS) {
    return Error::New("quic: credentials");
  }
  creds_ = client::Credentials(c, gnutls_certificate_free_credentials);
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(cert_.cert_pem.data()),
                    static_cast<unsigned>(cert_.cert_pem.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(cert_.key_pem.data()),
                    static_cast<unsigned>(cert_.key_pem.size())};
  if (gnutls_certificate_set_x509_key_mem(c, &cd, &kd, GNUTLS_X509_FMT_PEM) < 0) {
    return Error::New("quic: cannot load the certificate");
  }
  ticket_key_ = client::NewTicketKey();
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return base::ErrnoError("quic: eventfd", errno);
  wake_.reset(ev);
  srv_.log_.Info("listening", log::String("addr", address), log::String("transport", "h3"));
  thread_ = std::thread([this] { loop(); });
  return Error();
}

// Can be called again, as the destructor does. The loop thread is joined first, and from then on
// nothing else touches conns_.
void QuicListener::Close() {
  if (closed_) return;
  closed_ = true;
  if (thread_.joinable()) {
    uint64_t one = 1;
    // An eventfd takes writes of exactly eight bytes. The loop never reads the value, so the
    // descriptor stays readable until the loop sees it.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  for (auto& [key, c] : conns_) {
    c->qc->close();  // the closed hook ends the sessions' streams
    std::list<std::thread> sessions;
    {
      std::lock_guard lock(c->mu);
      // The list is taken out under the lock but joined without it, because the hooks lock the
      // same mutex.
      sessions.swap(c->sessions);
    }
    for (auto& t : sessions) t.join();
  }
  conns_.clear();
  // Last, because each connection's send callback holds the bare descriptor number and could
  // otherwise write to a reused one.
  fd_.reset();
}

void QuicListener::loop() {
  const Options& o = srv_.options();
  std::vector<uint8_t> buf(65536);
  while (true) {
    // Sleeps without limit unless clients are being held; then the earliest deadline sets the
    // timeout.
    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    for (auto& [k, h] : held_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.until - now).count();
      // The cast drops the fraction, so one is added: with 2.4 ms left the timeout is 3, where 2
      // would wake too early and poll again.
      int t = ms < 0 ? 0 : static_cast<int>(ms) + 1;
      if (timeout < 0 || t < timeout) timeout = t;
    }
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}};
    // After EINTR both revents are still 0, and the loop goes on to a receive that does not block.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) return;  // closing
    // Held clients whose delay has passed.
    now = std::chrono::steady_clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.until <= now) {
        // Replays the held packets in arrival order. The entry is erased only afterwards, since
        // accept works on references into it.
        accept(it->first, it->second.pkts, it->second.from);
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
    // At most 64 receives per round, so a busy socket cannot keep the loop from noticing a close
    // or an expired delay. What is left makes the next poll return at once.
    for (int i = 0; i < 64; i++) {
      sockaddr_storage from{};
      size_t segment = 0;
      ssize_t n = client::RecvUDP(fd_.get(), buf, segment, &from);
      if (n < 0) break;
      // Datagrams are still read from the socket; left there, they would keep poll returning
      // immediately.
      if (o.drop_udp) continue;
      // A coalesced receive comes from one sender: its datagrams go to one connection.
      base::AddrPort peer = client::FromSockaddr(from);
      std::string key = peer.String();
      client::ForEachDatagram(
          std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), segment,
          [&](std::span<const uint8_t> pkt) {
            // Looked up for each datagram, not once per receive: the first one may create the
            // connection that the following ones belong to. A finished connection does not count
            // and falls through to accept.
            auto it = conns_.find(key);
            if (it != conns_.end() && !it->second->qc->Done().IsSet()) {
              it->second->qc->Input(pkt);
              return;
            }
            // buf is overwritten by the next receive, so a packet that may be held needs its own
            // copy.
            std::vector<uint8_t> copy(pkt.begin(), pkt.end());
            auto h = held_.find(key);
            if (h != held_.end()) {
              // Later packets join the queue without moving the deadline, which runs from the
              // first one.
              h->second.pkts.push_back(std::move(copy));
              return;
            }
            if (o.quic_handshake_delay.count() > 0) {
              held_[key] = Held{now + o.quic_handshake_delay, peer, {std::move(copy)}};
              return;
            }
            accept(key, {copy}, peer);
          });
    }
  }
}

base::UniqueFd QuicListener::connectedSocket(const base::AddrPort& peer) {
  // Bound to the listener's own address (both sockets may share it) and connected to the
  // client: the kernel prefers the connected socket for the client's datagrams. Without one the
  // connection gets everything through the listener.
  bool v4 = local_.addr().Unmap().Is4();
  base::UniqueFd fd(::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t sl;
  client::ToSockaddr(local_, ss, sl);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0) return {};
  client::ToSockaddr(peer, ss, sl);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), sl) != 0) return {};
  client::TuneUDPSocket(fd.get(), !v4);
  return fd;
}

void QuicListener::accept(const std::string& key, const std::vector<std::vector<uint8_t>>& pkts,
                          const base::AddrPort& from) {
  auto old = conns_.find(key);
  if (old != conns_.end()) {
    // A finished connection from the same port: let it go before a new one starts.
    old->second->qc->close();
    std::list<std::thread> sessions;
    {
      std::lock_guard lock(old->second->mu);
      sessions.swap(old->second->sessions);
    }
    for (auto& t : sessions) t.join();
    conns_.erase(old);
  }
  auto c = std::make_shared<Conn>();
  Conn* cp = c.get();
  Server* srv = &srv_;
  client::quicConn::ServerConfig cfg;
  cfg.certificate = creds_;
  cfg.ticket_key = ticket_key_;
  int fd = fd_.get();
  sockaddr_storage peer_ss;
  socklen_t peer_len;
  client::ToSockaddr(from, peer_ss, peer_len);
  client::udpSender* sender = &sender_;
  cfg.send = [fd, sender, peer_ss, peer_len](std::span<const uint8_t> out, size_t segment) {
    sender->Send(fd, reinterpret_cast<const sockaddr*>(&peer_ss), peer_len, out, segment);
  };
  cfg.socket = connectedSocket(from);
  cfg.hooks.request = [srv, cp](client::quicConn& qc, int64_t sid, const client::H3Message& msg) {
    const Options& o = srv->options();
    Request req;
    req.conn = cp->id;
    req.stream = static_cast<uint32_t>(sid);
    req.transport = "h3";
    for (const auto& f : msg.fields) {
      if (f.name == ":method") {
        req.method = f.value;
      } else if (f.name == ":protocol") {
        req.protocol = f.value;
      } else if (f.name == ":scheme") {
        req.scheme = f.value;
      } else if (f.name == ":path") {
        req.path = f.value;
      } else if (f.name == ":authority") {
        req.authority = f.value;
      } else {
        req.headers.push_back({f.name, f.value, false});
      }
    }
    bool well_formed = req.method == "CONNECT" && req.protocol == "connect-ip" &&
                       req.scheme == "https" && !req.authority.empty() && !req.path.empty();
    Verdict v = Decide(req, o, well_formed);
    bool reset = v.status == 0 && o.fault_after == kAtResponse && !o.reset_stream.empty();
    req.status = reset ? 0 : v.status == 0 ? 200 : v.status;
    srv->log_.Debug("request", log::Int("conn", static_cast<int64_t>(cp->id)),
                    log::String("transport", "h3"), log::Int("stream", sid),
                    log::String("path", req.path), log::String("user", req.user),
                    log::Bool("authorized", req.authorized), log::Int("status", req.status));
    srv->record([&](Seen& s) { s.requests.push_back(req); });
    if (reset) {
      qc.ResetStream(sid, ParseErrCode(o.reset_stream).value_or(0));
      return;
    }
    if (o.interim != 0) qc.Respond(sid, o.interim, {});
    if (v.status != 0) {
      std::vector<client::H3Field> fields;
      for (const auto& [k, val] : v.headers) {
        std::string name = k;
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        fields.push_back({name, val});
      }
      qc.Respond(sid, v.status, fields);
      return;
    }
    std::vector<client::H3Field> fields;
    if (o.capsule_protocol) fields.push_back({"capsule-protocol", *o.capsule_protocol});
    qc.Respond(sid, 200, fields);
    auto st = std::make_shared<H3Stream>(&qc, sid);
    std::lock_guard lock(cp->mu);
    if (cp->ended) return;
    cp->streams[sid] = st;
    cp->sessions.emplace_back([srv, cp, st, sid] {
      Session session(*srv, cp->id, "h3", *st);
      Error end = session.Run();
      srv->log_.Debug("session ended", log::Int("conn", static_cast<int64_t>(cp->id)),
                      log::Int("stream", sid), log::Err(end));
    });
  };
  // The client's bytes reach a stream outside the connection's lock: an offer may run the
  // session's whole turn (the device, its answer) on this thread. Every hook runs on the
  // connection's thread, so a stream ends only after what came before it.
  cfg.hooks.data = [cp](int64_t sid, std::span<const uint8_t> data, bool fin) {
    std::shared_ptr<H3Stream> st = cp->stream(sid);
    if (!st) return;
    st->Push(data);
    if (fin) st->End();
  };
  cfg.hooks.datagram = [cp](int64_t sid, std::span<const uint8_t> payload) {
    if (std::shared_ptr<H3Stream> st = cp->stream(sid)) st->PushDatagram(payload);
  };
  cfg.hooks.stream_close = [cp](int64_t sid) {
    std::lock_guard lock(cp->mu);
    auto it = cp->streams.find(sid);
    if (it == cp->streams.end()) return;
    it->second->End();
    cp->streams.erase(it);
  };
  cfg.hooks.closed = [srv, cp](const Error& err) {
    {
      std::lock_guard lock(cp->mu);
      cp->ended = true;
      for (auto& [sid, st] : cp->streams) st->End();
      cp->streams.clear();
    }
    uint64_t id = cp->id;
    srv->record([&](Seen& s) {
      for (auto& ci : s.conns) {
        if (ci.id == id) {
          ci.closed = true;
          if (err && !base::Is(err, base::ErrClosed)) ci.error = err.text();
        }
      }
    });
  };
  auto qc = client::quicConn::Accept(pkts.front(), local_, from, std::move(cfg));
  if (!qc.ok()) {
    srv_.log_.Debug("quic: not a new connection", log::String("remote", key), log::Err(qc.error()));
    return;
  }
  c->qc = *qc;
  srv_.record([&](Seen& s) {
    c->id = ++srv_.next_conn_;
    s.connections++;
    ConnInfo ci;
    ci.id = c->id;
    ci.remote = key;
    ci.alpn = "h3";
    s.conns.push_back(std::move(ci));
  });
  srv_.log_.Debug("connection", log::Int("conn", static_cast<int64_t>(c->id)),
                  log::String("remote", key), log::String("alpn", "h3"));
  conns_[key] = c;
  for (const auto& p : pkts) c->qc->Input(p);
}

}  // namespace skiffgate::testserver
