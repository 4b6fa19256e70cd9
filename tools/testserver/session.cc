#include "testserver/session.h"

#include <fmt/format.h>

#include <cstring>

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
// The read buffer of the client's capsules: many per read, and the largest with room to spare.
constexpr size_t kReadBuffer = 256 * 1024;
// How long the stream must have been left alone for a lone packet to be written inline. Packets
// back to back mean load, where the writer thread's writes overlap the answerer's reads and
// what collects meanwhile leaves in one write.
constexpr std::chrono::microseconds kIdleGap{1000};

// Set on a thread while it reads the client's capsules (a session's reading thread, or a
// transport's thread making an offer): a write there must not wait for the client.
thread_local bool t_reading = false;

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
    out_->Close();
    stream_.Abort();
    writer_.join();
  }
}

bool Session::Outbox::Push(Item item) {
  {
    std::lock_guard lock(mu);
    if (closed || err || q.size() >= kMaxItems) return false;
    q.push_back(std::move(item));
  }
  kick.Raise();
  return true;
}

void Session::Outbox::Close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  kick.Raise();
}

bool Session::Queue(std::vector<uint8_t> bytes) {
  return out_->Push(Item{std::move(bytes), nullptr});
}

bool Session::deliver(std::span<const std::span<const uint8_t>> pkts) {
  // One outbox item (or one write) and one record for what one read brought.
  size_t total = 0;
  for (const auto& pkt : pkts) total += pkt.size() + 4;
  std::vector<uint8_t> b;
  b.reserve(total);
  for (const auto& pkt : pkts) capsule::AppendDatagram(b, pkt);
  // Counted before they can reach the wire, so that a client that has them finds them
  // counted; taken back in the rare case of a full outbox.
  srv_.record([&](Seen& s) { s.packets_out += pkts.size(); });

  Outbox& o = *out_;
  std::unique_lock lock(o.mu);
  const auto now = std::chrono::steady_clock::now();
  const bool inline_write = pkts.size() == 1 && !o.writing && !o.closed && !o.err &&
                            o.q.empty() && now - o.last_end >= kIdleGap &&
                            (!t_reading || stream_.WritesNow(b.size()));
  bool sent = true;
  if (inline_write) {
    o.writing = true;
    lock.unlock();
    base::Error err = stream_.Write(b);
    lock.lock();
    o.writing = false;
    o.last_end = std::chrono::steady_clock::now();
    if (err && !o.err) {
      o.err = err;
      srv_.log_.Debug("session write failed", log::Int("conn", static_cast<int64_t>(conn_)),
                      log::Err(err));
    }
    // What was queued behind this write goes out with the writer thread, and a failed or
    // closed outbox lets it end.
    if (!o.q.empty() || o.closed || o.err) o.kick.Raise();
  } else if (!o.closed && !o.err && o.q.size() < Outbox::kMaxItems) {
    o.q.push_back(Item{std::move(b), nullptr});
    o.kick.Raise();
  } else {
    sent = false;
  }
  lock.unlock();
  if (!sent) {
    srv_.record([&](Seen& s) {
      s.packets_out -= pkts.size();
      s.packets_dropped += pkts.size();
    });
  }
  return sent;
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
  t_reading = true;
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
  debug_ = debug;
  uint64_t conn = conn_;
  // The port is destroyed (and its deliver has returned) before this session ends.
  port_ = srv_.answerer_->Open(std::move(prefixes), [this, srv, debug, conn](
                                                         std::span<const std::span<const uint8_t>> pkts) {
    bool sent = deliver(pkts);
    if (debug) {
      for (const auto& pkt : pkts) {
        srv->log_.Debug(sent ? "capsule sent" : "capsule dropped", log::Int("conn", static_cast<int64_t>(conn)),
                        log::String("type", "DATAGRAM"), log::Int("length", static_cast<int64_t>(pkt.size() + 1)));
      }
    }
  });

  QueueAssignments();
  const Options& o = srv_.options();
  if (o.resend_after.count() > 0) {
    // The timer's function may still run after Stop: it touches only what it owns.
    std::vector<uint8_t> again = AssignmentCapsules();
    log::Logger logger = srv_.log_;
    resend_ = srv_.clock_->AfterFunc(o.resend_after, [out, again, logger, conn] {
      out->Push(Item{again, nullptr});
      logger.Debug("assignments sent again", log::Int("conn", static_cast<int64_t>(conn)));
    });
  }

  // The client's capsules are parsed where they were read, many per read of the stream.
  std::vector<uint8_t> buf(kReadBuffer);
  size_t start = 0, filled = 0;
  std::vector<std::span<const uint8_t>> pkts;
  // Offers only where no fault counts packets: a fault's action may need the stream's lock,
  // which an offer holds.
  if (o.fault_after <= 0 && o.close_after <= 0) {
    stream_.OfferTo([this](std::span<const uint8_t> b) { return offer(b); });
  }
  base::Error end;
  int idle = 0;
  while (!end) {
    start += consume(std::span<const uint8_t>(buf.data() + start, filled - start), pkts, &end);
    if (end) break;
    if (start == filled) {
      start = filled = 0;
    } else if (buf.size() - filled < buf.size() / 4) {
      std::memmove(buf.data(), buf.data() + start, filled - start);
      filled -= start;
      start = 0;
    }
    buffer_empty_.store(start == filled, std::memory_order_release);
    auto n = stream_.reader().Read(std::span<uint8_t>(buf.data() + filled, buf.size() - filled));
    buffer_empty_.store(false, std::memory_order_relaxed);
    if (!n.ok()) {
      // The end of the stream inside a capsule is not a clean end.
      end = n.error().same(base::ErrEOF) && start != filled ? base::ErrUnexpectedEOF : n.error();
      break;
    }
    if (*n == 0 && ++idle >= 100) {
      end = base::Error::New("multiple Read calls return no data or error");
      break;
    }
    if (*n > 0) idle = 0;
    filled += std::min(*n, buf.size() - filled);
  }

  // No offer is under way or follows once this returns.
  stream_.OfferTo(nullptr);
  resend_.Stop();
  // Closed and aborted first: destroying the port waits for a deliver under way, which may be
  // an inline write held by the client's flow control.
  out_->Close();
  stream_.Abort();
  port_.reset();
  if (leased_) srv_.release(*leased_);
  srv_.removeSession(this);
  writer_.join();
  stream_.Finish();
  t_reading = false;
  return end;
}

size_t Session::consume(std::span<const uint8_t> in, std::vector<std::span<const uint8_t>>& pkts,
                        base::Error* end) {
  const Options& o = srv_.options();
  auto flush = [&] {
    if (pkts.empty()) return;
    // Recorded first, as before: a reply the port sends may reach the client before this
    // returns, and what the client sees must already be counted.
    srv_.record([&](Seen& s) { s.packets_in += pkts.size(); });
    port_->SendBatch(pkts);
    pkts.clear();
  };
  auto faultDue = [&] {
    return (o.fault_after > 0 && packets_ == static_cast<uint64_t>(o.fault_after)) ||
           (o.close_after > 0 && packets_ == static_cast<uint64_t>(o.close_after));
  };
  size_t used = 0;
  for (;;) {
    base::ByteReader br(in.subspan(used));
    uint64_t type = 0, length = 0;
    if (!br.ReadVarint(type) || !br.ReadVarint(length)) break;
    if (length > capsule::kMaxValueLen) {
      if (end) *end = base::Errorf("{}: type {:#x}, {} bytes", capsule::ErrTooLarge, type, length);
      break;
    }
    const size_t head = br.Position();
    if (in.size() - used - head < length) break;
    std::span<const uint8_t> value = in.subspan(used + head, length);
    used += head + length;
    if (debug_) logCapsule("capsule received", type, value.size());
    if (type != capsule::kTypeDatagram) {
      srv_.record([&](Seen& s) { s.other_capsules.push_back(type); });
      continue;
    }
    base::ByteReader rd(value);
    uint64_t context = 0;
    if (!rd.ReadVarint(context) || context != 0) {
      srv_.record([](Seen& s) { s.datagrams_other_context++; });
      continue;
    }
    packets_++;
    pkts.push_back(rd.ReadRest());
    if (faultDue()) {
      flush();
      afterPacket();
    }
  }
  flush();
  return used;
}

size_t Session::offer(std::span<const uint8_t> bytes) {
  // Bytes behind the reading thread's own would overtake them.
  if (!buffer_empty_.load(std::memory_order_acquire)) return 0;
  const bool was = std::exchange(t_reading, true);
  size_t used = consume(bytes, offered_, nullptr);
  t_reading = was;
  return used;
}

void Session::afterPacket() {
  const Options& o = srv_.options();
  auto queue_action = [&](std::function<void()> f) {
    if (!out_->Push(Item{{}, f})) f();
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
  Outbox& o = *out_;
  std::vector<uint8_t> batch;
  // The first item (the assignments) leaves on its own, whatever is queued behind it: the
  // client gets the configuration in a write of its own however the threads are scheduled.
  bool first = true;
  std::unique_lock lock(o.mu);
  while (!o.err) {
    if (o.writing || o.q.empty()) {
      // A caller writing inline raises the kick again when it leaves.
      if (!o.writing && o.closed) return;
      lock.unlock();
      o.kick.Wait();
      lock.lock();
      continue;
    }
    Item item = std::move(o.q.front());
    o.q.pop_front();
    o.writing = true;
    if (item.action) {
      lock.unlock();
      item.action();
      lock.lock();
      o.writing = false;
      continue;
    }
    batch = std::move(item.bytes);
    while (!first && batch.size() < kBatch && !o.q.empty() && !o.q.front().action) {
      batch.insert(batch.end(), o.q.front().bytes.begin(), o.q.front().bytes.end());
      o.q.pop_front();
    }
    first = false;
    lock.unlock();
    base::Error err;
    if (!batch.empty()) err = stream_.Write(batch);
    lock.lock();
    o.writing = false;
    o.last_end = std::chrono::steady_clock::now();
    if (err) {
      o.err = err;
      srv_.log_.Debug("session write failed", log::Int("conn", static_cast<int64_t>(conn_)),
                      log::Err(err));
    }
  }
}

}  // namespace skiffgate::testserver
