#pragma once
// The control protocol's two ends over a Unix stream socket: one JSON object per line.
//
// Server: accepts connections, reads the peer's credentials from the kernel, refuses peers that
// the access rule does not allow (one "denied" line, then the sending side is shut down and
// whatever the client still sends is drained for a bounded time, so it reads the refusal rather
// than a reset), and hands each request to the Handler, one after another per connection.
// "subscribe" starts one event stream per connection. Nothing a client sends can stop the
// server: a bad request closes that connection only, and an exception escaping the handler
// becomes an "internal" error response.
//
// Client: any number of threads may Call at once; one reading task routes each response to its
// caller by id and queues events. When the connection ends every pending and later call fails
// with the terminal error (the daemon's refusal, or ipc: connection closed).
//
// Listen/ListenAll create the socket (refusing to replace one a live daemon answers on),
// Activated takes over one passed by the service manager.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/net.h"
#include "base/result.h"
#include "base/sync.h"
#include "ipc/records.h"

namespace skiffgate::ipc {

// The longest line, line feed included: a 1 MiB message and its line feed.
inline constexpr size_t kMaxLine = 1048577;
// The size of each end's read buffer.
inline constexpr size_t kReadBuffer = 65536;
// Events the client queues ahead of a slow consumer.
inline constexpr size_t kEventQueue = 256;

// A line longer than kMaxLine.
inline const base::Error ErrTooLong = base::NewSentinel("message too long");
// The connection ended without a reason from the daemon.
inline const base::Error ErrConnClosed = base::NewSentinel("ipc: connection closed");

// Reads lines through a 65536-byte buffer. Not thread-safe; one reader per stream.
class LineReader {
 public:
  explicit LineReader(base::Reader& r) : r_(r), buf_(kReadBuffer) {}
  // The next line without its trailing CR and LF characters. ErrEOF at the end of the stream
  // with nothing read, ErrUnexpectedEOF after a partial line, ErrTooLong once a line passes
  // kMaxLine (the stream is then unusable), or the reader's error.
  base::Result<std::string> ReadLine();

 private:
  base::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// The credentials of the process at the other end of a Unix socket: "not a Unix socket" for any
// other connection.
base::Result<Peer> PeerOf(base::Conn& conn);

// Creates the control socket at path: its directory (mode 0755) when missing; a stale socket of
// a daemon that is gone is replaced; "<path> exists and is not a socket" and "<path>: another
// daemon is listening" otherwise. The socket gets mode 0600, or 0660 and the group gid when gid
// is not -1. Closing the listener removes the socket file.
base::Result<std::unique_ptr<base::Listener>> Listen(std::string_view path, int64_t gid);
// The same with mode 0666: every local user may connect, and the access rule decides.
base::Result<std::unique_ptr<base::Listener>> ListenAll(std::string_view path, int64_t gid);

// A socket passed by the service manager (LISTEN_PID, LISTEN_FDS): none when the variables are
// absent or meant for another process. The variables are removed once read.
struct Activation {
  std::unique_ptr<base::Listener> listener;
  bool activated = false;
};
base::Result<Activation> Activated();

// What the server hands requests to (the daemon's tunnel manager). Both operations are called
// concurrently from many connection tasks.
class Handler {
 public:
  virtual ~Handler() = default;
  // One request. params is absent when the request had none. A null result means none and is
  // answered with {}. An error carrying a protocol Error (NewError) is sent as it is; any other
  // is sent as "internal" with its text. ctx ends when the connection ends.
  virtual base::Result<json> Handle(const base::Context& ctx, const Peer& peer,
                                    std::string_view method, const std::optional<json>& params) = 0;
  // Sends one event; false once the subscriber wants no more (the connection failed).
  using Send = std::function<bool(std::string_view event, const json& data)>;
  // Streams events to one subscribed connection; returns when ctx ends or send returns false.
  virtual void Subscribe(const base::Context& ctx, const Send& send) = 0;
};

class Server {
 public:
  std::shared_ptr<Handler> handler;
  // Who may control the daemon; empty allows everybody.
  std::function<bool(const Peer&)> Allow;
  base::log::Logger Logger;

  // Serves until ctx ends (the listener is then closed) or accepting fails; returns once every
  // connection task has finished. The error is the listener's, or success after ctx ended.
  base::Error Serve(const base::Context& ctx, base::Listener& listener);

 private:
  void serveConn(const base::Context& ctx, std::shared_ptr<base::Conn> conn);
};

class Client {
 public:
  // Starts the reading task on conn.
  static std::shared_ptr<Client> New(std::unique_ptr<base::Conn> conn);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and waits for its response or the end of ctx. A response with an error
  // returns that protocol error (IsCode, AsError); otherwise its result goes to *result when
  // given. After the connection ended: the terminal error.
  base::Error Call(const base::Context& ctx, std::string_view method,
                   const std::optional<json>& params = std::nullopt, json* result = nullptr);
  // Decodes the result into a flat record.
  template <records_internal::FlatRecord R>
  base::Error Call(const base::Context& ctx, std::string_view method,
                   const std::optional<json>& params, R* result) {
    json j;
    RETURN_IF_ERROR(Call(ctx, method, params, &j));
    if (result) return FromJSON(j, *result);
    return base::Error();
  }

  // Events in arrival order; closed when the connection ends or the client is closed.
  base::Chan<Event>& Events() { return events_; }
  // The terminal error once the connection has ended; empty before.
  base::Error Err() const;
  // Closes the connection (once); the reading task ends and every caller wakes.
  base::Error Close();

 private:
  explicit Client(std::unique_ptr<base::Conn> conn);
  void readLoop();
  void end(base::Error err);

  std::unique_ptr<base::Conn> conn_;
  std::mutex write_mu_;  // one line at a time
  mutable std::mutex mu_;
  uint64_t next_id_ = 0;                                              // guarded by mu_
  std::map<uint64_t, std::shared_ptr<base::Chan<Message>>> waiters_;  // guarded by mu_
  base::Error err_;                                                   // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_
  base::Chan<Event> events_{kEventQueue};
  base::Event done_;   // set by Close
  base::Event ended_;  // set when the reading task ends
  std::thread reader_;
};

// Connects to the control socket at path and starts a client.
base::Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, std::string_view path);

}  // namespace skiffgate::ipc
