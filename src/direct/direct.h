#pragma once
// direct: the shared userspace stack for direct traffic. In the userspace rules mode the engine
// hands every device packet whose destination the rules mark direct to a NIC of this Stack. The
// stack terminates TCP connections and UDP flows (src/direct/netstack) and re-dials each from
// outside the tunnel through the NIC's dial; ICMP echo requests are re-sent through an ICMP
// socket; everything the stack sends back is written to the device.
//
// One Stack serves the whole daemon. The userspace stack inside runs from the first Attach to
// the Close of the last NIC, and may start and stop many times. Interface numbers keep growing
// across restarts (direct1, direct2, ...).
//
// Thread safety: Attach and NIC::Close may be called from any thread; Inject from several
// device-reading tasks at once. The fields are read when the userspace stack starts; set them
// before the first Attach.

#include <atomic>
#include <thread>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "direct/netstack/netstack.h"
#include "engine/engine.h"

namespace skiffgate::direct {

// How connections leave the machine: (context, network "tcp", "udp", "ip4:icmp" or
// "ip6:ipv6-icmp", address "host:port" or a bare address) → a connected socket.
using Dial = engine::DirectDial;

class NIC;
class Stack;

// The TCP relays of one NIC on one thread: outside connects in progress and every relay,
// watched with epoll (the outside sockets) and the connections' notify functions (the
// device's side), each moved as far as it goes without waiting whenever either says it may go
// on. A thread per connection would cost several wake-ups per connection's set-up and end.
class relayLoop : public std::enable_shared_from_this<relayLoop> {
 public:
  // expect (may be null): told when a SYN has been answered, see Stack::Attach.
  relayLoop(const Stack& st, std::function<void(base::TimePoint)> expect);
  ~relayLoop();
  relayLoop(const relayLoop&) = delete;
  relayLoop& operator=(const relayLoop&) = delete;
  void Start();
  // Ends every relay (the device's end closed, the outside socket too) and refuses the
  // requests still connecting; later requests are refused. Calling it again does nothing.
  void Stop();
  // Takes a request whose outside connect on fd has started, in the turn that took its SYN.
  void Dial(netstack::TCPRequest req, base::UniqueFd fd);

 private:
  struct relay;
  void run();
  void poke();
  // Accepts the request into x once its connect ended without error (err 0), else refuses
  // it; false when there is no connection to relay.
  bool answer(netstack::TCPRequest& req, relay& x, int err);
  void watch(const std::shared_ptr<relay>& r);
  bool add(const std::shared_ptr<relay>& r);
  // News of the relay's connection (from a turn of the stack): served on this thread while
  // the relay is small, else by the loop.
  void wake(const std::shared_ptr<relay>& r);
  void queueLocked(const std::shared_ptr<relay>& r);
  // Serves the relay on this thread (buf: its copy buffer), unless another thread is at it.
  void serve(const std::shared_ptr<relay>& r, std::span<uint8_t> buf);
  // Moves the relay as far as it goes without waiting; ends it when both ways have ended.
  void step(const std::shared_ptr<relay>& r, std::span<uint8_t> buf);
  void sweep();
  // Has epoll report the outside socket's room as well, from now on.
  void watchOut(relay& x);
  void endOut(relay& x);
  void endIn(relay& x);
  // The device's connection was reset (or ended under the relay): the outside's is reset too.
  void resetOut(relay& x);
  void drop(const std::shared_ptr<relay>& r);

  base::log::Logger logger_;
  const std::function<void(base::TimePoint)> expect_;
  base::UniqueFd ep_;  // epoll
  base::UniqueFd ev_;  // eventfd: wakes the loop for ready_
  std::thread thread_;
  std::mutex mu_;
  std::unordered_map<relay*, std::shared_ptr<relay>> relays_;  // mu_
  std::vector<std::shared_ptr<relay>> ready_;  // mu_: relays their connections notified
  std::vector<base::UniqueFd> closing_;        // mu_: outside sockets of ended relays
  bool sleeping_ = false;                      // mu_: the loop waits in epoll_wait
  bool stopped_ = false;                       // mu_
  std::vector<uint8_t> scratch_;  // the loop's copy buffer
};

class Stack final : public engine::DirectStack {
 public:
  Stack() = default;
  // Closes every NIC still attached and waits for the flows and echoes in progress.
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Where the stack logs; the default discards.
  base::log::Logger Logger;
  // The most one TCP relay call moves (each NIC's loop has one buffer of this size; a relay
  // holds only what one side did not take yet). 0 or less: 256 KiB, a window of a bulk
  // transfer.
  int RelayBuffer = 0;
  // Size of each UDP datagram buffer; 0 or less: 65535.
  int UDPBuffer = 0;
  // Most TCP connection requests in progress at once; 0 or less: 1024.
  int MaxInFlight = 0;

  // Attaches a device: its addresses, MTU, the function that writes one packet to it (called
  // from the userspace stack's thread and other threads of the stack, one packet at a time
  // each; it must not block for long), the dial, and the function (may be null) that tells
  // the device's readers its packets are about to come: called when a connection's SYN has
  // been answered. Error: "direct: a NIC: <reason>".
  base::Result<std::shared_ptr<engine::DirectNIC>> Attach(
      std::vector<base::Addr> addrs, int mtu, std::function<void(std::span<const uint8_t>)> write,
      Dial dial, std::function<void(base::TimePoint)> expect) override;

  // The interface names in use, for tests and diagnostics.
  std::vector<std::string> NICNames();
  // Whether the userspace stack is running.
  bool Running();

 private:
  friend class NIC;

  void startLocked();
  std::shared_ptr<NIC> nicFor(const base::Addr& src);
  void handleTCP(netstack::TCPRequest& req);
  bool handleUDP(netstack::UDPRequest& req);
  void relayUDP(std::shared_ptr<NIC> nic, std::unique_ptr<netstack::UDPConn> conn,
                std::string dst, base::Duration idle);
  std::vector<uint8_t> getBuffer();
  void putBuffer(std::vector<uint8_t> b);
  // Runs f on an idle relay thread, or on a new one that then waits a while for more work. The
  // UDP flows (both directions) run here; each thread counts as a task until it ends.
  void runTask(std::function<void()> f);
  void taskStarted();
  void taskDone();

  std::mutex mu_;
  std::unique_ptr<netstack::Stack> s_;                      // guarded by mu_
  std::map<netstack::NICID, std::shared_ptr<NIC>> nics_;    // guarded by mu_
  std::map<base::Addr, std::shared_ptr<NIC>> byAddr_;       // guarded by mu_
  netstack::NICID next_ = 0;                                // guarded by mu_

  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> udpPool_;    // guarded by pool_mu_

  struct worker {
    std::function<void()> job;  // guarded by workers_mu_
    base::Signal go;
  };
  std::mutex workers_mu_;
  std::vector<worker*> idle_;  // guarded by workers_mu_: threads waiting for a task
  bool stopping_ = false;      // guarded by workers_mu_

  // Relay threads and ICMP echoes in progress; the destructor waits for them. The raise happens
  // under tasks_mu_, so a destructor that sees no task left knows the last one is out of the
  // Signal.
  std::mutex tasks_mu_;
  int tasks_ = 0;  // guarded by tasks_mu_
  base::Signal task_ended_;
};

class NIC final : public engine::DirectNIC, public std::enable_shared_from_this<NIC> {
 public:
  ~NIC() override;
  // Hands one IP packet from the device to the stack (copied); ICMP echo requests go to the
  // ICMP path, anything neither IPv4 nor IPv6 is dropped.
  void Inject(std::span<const uint8_t> packet) override;
  // The packets of one device read, in order: ICMP echoes and non-IP packets as in Inject, the
  // rest to the stack in one hand-over.
  void InjectBatch(std::span<const std::span<const uint8_t>> packets) override;
  // Detaches; closing again does nothing.
  base::Error Close() override;

  netstack::NICID ID() const { return id_; }

 private:
  friend class Stack;
  NIC() = default;
  void handleICMP(std::span<const uint8_t> pkt);
  std::vector<uint8_t> ping(const base::Addr& dst, std::span<const uint8_t> req);
  void icmpFailed(const base::Error& err);
  // The context TCP dials start from: ends with the NIC, and from 10 to 11 seconds after the
  // dial began.
  base::Context dialContext();

  Stack* st_ = nullptr;
  netstack::NICID id_ = 0;
  std::shared_ptr<netstack::QueueEndpoint> ep_;
  std::vector<base::Addr> addrs_;
  Dial dial_;
  std::shared_ptr<relayLoop> loop_;
  std::function<void(std::span<const uint8_t>)> write_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<int> pings_{0};  // echoes in progress, at most 64
  std::once_flag pingOnce_;
  std::mutex dial_mu_;
  base::Context dial_ctx_;     // guarded by dial_mu_
  base::TimePoint dial_at_{};  // guarded by dial_mu_: when dial_ctx_ was made
};

}  // namespace skiffgate::direct
