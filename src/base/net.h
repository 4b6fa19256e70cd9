#pragma once
// Stream sockets over Fd: TCP and Unix connections and listeners, name resolution, and Go's
// host:port helpers. Errors read the way Go's net package prints them and keep their identity:
//   "dial tcp 127.0.0.1:1: connect: connection refused"        (IsErrno ECONNREFUSED)
//   "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"       (Is ErrTimeout)
//   "accept tcp 127.0.0.1:80: use of closed network connection" (Is ErrClosed)
//   "dial tcp 10.0.0.1:443: context canceled"                   (Is ErrCanceled)
// A Conn's Read returns the bare ErrEOF at the end of the stream.
//
// Thread safety: as Fd. One reader and one writer may use a Conn at the same time; Close,
// CloseWrite and the deadline setters may be called from any thread. Accept and Close of a
// Listener may race (Close wakes a blocked Accept).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/netip.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace skiffgate::base {

class Conn : public ReadWriteCloser {
 public:
  // Wraps a connected stream socket (accepted, dialled, or one end of a socketpair). network is
  // the Go name used in error texts ("tcp", "tcp4", "tcp6", "unix"); the addresses are read
  // from the socket.
  static Result<std::unique_ptr<Conn>> New(UniqueFd fd, std::string network);
  ~Conn() override;

  // At least one byte, ErrEOF at the end of the stream, or an error (ErrTimeout, ErrClosed,
  // errno) wrapped in the operation's text.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // All of buf, or an error.
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  // Closes the connection; blocked and later calls fail with ErrClosed. A second Close returns
  // an error wrapping ErrClosed.
  Error Close() override;
  // Shuts the sending side down (the peer reads EOF); reading goes on.
  Error CloseWrite();
  // Shuts the receiving side down.
  Error CloseRead();

  void SetDeadline(TimePoint t) { fd_->SetDeadline(t); }
  void SetReadDeadline(TimePoint t) { fd_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) { fd_->SetWriteDeadline(t); }

  // "127.0.0.1:5000", "[::1]:443", a Unix socket's path ("" when unnamed).
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& Network() const { return network_; }

  // The raw socket, for socket options and TLS; valid until Close.
  int fd() const { return fd_->fd(); }
  Fd& file() { return *fd_; }

 private:
  friend struct NetAccess;
  Conn(std::unique_ptr<Fd> fd, std::string network, std::string local, std::string remote);
  Error OpError(std::string_view op, const Error& err) const;

  std::unique_ptr<Fd> fd_;
  std::string network_;
  std::string local_;
  std::string remote_;
};

class Listener {
 public:
  // Wraps a bound, listening stream socket (for example one handed over by the service manager).
  // network is "tcp", "tcp4", "tcp6" or "unix". Refuses a descriptor that is not a listening
  // stream socket.
  static Result<std::unique_ptr<Listener>> New(UniqueFd fd, std::string network);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Close from another thread ends the wait with an error
  // wrapping ErrClosed; a deadline (SetDeadline) with one wrapping ErrTimeout. Transient
  // failures of a single connection (ECONNABORTED) are skipped.
  Result<std::unique_ptr<Conn>> Accept();
  // Closes the socket. A Unix listener made by ListenUnix removes its socket file.
  Error Close();
  void SetDeadline(TimePoint t) { fd_->SetReadDeadline(t); }

  // The bound address ("127.0.0.1:34567" for a ":0" request, "[::]:80", the socket's path).
  const std::string& Addr() const { return addr_; }
  const std::string& Network() const { return network_; }
  int fd() const { return fd_->fd(); }

 private:
  friend Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);
  Listener(std::unique_ptr<Fd> fd, std::string network, std::string addr);

  std::unique_ptr<Fd> fd_;
  std::string network_;
  std::string addr_;
  std::string unlink_path_;  // removed on Close (ListenUnix only)
};

// TCP_QUICKACK on a TCP socket. Off before connect(2), the kernel holds the handshake's last
// ACK (delayed, as in interactive mode) until data goes out or the option is turned on again,
// which sends it at once: a relay that answers its own peer first ends the outside handshake
// only then. Best effort: a kernel without the option leaves the ACK as it is.
void SetQuickAck(int fd, bool on);

// Runs on a fresh socket after socket(2) and before connect(2): socket options such as
// SO_BINDTODEVICE, SO_MARK or keep-alive. An error aborts the attempt with that error.
using Control = std::function<Error(int fd)>;

// Connects to address ("host:port", "[v6]:port"; port numeric or a service name) over network
// "tcp", "tcp4" or "tcp6". Host names are resolved first; the addresses are tried in turn until
// one connects (the first error is reported). The whole dial ends when ctx does.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                      std::string_view address, const Control& control = nullptr);
// Listens on address ("127.0.0.1:0", ":8080", "[::1]:0"); an empty host listens on every
// address of both families. network is "tcp", "tcp4" or "tcp6".
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address,
                                            std::string_view network = "tcp");

// Connects to the Unix stream socket at path.
Result<std::unique_ptr<Conn>> DialUnix(std::string_view path);
// Binds and listens at path (an existing file there is an error: "bind: address already in
// use"). Close removes the socket file.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);

// The addresses of host, through the system resolver ("ip" both families, "ip4", "ip6"). An IP
// literal is returned as it is. Resolution that outlives ctx is abandoned with ctx's error.
// No address: "lookup <host>: no such host".
Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network,
                                   std::string_view host);

// Go's net.SplitHostPort: "host:port", "[host]:port", "[host%zone]:port"; brackets removed.
// Errors: "address <in>: missing port in address", "address <in>: too many colons in address",
// "address <in>: missing ']' in address", "address <in>: unexpected '[' in address", "address
// <in>: unexpected ']' in address" (or without the "address <in>: " part for an empty input).
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace skiffgate::base
