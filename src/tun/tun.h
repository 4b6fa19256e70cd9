#pragma once
// The tunnel device: one layer-3 interface whose reads and writes carry bare IPv4 and IPv6
// packets, and the machinery the engine uses to move packets through it: the optional batch and
// multi-queue capabilities, the read loop of one queue (ReadPackets), the queue-backed batch
// writer (BatchWriter), the group of queues of a multi-queue device (Group) and the pool of
// packet buffers.
//
// Devices are shared: the engine's reader tasks, the batch writer and the group hold the same
// device, so devices travel as std::shared_ptr<Device>. Read, Write and Close of every device here
// may be called from several threads at once; Close ends a Read blocked in another thread with
// base::ErrClosed, and every later Read or Write fails with it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"

namespace skiffgate::tun {

// A batch reader dropped malformed input ("tun: malformed packet"); compare with base::Is.
inline const base::Error ErrMalformedPacket = base::NewSentinel("tun: malformed packet");

// What ReadPackets needs at least: one packet per call.
class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // Blocks until one IP packet arrives and copies it into buf; a longer packet is cut to
  // buf.size(). Returns the number of bytes copied.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Device : public PacketReader {
 public:
  // Closes the device; the kernel removes the interface with its addresses and routes. Calling
  // it again is harmless.
  virtual base::Error Close() = 0;
  // The interface name the kernel assigned (e.g. "tun0").
  virtual std::string Name() const = 0;
  // Sends one IP packet; the count is the packet's length.
  virtual base::Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // Packets are about to come (the device has just been answered what it waits for): until
  // `until`, a reader that finds nothing queued looks again instead of sleeping, giving up
  // the CPU between looks, where waking a sleeping reader (on some machines a halted CPU as
  // well) costs more than the packets' whole trip. Close ends the looking as it ends a wait.
  // A device that cannot does nothing.
  virtual void ExpectPackets(base::TimePoint until) { (void)until; }
};

using DevicePtr = std::shared_ptr<Device>;

// Which of the kernel's TCP super-packets (TSO: one IP packet of up to 65535 bytes standing for
// many segments) a batch read hands over whole rather than cut into MTU-sized segments, for a
// consumer that takes TCP segments above the MTU.
struct WholeTCP {
  // Sees each super-packet (IP header first) with the number of segments it stands for, and
  // says whether it goes whole; null: none does.
  std::function<bool(std::span<const uint8_t> pkt, size_t segments)> take;
  // Leaves a whole one's TCP checksum as the kernel wrote it, the pseudo-header sum only,
  // instead of finishing it: for a consumer that takes this machine's own TCP checksums as
  // right without summing them (the sum over the whole packet was the larger part of taking it).
  bool partial_checksum = false;
};

// Optional capability: reading a batch. Fills at most one packet per buffer, the i-th packet at
// bufs[i][offset...] with its length in sizes[i]; returns how many buffers it filled. Returns an
// error wrapping ErrMalformedPacket when it had to discard input (nothing is delivered then).
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  virtual base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs,
                                         std::span<size_t> sizes, size_t offset) = 0;
  // ReadBatch, except that each TCP super-packet that whole.take accepts fills one buffer as it
  // is (its checksum as whole says) instead of one buffer per segment; a buffer too short for it
  // ends the batch, and the packet waits for the next call's first buffer. A reader without
  // super-packets reads as ReadBatch.
  virtual base::Result<size_t> ReadBatchWhole(std::span<const std::span<uint8_t>> bufs,
                                              std::span<size_t> sizes, size_t offset,
                                              const WholeTCP& whole) {
    (void)whole;
    return ReadBatch(bufs, sizes, offset);
  }
};

// Optional capability: reading in two steps, for readers sharing a queue that take turns only
// around the reads themselves (TurnReader). WaitReadable blocks until a read would find a
// packet (or fail: base::ErrClosed once closed); ReadBatchNow is ReadBatch without waiting,
// 0 when nothing is queued, and may run while another thread is in WaitReadable. Buffered:
// packets of a super-packet already read and not yet handed out, which WaitReadable does not
// see (the reader that leaves them takes them).
class TurnReadDevice {
 public:
  virtual ~TurnReadDevice() = default;
  virtual base::Error WaitReadable() = 0;
  virtual base::Result<size_t> ReadBatchNow(std::span<const std::span<uint8_t>> bufs,
                                            std::span<size_t> sizes, size_t offset) = 0;
  virtual bool Buffered() = 0;
};

// Optional capability: writing a batch. Each buffer holds `offset` bytes of headroom that the
// device may use, followed by one packet.
class BatchWriteDevice {
 public:
  virtual ~BatchWriteDevice() = default;
  virtual base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs,
                                          size_t offset) = 0;
};

// Optional capability: a device made of several queues, each read by its own task.
class QueueDevice {
 public:
  virtual ~QueueDevice() = default;
  virtual std::vector<DevicePtr> Queues() = 0;
};

// Optional capability: a device that can tell which of the kernel's offloads it uses.
class OffloadDevice {
 public:
  virtual ~OffloadDevice() = default;
  virtual std::string Offloads() const = 0;
};

// The kernel offloads a device uses, for the log: "off", or what is on joined by "+" (e.g.
// "csum+tso+uso+gro"). A device without the capability says "off"; a Group speaks for its
// first queue. On Linux, the environment variable SKIFFGATE_TUN_OFFLOAD limits what a device
// opened afterwards asks the kernel for: "off", or a comma-separated list of "csum", "tso",
// "uso" and "gro" (see device_linux.cc).
std::string Offloads(const Device& dev);

// The queues of a device: its Queues() when it has that capability and the list is not empty,
// otherwise the device itself. The engine starts one reader per element.
std::vector<DevicePtr> Queues(const DevicePtr& dev);

// --- Packet buffers ---

inline constexpr size_t kPacketBufSize = 2048;

// A byte buffer with a length and a fixed capacity; move-only. Buffers of capacity
// kPacketBufSize come from and go back to one process-wide pool.
class PacketBuf {
 public:
  PacketBuf() = default;
  PacketBuf(PacketBuf&&) noexcept = default;
  PacketBuf& operator=(PacketBuf&&) noexcept = default;

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::span<uint8_t> span() { return {p_.get(), len_}; }
  std::span<const uint8_t> span() const { return {p_.get(), len_}; }
  // Sets the length; n must not exceed the capacity.
  void resize(size_t n) { len_ = n <= cap_ ? n : cap_; }

 private:
  friend PacketBuf GetPacketBuf(size_t n);
  friend void PutPacketBuf(PacketBuf b);
  PacketBuf(std::unique_ptr<uint8_t[]> p, size_t len, size_t cap)
      : p_(std::move(p)), len_(len), cap_(cap) {}
  std::unique_ptr<uint8_t[]> p_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// A buffer of length n: a pooled one when n <= kPacketBufSize, else a fresh one of exactly n
// bytes. The contents are not cleared.
PacketBuf GetPacketBuf(size_t n);
// Gives a buffer back; only buffers of capacity kPacketBufSize are pooled, others are freed.
void PutPacketBuf(PacketBuf b);

// --- The read loop ---

// Receives one packet; the view is valid only during the call.
using PacketHandler = std::function<void(std::span<const uint8_t>)>;

// The read loop of one queue. With a batch reader it reads 128 packets at a time into one
// 65535-byte buffer and 127 buffers of `size` bytes (0 or less means 16384; at least 1500); a
// batch that dropped malformed input calls `malformed` and delivers nothing. Otherwise it reads
// one packet at a time into a 65535-byte buffer. Returns only with the error that ended it
// (base::ErrClosed once the device is closed).
base::Error ReadPackets(PacketReader& reader, int size, const PacketHandler& handle,
                        const std::function<void()>& malformed);

// Receives every packet of one read at once, in order: views into the loop's own buffers,
// writable (a handler may rewrite headers in place) and valid only during the call.
using BatchHandler = std::function<void(std::span<const std::span<uint8_t>>)>;

// ReadPackets with a handler per batch: what one ReadBatch brought (a batch of one for a plain
// reader), so that the handler can pass it on in one handoff. With whole.take, the kernel's TCP
// super-packets it accepts come whole (ReadBatchWhole), and the loop's first kWholeBufs buffers
// hold 65535 bytes each, so that one batch can carry that many of them; their memory is
// touched only as far as packets fill it.
base::Error ReadPacketBatches(PacketReader& reader, int size, const BatchHandler& handle,
                              const std::function<void()>& malformed,
                              const WholeTCP& whole = {});
inline constexpr size_t kWholeBufs = 32;

// The read loop of one queue that other threads may take a turn at: Run is the loop of the
// queue's reader task, ReadNow lets any other thread read what the device has queued at that
// moment, handled on that thread. Each read and the handling of what it brought happen under
// one lock, so the handler sees one batch at a time, in the order the device gave them,
// whoever read them. Run waits for the device without the lock. A thread that has just written
// a packet whose answer the kernel makes inside the write (a ping of a local address) finds
// the answer queued and takes it on without waking the reader task.
//
// Buffers, the handler and `malformed` are as for ReadPacketBatches (views valid only during
// the handler's call). A device without the TurnReadDevice capability gets the plain loop, and
// ReadNow does nothing. Run and ReadNow may be called from any threads; Run once.
class TurnReader {
 public:
  TurnReader(DevicePtr dev, int size, BatchHandler handle, std::function<void()> malformed);
  ~TurnReader();
  // Reads until the device fails; returns that error (base::ErrClosed once closed).
  base::Error Run();
  // Handles what the device has queued now, on the caller's thread; false when it had nothing
  // (or an error, which Run reports), or when another thread holds the turn: that thread or
  // the reader task takes what is queued, and the caller never waits for another's handling.
  bool ReadNow();

  // The buffers of a batch read (also those of ReadPacketBatches).
  struct buffers;

 private:
  // One read without waiting and its handling; the read's count (0: nothing queued).
  base::Result<size_t> readLocked();

  const DevicePtr dev_;
  TurnReadDevice* const turns_;  // dev_'s capability, or null
  const int size_;
  const BatchHandler handle_;
  const std::function<void()> malformed_;
  std::mutex mu_;                  // one read and its handling at a time
  std::unique_ptr<buffers> bufs_;  // guarded by mu_
};

// --- The batch writer ---

inline constexpr size_t kBatchMax = 128;
inline constexpr size_t kBatchHeadroom = 10;
// What the queue holds, packets and their headroom together: bursts of many super-packets'
// worth (a 64 KiB super-packet arrives as about 45 packets).
inline constexpr size_t kBatchQueueBytes = 1 << 20;

// A queue in front of a device that writes batches; one writer task takes everything queued at
// once and writes it 128 packets per WriteBatch, straight from the queue's memory (packets are
// copied once, into the queue). When the queue is full a writer waits until the task has taken
// it (back-pressure: TCP inside the tunnel copes far better with a late packet than with a
// lost one, and a device write does not stall for long). An idle writer (nothing queued, the
// task not in a write) does not wake the task: the caller copies its packets and writes them
// itself, in the same 128-packet batches, before it returns; packets queued meanwhile by others
// follow through the task, in order. `drop` runs once per packet refused
// (longer than 65535 bytes, or written after Close) and once per failed WriteBatch, on the
// caller's or the task's thread. Write and WritePackets are safe from any number of threads;
// the owner stops calling them before Close.
class BatchWriter {
 public:
  virtual ~BatchWriter() = default;
  // Copies the packet into the queue.
  virtual void Write(std::span<const uint8_t> packet) = 0;
  // Copies the packets into the queue in order, with one lock and one wake-up of the task (or
  // writes them on this thread when the writer is idle).
  virtual void WritePackets(std::span<const std::span<const uint8_t>> packets) = 0;
  // Closes the queue, waits until the packets already queued (and a caller's write under way)
  // are written and the task ended.
  // Calling it again is harmless.
  virtual void Close() = 0;
};

// Starts the writer task. `dev` must outlive the writer (or be kept by the caller until Close).
std::unique_ptr<BatchWriter> NewBatchWriter(std::shared_ptr<BatchWriteDevice> dev,
                                            std::function<void()> drop = nullptr);

// --- Groups of queues ---

// Several queues of one multi-queue device behind one Device: Name, Read and Write are those of
// the first queue, Queues() lists them all, Close closes every one and joins their errors.
class Group : public Device, public QueueDevice {
 public:
  explicit Group(std::vector<DevicePtr> qs);
  base::Error Close() override;
  std::string Name() const override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<size_t> Write(std::span<const uint8_t> packet) override;
  // Every queue's readers: the packets may come on any of them.
  void ExpectPackets(base::TimePoint until) override;
  std::vector<DevicePtr> Queues() override { return qs_; }

 private:
  std::vector<DevicePtr> qs_;  // the first is the group's own Read, Write and Name
};

// --- Opening ---

// The platform's device. Linux: `name` is the interface to create or attach to (at most 15
// bytes; empty lets the kernel pick the next free "tunN"). macOS: "utun" or "utunN".
base::Result<DevicePtr> Open(std::string_view name);
// The platform's way to open a possibly multi-queue device: on Linux `queues` queues of one
// interface (IFF_MULTI_QUEUE when more than one); on macOS always the one device of Open.
base::Result<std::vector<DevicePtr>> OpenOffload(std::string_view name, int queues);

struct Opened {
  DevicePtr device;  // the device, or a Group over its queues
  int queues = 0;    // how many queues it has
};
// Opens the device the engine uses: one queue is the device itself, several make a Group.
base::Result<Opened> OpenDevice(std::string_view name, int queues);

}  // namespace skiffgate::tun
