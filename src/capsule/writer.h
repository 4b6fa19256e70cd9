#pragma once
// Writer: the capsule writer of an HTTP/1.1 or HTTP/2 CONNECT-IP session. Callers queue
// DATAGRAM capsules from any number of threads; one background task writes whatever has
// collected in one write to the stream, so packets queued while a write is under way go out
// together in the next one. Two buffers are swapped between the callers and the task, so in the
// steady state queueing a packet allocates nothing.
//
// An idle writer (nothing queued, no write under way) does not wake the task: the caller writes
// its capsules (and runs flush) itself before it returns, since the wake-up and the task's sleep
// after the write cost more than the handoff saves. Callers arriving meanwhile queue as above,
// and the task writes what collected once that caller is done: capsules leave in the order they
// were queued. Such a caller is held for as long as its write takes, as the task would have
// been.
//
// Memory is bounded: WriteDatagram blocks only while more than kMaxPending bytes are already
// queued (one capsule may take the buffer past it), and is woken after each completed write, on
// a write error and on Close.
//
// Errors: the first write (or flush) error is sticky: it is returned to every later
// WriteDatagram (and to the caller whose own write failed), nothing is retried, and the task
// ends. After Close every WriteDatagram returns
// base::ErrClosed ("use of closed network connection").
//
// Ownership: the stream must outlive the Writer's Close. Close runs the abort operation (which
// closes the underlying connection, unblocking a write stuck in the stream, the task's or a
// caller's), then waits for the task to end and for a caller writing to leave the stream. All operations are thread-safe. The destructor closes quietly. Neither the flush
// nor the abort operation may call back into the Writer.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/sync.h"

namespace skiffgate::capsule {

class Writer {
 public:
  using Func = std::function<base::Error()>;

  // Queueing blocks while more than this many bytes are pending (256 KiB - 1).
  static constexpr size_t kMaxPending = 0x3FFFF;

  // Starts the background task. flush (may be empty) runs after every successful write;
  // abort (may be empty) is what Close runs to unblock the stream.
  Writer(base::Writer& stream, Func flush, Func abort);
  ~Writer();

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one DATAGRAM capsule (context ID 0) carrying pkt; pkt is copied before it returns.
  base::Error WriteDatagram(std::span<const uint8_t> pkt);

  // Queues one DATAGRAM capsule per packet, in order, under one lock and with one wake-up of
  // the task: what a device read brings in one go leaves in one write. Blocks like
  // WriteDatagram while more than kMaxPending bytes are queued (the task is woken first, so
  // a batch larger than the limit goes out in several writes). On an error the packets before
  // it stay queued and the rest are not; the error is the one WriteDatagram would return.
  base::Error WriteDatagrams(std::span<const std::span<const uint8_t>> pkts);

  // Stops the writer once: refuses further capsules, runs abort, waits for the background task
  // and returns abort's result; later calls return the same result. Pending data is dropped.
  base::Error Close();

 private:
  friend struct WriterPeer;  // tests: observes blocked callers
  void run();
  // With mu_ held (lock) and the writing role taken: writes and flushes what is pending, with
  // mu_ released meanwhile, and records an error.
  void writeLocked(std::unique_lock<std::mutex>& lock);
  // Gives up an inline caller's writing role and unlocks.
  void release(std::unique_lock<std::mutex>& lock);

  base::Writer& stream_;
  const Func flush_;
  const Func abort_;

  std::once_flag close_once_;
  base::Error close_err_;  // written once under close_once_

  std::mutex mu_;
  std::condition_variable space_;      // pending_ shrank, an error was recorded, or closed
  std::vector<uint8_t> pending_;       // guarded by mu_
  std::vector<uint8_t> spare_;         // guarded by mu_: the previous write's buffer, emptied
  base::Error err_;                    // guarded by mu_: the first write error
  bool closed_ = false;                // guarded by mu_
  int waiting_ = 0;                    // guarded by mu_: callers blocked on space_
  bool writing_ = false;               // guarded by mu_: the task or a caller is in a write

  base::Signal kick_;  // raised when pending_ gained data or the writer closed
  base::Event done_;   // set when the background task has ended
  std::thread task_;
};

// Makes a Writer with its background task already started.
std::unique_ptr<Writer> NewWriter(base::Writer& stream, Writer::Func flush, Writer::Func abort);

}  // namespace skiffgate::capsule
