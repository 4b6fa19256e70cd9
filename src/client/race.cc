/*
 * Connects by racing a QUIC dial against TLS over TCP, then makes the session request on the
 * connection that won. A failed request steps down from h3 to h2 to http/1.1, each later step on a
 * new connection if the current one cannot serve it. Failures gather in one error vector passed
 * along the calls and are joined when no protocol is left. The dials run on detached threads that
 * hand their results back through a shared channel.
 */
#include "client/race.h"

#include <thread>

#include "base/sync.h"
#include "client/h3_session.h"

namespace skiffgate::client {

namespace {

constexpr auto kDefaultH3Timeout = std::chrono::seconds(3);
constexpr auto kDefaultTCPDelay = std::chrono::milliseconds(300);

base::Error prefixed(std::string_view what, const base::Error& err) {
  return base::Errorf("{}: {}", what, err);
}

}  // namespace

// Decides whether an outcome is final. Success, ErrNotVPN, ErrMoved or an ended context stop the
// fallback; after any other error the caller tries the next protocol.
bool done(const base::Context& ctx, const base::Error& err) {
  return !err || base::Is(err, ErrNotVPN) || base::Is(err, ErrMoved) || ctx.Err();
}

// Resetting both pointers makes a second call, or a call on a result that holds only an error, do
// nothing.
void closeConn(raceResult& r) {
  if (r.qc) r.qc->close();
  if (r.tls) r.tls->Close();
  r.qc.reset();
  r.tls.reset();
}

base::Result<std::shared_ptr<quicConn>> dialerRace::connectQUIC(const Dialer& d,
                                                                const base::Context& ctx,
                                                                std::string_view host) {
  quicConn::ClientConfig cfg;
  cfg.network = d.network("udp");
  // An IPv4-mapped IPv6 address is reduced to plain IPv4 when the network is udp4; otherwise it
  // goes through unchanged.
  cfg.addr = base::AddrPort(cfg.network == "udp4" ? d.Addr.addr().Unmap() : d.Addr.addr(),
                            d.Addr.port());
  std::string address = cfg.addr.String();
  if (d.Control) {
    // The callback owns copies of the hook, network and address text, so it refers to neither d
    // nor this stack frame.
    cfg.control = [control = d.Control, net = cfg.network, address](int fd) {
      return control(net, address, RawConn(fd));
    };
  }
  cfg.tls = d.tlsConfig(host, true, {"h3"});
  return quicConn::Dial(ctx, cfg);
}

base::Result<std::unique_ptr<Session>> dialerRace::requestH3(const Dialer& d,
                                                             const base::Context& ctx,
                                                             std::string_view host,
                                                             std::shared_ptr<quicConn> qc) {
  // The qualifier is needed: a plain requestH3 would find this member function before the
  // namespace's one.
  return client::requestH3(ctx, host, d.templatePath(), basicAuth(d.Client, d.Password),
                           std::move(qc));
}

// Returns the first connection made. With the default delay, QUIC up after 200 ms wins before TCP
// starts, QUIC failing at 50 ms starts TCP at once, and QUIC still undecided at 300 ms runs on
// beside TCP. If both fail, the result holds neither connection and errs has the causes.
raceResult dialerRace::race(const Dialer& d, const base::Context& parent, std::string_view host,
                            std::vector<base::Error>& errs) {
  // Named variables, not a structured binding: lambdas below capture them (clang refuses
  // capturing structured bindings before C++20's later fix).
  auto race_ctx = base::WithCancel(parent);
  base::Context ctx = race_ctx.first;
  base::CancelFunc cancel = race_ctx.second;
  // Room for both results, so an attempt never blocks when it posts.
  auto results = std::make_shared<base::Chan<raceResult>>(2);
  base::Duration h3_timeout = d.H3Timeout.count() > 0 ? d.H3Timeout : base::Duration(kDefaultH3Timeout);
  base::Duration tcp_delay = d.TCPDelay.count() > 0 ? d.TCPDelay : base::Duration(kDefaultTCPDelay);
  std::string h(host);
  // The attempts copy what they need: they may outlive this call (the clean-up task waits
  // for them), but not the dialer's fields, which Dial's caller keeps unchanged meanwhile.
  Dialer dialer = d;

  // Attempts started whose results have not been read yet. Only the calling thread touches it, so
  // it needs no lock.
  int pending = 1;
  std::thread([dialer, ctx = ctx, h, h3_timeout, results] {
    // The timeout limits the QUIC dial alone; being derived from ctx, it also ends when the race
    // is cancelled.
    auto [qctx, qcancel] = base::WithTimeout(ctx, h3_timeout);
    auto qc = connectQUIC(dialer, qctx, h);
    qcancel();
    raceResult r;
    r.what = "h3";
    if (qc.ok()) {
      r.qc = *qc;
    } else {
      r.err = qc.error();
    }
    results->TrySend(std::move(r));
  }).detach();

  bool tcp_started = false;
  auto start_tcp = [&] {
    // Both the timer and a failed attempt may ask for TCP, but only the first request starts it.
    if (tcp_started) return;
    tcp_started = true;
    pending++;
    std::thread([dialer, ctx = ctx, h, results] {
      auto c = dialer.connectTLS(ctx, h, {"h2", "http/1.1"});
      raceResult r;
      r.what = "tcp";
      if (c.ok()) {
        r.tls = *c;
      } else {
        r.err = c.error();
      }
      results->TrySend(std::move(r));
    }).detach();
  };

  base::Timer timer = base::RealClock().NewTimer(tcp_delay);
  while (pending > 0) {
    std::optional<raceResult> r;
    int which = base::Select({base::OnRecv(*results, r), base::OnTimer(timer)});
    if (which == 1) {
      start_tcp();
      continue;
    }
    if (!r) break;
    pending--;
    if (!r->err) {
      // If QUIC wins after TCP has started, pending has gone from 2 to 1, and one late result must
      // still be collected and closed. If TCP never started, nothing is left and no thread is
      // needed.
      int left = pending;
      if (left > 0) {
        // The losers are closed as they come in.
        std::thread([results, left] {
          for (int i = 0; i < left; i++) {
            std::optional<raceResult> loser = results->Recv();
            if (!loser) return;
            closeConn(*loser);
          }
        }).detach();
      }
      timer.Stop();
      cancel();
      return std::move(*r);
    }
    errs.push_back(prefixed(r->what, r->err));
    // Must run before the loop tests pending again: an early QUIC failure took it to 0, and
    // starting TCP brings it back to 1.
    start_tcp();  // a QUIC failure does not wait for the timer
  }
  timer.Stop();
  cancel();
  return raceResult{};
}

base::Result<std::unique_ptr<Session>> dialerRace::requestTCP(const Dialer& d,
                                                              const base::Context& ctx,
                                                              std::string_view host,
                                                              std::shared_ptr<TLSConn> conn,
                                                              std::vector<base::Error>& errs) {
  if (conn->NegotiatedProtocol() == "h2") {
    auto s = d.requestH2(ctx, host, conn);
    if (s.ok() || done(ctx, s.error())) return s;
    errs.push_back(prefixed("h2", s.error()));
    // The protocol was settled in the TLS handshake, so trying http/1.1 after h2 takes a new
    // connection that offers nothing else.
    auto c = d.connectTLS(ctx, host, {"http/1.1"});
    if (!c.ok()) {
      errs.push_back(prefixed("tcp", c.error()));
      return base::Join(std::move(errs));
    }
    conn = *c;
  }
  auto s = d.requestH1(ctx, host, conn);
  if (s.ok() || done(ctx, s.error())) return s;
  errs.push_back(prefixed("h1", s.error()));
  return base::Join(std::move(errs));
}

base::Result<std::unique_ptr<Session>> dialerRace::dialAuto(const Dialer& d,
                                                            const base::Context& ctx,
                                                            std::string_view host) {
  std::vector<base::Error> errs;
  raceResult won = race(d, ctx, host, errs);
  if (won.qc) {
    auto s = requestH3(d, ctx, host, won.qc);
    if (s.ok() || done(ctx, s.error())) return s;
    errs.push_back(prefixed("h3", s.error()));
    // TCP is dialled afresh because the race cancelled its own attempt and closes any connection
    // that still comes in.
    auto c = d.connectTLS(ctx, host, {"h2", "http/1.1"});
    if (!c.ok()) {
      errs.push_back(prefixed("tcp", c.error()));
      return base::Join(std::move(errs));
    }
    return requestTCP(d, ctx, host, *c, errs);
  }
  if (won.tls) return requestTCP(d, ctx, host, won.tls, errs);
  return base::Join(std::move(errs));
}

base::Result<std::unique_ptr<Session>> Dialer::dialAuto(const base::Context& ctx,
                                                        std::string_view host) {
  return dialerRace::dialAuto(*this, ctx, host);
}

base::Result<std::unique_ptr<Session>> Dialer::dialH3(const base::Context& ctx,
                                                      std::string_view host) {
  // No race and no fallback here. H3Timeout is applied in race, not in connectQUIC, so this dial
  // gets the caller's ctx unchanged.
  ASSIGN_OR_RETURN(auto qc, dialerRace::connectQUIC(*this, ctx, host));
  return dialerRace::requestH3(*this, ctx, host, std::move(qc));
}

}  // namespace skiffgate::client
