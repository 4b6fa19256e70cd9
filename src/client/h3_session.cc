#include "client/h3_session.h"

#include <algorithm>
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

Verdict outbound(std::span<const uint8_t> pkt, const Config& cfg, size_t max_packet,
                 std::vector<uint8_t>& out, std::vector<uint8_t>& reply) {
  Header h;
  if (!parse(pkt, h)) return Verdict::kDrop;
  if (!inAddresses(cfg, h.src)) return Verdict::kDrop;
  bool v4 = h.version == 4;
  if (!inRoutes(cfg, h.dst, h.proto)) {
    if (isICMPError(pkt, h)) return Verdict::kDrop;
    // Destination unreachable: communication administratively prohibited.
    return icmpReply(pkt, h, v4 ? 3 : 1, v4 ? 13 : 1, 0, reply) ? Verdict::kReply : Verdict::kDrop;
  }
  if (pkt[h.ttl_offset] <= 1) {
    if (isICMPError(pkt, h)) return Verdict::kDrop;
    // Time exceeded in transit.
    return icmpReply(pkt, h, v4 ? 11 : 3, 0, 0, reply) ? Verdict::kReply : Verdict::kDrop;
  }
  if (pkt.size() > max_packet) {
    if (isICMPError(pkt, h)) return Verdict::kDrop;
    uint32_t mtu = static_cast<uint32_t>(max_packet);
    // IPv4: fragmentation needed, with the next-hop MTU in the low 16 bits; IPv6: packet too
    // big with the MTU.
    bool ok = v4 ? icmpReply(pkt, h, 3, 4, std::min<uint32_t>(mtu, 0xffff), reply)
                 : icmpReply(pkt, h, 2, 0, mtu, reply);
    return ok ? Verdict::kReply : Verdict::kDrop;
  }
  out.assign(pkt.begin(), pkt.end());
  out[h.ttl_offset]--;
  if (v4) {
    size_t ihl = size_t(out[0] & 0x0f) * 4;
    out[10] = out[11] = 0;
    base::StoreU16(&out[10], packet::Checksum(std::span<const uint8_t>(out.data(), ihl)));
  }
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

base::Error h3Session::WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) {
  if (reply) reply->clear();
  // The packet with its TTL lowered, in a buffer each writing thread keeps: once grown to the
  // largest packet, it never allocates again.
  thread_local std::vector<uint8_t> out;
  std::vector<uint8_t> icmp;
  switch (h3rules::outbound(pkt, *snapshot(), qc_->MaxPacket(), out, icmp)) {
    case h3rules::Verdict::kSend:
      return qc_->SendPacket(out);
    case h3rules::Verdict::kReply:
      if (reply && limiter_.Allow()) *reply = std::move(icmp);
      return base::Error();
    case h3rules::Verdict::kDrop:
      return qc_->Done().IsSet() ? base::ErrClosed : base::Error();
  }
  return base::Error();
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
