#pragma once
// The daemon's tunnel manager: answers every request of the control protocol, keeps the set of
// running tunnels (in the order they were connected; the last one is the "current" tunnel),
// streams "tunnels", "state", "log" and "stats" events to subscribed connections, and writes a
// server's new URL back into the configuration when the network moved.
//
// Ownership: the Daemon is held by a shared_ptr (the control server keeps one). Each running
// tunnel has a task of its own plus a watcher task; both end before the tunnel's done event is
// set, and Run (or the destructor) disconnects every tunnel and waits for all of them.
//
// Rules live in the store; the daemon gives each engine its tunnel's rules when it connects and
// again whenever its rules or the rules mode change, and allows only one running tunnel with
// native rules that end in "all, proxy". The routes of the running tunnels are checked against
// each other and the local network whenever one of them changes; the conflicts are part of the
// status.
//
// Thread safety: Handle and Subscribe are called from many connection tasks at once. mu_ guards
// the running set, the order, the last status, the subscribers, the route checker and its
// conflicts; it is never held while waiting for a tunnel to end or for a download. Set the public
// fields before the first call.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "conf/conf.h"
#include "confstore/confstore.h"
#include "engine/engine.h"
#include "engine/status.h"
#include "ipc/ipc.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"
#include "routecheck/routecheck.h"
#include "rules/rules.h"

namespace skiffgate::daemon {

using json = ipc::json;

// What the manager needs of a running tunnel. The methods other than Run may be called from any
// thread while Run runs.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Runs until ctx is cancelled or the tunnel gives up; returns why it ended.
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual engine::Stats Stats() const = 0;
  virtual engine::Status Status() const = 0;
  // A queue of status updates and the operation that ends the subscription.
  virtual std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>>
  Subscribe() = 0;
  // Asked of the remaining tunnels when another one ends; the default does nothing.
  virtual void RepairRoutes() {}
  // The engine behind this tunnel, when there is one: the manager then wires it to the other
  // tunnels' devices, the shared direct stack and its rules.
  virtual engine::Engine* AsEngine() { return nullptr; }
};

// A Tunnel that runs an engine.
std::unique_ptr<Tunnel> EngineTunnel(std::unique_ptr<engine::Engine> e);

class Daemon : public ipc::Handler {
 public:
  explicit Daemon(confstore::Store store) : Store(std::move(store)) {}
  // Disconnects every tunnel still running and waits for them.
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  using NewTunnelFunc = std::function<base::Result<std::unique_ptr<Tunnel>>(
      const conf::Config& config, const base::log::Logger& logger)>;

  // Where configurations, autoconnect marks, rules and settings live.
  confstore::Store Store;
  // Builds a tunnel for a configuration. Required before "connect".
  NewTunnelFunc NewTunnel;
  // The source of "logs" and "log" events; may be absent.
  std::shared_ptr<ringlog::Ring> Logs;
  // The daemon's logger; the default discards.
  base::log::Logger Logger;
  // Period of "stats" events; 0 means 1 s.
  base::Duration StatsInterval{};
  // Stops the daemon process; absent: "shutdown" is refused.
  std::function<void()> Shutdown;
  // The shared stack for direct traffic; created on the first engine that needs it.
  std::shared_ptr<engine::DirectStack> Direct;
  // The time source of the stats ticker, the delayed shutdown and the deadline of rule-list
  // downloads; none means the real clock.
  base::Clock* Clock = nullptr;

  // Where the route conflict check finds the local network of an interface; absent: the
  // interface's own addresses (routecheck::LAN).
  routecheck::LANFunc LAN;
  // The HTTP client of rule-list downloads; the default trusts the system's roots.
  rules::Client HTTP;

  // Connects every autoconnect tunnel, waits until ctx ends, disconnects every tunnel.
  base::Error Run(const base::Context& ctx);

  base::Result<json> Handle(const base::Context& ctx, const ipc::Peer& peer,
                            std::string_view method,
                            const std::optional<json>& params) override;
  void Subscribe(const base::Context& ctx, const Send& send) override;

  bool isActive(const std::string& name);
  void changedState();
  void changedTunnels();

 private:
  struct active {
    std::string name;
    std::shared_ptr<Tunnel> t;
    base::CancelFunc cancel;
    base::Event done;   // set once run has completely finished
    std::string moved;  // the last moved-to URL handled; watcher task only
  };
  struct subscriber {
    base::Signal state;
    base::Signal tunnels;
  };

  base::Clock& clock() { return Clock ? *Clock : base::RealClock(); }

  base::Result<std::vector<ipc::TunnelInfo>> list();
  base::Result<ipc::GetResult> get(const std::string& name);
  base::Error put(const base::log::Logger& log, const ipc::PutParams& p);
  base::Error connect(const std::string& name);
  std::vector<std::string> devices(const std::string& name);
  void run(base::Context ctx, std::shared_ptr<active> a, base::log::Logger log);
  void disconnect(const std::string& name);
  ipc::Status status();
  engine::Stats stats();
  void checkRoutesLocked();
  void raiseLocked(bool state, bool tunnels);
  void saveMoved(active& a, const base::log::Logger& log);

  // Rules management (rules.cc).
  base::Result<json> rulesMethod(const base::Context& ctx, const base::log::Logger& log,
                                 std::string_view method, const std::optional<json>& params);
  base::Error applyRules(const std::string& name, engine::Engine& e,
                         const std::vector<std::shared_ptr<active>>& running,
                         const base::log::Logger& log);
  void reapplyRules(const std::string& name);
  base::Result<int> loadList(const base::Context& ctx, const ipc::RulesLoadParams& p);
  base::Result<std::string> download(const base::Context& ctx, const std::string& url);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<active>> active_;  // guarded by mu_
  std::vector<std::string> order_;                         // guarded by mu_
  ipc::Status last_;                                       // guarded by mu_
  std::set<std::shared_ptr<subscriber>> subs_;             // guarded by mu_
  std::optional<routecheck::Checker> checker_;              // guarded by mu_
  std::map<std::string, std::vector<ipc::Conflict>> conflicts_;  // guarded by mu_
};

// The protocol error of a store error: "notfound", "exists" or "invalid" for the store's
// sentinels (with the error's full text), anything else unchanged.
base::Error StoreErr(const base::Error& err);
// The message of a configuration parse error: "line 3: ..." for a numbered line, else the text
// without surrounding blanks.
std::string ParseError(const base::Error& err);
// The protocol error of a rules error: the store's sentinels as StoreErr makes them, anything
// else "invalid" with the error's text.
base::Error RulesErr(const base::Error& err);

}  // namespace skiffgate::daemon
