/*
 * Turns the dialer's settings into a TLS connection over TCP and passes it to the HTTP/1.1 or
 * HTTP/2 request, or leaves the whole attempt to dialH3 or dialAuto. Dial checks the URL and the
 * address before it picks a transport. Socket options are applied through one callback on the raw
 * descriptor, keep-alive first and then the configured Control. Copies of a dialer point to the
 * same pair of session caches, which tlsConfig creates when it first needs one.
 */
#include "client/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include "base/gotext.h"
#include "base/net.h"

namespace skiffgate::client {

namespace dialer_internal {

// What the copies of one dialer share: the two session caches, made on first use.
struct Shared {
  // Dials on several threads may reach tlsConfig together; the flag lets one of them create both
  // caches while the others wait, after which the pointers are only read.
  std::once_flag once;
  std::shared_ptr<SessionCache> tcp;
  std::shared_ptr<SessionCache> quic;
};

}  // namespace dialer_internal

namespace {

constexpr size_t kSessionCacheSize = 8;

// TCP keep-alive: probes after 15 s of silence, every 5 s, 3 of them.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 5;
// A silent dead peer is given up after about 15 + 3 * 5 = 30 seconds.
constexpr int kKeepAliveCount = 3;

base::Error setInt(int fd, int level, int opt, int v, const char* name) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) return base::ErrnoError(name, errno);
  return {};
}

base::Error keepAlive(int fd) {
  RETURN_IF_ERROR(setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"));
  RETURN_IF_ERROR(setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdle, "setsockopt TCP_KEEPIDLE"));
  RETURN_IF_ERROR(
      setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveInterval, "setsockopt TCP_KEEPINTVL"));
  return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveCount, "setsockopt TCP_KEEPCNT");
}

// The host part of an authority as ServerHost returns it: no port, no brackets.
std::string hostName(std::string_view host) {
  // The bracket case comes first because an IPv6 address contains colons itself. In
  // "[2001:db8::1]:8443" the closing bracket is at index 12, so the 11 characters after the
  // opening one are kept.
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return std::string(host.substr(1, end == std::string_view::npos ? host.npos : end - 1));
  }
  // Without a port, find returns npos and substr keeps the whole string.
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

base::Error RawConn::Control(const std::function<void(int fd)>& f) const {
  if (fd_ < 0) return base::Errorf("raw-control: {}", base::ErrClosed);
  f(fd_);
  return {};
}

base::Error rawControl(const RawConn& c, const std::function<base::Error(int fd)>& op) {
  base::Error opErr;
  base::Error err = c.Control([&](int fd) { opErr = op(fd); });
  // When the descriptor cannot be reached op never runs and opErr stays empty, so the access error
  // is the one to report.
  return err ? err : opErr;
}

Control Controls(std::vector<Control> ops) {
  // Calling an empty std::function throws, so empty entries are removed before the combined
  // operation is built.
  std::erase_if(ops, [](const Control& c) { return !c; });
  if (ops.empty()) return nullptr;
  if (ops.size() == 1) return std::move(ops[0]);
  return [ops = std::move(ops)](std::string_view network, std::string_view address,
                                const RawConn& c) -> base::Error {
    for (const Control& op : ops) {
      if (base::Error err = op(network, address, c)) return err;
    }
    return {};
  };
}

std::string basicAuth(std::string_view client, std::string_view password) {
  std::string plain;
  plain.reserve(client.size() + 1 + password.size());
  plain.append(client).append(":").append(password);
  return "Basic " + base::Base64Encode(plain);
}

Dialer::Dialer() : shared_(std::make_shared<dialer_internal::Shared>()) {}

base::Result<std::string> Dialer::host() const {
  base::Result<std::string> h = ServerHost(Server);
  if (!h.ok()) return base::Errorf("client: {}", h.error());
  return h;
}

std::string Dialer::templatePath() const {
  return ServerPath(Server) + "/.well-known/masque/ip/*/*/";
}

std::string Dialer::network(std::string_view kind) const {
  return std::string(kind) + (Addr.addr().Unmap().Is4() ? "4" : "6");
}

TLSClientConfig Dialer::tlsConfig(std::string_view host, bool quic,
                                  std::vector<std::string> alpn) const {
  // The changes below are made on a copy, so one connection's server name and ALPN list do not
  // leak into the next.
  TLSClientConfig cfg = TLSConfig.value_or(TLSClientConfig{});
  if (cfg.ServerName.empty()) cfg.ServerName = hostName(host);
  cfg.NextProtos = std::move(alpn);
  // A cache set in TLSConfig takes precedence and then serves TCP and QUIC alike.
  if (!cfg.ClientSessionCache) {
    std::call_once(shared_->once, [s = shared_.get()] {
      s->tcp = std::make_shared<SessionCache>(kSessionCacheSize);
      s->quic = std::make_shared<SessionCache>(kSessionCacheSize);
    });
    // Both caches hand out copies of what they hold, so a session resumed by a QUIC
    // connection is never the stored object itself.
    cfg.ClientSessionCache = quic ? shared_->quic : shared_->tcp;
  }
  return cfg;
}

base::Result<std::shared_ptr<TLSConn>> Dialer::connectTLS(const base::Context& ctx,
                                                          std::string_view host,
                                                          std::vector<std::string> alpn) const {
  const std::string net = network("tcp");
  const std::string address = base::AddrPort(Addr.addr().Unmap(), Addr.port()).String();
  // Inside the class, Control names the field, so the type has to be qualified.
  const client::Control& control = Control;
  base::Control raw = [&](int fd) -> base::Error {
    // A failure here aborts the attempt before the configured operation has run.
    RETURN_IF_ERROR(keepAlive(fd));
    if (control) return control(net, address, RawConn(fd));
    return {};
  };
  base::Result<std::unique_ptr<base::Conn>> tcp = base::DialTCP(ctx, net, address, raw);
  if (!tcp.ok()) return tcp.error();
  return TLSConn::Client(ctx, std::move(*tcp), tlsConfig(host, false, std::move(alpn)));
}

base::Result<std::unique_ptr<Session>> Dialer::Dial(const base::Context& ctx) {
  // The URL is checked before the address, so a bad URL is the error reported when both are wrong.
  ASSIGN_OR_RETURN(std::string h, host());
  if (!Addr.IsValid()) return base::Error::New("client: no server address");
  switch (Transport) {
    case client::Transport::kAuto:
      return dialAuto(ctx, h);
    case client::Transport::kH1: {
      // Offering a single protocol keeps the server from selecting one that the request below does
      // not speak.
      ASSIGN_OR_RETURN(auto conn, connectTLS(ctx, h, {"http/1.1"}));
      return requestH1(ctx, h, std::move(conn));
    }
    case client::Transport::kH2: {
      ASSIGN_OR_RETURN(auto conn, connectTLS(ctx, h, {"h2"}));
      return requestH2(ctx, h, std::move(conn));
    }
    case client::Transport::kH3:
      return dialH3(ctx, h);
  }
  // Reached only when Transport holds a value outside the cases above, for example through a cast.
  return base::Errorf("client: unknown transport {}",
                      base::Quote(std::to_string(static_cast<int>(Transport))));
}

// dialAuto and dialH3 (the race, HTTP/3 and the fall-back) are in race.cc.

}  // namespace skiffgate::client
