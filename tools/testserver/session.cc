#include "testserver/session.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "capsule/capsule.h"
#include "testserver/assign.h"
#include "testserver/options.h"
#include "testserver/server.h"

namespace skiffgate::testserver {

namespace log = base::log;

namespace {

// Writes of more than this are not batched further.
constexpr size_t kBatch = 256 * 1024;

std::string CapsuleName(uint64_t type) {
  switch (type) {
    case capsule::kTypeDatagram: return "DATAGRAM";
    case capsule::kTypeAddressAssign: return "ADDRESS_ASSIGN";
    case capsule::kTypeAddressRequest: return "ADDRESS_REQUEST";
    case capsule::kTypeRouteAdvertisement: return "ROUTE_ADVERTISEMENT";
    case capsule::kTypeDNSAssign: return "DNS_ASSIGN";
    default: return fmt::format("{:#x}", type);
  }
}

}  // namespace

std::vector<uint8_t> Session::AssignmentCapsules() const {
  std::vector<capsule::AssignedPrefix> a;
  std::vector<capsule::RouteRange> r;
  std::vector<capsule::AssignedDNS> d;
  srv_.assignments(a, r, d);
  if (leased_) a = *leased_;
  const Options& o = srv_.options();
  std::vector<uint8_t> out;
  auto addr = [&] {
    if (!o.withhold_address) AppendCapsule(out, capsule::kTypeAddressAssign, EncodeAddressAssign(a));
  };
  auto routes = [&] {
    if (!o.withhold_routes) {
      AppendCapsule(out, capsule::kTypeRouteAdvertisement, EncodeRouteAdvertisement(r));
    }
  };
  // DNS first: it does not make a session ready, so the client has it once it is.
  if (!d.empty()) AppendCapsule(out, capsule::kTypeDNSAssign, EncodeDNSAssign(d));
  if (o.routes_first) {
    routes();
    addr();
  } else {
    addr();
    routes();
  }
  return out;
}

Session::Session(Server& srv, uint64_t conn, std::string transport, Stream& stream)
    : srv_(srv), conn_(conn), transport_(std::move(transport)), stream_(stream) {}

Session::~Session() {
  if (writer_.joinable()) {
    out_->ch.Close();
    stream_.Abort();
    writer_.join();
  }
}

bool Session::Queue(std::vector<uint8_t> bytes) {
  return out_->ch.TrySend(Item{std::move(bytes), nullptr});
}

void Session::QueueAssignments() {
  if (srv_.log_.Enabled(log::Level::Debug)) {
    const Options& o = srv_.options();
    if (!o.withhold_address) logCapsule("capsule sent", capsule::kTypeAddressAssign, 0);
    if (!o.withhold_routes) logCapsule("capsule sent", capsule::kTypeRouteAdvertisement, 0);
  }
  Queue(AssignmentCapsules());
}

void Session::logCapsule(std::string_view msg, uint64_t type, size_t len) const {
  srv_.log_.Debug(msg, log::Int("conn", static_cast<int64_t>(conn_)),
                  log::String("transport", transport_), log::String("type", CapsuleName(type)),
                  log::Int("length", static_cast<int64_t>(len)));
}

base::Error Session::Run() {
  writer_ = std::thread([this] { writeLoop(); });
  srv_.addSession(this);

  std::vector<capsule::AssignedPrefix> a;
  std::vector<capsule::RouteRange> r;
  std::vector<capsule::AssignedDNS> d;
  srv_.assignments(a, r, d);
  if (!srv_.options().address_pool.empty()) {
    leased_ = srv_.lease();
    a = *leased_;
  }
  std::vector<base::Prefix> prefixes;
  if (!srv_.options().withhold_address) {
    for (const auto& p : a) prefixes.push_back(p.Prefix);
  }
  Server* srv = &srv_;
  std::shared_ptr<Outbox> out = out_;
  bool debug = srv_.log_.Enabled(log::Level::Debug);
  uint64_t conn = conn_;
  port_ = srv_.answerer_->Open(std::move(prefixes), [srv, out, debug, conn](std::span<const uint8_t> pkt) {
    std::vector<uint8_t> b;
    b.reserve(pkt.size() + 4);
    capsule::AppendDatagram(b, pkt);
    bool sent = out->ch.TrySend(Item{std::move(b), nullptr});
    srv->record([&](Seen& s) { (sent ? s.packets_out : s.packets_dropped)++; });
    if (debug) {
      srv->log_.Debug(sent ? "capsule sent" : "capsule dropped", log::Int("conn", static_cast<int64_t>(conn)),
                      log::String("type", "DATAGRAM"), log::Int("length", static_cast<int64_t>(pkt.size() + 1)));
    }
  });

  QueueAssignments();
  const Options& o = srv_.options();
  if (o.resend_after.count() > 0) {
    // The timer's function may still run after Stop: it touches only what it owns.
    std::vector<uint8_t> again = AssignmentCapsules();
    log::Logger logger = srv_.log_;
    resend_ = srv_.clock_->AfterFunc(o.resend_after, [out, again, logger, conn] {
      out->ch.TrySend(Item{again, nullptr});
      logger.Debug("assignments sent again", log::Int("conn", static_cast<int64_t>(conn)));
    });
  }

  std::vector<uint8_t> buf;
  base::Error end;
  while (true) {
    auto c = capsule::Read(stream_.reader(), buf);
    if (!c.ok()) {
      end = c.error();
      break;
    }
    if (debug) logCapsule("capsule received", c->type, c->value.size());
    if (c->type != capsule::kTypeDatagram) {
      uint64_t type = c->type;
      srv_.record([&](Seen& s) { s.other_capsules.push_back(type); });
      continue;
    }
    base::ByteReader rd(c->value);
    uint64_t context = 0;
    if (!rd.ReadVarint(context) || context != 0) {
      srv_.record([](Seen& s) { s.datagrams_other_context++; });
      continue;
    }
    srv_.record([](Seen& s) { s.packets_in++; });
    packets_++;
    port_->Send(rd.ReadRest());
    afterPacket();
  }

  resend_.Stop();
  port_.reset();
  if (leased_) srv_.release(*leased_);
  srv_.removeSession(this);
  out_->ch.Close();
  stream_.Abort();
  writer_.join();
  stream_.Finish();
  return end;
}

void Session::afterPacket() {
  const Options& o = srv_.options();
  auto queue_action = [&](std::function<void()> f) {
    if (!out_->ch.TrySend(Item{{}, f})) f();
  };
  if (o.fault_after > 0 && packets_ == static_cast<uint64_t>(o.fault_after)) {
    if (!o.goaway.empty()) {
      uint32_t code = ParseErrCode(o.goaway).value_or(0);
      uint32_t last = o.goaway_last_stream;
      queue_action([this, code, last] {
        srv_.log_.Debug("fault: goaway", log::Int("conn", static_cast<int64_t>(conn_)));
        stream_.GoAway(code, last);
      });
    }
    if (!o.reset_stream.empty()) {
      uint32_t code = ParseErrCode(o.reset_stream).value_or(0);
      queue_action([this, code] {
        srv_.log_.Debug("fault: reset stream", log::Int("conn", static_cast<int64_t>(conn_)));
        stream_.Reset(code);
      });
    }
  }
  if (o.close_after > 0 && packets_ == static_cast<uint64_t>(o.close_after)) {
    queue_action([this] {
      srv_.log_.Debug("fault: close connection", log::Int("conn", static_cast<int64_t>(conn_)));
      stream_.CloseConnection();
    });
  }
}

void Session::writeLoop() {
  std::vector<uint8_t> batch;
  while (true) {
    std::optional<Item> item = out_->ch.Recv();
    if (!item) return;
    if (item->action) {
      item->action();
      continue;
    }
    batch = std::move(item->bytes);
    std::optional<Item> next;
    while (batch.size() < kBatch && (next = out_->ch.TryRecv())) {
      if (next->action) break;
      batch.insert(batch.end(), next->bytes.begin(), next->bytes.end());
      next.reset();
    }
    if (!batch.empty()) {
      if (base::Error err = stream_.Write(batch)) {
        srv_.log_.Debug("session write failed", log::Int("conn", static_cast<int64_t>(conn_)),
                        log::Err(err));
        return;
      }
    }
    if (next && next->action) next->action();
  }
}

}  // namespace skiffgate::testserver
