// Linux: TUN devices from /dev/net/tun (IFF_TUN | IFF_NO_PI), read and written through base::Fd
// so that Close ends a blocked Read.
//
// The kernel's offloads. A device opened with IFF_VNET_HDR carries a 10-byte virtio-net header
// in front of every packet, both ways. TUNSETOFFLOAD then lets the kernel hand us packets whose
// checksum is left to us (TUN_F_CSUM) and TCP or UDP super-packets of up to 64 KiB (TSO4/6,
// USO4/6): one read for what would be dozens. The reader splits them into the packets they stand
// for (offload.h). On the way in, the batch writer's packets are coalesced into super-packets
// that the kernel segments again (or delivers whole to a local socket), one write for many.
// What the kernel accepts is probed when the first queue opens, falling back one capability at a
// time; a device without the header is the plain one-packet-per-call device.
//
// SKIFFGATE_TUN_OFFLOAD limits what is asked for: unset or "on" asks for everything; "off" opens
// the device without the header; otherwise a comma-separated list of "csum", "tso", "uso"
// (checksums, TCP and UDP segments from the kernel) and "gro" (coalescing what is written), e.g.
// "csum,gro". TSO and USO need csum and bring it along.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/gotext.h"
#include "tun/offload.h"
#include "tun/tun.h"
#include "tun/utun_internal.h"

namespace skiffgate::tun {

namespace {

// Older headers lack USO.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

// What a device uses of the kernel's offloads.
struct offloads {
  bool vnet = false;  // the virtio-net header, and with it the batch capabilities
  bool csum = false;
  bool tso = false;
  bool uso = false;
  bool gro = false;  // coalescing on write

  unsigned flags() const {
    unsigned f = 0;
    if (csum) f |= TUN_F_CSUM;
    if (tso) f |= TUN_F_TSO4 | TUN_F_TSO6;
    if (uso) f |= TUN_F_USO4 | TUN_F_USO6;
    return f;
  }
  std::string text() const {
    if (!vnet) return "off";
    std::string s;
    for (auto [on, name] : {std::pair{csum, "csum"}, {tso, "tso"}, {uso, "uso"}, {gro, "gro"}}) {
      if (!on) continue;
      if (!s.empty()) s += "+";
      s += name;
    }
    return s.empty() ? "vnet" : s;
  }
};

offloads wanted() {
  offloads o;
  const char* env = std::getenv("SKIFFGATE_TUN_OFFLOAD");
  std::string_view v = env ? env : "";
  if (v.empty() || v == "on") return {true, true, true, true, true};
  if (v == "off") return o;
  o.vnet = true;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view tok = v.substr(0, comma);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    if (tok == "csum") o.csum = true;
    if (tok == "tso") o.tso = o.csum = true;
    if (tok == "uso") o.uso = o.csum = true;
    if (tok == "gro") o.gro = true;
  }
  return o;
}

// The bytes one read can bring: the header and the largest IPv6 packet.
constexpr size_t kRawBufSize = kVirtioNetHdrLen + 40 + 65535;

class linuxDevice : public Device, public OffloadDevice, public TurnReadDevice {
 public:
  linuxDevice(std::unique_ptr<base::Fd> fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}
  ~linuxDevice() override { fd_->Close(); }

  base::Error Close() override { return fd_->Close(); }
  std::string Name() const override { return name_; }
  std::string Offloads() const override { return "off"; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The kernel reports the packet's full length when it had to cut it to the buffer.
    ASSIGN_OR_RETURN(size_t n, read(buf));
    return std::min(n, buf.size());
  }

  void ExpectPackets(base::TimePoint until) override {
    expect_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (packet.empty()) return size_t{0};
    if (packet.size() > kMaxPacket) return base::Error::New("tun: packet too large");
    return fd_->Write(packet);
  }

  base::Error WaitReadable() override { return fd_->WaitReadable(); }
  // One packet into the first buffer.
  base::Result<size_t> ReadBatchNow(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) override {
    if (bufs.empty() || sizes.empty()) return size_t{0};
    std::span<uint8_t> b = bufs[0].size() > offset ? bufs[0].subspan(offset) : std::span<uint8_t>();
    ASSIGN_OR_RETURN(std::optional<size_t> n, fd_->ReadNow(b));
    if (!n) return size_t{0};
    sizes[0] = std::min(*n, b.size());
    return size_t{1};
  }
  bool Buffered() override { return false; }

 protected:
  // A read that waits for a packet; while packets are expected, the waiting is looking again
  // with the CPU given up between looks.
  base::Result<size_t> read(std::span<uint8_t> buf) {
    while (std::chrono::steady_clock::now().time_since_epoch().count() <
           expect_until_.load(std::memory_order_relaxed)) {
      ASSIGN_OR_RETURN(std::optional<size_t> n, fd_->ReadNow(buf));
      if (n) return *n;
      ::sched_yield();
    }
    return fd_->Read(buf);
  }

  std::unique_ptr<base::Fd> fd_;
  const std::string name_;
  // ExpectPackets's time, steady clock ticks since its epoch.
  std::atomic<base::TimePoint::rep> expect_until_{0};
};

// A queue opened with the virtio-net header.
//
// Reads: one read brings one packet or one super-packet with its header into raw_; the Splitter
// hands out its packets over as many Read or ReadBatch calls as it takes (a TCP super-packet
// that ReadBatchWhole's caller takes whole is one packet). A ReadBatch that has
// split everything and still has buffers reads again if the device has more queued, without
// waiting. Reads are serialised by rmu_, which guards raw_, split_ and scratch_.
//
// Writes: Write sends one packet behind a zero header; WriteBatch plans the batch with the
// Coalescer and writes each group with one writev, the header in the headroom of the group's
// first buffer and the further members' payloads behind it, so nothing is copied. wmu_ guards
// the Coalescer and the iovec array.
class vnetDevice final : public linuxDevice, public BatchReader, public BatchWriteDevice {
 public:
  vnetDevice(std::unique_ptr<base::Fd> fd, std::string name, offloads o)
      : linuxDevice(std::move(fd), std::move(name)),
        o_(o),
        raw_(kRawBufSize),
        scratch_(kRawBufSize),
        coalescer_(kBatchMax) {
    iov_.reserve(kBatchMax);
  }

  std::string Offloads() const override { return o_.text(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(rmu_);
    for (;;) {
      if (split_.Remaining() == 0) {
        base::Error err = readRaw(true);
        // Read has no way to report a dropped packet but to go on reading.
        if (base::Is(err, ErrMalformedPacket)) continue;
        if (err) return err;
      }
      return nextInto(buf);
    }
  }

  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    return readBatch(bufs, sizes, offset, true, nullptr);
  }

  base::Result<size_t> ReadBatchWhole(std::span<const std::span<uint8_t>> bufs,
                                      std::span<size_t> sizes, size_t offset,
                                      const WholeTCP& whole) override {
    return readBatch(bufs, sizes, offset, true, whole.take ? &whole : nullptr);
  }

  base::Result<size_t> ReadBatchNow(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) override {
    return readBatch(bufs, sizes, offset, false, nullptr);
  }
  bool Buffered() override {
    std::lock_guard lock(rmu_);
    return split_.Remaining() > 0 || malformed_;
  }
  base::Error WaitReadable() override {
    if (Buffered()) return base::Error();
    return linuxDevice::WaitReadable();
  }

  base::Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (packet.empty()) return size_t{0};
    if (packet.size() > kMaxPacket) return base::Error::New("tun: packet too large");
    static const uint8_t zero[kVirtioNetHdrLen] = {};
    iovec v[2] = {{const_cast<uint8_t*>(zero), sizeof zero},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
    ASSIGN_OR_RETURN(size_t n, writev(v, 2));
    return n < kVirtioNetHdrLen ? 0 : n - kVirtioNetHdrLen;
  }

  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs,
                                  size_t offset) override {
    if (offset < kVirtioNetHdrLen) return base::Error::New("tun: batch without header room");
    std::lock_guard lock(wmu_);
    pkts_.clear();
    for (const auto& b : bufs) {
      pkts_.push_back(b.size() > offset ? b.subspan(offset) : std::span<uint8_t>());
    }
    base::Error first;
    size_t written = 0;
    auto send = [&](std::span<const uint32_t> members, const VirtioNetHdr& h) -> bool {
      std::span<uint8_t> lead = pkts_[members[0]];
      if (lead.empty()) return true;
      if (lead.size() > kMaxPacket) {
        if (!first) first = base::Error::New("tun: packet too large");
        return true;
      }
      uint8_t* hdr = lead.data() - kVirtioNetHdrLen;
      EncodeVirtioNetHdr(h, {hdr, kVirtioNetHdrLen});
      iov_.clear();
      iov_.push_back({hdr, kVirtioNetHdrLen + lead.size()});
      for (size_t k = 1; k < members.size(); k++) {
        std::span<uint8_t> m = pkts_[members[k]];
        iov_.push_back({m.data() + h.hdr_len, m.size() - h.hdr_len});
      }
      base::Result<size_t> r = writev(iov_.data(), static_cast<int>(iov_.size()));
      if (r.ok()) {
        written += members.size();
        return true;
      }
      if (!first) first = r.error();
      return !base::Is(r.error(), base::ErrClosed);
    };
    if (o_.gro) {
      for (const Coalescer::Group& g : coalescer_.Plan(pkts_)) {
        if (!send(g.members, g.hdr)) break;
      }
    } else {
      for (uint32_t i = 0; i < pkts_.size(); i++) {
        if (!send({&i, 1}, VirtioNetHdr{})) break;
      }
    }
    if (first) return first;
    return written;
  }

 private:
  // ReadBatch; without `wait` it returns 0 when nothing is buffered and the device has nothing
  // queued. The kernel's TCP super-packets that *whole takes (when given) are left whole.
  base::Result<size_t> readBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset, bool wait, const WholeTCP* whole) {
    std::lock_guard lock(rmu_);
    const size_t n = std::min(bufs.size(), sizes.size());
    if (n == 0) return size_t{0};
    if (malformed_) {
      // A packet dropped by a read that had already filled buffers, reported now.
      return std::exchange(malformed_, base::Error());
    }
    if (split_.Remaining() == 0) {
      RETURN_IF_ERROR(readRaw(wait, whole));
      if (split_.Remaining() == 0) return size_t{0};
    }
    size_t i = 0;
    while (i < n) {
      if (split_.Remaining() == 0) {
        // Under load the device has often queued the next packet already: taking it now, while
        // there are buffers left, hands the caller one batch where it would have had two (one
        // handoff, one larger write to the session).
        base::Error err = readRaw(false, whole);
        if (base::Is(err, ErrMalformedPacket)) malformed_ = err;
        if (err || split_.Remaining() == 0) break;
      }
      std::span<uint8_t> b =
          bufs[i].size() > offset ? bufs[i].subspan(offset) : std::span<uint8_t>();
      // A packet too long for a later buffer waits for the next call's first, the largest.
      if (i > 0 && split_.NextLen() > b.size()) break;
      sizes[i++] = nextInto(b);
    }
    return i;
  }

  // Reads one packet or super-packet and sets the Splitter on it. ErrMalformedPacket (wrapped)
  // for one that cannot be split; it is dropped. Without `wait`, a device with nothing queued
  // leaves the Splitter empty and returns no error. A TCP super-packet that *whole takes (when
  // given) is left whole.
  base::Error readRaw(bool wait, const WholeTCP* whole = nullptr) {
    size_t n;
    if (wait) {
      ASSIGN_OR_RETURN(n, read(raw_));
    } else {
      ASSIGN_OR_RETURN(std::optional<size_t> got, fd_->ReadNow(raw_));
      if (!got) return base::Error();
      n = *got;
    }
    n = std::min(n, raw_.size());
    std::span<const uint8_t> in(raw_.data(), n);
    ASSIGN_OR_RETURN(VirtioNetHdr h, ParseVirtioNetHdr(in));
    RETURN_IF_ERROR(split_.Reset(h, in.subspan(kVirtioNetHdrLen)));
    if (whole && split_.TCPSuperPacket() &&
        whole->take(in.subspan(kVirtioNetHdrLen), split_.Remaining())) {
      split_.TakeWhole(whole->partial_checksum);
    }
    return base::Error();
  }

  // The next packet into buf, cut to its size when longer, as Read promises.
  size_t nextInto(std::span<uint8_t> buf) {
    const size_t len = split_.NextLen();
    if (len <= buf.size()) return split_.Next(buf);
    split_.Next(scratch_);
    if (!buf.empty()) std::memcpy(buf.data(), scratch_.data(), buf.size());
    return buf.size();
  }

  base::Result<size_t> writev(const iovec* v, int n) {
    return fd_->WriteOp("write", [&] { return ::writev(fd_->fd(), v, n); });
  }

  const offloads o_;
  std::mutex rmu_;
  std::vector<uint8_t> raw_;      // guarded by rmu_
  std::vector<uint8_t> scratch_;  // guarded by rmu_
  Splitter split_;                // guarded by rmu_; views raw_
  base::Error malformed_;         // guarded by rmu_: a dropped packet the next ReadBatch reports
  std::mutex wmu_;
  Coalescer coalescer_;                 // guarded by wmu_
  std::vector<std::span<uint8_t>> pkts_;  // guarded by wmu_
  std::vector<iovec> iov_;              // guarded by wmu_
};

// Opens one queue of the interface `name` (empty: the kernel picks "tunN"); fills in the name
// the kernel assigned. With o.vnet it asks for the header and then for o's offloads, giving up
// USO, then TSO, then checksums as the kernel refuses them; o tells afterwards what it got. A
// kernel that refuses the header altogether gets the plain device.
base::Result<DevicePtr> openQueue(const std::string& name, bool multiQueue, offloads& o) {
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Errorf("tun: opening /dev/net/tun: {}", base::ErrnoError("", errno));
  ifreq ifr{};
  auto setIff = [&](bool vnet) {
    ifr = ifreq{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (multiQueue) ifr.ifr_flags |= IFF_MULTI_QUEUE;
    if (vnet) ifr.ifr_flags |= IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    return ::ioctl(fd.get(), TUNSETIFF, &ifr) == 0;
  };
  if (!(o.vnet && setIff(true))) {
    if (o.vnet && errno != EINVAL) {
      return base::Errorf("tun: creating {}: {}", name.empty() ? "tun" : name,
                          base::ErrnoError("", errno));
    }
    o = offloads{};
    if (!setIff(false)) {
      return base::Errorf("tun: creating {}: {}", name.empty() ? "tun" : name,
                          base::ErrnoError("", errno));
    }
  }
  if (o.vnet) {
    int one = 1;
    // The header's byte order is little-endian on every host, as offload.h reads it.
    if constexpr (std::endian::native != std::endian::little) {
      if (::ioctl(fd.get(), TUNSETVNETLE, &one) != 0) o.csum = o.tso = o.uso = o.gro = false;
    }
    (void)one;
    for (;;) {
      if (::ioctl(fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(o.flags())) == 0) break;
      if (o.uso) {
        o.uso = false;
      } else if (o.tso) {
        o.tso = false;
      } else if (o.csum) {
        o.csum = false;
      } else {
        break;  // nothing asked for; the header alone still works
      }
    }
  }
  std::string assigned(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  ASSIGN_OR_RETURN(std::unique_ptr<base::Fd> f, base::Fd::New(std::move(fd)));
  if (o.vnet) return DevicePtr(std::make_shared<vnetDevice>(std::move(f), std::move(assigned), o));
  return DevicePtr(std::make_shared<linuxDevice>(std::move(f), std::move(assigned)));
}

}  // namespace

base::Result<std::vector<DevicePtr>> OpenOffload(std::string_view name, int queues) {
  if (name.size() >= IFNAMSIZ || name.find_first_of("/ \t\n:") != std::string_view::npos) {
    return base::Errorf("tun: {}: invalid interface name", base::Quote(name));
  }
  if (queues < 1) queues = 1;
  std::vector<DevicePtr> devs;
  std::string n(name);
  offloads o = wanted();
  for (int i = 0; i < queues; i++) {
    // The first queue's probe settles what the others ask for: the interface has one set of
    // flags and features.
    offloads q = o;
    base::Result<DevicePtr> d = openQueue(n, queues > 1, q);
    if (!d.ok()) {
      for (DevicePtr& dev : devs) dev->Close();
      return d.error();
    }
    if (i == 0) {
      n = (*d)->Name();  // the other queues attach to the interface the first made
      o = q;
    }
    devs.push_back(std::move(*d));
  }
  return devs;
}

base::Result<DevicePtr> Open(std::string_view name) {
  ASSIGN_OR_RETURN(std::vector<DevicePtr> devs, OpenOffload(name, 1));
  return std::move(devs.front());
}

}  // namespace skiffgate::tun
