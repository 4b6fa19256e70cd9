/*
 * Runs the lifecycle of a CONNECT-IP test endpoint and holds the state its connections share.
 * Start prepares the certificate, answerer and TLS settings, opens TCP and then QUIC on the same
 * address, and launches the accept thread, which gives each TCP connection a thread for its
 * handshake and HTTP. Sessions register here while they run, so that pushed assignments, packets
 * and raw bytes reach their outboxes. One mutex guards the records, registries and current
 * assignments. Close stops accepting first, then ends the connections, and closes the forwarder
 * last.
 */
#include "testserver/server.h"

#include <sys/socket.h>

#include <fstream>

#include "testserver/assign.h"
#include "testserver/forward.h"
#include "testserver/quic.h"
#include "testserver/server_internal.h"
#include "testserver/session.h"

namespace skiffgate::testserver {

namespace log = base::log;
using base::Error;

namespace {
// Covers the handshake alone: serve cancels the context as soon as TLSConn::Server returns.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
}  // namespace

// A linger time of zero makes close drop unsent data and send RST instead of FIN, so the option
// has to be set before the socket is closed.
void ResetConnection(client::TLSConn& tls) {
  tls.NetConn().file().WithFd([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return Error();
  });
  tls.NetConn().Close();
}

Server::Server(Options options, Deps deps)
    : opts_(std::move(options)),
      log_(deps.logger),
      clock_(deps.clock ? deps.clock : &base::RealClock()),
      answerer_(deps.answerer) {
  addresses_ = opts_.addresses;
  routes_ = opts_.routes;
  dns_ = opts_.dns;
}

Server::~Server() { Close(); }

Error Server::Start() {
  // started_ is set before anything can fail, so a Start that returned an error cannot be repeated
  // on the same object.
  if (started_) return Error::New("testserver: already started");
  started_ = true;
  Certificate cert;
  if (!opts_.cert_file.empty()) {
    auto c = LoadCertificate(opts_.cert_file, opts_.key_file);
    if (!c.ok()) return base::Errorf("testserver: {}", c.error());
    cert = std::move(*c);
  } else {
    auto c = GenerateCertificate(opts_.hostnames);
    if (!c.ok()) return base::Errorf("testserver: {}", c.error());
    cert = std::move(*c);
  }
  cert_pem_ = cert.cert_pem;
  if (!answerer_ && !opts_.forward.empty()) {
    auto f = Forwarder::New(opts_.forward, log_);
    if (!f.ok()) return base::Errorf("testserver: {}", f.error());
    forwarder_ = *f;
    answerer_ = forwarder_;
  }
  if (!answerer_) answerer_ = NewEchoAnswerer();
  if (!opts_.cert_out.empty()) {
    std::ofstream f(opts_.cert_out, std::ios::trunc);
    f << cert_pem_;
    if (!f) return Error::New("testserver: cannot write " + opts_.cert_out);
  }
  auto creds = ServerCredentials(cert);
  if (!creds.ok()) return base::Errorf("testserver: {}", creds.error());
  tls_.Certificate = std::move(*creds);
  tls_.NextProtos = opts_.alpn;
  tls_.TicketKey = client::NewTicketKey();
  // serve derives its handshake deadline from ctx_, so this must exist before the accept thread
  // starts.
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  auto l = base::ListenTCP(opts_.listen);
  if (!l.ok()) return base::Errorf("testserver: {}", l.error());
  listener_ = std::move(*l);
  addr_ = listener_->Addr();
  // QUIC gets the address really bound: with port 0 in the options, the system picks the port when
  // TCP starts listening.
  quic_ = std::make_unique<QuicListener>(*this, cert);
  if (Error e = quic_->Start(addr_)) return base::Errorf("testserver: {}", e);
  log_.Info("listening", log::String("addr", addr_));
  accept_ = std::thread([this] { acceptLoop(); });
  return Error();
}

void Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closing_ = true;
  }
  // Ends handshakes still under way, whose connections are not in conns_ yet.
  if (cancel_) cancel_();
  if (listener_) listener_->Close();
  // Once the accept thread is gone, nothing can be added to threads_ after the swap below.
  if (accept_.joinable()) accept_.join();
  if (quic_) quic_->Close();
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) c->Close();
    threads.swap(threads_);
  }
  // Joined without mu_, because serve takes it once more before it ends.
  for (auto& t : threads) t.join();
  if (forwarder_) forwarder_->Close();
}

std::string Server::Addr() const { return addr_; }
std::string Server::CertPEM() const { return cert_pem_; }

Seen Server::Snapshot() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// pred runs with mu_ held, so it must not call back into methods that lock it, such as Snapshot.
bool Server::WaitFor(const std::function<bool(const Seen&)>& pred,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return seen_cv_.wait_for(lock, timeout, [&] { return pred(seen_); });
}

// Copies the three lists under one lock, so a caller cannot get a mix of two Assign calls.
void Server::assignments(std::vector<capsule::AssignedPrefix>& a, std::vector<capsule::RouteRange>& r,
                         std::vector<capsule::AssignedDNS>& d) const {
  std::lock_guard lock(mu_);
  a = addresses_;
  r = routes_;
  d = dns_;
}

void Server::addSession(Session* s) {
  record([&](Seen& seen) {
    sessions_.insert(s);
    seen.sessions++;
    seen.open_sessions++;
  });
}

// After this returns, Assign, SendPacket and SendRaw can no longer reach the raw pointer, so the
// session may be destroyed.
void Server::removeSession(Session* s) {
  record([&](Seen& seen) {
    sessions_.erase(s);
    seen.open_sessions--;
  });
}

std::vector<capsule::AssignedPrefix> Server::lease() {
  std::vector<capsule::AssignedPrefix> out;
  std::lock_guard lock(mu_);
  for (const auto& pool : opts_.address_pool) {
    // From the pool's second host onward: the first is left for the server's own side.
    base::Addr a = pool.addr().Next().Next();
    while (a.IsValid() && pool.Contains(a) && leased_.count(a)) a = a.Next();
    if (!a.IsValid() || !pool.Contains(a)) {
      log_.Warn("address pool exhausted", log::String("pool", pool.String()));
      continue;
    }
    leased_.insert(a);
    out.push_back({0, base::Prefix(a, a.BitLen())});
  }
  return out;
}

void Server::release(const std::vector<capsule::AssignedPrefix>& addresses) {
  std::lock_guard lock(mu_);
  for (const auto& a : addresses) leased_.erase(a.Prefix.addr());
}

// A list left as nullopt is neither sent nor changed, while an empty one is sent and replaces the
// old. The capsules are encoded first because the lists are moved from below.
void Server::Assign(std::optional<std::vector<capsule::AssignedPrefix>> addresses,
                    std::optional<std::vector<capsule::RouteRange>> routes,
                    std::optional<std::vector<capsule::AssignedDNS>> dns) {
  std::vector<uint8_t> bytes;
  if (addresses) AppendCapsule(bytes, capsule::kTypeAddressAssign, EncodeAddressAssign(*addresses));
  if (routes) AppendCapsule(bytes, capsule::kTypeRouteAdvertisement, EncodeRouteAdvertisement(*routes));
  if (dns) AppendCapsule(bytes, capsule::kTypeDNSAssign, EncodeDNSAssign(*dns));
  // Storing and queueing share one lock. Session::Run registers before it reads the assignments,
  // so a session starting meanwhile gets the new lists one way or the other.
  std::lock_guard lock(mu_);
  if (addresses) addresses_ = std::move(*addresses);
  if (routes) routes_ = std::move(*routes);
  if (dns) dns_ = std::move(*dns);
  for (Session* s : sessions_) s->Queue(bytes);
}

void Server::SendPacket(std::span<const uint8_t> pkt) {
  std::vector<uint8_t> bytes;
  capsule::AppendDatagram(bytes, pkt);
  std::lock_guard lock(mu_);
  // Counted per session: with three open and one outbox full, packets_out grows by 2 and
  // packets_dropped by 1.
  for (Session* s : sessions_) {
    (s->Queue(bytes) ? seen_.packets_out : seen_.packets_dropped)++;
  }
}

void Server::SendRaw(std::span<const uint8_t> raw) {
  std::vector<uint8_t> bytes(raw.begin(), raw.end());
  std::lock_guard lock(mu_);
  for (Session* s : sessions_) s->Queue(bytes);
}

void Server::acceptLoop() {
  while (true) {
    auto c = listener_->Accept();
    if (!c.ok()) {
      std::lock_guard lock(mu_);
      if (!closing_) log_.Warn("accept failed", log::Err(c.error()));
      return;
    }
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Join the threads of connections that have ended.
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Joining under mu_ cannot deadlock: a thread posts its id in its last section under the
      // lock. The id is removed too, since the system may reuse it for a later thread.
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
        it->join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    uint64_t id = ++next_conn_;
    seen_.connections++;
    ConnInfo ci;
    ci.id = id;
    ci.remote = (*c)->RemoteAddr();
    // Added before the thread starts, so that serve finds the entry to update.
    seen_.conns.push_back(std::move(ci));
    seen_cv_.notify_all();
    threads_.emplace_back(
        [this, id, tcp = std::move(*c)]() mutable { serve(id, std::move(tcp)); });
  }
}

void Server::serve(uint64_t id, std::unique_ptr<base::Conn> tcp) {
  auto info = [&](auto&& f) {
    record([&](Seen& s) {
      for (auto& ci : s.conns) {
        if (ci.id == id) f(ci);
      }
    });
  };
  auto [hctx, hcancel] = base::WithTimeout(ctx_, kHandshakeTimeout);
  // The handshake takes the connection (and closes it when it fails).
  auto tls = client::TLSConn::Server(hctx, std::move(tcp), tls_);
  hcancel();
  std::shared_ptr<Conn> c;
  if (tls.ok()) {
    c = std::make_shared<Conn>(id, std::move(*tls));
    std::lock_guard lock(mu_);
    // If Close has begun, it may already have gone through conns_, so the connection is closed
    // here and serving it ends at once.
    if (closing_) {
      c->Close();
    } else {
      conns_[id] = c;
    }
  }
  if (!c) {
    log_.Debug("handshake failed", log::Int("conn", static_cast<int64_t>(id)), log::Err(tls.error()));
    info([&](ConnInfo& ci) { ci.error = tls.error().text(); });
  } else {
    const std::string& alpn = c->tls->NegotiatedProtocol();
    bool resumed = c->tls->DidResume();
    log_.Debug("connection", log::Int("conn", static_cast<int64_t>(id)),
               log::String("remote", c->tls->NetConn().RemoteAddr()), log::String("alpn", alpn),
               log::Bool("resumed", resumed));
    info([&](ConnInfo& ci) {
      ci.alpn = alpn;
      ci.resumed = resumed;
      ci.handshake_done = true;
    });
    if (resumed) record([](Seen& s) { s.resumed++; });
    // Anything but h2, including no ALPN at all, is served as HTTP/1.1.
    if (alpn == "h2") {
      ServeH2(*this, *c);
    } else {
      H1Conn::Serve(*this, *c);
    }
    c->Close();
  }
  {
    // Reached after a failed handshake too, so closed is set either way and the accept loop can
    // join this thread.
    std::lock_guard lock(mu_);
    conns_.erase(id);
    finished_.push_back(std::this_thread::get_id());
    for (auto& ci : seen_.conns) {
      if (ci.id == id) ci.closed = true;
    }
  }
  seen_cv_.notify_all();
}

}  // namespace skiffgate::testserver
