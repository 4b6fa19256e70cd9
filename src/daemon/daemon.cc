/*
 * Carries out control requests, runs the connected tunnels and streams events to subscribers.
 * Handle dispatches on the method name. connect builds a tunnel, records it in active_ and order_,
 * and starts a detached task, run, which takes the tunnel out again when it ends and then sets its
 * done event. disconnect cancels tunnels and waits for that event. mu_ guards active_, order_,
 * last_, conflicts_ and subs_, and the functions ending in Locked expect it to be held. Changes
 * raise signals that carry no data, and each Subscribe loop answers them by reading the current
 * state again.
 */
#include "daemon/daemon.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/gotext.h"
#include "direct/direct.h"

namespace skiffgate::daemon {

namespace log = base::log;
using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxConfig = 65536;
constexpr auto kShutdownDelay = std::chrono::milliseconds(200);

// Adapts an owned engine to the Tunnel interface that the daemon drives. AsEngine lends out the
// pointer, which stays valid only as long as this object; connect uses it to install hooks and
// rules before the tunnel runs, and skips that step when it gets null.
class engineTunnel final : public Tunnel {
 public:
  explicit engineTunnel(std::unique_ptr<engine::Engine> e) : e_(std::move(e)) {}
  Error Run(const base::Context& ctx) override { return e_->Run(ctx); }
  engine::Stats Stats() const override { return e_->Stats(); }
  engine::Status Status() const override { return e_->Status(); }
  std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>> Subscribe()
      override {
    return e_->Subscribe();
  }
  void RepairRoutes() override { e_->RepairRoutes(); }
  engine::Engine* AsEngine() override { return e_.get(); }

 private:
  std::unique_ptr<engine::Engine> e_;
};

// The final states in which a tunnel may still be listed in active_ because its task has not
// finished. connect waits for such a tunnel instead of reporting it as busy.
bool stopping(engine::State s) {
  return s == engine::State::kRefused || s == engine::State::kStopped;
}

// A load error as the client sees it: the store's own sentinels through StoreErr, anything else
// (a damaged or unreadable file) as "invalid".
Error loadErr(const Error& err) {
  if (base::Is(err, confstore::ErrNoSuchTunnel) || base::Is(err, confstore::ErrInvalidName)) {
    return StoreErr(err);
  }
  return ipc::NewError(ipc::kInvalid, err.text());
}

}  // namespace

std::unique_ptr<Tunnel> EngineTunnel(std::unique_ptr<engine::Engine> e) {
  return std::make_unique<engineTunnel>(std::move(e));
}

// Maps the store's sentinels to the codes a client can act on and keeps the full text: "no such
// tunnel: home" becomes kNotFound with the same words. Success and errors that match no sentinel
// pass through unchanged.
Error StoreErr(const Error& err) {
  if (!err) return err;
  if (base::Is(err, confstore::ErrNoSuchTunnel)) return ipc::NewError(ipc::kNotFound, err.text());
  if (base::Is(err, confstore::ErrExists)) return ipc::NewError(ipc::kExists, err.text());
  if (base::Is(err, confstore::ErrInvalidName)) return ipc::NewError(ipc::kInvalid, err.text());
  return err;
}

std::string ParseError(const Error& err) {
  const std::string& t = err.text();
  if (!t.empty() && t[0] >= '0' && t[0] <= '9') return "line " + t;
  size_t b = 0, e = t.size();
  while (b < e && std::isspace(static_cast<unsigned char>(t[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(t[e - 1]))) e--;
  return t.substr(b, e - b);
}

// The detached tasks use this object until they set done, so destruction has to wait for all of
// them.
Daemon::~Daemon() { disconnect(""); }

// Starts the autoconnect tunnels one after another, then blocks until ctx ends and every tunnel
// has stopped. A list that cannot be read or a tunnel that fails to start is logged and does not
// keep the daemon from running.
Error Daemon::Run(const base::Context& ctx) {
  auto names = Store.Autoconnects();
  if (!names.ok()) {
    Logger.Error("autoconnect", log::Err(names.error()));
  } else {
    for (const std::string& name : *names) {
      Logger.Info("autoconnect", log::String("tunnel", name));
      if (Error err = connect(name)) {
        Logger.Error("autoconnect", log::String("tunnel", name), log::Err(err));
      }
    }
  }
  ctx.Done().Wait();
  disconnect("");
  return Error();
}

Result<json> Daemon::Handle(const base::Context& ctx, const ipc::Peer& peer,
                            std::string_view method, const std::optional<json>& params) {
  log::Logger rlog = Logger.With(log::Int64("pid", peer.PID));
  rlog = peer.SID.empty() ? rlog.With(log::Int64("uid", peer.UID))
                          : rlog.With(log::String("sid", peer.SID));

  if (method == "hello") return ipc::ToJSON(ipc::HelloResult{ipc::kVersion});
  if (method == "list") {
    auto l = list();
    if (!l.ok()) return l.error();
    return ipc::ToJSONArray(*l);
  }
  if (method == "logs") {
    auto p = ipc::DecodeParams<ipc::LogsParams>(params);
    if (!p.ok()) return p.error();
    json out = json::array();
    // Without a log ring the answer is an empty array, not an error.
    if (Logs) {
      for (const auto& r : Logs->Since(p->Since)) out.push_back(ringlog::ToJSON(*r));
    }
    return out;
  }
  if (method == "status") return ipc::ToJSON(status());
  if (method == "stats") return engine::ToJSON(stats());
  if (method == "get") {
    auto p = ipc::DecodeParams<ipc::NameParams>(params);
    if (!p.ok()) return p.error();
    auto g = get(p->Name);
    if (!g.ok()) return g.error();
    return ipc::ToJSON(*g);
  }
  if (method == "put") {
    auto p = ipc::DecodeParams<ipc::PutParams>(params);
    if (!p.ok()) return p.error();
    RETURN_IF_ERROR(put(rlog, *p));
    rlog.Info("configuration stored", log::String("tunnel", p->Name), log::Bool("create", p->Create));
    return json();
  }
  if (method == "delete" || method == "rename") {
    std::string name, newName;
    if (method == "delete") {
      auto p = ipc::DecodeParams<ipc::NameParams>(params);
      if (!p.ok()) return p.error();
      name = p->Name;
      rlog.Info("delete requested", log::String("tunnel", name));
    } else {
      auto p = ipc::DecodeParams<ipc::RenameParams>(params);
      if (!p.ok()) return p.error();
      name = p->Name;
      newName = p->NewName;
      rlog.Info("rename requested", log::String("tunnel", name), log::String("new_name", newName));
    }
    // The name is the key in active_ and order_, and saveMoved uses it to find the file to
    // rewrite, so a connected tunnel has to be disconnected before its name changes or goes away.
    if (isActive(name)) return ipc::Errorf(ipc::kBusy, "{} is connected; disconnect first", name);
    Error err = method == "delete" ? Store.Delete(name) : Store.Rename(name, newName);
    // Raised before the error is checked, because an operation that failed may already have
    // changed part of what clients list.
    changedTunnels();
    RETURN_IF_ERROR(StoreErr(err));
    return json();
  }
  if (method == "connect") {
    auto p = ipc::DecodeParams<ipc::NameParams>(params);
    if (!p.ok()) return p.error();
    rlog.Info("connect requested", log::String("tunnel", p->Name));
    RETURN_IF_ERROR(connect(p->Name));
    return json();
  }
  if (method == "disconnect") {
    auto p = ipc::DecodeParams<ipc::NameParams>(params);
    if (!p.ok()) return p.error();
    rlog.Info("disconnect requested", log::String("tunnel", p->Name));
    // Returns after the tunnel's task has ended, so the client can delete or rename it next. An
    // empty name stops every tunnel, and a name that is not connected still counts as success.
    disconnect(p->Name);
    return json();
  }
  if (method == "autoconnect") {
    auto p = ipc::DecodeParams<ipc::AutoconnectParams>(params);
    if (!p.ok()) return p.error();
    rlog.Info("autoconnect set", log::String("tunnel", p->Name), log::Bool("off", p->Off));
    Error err = Store.SetAutoconnect(p->Name, !p->Off);
    changedTunnels();
    RETURN_IF_ERROR(StoreErr(err));
    return json();
  }
  if (method == "shutdown") {
    // The parameters must be an empty record.
    if (params && !params->is_null()) {
      if (!params->is_object()) {
        return ipc::Errorf(ipc::kInvalid, "parameters: json: cannot unmarshal {} into record",
                           ipc::records_internal::jsonKind(*params));
      }
      // Missing, null and {} are all accepted; {"x":1} is refused with unknown field "x".
      if (!params->empty()) {
        return ipc::Errorf(ipc::kInvalid, "parameters: json: unknown field \"{}\"",
                           params->begin().key());
      }
    }
    // Checked before disconnecting, so a refused shutdown leaves the tunnels up.
    if (!Shutdown) return ipc::NewError(ipc::kInvalid, "this daemon cannot be stopped this way");
    rlog.Info("shutdown requested");
    disconnect("");
    // Later, on its own, so that the answer reaches the client first.
    clock().AfterFunc(kShutdownDelay, Shutdown);
    return json();
  }
  if (method == "rules.get" || method == "rules.put" || method == "rules.enable" ||
      method == "rules.load" || method == "rules.mode") {
    return rulesMethod(ctx, rlog, method, params);
  }
  return ipc::Errorf(ipc::kMethod, "unknown method {}", base::Quote(method));
}

Result<std::vector<ipc::TunnelInfo>> Daemon::list() {
  auto names = Store.List();
  if (!names.ok()) return names.error();
  // An autoconnect list that cannot be read counts as empty: the tunnels are still listed, with
  // the autoconnect flag off.
  auto autos = Store.Autoconnects().value_or({});
  std::set<std::string> running;
  {
    // Copies just the names, so the lock is not held while the result is built.
    std::lock_guard lock(mu_);
    for (const auto& [n, _] : active_) running.insert(n);
  }
  std::vector<ipc::TunnelInfo> out;
  for (const std::string& n : *names) {
    out.push_back({n, running.count(n) > 0,
                   std::find(autos.begin(), autos.end(), n) != autos.end()});
  }
  return out;
}

Result<ipc::GetResult> Daemon::get(const std::string& name) {
  auto c = Store.Load(name);
  if (!c.ok()) return loadErr(c.error());
  conf::Config copy = *c;
  // The password is blanked in a copy and the text made from that; the last field, taken from the
  // loaded record, tells the client whether one is stored.
  copy.Password.clear();
  return ipc::GetResult{name, copy.Text(), !c->Password.empty()};
}

// Checks the name, size and syntax before it touches the store, then merges in what the client
// could not send. A text of exactly 65536 bytes is accepted, one of 65537 is refused.
Error Daemon::put(const log::Logger&, const ipc::PutParams& p) {
  if (!conf::ValidName(p.Name)) return StoreErr(confstore::ErrInvalidName);
  if (p.Text.size() > kMaxConfig) {
    return ipc::Errorf(ipc::kInvalid, "the configuration is larger than {} bytes", kMaxConfig);
  }
  auto parsed = conf::Parse(p.Text);
  if (!parsed.ok()) return ipc::NewError(ipc::kInvalid, ParseError(parsed.error()));
  conf::Config c = std::move(parsed).value();
  if (!c.CAFiles.empty()) {
    return ipc::NewError(ipc::kInvalid,
                         "CA files cannot be set over the control socket; use CAData");
  }
  c.Name = p.Name;
  auto old = Store.Load(p.Name);
  if (old.ok()) {
    if (p.Create) {
      return ipc::Errorf(ipc::kExists, "{}: {}", confstore::ErrExists.text(), p.Name);
    }
    // CA files can only come from a file placed by hand; they survive a replacement, and so
    // does a password that the client never saw.
    if (!old->CAFiles.empty()) c.CAFiles = old->CAFiles;
    // An empty password therefore means "keep the stored one": replacing a configuration this way
    // cannot remove its password.
    if (c.Password.empty()) c.Password = old->Password;
  } else if (!base::Is(old.error(), confstore::ErrNoSuchTunnel)) {
    Logger.Warn("replacing a configuration that could not be read", log::String("tunnel", p.Name),
                log::Err(old.error()));
  }
  RETURN_IF_ERROR(StoreErr(Store.Save(c)));
  changedTunnels();
  return Error();
}

bool Daemon::isActive(const std::string& name) {
  std::lock_guard lock(mu_);
  return active_.count(name) > 0;
}

// Starts a tunnel and returns without waiting for it to come up; later failures show in its status
// and the log. mu_ is held from the last busy check to the insertion, so two calls for one name
// cannot both start it.
Error Daemon::connect(const std::string& name) {
  std::unique_lock lock(mu_);
  // A tunnel that gave up (or is ending) may be replaced at once: wait for its task to finish.
  for (;;) {
    auto it = active_.find(name);
    if (it == active_.end() || !stopping(it->second->t->Status().State)) break;
    std::shared_ptr<active> old = it->second;
    // The ending task needs mu_ to remove itself, so waiting with the lock held would deadlock.
    // Another caller may start the same name meanwhile, hence the new lookup on each pass.
    lock.unlock();
    old->done.Wait();
    lock.lock();
  }
  if (active_.count(name)) return ipc::Errorf(ipc::kBusy, "{} is connected", name);

  auto c = Store.Load(name);
  if (!c.ok()) return loadErr(c.error());
  log::Logger tlog = Logger.With(log::String("tunnel", name));
  if (!NewTunnel) return ipc::Errorf(ipc::kInvalid, "{}: no tunnel factory", name);
  auto built = NewTunnel(*c, tlog);
  if (!built.ok()) return ipc::Errorf(ipc::kInvalid, "{}: {}", name, built.error().text());
  std::shared_ptr<Tunnel> t = std::move(built).value();

  if (engine::Engine* e = t->AsEngine()) {
    // devices takes mu_ itself, so this hook must not be called by code that already holds it.
    e->OtherDevices = [this, name] { return devices(name); };
    // Created for the first engine and then shared by all later ones; mu_ keeps two connects from
    // creating it twice.
    if (!Direct) {
      auto s = std::make_shared<direct::Stack>();
      s->Logger = Logger;
      Direct = s;
    }
    e->Direct = Direct;
    std::vector<std::shared_ptr<active>> running;
    // order_ and active_ hold the same names, so at() finds each one. The new tunnel is not in
    // either yet, and a failure in applyRules leaves nothing to undo in them.
    for (const std::string& n : order_) running.push_back(active_.at(n));
    if (Error err = applyRules(name, *e, running, tlog)) {
      return ipc::Errorf(ipc::kInvalid, "{}: {}", name, err.text());
    }
  }

  // Derived from the background context, not from a request, so the tunnel outlives the client
  // call that started it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto a = std::make_shared<active>();
  a->name = name;
  a->t = t;
  a->cancel = cancel;
  active_[name] = a;
  order_.push_back(name);
  last_ = ipc::Status{};
  // The task shares ownership of the record and needs mu_ to remove it, so even a tunnel that ends
  // at once stays listed until this function returns.
  std::thread([this, ctx = ctx, a, tlog] { run(ctx, a, tlog); }).detach();
  checkRoutesLocked();
  raiseLocked(true, true);
  return Error();
}

std::vector<std::string> Daemon::devices(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [n, a] : active_) {
    if (n == name) continue;
    std::string dev = a->t->Status().Device;
    if (!dev.empty()) out.push_back(std::move(dev));
  }
  return out;
}

// The body of a tunnel's task. It subscribes before Run so that the watcher is in place for the
// first status changes, and the watcher reacts to each one while Run blocks this thread.
void Daemon::run(base::Context ctx, std::shared_ptr<active> a, log::Logger tlog) {
  auto [updates, unsubscribe] = a->t->Subscribe();
  base::Event stop;
  std::thread watcher([&, updates = updates] {
    for (;;) {
      std::optional<engine::Status> s;
      int i = base::Select({base::OnEvent(stop), base::OnRecv(*updates, s)});
      // Index 0 is the stop event; an empty s means the channel has ended. The received value
      // serves just as a wake-up, since the calls below read the current status themselves.
      if (i == 0 || !s) return;
      saveMoved(*a, tlog);
      changedState();
    }
  });
  Error err = a->t->Run(ctx);
  stop.Set();
  // The watcher uses local variables of this function and the update channel, so it must be gone
  // before the subscription is dropped and the function goes on.
  watcher.join();
  if (unsubscribe) unsubscribe();

  if (err) {
    tlog.Error("tunnel stopped", log::Err(err));
  } else {
    tlog.Info("tunnel stopped");
  }

  {
    std::lock_guard lock(mu_);
    active_.erase(a->name);
    auto it = std::find(order_.begin(), order_.end(), a->name);
    if (it != order_.end()) order_.erase(it);
    last_ = ipc::Status{};
    last_.Tunnel = a->name;
    // Keeps the final status, which status() reports once no tunnel is left.
    last_.Engine = a->t->Status();
    for (const auto& [_, other] : active_) other->t->RepairRoutes();
    checkRoutesLocked();
    raiseLocked(true, true);
  }
  a->cancel();
  // Set after the entry is erased and mu_ released: whoever waited on done finds the name free,
  // and the task does not touch the daemon again.
  a->done.Set();
}

void Daemon::disconnect(const std::string& name) {
  std::vector<std::shared_ptr<active>> stop;
  {
    std::lock_guard lock(mu_);
    for (const auto& [n, a] : active_) {
      if (name.empty() || n == name) stop.push_back(a);
    }
  }
  // Cancels all before waiting for any, so the tunnels shut down side by side and the wait is
  // about that of the slowest. mu_ is released by now because each task needs it to finish. A
  // tunnel's own task must not call this for itself, as it would wait forever.
  for (const auto& a : stop) a->cancel();
  for (const auto& a : stop) a->done.Wait();
}

// The top-level fields describe the tunnel connected last and Active lists all in connection
// order: with home and then work connected, the top is work and Active is home, work. With none
// connected it gives the last one that ended.
ipc::Status Daemon::status() {
  std::lock_guard lock(mu_);
  if (order_.empty()) return last_;
  std::vector<ipc::Status> all;
  for (const std::string& n : order_) {
    ipc::Status s;
    s.Tunnel = n;
    s.Engine = active_.at(n)->t->Status();
    auto c = conflicts_.find(n);
    if (c != conflicts_.end()) s.Conflicts = c->second;
    all.push_back(std::move(s));
  }
  ipc::Status out = all.back();
  out.Active = std::move(all);
  return out;
}

// Counters of the tunnel connected last, the same one that status() puts at the top.
engine::Stats Daemon::stats() {
  std::lock_guard lock(mu_);
  if (order_.empty()) return engine::Stats{};
  return active_.at(order_.back())->t->Stats();
}

void Daemon::changedState() {
  std::lock_guard lock(mu_);
  // Recomputed before the signal and under the same lock, so a subscriber that wakes up reads
  // conflicts that match the new state.
  checkRoutesLocked();
  raiseLocked(true, false);
}

void Daemon::changedTunnels() {
  std::lock_guard lock(mu_);
  raiseLocked(false, true);
}

void Daemon::raiseLocked(bool state, bool tunnels) {
  for (const auto& s : subs_) {
    if (state) s->state.Raise();
    if (tunnels) s->tunnels.Raise();
  }
}

void Daemon::checkRoutesLocked() {
  // Built on first use, so LAN and Logger must be set before the first tunnel connects; later
  // changes to them do not reach the checker.
  if (!checker_) {
    checker_.emplace();
    checker_->LAN = LAN;
    checker_->Logger = Logger;
  }
  std::vector<routecheck::Tunnel> ts;
  for (const std::string& n : order_) {
    engine::Status s = active_.at(n)->t->Status();
    ts.push_back({n, s.Routes, s.Interface});
  }
  // Rebuilt from nothing each time, so conflicts of a tunnel that has ended disappear.
  conflicts_.clear();
  for (auto& [name, found] : checker_->Check(ts)) {
    std::vector<ipc::Conflict>& out = conflicts_[name];
    for (const routecheck::Conflict& c : found) {
      out.push_back({c.Route, c.With, c.Other, c.Interface});
    }
  }
}

void Daemon::saveMoved(active& a, const log::Logger& tlog) {
  std::string to = a.t->Status().MovedTo;
  if (to.empty() || to == a.moved) return;
  // Remembered before the file is touched, so a failure is logged once and not repeated at every
  // status change that still carries the same URL.
  a.moved = to;
  // Loads the stored record instead of using the one the tunnel started with, so edits made since
  // then are kept and only the URL changes.
  auto c = Store.Load(a.name);
  if (!c.ok()) {
    tlog.Warn("the network moved, but its configuration could not be read to save the new URL",
              log::String("to", to), log::Err(c.error()));
    return;
  }
  if (c->URL == to) return;
  std::string from = c->URL;
  c->URL = to;
  if (Error err = Store.Save(*c)) {
    tlog.Warn("the network moved, but the new URL could not be saved", log::String("to", to),
              log::Err(err));
    return;
  }
  tlog.Info("the network moved: its configuration now has the new URL", log::String("from", from),
            log::String("to", to));
  changedTunnels();
}

// Blocks, sending events from the calling thread, until ctx ends or send returns false.
void Daemon::Subscribe(const base::Context& ctx, const Send& send) {
  auto sub = std::make_shared<subscriber>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(sub);
  }
  // Raised by hand so that a new subscriber gets the current state and tunnel list without waiting
  // for a change.
  sub->state.Raise();
  sub->tunnels.Raise();
  ringlog::Subscription logs;
  if (Logs) logs = Logs->Subscribe();
  base::Duration every = StatsInterval > base::Duration::zero() ? StatsInterval
                                                                : std::chrono::seconds(1);
  base::Timer tick = clock().NewTimer(every);

  bool more = true;
  bool first = true;
  while (more) {
    std::optional<ringlog::RecordPtr> rec;
    // The positions here are the case numbers of the switch below. The log queue may be absent, so
    // it comes last and leaves the other numbers fixed.
    std::vector<base::Case> cases = {base::OnDone(ctx), base::OnTimer(tick),
                                     base::OnSignal(sub->tunnels), base::OnSignal(sub->state)};
    if (logs.queue) cases.push_back(base::OnRecv(*logs.queue, rec));
    int i = base::Select(std::span<const base::Case>(cases));
    switch (i) {
      case 0:
        more = false;
        break;
      case 1:
        // Re-armed on every tick, even when nothing is sent, so counters start to flow again once
        // the tunnel is connected.
        tick.Reset(every);
        if (status().Engine.State == engine::State::kConnected) {
          more = send("stats", engine::ToJSON(stats()));
        }
        break;
      case 2: {
        auto l = list();
        // A failed listing is logged and the subscription goes on; the next change tries again.
        if (!l.ok()) {
          Logger.Error("listing tunnels", log::Err(l.error()));
        } else {
          more = send("tunnels", ipc::ToJSONArray(*l));
        }
        break;
      }
      case 3: {
        ipc::Status st = status();
        const bool connected = st.Engine.State == engine::State::kConnected;
        more = send("state", ipc::ToJSON(st));
        // A subscriber that arrives while a tunnel is up gets its counters with the first state,
        // not a tick later: an app would show "0 B received" for a tunnel that has carried data.
        if (more && first && connected) more = send("stats", engine::ToJSON(stats()));
        first = false;
        break;
      }
      default:
        if (!rec) {
          // The ring ended the queue: stop listening to it.
          logs.cancel();
          // Clears the queue so that it is no longer selected on, and the cancel function so that
          // it is not called a second time after the loop.
          logs = {};
        } else {
          more = send("log", ringlog::ToJSON(**rec));
        }
    }
  }
  tick.Stop();
  if (logs.cancel) logs.cancel();
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

}  // namespace skiffgate::daemon
