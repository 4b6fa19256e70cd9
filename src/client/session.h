#pragma once
// The shared vocabulary of an established CONNECT-IP session: what the server has assigned
// (Config), the Session interface that every transport implements, and the errors with which a
// server refuses a session (the not-a-VPN error and the network-moved error).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/sync.h"
#include "capsule/capsule.h"
#include "client/transport.h"

namespace skiffgate::client {

// The configuration the server has assigned to a session so far. A plain value: copies share
// nothing.
struct Config {
  // The client's addresses (from ADDRESS_ASSIGN), each a prefix; the unspecified prefixes
  // 0.0.0.0/32 and ::/128 never appear.
  std::vector<base::Prefix> Addresses;
  // The advertised routes (from ROUTE_ADVERTISEMENT).
  std::vector<capsule::RouteRange> Routes;
  // The DNS assignments.
  std::vector<capsule::AssignedDNS> DNS;

  // A copy that shares no sequence storage with this one.
  Config clone() const { return *this; }
  bool operator==(const Config&) const = default;
};

// An established session. Thread safety: one thread reads packets (ReadPacket); any number
// write (WritePacket); Config, Updates, Transport and Close may be called from any thread. Close
// makes blocked calls of other threads fail. Destroy the session only after Close has returned
// and no other thread is inside one of its calls.
class Session {
 public:
  virtual ~Session() = default;

  // Ends the session and releases its connection. Safe to call more than once and from any
  // thread; later calls return the first call's result.
  virtual base::Error Close() = 0;
  // A copy of the configuration assigned so far.
  virtual client::Config Config() = 0;
  // Blocks until the next IP packet arrives and copies it into buf (a longer packet is cut to
  // buf's length); returns the count. An error means the session is over.
  virtual base::Result<size_t> ReadPacket(std::span<uint8_t> buf) = 0;
  // The transport in use: h1, h2 or h3.
  virtual client::Transport Transport() = 0;
  // After the session became ready, every later change of the assigned configuration posts a
  // full copy here; an unread older copy is replaced, so a reader always finds the latest.
  // Capacity 1. Lives as long as the session.
  virtual base::Chan<client::Config>& Updates() = 0;
  // Sends one IP packet. When the transport answers a packet it cannot send with an ICMP
  // packet for the sender (HTTP/3 only), that packet is left in *reply (when reply is given);
  // otherwise *reply is left empty. The caller owns the reply buffer, so it can be reused from
  // packet to packet without allocating.
  virtual base::Error WritePacket(std::span<const uint8_t> pkt,
                                  std::vector<uint8_t>* reply = nullptr) = 0;

  // What became of a packet of a WritePackets batch that was not simply sent: err is set when
  // sending failed; otherwise reply holds the ICMP packet for its sender (a view valid during
  // the call). Runs on the caller's thread, in the packets' order.
  using NotSentFunc =
      std::function<void(size_t index, const base::Error& err, std::span<const uint8_t> reply)>;

  // Sends a batch of IP packets in order, as WritePacket would one by one, but in as few
  // handoffs as the transport allows (the HTTP/1.1 and HTTP/2 sessions queue the whole batch
  // under one lock with one wake-up). not_sent runs for each packet that failed or was
  // answered; a packet without a call was sent. reply is the caller's scratch buffer for
  // transports that answer packets (the default uses it for WritePacket's reply).
  virtual void WritePackets(std::span<const std::span<const uint8_t>> pkts,
                            std::vector<uint8_t>& reply, const NotSentFunc& not_sent);

  // Reads a batch: blocks until one packet arrives, then adds the packets that have already
  // arrived behind it, as many as fit in out; returns how many (at least one) or the error
  // that ends the session. The views point into the session's own buffer or into buf and are
  // valid until the next ReadPackets or ReadPacket. The default reads one packet into buf
  // with ReadPacket (buf should hold 65535 bytes). One reading thread, as for ReadPacket.
  virtual base::Result<size_t> ReadPackets(std::span<uint8_t> buf,
                                           std::span<std::span<const uint8_t>> out);

  // Says that a packet about to be sent on an idle session is likely answered within a round
  // trip (a lone packet after a quiet spell: an echo, a request): the reading thread may watch
  // for the answer without sleeping until `until`, since waking a sleeping reader costs a
  // good part of a round trip. Any thread; does nothing where the transport cannot.
  virtual void ExpectAnswer(base::TimePoint until) { (void)until; }

  // What a reader of ReadPackets does with a batch, for transports whose packets arrive on a
  // thread of their own (HTTP/3's connection thread): an expected answer (ExpectAnswer) that
  // comes while the reader waits in ReadPackets with nothing else to read is handed to it on
  // that thread instead, sparing the reader's wake-up. It never runs beside the reader's own
  // handling of a batch, so the packets keep their order; views valid during the call. Set by
  // the reading thread before it reads and removed (nullptr) before it stops; where the
  // transport reads on the reader's own thread, nothing is set and false is returned.
  using DeliverFunc = std::function<void(std::span<const std::span<const uint8_t>> pkts)>;
  virtual bool SetDeliver(DeliverFunc deliver) {
    (void)deliver;
    return false;
  }
};

// The server answered the CONNECT-IP request like a website rather than a VPN: wrong
// credentials, user or URL. Refusals wrap it with the HTTP status ("... (status 403)"); test for
// it with base::Is. Final for a dial attempt: no other transport is tried.
inline const base::Error ErrNotVPN =
    base::NewSentinel("the server answered like a website: wrong credentials, user or URL");

// The sentinel that every network-moved error wraps; base::Is(err, ErrMoved) recognises one,
// AsMovedError recovers its URL.
inline const base::Error ErrMoved = base::NewSentinel("the network moved");

// The server says the network now lives at URL (a 308 answer with a valid Connect-Ip-Moved
// header). Final for a dial attempt; the engine follows it.
struct MovedError {
  std::string URL;

  // "the network moved to " followed by the URL.
  std::string text() const { return "the network moved to " + URL; }
  // The error value: text() wrapping ErrMoved.
  base::Error error() const { return base::Error::Wrap(text(), ErrMoved); }
};

// The MovedError anywhere in err's chain, or nullopt.
std::optional<MovedError> AsMovedError(const base::Error& err);

// The answer to a CONNECT-IP request that did not succeed: a MovedError for status 308 with a
// Connect-Ip-Moved value that is a valid server URL; the not-a-VPN error with the status
// otherwise.
base::Error refused(int status, std::string_view moved);
// ErrNotVPN with the status: "<text> (status 404)".
base::Error notVPN(int status);

}  // namespace skiffgate::client
