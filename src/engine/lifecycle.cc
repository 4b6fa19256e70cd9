// The connection lifecycle: Run with its backoff, following moves, one session's life, the
// choice of the server's address, and teardown.

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "base/net.h"
#include "base/url.h"
#include "engine/engine.h"

namespace skiffgate::engine {

namespace {

// A dial or lookup gets its own deadline on top of Run's context, so a server that never answers
// turns into an error the backoff loop can handle.
constexpr base::Duration kDialLimit = std::chrono::seconds(30);
constexpr base::Duration kLookupLimit = std::chrono::seconds(10);
// Moves followed within one runSession call; the URL it starts from does not count.
constexpr int kMaxMoves = 4;

// {"a", "b"} gives "a → b"; a single element comes out without an arrow.
std::string joinArrow(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += " \u2192 ";
    out += v[i];
  }
  return out;
}

std::string transportText(client::Transport t) {
  return std::string(client::String(t));  // "auto" for an empty transport
}

}  // namespace

// Created on first use because RepairRoutes may arrive from another thread before Run; call_once
// makes both sides share one object.
base::Signal& Engine::repairSignal() {
  std::call_once(repairOnce_, [this] { repair_ = std::make_unique<base::Signal>(); });
  return *repair_;
}

base::Signal& Engine::redialSignal() {
  std::call_once(redialOnce_, [this] { redial_ = std::make_unique<base::Signal>(); });
  return *redial_;
}

base::Signal& Engine::reapplySignal() {
  std::call_once(rules_.once, [this] { rules_.reapply = std::make_unique<base::Signal>(); });
  return *rules_.reapply;
}

void Engine::RepairRoutes() { repairSignal().Raise(); }

// Only raises the signal. A running session or a backoff wait picks it up on Run's task.
void Engine::Reconnect() { redialSignal().Raise(); }

std::string Engine::server() const { return Dialer ? Dialer->Server : std::string(); }

void Engine::setServer(const std::string& url) {
  if (Dialer) Dialer->Server = url;
}

void Engine::defaults() {
  if (MTU <= 0) MTU = 1280;
  if (MinBackoff <= base::Duration::zero()) MinBackoff = std::chrono::seconds(1);
  if (MaxBackoff <= base::Duration::zero()) MaxBackoff = std::chrono::seconds(30);
  // A minimum of 60 s with no maximum set would otherwise pair with the 30 s default; the ceiling
  // becomes 60 s instead.
  if (MaxBackoff < MinBackoff) MaxBackoff = MinBackoff;
  if (MaxRefusals <= 0) MaxRefusals = 3;
  (void)repairSignal();
  (void)reapplySignal();
  (void)redialSignal();
  if (!Resolve) {
    Resolve = [](const base::Context& ctx, std::string_view host) {
      return base::LookupIP(ctx, "ip", host);
    };
  }
  if (!dial_) {
    // Writes the address and control into the shared Dialer before dialling, so two dials must not
    // overlap. Run's task makes them one after another.
    dial_ = [this](const base::Context& ctx, const base::AddrPort& server,
                   const engine::Control& control) -> base::Result<SessionPtr> {
      if (!Dialer) return base::Error::New("engine: no dialer");
      Dialer->Addr = server;
      Dialer->Control = control;
      auto s = Dialer->Dial(ctx);
      if (!s.ok()) return s.error();
      return SessionPtr(std::move(*s));
    };
  }
}

void Engine::repair() {
  auto* r = dynamic_cast<Repairer*>(Host.get());
  if (!r) return;
  r->Repair(OtherDevices ? OtherDevices() : std::vector<std::string>{});
}

base::Error Engine::Run(const base::Context& ctx) {
  // The flag stays set when Run returns, so a second call fails even after the first has ended.
  if (running_.exchange(true)) return base::Error::New("engine: Run called twice");
  defaults();
  // These early exits bypass stop, whose teardown dereferences Host; nothing has been brought up
  // yet.
  if (!Host) return base::Error::New("engine: no host");
  if (!Dialer && !dialSet_) return base::Error::New("engine: no dialer");
  const bool repairer = dynamic_cast<Repairer*>(Host.get()) != nullptr;
  base::Duration backoff = MinBackoff;
  int refusals = 0;

  for (;;) {
    // A redial request raised before this point is drained below, because this attempt already
    // serves it. Left in place, it would end the new session at once.
    update([](engine::Status& s) { s.State = State::kConnecting; });
    (void)redialSignal().TryWait();

    sessionResult res = runSession(ctx);
    // Checked before the error is looked at: a cancelled context ends Run without an error,
    // whatever the session reported.
    if (ctx.Err()) return stop({});
    const base::Error& err = res.err;

    const bool refusal = base::Is(err, client::ErrNotVPN);
    // With a limit of 3, the third refusal ends Run. A failure that is neither a refusal nor a
    // connected session leaves the count alone, so refusal, timeout, refusal counts as two.
    if (refusal) {
      if (++refusals >= MaxRefusals) return stop(err);
    } else if (res.connected) {
      refusals = 0;
      backoff = MinBackoff;
    }
    if (base::Is(err, ErrTunnelOnly) || base::Is(err, ErrTooManyRedirects)) return stop(err);
    if (base::Is(err, ErrNetworkChanged)) {
      Logger.Info("the network changed; reconnecting now");
      backoff = MinBackoff;
      continue;
    }
    // Repair is tried only when no session came up and the attempt was not a refusal.
    if (!res.connected && repairer && !refusal) repair();

    // The wait is half the backoff plus a random part of up to the other half: a 1 s backoff waits
    // 0.5 to 1 s, a 30 s one 15 to 30 s.
    const int64_t half = backoff.count() / 2;
    std::uniform_int_distribution<int64_t> jitter(0, half);
    const base::Duration wait(half + jitter(rng_));
    Logger.Warn("disconnected; reconnecting", base::log::Err(err),
                base::log::Duration("in", std::chrono::round<std::chrono::milliseconds>(wait)));
    const base::WallTime next = clock().WallNow() + std::chrono::duration_cast<
                                                        base::WallTime::duration>(wait);
    update([&](engine::Status& s) {
      s.State = State::kReconnecting;
      s.Transport.clear();
      s.NextRetry = next;
      s.LastError = err ? err.text() : std::string();
    });

    // Created outside the loop, so a repair during the wait does not restart the countdown.
    base::Timer timer = clock().NewTimer(wait);
    for (bool waiting = true; waiting;) {
      switch (base::Select({base::OnDone(ctx), base::OnSignal(repairSignal()),
                            base::OnSignal(redialSignal()), base::OnTimer(timer)})) {
        case 0:
          timer.Stop();
          return stop({});
        case 1:
          repair();  // the wait keeps its deadline
          break;
        // A redial request and the expired timer both end the wait.
        default:
          waiting = false;
          break;
      }
    }
    timer.Stop();
    // With the defaults the backoff runs 1, 2, 4, 8, 16, then stays at 30 s.
    backoff = std::min(MaxBackoff, backoff * 2);
  }
}

// Tears down first, so the final state is published only after the host has been asked to remove
// the device. An empty error leaves the previous LastError in the status.
base::Error Engine::stop(base::Error err) {
  teardown();
  const bool refused = base::Is(err, client::ErrNotVPN);
  update([&](engine::Status& s) {
    s.State = refused ? State::kRefused : State::kStopped;
    if (err) s.LastError = err.text();
  });
  return err;
}

// Repeats session for as long as the result is a move to a new URL. The rewritten server URL
// persists, so later reconnects start from the last one followed.
Engine::sessionResult Engine::runSession(const base::Context& ctx) {
  std::vector<std::string> seen = {server()};
  for (;;) {
    sessionResult res = session(ctx);
    auto moved = client::AsMovedError(res.err);
    if (!moved || ctx.Err()) return res;
    const std::string& url = moved->URL;
    if (std::find(seen.begin(), seen.end(), url) != seen.end()) {
      return {res.connected,
              base::Errorf("{}: back to {} ({})", ErrTooManyRedirects, url, joinArrow(seen))};
    }
    // The list holds the starting URL plus one entry per move: after four moves its size is 5, and
    // a fifth move is rejected.
    if (seen.size() > kMaxMoves) {
      return {res.connected, base::Errorf("{}: more than {} ({} \u2192 {})", ErrTooManyRedirects,
                                          kMaxMoves, joinArrow(seen), url)};
    }
    seen.push_back(url);
    Logger.Warn("the network moved; connecting to its new server",
                base::log::String("from", server()), base::log::String("to", url));
    setServer(url);
    update([&](engine::Status& s) { s.MovedTo = url; });
  }
}

// Reports connected as true from a successful dial onward, even if configuring the device then
// fails; Run uses that to reset its backoff.
Engine::sessionResult Engine::session(const base::Context& ctx) {
  auto t = target(ctx);
  if (!t.ok()) return {false, t.error()};
  const base::AddrPort srv = t->server;
  update([&](engine::Status& s) {
    s.Server = srv;
    s.Interface = t->iface;
  });

  base::Result<SessionPtr> dialed = base::Error::New("engine: not dialled");
  {
    auto [dctx, dcancel] = base::WithTimeout(ctx, kDialLimit, clock());
    dialed = dial_(dctx, srv, t->control);
    dcancel();
  }
  if (!dialed.ok()) return {false, dialed.error()};
  if (!*dialed) return {false, base::Error::New("engine: the dial gave no session")};
  SessionPtr s = std::move(*dialed);

  // Kept for the whole session, so a rules change can be planned again without word from the
  // server. The reapply signal is drained before apply, not after, so a change arriving during
  // apply is still noticed.
  client::Config latest = s->Config();
  (void)reapplySignal().TryWait();

  // Runs before the session is published and before the receiving task starts, since that task
  // copies dev_. On failure, closing the session is therefore enough.
  if (auto err = apply(ctx, srv.addr(), latest.Addresses, latest.Routes, latest.DNS)) {
    (void)s->Close();
    return {true, err};
  }
  const client::Transport transport = s->Transport();
  // From here the device tasks can find the session; until now they saw none.
  cur_.store(std::make_shared<sessionBox>(sessionBox{s, transport == client::Transport::kH3}));
  update([&](engine::Status& st) {
    st.State = State::kConnected;
    st.Transport = transportText(transport);
    st.LastError.clear();
  });
  Logger.Info("connected", base::log::String("server", srv.String()),
              base::log::String("via", t->iface),
              base::log::String("transport", transportText(transport)),
              base::log::Any("addresses", latest.Addresses), base::log::Any("routes", installed_));
  logDNS(latest.DNS);

  // The receiving task: session to device. Its final error lands in `done`.
  auto done = std::make_shared<base::Chan<base::Error>>(1);
  // The task holds its own references to session, device and queue. The queue has room for its
  // single result, so delivering it never waits for a reader.
  std::jthread rx([this, s, dev = dev_, done] { (void)done->TrySend(toDevice(s, dev)); });

  // Ending the session: cur is cleared before the session is closed, then the receiving task
  // is waited for.
  auto end = [&] {
    // Clearing first keeps device tasks from picking up a session that is being closed.
    cur_.store(nullptr);
    (void)s->Close();
    (void)done->Recv();
    rx.join();
  };

  bool updatesOpen = true;
  for (;;) {
    // Declared inside the loop so each round starts empty; an update still empty after its case
    // fired means the queue was closed.
    std::optional<base::Error> rxErr;
    std::optional<client::Config> upd;
    std::vector<base::Case> cases = {
        base::OnDone(ctx),
        base::OnRecv(*done, rxErr),
        base::OnSignal(repairSignal()),
        base::OnSignal(redialSignal()),
        base::OnSignal(reapplySignal()),
    };
    // Must stay last, since the switch goes by position. Once the queue is closed it is left out,
    // or it would be ready on every round.
    if (updatesOpen) cases.push_back(base::OnRecv(s->Updates(), upd));
    switch (base::Select(cases)) {
      case 0:
        end();
        return {true, ctx.Err()};
      // Select has already taken the only value from the queue, so end() cannot be used here: its
      // Recv would wait for a second one.
      case 1: {
        cur_.store(nullptr);
        (void)s->Close();
        rx.join();
        base::Error cause = rxErr ? *rxErr : base::Error();
        if (!cause) cause = base::Error::New("the receiving task ended");
        return {true, base::Errorf("session ended: {}", cause)};
      }
      case 2:
        repair();
        break;
      case 3:
        end();
        return {true, ErrNetworkChanged};
      case 4:
        if (auto err = apply(ctx, srv.addr(), latest.Addresses, latest.Routes, latest.DNS)) {
          end();
          return {true, err};
        }
        Logger.Info("routes updated for the rules", base::log::Any("routes", installed_));
        break;
      case 5: {
        if (!upd) {  // the session closed its updates: nothing more will come
          updatesOpen = false;
          break;
        }
        latest = std::move(*upd);
        // Compared in sorted order, so the same addresses in another order are no change. A real
        // change ends the session, and Run dials again.
        if (sortedPrefixes(latest.Addresses) != devAddrs_) {
          end();
          return {true, base::Error::New("the server changed our addresses")};
        }
        if (auto err = apply(ctx, srv.addr(), latest.Addresses, latest.Routes, latest.DNS)) {
          end();
          return {true, err};
        }
        Logger.Info("routes updated", base::log::Any("routes", installed_));
        logDNS(latest.DNS);
        break;
      }
    }
  }
}

base::Result<Engine::target_> Engine::target(const base::Context& ctx) {
  auto u = base::ParseURL(server());
  if (!u.ok()) return u.error();
  uint16_t port = 443;
  if (std::string p = u->Port(); !p.empty()) {
    // Decimal only, 0 to 65535 (a leading zero is not octal here).
    uint32_t n = 0;
    bool ok = true;
    for (char c : p) {
      // Checking n before multiplying keeps it from overflowing: it can reach at most 655359.
      // "70000" passes the loop and fails the range check below, while a sixth digit after it
      // fails here.
      ok = ok && c >= '0' && c <= '9' && n <= 65535;
      if (ok) n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || n > 65535) return base::Error::New(fmt::format("server port {}", base::Quote(p)));
    port = static_cast<uint16_t>(n);
  }
  const std::string host = u->Hostname();
  std::vector<base::Addr> candidates;
  if (auto lit = base::ParseAddr(host); lit.ok()) {
    candidates.push_back(*lit);
  } else {
    ASSIGN_OR_RETURN(candidates, lookup(ctx, host));
  }
  // Returned as it stands if there are no candidates; otherwise each failed Protect replaces it,
  // so the last failure is reported.
  base::Error last = base::Error::New(fmt::format("{} has no address", host));
  for (const auto& c : candidates) {
    // An IPv4 address mapped into IPv6 becomes plain IPv4 before the host and the dial see it.
    const base::Addr a = c.Unmap();
    auto p = Host->Protect(ctx, a);
    if (p.ok()) return target_{base::AddrPort(a, port), p->Control, p->Interface};
    // Ends the search even if candidates remain, and makes Run stop.
    if (base::Is(p.error(), ErrTunnelOnly)) return p.error();
    last = base::Errorf("no way to reach the server: {}", p.error());
  }
  return last;
}

base::Result<std::vector<base::Addr>> Engine::lookup(const base::Context& ctx,
                                                     const std::string& name) {
  base::Error err;
  {
    auto [lctx, lcancel] = base::WithTimeout(ctx, kLookupLimit, clock());
    auto r = Resolve(lctx, name);
    lcancel();
    // An empty answer counts as a failure, so it never overwrites the remembered addresses.
    if (r.ok() && !r->empty()) {
      lastAddrs_[name] = *r;
      return std::move(*r);
    }
    err = r.ok() ? base::Error::New("no addresses") : r.error();
  }
  // Falls back to the last good answer for this same name, so a reconnect can go on while name
  // resolution is down.
  if (auto it = lastAddrs_.find(name); it != lastAddrs_.end() && !it->second.empty()) {
    Logger.Warn("looking up the server failed; using its last addresses",
                base::log::String("server", name), base::log::Any("addresses", it->second),
                base::log::Err(err));
    return it->second;
  }
  return base::Errorf("resolving {}: {}", name, err);
}

void Engine::teardown() {
  devDown();
  // Usually empty by now, because session clears it on its way out.
  if (auto box = cur_.exchange(nullptr)) (void)box->session->Close();
  // A failure is only logged, so the rest of the cleanup still runs.
  if (auto err = Host->Close()) Logger.Warn("removing the device", base::log::Err(err));
  rules_.applied.store(false);
  // The host has closed every device it made, which ends their sending tasks; closing again is
  // harmless and makes sure no task outlives Run.
  for (auto& t : devTasks_) (void)t.dev->Close();
  // Destroying the entries joins their threads, so the devices have to be closed first or this
  // would block.
  devTasks_.clear();
  dev_ = nullptr;
  devAddrs_.clear();
  installed_.clear();
  allowSrc_.store(nullptr);
  update([](engine::Status& s) {
    s.Transport.clear();
    s.Device.clear();
    s.Addresses.clear();
    s.Routes.clear();
    s.DNS.clear();
  });
}

}  // namespace skiffgate::engine
