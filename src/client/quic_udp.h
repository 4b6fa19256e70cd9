#pragma once
// The UDP side of every QUIC connection, shared by the client's own socket and the test server's
// listener: socket tuning, bursts of equal-sized packets sent with one system call (UDP_SEGMENT),
// coalesced datagrams received with one (UDP_GRO), and fixed rings of packet slots that hand
// packets between threads without allocating.
//
// Each kernel offload is probed at run time and optional, and each can be turned off from the
// environment for tests and for kernels that misbehave (see udpOffloads).

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"

namespace skiffgate::client {

// The largest UDP payload a QUIC packet of ours reaches after path MTU discovery: a 1500-byte
// path less the IPv4 and UDP headers, room for a full 1420-byte tunnel packet. Over IPv6 the
// same path stops at 1452.
inline constexpr size_t kQUICMaxPacketSize = 1472;
inline constexpr size_t kQUICMaxPacketSize6 = 1452;
// At most this many bytes and packets leave in one burst (the kernel's limit is 64 segments in
// one 64 KiB datagram).
inline constexpr size_t kBurstBytes = 64000;
inline constexpr size_t kBurstSegments = 64;

// The offloads this process may use, read once from the environment:
//   SKIFFGATE_UDP_GSO=off     every QUIC packet leaves with its own send (no UDP_SEGMENT)
//   SKIFFGATE_UDP_GRO=off     no UDP_GRO: one datagram per receive
//   SKIFFGATE_QUIC_PMTUD=off  no path MTU discovery: QUIC packets stay at 1350 bytes
// Any other value (or none) leaves the offload on where the kernel has it.
struct udpOffloads {
  bool gso = true;
  bool gro = true;
  bool pmtud = true;
};
udpOffloads UDPOffloads();
// Reads the environment again (tests that change it between connections).
void ReloadUDPOffloads();

void ToSockaddr(const base::AddrPort& ap, sockaddr_storage& ss, socklen_t& len);
base::AddrPort FromSockaddr(const sockaddr_storage& ss);

// Prepares a UDP socket for QUIC: send and receive buffers of a few MiB (beyond the system's
// limit when we may), UDP_GRO where the kernel has it and it is wanted, and the don't-fragment
// bit without the kernel's cached path MTU so that path MTU probes leave as they are. Nothing
// here is fatal: a socket without an option still works.
void TuneUDPSocket(int fd, bool v6);

// Sends bursts on one socket. Thread-safe (the test server's connections share its listener).
class udpSender {
 public:
  // Sends data, packets of `segment` bytes each (the last may be shorter), to `to` (nullptr on a
  // connected socket). With GSO one sendmsg carries them all; a kernel that refuses UDP_SEGMENT
  // (EIO: no checksum offload on the route's device; EINVAL, ENOPROTOOPT: no GSO) is remembered
  // and the burst goes out packet by packet. Returns 0 or the errno of the first failed send.
  int Send(int fd, const sockaddr* to, socklen_t tolen, std::span<const uint8_t> data,
           size_t segment);
  bool gso() const { return gso_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> gso_{UDPOffloads().gso};
};

// One receive: up to buf.size() bytes, which with GRO are several datagrams of `segment` bytes
// from one sender (the last may be shorter); without, one datagram (segment = its length).
// Returns the length or -errno (-EAGAIN when nothing is waiting). from may be nullptr.
ssize_t RecvUDP(int fd, std::span<uint8_t> buf, size_t& segment, sockaddr_storage* from);

// Calls fn for each datagram of a received buffer.
template <typename Fn>
void ForEachDatagram(std::span<const uint8_t> data, size_t segment, Fn&& fn) {
  if (segment == 0) segment = data.size();
  for (size_t off = 0; off < data.size(); off += segment) {
    fn(data.subspan(off, std::min(segment, data.size() - off)));
  }
}

// A bounded queue of packets in fixed slots, allocated once: producers copy into the next free
// slot, the consumer reads the oldest in place and then frees it. Push never blocks: a full
// ring, or a packet larger than a slot, drops the packet (as a full link would). Thread-safe for
// any number of producers and one consumer; views from Front stay valid until PopFront.
class packetRing {
 public:
  packetRing(size_t slots, size_t slot_bytes);
  packetRing(const packetRing&) = delete;
  packetRing& operator=(const packetRing&) = delete;

  // Copies head then body into a slot with a tag for the consumer. False when dropped or
  // closed. was_empty tells the producer that the consumer may be asleep and needs waking.
  bool Push(std::span<const uint8_t> head, std::span<const uint8_t> body, int64_t tag = 0,
            bool* was_empty = nullptr);
  // Copies a batch under one lock, with at most one wake-up of the reader: fill(i, slot)
  // writes packet i of n into its slot (slot_bytes long) and returns its length, or 0 to leave
  // it out. Stops where the ring is full or closed; *done (when given) tells how many of the n
  // were dealt with. Returns how many went in.
  template <typename Fill>
  size_t PushBatch(size_t n, Fill&& fill, bool* was_empty = nullptr, size_t* done = nullptr);
  // Producer: waits until the ring has a free slot (true), it is closed or the deadline
  // passed (false).
  bool WaitRoom(std::chrono::steady_clock::time_point deadline);

  // A batch of one producer without the lock, for a ring that has no other producer (and
  // whose producer then uses neither Push nor PushBatch): Stage copies head then body into the
  // next free slot, unseen by the reader (false when the ring is full or the packet larger than
  // a slot: dropped); Publish hands everything staged over with one lock and at most one
  // wake-up. A closed ring drops what was staged.
  bool Stage(std::span<const uint8_t> head, std::span<const uint8_t> body);
  void Publish();
  // Publish, but when the reader sleeps in ReadBatch with nothing unread and a stand-in is set
  // (SetDeliver), the staged packets go to the stand-in on this thread instead, in their order,
  // and the reader sleeps on: the answer to a lone packet is worth a wake-up less. Returns how
  // many packets were handed over either way.
  size_t PublishOrDeliver();
  // The reader's stand-in for PublishOrDeliver, set by the reader's own thread (nullptr
  // removes it; a delivery under way ends first). It runs on the producer's thread while the
  // reader waits, never beside the reader's own handling of a batch; views valid during the
  // call.
  using DeliverFunc = std::function<void(std::span<const std::span<const uint8_t>>)>;
  void SetDeliver(DeliverFunc deliver);

  struct Packet {
    int64_t tag = 0;
    std::span<const uint8_t> bytes;
  };
  // Consumer: the oldest packet, if any, left in the ring.
  bool Front(Packet& out);
  // Consumer: frees the oldest packet.
  void PopFront();
  // Consumer: how many packets wait, and a view of the i-th oldest of them (i below what Ready
  // said), read without the lock: producers never touch a filled slot.
  size_t Ready() const;
  Packet At(size_t i) const {
    const size_t s = (head_ + i) % slots_;
    return Packet{meta_[s].tag, std::span<const uint8_t>(data_.get() + s * slot_bytes_, meta_[s].len)};
  }
  // Consumer: frees the n oldest packets.
  void Pop(size_t n);
  // Consumer: waits for a packet, copies it into out (cut to out's size) and frees it. After
  // Close, what is left is still read; then ErrClosed. ErrDeadlineExceeded when the deadline
  // came first.
  base::Result<size_t> Read(std::span<uint8_t> out,
                            std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // Consumer: as Read, but lends views of up to out.size() waiting packets instead of copying
  // one; they stay in their slots until the next ReadBatch or Read frees them.
  base::Result<size_t> ReadBatch(std::span<std::span<const uint8_t>> out,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = {});

  // Refuses further packets and wakes a waiting reader.
  void Close();
  bool Closed() const;
  bool Empty() const;
  // Whether a Push would find a free slot now (open and not full).
  bool HasRoom() const;

 private:
  struct Meta {
    int64_t tag;
    uint32_t len;
  };
  const size_t slots_;
  const size_t slot_bytes_;
  std::unique_ptr<uint8_t[]> data_;  // slots_ * slot_bytes_, touched as slots are used
  std::unique_ptr<Meta[]> meta_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0;      // guarded by mu_: the oldest packet
  size_t count_ = 0;     // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  int waiting_ = 0;      // guarded by mu_: readers asleep in Read
  std::condition_variable room_cv_;
  int room_waiting_ = 0;  // guarded by mu_: producers asleep in WaitRoom
  bool signalled_ = false;  // guarded by mu_: a wake-up is on its way to them
  size_t lent_ = 0;      // guarded by mu_: packets ReadBatch lent out
  DeliverFunc deliver_;     // guarded by mu_
  bool delivering_ = false;  // guarded by mu_: the stand-in has staged packets
  bool delivery_watched_ = false;  // guarded by mu_: someone waits for the delivery to end
  std::vector<std::span<const uint8_t>> deliver_views_;  // the staging producer's own
  // The staging producer's own: where its batch goes and how much room it saw at its last look.
  size_t stage_tail_ = 0, stage_room_ = 0, staged_ = 0;
  void stageLookLocked() {
    if (staged_ == 0) restartLocked();
    stage_tail_ = (head_ + count_) % slots_;
    stage_room_ = closed_ ? 0 : slots_ - count_;
  }

  // Waits until a packet is there (true) or the ring is closed and empty or the deadline
  // passed (false, with the error).
  // An empty ring that lends nothing starts again at its first slot, so that packets one at a
  // time keep to the slots already touched instead of walking through all of them (each new
  // slot is memory the process takes for good). Only producers call it, with nothing of theirs
  // staged: the consumer holds no view then, and a staging producer's slots follow head_.
  void restartLocked() {
    if (count_ == 0 && lent_ == 0 && !delivering_) head_ = 0;
  }
  bool waitLocked(std::unique_lock<std::mutex>& lock,
                  const std::optional<std::chrono::steady_clock::time_point>& deadline,
                  base::Error& err);
  void wakeLocked(std::unique_lock<std::mutex>& lock);
};

template <typename Fill>
size_t packetRing::PushBatch(size_t n, Fill&& fill, bool* was_empty, size_t* done) {
  std::unique_lock lock(mu_);
  if (was_empty) *was_empty = count_ == 0;
  restartLocked();
  size_t pushed = 0, i = 0;
  for (; i < n && !closed_ && count_ < slots_; i++) {
    const size_t s = (head_ + count_) % slots_;
    const size_t len = fill(i, std::span<uint8_t>(data_.get() + s * slot_bytes_, slot_bytes_));
    if (len == 0 || len > slot_bytes_) continue;
    meta_[s] = Meta{0, static_cast<uint32_t>(len)};
    count_++;
    pushed++;
  }
  if (done) *done = i;
  if (pushed > 0) wakeLocked(lock);
  return pushed;
}

}  // namespace skiffgate::client
