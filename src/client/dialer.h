#pragma once
// The dialer: turns a server URL, credentials and trust settings into an established CONNECT-IP
// session (Session). The engine fills in the server's resolved address and the socket control
// operation before each dial; the host builds the rest from a tunnel configuration.
//
// Thread safety: Dial may run on several threads at once (the racing attempts do), as long as
// no field changes while a dial is running. The TLS session caches are shared by every
// connection the dialer (and its copies) makes, so a reconnect resumes the earlier session.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/netip.h"
#include "base/result.h"
#include "client/session.h"
#include "client/tls.h"
#include "client/transport.h"

namespace skiffgate::client {

// The raw socket a control operation works on: created, not yet connected.
class RawConn {
 public:
  explicit RawConn(int fd) : fd_(fd) {}
  // Runs f with the descriptor; fails when the socket has none (it was closed).
  base::Error Control(const std::function<void(int fd)>& f) const;

 private:
  int fd_;
};

// A socket control operation: runs on every socket the dialer creates, before it connects.
// network is "tcp4", "tcp6", "udp4" or "udp6"; address is the destination ("ip:port"). An error
// aborts the connection attempt with that error.
using Control =
    std::function<base::Error(std::string_view network, std::string_view address, const RawConn&)>;

// One operation that runs ops in order and stops at the first error. Empty entries are skipped;
// with none left the result is empty, with one it is that operation itself.
Control Controls(std::vector<Control> ops);

// Binds every socket to the named interface (SO_BINDTODEVICE), so that the tunnel's own traffic
// leaves through the physical interface even when the tunnel's routes cover the server.
// Errors: "interface "eth9": no such network interface" when it does not exist; the operation
// fails with "binding to eth9: ..." when the kernel refuses.
base::Result<Control> BindToInterface(std::string_view name);

// Sets the firewall mark (SO_MARK) on every socket. The operation fails with
// "marking socket with 0x2a: ..." when the kernel refuses (it needs CAP_NET_ADMIN).
Control MarkSockets(uint32_t mark);

// Runs op with the socket's descriptor; the first error, that of the descriptor access or that
// of op.
base::Error rawControl(const RawConn& c, const std::function<base::Error(int fd)>& op);

// "Basic " and the standard base64 (with padding) of client, ":" and password.
std::string basicAuth(std::string_view client, std::string_view password);

namespace dialer_internal {
struct Shared;
}

class Dialer {
 public:
  // The server URL (https://host[:port] or https://host[:port]/<network>). Required.
  std::string Server;
  // The resolved server endpoint; set by the engine before each dial. Unset: Dial fails.
  base::AddrPort Addr;
  // Credentials for the Authorization header.
  std::string Client;
  std::string Password;
  // Base TLS settings (trust anchors); copied for every connection. None: the system's roots.
  std::optional<TLSClientConfig> TLSConfig;
  // Runs on every socket before it connects; set by the engine before each dial.
  client::Control Control;
  // Which transport to use; auto races them.
  client::Transport Transport = client::Transport::kAuto;
  // The longest time the QUIC attempt may take while racing; zero means 3 s.
  base::Duration H3Timeout{};
  // How long the QUIC attempt runs alone before the TCP attempt starts; zero means 300 ms.
  base::Duration TCPDelay{};

  Dialer();

  // Opens a session to the server. Errors:
  //   - "client: server URL ..." for a bad Server, "client: no server address" for an unset
  //     Addr, before any socket is opened;
  //   - connection errors (socket, TCP, TLS) as they are;
  //   - the request's errors: MovedError (ErrMoved) and the not-a-VPN error (ErrNotVPN) are
  //     final answers of the server; the others are failures of this attempt.
  // Every connection that does not end up in the returned session is closed.
  base::Result<std::unique_ptr<Session>> Dial(const base::Context& ctx);

 private:
  friend struct DialerPeer;  // tests
  friend struct dialerRace;  // HTTP/3, the race and the fall-back (race.cc)

  // ServerHost of Server, wrapped as "client: ...".
  base::Result<std::string> host() const;
  // ServerPath of Server followed by "/.well-known/masque/ip/*/*/".
  std::string templatePath() const;
  // kind ("tcp" or "udp") with "4" for an IPv4 (or IPv4-mapped) Addr, else "6".
  std::string network(std::string_view kind) const;
  // The TLS settings of one connection: a copy of TLSConfig with the server name from host
  // when none is set, the ALPN list, and the dialer's session cache (the QUIC one for QUIC).
  TLSClientConfig tlsConfig(std::string_view host, bool quic,
                            std::vector<std::string> alpn) const;
  // TCP (keep-alive 15 s idle, 5 s interval, 3 probes; Control before connect) and the TLS
  // handshake, both bounded by ctx. A handshake failure closes the TCP connection.
  base::Result<std::shared_ptr<TLSConn>> connectTLS(const base::Context& ctx,
                                                    std::string_view host,
                                                    std::vector<std::string> alpn) const;

  // The HTTP/1.1 upgrade and the HTTP/2 extended CONNECT on an established TLS connection.
  // Every failure closes conn.
  base::Result<std::unique_ptr<Session>> requestH1(const base::Context& ctx,
                                                   std::string_view host,
                                                   std::shared_ptr<TLSConn> conn) const;
  base::Result<std::unique_ptr<Session>> requestH2(const base::Context& ctx,
                                                   std::string_view host,
                                                   std::shared_ptr<TLSConn> conn) const;

  // The automatic choice (the race of QUIC against TLS over TCP and the fall-back) and HTTP/3;
  // in race.cc.
  base::Result<std::unique_ptr<Session>> dialAuto(const base::Context& ctx,
                                                  std::string_view host);
  base::Result<std::unique_ptr<Session>> dialH3(const base::Context& ctx, std::string_view host);

  // The session caches, created on first use and shared by copies of this dialer.
  std::shared_ptr<dialer_internal::Shared> shared_;
};

}  // namespace skiffgate::client
