#pragma once
// The app's one view of the daemon. Run keeps at most one control connection open: it dials,
// greets the daemon ("hello", protocol version 4), fetches its recent log, subscribes to its
// events and keeps a copy of what they carry (the tunnel list, the daemon's status, the traffic
// counters and the log). Every change is reported through OnChange with a set of change bits.
// When a connection fails, Run re-dials after a growing delay, and asks the app to start the
// daemon (at most every StartEvery) or, once in the model's life, to restart one that accepts
// connections but does not answer.
//
// The request operations send one control request each on the current connection and return
// the daemon's answer; while there is no online connection they fail at once with ErrOffline.
// None of them changes the state: the daemon's events do that.
//
// Thread safety: set the public fields before Run starts. Run and everything it calls run on
// the model's own task; OnChange is called from that task and never while mu_ is held. State,
// Logs, WaitAnswered, Retry and the request operations may be called from any thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "gui/model/state.h"
#include "ipc/ipc.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"

namespace skiffgate::gui::model {

// The control socket's default path.
inline constexpr const char* kDefaultAddr = "/var/run/skiffgate.sock";
// The most log records kept, as many as the daemon's ring holds.
inline constexpr size_t kMaxLogs = 2000;

// What every request returns while the model has no online connection. The error in hand has
// the localised text "the Skiffgate service is not available" and wraps this sentinel.
inline const base::Error ErrOffline = base::NewSentinel("the Skiffgate service is not available");

// For error texts shown to the user: a daemon error's message alone, any other error's text.
std::string Message(const base::Error& err);

class Model {
 public:
  using DialFunc = std::function<base::Result<std::shared_ptr<ipc::Client>>(
      const base::Context& ctx, std::string_view addr)>;

  // Settings; a zero value takes the default when Run starts.
  std::string Addr;                               // "/var/run/skiffgate.sock"
  DialFunc Dial;                                  // ipc::Dial
  std::function<void(Change)> OnChange;           // may be absent
  base::Duration MinRetry{};                      // 500 ms: the first re-dial delay
  base::Duration MaxRetry{};                      // 5 s: the largest re-dial delay
  base::Duration CallTimeout{};                   // 10 s: dialling and each request
  std::function<base::Error()> Start;             // asks the system to start the daemon
  std::function<base::Error()> Restart;           // asks the system to restart the daemon
  base::Duration StartEvery{};                    // 30 s: least time between two Start attempts
  base::Duration HelloTimeout{};                  // 3 s: limit for the greeting
  // The time source of every delay and deadline; none means the real clock.
  base::Clock* Clock = nullptr;

  Model() = default;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // The model's task; returns when ctx ends (the connection is then closed).
  void Run(const base::Context& ctx);
  // Cuts the current re-dial delay short. Does nothing before Run has started.
  void Retry();
  // A copy of the state.
  model::State State() const;
  // A copy of the daemon's log, oldest first.
  std::vector<ringlog::Record> Logs() const;
  // Waits, checking every 100 ms, until the model has an answer (a connection state other than
  // connecting and online, or online with a tunnel list) or d has passed.
  void WaitAnswered(base::Duration d);

  // Requests. Daemon errors come back as the protocol's errors (ipc::AsError, Message).
  base::Error Connect(const std::string& name);
  base::Error Disconnect(const std::string& name);
  base::Error Delete(const std::string& name);
  base::Error Rename(const std::string& name, const std::string& newName);
  base::Error Put(const std::string& name, const std::string& text, bool create);
  base::Error SetAutoconnect(const std::string& name, bool on);
  base::Result<ipc::GetResult> Get(const std::string& name);
  base::Error Shutdown();
  base::Error SetRulesMode(const std::string& mode);
  base::Result<ipc::RulesResult> Rules(const std::string& name);
  // The daemon's warnings about the rule text.
  base::Result<std::vector<std::string>> PutRules(const std::string& name, const std::string& text);
  base::Error EnableRules(const std::string& name, bool on);
  // The number of rules added.
  base::Result<int64_t> LoadRules(const std::string& name, const std::string& url,
                                  const std::string& text, const std::string& action);
  base::Result<int64_t> LoadRuleFile(const std::string& name, const std::string& url,
                                     const std::string& text);

 private:
  base::Clock& clock() const { return Clock ? *Clock : base::RealClock(); }
  void defaults();
  // One connection attempt; true when it got online.
  bool session(const base::Context& ctx);
  void apply(const ipc::Event& ev);
  void setConn(model::Conn conn, const std::string& text);
  void startDaemon();
  void restartDaemon();
  void changed(Change bits);
  // Sends one request on the online connection.
  base::Error call(std::string_view method, const std::optional<ipc::json>& params,
                   ipc::json* result);
  bool answered() const;

  mutable std::mutex mu_;
  std::optional<base::TimePoint> started_;   // guarded by mu_: when Start was last attempted
  bool restarted_ = false;                   // guarded by mu_: Restart is attempted once
  model::State state_;                       // guarded by mu_
  std::deque<ringlog::Record> logs_;         // guarded by mu_: at most kMaxLogs
  std::shared_ptr<ipc::Client> client_;      // guarded by mu_: the connection while online
  std::shared_ptr<base::Signal> kick_;       // guarded by mu_: made by Run
};

}  // namespace skiffgate::gui::model
