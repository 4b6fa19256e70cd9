#include "client/stream_session.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"

namespace skiffgate::client {

// configState

void configState::set(const std::function<void(Config&)>& mutate, bool sets_addresses,
                      bool sets_routes) {
  std::lock_guard lock(mu_);
  mutate(cur_);
  bool wasReady = haveAdr_ && haveRts_;
  if (sets_addresses) haveAdr_ = true;
  if (sets_routes) haveRts_ = true;
  if (!wasReady) {
    // The configuration at the moment of readiness is what Config returns; updates carries
    // only later changes.
    if (haveAdr_ && haveRts_) ready_.Set();
    return;
  }
  // Under the mutex and with room for one, this never blocks: drop the unread copy, post ours.
  (void)updates_.TryRecv();
  (void)updates_.TrySend(cur_.clone());
}

void configState::setAddresses(const std::vector<capsule::AssignedPrefix>& entries) {
  std::vector<base::Prefix> prefixes;
  prefixes.reserve(entries.size());
  for (const capsule::AssignedPrefix& e : entries) {
    const base::Prefix& p = e.Prefix;
    if (p.addr().IsUnspecified() && p.IsSingleIP()) continue;  // 0.0.0.0/32 and ::/128
    prefixes.push_back(p);
  }
  set([&](Config& c) { c.Addresses = std::move(prefixes); }, true, false);
}

void configState::setRoutes(std::vector<capsule::RouteRange> routes) {
  set([&](Config& c) { c.Routes = std::move(routes); }, false, true);
}

void configState::setDNS(std::vector<capsule::AssignedDNS> dns) {
  set([&](Config& c) { c.DNS = std::move(dns); }, false, false);
}

Config configState::get() {
  std::lock_guard lock(mu_);
  return cur_.clone();
}

// streamSession

streamSession::streamSession(client::Transport transport, std::unique_ptr<bufReader> r,
                             base::Writer& w, Closer closer)
    : transport_(transport), closer_(std::move(closer)), r_(std::move(r)) {
  r_->Grow(kReadBuffer);
  cw_ = capsule::NewWriter(w, nullptr, closer_);
}

streamSession::~streamSession() { Close(); }

base::Error streamSession::Close() {
  std::call_once(close_once_, [this] { close_err_ = cw_->Close(); });
  return close_err_;
}

base::Result<bool> streamSession::parseOne(std::span<const uint8_t>& pkt) {
  const std::span<const uint8_t> in = r_->Peek();
  base::ByteReader br(in);
  uint64_t type = 0;
  uint64_t length = 0;
  if (!br.ReadVarint(type) || !br.ReadVarint(length)) return false;
  if (length > capsule::kMaxValueLen) {
    return base::Errorf("{}: type {:#x}, {} bytes", capsule::ErrTooLarge, type, length);
  }
  const size_t head = br.Position();
  if (in.size() - head < length) return false;
  // The bytes stay where they are until the next Fill, which only a later read does.
  r_->Discard(head + length);
  ASSIGN_OR_RETURN(pkt, handle(type, in.subspan(head, length)));
  return true;
}

base::Error streamSession::more() {
  base::Error err = r_->Fill();
  if (err && err.same(base::ErrEOF) && r_->Buffered() > 0) return base::ErrUnexpectedEOF;
  return err;
}

base::Result<std::span<const uint8_t>> streamSession::next() {
  for (;;) {
    std::span<const uint8_t> pkt;
    ASSIGN_OR_RETURN(bool got, parseOne(pkt));
    if (got) return pkt;
    RETURN_IF_ERROR(more());
  }
}

base::Result<std::span<const uint8_t>> streamSession::handle(uint64_t type,
                                                             std::span<const uint8_t> v) {
  switch (type) {
    case capsule::kTypeDatagram: {
      base::ByteReader br(v);
      uint64_t context = 0;
      // Only context 0 carries IP packets; anything else is dropped.
      if (br.ReadVarint(context) && context == 0) return br.ReadRest();
      return std::span<const uint8_t>();
    }
    case capsule::kTypeAddressAssign: {
      auto entries = capsule::ParseAddressAssign(v);
      if (!entries.ok()) return entries.error();
      state_.setAddresses(*entries);
      break;
    }
    case capsule::kTypeRouteAdvertisement: {
      auto routes = capsule::ParseRouteAdvertisement(v);
      if (!routes.ok()) return routes.error();
      state_.setRoutes(std::move(*routes));
      break;
    }
    case capsule::kTypeDNSAssign: {
      auto dns = capsule::ParseDNSAssign(v);
      if (!dns.ok()) return dns.error();
      state_.setDNS(std::move(*dns));
      break;
    }
    default:
      break;  // ADDRESS_REQUEST and unknown capsules
  }
  return std::span<const uint8_t>();
}

base::Result<size_t> streamSession::ReadPacket(std::span<uint8_t> buf) {
  if (rerr_) return rerr_;
  for (;;) {
    base::Result<std::span<const uint8_t>> p = next();
    if (!p.ok()) return p.error();
    // An empty DATAGRAM is not a packet either.
    if (p->empty()) continue;
    size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    return n;
  }
}

base::Result<size_t> streamSession::ReadPackets(std::span<uint8_t>,
                                                std::span<std::span<const uint8_t>> out) {
  if (rerr_) return rerr_;
  size_t n = 0;
  for (;;) {
    while (n < out.size()) {
      std::span<const uint8_t> pkt;
      base::Result<bool> got = parseOne(pkt);
      if (!got.ok()) {
        if (n == 0) return got.error();
        // The packets before the fault are delivered; the fault ends the next read.
        rerr_ = got.error();
        return n;
      }
      if (!*got) break;
      if (!pkt.empty()) out[n++] = pkt;
    }
    if (n > 0 || out.empty()) return n;
    RETURN_IF_ERROR(more());
  }
}

void streamSession::afterWrite() {
  if (yield_next_.exchange(false, std::memory_order_relaxed)) sched_yield();
}

base::Error streamSession::WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) {
  if (reply) reply->clear();
  base::Error err = cw_->WriteDatagram(pkt);
  afterWrite();
  return err;
}

void streamSession::WritePackets(std::span<const std::span<const uint8_t>> pkts,
                                 std::vector<uint8_t>&, const NotSentFunc& not_sent) {
  base::Error err = cw_->WriteDatagrams(pkts);
  afterWrite();
  if (!err) return;
  // The writer keeps no count of what it queued before failing; a failure means the session
  // is ending, so the whole batch counts as not sent.
  for (size_t i = 0; i < pkts.size(); i++) not_sent(i, err, {});
}

base::Error streamSession::waitReady(const base::Context& ctx) {
  // Closing the connection unblocks the read in progress. The hook owns what it closes (the
  // closer holds the connection), so it never outlives its target.
  Closer closer = closer_;
  base::StopFunc stop = base::AfterFunc(ctx, [closer] { closer(); });
  for (;;) {
    if (state_.ready().IsSet()) {
      if (stop()) return {};
      // The context ended just now, and the hook has closed the session.
      return base::Errorf("waiting for addresses and routes: {}", ctx.Err());
    }
    base::Result<std::span<const uint8_t>> p = next();
    if (!p.ok()) {
      stop();
      base::Error cause = ctx.Err() ? ctx.Err() : p.error();
      return base::Errorf("waiting for addresses and routes: {}", cause);
    }
  }
}

base::Result<std::unique_ptr<Session>> finish(const base::Context& ctx,
                                              std::unique_ptr<streamSession> s,
                                              const base::StopFunc& stop, TLSConn& conn) {
  s->SetSpinFd(&conn.NetConn().file());
  // The connection's deadline hook served the request; from here the session's own hook ends
  // the wait by closing the session, whose close may still say goodbye (HTTP/2's RST_STREAM).
  // Both hooks at once would race: a deadline set just after the close's own would fail the
  // goodbye's write.
  if (!stop()) {
    // The context ended just now: the connection's deadline is already set.
    s->Close();
    return ctx.Err();
  }
  base::Error err = s->waitReady(ctx);
  if (err) {
    s->Close();
    return err;
  }
  conn.SetDeadline(base::kNoDeadline);
  return std::unique_ptr<Session>(std::move(s));
}

base::StopFunc deadlineHook(const base::Context& ctx, const std::shared_ptr<TLSConn>& conn) {
  std::weak_ptr<TLSConn> weak = conn;
  return base::AfterFunc(ctx, [weak] {
    if (auto c = weak.lock()) c->SetDeadline(std::chrono::steady_clock::now());
  });
}

}  // namespace skiffgate::client
