#include "tun/tun.h"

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

base::Error readBatches(BatchReader& br, int size, const PacketHandler& handle,
                        const std::function<void()>& malformed) {
  if (size <= 0) size = kDefaultBatchBufSize;
  if (size < kMinBatchBufSize) size = kMinBatchBufSize;
  // The first buffer takes the largest packet so that a device handing out coalesced segments
  // always has room for one.
  std::vector<std::vector<uint8_t>> store(kBatchMax);
  std::vector<std::span<uint8_t>> bufs(kBatchMax);
  for (size_t i = 0; i < kBatchMax; i++) {
    store[i].resize(i == 0 ? kReadBufSize : static_cast<size_t>(size));
    bufs[i] = store[i];
  }
  std::vector<size_t> sizes(kBatchMax);
  for (;;) {
    base::Result<size_t> n = br.ReadBatch(bufs, sizes, 0);
    if (!n.ok()) {
      if (base::Is(n.error(), ErrMalformedPacket)) {
        if (malformed) malformed();
        continue;
      }
      return n.error();
    }
    size_t count = std::min(*n, kBatchMax);
    for (size_t i = 0; i < count; i++) {
      handle(std::span<const uint8_t>(bufs[i].data(), std::min(sizes[i], bufs[i].size())));
    }
  }
}

}  // namespace

base::Error ReadPackets(PacketReader& reader, int size, const PacketHandler& handle,
                        const std::function<void()>& malformed) {
  if (auto* br = dynamic_cast<BatchReader*>(&reader)) {
    return readBatches(*br, size, handle, malformed);
  }
  std::vector<uint8_t> buf(kReadBufSize);
  for (;;) {
    base::Result<size_t> n = reader.Read(buf);
    if (!n.ok()) return n.error();
    handle(std::span<const uint8_t>(buf.data(), std::min(*n, buf.size())));
  }
}

// --- The batch writer ---

namespace {

class batchWriter final : public BatchWriter {
 public:
  batchWriter(std::shared_ptr<BatchWriteDevice> dev, std::function<void()> drop)
      : dev_(std::move(dev)), drop_(std::move(drop)), out_(kBatchQueueLen) {
    if (!drop_) drop_ = [] {};
    task_ = std::thread([this] { run(); });
  }
  ~batchWriter() override { Close(); }

  void Write(std::span<const uint8_t> packet) override {
    PacketBuf b = GetPacketBuf(packet.size());
    if (!packet.empty()) std::memcpy(b.data(), packet.data(), packet.size());
    // Polling with a deadline already past queues the packet only if there is room, and leaves
    // it with us otherwise, so that a refused buffer goes back to the pool.
    bool sent = false;
    base::Select({base::OnSend(out_, b, &sent)}, base::TimePoint{});
    if (!sent) {
      PutPacketBuf(std::move(b));
      drop_();
    }
  }

  void Close() override {
    std::call_once(closed_, [this] {
      out_.Close();
      done_.Wait();
      if (task_.joinable()) task_.join();
    });
  }

 private:
  void run() {
    std::vector<std::vector<uint8_t>> wbufs(kBatchMax,
                                            std::vector<uint8_t>(kBatchBufSize + kBatchHeadroom));
    std::vector<std::vector<uint8_t>> big;  // packets above kBatchBufSize, this batch only
    std::vector<std::span<uint8_t>> list;
    list.reserve(kBatchMax);
    for (;;) {
      std::optional<PacketBuf> first = out_.Recv();
      if (!first) break;
      list.clear();
      big.clear();
      add(std::move(*first), wbufs, big, list);
      while (list.size() < kBatchMax) {
        std::optional<PacketBuf> more = out_.TryRecv();
        if (!more) break;
        add(std::move(*more), wbufs, big, list);
      }
      if (!dev_->WriteBatch(list, kBatchHeadroom).ok()) drop_();
    }
    done_.Set();
  }

  static void add(PacketBuf p, std::vector<std::vector<uint8_t>>& wbufs,
                  std::vector<std::vector<uint8_t>>& big, std::vector<std::span<uint8_t>>& list) {
    size_t len = p.size();
    uint8_t* dst;
    if (len <= kBatchBufSize) {
      dst = wbufs[list.size()].data();
    } else {
      big.emplace_back(len + kBatchHeadroom);
      dst = big.back().data();
    }
    if (len > 0) std::memcpy(dst + kBatchHeadroom, p.data(), len);
    list.emplace_back(dst, len + kBatchHeadroom);
    PutPacketBuf(std::move(p));
  }

  std::shared_ptr<BatchWriteDevice> dev_;
  std::function<void()> drop_;
  base::Chan<PacketBuf> out_;
  base::Event done_;
  std::once_flag closed_;
  std::thread task_;
};

}  // namespace

std::unique_ptr<BatchWriter> NewBatchWriter(std::shared_ptr<BatchWriteDevice> dev,
                                            std::function<void()> drop) {
  return std::make_unique<batchWriter>(std::move(dev), std::move(drop));
}

}  // namespace skiffgate::tun
