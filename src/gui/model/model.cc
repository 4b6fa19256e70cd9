/*
 * Keeps the link to the daemon alive on one thread and mirrors what it says for the others. Run
 * repeats session, which dials, greets, fetches the log and subscribes in that order, then feeds
 * events to apply until the connection ends. Failures go through setConn; startDaemon and
 * restartDaemon may follow and use Retry to skip the next delay. mu_ guards the copies and
 * client_, and is released before callbacks and network calls. Requests from other threads borrow
 * client_ through call, so they work only after session has published it.
 */
#include "gui/model/model.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "gui/i18n/i18n.h"

namespace skiffgate::gui::model {

using base::Error;
using i18n::T;
using json = ipc::json;
using namespace std::chrono_literals;

namespace {

// The offline error in the current language, recognisable by ErrOffline.
Error offlineError() { return Error::Wrap(T("the Skiffgate service is not available"), ErrOffline); }

}  // namespace

std::string Message(const Error& err) {
  if (auto e = ipc::AsError(err)) return e->Message;
  return err.text();
}

// Negative durations count as unset, like zero. OnChange, Start and Restart get no default and are
// tested where they are used.
void Model::defaults() {
  if (Addr.empty()) Addr = kDefaultAddr;
  if (!Dial) Dial = [](const base::Context& ctx, std::string_view addr) { return ipc::Dial(ctx, addr); };
  if (MinRetry <= base::Duration::zero()) MinRetry = 500ms;
  if (MaxRetry <= base::Duration::zero()) MaxRetry = 5s;
  if (CallTimeout <= base::Duration::zero()) CallTimeout = 10s;
  if (StartEvery <= base::Duration::zero()) StartEvery = 30s;
  if (HelloTimeout <= base::Duration::zero()) HelloTimeout = 3s;
}

void Model::Run(const base::Context& ctx) {
  defaults();
  std::shared_ptr<base::Signal> kick;
  {
    // The signal is made once and shared with Retry. The local pointer lets Select wait on it
    // without holding mu_.
    std::lock_guard lock(mu_);
    if (!kick_) kick_ = std::make_shared<base::Signal>();
    kick = kick_;
  }
  base::Duration delay = MinRetry;
  while (true) {
    bool online = session(ctx);
    // Checked before a timer is armed, so leaving the app does not wait for a delay.
    if (ctx.Err()) return;
    if (online) delay = MinRetry;
    base::Timer wait = clock().NewTimer(delay);
    // startDaemon and restartDaemon raise the signal while session is still running, before this
    // wait begins. The loop relies on the signal staying raised until Select sees it.
    int got = base::Select({base::OnDone(ctx), base::OnSignal(*kick), base::OnTimer(wait)});
    wait.Stop();
    if (got == 0) return;
    // With the defaults the waits are 0.5, 1, 2, 4 and then 5 s, as 8 is cut to MaxRetry. A wait
    // cut short by Retry doubles the delay too; only a session that got online resets it.
    delay = std::min(delay * 2, MaxRetry);
  }
}

void Model::Retry() {
  std::shared_ptr<base::Signal> kick;
  {
    std::lock_guard lock(mu_);
    kick = kick_;
  }
  if (kick) kick->Raise();
}

// Blocks for the whole life of the connection once online. Every exit before that returns false,
// which lets the delay in Run keep growing.
bool Model::session(const base::Context& ctx) {
  std::shared_ptr<ipc::Client> client;
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, CallTimeout, clock());
    auto dialed = Dial(dctx, Addr);
    // Cancelled at once so that the dial's deadline leaves no timer behind.
    cancel();
    if (!dialed.ok()) {
      // The dial error is set first; if Start then fails, startDaemon replaces it with its own
      // message.
      setConn(Conn::kUnavailable, dialed.error().text());
      startDaemon();
      return false;
    }
    client = std::move(*dialed);
  }
  // The connection is closed whichever way this attempt ends.
  struct closer {
    std::shared_ptr<ipc::Client> c;
    // When the context ends, the hook further down closes the client as well, so Close can run
    // twice on it.
    ~closer() { c->Close(); }
  } closeAtEnd{client};

  ipc::HelloResult hello;
  Error err;
  {
    auto [hctx, cancel] = base::WithTimeout(ctx, HelloTimeout, clock());
    err = client->Call(hctx, "hello", std::nullopt, &hello);
    cancel();
  }
  if (err) {
    if (ipc::IsCode(err, ipc::kDenied)) {
      // A refusal is an answer from a running daemon, so it is neither started nor restarted.
      setConn(Conn::kDenied, err.text());
    } else if (base::Is(err, base::ErrDeadlineExceeded) && !ctx.Err()) {
      // The dial worked but the greeting timed out. The check of ctx keeps the app's own exit from
      // being taken for a silent daemon.
      setConn(Conn::kUnavailable, T("the Skiffgate service does not answer"));
      restartDaemon();
    } else {
      setConn(Conn::kUnavailable, err.text());
    }
    return false;
  }
  // Only an exact match goes on; older and newer daemons are both refused. Run keeps re-dialling,
  // so a daemon replaced by a matching one is picked up later.
  if (hello.Version != ipc::kVersion) {
    setConn(Conn::kIncompatible, T("the service speaks protocol {theirs}, this app {ours}", "theirs",
                                   hello.Version, "ours", ipc::kVersion));
    return false;
  }

  std::vector<ringlog::Record> records;
  {
    auto [lctx, cancel] = base::WithTimeout(ctx, CallTimeout, clock());
    json got;
    err = client->Call(lctx, "logs", ipc::ToJSON(ipc::LogsParams{0}), &got);
    cancel();
    // Null passes as an empty log; any other answer that is not a list ends the attempt.
    if (!err && !got.is_null() && !got.is_array()) err = Error::New("logs: the answer is not a list");
    if (!err && got.is_array()) {
      for (const json& j : got) {
        auto r = ringlog::ParseRecord(j);
        if (!r.ok()) {
          // One unreadable record fails the whole attempt here, whereas apply merely drops such a
          // record.
          err = base::Errorf("logs: {}", r.error());
          break;
        }
        records.push_back(std::move(*r));
      }
    }
  }
  if (err) {
    setConn(Conn::kUnavailable, err.text());
    return false;
  }
  {
    // Events that arrive from now on are read only by the loop below, after logs_ has been filled.
    auto [sctx, cancel] = base::WithTimeout(ctx, CallTimeout, clock());
    err = client->Call(sctx, "subscribe");
    cancel();
  }
  if (err) {
    setConn(Conn::kUnavailable, err.text());
    return false;
  }

  {
    std::lock_guard lock(mu_);
    // Published under the same lock as kOnline, so a thread that sees the model go online can send
    // requests right away.
    client_ = client;
    // Keeps the newest records: of 2300 the first 300 are skipped. The comparison comes first
    // because the unsigned subtraction would wrap for a shorter list.
    size_t skip = records.size() > kMaxLogs ? records.size() - kMaxLogs : 0;
    logs_.assign(std::make_move_iterator(records.begin() + static_cast<std::ptrdiff_t>(skip)),
                 std::make_move_iterator(records.end()));
    state_.Conn = Conn::kOnline;
    state_.Err.clear();
  }
  changed(kChangeConn | kChangeLog);

  // Leaving the app closes the connection, which ends the event queue below. The hook runs on a
  // thread of its own: it holds the connection only while closing it, and the session waits for
  // it, so the connection is released here and nothing of the model outlives Run (the process
  // may exit right after it).
  auto closed = std::make_shared<base::Event>();
  std::weak_ptr<ipc::Client> weak = client;
  base::StopFunc stop = base::AfterFunc(ctx, [weak, closed] {
    if (auto c = weak.lock()) c->Close();
    closed->Set();
  });
  while (auto ev = client->Events().Recv()) apply(*ev);
  // When stop reports that the hook could no longer be prevented, wait until it has closed the
  // connection.
  if (!stop()) closed->Wait();

  {
    std::lock_guard lock(mu_);
    // Dropped before the state changes, so for a moment requests can fail as offline while State
    // still says online.
    if (client_ == client) client_.reset();
  }
  // Nothing is reported when the app itself is leaving.
  if (!ctx.Err()) setConn(Conn::kUnavailable, T("the connection to the service ended"));
  return true;
}

// Takes one event into the copy. Unknown names and data that does not decode leave both the state
// and bits untouched, so OnChange stays silent.
void Model::apply(const ipc::Event& ev) {
  Change bits = 0;
  {
    std::lock_guard lock(mu_);
    if (ev.Name == "log") {
      auto r = ringlog::ParseRecord(ev.Data);
      // The initial fetch and the event stream may overlap: only newer records are kept, so the
      // copy stays in order and free of repeats.
      if (r.ok() && (logs_.empty() || r->Seq > logs_.back().Seq)) {
        logs_.push_back(std::move(*r));
        while (logs_.size() > kMaxLogs) logs_.pop_front();
        bits = kChangeLog;
      }
    } else if (ev.Name == "state") {
      auto s = ipc::ParseStatus(ev.Data);
      if (s.ok()) {
        state_.Status = std::move(*s);
        bits = kChangeStatus;
        if (state_.Status.Engine.State != engine::State::kConnected) {
          // Counters belong to a standing connection, so any other engine state zeroes them and
          // reports both changes together.
          state_.Stats = engine::Stats{};
          bits |= kChangeStats;
        }
      }
    } else if (ev.Name == "stats") {
      auto s = engine::ParseStats(ev.Data);
      if (s.ok()) {
        state_.Stats = *s;
        bits = kChangeStats;
      }
    } else if (ev.Name == "tunnels" && ev.Data.is_array()) {
      // Decoded into a separate list first: one bad entry keeps the previous list whole. An empty
      // array still sets Tunnels, which answered counts as an answer.
      std::vector<ipc::TunnelInfo> list(ev.Data.size());
      bool ok = true;
      for (size_t i = 0; i < list.size() && ok; i++) {
        ok = ev.Data[i].is_object() && !ipc::FromJSON(ev.Data[i], list[i]);
      }
      if (ok) {
        state_.Tunnels = std::move(list);
        bits = kChangeTunnels;
      }
    }
  }
  if (bits) changed(bits);
}

void Model::setConn(model::Conn conn, const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Repeated failures with the same text are reported once. The status, tunnels and log of the
    // last connection stay.
    if (state_.Conn == conn && state_.Err == text) return;
    state_.Conn = conn;
    state_.Err = text;
  }
  changed(kChangeConn);
}

void Model::startDaemon() {
  {
    std::lock_guard lock(mu_);
    if (!Start) return;
    base::TimePoint now = clock().Now();
    if (started_ && now - *started_ < StartEvery) return;
    // Noted before Start is called, so a failed attempt also uses up the interval. An attempt
    // exactly StartEvery after the last one is let through.
    started_ = now;
  }
  if (Error err = Start()) {
    setConn(Conn::kUnavailable, T("the Skiffgate service could not be started: {err}", "err", err.text()));
    return;
  }
  Retry();
}

void Model::restartDaemon() {
  {
    std::lock_guard lock(mu_);
    bool first = !restarted_;
    // The single chance is spent on the first silent greeting, even when Restart is not set or
    // fails.
    restarted_ = true;
    if (!Restart || !first) return;
  }
  if (Error err = Restart()) {
    setConn(Conn::kUnavailable,
            T("the Skiffgate service does not answer and could not be restarted: {err}", "err", err.text()));
    return;
  }
  Retry();
}

void Model::changed(Change bits) {
  if (OnChange) OnChange(bits);
}

model::State Model::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<ringlog::Record> Model::Logs() const {
  std::lock_guard lock(mu_);
  return {logs_.begin(), logs_.end()};
}

// Nothing clears Tunnels when a connection ends, so after a reconnect the earlier list already
// counts.
bool Model::answered() const {
  std::lock_guard lock(mu_);
  if (state_.Conn == Conn::kOnline) return state_.Tunnels.has_value();
  return state_.Conn != Conn::kConnecting;
}

void Model::WaitAnswered(base::Duration d) {
  base::TimePoint deadline = clock().Now() + d;
  while (!answered()) {
    base::Duration left = deadline - clock().Now();
    if (left <= base::Duration::zero()) return;
    // The last step is shortened to what is left: 250 ms are waited as 100, 100 and 50. An answer
    // present at the start returns without any timer.
    base::Timer tick = clock().NewTimer(std::min<base::Duration>(left, 100ms));
    tick.Wait();
  }
}

Error Model::call(std::string_view method, const std::optional<json>& params, json* result) {
  std::shared_ptr<ipc::Client> client;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the client alive if session drops client_ during the request.
    client = client_;
  }
  if (!client) return offlineError();
  // The daemon ends a connection that sends a line over its limit: refuse such a request here,
  // so that one oversized rule list does not cut the app off.
  if (params) {
    // Measured with the longest possible number, 20 digits, so the line really sent is no longer
    // than this. The 1 is for the line end, which is why the message below names kMaxLine - 1.
    size_t line = ipc::Dump(ipc::ToJSON(ipc::Request{UINT64_MAX, std::string(method), params})).size() + 1;
    if (line > ipc::kMaxLine) {
      return base::Errorf("{}: the request is larger than {} bytes", method, ipc::kMaxLine - 1);
    }
  }
  // Counted from now and independent of Run: a request outlives a re-dial that starts meanwhile.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), CallTimeout > base::Duration::zero() ? CallTimeout : 10s,
                                         clock());
  Error err = client->Call(ctx, method, params, result);
  cancel();
  return err;
}

namespace {

template <typename R>
base::Result<R> decoded(const Error& err, const json& j) {
  // The request's own error wins; the answer is decoded only when there is none.
  if (err) return err;
  R r;
  if (Error derr = ipc::FromJSON(j, r)) return derr;
  return r;
}

}  // namespace

Error Model::Connect(const std::string& name) {
  return call("connect", ipc::ToJSON(ipc::NameParams{name}), nullptr);
}
Error Model::Disconnect(const std::string& name) {
  return call("disconnect", ipc::ToJSON(ipc::NameParams{name}), nullptr);
}
Error Model::Delete(const std::string& name) {
  return call("delete", ipc::ToJSON(ipc::NameParams{name}), nullptr);
}
Error Model::Rename(const std::string& name, const std::string& newName) {
  return call("rename", ipc::ToJSON(ipc::RenameParams{name, newName}), nullptr);
}
Error Model::Put(const std::string& name, const std::string& text, bool create) {
  return call("put", ipc::ToJSON(ipc::PutParams{name, text, create}), nullptr);
}
Error Model::SetAutoconnect(const std::string& name, bool on) {
  // The protocol carries the opposite flag, "off": turning it on sends just the name, turning it
  // off adds "off":true. EnableRules does the same.
  return call("autoconnect", ipc::ToJSON(ipc::AutoconnectParams{name, !on}), nullptr);
}
base::Result<ipc::GetResult> Model::Get(const std::string& name) {
  json j;
  Error err = call("get", ipc::ToJSON(ipc::NameParams{name}), &j);
  return decoded<ipc::GetResult>(err, j);
}
Error Model::Shutdown() { return call("shutdown", std::nullopt, nullptr); }
Error Model::SetRulesMode(const std::string& mode) {
  return call("rules.mode", ipc::ToJSON(ipc::RulesModeParams{mode}), nullptr);
}
base::Result<ipc::RulesResult> Model::Rules(const std::string& name) {
  json j;
  Error err = call("rules.get", ipc::ToJSON(ipc::NameParams{name}), &j);
  return decoded<ipc::RulesResult>(err, j);
}
base::Result<std::vector<std::string>> Model::PutRules(const std::string& name, const std::string& text) {
  json j;
  Error err = call("rules.put", ipc::ToJSON(ipc::RulesPutParams{name, text}), &j);
  auto r = decoded<ipc::RulesPutResult>(err, j);
  if (!r.ok()) return r.error();
  return std::move(r->Warnings);
}
Error Model::EnableRules(const std::string& name, bool on) {
  return call("rules.enable", ipc::ToJSON(ipc::RulesEnableParams{name, !on}), nullptr);
}
base::Result<int64_t> Model::LoadRules(const std::string& name, const std::string& url,
                                       const std::string& text, const std::string& action) {
  json j;
  Error err = call("rules.load", ipc::ToJSON(ipc::RulesLoadParams{name, url, text, action, false}), &j);
  auto r = decoded<ipc::RulesLoadResult>(err, j);
  if (!r.ok()) return r.error();
  return r->Added;
}
base::Result<int64_t> Model::LoadRuleFile(const std::string& name, const std::string& url,
                                          const std::string& text) {
  json j;
  Error err = call("rules.load", ipc::ToJSON(ipc::RulesLoadParams{name, url, text, "", true}), &j);
  auto r = decoded<ipc::RulesLoadResult>(err, j);
  if (!r.ok()) return r.error();
  return r->Added;
}

}  // namespace skiffgate::gui::model
