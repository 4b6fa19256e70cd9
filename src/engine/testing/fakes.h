#pragma once
// Fakes with real state for the engine's tests: an in-memory TUN device, a session fed by the
// test, and a host that keeps its device, routes and calls. Header-only; every fake is
// thread-safe.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/sync.h"
#include "engine/engine.h"

namespace skiffgate::engine {

// Reaches the engine's private parts from tests.
struct EngineInternals {
  static void update(Engine& e, const std::function<void(engine::Status&)>& f) { e.update(f); }
  static base::Error apply(Engine& e, const base::Context& ctx, const base::Addr& server,
                           const client::Config& c) {
    e.defaults();
    return e.apply(ctx, server, c.Addresses, c.Routes, c.DNS);
  }
  static base::Result<base::AddrPort> target(Engine& e, const base::Context& ctx) {
    e.defaults();
    auto t = e.target(ctx);
    if (!t.ok()) return t.error();
    return t->server;
  }
  static base::Result<std::vector<base::Addr>> lookup(Engine& e, const std::string& name) {
    e.defaults();
    return e.lookup(base::Background(), name);
  }
  static void setSession(Engine& e, SessionPtr s, bool clamp) {
    e.cur_.store(s ? std::make_shared<Engine::sessionBox>(Engine::sessionBox{s, clamp}) : nullptr);
  }
  static void setAllowSrc(Engine& e, std::vector<base::Prefix> ps) {
    e.allowSrc_.store(std::make_shared<const std::vector<base::Prefix>>(std::move(ps)));
  }
  static void forward(Engine& e, tun::Device& q, std::vector<uint8_t> pkt) {
    std::vector<uint8_t> reply;
    e.forward(q, pkt, reply);
  }
  // The per-packet step as a device task runs it, with the task's reused reply buffer.
  static void forwardInPlace(Engine& e, tun::Device& q, std::vector<uint8_t>& pkt,
                             std::vector<uint8_t>& reply) {
    e.forward(q, pkt, reply);
  }
  static base::Error toDevice(Engine& e, SessionPtr s, tun::DevicePtr dev) {
    return e.toDevice(std::move(s), std::move(dev));
  }
  static void teardown(Engine& e) { e.teardown(); }
};

// An in-memory TUN device: the test queues packets that Read returns; Write records.
class FakeDevice : public tun::Device {
 public:
  explicit FakeDevice(std::string name) : name_(std::move(name)), in_(1024) {}

  base::Error Close() override {
    in_.Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  std::string Name() const override { return name_; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto p = in_.Recv();
    if (!p) return base::ErrClosed;
    size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> pkt) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrClosed;
    written_.emplace_back(pkt.begin(), pkt.end());
    return pkt.size();
  }

  // Queues a packet for the engine to read.
  void Inject(std::vector<uint8_t> pkt) { (void)in_.TrySend(std::move(pkt)); }
  std::vector<std::vector<uint8_t>> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const std::string name_;
  base::Chan<std::vector<uint8_t>> in_;
  mutable std::mutex mu_;
  bool closed_ = false;                       // guarded by mu_
  std::vector<std::vector<uint8_t>> written_;  // guarded by mu_
};

// A session whose packets and updates the test supplies.
class FakeSession : public client::Session {
 public:
  explicit FakeSession(client::Config cfg, client::Transport t = client::Transport::kH2)
      : cfg_(std::move(cfg)), transport_(t), in_(1024), updates_(1) {}

  base::Error Close() override {
    in_.Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  client::Config Config() override {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    auto p = in_.Recv();
    if (!p) {
      std::lock_guard lock(mu_);
      return readErr_ ? readErr_ : base::ErrClosed;
    }
    size_t n = std::min(buf.size(), p->size());
    std::copy_n(p->begin(), n, buf.begin());
    return n;
  }
  client::Transport Transport() override { return transport_; }
  base::Chan<client::Config>& Updates() override { return updates_; }
  base::Error WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) override {
    std::lock_guard lock(mu_);
    if (closed_ || writeErr_) return writeErr_ ? writeErr_ : base::ErrClosed;
    sent_.emplace_back(pkt.begin(), pkt.end());
    if (reply && !reply_.empty()) *reply = reply_;
    return {};
  }

  // Test controls.
  void Deliver(std::vector<uint8_t> pkt) { (void)in_.TrySend(std::move(pkt)); }
  // Ends ReadPacket with err (the session broke).
  void Break(base::Error err) {
    {
      std::lock_guard lock(mu_);
      readErr_ = std::move(err);
    }
    in_.Close();
  }
  void Update(client::Config c) {
    {
      std::lock_guard lock(mu_);
      cfg_ = c;
    }
    (void)updates_.TryRecv();
    (void)updates_.TrySend(std::move(c));
  }
  void SetReply(std::vector<uint8_t> r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    writeErr_ = std::move(err);
  }
  std::vector<std::vector<uint8_t>> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  client::Config cfg_;  // guarded by mu_
  const client::Transport transport_;
  base::Chan<std::vector<uint8_t>> in_;
  base::Chan<client::Config> updates_;
  bool closed_ = false;                     // guarded by mu_
  base::Error readErr_;                     // guarded by mu_
  base::Error writeErr_;                    // guarded by mu_
  std::vector<uint8_t> reply_;              // guarded by mu_
  std::vector<std::vector<uint8_t>> sent_;  // guarded by mu_
};

// A host with a device that it recreates when the addresses change, like the desktop host.
class FakeHost : public Host, public Repairer {
 public:
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closes_++;
    if (dev_) (void)dev_->Close();
    dev_ = nullptr;
    return closeErr_;
  }
  base::Result<tun::DevicePtr> Configure(const base::Context&, const Settings& s) override {
    std::lock_guard lock(mu_);
    configured_.push_back(s);
    if (configureErr_) return configureErr_;
    if (dev_ && s.Addresses != addrs_) {
      (void)dev_->Close();
      dev_ = nullptr;
    }
    if (!dev_) {
      dev_ = std::make_shared<FakeDevice>("tun" + std::to_string(devices_++));
      addrs_ = s.Addresses;
    }
    return tun::DevicePtr(dev_);
  }
  base::Result<Protected> Protect(const base::Context&, const base::Addr& server) override {
    std::lock_guard lock(mu_);
    protectedAddrs_.push_back(server);
    for (const auto& [addr, err] : protectErrs_) {
      if (addr == server) return err;
    }
    return Protected{nullptr, "eth0"};
  }
  void Repair(const std::vector<std::string>& others) override {
    std::lock_guard lock(mu_);
    repairs_.push_back(others);
  }

  // Test controls and views.
  void FailProtect(const base::Addr& a, base::Error err) {
    std::lock_guard lock(mu_);
    protectErrs_.emplace_back(a, std::move(err));
  }
  void FailConfigure(base::Error err) {
    std::lock_guard lock(mu_);
    configureErr_ = std::move(err);
  }
  std::shared_ptr<FakeDevice> Device() const {
    std::lock_guard lock(mu_);
    return dev_;
  }
  std::vector<Settings> Configured() const {
    std::lock_guard lock(mu_);
    return configured_;
  }
  std::vector<base::Addr> ProtectedAddrs() const {
    std::lock_guard lock(mu_);
    return protectedAddrs_;
  }
  size_t Repairs() const {
    std::lock_guard lock(mu_);
    return repairs_.size();
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  int Devices() const {
    std::lock_guard lock(mu_);
    return devices_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FakeDevice> dev_;                                  // guarded by mu_
  std::vector<base::Prefix> addrs_;                                  // guarded by mu_
  std::vector<Settings> configured_;                                 // guarded by mu_
  std::vector<base::Addr> protectedAddrs_;                           // guarded by mu_
  std::vector<std::pair<base::Addr, base::Error>> protectErrs_;      // guarded by mu_
  std::vector<std::vector<std::string>> repairs_;                    // guarded by mu_
  base::Error configureErr_;                                         // guarded by mu_
  base::Error closeErr_;                                             // guarded by mu_
  int closes_ = 0;                                                   // guarded by mu_
  int devices_ = 0;                                                  // guarded by mu_
};

}  // namespace skiffgate::engine
