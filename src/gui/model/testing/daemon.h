#pragma once
// Test helpers for the app logic: a real daemon (the tunnel manager behind the control server,
// with fake tunnels) on a Unix socket in a temporary directory, and a
// scripted control server for the cases a real daemon cannot produce (no answer, another
// protocol version, events out of order).

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/net.h"
#include "base/sync.h"
#include "confstore/confstore.h"
#include "daemon/daemon.h"
#include "ipc/ipc.h"
#include "ipc/records.h"
#include "ringlog/ringlog.h"

namespace skiffgate::gui::model::testing {

using json = ipc::json;

// Polls cond (in real time) until it holds or 5 s have passed.
inline bool Eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A fresh directory under /tmp, removed by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A tunnel that connects at once over "h3" and runs until it is disconnected.
class FakeTunnel final : public daemon::Tunnel {
 public:
  base::Error Run(const base::Context& ctx) override {
    set(engine::State::kConnecting, "");
    set(engine::State::kConnected, "h3");
    ctx.Done().Wait();
    set(engine::State::kStopped, "");
    return base::Error();
  }
  engine::Stats Stats() const override { return {}; }
  engine::Status Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::pair<std::shared_ptr<base::Chan<engine::Status>>, std::function<void()>> Subscribe()
      override {
    return {updates_, [] {}};
  }

 private:
  void set(engine::State s, const std::string& transport) {
    engine::Status st;
    {
      std::lock_guard lock(mu_);
      status_.State = s;
      status_.Transport = transport;
      st = status_;
    }
    updates_->Send(st);
  }
  mutable std::mutex mu_;
  engine::Status status_;  // guarded by mu_
  std::shared_ptr<base::Chan<engine::Status>> updates_ =
      std::make_shared<base::Chan<engine::Status>>(16);
};

// The daemon's tunnel manager served on <dir>/ctl.sock, its log going to a ring that clients
// fetch and follow.
class TestDaemon {
 public:
  explicit TestDaemon(std::function<bool(const ipc::Peer&)> allow = nullptr) : dir_("model_daemon") {
    sock_ = dir_.path() + "/ctl.sock";
    auto store = confstore::Store::Open(dir_.path() + "/conf");
    if (!store.ok()) return;
    ring_ = ringlog::Ring::New(ringlog::kSubscriberQueue * 8);
    d_ = std::make_shared<daemon::Daemon>(*store);
    d_->Logs = ring_;
    d_->Logger = base::log::Logger(ring_->Handler(nullptr));
    d_->NewTunnel = [](const conf::Config&, const base::log::Logger&)
        -> base::Result<std::unique_ptr<daemon::Tunnel>> {
      return std::unique_ptr<daemon::Tunnel>(std::make_unique<FakeTunnel>());
    };
    d_->Shutdown = [this] { shutdowns_++; };
    server_.handler = d_;
    server_.Allow = std::move(allow);
    auto ln = ipc::Listen(sock_, -1);
    if (!ln.ok()) return;
    ln_ = std::move(*ln);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serve_ = std::thread([this, ctx = ctx] { server_.Serve(ctx, *ln_); });
  }
  ~TestDaemon() {
    if (cancel_) cancel_();
    if (serve_.joinable()) serve_.join();
    d_.reset();
  }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  bool ok() const { return ln_ != nullptr; }
  const std::string& Socket() const { return sock_; }
  daemon::Daemon& Daemon() { return *d_; }
  ringlog::Ring& Ring() { return *ring_; }
  int Shutdowns() const { return shutdowns_; }

 private:
  TempDir dir_;
  std::string sock_;
  std::shared_ptr<ringlog::Ring> ring_;
  std::shared_ptr<daemon::Daemon> d_;
  ipc::Server server_;
  std::unique_ptr<base::Listener> ln_;
  base::CancelFunc cancel_;
  std::thread serve_;
  std::atomic<int> shutdowns_{0};
};

// A control server that answers by script: for each request the script gives the message to
// send back, or nothing to leave it unanswered. The answer's id is filled in. Push sends a
// line to every open connection.
class ScriptServer {
 public:
  using Script = std::function<std::optional<json>(const ipc::Request& req)>;

  explicit ScriptServer(Script script) : dir_("model_script"), script_(std::move(script)) {
    path_ = dir_.path() + "/ctl.sock";
    auto ln = base::ListenUnix(path_);
    if (!ln.ok()) return;
    ln_ = std::move(*ln);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptServer() {
    if (ln_) ln_->Close();
    if (accept_.joinable()) accept_.join();
    CloseAll();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  const std::string& Path() const { return path_; }
  bool ok() const { return ln_ != nullptr; }

  std::vector<ipc::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t CountOf(const std::string& method) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.Method == method;
    return n;
  }
  int Accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Sends one line to every open connection.
  void Push(const json& line) {
    std::vector<std::shared_ptr<peer>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    for (auto& c : conns) c->write(line);
  }
  void Event(const std::string& name, const json& data) { Push(json{{"event", name}, {"data", data}}); }
  // Ends every open connection.
  void CloseAll() {
    std::vector<std::shared_ptr<peer>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->conn->Close();
  }

 private:
  struct peer {
    std::unique_ptr<base::Conn> conn;
    std::mutex write_mu;
    void write(const json& j) {
      std::string line = ipc::Dump(j) + "\n";
      std::lock_guard lock(write_mu);
      (void)conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }
  };

  void acceptLoop() {
    while (true) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      auto p = std::make_shared<peer>();
      p->conn = std::move(*c);
      std::lock_guard lock(mu_);
      accepted_++;
      conns_.push_back(p);
      threads_.emplace_back([this, p] { serve(p); });
    }
  }
  void serve(std::shared_ptr<peer> p) {
    ipc::LineReader reader(*p->conn);
    while (true) {
      auto line = reader.ReadLine();
      if (!line.ok()) return;
      auto req = ipc::DecodeRequest(*line);
      if (!req.ok()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      std::optional<json> answer = script_(*req);
      if (!answer) continue;
      json out = json{{"id", req->ID}};
      for (auto& [k, v] : answer->items()) out[k] = v;
      p->write(out);
    }
  }

  TempDir dir_;
  std::string path_;
  Script script_;
  std::unique_ptr<base::Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<peer>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_
  std::vector<ipc::Request> requests_;        // guarded by mu_
  int accepted_ = 0;                          // guarded by mu_
};

// The answers of a daemon that speaks protocol `version`, has the given log records, and
// answers everything else with {}.
inline ScriptServer::Script Greeter(int64_t version, json logs = json::array()) {
  return [version, logs](const ipc::Request& req) -> std::optional<json> {
    if (req.Method == "hello") return json{{"result", {{"version", version}}}};
    if (req.Method == "logs") return json{{"result", logs}};
    return json{{"result", json::object()}};
  };
}

}  // namespace skiffgate::gui::model::testing
