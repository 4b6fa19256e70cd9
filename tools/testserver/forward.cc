#include "testserver/forward.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/error.h"
#include "ifconfig/ifconfig.h"
#include "packet/packet.h"
#include "tun/tun.h"

namespace skiffgate::testserver {

namespace log = base::log;

struct Forwarder::core {
  // The writer outlives Close, so that a port still sending meanwhile finds it open: it goes
  // with the last port, when nobody can send any more.
  ~core() {
    if (writer) writer->Close();
  }

  tun::DevicePtr dev;
  // Batches the sessions' packets into the device, coalesced, when the device can take batches.
  std::unique_ptr<tun::BatchWriter> writer;
  std::string name;
  log::Logger log;
  ForwardCounters counters;

  struct entry {
    uint64_t id = 0;
    std::vector<base::Prefix> addresses;
    Deliver deliver;
  };
  std::mutex mu;
  std::vector<entry> ports;  // guarded by mu; in the order they were opened
  uint64_t next = 0;         // guarded by mu
  bool closed = false;       // guarded by mu

  std::mutex routes_mu;
  std::set<base::Prefix> routed;  // guarded by routes_mu: prefixes routed through the device

  // Reads the device on the reader task, and on a session's thread right after it wrote a lone
  // packet (whose answer the namespace often makes inside the write).
  std::unique_ptr<tun::TurnReader> turns;
  std::vector<std::span<const uint8_t>> run;  // the device handler's, under turns' lock
  std::thread reader;
  std::once_flag close_once;

  void read();
  // Hands what one device read brought to the sessions of its destinations.
  void handle(std::span<const std::span<uint8_t>> pkts);
  void route(const std::vector<base::Prefix>& addresses);
  void remove(uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(ports, [id](const entry& e) { return e.id == id; });
  }
};

namespace {

// How long a session's packets must have paused for its lone packet to be taken as a probe
// (a ping) whose answer is worth reading on the session's thread. Under load the reader task
// takes what comes, and the session's thread goes on reading its stream.
constexpr std::chrono::microseconds kQuiet{1000};

class ForwardPort final : public Port {
 public:
  ForwardPort(std::shared_ptr<Forwarder::core> c, uint64_t id, std::vector<base::Prefix> addresses)
      : core_(std::move(c)), id_(id), addresses_(std::move(addresses)) {}
  // Once this returns the reader no longer calls the session's deliver.
  ~ForwardPort() override { core_->remove(id_); }

  void Send(std::span<const uint8_t> pkt) override {
    SendBatch(std::span<const std::span<const uint8_t>>(&pkt, 1));
  }

  // The batch's packets that pass the filter go to the writer in one handoff. A lone packet
  // after a pause is written on this thread (the writer is idle) and its answer, when the
  // device already has it, goes back to the client from this thread too: one wake-up of the
  // reader task less on the round trip.
  void SendBatch(std::span<const std::span<const uint8_t>> pkts) override {
    const auto now = std::chrono::steady_clock::now();
    const bool probe = now - last_ >= kQuiet;
    last_ = now;
    ok_.clear();
    for (const std::span<const uint8_t>& pkt : pkts) {
      base::Addr src, dst;
      if (!packet::Addrs(pkt, src, dst)) {
        core_->counters.malformed++;
        continue;
      }
      if (!Assigned(addresses_, src)) {
        core_->counters.bad_source++;
        continue;
      }
      ok_.push_back(pkt);
    }
    if (ok_.empty()) return;
    if (core_->writer) {
      // Queued; a failed batch counts in write_failed.
      core_->writer->WritePackets(ok_);
      core_->counters.to_device += ok_.size();
    } else {
      for (const std::span<const uint8_t>& pkt : ok_) {
        auto n = core_->dev->Write(pkt);
        (n.ok() ? core_->counters.to_device : core_->counters.write_failed)++;
      }
    }
    if (probe && ok_.size() == 1) core_->turns->ReadNow();
  }

 private:
  const std::shared_ptr<Forwarder::core> core_;
  const uint64_t id_;
  const std::vector<base::Prefix> addresses_;
  std::vector<std::span<const uint8_t>> ok_;  // the sending thread's (one at a time)
  std::chrono::steady_clock::time_point last_;  // the sending thread's: the last send
};

}  // namespace

void Forwarder::core::handle(std::span<const std::span<uint8_t>> pkts) {
  // Deliver only queues (or writes a lone packet to an idle session); holding mu keeps the
  // sessions' ports from closing meanwhile.
  std::lock_guard lock(mu);
  const entry* to = nullptr;
  auto flush = [&] {
    if (run.empty()) return;
    to->deliver(run);
    counters.to_client += run.size();
    run.clear();
  };
  for (std::span<const uint8_t> pkt : pkts) {
    base::Addr src, dst;
    if (!packet::Addrs(pkt, src, dst)) {
      counters.malformed++;
      continue;
    }
    auto it = std::find_if(ports.rbegin(), ports.rend(),
                           [&](const entry& e) { return Assigned(e.addresses, dst); });
    if (it == ports.rend()) {
      counters.no_session++;
      continue;
    }
    if (to != &*it) {
      flush();
      to = &*it;
    }
    run.push_back(pkt);
  }
  flush();
}

void Forwarder::core::read() {
  // A batch thread's wake-up does not preempt the thread running on its CPU: when a session's
  // thread wrote a lone packet, the device wakes this reader for the answer the session is
  // about to read itself, and preempting it there would put the reader's futile turn on the
  // round trip. Its share of the CPU under load stays what it was.
  sched_param sp{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &sp);
  base::Error err = turns->Run();
  if (!base::Is(err, base::ErrClosed)) {
    log.Warn("forward: reading the device failed", log::String("device", name), log::Err(err));
  }
}

void Forwarder::core::route(const std::vector<base::Prefix>& addresses) {
  std::lock_guard lock(routes_mu);
  for (const auto& a : addresses) {
    base::Prefix p = a.Masked();
    if (routed.count(p)) continue;
    if (base::Error err = ifconfig::AddRoute(name, p)) {
      log.Warn("forward: routing an assigned prefix to the device", log::String("route", p.String()),
               log::Err(err));
      continue;
    }
    routed.insert(p);
  }
}

base::Result<std::shared_ptr<Forwarder>> Forwarder::New(const std::string& name,
                                                        base::log::Logger logger) {
  auto dev = tun::Open(name);
  if (!dev.ok()) return base::Errorf("forward: creating TUN device {}: {}", name, dev.error());
  auto c = std::make_shared<core>();
  c->dev = *dev;
  c->name = c->dev->Name();
  c->log = logger;
  if (base::Error err = ifconfig::SetUp(c->name)) {
    c->dev->Close();
    return base::Errorf("forward: {}", err);
  }
  if (auto bw = std::dynamic_pointer_cast<tun::BatchWriteDevice>(c->dev)) {
    c->writer = tun::NewBatchWriter(bw, [raw = c.get()] { raw->counters.write_failed++; });
  }
  // Batches when the device offers them: the kernel's super-packets arrive split.
  c->turns = std::make_unique<tun::TurnReader>(
      c->dev, 0, [raw = c.get()](std::span<const std::span<uint8_t>> pkts) { raw->handle(pkts); },
      [raw = c.get()] { raw->counters.malformed++; });
  c->reader = std::thread([raw = c.get()] { raw->read(); });
  logger.Info("forwarding to the device", log::String("device", c->name),
              log::String("offloads", tun::Offloads(*c->dev)));
  return std::shared_ptr<Forwarder>(new Forwarder(std::move(c)));
}

Forwarder::~Forwarder() { Close(); }

std::unique_ptr<Port> Forwarder::Open(std::vector<base::Prefix> addresses, Deliver deliver) {
  core_->route(addresses);
  uint64_t id;
  {
    std::lock_guard lock(core_->mu);
    id = ++core_->next;
    if (!core_->closed) core_->ports.push_back({id, addresses, std::move(deliver)});
  }
  return std::make_unique<ForwardPort>(core_, id, std::move(addresses));
}

std::string Forwarder::Name() const { return core_->name; }
const ForwardCounters& Forwarder::Counters() const { return core_->counters; }

void Forwarder::Close() {
  std::call_once(core_->close_once, [c = core_.get()] {
    {
      std::lock_guard lock(c->mu);
      c->closed = true;
      c->ports.clear();
    }
    c->dev->Close();
    if (c->reader.joinable()) c->reader.join();
  });
}

}  // namespace skiffgate::testserver
