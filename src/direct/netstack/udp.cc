// UDP: the forwarder, flow endpoints, the datagram connection, fragmentation of large
// datagrams towards the device, and the port-unreachable answer for flows nobody takes.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "direct/netstack/stack_internal.h"
#include "packet/packet.h"

namespace skiffgate::direct::netstack {

using base::LoadU16;
using base::StoreU16;
using base::StoreU32;

namespace {

// Each queued datagram costs its payload plus a 2-byte length from this budget, so even empty ones
// use it up.
constexpr size_t kUDPQueue = 256 * 1024;  // bytes of datagrams waiting to be read per flow

// The key is seen from the device, so dst is where the device sent to. For IPv4, a first byte of
// 224 or more takes in multicast and 255.255.255.255.
bool isBroadcastOrMulticast(const flowKey& k) {
  if (k.v6) return k.dst[0] == 0xff;
  return k.dst[0] >= 224;
}

// Queues one datagram as a 2-byte length and its bytes; false when there is no room.
bool enqueue(udpEndpoint& ep, std::span<const uint8_t> payload) {
  // Checked for both parts at once, so a length never goes in without its bytes; Read depends on
  // that framing. A 100-byte payload needs 102 free.
  if (ep.q.Free() < payload.size() + 2) return false;
  uint8_t len[2];
  StoreU16(len, static_cast<uint16_t>(payload.size()));
  ep.q.Append(len);
  ep.q.Append(payload);
  ep.readable.Raise();
  return true;
}

}  // namespace

// Called with the stack lock held through lock, and returns with it held, but releases it while
// the handler runs. The caller can't assume that stack state is unchanged afterwards.
void stackCore::udpInput(NICID nic, const flowKey& key, std::span<const uint8_t> udp,
                         std::span<const uint8_t> ip, std::unique_lock<std::mutex>& lock) {
  size_t ulen = LoadU16(udp.data() + 4);
  if (ulen < kUDPHeader || ulen > udp.size()) {
    stats.malformed++;
    return;
  }
  // Bytes past the UDP length are cut off here, so they reach neither the checksum nor the
  // payload.
  udp = udp.first(ulen);
  uint16_t csum = LoadU16(udp.data() + 6);
  // Zero means the sender computed no checksum, which only IPv4 permits. Otherwise summing over
  // the stored checksum must give 0.
  if ((key.v6 && csum == 0) ||
      (csum != 0 &&
       packet::Checksum(udp, packet::PseudoHeaderSum(srcAddr(key), dstAddr(key), kProtoUDP,
                                                     static_cast<uint32_t>(ulen))) != 0)) {
    stats.malformed++;
    return;
  }
  std::span<const uint8_t> payload = udp.subspan(kUDPHeader);
  auto it = udps.find(key);
  if (it != udps.end()) {
    enqueue(*it->second, payload);  // a full queue loses the datagram, as a socket would
    return;
  }
  if (!udp_handler) {
    sendPortUnreachable(nic, ip, key.v6);
    return;
  }
  // A copy, so the handler being run stays alive if udp_handler is replaced while the lock is
  // released.
  UDPHandler handler = udp_handler;
  UDPRequest req(this, toFlowID(key), nic, payload);
  // The handler may call back into the stack (CreateEndpoint).
  lock.unlock();
  bool taken = handler(req);
  lock.lock();
  // The stack may have closed or lost the NIC while unlocked, so both are looked up again. A
  // handler that created an endpoint counts as taking the flow, even if it returned false.
  if (!taken && !req.created_ && !closed && nics.count(nic)) {
    sendPortUnreachable(nic, ip, key.v6);
  }
}

void stackCore::sendPortUnreachable(NICID nic, std::span<const uint8_t> ip, bool v6) {
  base::Addr src, dst;
  if (!packet::Addrs(ip, src, dst)) return;
  flowKey k;
  k.v6 = v6;
  // Only the destination is filled in, as the group check reads nothing else.
  std::memcpy(k.dst.data(), v6 ? ip.data() + 24 : ip.data() + 16, v6 ? 16 : 4);
  if (isBroadcastOrMulticast(k)) return;  // never an error about a group packet (RFC 1122)
  if (std::optional<NICID> r = routeFor(src)) nic = *r;
  auto nit = nics.find(nic);
  if (nit == nics.end()) return;
  // The original packet goes back as far as the minimum MTU of the family allows.
  size_t limit = (v6 ? 1280 : 576) - (v6 ? kIPv6Header : kIPv4Header) - 8;
  limit = std::min<size_t>(limit, nit->second.ep->MTU() - (v6 ? kIPv6Header : kIPv4Header) - 8);
  std::vector<uint8_t> msg(8 + std::min(limit, ip.size()));
  msg[0] = v6 ? 1 : 3;  // destination unreachable
  msg[1] = v6 ? 4 : 3;  // port unreachable
  std::memcpy(msg.data() + 8, ip.data(), msg.size() - 8);
  // Addresses are swapped: the error comes from the address the device tried to reach.
  auto pkt = packet::ICMPPacket(dst, src, msg);
  if (!pkt.ok()) return;
  emit(nic, *pkt, dst);
}

base::Result<std::unique_ptr<UDPConn>> UDPRequest::CreateEndpoint() {
  return core_->createUDP(*this);
}

// Takes the stack lock itself, which is why udpInput releases it before calling the handler.
base::Result<std::unique_ptr<UDPConn>> stackCore::createUDP(UDPRequest& req) {
  std::lock_guard lock(mu_);
  if (closed) return errClosed("create endpoint");
  if (req.created_) return base::Error::New("netstack: endpoint already created");
  if (!nics.count(req.nic_)) return errClosed("create endpoint");
  flowKey key = toFlowKey(req.id_);
  auto ep = std::make_shared<udpEndpoint>(kUDPQueue);
  ep->key = key;
  ep->nic = req.nic_;
  if (std::optional<NICID> r = routeFor(srcAddr(key))) ep->nic = *r;
  // The datagram that opened the flow is queued before the endpoint is published, so it is read
  // first.
  enqueue(*ep, req.payload_);
  // Another endpoint may already hold this flow. It is closed with an error and its reader woken,
  // then its map entry is overwritten.
  auto old = udps.find(key);
  if (old != udps.end()) {
    old->second->closed = true;
    old->second->err = errClosed("replaced");
    old->second->readable.Raise();
  }
  udps[key] = ep;
  req.created_ = true;
  return std::unique_ptr<UDPConn>(new UDPConn(shared_from_this(), ep, req.id_));
}

base::Error stackCore::udpWrite(udpEndpoint& ep, std::vector<uint8_t>& buf,
                                std::span<const uint8_t> data) {
  const flowKey& key = ep.key;
  size_t hdr = key.v6 ? kIPv6Header : kIPv4Header;
  // The IPv4 total length counts its own header, the IPv6 payload length doesn't: at most 65507
  // bytes of data against 65527.
  size_t max = key.v6 ? 65535 - kUDPHeader : 65535 - kIPv4Header - kUDPHeader;
  if (data.size() > max) {
    return base::Error::WithErrno("netstack: write: message too long", EMSGSIZE);
  }
  std::lock_guard lock(mu_);
  if (ep.closed) return ep.err ? ep.err : errClosed("write");
  auto nit = nics.find(ep.nic);
  if (nit == nics.end()) return errClosed("write");
  uint32_t mtu = nit->second.ep->MTU();

  size_t ulen = kUDPHeader + data.size();
  // Room for the IPv6 fragment header as well.
  if (buf.size() < hdr + 8 + ulen) buf.resize(hdr + 8 + ulen);
  // Taken after the resize, which may move the buffer.
  uint8_t* u = buf.data() + hdr;
  // Ports and addresses are swapped against the key, since this packet travels back to the device.
  StoreU16(u, key.dport);
  StoreU16(u + 2, key.sport);
  StoreU16(u + 4, static_cast<uint16_t>(ulen));
  StoreU16(u + 6, 0);
  if (!data.empty()) std::memcpy(u + kUDPHeader, data.data(), data.size());
  if (hdr + ulen <= mtu) {
    sendIP(ep.nic, key, kProtoUDP, std::span<uint8_t>(buf.data(), hdr + ulen), 6);
    return {};
  }

  // Larger than the device's MTU: checksum the whole datagram, then send it in fragments.
  base::Addr src = dstAddr(key), dst = srcAddr(key);
  std::span<uint8_t> l4(u, ulen);
  uint16_t sum = packet::Checksum(l4, packet::PseudoHeaderSum(src, dst, kProtoUDP,
                                                              static_cast<uint32_t>(ulen)));
  // A computed 0 would read as "no checksum"; 0xffff is its equal in ones' complement.
  StoreU16(u + 6, sum == 0 ? 0xffff : sum);
  // Shared by the whole stack, so usable only while mu_ is held.
  std::vector<uint8_t>& frag = scratch;
  size_t fhdr = key.v6 ? kIPv6Header + 8 : kIPv4Header;
  // Guarantees a chunk of at least 8; with 0 the loop below would never advance.
  if (mtu < fhdr + 8) return base::Error::WithErrno("netstack: write: message too long", EMSGSIZE);
  // Fragment offsets count 8-byte units, so all but the last fragment must be a multiple of 8.
  // With an MTU of 1500 that is 1480 for IPv4 and 1448 for IPv6.
  size_t chunk = (mtu - fhdr) & ~size_t{7};
  uint32_t ident = key.v6 ? static_cast<uint32_t>(rng()) : ip_id++;
  // For 3000 bytes of data over IPv4 at MTU 1500, ulen is 3008 and the fragments carry 1480, 1480
  // and 48 bytes.
  for (size_t off = 0; off < ulen; off += chunk) {
    size_t n = std::min(chunk, ulen - off);
    bool more = off + n < ulen;
    uint8_t* p = frag.data();
    std::memcpy(p + fhdr, l4.data() + off, n);
    if (key.v6) {
      StoreU32(p, 0x60000000);
      StoreU16(p + 4, static_cast<uint16_t>(8 + n));
      p[6] = 44;  // a fragment header follows
      p[7] = 64;
      std::memcpy(p + 8, key.dst.data(), 16);
      std::memcpy(p + 24, key.src.data(), 16);
      uint8_t* f = p + kIPv6Header;
      f[0] = kProtoUDP;
      f[1] = 0;
      // The offset sits in the upper 13 bits, so a byte offset divisible by 8 is already in place
      // and leaves bit 0 for the more-fragments flag.
      StoreU16(f + 2, static_cast<uint16_t>(off | (more ? 1 : 0)));
      StoreU32(f + 4, ident);
    } else {
      p[0] = 0x45;
      p[1] = 0;
      StoreU16(p + 2, static_cast<uint16_t>(kIPv4Header + n));
      StoreU16(p + 4, static_cast<uint16_t>(ident));
      // Here the offset is in the low bits: 1480 with more to follow gives 185 | 0x2000 = 0x20b9.
      StoreU16(p + 6, static_cast<uint16_t>((off / 8) | (more ? 0x2000 : 0)));
      p[8] = 64;
      p[9] = kProtoUDP;
      // The scratch buffer still holds the previous fragment's checksum, which would spoil the
      // sum.
      StoreU16(p + 10, 0);
      std::memcpy(p + 12, key.dst.data(), 4);
      std::memcpy(p + 16, key.src.data(), 4);
      StoreU16(p + 10, packet::Checksum(std::span<const uint8_t>(p, kIPv4Header)));
    }
    emit(ep.nic, std::span<const uint8_t>(p, fhdr + n), src);
  }
  return {};
}

// ---- UDPConn ----

UDPConn::UDPConn(std::shared_ptr<stackCore> core, std::shared_ptr<udpEndpoint> ep, FlowID id)
    : core_(std::move(core)), ep_(std::move(ep)), id_(std::move(id)) {}

UDPConn::~UDPConn() { Close(); }

base::Result<size_t> UDPConn::Read(std::span<uint8_t> buf) {
  std::lock_guard rl(read_mu_);
  udpEndpoint& ep = *ep_;
  for (;;) {
    // Reloaded on each pass, so a deadline changed during the wait takes effect.
    int64_t deadline = ep.read_deadline.load(std::memory_order_acquire);
    {
      std::lock_guard lock(core_->mu_);
      // Closing and an expired deadline both win over datagrams still queued.
      if (ep.closed) return ep.err ? ep.err : errClosed("read");
      if (deadline != 0 && core_->clock.Now() >= fromNs(deadline)) return errTimeout("read");
      if (ep.q.Size() >= 2) {
        uint8_t len[2];
        ep.q.Peek(0, len);
        size_t dlen = LoadU16(len);
        size_t n = std::min(buf.size(), dlen);
        ep.q.Peek(2, buf.first(n));
        // The whole datagram goes even if buf was short: 100 bytes read into 40 returns 40 and
        // consumes 102. A return of 0 can be an empty datagram.
        ep.q.Consume(2 + dlen);
        return n;
      }
    }
    waitSignal(core_->clock, ep.readable, deadline, read_timer_);
  }
}

base::Result<size_t> UDPConn::Write(std::span<const uint8_t> buf) {
  std::lock_guard wl(write_mu_);
  if (base::Error err = core_->udpWrite(*ep_, write_buf_, buf)) return err;
  return buf.size();
}

base::Error UDPConn::Close() {
  {
    std::lock_guard lock(core_->mu_);
    udpEndpoint& ep = *ep_;
    // Closed without an error means Close already ran. A replaced endpoint still carries one, so
    // its first Close goes on to release the queue.
    if (ep.closed && !ep.err) return {};
    bool was_closed = ep.closed;
    ep.closed = true;
    ep.err = {};
    ep.q.Release();
    if (!was_closed) {
      auto it = core_->udps.find(ep.key);
      // Compares the endpoint as well as the key, so a successor on the same flow is not removed.
      if (it != core_->udps.end() && it->second == ep_) core_->udps.erase(it);
    }
  }
  ep_->readable.Raise();
  return {};
}

void UDPConn::SetReadDeadline(base::TimePoint t) {
  ep_->read_deadline.store(t == base::TimePoint{} ? 0 : toNs(t), std::memory_order_release);
  // Wakes a blocked Read so that it picks up the new deadline.
  ep_->readable.Raise();
}

}  // namespace skiffgate::direct::netstack
