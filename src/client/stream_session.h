#pragma once
// Internal to the client package: the configuration state that every session keeps
// (configState), and the session that runs the capsule protocol on one reliable byte stream
// (streamSession, for HTTP/1.1 and HTTP/2).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/sync.h"
#include "capsule/capsule.h"
#include "capsule/writer.h"
#include "client/bufio.h"
#include "client/session.h"
#include "client/tls.h"

namespace skiffgate::client {

// What the server has assigned so far, when the session is ready, and its later changes. Each
// assignment capsule carries the complete current set: a new ADDRESS_ASSIGN replaces all
// addresses, a ROUTE_ADVERTISEMENT all routes, a DNS assignment all DNS entries. The session is
// ready after at least one ADDRESS_ASSIGN and one ROUTE_ADVERTISEMENT, in either order; the
// server may send ROUTE_ADVERTISEMENT before ADDRESS_ASSIGN. From then on every change posts a
// full copy to updates, replacing an unread older one. Thread-safe.
class configState {
 public:
  configState() = default;

  // Applies a mutation under the mutex; sets_addresses and sets_routes say what it counts as.
  void set(const std::function<void(Config&)>& mutate, bool sets_addresses, bool sets_routes);
  // Replaces Addresses with the entries' prefixes, leaving out 0.0.0.0/32 and ::/128.
  void setAddresses(const std::vector<capsule::AssignedPrefix>& entries);
  void setRoutes(std::vector<capsule::RouteRange> routes);
  // Counts as neither an address assignment nor a route advertisement.
  void setDNS(std::vector<capsule::AssignedDNS> dns);
  // A copy of the current configuration.
  Config get();

  const base::Event& ready() const { return ready_; }
  base::Chan<Config>& updates() { return updates_; }

 private:
  std::mutex mu_;
  Config cur_;            // guarded by mu_
  bool haveAdr_ = false;  // guarded by mu_
  bool haveRts_ = false;  // guarded by mu_
  base::Event ready_;
  base::Chan<Config> updates_{1};
};

// A CONNECT-IP session over one byte stream: capsules read from r by the caller's packet reads,
// written through a capsule Writer on w. The closer closes the underlying connection, which is
// what unblocks a read or a write in progress; it also owns the connection (it holds the last
// reference), so it outlives the reader and the writer.
class streamSession final : public Session {
 public:
  using Closer = std::function<base::Error()>;

  streamSession(client::Transport transport, std::unique_ptr<bufReader> r, base::Writer& w,
                Closer closer);
  ~streamSession() override;

  base::Error Close() override;
  client::Config Config() override { return state_.get(); }
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf) override;
  client::Transport Transport() override { return transport_; }
  base::Chan<client::Config>& Updates() override { return state_.updates(); }
  base::Error WritePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>* reply) override;
  // The whole batch as capsules under one lock and one wake-up of the capsule writer's task.
  void WritePackets(std::span<const std::span<const uint8_t>> pkts, std::vector<uint8_t>& reply,
                    const NotSentFunc& not_sent) override;
  // Every complete packet in the read buffer, as views into it (buf is not used); reads the
  // stream only when no complete capsule is buffered.
  base::Result<size_t> ReadPackets(std::span<uint8_t> buf,
                                   std::span<std::span<const uint8_t>> out) override;
  // Spins the connection's socket reads (SetSpinFd), if one was given.
  // The next write (the lone packet itself) gives up the CPU once it is out, see afterWrite.
  void ExpectAnswer(base::TimePoint until) override {
    if (!spin_fd_) return;
    spin_fd_->SpinRead(until);
    yield_next_.store(true, std::memory_order_relaxed);
  }
  // The socket under the stream, whose reads ExpectAnswer spins; it must live as long as the
  // session (the closer owns it). Set before the session is shared.
  void SetSpinFd(base::Fd* fd) { spin_fd_ = fd; }

  // The read buffer: large enough for many capsules per read of the stream, and for the
  // largest capsule with room to spare.
  static constexpr size_t kReadBuffer = 256 * 1024;

  // Reads and handles one capsule: a packet (a view into the read buffer, valid until the next
  // read), or an empty span after a configuration capsule or a dropped one.
  base::Result<std::span<const uint8_t>> next();
  // Reads capsules until the session is ready; packets before that are dropped. When ctx ends
  // first the connection is closed and the error is "waiting for addresses and routes: " with
  // the context's error.
  base::Error waitReady(const base::Context& ctx);

  configState& state() { return state_; }

 private:
  const client::Transport transport_;
  Closer closer_;  // owns the connection: destroyed last
  std::unique_ptr<bufReader> r_;
  std::unique_ptr<capsule::Writer> cw_;
  configState state_;
  base::Error rerr_;  // reading thread only: an error found behind packets already returned
  base::Fd* spin_fd_ = nullptr;
  // Set by ExpectAnswer, taken by the next write.
  std::atomic<bool> yield_next_{false};

  // Handles the complete capsule at the front of the read buffer, if there is one (false: not
  // complete yet); pkt as for next().
  base::Result<bool> parseOne(std::span<const uint8_t>& pkt);
  base::Result<std::span<const uint8_t>> handle(uint64_t type, std::span<const uint8_t> v);
  // Reads more of the stream; the end of the stream inside a capsule is ErrUnexpectedEOF.
  base::Error more();
  // After the write of a lone packet whose answer is awaited: a thread woken by it that the
  // scheduler put on this CPU (on one machine the far end's reader, woken on the waker's CPU;
  // the stream's watching reader when the other CPUs are busy) runs now rather than after
  // this thread has found the device empty and gone back to sleep, which is on the answer's
  // way otherwise.
  void afterWrite();
  std::once_flag close_once_;
  base::Error close_err_;
};

// The end of a request: waits until s is ready, then stops the request's own cancellation hook
// (stop) and clears conn's deadline. When the hook has already run, or waiting fails, the session
// is closed and the error returned (the context's error when the hook ran).
base::Result<std::unique_ptr<Session>> finish(const base::Context& ctx,
                                              std::unique_ptr<streamSession> s,
                                              const base::StopFunc& stop, TLSConn& conn);

// The request's cancellation hook: when ctx ends, conn's deadline becomes the present moment,
// so that any blocked read or write fails at once. The hook holds conn weakly.
base::StopFunc deadlineHook(const base::Context& ctx, const std::shared_ptr<TLSConn>& conn);

}  // namespace skiffgate::client
