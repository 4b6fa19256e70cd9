#include "tun/tun.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/sync.h"

namespace skiffgate::tun {

// --- Packet buffers ---

namespace {

// The process-wide pool of 2048-byte buffers. It keeps at most kPoolMax idle buffers so that a
// burst does not pin its memory for good.
class bufPool {
 public:
  static bufPool& Get() {
    static bufPool* p = new bufPool;  // never destroyed: buffers may come back during exit
    return *p;
  }
  bool Take(std::unique_ptr<uint8_t[]>& out) {
    std::lock_guard lock(mu_);
    if (free_.empty()) return false;
    out = std::move(free_.back());
    free_.pop_back();
    return true;
  }
  void Give(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kPoolMax) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kPoolMax = 4096;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;  // guarded by mu_
};

}  // namespace

PacketBuf GetPacketBuf(size_t n) {
  if (n > kPacketBufSize) {
    return PacketBuf(std::unique_ptr<uint8_t[]>(new uint8_t[n]), n, n);
  }
  std::unique_ptr<uint8_t[]> p;
  if (!bufPool::Get().Take(p)) p.reset(new uint8_t[kPacketBufSize]);
  return PacketBuf(std::move(p), n, kPacketBufSize);
}

void PutPacketBuf(PacketBuf b) {
  if (b.cap_ != kPacketBufSize || !b.p_) return;
  bufPool::Get().Give(std::move(b.p_));
}

// --- Queues and groups ---

std::vector<DevicePtr> Queues(const DevicePtr& dev) {
  if (auto* q = dynamic_cast<QueueDevice*>(dev.get())) {
    std::vector<DevicePtr> qs = q->Queues();
    if (!qs.empty()) return qs;
  }
  return {dev};
}

std::string Offloads(const Device& dev) {
  if (auto* g = dynamic_cast<const Group*>(&dev)) {
    std::vector<DevicePtr> qs = const_cast<Group*>(g)->Queues();
    return qs.empty() ? "off" : Offloads(*qs.front());
  }
  if (auto* o = dynamic_cast<const OffloadDevice*>(&dev)) return o->Offloads();
  return "off";
}

Group::Group(std::vector<DevicePtr> qs) : qs_(std::move(qs)) {}

base::Error Group::Close() {
  std::vector<base::Error> errs;
  for (const DevicePtr& q : qs_) errs.push_back(q->Close());
  return base::Join(std::move(errs));
}

std::string Group::Name() const { return qs_.empty() ? "" : qs_.front()->Name(); }

base::Result<size_t> Group::Read(std::span<uint8_t> buf) {
  if (qs_.empty()) return base::ErrClosed;
  return qs_.front()->Read(buf);
}

base::Result<size_t> Group::Write(std::span<const uint8_t> packet) {
  if (qs_.empty()) return base::ErrClosed;
  return qs_.front()->Write(packet);
}

void Group::ExpectPackets(base::TimePoint until) {
  for (const DevicePtr& q : qs_) q->ExpectPackets(until);
}

base::Result<Opened> OpenDevice(std::string_view name, int queues) {
  ASSIGN_OR_RETURN(std::vector<DevicePtr> devs, OpenOffload(name, queues));
  if (devs.empty()) return base::Error::New("tun: no device opened");
  if (devs.size() == 1) return Opened{std::move(devs.front()), 1};
  int n = static_cast<int>(devs.size());
  return Opened{std::make_shared<Group>(std::move(devs)), n};
}

// --- The read loop ---

namespace {

constexpr size_t kReadBufSize = 65535;
constexpr int kDefaultBatchBufSize = 16384;
constexpr int kMinBatchBufSize = 1500;

}  // namespace

// The buffers of a batch read: the first takes the largest packet so that a device handing out
// coalesced segments always has room for one; taking super-packets whole, the first `large` do.
// Those come from one block left uninitialised, so that its pages are touched only as packets
// fill them (most packets fill the first of a buffer's sixteen).
struct TurnReader::buffers {
  buffers(int size, size_t large)
      : block(new uint8_t[large * kReadBufSize]),
        store(kBatchMax - large),
        bufs(kBatchMax),
        sizes(kBatchMax),
        pkts(kBatchMax) {
    if (size <= 0) size = kDefaultBatchBufSize;
    if (size < kMinBatchBufSize) size = kMinBatchBufSize;
    for (size_t i = 0; i < kBatchMax; i++) {
      if (i < large) {
        bufs[i] = {block.get() + i * kReadBufSize, kReadBufSize};
      } else {
        store[i - large].resize(static_cast<size_t>(size));
        bufs[i] = store[i - large];
      }
    }
  }
  // The packets of a read that filled n buffers.
  std::span<const std::span<uint8_t>> packets(size_t n) {
    const size_t count = std::min(n, kBatchMax);
    for (size_t i = 0; i < count; i++) pkts[i] = bufs[i].first(std::min(sizes[i], bufs[i].size()));
    return {pkts.data(), count};
  }

  std::unique_ptr<uint8_t[]> block;
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  std::vector<std::span<uint8_t>> pkts;
};

namespace {

base::Error readBatches(BatchReader& br, int size, const BatchHandler& handle,
                        const std::function<void()>& malformed, const WholeTCP& whole) {
  TurnReader::buffers b(size, whole.take ? kWholeBufs : 1);
  for (;;) {
    base::Result<size_t> n = whole.take ? br.ReadBatchWhole(b.bufs, b.sizes, 0, whole)
                                        : br.ReadBatch(b.bufs, b.sizes, 0);
    if (!n.ok()) {
      if (base::Is(n.error(), ErrMalformedPacket)) {
        if (malformed) malformed();
        continue;
      }
      return n.error();
    }
    std::span<const std::span<uint8_t>> pkts = b.packets(*n);
    if (!pkts.empty()) handle(pkts);
  }
}

}  // namespace

base::Error ReadPacketBatches(PacketReader& reader, int size, const BatchHandler& handle,
                              const std::function<void()>& malformed, const WholeTCP& whole) {
  if (auto* br = dynamic_cast<BatchReader*>(&reader)) {
    return readBatches(*br, size, handle, malformed, whole);
  }
  std::vector<uint8_t> buf(kReadBufSize);
  for (;;) {
    base::Result<size_t> n = reader.Read(buf);
    if (!n.ok()) return n.error();
    std::span<uint8_t> pkt(buf.data(), std::min(*n, buf.size()));
    handle(std::span<const std::span<uint8_t>>(&pkt, 1));
  }
}

TurnReader::TurnReader(DevicePtr dev, int size, BatchHandler handle, std::function<void()> malformed)
    : dev_(std::move(dev)),
      turns_(dynamic_cast<TurnReadDevice*>(dev_.get())),
      size_(size),
      handle_(std::move(handle)),
      malformed_(std::move(malformed)) {
  if (turns_) bufs_ = std::make_unique<buffers>(size, 1);
}

TurnReader::~TurnReader() = default;

base::Result<size_t> TurnReader::readLocked() {
  base::Result<size_t> n = turns_->ReadBatchNow(bufs_->bufs, bufs_->sizes, 0);
  if (!n.ok()) {
    if (!base::Is(n.error(), ErrMalformedPacket)) return n.error();
    if (malformed_) malformed_();
    // Dropped, and read: the caller looks again.
    return size_t{1};
  }
  std::span<const std::span<uint8_t>> pkts = bufs_->packets(*n);
  if (!pkts.empty()) handle_(pkts);
  return *n;
}

base::Error TurnReader::Run() {
  if (!turns_) return ReadPacketBatches(*dev_, size_, handle_, malformed_);
  for (;;) {
    std::unique_lock lock(mu_);
    base::Result<size_t> n = readLocked();
    lock.unlock();
    if (!n.ok()) return n.error();
    // Nothing queued, and nothing buffered either (a read leaves nothing buffered behind it).
    if (*n == 0) RETURN_IF_ERROR(turns_->WaitReadable());
  }
}

bool TurnReader::ReadNow() {
  if (!turns_) return false;
  // Another thread's turn: what is queued is that thread's or the reader task's (which reads
  // again after a read that found packets, and otherwise waits for the device to be readable).
  // Waiting for the turn could wait on the caller itself, when the holder's handler waits for
  // something only the caller's thread does (a QUIC connection's thread making room).
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  bool got = false;
  // What a super-packet left buffered is taken now: the reader task waits on the device only.
  do {
    base::Result<size_t> n = readLocked();
    if (!n.ok() || *n == 0) break;
    got = true;
  } while (turns_->Buffered());
  return got;
}

base::Error ReadPackets(PacketReader& reader, int size, const PacketHandler& handle,
                        const std::function<void()>& malformed) {
  return ReadPacketBatches(
      reader, size,
      [&handle](std::span<const std::span<uint8_t>> pkts) {
        for (const std::span<uint8_t>& p : pkts) handle(p);
      },
      malformed);
}

// --- The batch writer ---

namespace {

// The packets of one side of the queue, each behind kBatchHeadroom bytes, back to back in one
// block allocated once.
struct batchArena {
  explicit batchArena(size_t cap) : bytes(new uint8_t[cap]), cap(cap) {}
  bool fits(size_t len) const { return used + kBatchHeadroom + len <= cap; }
  void add(std::span<const uint8_t> pkt) {
    uint8_t* at = bytes.get() + used;
    if (!pkt.empty()) std::memcpy(at + kBatchHeadroom, pkt.data(), pkt.size());
    pkts.emplace_back(at, kBatchHeadroom + pkt.size());
    used += kBatchHeadroom + pkt.size();
  }
  void clear() {
    used = 0;
    pkts.clear();
  }

  std::unique_ptr<uint8_t[]> bytes;
  size_t cap;
  size_t used = 0;
  std::vector<std::span<uint8_t>> pkts;  // headroom and packet, in order
};

class batchWriter final : public BatchWriter {
 public:
  batchWriter(std::shared_ptr<BatchWriteDevice> dev, std::function<void()> drop)
      : dev_(std::move(dev)),
        drop_(std::move(drop)),
        queued_(kBatchQueueBytes),
        writing_(kBatchQueueBytes) {
    if (!drop_) drop_ = [] {};
    queued_.pkts.reserve(1024);
    writing_.pkts.reserve(1024);
    list_.reserve(kBatchMax);
    task_ = std::thread([this] { run(); });
  }
  ~batchWriter() override { Close(); }

  void Write(std::span<const uint8_t> packet) override {
    WritePackets(std::span<const std::span<const uint8_t>>(&packet, 1));
  }

  void WritePackets(std::span<const std::span<const uint8_t>> packets) override {
    size_t refused = 0;
    {
      std::unique_lock lock(mu_);
      // An idle writer (nothing queued, the task not in a write) lets the caller write on its
      // own thread: handing the batch to the task would cost a wake-up of the task and a sleep
      // after its write, two context switches per batch, where the write itself is the same.
      // Under load the caller's next read waits for the write meanwhile, and the device's
      // queue holds what arrives; a caller that finds a write under way queues its packets,
      // and they leave with the task in one batch.
      const bool inline_write = !busy_ && !closing_ && !closed_ && queued_.pkts.empty();
      if (inline_write) busy_ = true;
      bool added = false;
      for (const std::span<const uint8_t>& p : packets) {
        if (p.size() > kMaxPacket || closed_) {
          refused++;
          continue;
        }
        if (!queued_.fits(p.size())) {
          if (inline_write) {
            writeLocked(lock);
          } else {
            // Full: hand what is there to the task and wait until it has taken it.
            if (added) work_.notify_one();
            added = false;
            space_.wait(lock, [&] { return closed_ || queued_.fits(p.size()); });
            if (closed_) {
              refused++;
              continue;
            }
          }
        }
        queued_.add(p);
        added = true;
      }
      if (inline_write) {
        if (!queued_.pkts.empty()) writeLocked(lock);
        busy_ = false;
        // Packets queued behind the inline write go out with the task, and Close's drain waits
        // for this writer to leave the device.
        if (!queued_.pkts.empty() || closing_) work_.notify_one();
      } else if (added) {
        // The task sleeps only on an empty queue, so only the first packets need to wake it;
        // a wake-up with nobody waiting costs no system call.
        work_.notify_one();
      }
    }
    for (size_t i = 0; i < refused; i++) drop_();
  }

  void Close() override {
    std::call_once(closed_once_, [this] {
      {
        std::lock_guard lock(mu_);
        closing_ = true;
      }
      work_.notify_one();
      if (task_.joinable()) task_.join();
    });
  }

 private:
  static constexpr size_t kMaxPacket = 65535;

  // With mu_ held (lock) and busy_ set by the caller: takes the queue and writes it 128 packets
  // per WriteBatch with mu_ released meanwhile.
  void writeLocked(std::unique_lock<std::mutex>& lock) {
    std::swap(queued_, writing_);
    lock.unlock();
    space_.notify_all();
    for (size_t at = 0; at < writing_.pkts.size(); at += kBatchMax) {
      const size_t n = std::min(kBatchMax, writing_.pkts.size() - at);
      list_.assign(writing_.pkts.begin() + static_cast<std::ptrdiff_t>(at),
                   writing_.pkts.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (!dev_->WriteBatch(list_, kBatchHeadroom).ok()) drop_();
    }
    writing_.clear();
    lock.lock();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      // An inline writer notifies again when it leaves with packets queued behind it.
      work_.wait(lock, [&] { return !busy_ && (closing_ || !queued_.pkts.empty()); });
      if (queued_.pkts.empty()) {
        // Closing and drained: later writers drop, and none waits any more.
        closed_ = true;
        space_.notify_all();
        return;
      }
      busy_ = true;
      writeLocked(lock);
      busy_ = false;
    }
  }

  std::shared_ptr<BatchWriteDevice> dev_;
  std::function<void()> drop_;
  std::mutex mu_;
  std::condition_variable work_;   // packets were queued, or closing_ was set
  std::condition_variable space_;  // the task took the queue, or closed_ was set
  batchArena queued_;              // guarded by mu_
  bool closing_ = false;           // guarded by mu_: Close was called; drain, then end
  bool closed_ = false;            // guarded by mu_: the task has ended; writes drop
  bool busy_ = false;              // guarded by mu_: the task or a caller is writing
  batchArena writing_;             // the writer's (busy_) own, between two takes of the queue
  std::vector<std::span<uint8_t>> list_;  // the writer's (busy_) own: one WriteBatch's packets
  std::once_flag closed_once_;
  std::thread task_;
};

}  // namespace

std::unique_ptr<BatchWriter> NewBatchWriter(std::shared_ptr<BatchWriteDevice> dev,
                                            std::function<void()> drop) {
  return std::make_unique<batchWriter>(std::move(dev), std::move(drop));
}

}  // namespace skiffgate::tun
