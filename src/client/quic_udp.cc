#include "client/quic_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/io.h"

namespace skiffgate::client {

namespace {

constexpr int kSocketBuffer = 4 << 20;

// Unset, empty or any text but exactly "off" counts as on, so "OFF" and "0" do too.
bool envOn(const char* name) {
  const char* v = std::getenv(name);
  return !(v && std::string_view(v) == "off");
}

std::mutex offloads_mu;
udpOffloads offloads;  // guarded by offloads_mu
bool offloads_read = false;

}  // namespace

// Returns a copy, so a later reload does not change what a caller already holds.
udpOffloads UDPOffloads() {
  std::lock_guard lock(offloads_mu);
  if (!offloads_read) {
    // Read where the data path starts; documented in quic_udp.h and the test server's README.
    offloads.gso = envOn("SKIFFGATE_UDP_GSO");
    offloads.gro = envOn("SKIFFGATE_UDP_GRO");
    offloads.pmtud = envOn("SKIFFGATE_QUIC_PMTUD");
    offloads_read = true;
  }
  return offloads;
}

void ReloadUDPOffloads() {
  {
    // This lock must end before the call below, which takes the same non-recursive mutex. Sockets
    // already tuned keep their options.
    std::lock_guard lock(offloads_mu);
    offloads_read = false;
  }
  UDPOffloads();
}

void ToSockaddr(const base::AddrPort& ap, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  base::Addr a = ap.addr();
  if (a.Unmap().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    auto b = a.Unmap().As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.port());
    auto b = a.As16();
    std::memcpy(&sin6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
}

// Whatever is not AF_INET is read as IPv6, so `ss` must hold one of these two families.
base::AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return base::AddrPort(base::Addr::From4(b), ntohs(sin->sin_port));
  }
  auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sin6->sin6_addr, 16);
  return base::AddrPort(base::Addr::From16(b), ntohs(sin6->sin6_port));
}

// Failed options are ignored, since a socket works without them, with smaller buffers or fewer
// offloads.
void TuneUDPSocket(int fd, bool v6) {
  int big = kSocketBuffer;
  // The FORCE forms pass the system's rmem_max and wmem_max when we run as root (the daemon).
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  const udpOffloads o = UDPOffloads();
  // From here on a read may hold several datagrams, so the reader must split it by the segment
  // RecvUDP reports.
  if (o.gro) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  }
  if (o.pmtud) {
    // Don't fragment, and don't hold probes to the MTU the kernel has cached for the path:
    // QUIC learns the path's size from which probes are acknowledged.
    int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    if (v6) {
      int probe6 = IPV6_PMTUDISC_PROBE;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &one, sizeof one);
    }
  }
}

namespace {

// Returns 0 or a positive errno. A null `to` leaves the address out, as a connected socket allows.
int sendOne(int fd, const sockaddr* to, socklen_t tolen, std::span<const uint8_t> data,
            size_t segment) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to ? tolen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  // Asks the kernel to cut the buffer: 3000 bytes with segment 1200 leave as 1200, 1200 and 600.
  // The option is 16 bits wide, so a segment must fit in that.
  if (segment != 0 && segment < data.size()) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  ssize_t n;
  do {
    n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? errno : 0;
}

}  // namespace

// Segment 0, or one that covers all the data, means a single datagram. Otherwise the last piece
// may be shorter than the rest.
int udpSender::Send(int fd, const sockaddr* to, socklen_t tolen, std::span<const uint8_t> data,
                    size_t segment) {
  if (data.empty()) return 0;
  if (segment == 0 || segment >= data.size()) return sendOne(fd, to, tolen, data, 0);
  if (gso()) {
    int err = sendOne(fd, to, tolen, data, segment);
    // These codes are taken to mean that segmentation is not possible; others go back to the
    // caller. The failed call sent nothing, so the loop below can send all the data again.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT && err != EOPNOTSUPP) return err;
    gso_.store(false, std::memory_order_relaxed);  // remembered: this kernel or route has no GSO
  }
  // A failed datagram does not stop the ones after it; the first error is kept for the caller.
  int first = 0;
  for (size_t off = 0; off < data.size(); off += segment) {
    int err = sendOne(fd, to, tolen, data.subspan(off, std::min(segment, data.size() - off)), 0);
    if (err != 0 && first == 0) first = err;
  }
  return first;
}

// Returns the length or a negated errno, -EAGAIN when nothing is waiting. `segment` is set on
// success alone.
ssize_t RecvUDP(int fd, std::span<uint8_t> buf, size_t& segment, sockaddr_storage* from) {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from ? sizeof(sockaddr_storage) : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  // One datagram unless the kernel says otherwise: 2900 bytes with a reported 1200 hold 1200, 1200
  // and 500.
  segment = static_cast<size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) segment = static_cast<size_t>(seg);
    }
  }
  return n;
}

// ---- packetRing ----

packetRing::packetRing(size_t slots, size_t slot_bytes)
    : slots_(slots),
      slot_bytes_(slot_bytes),
      data_(new uint8_t[slots * slot_bytes]),
      meta_(new Meta[slots]) {}

bool packetRing::Push(std::span<const uint8_t> head, std::span<const uint8_t> body, int64_t tag,
                      bool* was_empty) {
  const size_t len = head.size() + body.size();
  std::unique_lock lock(mu_);
  if (was_empty) *was_empty = count_ == 0;
  if (closed_ || count_ == slots_ || len > slot_bytes_) return false;
  restartLocked();
  size_t i = (head_ + count_) % slots_;
  uint8_t* p = data_.get() + i * slot_bytes_;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  meta_[i] = Meta{tag, static_cast<uint32_t>(len)};
  count_++;
  wakeLocked(lock);
  return true;
}

bool packetRing::Stage(std::span<const uint8_t> head, std::span<const uint8_t> body) {
  const size_t len = head.size() + body.size();
  if (len > slot_bytes_) return false;
  if (staged_ == 0 || staged_ == stage_room_) {
    // The reader may have freed slots since the last look (and a batch's first look may find
    // the ring empty, to start again at its first slot).
    std::lock_guard lock(mu_);
    stageLookLocked();
    if (staged_ >= stage_room_) return false;
  }
  // A free slot: the reader never looks at it until Publish counts it.
  const size_t i = (stage_tail_ + staged_) % slots_;
  uint8_t* p = data_.get() + i * slot_bytes_;
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  if (!body.empty()) std::memcpy(p + head.size(), body.data(), body.size());
  meta_[i] = Meta{0, static_cast<uint32_t>(len)};
  staged_++;
  return true;
}

// Makes the whole batch visible with one lock and at most one wake-up. If the ring was closed
// meanwhile, the batch is discarded.
void packetRing::Publish() {
  if (staged_ == 0) return;
  std::unique_lock lock(mu_);
  if (!closed_) count_ += staged_;
  staged_ = 0;
  stageLookLocked();
  wakeLocked(lock);
}

size_t packetRing::PublishOrDeliver() {
  const size_t n = staged_;
  if (n == 0) return 0;
  std::unique_lock lock(mu_);
  if (!deliver_ || waiting_ == 0 || signalled_ || count_ != 0 || closed_) {
    lock.unlock();
    Publish();
    return n;
  }
  // The staged slots are no one else's until Publish counts them: they are lent to the
  // stand-in in place, then left free.
  delivering_ = true;
  DeliverFunc& deliver = deliver_;  // not changed while delivering_
  lock.unlock();
  deliver_views_.clear();
  for (size_t i = 0; i < n; i++) {
    const size_t s = (stage_tail_ + i) % slots_;
    deliver_views_.emplace_back(data_.get() + s * slot_bytes_, meta_[s].len);
  }
  deliver(deliver_views_);
  lock.lock();
  delivering_ = false;
  staged_ = 0;
  stageLookLocked();
  // A reader woken meanwhile (Close) or SetDeliver waits for the delivery to end; the reader
  // that slept through it sleeps on.
  const bool watched = std::exchange(delivery_watched_, false);
  lock.unlock();
  if (watched) cv_.notify_all();
  return n;
}

void packetRing::SetDeliver(DeliverFunc deliver) {
  std::unique_lock lock(mu_);
  while (delivering_) {
    delivery_watched_ = true;
    cv_.wait(lock);
  }
  deliver_ = std::move(deliver);
}

// May return with the lock released, so callers touch no guarded state after it.
void packetRing::wakeLocked(std::unique_lock<std::mutex>& lock) {
  // One wake-up per sleep: the packets that come in while the reader gets going are read with
  // the first.
  if (waiting_ == 0 || signalled_) return;
  signalled_ = true;
  lock.unlock();
  cv_.notify_one();
}

// Lends a view of the oldest packet without removing it.
bool packetRing::Front(Packet& out) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return false;
  // The slot stays as it is until PopFront: producers only write free slots.
  out.tag = meta_[head_].tag;
  out.bytes = std::span<const uint8_t>(data_.get() + head_ * slot_bytes_, meta_[head_].len);
  return true;
}

void packetRing::PopFront() { Pop(1); }

size_t packetRing::Ready() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Slots lent by ReadBatch are freed by the next read; popping them as well would take them off
// twice.
void packetRing::Pop(size_t n) {
  std::unique_lock lock(mu_);
  n = std::min(n, count_);
  head_ = (head_ + n) % slots_;
  count_ -= n;
  if (n > 0 && room_waiting_ > 0) {
    lock.unlock();
    room_cv_.notify_all();
  }
}

bool packetRing::WaitRoom(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  while (count_ == slots_ && !closed_) {
    room_waiting_++;
    const bool timed_out = room_cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    room_waiting_--;
    if (timed_out) break;
  }
  // Judged from the state and not from the timeout, so room that appears right at the deadline
  // still counts.
  return count_ < slots_ && !closed_;
}

bool packetRing::waitLocked(std::unique_lock<std::mutex>& lock,
                            const std::optional<std::chrono::steady_clock::time_point>& deadline,
                            base::Error& err) {
  // What the last batch lent is free again.
  head_ = (head_ + lent_) % slots_;
  count_ -= lent_;
  if (lent_ > 0 && room_waiting_ > 0) room_cv_.notify_all();
  lent_ = 0;
  while (count_ == 0 || delivering_) {
    if (closed_ && !delivering_) {
      err = base::ErrClosed;
      return false;
    }
    waiting_++;
    bool timed_out = false;
    if (deadline) {
      timed_out = cv_.wait_until(lock, *deadline) == std::cv_status::timeout;
    } else {
      cv_.wait(lock);
    }
    waiting_--;
    signalled_ = false;
    if (delivering_) delivery_watched_ = true;
    if (timed_out && count_ == 0 && !closed_ && !delivering_) {
      err = base::ErrDeadlineExceeded;
      return false;
    }
  }
  return true;
}

// Copies one packet out; what does not fit in `out` is lost with the slot.
base::Result<size_t> packetRing::Read(std::span<uint8_t> out,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  base::Error err;
  if (!waitLocked(lock, deadline, err)) return err;
  size_t n = std::min<size_t>(out.size(), meta_[head_].len);
  std::memcpy(out.data(), data_.get() + head_ * slot_bytes_, n);
  head_ = (head_ + 1) % slots_;
  count_--;
  if (room_waiting_ > 0) room_cv_.notify_all();
  return n;
}

base::Result<size_t> packetRing::ReadBatch(
    std::span<std::span<const uint8_t>> out,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  base::Error err;
  if (!waitLocked(lock, deadline, err)) return err;
  // The lent slots stay filled, so no producer writes them until the next call frees them.
  const size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; i++) {
    const size_t s = (head_ + i) % slots_;
    out[i] = std::span<const uint8_t>(data_.get() + s * slot_bytes_, meta_[s].len);
  }
  // Lent packets stay in count_, so Ready() and Empty() still count them until the next read.
  lent_ = n;
  return n;
}

// Wakes the sleeping reader and those waiting for room, so that both see closed_.
void packetRing::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  room_cv_.notify_all();
}

bool packetRing::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool packetRing::Empty() const {
  std::lock_guard lock(mu_);
  return count_ == 0;
}

bool packetRing::HasRoom() const {
  std::lock_guard lock(mu_);
  return !closed_ && count_ < slots_;
}

}  // namespace skiffgate::client
