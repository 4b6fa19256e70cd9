#pragma once
// The forwarding packet path: instead of answering in-process, the server hands the clients'
// packets to the kernel through a TUN device in its own network namespace, so real TCP, UDP
// and ICMP cross the tunnel to whatever the namespace can reach.
//
// Each session's packets pass the ingress filter (their source must be one of the session's
// assigned addresses) and are written to the device. One reader task reads the device; a
// packet whose destination is an address assigned to an open session goes to that session (the
// most recently opened one when two hold the same address, e.g. a client that reconnected while
// its old session was still ending); any other packet is dropped.
//
// Routes: when a session opens, the forwarder routes each of its assigned prefixes through the
// device (an existing route is kept), so the namespace's replies find their way back in. The
// routes go with the device when it closes. Forwarding between interfaces (net.ipv4.ip_forward,
// net.ipv6.conf.all.forwarding) is the caller's to switch on: it is a setting of the whole
// namespace, which the server leaves alone.
//
// Thread safety: Open and the ports' Send may be called from any thread; Close (also run by the
// destructor) ends the reader task and closes the device, after which ports drop what they get.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "testserver/answer.h"

namespace skiffgate::testserver {

struct ForwardCounters {
  std::atomic<uint64_t> to_device{0};     // client packets written to the device
  std::atomic<uint64_t> to_client{0};     // device packets handed to a session
  std::atomic<uint64_t> bad_source{0};    // client packets from outside the assigned addresses
  std::atomic<uint64_t> no_session{0};    // device packets for no open session's address
  std::atomic<uint64_t> malformed{0};     // packets without readable addresses, either way
  std::atomic<uint64_t> write_failed{0};  // client packets the device refused
};

class Forwarder final : public Answerer {
 public:
  // Creates (or attaches to) the TUN device `name`, brings it up and starts reading it. Errors:
  // "forward: creating TUN device <name>: ..." and the ifconfig error of bringing it up.
  static base::Result<std::shared_ptr<Forwarder>> New(const std::string& name,
                                                      base::log::Logger logger);
  ~Forwarder() override;

  std::unique_ptr<Port> Open(std::vector<base::Prefix> addresses, Deliver deliver) override;

  // The device's name as the kernel has it.
  std::string Name() const;
  const ForwardCounters& Counters() const;
  // Stops the reader and closes the device (its routes go with it). Idempotent.
  void Close();

  struct core;

 private:
  explicit Forwarder(std::shared_ptr<core> c) : core_(std::move(c)) {}
  std::shared_ptr<core> core_;
};

}  // namespace skiffgate::testserver
