#pragma once
// Where the packets of a session go. A session opens a Port on the server's Answerer when it
// starts carrying packets; the port takes the client's packets and hands packets for the client
// to the session's deliver function. The in-process answerer here replies to ICMP echo
// requests; a forwarder to a TUN device implements the same interface.
//
// Ingress filtering: a client speaks only for the addresses it was assigned, so a packet whose
// source is not among them is dropped (a forwarder must not let a client spoof others).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/netip.h"

namespace skiffgate::testserver {

// Sends packets to the client, in order: one handoff for what one device read brought.
// Thread-safe; it queues and never blocks for long. The views are only read during the call.
using Deliver = std::function<void(std::span<const std::span<const uint8_t>> pkts)>;

class Port {
 public:
  virtual ~Port() = default;
  // One packet from the client; the view is valid only during the call. Called from one thread at a
  // time (the session's reading thread, or a transport's thread handing over for it).
  virtual void Send(std::span<const uint8_t> pkt) = 0;
  // The packets of one read of the client's stream, in order; the default sends each.
  virtual void SendBatch(std::span<const std::span<const uint8_t>> pkts) {
    for (const std::span<const uint8_t>& p : pkts) Send(p);
  }
};

class Answerer {
 public:
  virtual ~Answerer() = default;
  // The packet path of one session, whose client was assigned `addresses`. The port is
  // destroyed when the session ends; deliver is not called after that.
  virtual std::unique_ptr<Port> Open(std::vector<base::Prefix> addresses, Deliver deliver) = 0;
};

// Counters of the echo answerer, shared by all its ports.
struct EchoCounters {
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> not_echo{0};      // well-formed packets that are not echo requests
  std::atomic<uint64_t> bad_source{0};    // sources outside the assigned addresses
};

// Replies to ICMP and ICMPv6 echo requests to any destination, from that destination; drops
// everything else.
std::shared_ptr<Answerer> NewEchoAnswerer(std::shared_ptr<EchoCounters> counters = nullptr);

// Whether a is within one of the prefixes.
bool Assigned(const std::vector<base::Prefix>& prefixes, const base::Addr& a);

}  // namespace skiffgate::testserver
