#pragma once
// The CONNECT-IP session over HTTP/3 (h3Session) and the request that opens it (requestH3),
// with the packet rules of RFC 9484 on this path: a packet from the server is delivered only
// when it is addressed to one of the assigned addresses and comes from within the advertised
// routes; a packet to the server must come from an assigned address, goes out with its TTL or
// hop limit lowered by one, and is answered with an ICMP or ICMPv6 error (returned as
// WritePacket's reply) when it cannot go: TTL expired, too big for the datagram the path
// allows, or a destination outside the advertised routes. ICMP errors are never answered with
// ICMP errors, and the ICMP messages the session generates are rate-limited.
//
// Thread safety: as Session. The session owns the quicConn: Close closes it, its thread and its
// socket.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "client/quic_conn.h"
#include "client/session.h"
#include "client/stream_session.h"

namespace skiffgate::client {

// The rules for one packet, given the configuration assigned so far.
namespace h3rules {

// Whether a packet from the server may be delivered: IPv4 or IPv6, destination within an
// assigned address prefix, source within an advertised route (whose protocol matches).
bool inboundAllowed(std::span<const uint8_t> pkt, const Config& cfg);

enum class Verdict {
  kSend,   // out holds the packet with its TTL or hop limit lowered
  kDrop,   // dropped silently (malformed, foreign source, or an ICMP error we must not answer)
  kReply,  // not sent; reply holds an ICMP error for the sender (subject to the rate limit)
};

// Decides what happens to a packet from the host. max_packet is the largest packet the path's
// datagrams carry.
Verdict outbound(std::span<const uint8_t> pkt, const Config& cfg, size_t max_packet,
                 std::vector<uint8_t>& out, std::vector<uint8_t>& reply);
// outbound without the copy: kSend means the packet may go once its copy has been through
// lowerTTL; the ICMP error of kReply is built only when reply is given.
Verdict check(std::span<const uint8_t> pkt, const Config& cfg, size_t max_packet,
              std::vector<uint8_t>* reply);
// Lowers the TTL or hop limit of a packet that check let through (IPv4: with the header
// checksum).
void lowerTTL(std::span<uint8_t> pkt);

}  // namespace h3rules

// A token bucket for generated ICMP messages: `burst` at once, then `per_second`. Thread-safe.
class icmpLimiter {
 public:
  icmpLimiter(base::Clock& clock, double per_second = 100, double burst = 50);
  bool Allow();

 private:
  base::Clock& clock_;
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;           // guarded by mu_
  base::TimePoint last_;    // guarded by mu_
};

class h3Session final : public Session {
 public:
  explicit h3Session(std::shared_ptr<quicConn> qc, base::Clock& clock = base::RealClock());
  ~h3Session() override;

  base::Error Close() override;
  client::Config Config() override { return state_.get(); }
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf) override;
  client::Transport Transport() override { return client::Transport::kH3; }
  base::Chan<client::Config>& Updates() override { return state_.updates(); }
  base::Error WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) override;
  // A batch costs one look at the configuration, one lock of the send queue and at most one
  // wake-up of the connection's thread; packets are copied once, into the queue.
  void WritePackets(std::span<const std::span<const uint8_t>> pkts, std::vector<uint8_t>& reply,
                    const NotSentFunc& not_sent) override;
  // Lends the packets in the connection's queue (checked there), no copy.
  base::Result<size_t> ReadPackets(std::span<uint8_t> buf,
                                   std::span<std::span<const uint8_t>> out) override;
  // The connection's thread watches its socket for the answer, and hands it to the stand-in
  // of SetDeliver (checked as ReadPackets checks) when the reader waits.
  void ExpectAnswer(base::TimePoint until) override { qc_->ExpectAnswer(until); }
  bool SetDeliver(DeliverFunc deliver) override;

  // Starts the receive loops that keep the state current.
  void start();
  configState& state() { return state_; }
  // Takes the state's current configuration for the packet checks (the receive loops do it
  // after every change; the request does it once the session is ready).
  void refresh();

 private:
  std::shared_ptr<const client::Config> snapshot();

  std::shared_ptr<quicConn> qc_;
  configState state_;
  icmpLimiter limiter_;
  std::mutex mu_;
  std::shared_ptr<const client::Config> snap_;  // guarded by mu_: the state for packet checks
  std::thread addresses_, dns_, routes_;
  std::once_flag close_once_;
  base::Error close_err_;
};

// Sends the CONNECT-IP request on qc and waits for the first configuration. Every failure
// closes qc. Errors: the request's error as it is; refused() for a status other than 200; the
// not-a-VPN error of the status when Capsule-Protocol is not "?1"; "waiting for addresses and
// routes: ..." wrapping the context's error.
base::Result<std::unique_ptr<Session>> requestH3(const base::Context& ctx, std::string_view host,
                                                 std::string_view path, std::string_view auth,
                                                 std::shared_ptr<quicConn> qc);

}  // namespace skiffgate::client
