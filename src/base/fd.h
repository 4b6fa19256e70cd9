#pragma once
// Fd: a non-blocking descriptor whose calls block the way Go's do. A call that would block waits
// in poll() on the descriptor together with a wake-up eventfd of its direction, so that
//   - a deadline (SetDeadline, SetReadDeadline, SetWriteDeadline; steady_clock time points,
//     kNoDeadline for none) ends a waiting call with ErrTimeout; a deadline already past makes
//     pending and later calls of that direction fail at once, even when data is ready;
//   - Close from another thread ends every blocked call with ErrClosed, and every later call.
// EAGAIN never escapes: callers see data, ErrTimeout, ErrClosed, or an errno error ("read:
// connection reset by peer", IsErrno-testable).
//
// Thread safety: one reader and one writer may work at the same time; concurrent readers (or
// writers) take turns. Close and the deadline setters may be called from any thread at any time.
// The descriptor itself is closed by Close once no call is using it, so a racing call never
// touches a reused number. Destroy an Fd only when no other thread is inside one of its calls.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace skiffgate::base {

// No deadline (the zero time point, like Go's zero time.Time).
inline constexpr TimePoint kNoDeadline{};

class Fd {
 public:
  // Takes the descriptor, switches it to non-blocking mode and adds the wake-up descriptors.
  static Result<std::unique_ptr<Fd>> New(UniqueFd fd);
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // One read(2): the byte count, 0 at the end of a stream (or for an empty datagram).
  Result<size_t> Read(std::span<uint8_t> buf);
  // write(2) until all of buf is written (streams); for packet descriptors one call is one packet.
  // On an error after a partial write the error is returned (the count is lost with it).
  Result<size_t> Write(std::span<const uint8_t> buf);

  // send(2) with MSG_NOSIGNAL (and flags) until all of buf is written: Write for sockets, where
  // a peer's reset must come back as EPIPE rather than a signal.
  Result<size_t> Send(std::span<const uint8_t> buf, int flags = 0);

  // The general forms, for recvmsg, sendmsg, accept4, recvfrom and the like: op() is a
  // non-blocking system call returning a count or -1 with errno. It is retried after waiting
  // for readiness while it fails with EAGAIN (or EINTR). Other errors come back as
  // ErrnoError(name, errno). op runs while the descriptor is held open.
  template <typename Op>
  Result<size_t> ReadOp(const char* name, Op&& op) {
    return Do(kRead, name, &Thunk<Op>, &op);
  }
  template <typename Op>
  Result<size_t> WriteOp(const char* name, Op&& op) {
    return Do(kWrite, name, &Thunk<Op>, &op);
  }
  // Waits until the descriptor is writable (a non-blocking connect in progress), within the
  // write deadline.
  Error WaitWritable();
  // Whether a write would go without waiting now (a poll that does not sleep): for a caller
  // that must not block on its peer. False once closed or on an error the write would report.
  bool WritableNow();

  // Readers sharing one descriptor that take turns only around the reads themselves (their
  // own lock over the read and what they do with its data): WaitReadable waits until a read
  // would find data (or fail), within the read deadline, holding the read turn as a read
  // does; ReadNow is one read(2) that never waits and does not take the turn, so it goes
  // while another thread waits, and answers nullopt when nothing is there (0 is the end of a
  // stream, as for Read).
  Error WaitReadable();
  Result<std::optional<size_t>> ReadNow(std::span<uint8_t> buf);

  // Runs f with the raw descriptor held open, outside the read and write turns and deadlines
  // (shutdown, getsockopt). ErrClosed, without running f, once closed.
  Error WithFd(const std::function<Error(int fd)>& f);

  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Has a reader that finds nothing to read poll again without sleeping until t, instead of
  // waiting in poll(): for a reply expected within microseconds, where waking a sleeping
  // thread (on some machines an idle CPU as well) costs more than the reply's whole trip. A
  // reader waiting now starts at once. It costs the reader's CPU until data comes (which ends
  // the spin) or t passes. Deadlines and Close end a spinning read as they end a waiting one.
  void SpinRead(TimePoint t);

  // Closes: blocked and later calls fail with ErrClosed. A second Close returns ErrClosed.
  Error Close();
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // The raw descriptor, for socket options and TLS; -1 once Close has released it. Do not
  // close it or use it after Close.
  int fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  enum Dir { kRead = 0, kWrite = 1 };
  using OpFn = ssize_t (*)(void*);
  template <typename Op>
  static ssize_t Thunk(void* p) {
    return (*static_cast<std::remove_reference_t<Op>*>(p))();
  }

  Fd(UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write);
  Result<size_t> Do(Dir dir, const char* name, OpFn fn, void* arg);
  // The call loop, with dir_mu_[dir] held and a reference taken.
  Result<size_t> DoLocked(Dir dir, const char* name, OpFn fn, void* arg);
  bool DeadlinePassed(Dir dir) const;
  // The write loop of Write and Send: op(data, len) is one call.
  Result<size_t> WriteAll(const char* name, std::span<const uint8_t> buf,
                          const std::function<ssize_t(const uint8_t*, size_t)>& op);
  // Waits for readiness of dir; ErrTimeout, ErrClosed or empty (try again).
  Error Wait(Dir dir);
  void SetDirDeadline(Dir dir, TimePoint t);
  bool Acquire();
  void Release();

  std::atomic<int> fd_;                  // closed once closed_ is set and refs_ is 0
  UniqueFd wake_[2];                     // eventfd per direction: written on Close and deadline change
  std::mutex dir_mu_[2];                 // one call per direction at a time
  std::atomic<int64_t> deadline_[2];     // steady ns since epoch; 0 = none
  std::atomic<int64_t> spin_until_{0};   // steady ns since epoch: a reader polls until then
  std::mutex mu_;                        // guards refs_ and the final close
  int refs_ = 0;                         // guarded by mu_
  std::atomic<bool> closed_{false};
};

}  // namespace skiffgate::base
