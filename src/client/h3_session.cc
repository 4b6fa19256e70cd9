#include "client/h3_session.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/bytes.h"
#include "packet/packet.h"

namespace skiffgate::client {

namespace h3rules {
namespace {

// The largest part of the offending packet quoted in an ICMP error: an IPv4 error stays
// within 576 bytes, an ICMPv6 error within the IPv6 minimum MTU.
constexpr size_t kQuote4 = 576 - 20 - 8;
constexpr size_t kQuote6 = 1280 - 40 - 8;

struct Header {
  int version = 0;
  base::Addr src, dst;
  uint8_t proto = 0;      // IPv4 protocol or IPv6 next header
  size_t ttl_offset = 0;  // TTL or hop limit
};

bool parse(std::span<const uint8_t> pkt, Header& h) {
  if (pkt.empty()) return false;
  h.version = pkt[0] >> 4;
  if (h.version == 4) {
    if (pkt.size() < 20 || (pkt[0] & 0x0f) < 5 || pkt.size() < size_t(pkt[0] & 0x0f) * 4) return false;
    h.proto = pkt[9];
    h.ttl_offset = 8;
  } else if (h.version == 6) {
    if (pkt.size() < 40) return false;
    h.proto = pkt[6];
    h.ttl_offset = 7;
  } else {
    return false;
  }
  return packet::Addrs(pkt, h.src, h.dst);
}

bool inAddresses(const Config& cfg, const base::Addr& a) {
  return std::any_of(cfg.Addresses.begin(), cfg.Addresses.end(),
                     [&](const base::Prefix& p) { return p.Contains(a); });
}

bool inRoutes(const Config& cfg, const base::Addr& a, uint8_t proto) {
  for (const auto& r : cfg.Routes) {
    if (r.IPProtocol != 0 && r.IPProtocol != proto) continue;
    if (r.StartIP.BitLen() != a.BitLen()) continue;
    if (r.StartIP.Compare(a) <= 0 && a.Compare(r.EndIP) <= 0) return true;
  }
  return false;
}

// ICMP errors (IPv4 types 3, 4, 5, 11, 12; ICMPv6 types below 128) are never answered.
bool isICMPError(std::span<const uint8_t> pkt, const Header& h) {
  base::Addr s, d;
  std::span<const uint8_t> msg;
  if (h.version == 4 && h.proto == packet::kProtoICMP) {
    if (!packet::ICMP(pkt, s, d, msg)) return true;  // unreadable: do not answer either
    uint8_t t = msg[0];
    return t == 3 || t == 4 || t == 5 || t == 11 || t == 12;
  }
  if (h.version == 6 && h.proto == packet::kProtoICMPv6) {
    if (!packet::ICMP(pkt, s, d, msg)) return true;
    return msg[0] < 128;
  }
  return false;
}

// An ICMP error from the packet's destination back to its source (so the host accepts it: a
// packet from one of its own addresses arriving on the tunnel would be a martian).
bool icmpReply(std::span<const uint8_t> pkt, const Header& h, uint8_t type, uint8_t code,
               uint32_t rest, std::vector<uint8_t>& reply) {
  size_t quote = std::min(pkt.size(), h.version == 4 ? kQuote4 : kQuote6);
  std::vector<uint8_t> msg(8 + quote);
  msg[0] = type;
  msg[1] = code;
  base::StoreU32(&msg[4], rest);
  std::memcpy(msg.data() + 8, pkt.data(), quote);
  auto out = packet::ICMPPacket(h.dst, h.src, msg);
  if (!out.ok()) return false;
  reply = std::move(*out);
  return true;
}

}  // namespace

bool inboundAllowed(std::span<const uint8_t> pkt, const Config& cfg) {
  Header h;
  if (!parse(pkt, h)) return false;
  return inAddresses(cfg, h.dst) && inRoutes(cfg, h.src, h.proto);
}

Verdict check(std::span<const uint8_t> pkt, const Config& cfg, size_t max_packet,
              std::vector<uint8_t>* reply) {
  Header h;
  if (!parse(pkt, h)) return Verdict::kDrop;
  if (!inAddresses(cfg, h.src)) return Verdict::kDrop;
  bool v4 = h.version == 4;
  uint8_t type = 0, code = 0;
  uint32_t rest = 0;
  if (!inRoutes(cfg, h.dst, h.proto)) {
    // Destination unreachable: communication administratively prohibited.
    type = v4 ? 3 : 1;
    code = v4 ? 13 : 1;
  } else if (pkt[h.ttl_offset] <= 1) {
    // Time exceeded in transit.
    type = v4 ? 11 : 3;
  } else if (pkt.size() > max_packet) {
    // IPv4: fragmentation needed, with the next-hop MTU in the low 16 bits; IPv6: packet too
    // big with the MTU.
    uint32_t mtu = static_cast<uint32_t>(max_packet);
    type = v4 ? 3 : 2;
    code = v4 ? 4 : 0;
    rest = v4 ? std::min<uint32_t>(mtu, 0xffff) : mtu;
  } else {
    return Verdict::kSend;
  }
  if (isICMPError(pkt, h)) return Verdict::kDrop;
  if (!reply) return Verdict::kReply;
  return icmpReply(pkt, h, type, code, rest, *reply) ? Verdict::kReply : Verdict::kDrop;
}

void lowerTTL(std::span<uint8_t> pkt) {
  if (pkt.empty()) return;
  if (pkt[0] >> 4 == 6) {
    if (pkt.size() >= 40) pkt[7]--;
    return;
  }
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  if (pkt.size() < 20 || ihl < 20 || pkt.size() < ihl) return;
  pkt[8]--;
  pkt[10] = pkt[11] = 0;
  base::StoreU16(&pkt[10], packet::Checksum(pkt.first(ihl)));
}

Verdict outbound(std::span<const uint8_t> pkt, const Config& cfg, size_t max_packet,
                 std::vector<uint8_t>& out, std::vector<uint8_t>& reply) {
  Verdict v = check(pkt, cfg, max_packet, &reply);
  if (v != Verdict::kSend) return v;
  out.assign(pkt.begin(), pkt.end());
  lowerTTL(out);
  return Verdict::kSend;
}

}  // namespace h3rules

// ---- icmpLimiter ----

icmpLimiter::icmpLimiter(base::Clock& clock, double per_second, double burst)
    : clock_(clock), rate_(per_second), burst_(burst), tokens_(burst), last_(clock.Now()) {}

bool icmpLimiter::Allow() {
  std::lock_guard lock(mu_);
  base::TimePoint t = clock_.Now();
  double secs = std::chrono::duration<double>(t - last_).count();
  last_ = t;
  tokens_ = std::min(burst_, tokens_ + secs * rate_);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// ---- h3Session ----

h3Session::h3Session(std::shared_ptr<quicConn> qc, base::Clock& clock)
    : qc_(std::move(qc)), limiter_(clock), snap_(std::make_shared<const client::Config>()) {}

h3Session::~h3Session() { Close(); }

void h3Session::refresh() {
  auto s = std::make_shared<const client::Config>(state_.get());
  std::lock_guard lock(mu_);
  snap_ = std::move(s);
}

std::shared_ptr<const Config> h3Session::snapshot() {
  std::lock_guard lock(mu_);
  return snap_;
}

void h3Session::start() {
  // Three loops, each until the connection ends: addresses and DNS on threads of their own,
  // routes on the third.
  addresses_ = std::thread([this] {
    while (auto a = qc_->addressAssigns().Recv()) {
      state_.setAddresses(*a);
      refresh();
    }
  });
  dns_ = std::thread([this] {
    while (auto d = qc_->dnsAssigns().Recv()) {
      state_.setDNS(std::move(*d));
      refresh();
    }
  });
  routes_ = std::thread([this] {
    while (auto r = qc_->routeAdvertisements().Recv()) {
      state_.setRoutes(std::move(*r));
      refresh();
    }
  });
}

base::Result<size_t> h3Session::ReadPacket(std::span<uint8_t> buf) {
  while (true) {
    // Read in place, then checked: a packet the rules refuse is overwritten by the next.
    base::Result<size_t> n = qc_->ReadPacket(buf);
    if (!n.ok()) {
      base::Error err = qc_->Err();
      return err ? err : base::ErrClosed;
    }
    if (!h3rules::inboundAllowed(buf.first(*n), *snapshot())) continue;
    return n;
  }
}

namespace {

// Copies a packet the rules let through into its queue slot with its TTL lowered: the only
// copy of the packet on its way to the connection's thread.
size_t fillSlot(std::span<const uint8_t> pkt, std::span<uint8_t> room) {
  if (pkt.size() > room.size()) return 0;
  std::memcpy(room.data(), pkt.data(), pkt.size());
  h3rules::lowerTTL(room.first(pkt.size()));
  return pkt.size();
}

}  // namespace

base::Error h3Session::WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) {
  if (reply) reply->clear();
  std::vector<uint8_t> icmp;
  switch (h3rules::check(pkt, *snapshot(), qc_->MaxPacket(), &icmp)) {
    case h3rules::Verdict::kSend: {
      auto n = qc_->SendPackets(1, [pkt](size_t, std::span<uint8_t> room) { return fillSlot(pkt, room); });
      return n.ok() ? base::Error() : n.error();
    }
    case h3rules::Verdict::kReply:
      if (reply && limiter_.Allow()) *reply = std::move(icmp);
      return base::Error();
    case h3rules::Verdict::kDrop:
      return qc_->Done().IsSet() ? base::ErrClosed : base::Error();
  }
  return base::Error();
}

void h3Session::WritePackets(std::span<const std::span<const uint8_t>> pkts,
                             std::vector<uint8_t>& reply, const NotSentFunc& not_sent) {
  // One look at the configuration and one handoff per chunk; the verdicts wait on the stack.
  constexpr size_t kChunk = 128;
  std::array<h3rules::Verdict, kChunk> verdicts;
  const std::shared_ptr<const client::Config> cfg = snapshot();
  const size_t max_packet = qc_->MaxPacket();
  for (size_t first = 0; first < pkts.size(); first += kChunk) {
    const auto chunk = pkts.subspan(first, std::min(kChunk, pkts.size() - first));
    bool all_sent = true;
    for (size_t i = 0; i < chunk.size(); i++) {
      verdicts[i] = h3rules::check(chunk[i], *cfg, max_packet, nullptr);
      all_sent = all_sent && verdicts[i] == h3rules::Verdict::kSend;
    }
    auto queued = qc_->SendPackets(chunk.size(), [&](size_t i, std::span<uint8_t> room) -> size_t {
      return verdicts[i] == h3rules::Verdict::kSend ? fillSlot(chunk[i], room) : 0;
    });
    if (all_sent && queued.ok()) continue;
    // What did not simply go, in order: the ICMP answers (built only now), and the packets a
    // closed connection refused.
    const bool closed = !queued.ok() || qc_->Done().IsSet();
    for (size_t i = 0; i < chunk.size(); i++) {
      switch (verdicts[i]) {
        case h3rules::Verdict::kSend:
          if (!queued.ok()) not_sent(first + i, queued.error(), {});
          break;
        case h3rules::Verdict::kReply:
          reply.clear();
          if (h3rules::check(chunk[i], *cfg, max_packet, &reply) == h3rules::Verdict::kReply &&
              limiter_.Allow()) {
            not_sent(first + i, base::Error(), reply);
          }
          break;
        case h3rules::Verdict::kDrop:
          if (closed) not_sent(first + i, base::ErrClosed, {});
          break;
      }
    }
  }
}

base::Result<size_t> h3Session::ReadPackets(std::span<uint8_t>,
                                            std::span<std::span<const uint8_t>> out) {
  if (out.empty()) return size_t{0};
  while (true) {
    // The packets stay in the connection's queue, lent until the next read: checked there
    // and handed over without a copy.
    base::Result<size_t> n = qc_->ReadPackets(out);
    if (!n.ok()) {
      base::Error err = qc_->Err();
      return err ? err : base::ErrClosed;
    }
    const std::shared_ptr<const client::Config> cfg = snapshot();
    size_t kept = 0;
    for (size_t i = 0; i < *n; i++) {
      if (h3rules::inboundAllowed(out[i], *cfg)) out[kept++] = out[i];
    }
    if (kept > 0) return kept;
  }
}

bool h3Session::SetDeliver(DeliverFunc deliver) {
  if (!deliver) {
    qc_->SetDeliver(nullptr);
    return true;
  }
  qc_->SetDeliver([this, deliver = std::move(deliver), kept = std::vector<std::span<const uint8_t>>()](
                      std::span<const std::span<const uint8_t>> pkts) mutable {
    const std::shared_ptr<const client::Config> cfg = snapshot();
    kept.clear();
    for (const auto& p : pkts) {
      if (h3rules::inboundAllowed(p, *cfg)) kept.push_back(p);
    }
    if (!kept.empty()) deliver(kept);
  });
  return true;
}

base::Error h3Session::Close() {
  std::call_once(close_once_, [this] {
    base::Error err = qc_->close();
    if (base::Is(err, base::ErrClosed)) err = base::Error();  // already closed counts as success
    for (std::thread* t : {&addresses_, &dns_, &routes_}) {
      if (t->joinable()) t->join();
    }
    close_err_ = err;
  });
  return close_err_;
}

// ---- requestH3 ----

base::Result<std::unique_ptr<Session>> requestH3(const base::Context& ctx, std::string_view host,
                                                 std::string_view path, std::string_view auth,
                                                 std::shared_ptr<quicConn> qc) {
  std::vector<H3Field> fields = {
      {":method", "CONNECT"},
      {":protocol", "connect-ip"},
      {":scheme", "https"},
      {":authority", std::string(host)},
      {":path", std::string(path)},  // the template's asterisks stay literal
      {"capsule-protocol", "?1"},
      {"authorization", std::string(auth)},
  };
  base::Result<H3Message> resp = qc->Request(ctx, std::move(fields));
  if (!resp.ok()) {
    qc->close();
    return resp.error();
  }
  if (resp->status != 200) {
    qc->close();
    return refused(resp->status, resp->Header("connect-ip-moved").value_or(""));
  }
  if (resp->Header("capsule-protocol") != "?1") {
    qc->close();
    return notVPN(resp->status);
  }
  auto s = std::make_unique<h3Session>(qc);
  s->start();
  // Only the first configuration or the end of the context ends this wait: a server that
  // closes before configuring the session is waited out.
  int which = base::Select({base::OnEvent(s->state().ready()), base::OnDone(ctx)});
  if (which != 0) {
    s->Close();
    return base::Errorf("waiting for addresses and routes: {}", ctx.Err());
  }
  s->refresh();
  return std::unique_ptr<Session>(std::move(s));
}

}  // namespace skiffgate::client
