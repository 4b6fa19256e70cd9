// The packet path: device to session (one task per device queue) and session to device (one
// task per session). Nothing here allocates per packet: the decisions are atomic loads and a
// linear scan of the device's few prefixes, and every task reuses its own buffers.

#include "engine/engine.h"
#include "packet/packet.h"

namespace skiffgate::engine {

namespace {

// The path MTU of an HTTP/3 session's packets: a SYN's MSS is lowered to fit it.
constexpr int kH3PathMTU = 1157;
constexpr size_t kMaxPacket = 65535;

}  // namespace

void Engine::fromDevice(tun::DevicePtr queue) {
  std::vector<uint8_t> reply;
  reply.reserve(kMaxPacket);
  (void)tun::ReadPackets(
      *queue, 0,
      [&](std::span<const uint8_t> pkt) {
        // ReadPackets hands us a view into its own writable buffer, which nobody else reads
        // until we return: clamping the MSS in place there saves a copy per packet.
        forward(*queue, std::span<uint8_t>(const_cast<uint8_t*>(pkt.data()), pkt.size()), reply);
      },
      [&] { drops_.malformed.fetch_add(1, std::memory_order_relaxed); });
}

void Engine::forward(tun::Device& queue, std::span<uint8_t> pkt, std::vector<uint8_t>& reply) {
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
  if (read && ours && direct(pkt)) return;
  if (!read) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!ours) {
    drops_.notOurs.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto box = cur_.load();
  if (!box) {
    drops_.disconnected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (box->clamp) (void)packet::ClampMSS(pkt, kH3PathMTU);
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

base::Error Engine::toDevice(SessionPtr s, tun::DevicePtr dev) {
  tun::DevicePtr q = dev ? tun::Queues(dev).front() : nullptr;
  std::unique_ptr<tun::BatchWriter> bw;
  if (auto bwd = std::dynamic_pointer_cast<tun::BatchWriteDevice>(q)) {
    bw = tun::NewBatchWriter(
        bwd, [this] { drops_.deviceWrite.fetch_add(1, std::memory_order_relaxed); });
  }
  std::vector<uint8_t> buf(kMaxPacket);
  base::Error err;
  for (;;) {
    auto n = s->ReadPacket(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    const size_t len = std::min(*n, buf.size());
    stats_.rx.rxPackets.fetch_add(1, std::memory_order_relaxed);
    stats_.rx.rxBytes.fetch_add(len, std::memory_order_relaxed);
    if (!q) continue;
    std::span<const uint8_t> pkt(buf.data(), len);
    if (bw) {
      bw->Write(pkt);
    } else {
      (void)q->Write(pkt);
    }
  }
  if (bw) bw->Close();
  return err;
}

}  // namespace skiffgate::engine
