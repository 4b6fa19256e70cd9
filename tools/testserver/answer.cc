/*
 * Answers pings in-process: the answerer opens a port per session, and a packet sent to a port
 * either yields one reply, delivered before Send returns, or adds to one drop counter. The checks
 * run in order (ICMP parse, source, type and code), so a packet that fails several counts only
 * under the first. The ports of one answerer share its counters.
 */
#include "testserver/answer.h"

#include "packet/packet.h"

namespace skiffgate::testserver {

namespace {

constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

class EchoPort final : public Port {
 public:
  EchoPort(std::vector<base::Prefix> addresses, Deliver deliver,
           std::shared_ptr<EchoCounters> counters)
      : addresses_(std::move(addresses)), deliver_(std::move(deliver)), counters_(std::move(counters)) {}

  void Send(std::span<const uint8_t> pkt) override {
    base::Addr src, dst;
    std::span<const uint8_t> msg;
    if (!packet::ICMP(pkt, src, dst, msg)) {
      counters_->not_echo++;
      return;
    }
    if (!Assigned(addresses_, src)) {
      counters_->bad_source++;
      return;
    }
    bool v4 = src.Is4();
    if (msg[0] != (v4 ? kEchoRequest4 : kEchoRequest6) || msg[1] != 0) {
      counters_->not_echo++;
      return;
    }
    // The message is copied because the incoming view is read-only; reusing reply_ relies on Send
    // being called from one thread. Identifier, sequence and data stay as sent. Changing the type
    // makes the copied checksum stale, so the packet is rebuilt by ICMPPacket, with the addresses
    // swapped.
    reply_.assign(msg.begin(), msg.end());
    reply_[0] = v4 ? kEchoReply4 : kEchoReply6;
    auto out = packet::ICMPPacket(dst, src, reply_);
    if (!out.ok()) {
      counters_->not_echo++;
      return;
    }
    counters_->answered++;
    const std::span<const uint8_t> reply = *out;
    deliver_(std::span<const std::span<const uint8_t>>(&reply, 1));
  }

 private:
  const std::vector<base::Prefix> addresses_;
  const Deliver deliver_;
  const std::shared_ptr<EchoCounters> counters_;
  std::vector<uint8_t> reply_;
};

class EchoAnswerer final : public Answerer {
 public:
  explicit EchoAnswerer(std::shared_ptr<EchoCounters> counters) : counters_(std::move(counters)) {}
  std::unique_ptr<Port> Open(std::vector<base::Prefix> addresses, Deliver deliver) override {
    return std::make_unique<EchoPort>(std::move(addresses), std::move(deliver), counters_);
  }

 private:
  std::shared_ptr<EchoCounters> counters_;
};

}  // namespace

bool Assigned(const std::vector<base::Prefix>& prefixes, const base::Addr& a) {
  base::Addr u = a.Unmap();
  for (const auto& p : prefixes) {
    if (p.Contains(u)) return true;
  }
  return false;
}

std::shared_ptr<Answerer> NewEchoAnswerer(std::shared_ptr<EchoCounters> counters) {
  // Ports increment the counters without a null check, so there must be a set even when the caller
  // wants none.
  if (!counters) counters = std::make_shared<EchoCounters>();
  return std::make_shared<EchoAnswerer>(std::move(counters));
}

}  // namespace skiffgate::testserver
