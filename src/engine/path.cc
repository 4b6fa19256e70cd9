// The packet path: device to session (one task per device queue) and session to device (one
// task per session). Nothing here allocates per packet: the decisions are atomic loads and a
// linear scan of the device's few prefixes, and every task reuses its own buffers. Both ways
// packets travel in batches, what one device read or one session read brought, so that the
// handoffs between threads (a lock and a wake-up each) are paid per batch.

#include "engine/engine.h"
#include "packet/packet.h"

namespace skiffgate::engine {

namespace {

// The path MTU of an HTTP/3 session's packets: a SYN's MSS is lowered to fit it.
constexpr int kH3PathMTU = 1157;
constexpr size_t kMaxPacket = 65535;
// How many packets one session read may hand over: a 256 KiB read of 1400-byte packets.
constexpr size_t kReadBatch = 256;
// How long the device must have been quiet for a lone packet to count as a request, and how
// long the session's reader then watches for its answer without sleeping: a round trip to a
// nearby server; a farther one's answers come later, miss, and soon stop the watching.
constexpr std::chrono::microseconds kQuietSpell{1000};
constexpr std::chrono::microseconds kAnswerWatch{1000};

}  // namespace

void Engine::fromDevice(tun::DevicePtr queue) {
  forwardScratch scratch;
  (void)tun::ReadPacketBatches(
      *queue, 0,
      // ReadPacketBatches hands us views into its own writable buffers, which nobody else reads
      // until we return: clamping the MSS in place there saves a copy per packet.
      [&](std::span<const std::span<uint8_t>> pkts) { forwardBatch(*queue, pkts, scratch); },
      [&] { drops_.malformed.fetch_add(1, std::memory_order_relaxed); });
}

void Engine::forward(tun::Device& queue, std::span<uint8_t> pkt, std::vector<uint8_t>& reply) {
  const std::shared_ptr<sessionBox> box = cur_.load();
  if (!admit(pkt, box.get())) return;
  reply.clear();
  if (auto err = box->session->WritePacket(pkt, &reply)) {
    drops_.sessionEnding.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!reply.empty()) {
    // An ICMP message for the sender (the packet could not be sent as it was).
    (void)queue.Write(reply);
    return;
  }
  stats_.tx.txPackets.fetch_add(1, std::memory_order_relaxed);
  stats_.tx.txBytes.fetch_add(pkt.size(), std::memory_order_relaxed);
}

bool Engine::admit(std::span<uint8_t> pkt, const sessionBox* box, directBatch* batch) {
  base::Addr src, dst;
  const bool read = packet::Addrs(pkt, src, dst);
  bool ours = false;
  if (read) {
    if (auto allow = allowSrc_.load()) {
      for (const auto& p : *allow) {
        if (p.Contains(src)) {
          ours = true;
          break;
        }
      }
    }
  }
  if (read && ours && direct(pkt, batch)) return false;
  if (!read) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!ours) {
    drops_.notOurs.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!box) {
    drops_.disconnected.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (box->clamp) (void)packet::ClampMSS(pkt, kH3PathMTU);
  return true;
}

void Engine::forwardBatch(tun::Device& queue, std::span<const std::span<uint8_t>> pkts,
                          forwardScratch& scratch) {
  // One look at the session per batch: a session that ends meanwhile fails the batch's write,
  // which counts it as sessionEnding, as it would have counted each packet.
  const std::shared_ptr<sessionBox> box = cur_.load();
  scratch.out.clear();
  uint64_t bytes = 0;
  for (const std::span<uint8_t>& pkt : pkts) {
    if (!admit(pkt, box.get(), &scratch.direct)) continue;
    scratch.out.push_back(pkt);
    bytes += pkt.size();
  }
  // The direct stack takes its share of the batch in one hand-over, while the views are valid.
  scratch.direct.flush();
  if (scratch.out.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (scratch.out.size() == 1 && now - scratch.last >= kQuietSpell) {
    expectAnswer(*box->session, scratch, now);
  }
  scratch.last = now;
  uint64_t sent = scratch.out.size();
  box->session->WritePackets(
      scratch.out, scratch.reply,
      [&](size_t i, const base::Error& err, std::span<const uint8_t> reply) {
        sent--;
        bytes -= scratch.out[i].size();
        if (err) {
          drops_.sessionEnding.fetch_add(1, std::memory_order_relaxed);
          return;
        }
        // An ICMP message for the sender (the packet could not be sent as it was).
        (void)queue.Write(reply);
      });
  stats_.tx.txPackets.fetch_add(sent, std::memory_order_relaxed);
  stats_.tx.txBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Engine::expectAnswer(client::Session& s, forwardScratch& scratch,
                          std::chrono::steady_clock::time_point now) {
  // Any packet from the session since the last expected answer counts as that answer.
  const uint64_t rx = stats_.rx.rxPackets.load(std::memory_order_relaxed);
  if (scratch.asked) scratch.misses = rx == scratch.asked_rx ? std::min(scratch.misses + 1, 8) : 0;
  scratch.asked = false;
  // Watching for answers that do not come (one-way traffic, a far server) only costs CPU:
  // after a few misses in a row, one lone packet in 16 tries again.
  if (scratch.misses >= 4 && ++scratch.passed % 16 != 0) return;
  scratch.asked = true;
  scratch.asked_rx = rx;
  s.ExpectAnswer(now + kAnswerWatch);
}

base::Error Engine::toDevice(SessionPtr s, tun::DevicePtr dev) {
  tun::DevicePtr q = dev ? tun::Queues(dev).front() : nullptr;
  std::unique_ptr<tun::BatchWriter> bw;
  if (auto bwd = std::dynamic_pointer_cast<tun::BatchWriteDevice>(q)) {
    bw = tun::NewBatchWriter(
        bwd, [this] { drops_.deviceWrite.fetch_add(1, std::memory_order_relaxed); });
  }
  std::vector<uint8_t> buf(kMaxPacket);
  std::vector<std::span<const uint8_t>> pkts(kReadBatch);
  base::Error err;
  for (;;) {
    auto n = s->ReadPackets(buf, pkts);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    const std::span<const std::span<const uint8_t>> batch(pkts.data(), std::min(*n, pkts.size()));
    uint64_t bytes = 0;
    for (const auto& p : batch) bytes += p.size();
    stats_.rx.rxPackets.fetch_add(batch.size(), std::memory_order_relaxed);
    stats_.rx.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
    if (!q) continue;
    if (bw) {
      // One handoff for the batch; the writer copies the packets out of the session's buffer.
      bw->WritePackets(batch);
    } else {
      for (const auto& p : batch) (void)q->Write(p);
    }
  }
  if (bw) bw->Close();
  return err;
}

}  // namespace skiffgate::engine
