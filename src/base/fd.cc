/*
 * Gives one descriptor blocking reads and writes on top of non-blocking system calls. Do, WriteAll
 * and the two Wait calls for readers and writers first take the turn of their direction, then a
 * reference, and only then touch the descriptor. DoLocked tries the call and, on EAGAIN, goes to
 * Wait, which polls the descriptor next to that direction's eventfd. Close and the setters change
 * an atomic first and write the eventfd second, so a woken waiter finds the new state. The
 * reference count decides whether Close or the last Release closes the number.
 */
#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

namespace skiffgate::base {

namespace {

int64_t ToNanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t NowNanos() { return ToNanos(std::chrono::steady_clock::now()); }

void Wake(int evfd) {
  uint64_t one = 1;
  // The counter cannot overflow in practice; a failed write leaves the waiter to its deadline.
  [[maybe_unused]] ssize_t n = ::write(evfd, &one, sizeof one);
}

// One read resets the counter to zero, so several wakes cost the waiter a single extra pass. The
// turn leaves one waiter per direction, so no other thread's wake is swallowed.
void Drain(int evfd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(evfd, &v, sizeof v);
}

}  // namespace

Result<std::unique_ptr<Fd>> Fd::New(UniqueFd fd) {
  if (!fd.valid()) return ErrnoError("fd", EBADF);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0) return ErrnoError("fcntl", errno);
  // O_NONBLOCK belongs to the open file description, so duplicates of this descriptor become
  // non-blocking too.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return ErrnoError("fcntl", errno);
  }
  UniqueFd wr(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wr) return ErrnoError("eventfd", errno);
  UniqueFd ww(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ww) return ErrnoError("eventfd", errno);
  return std::unique_ptr<Fd>(new Fd(std::move(fd), std::move(wr), std::move(ww)));
}

Fd::Fd(UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write) : fd_(fd.release()) {
  wake_[kRead] = std::move(wake_read);
  wake_[kWrite] = std::move(wake_write);
  deadline_[kRead].store(0);
  deadline_[kWrite].store(0);
}

Fd::~Fd() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The closed check and the increment share one lock with Close, so no reference can appear after
// Close has seen refs_ at 0.
bool Fd::Acquire() {
  std::lock_guard lock(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  refs_++;
  return true;
}

// If Close ran while refs_ was 2, the first Release leaves 1 and the number stays open; the second
// reaches 0 and closes it.
void Fd::Release() {
  std::lock_guard lock(mu_);
  if (--refs_ == 0 && closed_.load(std::memory_order_relaxed)) {
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
}

Error Fd::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return ErrClosed;
    closed_.store(true, std::memory_order_release);
    if (refs_ == 0) {
      int fd = fd_.exchange(-1);
      if (fd >= 0) ::close(fd);
    }
  }
  Wake(wake_[kRead].get());
  Wake(wake_[kWrite].get());
  return Error();
}

void Fd::SetDirDeadline(Dir dir, TimePoint t) {
  // Zero is the stored form of no deadline, which Wait and DeadlinePassed test before comparing
  // times.
  deadline_[dir].store(t == kNoDeadline ? 0 : ToNanos(t), std::memory_order_release);
  Wake(wake_[dir].get());
}

void Fd::SetDeadline(TimePoint t) {
  SetDirDeadline(kRead, t);
  SetDirDeadline(kWrite, t);
}

void Fd::SetReadDeadline(TimePoint t) { SetDirDeadline(kRead, t); }

void Fd::SpinRead(TimePoint t) {
  spin_until_.store(ToNanos(t), std::memory_order_release);
  Wake(wake_[kRead].get());
}

void Fd::SetWriteDeadline(TimePoint t) { SetDirDeadline(kWrite, t); }

Error Fd::Wait(Dir dir) {
  // The number is read once for the whole wait; the caller's reference keeps it from being closed
  // and reused meanwhile.
  pollfd p[2] = {{fd_.load(), static_cast<short>(dir == kRead ? POLLIN : POLLOUT), 0},
                 {wake_[dir].get(), POLLIN, 0}};
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed;
    int64_t deadline = deadline_[dir].load(std::memory_order_acquire);
    timespec ts;
    timespec* tsp = nullptr;
    const int64_t now = NowNanos();
    if (deadline != 0) {
      int64_t left = deadline - now;
      if (left <= 0) return ErrTimeout;
      // With 2,500,000,000 ns left this gives 2 s and 500,000,000 ns.
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      tsp = &ts;
    }
    int64_t spin = dir == kRead ? spin_until_.load(std::memory_order_acquire) : 0;
    const bool spinning = spin > now;
    if (spinning) {
      // A zero timeout makes ppoll return at once, and the loop then checks close, deadline and
      // spin end again.
      ts = {};
      tsp = &ts;
    }
    int r = ::ppoll(p, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // Tested before readiness, so a close or an expired deadline wins over data that arrived
    // together with it. Draining comes before the state is reloaded: a change made after the drain
    // leaves the eventfd readable for the next ppoll.
    if (p[1].revents != 0) {
      // Close, a deadline change or a spin: look again.
      Drain(p[1].fd);
      continue;
    }
    if (r == 0) continue;
    // The data a spin waited for came: the spin is over, unless it was asked again meanwhile.
    if (spinning) spin_until_.compare_exchange_strong(spin, 0, std::memory_order_acq_rel);
    // Ready, or an error or hang-up that the call itself will report.
    return Error();
  }
}

bool Fd::DeadlinePassed(Dir dir) const {
  int64_t deadline = deadline_[dir].load(std::memory_order_acquire);
  return deadline != 0 && deadline <= NowNanos();
}

Result<size_t> Fd::DoLocked(Dir dir, const char* name, OpFn fn, void* arg) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return ErrClosed;
    // Checked before the call, so a past deadline fails even when data is waiting.
    if (DeadlinePassed(dir)) return ErrTimeout;
    ssize_t n = fn(arg);
    if (n >= 0) return static_cast<size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) return ErrnoError(name, e);
    // Readiness is only a hint: ReadNow may take the data first, in which case the call gets
    // EAGAIN and waits again.
    RETURN_IF_ERROR(Wait(dir));
  }
}

Result<size_t> Fd::Do(Dir dir, const char* name, OpFn fn, void* arg) {
  std::lock_guard turn(dir_mu_[dir]);
  if (!Acquire()) return ErrClosed;
  Result<size_t> r = DoLocked(dir, name, fn, arg);
  Release();
  return r;
}

Result<size_t> Fd::Read(std::span<uint8_t> buf) {
  return ReadOp("read", [&] { return ::read(fd_.load(), buf.data(), buf.size()); });
}

Result<size_t> Fd::WriteAll(const char* name, std::span<const uint8_t> buf,
                            const std::function<ssize_t(const uint8_t*, size_t)>& op) {
  // Held over the whole loop, so the pieces of two writers never interleave.
  std::lock_guard turn(dir_mu_[kWrite]);
  if (!Acquire()) return ErrClosed;
  size_t done = 0;
  Error err;
  // The body runs at least once, so an empty buffer still makes one call. With 10 bytes of which
  // the first call takes 4, the second gets offset 4 and length 6.
  do {
    auto call = [&] { return op(buf.data() + done, buf.size() - done); };
    Result<size_t> r = DoLocked(kWrite, name, &Thunk<decltype(call)&>, &call);
    if (!r.ok()) {
      err = r.error();
      break;
    }
    done += *r;
  } while (done < buf.size());
  Release();
  if (err) return err;
  return done;
}

Result<size_t> Fd::Write(std::span<const uint8_t> buf) {
  return WriteAll("write", buf, [this](const uint8_t* p, size_t n) {
    return ::write(fd_.load(std::memory_order_relaxed), p, n);
  });
}

Result<size_t> Fd::Send(std::span<const uint8_t> buf, int flags) {
  return WriteAll("write", buf, [this, flags](const uint8_t* p, size_t n) {
    return ::send(fd_.load(std::memory_order_relaxed), p, n, flags | MSG_NOSIGNAL);
  });
}

Error Fd::WithFd(const std::function<Error(int fd)>& f) {
  if (!Acquire()) return ErrClosed;
  Error err = f(fd_.load(std::memory_order_relaxed));
  Release();
  return err;
}

// Empty also comes back on an error or hang-up, so after a connect the caller still has to ask for
// its outcome.
Error Fd::WaitWritable() {
  std::lock_guard turn(dir_mu_[kWrite]);
  if (!Acquire()) return ErrClosed;
  Error err;
  if (DeadlinePassed(kWrite)) {
    err = ErrTimeout;
  } else {
    err = Wait(kWrite);
  }
  Release();
  return err;
}

Error Fd::WaitReadable() {
  std::lock_guard turn(dir_mu_[kRead]);
  if (!Acquire()) return ErrClosed;
  Error err = DeadlinePassed(kRead) ? ErrTimeout : Wait(kRead);
  Release();
  return err;
}

Result<std::optional<size_t>> Fd::ReadNow(std::span<uint8_t> buf) {
  if (!Acquire()) return ErrClosed;
  ssize_t n;
  int e = 0;
  do {
    if (DeadlinePassed(kRead)) {
      Release();
      return ErrTimeout;
    }
    n = ::read(fd_.load(std::memory_order_relaxed), buf.data(), buf.size());
    // errno is saved before Release can change it, and set to 0 on success so that a stale EINTR
    // cannot repeat the read.
    e = n < 0 ? errno : 0;
  } while (e == EINTR);
  Release();
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<size_t>();
  return ErrnoError("read", e);
}

bool Fd::WritableNow() {
  if (!Acquire()) return false;
  pollfd p{fd_.load(std::memory_order_relaxed), POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  Release();
  // An exact match, so POLLOUT combined with POLLERR or POLLHUP counts as not writable.
  return r == 1 && p.revents == POLLOUT;
}

}  // namespace skiffgate::base
