// Direct dials: sockets bound to the physical interface, for the traffic the rules send around
// the tunnel.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/net.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"

namespace skiffgate::desktop {

namespace {

socklen_t sockaddrOf(const base::AddrPort& to, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (to.addr().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(to.port());
    std::memcpy(&sin->sin_addr, to.addr().Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(to.port());
  std::memcpy(&sin6->sin6_addr, to.addr().Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// Waits until the connection attempt on fd ends, or ctx does.
base::Error waitConnected(const base::Context& ctx, int fd) {
  // The wake-up descriptor is shared with the hook, which may still run after we return.
  auto wake = std::make_shared<base::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return base::ErrnoError("eventfd", errno);
  base::StopFunc stop = base::AfterFunc(ctx, [wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->get(), &one, sizeof one);
  });
  pollfd pf[2] = {{fd, POLLOUT, 0}, {wake->get(), POLLIN, 0}};
  int r;
  do {
    r = ::poll(pf, 2, -1);
  } while (r < 0 && errno == EINTR);
  stop();
  if (r < 0) return base::ErrnoError("poll", errno);
  if (pf[1].revents != 0) return ctx.Err();
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
  if (soerr != 0) return base::ErrnoError("connect", soerr);
  return {};
}

}  // namespace

// Connects a socket of the network's kind to `to`, running `control` on it first. The socket
// is handed back in blocking mode; for "tcp-start", non-blocking, perhaps still connecting, and
// holding the handshake's last ACK.
base::Result<base::UniqueFd> dialBound(const base::Context& ctx, std::string_view network,
                                       const base::AddrPort& to, const client::Control& control) {
  const bool v4 = to.addr().Is4();
  int type = SOCK_STREAM, proto = 0;
  std::string kind;
  if (network.starts_with("tcp")) {
    kind = v4 ? "tcp4" : "tcp6";
  } else if (network.starts_with("udp")) {
    type = SOCK_DGRAM;
    kind = v4 ? "udp4" : "udp6";
  } else if (network.starts_with("ip")) {
    // ICMP datagram sockets: the kernel keeps the echo identifiers apart and no raw socket is
    // needed; the direct stack speaks ICMP messages without the IP header over them.
    type = SOCK_DGRAM;
    proto = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    kind = std::string(network);
  } else {
    return base::Errorf("dial {}: unknown network", network);
  }
  const std::string text = network.starts_with("ip") ? to.addr().String() : to.String();
  auto fail = [&](const base::Error& err) {
    return base::Errorf("dial {} {}: {}", network, text, err);
  };
  if (base::Error err = ctx.Err()) return fail(err);
  sockaddr_storage ss;
  const socklen_t sslen = sockaddrOf(to, ss);
  base::UniqueFd fd(::socket(ss.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, proto));
  if (!fd) return fail(base::ErrnoError("socket", errno));
  if (control) {
    if (base::Error err = control(kind, text, client::RawConn(fd.get()))) return fail(err);
  }
  // The handshake's last ACK waits for the caller (see engine::DirectDial).
  if (network == "tcp-start") base::SetQuickAck(fd.get(), false);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), sslen) < 0) {
    if (errno != EINPROGRESS) return fail(base::ErrnoError("connect", errno));
    if (network == "tcp-start") return fd;
    if (base::Error err = waitConnected(ctx, fd.get())) return fail(err);
  }
  if (network == "tcp-start") return fd;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return fail(base::ErrnoError("fcntl", errno));
  }
  return fd;
}

engine::DirectDial Host::DirectDial(std::string_view device) {
  // Copies: the dial may run on any thread, at any time, even after the host is gone.
  return [s = sys_, iface = Interface, mark = Mark, dev = std::string(device)](
             const base::Context& ctx, std::string_view network,
             std::string_view address) -> base::Result<base::UniqueFd> {
    base::AddrPort to;
    if (network.starts_with("ip")) {
      ASSIGN_OR_RETURN(base::Addr a, base::ParseAddr(address));
      to = base::AddrPort(a.Unmap(), 0);
    } else {
      ASSIGN_OR_RETURN(base::AddrPort ap, base::ParseAddrPort(address));
      to = base::AddrPort(ap.addr().Unmap(), ap.port());
    }
    std::string out = iface;
    if (out.empty()) {
      ASSIGN_OR_RETURN(out, s->DefaultInterface(to.addr().Is6(), dev));
    }
    if (out == dev) {
      return base::Errorf("{}: the interface to bind to is the TUN device",
                          engine::ErrTunnelOnly);
    }
    ASSIGN_OR_RETURN(client::Control control, s->Bind(out));
    return dialBound(ctx, network, to, marked(std::move(control), mark));
  };
}

}  // namespace skiffgate::desktop
