#include "base/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

namespace skiffgate::base {

void SetQuickAck(int fd, bool on) {
#ifdef TCP_QUICKACK
  int v = on ? 1 : 0;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v);
#else
  (void)fd;
  (void)on;
#endif
}

// Host and port

namespace {

// An empty address is left out of the message, so the text never reads "address : missing port".
Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::New(fmt::format("address {}: {}", addr, why));
}

}  // namespace

// Splits at the last colon, then rejects what that split would misread. "[::1]:80" has its last
// colon at 5 and ']' at 4, giving host "::1" and port "80". A bare "::1" leaves ":" as host, which
// still holds a colon and fails. An empty host or port is accepted: ":80" gives "" and "80".
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // Where the later searches for stray brackets begin; they move past the legitimate pair when the
  // host is bracketed.
  size_t j = 0, k = 0;
  // The port starts after the last colon.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  std::string_view host;
  // Indexing 0 is valid here because a colon was found, so the string is not empty.
  if (hostport[0] == '[') {
    // The first ']' must sit just before the last ':'.
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    // Must come before the next test, which reads the character after ']'. "[::1]" ends here: its
    // last colon lies inside the brackets.
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The character after ']' decides the message: "[::1]:80:90" has too many colons, "[::1]80"
    // has no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    // Skips the opening '[' at 0. The search for ']' starts at the colon instead, since the first
    // ']' has already been accounted for.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) {
    return AddrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    return AddrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// Inverse of SplitHostPort: a host with a colon needs brackets, otherwise its own colons could not
// be told from the port separator.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

namespace {

// A port number or a service name of /etc/services.
Result<uint16_t> ParsePort(std::string_view network, std::string_view port) {
  // Port 0 asks the kernel to choose when listening; the chosen number then shows up in the text
  // read back with getsockname.
  if (port.empty()) return uint16_t{0};
  bool numeric = true;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      numeric = false;
      break;
    }
    // Stops accumulating once the value is out of range, so a long digit string cannot wrap around
    // to a valid port. The largest value reached is 65535 * 10 + 9, well within 32 bits.
    if (v <= 65535) v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (numeric) {
    if (v > 65535) return AddrError(port, "invalid port");
    return static_cast<uint16_t>(v);
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  // getservbyname_r needs a terminated string, which a string_view does not promise.
  std::string name(port);
  // A return of 0 with a null result means "not found", so both must be checked. Text with a sign,
  // such as "+80", also ends up here because it is not purely digits.
  if (getservbyname_r(name.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr) {
    return Error::New(fmt::format("lookup {}/{}: unknown port", network, port));
  }
  // s_port is an int holding the port in network byte order, hence the narrowing before the swap.
  return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(res->s_port)));
}

// The address of a socket address; false for families other than IPv4 and IPv6.
bool ToAddrPort(const sockaddr_storage& ss, AddrPort& out) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    out = AddrPort(Addr::From4(b), ntohs(sin.sin_port));
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    Addr a = Addr::From16(b);
    // A nonzero scope becomes the zone, by interface name when there is one and otherwise as the
    // decimal index. ToSockaddr accepts both forms, so the address survives a round trip.
    if (sin6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      if (if_indextoname(sin6.sin6_scope_id, name) != nullptr) {
        a = a.WithZone(name);
      } else {
        a = a.WithZone(std::to_string(sin6.sin6_scope_id));
      }
    }
    out = AddrPort(a, ntohs(sin6.sin6_port));
    return true;
  }
  return false;
}

// The socket address of addr:port; its length.
socklen_t ToSockaddr(const Addr& addr, uint16_t port, sockaddr_storage& ss) {
  // Clears the fields not set below, such as the IPv6 flow information and the scope of an address
  // without a zone.
  std::memset(&ss, 0, sizeof ss);
  if (addr.Is4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    auto b = addr.As4();
    std::memcpy(&sin.sin_addr, b.data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  auto b = addr.As16();
  std::memcpy(&sin6.sin6_addr, b.data(), 16);
  if (!addr.Zone().empty()) {
    unsigned idx = if_nametoindex(addr.Zone().c_str());
    // Interface indexes start at 1, so 0 means no interface has that name. The zone is then tried
    // as a number: "7" gives scope 7, while "eth9" stops at its first letter and leaves 0.
    if (idx == 0) {
      char* end = nullptr;
      unsigned long n = std::strtoul(addr.Zone().c_str(), &end, 10);
      if (end != nullptr && *end == '\0') idx = static_cast<unsigned>(n);
    }
    sin6.sin6_scope_id = idx;
  }
  return sizeof sin6;
}

// The text of a socket's address: "1.2.3.4:80", "[::1]:443", a Unix path ("" when unnamed,
// "@name" for the abstract namespace).
std::string SockaddrText(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    const auto& sun = reinterpret_cast<const sockaddr_un&>(ss);
    // Number of path bytes the kernel filled in. An unnamed socket reports only the family, giving
    // 0, and the path must not be read then.
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (n == 0) return "";
    // An abstract name may contain zero bytes, so its length comes from n and not from a
    // terminator.
    if (sun.sun_path[0] == '\0') return "@" + std::string(sun.sun_path + 1, n - 1);
    // A path that fills sun_path may lack a terminator, so the scan is bounded by n.
    return std::string(sun.sun_path, strnlen(sun.sun_path, n));
  }
  AddrPort ap;
  // An IPv4 peer of a dual-stack socket reads as IPv4, as Go prints it.
  if (ToAddrPort(ss, ap)) return AddrPort(ap.addr().Unmap(), ap.port()).String();
  return "";
}

// Returns "" when the kernel gives no address. Callers treat that as a missing part of the
// message, not as an error.
std::string LocalText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss, len);
}

std::string RemoteText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss, len);
}

// A Unix socket address for path ("@name" is the abstract namespace).
Result<socklen_t> UnixSockaddr(std::string_view path, sockaddr_un& sun) {
  std::memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  // Requires at least one byte to spare, so a path copied into the zeroed structure keeps its
  // terminator.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return ErrnoError("", EINVAL);
  std::memcpy(sun.sun_path, path.data(), path.size());
  if (path[0] == '@') {
    sun.sun_path[0] = '\0';
    // The length must end exactly at the name, because every counted byte belongs to an abstract
    // name and zero padding would make it a different one. "@ab" counts three path bytes: zero,
    // 'a', 'b'.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  }
  return static_cast<socklen_t>(sizeof sun);
}

bool ValidTCPNetwork(std::string_view network) {
  return network == "tcp" || network == "tcp4" || network == "tcp6";
}

}  // namespace

// Conn

struct NetAccess {
  // Lets DialOne build a Conn around an Fd it already waited on. Conn::New would not fit, since it
  // takes a bare descriptor and wraps it itself.
  static std::unique_ptr<Conn> MakeConn(std::unique_ptr<Fd> fd, std::string network,
                                        std::string local, std::string remote) {
    return std::unique_ptr<Conn>(
        new Conn(std::move(fd), std::move(network), std::move(local), std::move(remote)));
  }
};

Result<std::unique_ptr<Conn>> Conn::New(UniqueFd fd, std::string network) {
  // Both texts must be read before fd is moved into the Fd below.
  std::string local = LocalText(fd.get());
  std::string remote = RemoteText(fd.get());
  ASSIGN_OR_RETURN(std::unique_ptr<Fd> f, Fd::New(std::move(fd)));
  return std::unique_ptr<Conn>(
      new Conn(std::move(f), std::move(network), std::move(local), std::move(remote)));
}

Conn::Conn(std::unique_ptr<Fd> fd, std::string network, std::string local, std::string remote)
    : fd_(std::move(fd)),
      network_(std::move(network)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

Conn::~Conn() = default;

// Leaves out the addresses that are empty. A Unix client normally has an unnamed local end, so its
// text reads "read unix /run/x: ..." with no arrow. The original error stays wrapped, so callers
// can still test its cause.
Error Conn::OpError(std::string_view op, const Error& err) const {
  // Go's *net.OpError: "read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout".
  std::string s = fmt::format("{} {}", op, network_);
  if (!local_.empty()) s += " " + local_;
  if (!remote_.empty()) s += (local_.empty() ? " " : "->") + remote_;
  return Error::Wrap(s + ": " + err.text(), err);
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  // Answers before the descriptor is touched, so that a zero count for an empty buffer is not
  // taken for end of stream.
  if (buf.empty()) return size_t{0};
  Result<size_t> r = fd_->Read(buf);
  if (!r.ok()) return OpError("read", r.error());
  // End of stream is returned bare, without the operation and address text that other read errors
  // get.
  if (*r == 0) return ErrEOF;
  return r;
}

Result<size_t> Conn::Write(std::span<const uint8_t> buf) {
  Result<size_t> r = fd_->Send(buf);
  if (!r.ok()) return OpError("write", r.error());
  return r;
}

Error Conn::Close() {
  Error err = fd_->Close();
  if (err) return OpError("close", err);
  return Error();
}

// Sends end of stream to the peer while reading stays possible. The descriptor is used through
// WithFd and stays open; failures are reported under the name "close".
Error Conn::CloseWrite() {
  Error err = fd_->WithFd([](int fd) -> Error {
    if (::shutdown(fd, SHUT_WR) != 0) return ErrnoError("shutdown", errno);
    return Error();
  });
  if (err) return OpError("close", err);
  return Error();
}

Error Conn::CloseRead() {
  Error err = fd_->WithFd([](int fd) -> Error {
    if (::shutdown(fd, SHUT_RD) != 0) return ErrnoError("shutdown", errno);
    return Error();
  });
  if (err) return OpError("close", err);
  return Error();
}

// Listener

Result<std::unique_ptr<Listener>> Listener::New(UniqueFd fd, std::string network) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &v, &len) != 0) {
    return ErrnoError("listener", errno);
  }
  // A stream socket that is merely connected or bound would pass the type test, so the kernel is
  // also asked whether listen was called on it.
  int accepting = 0;
  len = sizeof accepting;
  if (v != SOCK_STREAM ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) {
    return Error::New("listener: not a listening stream socket");
  }
  // Read after bind, so it carries the real port even when port 0 was requested. It must also
  // precede the move of fd.
  std::string addr = LocalText(fd.get());
  ASSIGN_OR_RETURN(std::unique_ptr<Fd> f, Fd::New(std::move(fd)));
  return std::unique_ptr<Listener>(new Listener(std::move(f), std::move(network), std::move(addr)));
}

Listener::Listener(std::unique_ptr<Fd> fd, std::string network, std::string addr)
    : fd_(std::move(fd)), network_(std::move(network)), addr_(std::move(addr)) {}

// Also removes the socket file of a named Unix listener that was not closed explicitly. An error
// has nowhere to go and is dropped.
Listener::~Listener() { Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    // The peer address is not requested because Conn::New reads it from the new descriptor. The
    // flags are set by accept4 itself, leaving no moment in which another thread's exec could
    // inherit the descriptor.
    Result<size_t> r = fd_->ReadOp("accept", [this] {
      return static_cast<ssize_t>(
          ::accept4(fd_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    });
    if (!r.ok()) {
      // A connection that was reset while it waited in the queue is not the listener's error.
      if (IsErrno(r.error(), ECONNABORTED)) continue;
      return Error::Wrap(fmt::format("accept {} {}: {}", network_, addr_, r.error()), r.error());
    }
    return Conn::New(UniqueFd(static_cast<int>(*r)), network_);
  }
}

Error Listener::Close() {
  Error err = fd_->Close();
  if (err) return Error::Wrap(fmt::format("close {} {}: {}", network_, addr_, err), err);
  // Reached only after a successful close. Clearing the path keeps a later Close from deleting a
  // file that another listener has since created under the same name.
  if (!unlink_path_.empty()) {
    ::unlink(unlink_path_.c_str());
    unlink_path_.clear();
  }
  return Error();
}

// Resolution

Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view network,
                                   std::string_view host) {
  int family;
  if (network == "ip") {
    family = AF_UNSPEC;
  } else if (network == "ip4") {
    family = AF_INET;
  } else if (network == "ip6") {
    family = AF_INET6;
  } else {
    return Error::New(fmt::format("lookup {}: unknown network {}", host, network));
  }
  // A literal needs no resolver or thread. It is returned whatever family was asked for, so "ip4"
  // with "::1" yields "::1"; DialTCP and ListenTCP filter families themselves for this reason.
  if (Result<Addr> lit = ParseAddr(host); lit.ok()) {
    return std::vector<Addr>{*lit};
  }
  if (host.empty()) return Error::New("lookup : no such host");
  if (Error err = ctx.Err()) return Errorf("lookup {}: {}", host, err);

  // getaddrinfo cannot be interrupted: it runs on a thread of its own, and a context that ends
  // first leaves it behind to finish into the shared state.
  struct State {
    std::string host;
    int family;
    Event done;
    std::vector<Addr> addrs;  // written before done is set
    int rc = 0;
    int sys_errno = 0;
  };
  // Shared by the caller and the thread, so it lives until the later of the two is finished. The
  // host is copied into it because the caller's view may be gone by then.
  auto st = std::make_shared<State>();
  st->host = std::string(host);
  st->family = family;
  std::thread([st] {
    addrinfo hints{};
    hints.ai_family = st->family;
    // Without a socket type, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    st->rc = ::getaddrinfo(st->host.c_str(), nullptr, &hints, &res);
    // Saved at once, since later calls on this thread may overwrite errno, and the caller's thread
    // has an errno of its own.
    if (st->rc == EAI_SYSTEM) st->sys_errno = errno;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
      AddrPort ap;
      if (!ToAddrPort(ss, ap)) continue;
      // Drops repeats while keeping the resolver's order, which decides the order in which DialTCP
      // tries the addresses.
      bool dup = false;
      for (const Addr& a : st->addrs) dup = dup || a == ap.addr();
      if (!dup) st->addrs.push_back(ap.addr());
    }
    if (res != nullptr) ::freeaddrinfo(res);
    st->done.Set();
  }).detach();

  // Index 1 is the context. On that path the results must not be touched, as the thread may still
  // be writing them.
  if (Select({OnEvent(st->done), OnDone(ctx)}) == 1) {
    return Errorf("lookup {}: {}", host, ctx.Err());
  }
  switch (st->rc) {
    case 0:
      break;
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return Error::New(fmt::format("lookup {}: no such host", host));
    case EAI_SYSTEM:
      return Errorf("lookup {}: {}", host, ErrnoError("", st->sys_errno));
    default: {
      std::string why = gai_strerror(st->rc);
      // Lowercases the first letter so the text reads as part of a longer message.
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Error::New(fmt::format("lookup {}: {}", host, why));
    }
  }
  // A successful lookup can still leave nothing if no entry was IPv4 or IPv6.
  if (st->addrs.empty()) return Error::New(fmt::format("lookup {}: no such host", host));
  return std::move(st->addrs);
}

// TCP

namespace {

// Ends a pending connect when the context ends: the hook sets the write deadline of the
// descriptor it still points at. The dialer takes the pointer away (under mu) before the
// descriptor can go.
struct DialCancel {
  std::mutex mu;
  Fd* fd = nullptr;  // guarded by mu
};

// Makes one attempt on one address. The connect is started without blocking, and the wait for its
// outcome can be cut short by the context.
Result<std::unique_ptr<Conn>> DialOne(const Context& ctx, std::string_view network,
                                      const Addr& addr, uint16_t port, const Control& control) {
  std::string target = AddrPort(addr, port).String();
  auto fail = [&](const Error& err) -> Error {
    return Error::Wrap(fmt::format("dial {} {}: {}", network, target, err), err);
  };
  int family = addr.Is4() ? AF_INET : AF_INET6;
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!sock) return fail(ErrnoError("socket", errno));
  // Runs before connect, so options that must be set on an unconnected socket take effect.
  if (control) {
    if (Error err = control(sock.get())) return fail(err);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(addr, port, ss);
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  // EINPROGRESS means the connection is still being set up. With rc 0 it is already established
  // and the wait below is skipped.
  if (rc != 0 && errno != EINPROGRESS) return fail(ErrnoError("connect", errno));

  ASSIGN_OR_RETURN(std::unique_ptr<Fd> f, Fd::New(std::move(sock)));
  if (rc != 0) {
    auto cancel = std::make_shared<DialCancel>();
    cancel->fd = f.get();
    StopFunc stop = AfterFunc(ctx, [cancel] {
      std::lock_guard lock(cancel->mu);
      if (cancel->fd != nullptr) cancel->fd->SetWriteDeadline(std::chrono::steady_clock::now());
    });
    Error err = f->WaitWritable();
    // A false result means the hook has already been started, and so that the context ended.
    bool stopped = stop();
    {
      // Taking the lock waits out a hook that is using the pointer; one that runs later finds
      // null. This has to precede every return below, since returning destroys f.
      std::lock_guard lock(cancel->mu);
      cancel->fd = nullptr;
    }
    // Tested before err, so the caller sees the context's error and not the timeout the hook
    // provoked.
    if (!stopped) {
      // The context ended while connecting (the hook may have cut the wait short).
      return fail(ctx.Err());
    }
    if (err) return fail(err);
    // A socket becomes writable when connecting ends, whether it worked or not; SO_ERROR tells
    // which. A refused connection is reported here.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(f->fd(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(ErrnoError("connect", soerr));
  }
  std::string local = LocalText(f->fd());
  std::string remote = RemoteText(f->fd());
  return NetAccess::MakeConn(std::move(f), std::string(network), std::move(local),
                             std::move(remote));
}

}  // namespace

// Tries the resolved addresses one after another and returns the first connection. If none works,
// the first address's error is returned; it already carries its "dial" prefix from DialOne.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view network,
                                      std::string_view address, const Control& control) {
  if (!ValidTCPNetwork(network)) {
    return Error::New(fmt::format("dial {}: unknown network {}", network, network));
  }
  auto fail = [&](const Error& err) -> Error {
    return Error::Wrap(fmt::format("dial {}: {}", network, err), err);
  };
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return fail(split.error());
  HostPort hp = std::move(split).value();
  Result<uint16_t> port = ParsePort(network, hp.port);
  if (!port.ok()) return fail(port.error());
  if (Error err = ctx.Err()) return fail(err);

  std::vector<Addr> addrs;
  if (hp.host.empty()) {
    // The local system, as Go dials it.
    addrs.push_back(network == "tcp6" ? Addr::IPv6Loopback() : MustParseAddr("127.0.0.1"));
  } else {
    std::string_view ipnet = network == "tcp4" ? "ip4" : network == "tcp6" ? "ip6" : "ip";
    Result<std::vector<Addr>> r = LookupIP(ctx, ipnet, hp.host);
    if (!r.ok()) return fail(r.error());
    for (const Addr& a : *r) {
      Addr u = a.Unmap();
      if (network == "tcp4" && !u.Is4()) continue;
      if (network == "tcp6" && !a.Is6()) continue;
      addrs.push_back(network == "tcp6" ? a : u);
    }
    if (addrs.empty()) return fail(AddrError(hp.host, "no suitable address found"));
  }

  Error first;
  for (const Addr& a : addrs) {
    Result<std::unique_ptr<Conn>> c = DialOne(ctx, network, a, *port, control);
    if (c.ok()) return c;
    if (!first) first = c.error();
    // Once the context has ended, the remaining addresses would fail for the same reason.
    if (ctx.Err()) break;
  }
  return first;
}

// Binds a single address, even when the host resolves to several. Resolution uses the background
// context, so the call can block for as long as the resolver takes.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address, std::string_view network) {
  if (!ValidTCPNetwork(network)) {
    return Error::New(fmt::format("listen {}: unknown network {}", network, network));
  }
  auto fail = [&](std::string_view where, const Error& err) -> Error {
    std::string s = fmt::format("listen {}", network);
    if (!where.empty()) s += fmt::format(" {}", where);
    return Error::Wrap(s + ": " + err.text(), err);
  };
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return fail("", hp.error());
  Result<uint16_t> port = ParsePort(network, hp->port);
  if (!port.ok()) return fail("", port.error());

  Addr addr;
  // Set only for "tcp" with no host, where one IPv6 socket is meant to accept IPv4 as well.
  bool dual = false;
  if (hp->host.empty()) {
    if (network == "tcp4") {
      addr = Addr::IPv4Unspecified();
    } else {
      addr = Addr::IPv6Unspecified();
      dual = network == "tcp";
    }
  } else {
    std::string_view ipnet = network == "tcp4" ? "ip4" : network == "tcp6" ? "ip6" : "ip";
    Result<std::vector<Addr>> r = LookupIP(Background(), ipnet, hp->host);
    if (!r.ok()) return fail("", r.error());
    // The first suitable address; for "tcp" an IPv4 one when there is one, as Go listens.
    for (const Addr& a : *r) {
      Addr u = a.Unmap();
      if (network == "tcp4" && !u.Is4()) continue;
      if (network == "tcp6" && !a.Is6()) continue;
      if (network == "tcp6") {
        addr = a;
        break;
      }
      if (!addr.IsValid() || (!addr.Is4() && u.Is4())) addr = u;
      if (addr.Is4()) break;
    }
    if (!addr.IsValid()) return fail("", AddrError(hp->host, "no suitable address found"));
  }

  // A lambda because it may run twice, the second time with IPv4. Its errors name the address of
  // that attempt.
  auto open = [&](const Addr& a, bool dual_stack) -> Result<UniqueFd> {
    std::string where = AddrPort(a, *port).String();
    UniqueFd sock(::socket(a.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           IPPROTO_TCP));
    if (!sock) return fail(where, ErrnoError("socket", errno));
    // Allows binding again while old connections of a previous listener on the port are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.Is6()) {
      // Set explicitly both ways, because the default is a system setting.
      int v6only = dual_stack ? 0 : 1;
      ::setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(a, *port, ss);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return fail(where, ErrnoError("bind", errno));
    }
    if (::listen(sock.get(), SOMAXCONN) != 0) return fail(where, ErrnoError("listen", errno));
    return sock;
  };
  Result<UniqueFd> sock = open(addr, dual);
  // Other failures, such as a port in use, are final; retrying on IPv4 could hide them.
  if (!sock.ok() && dual && IsErrno(sock.error(), EAFNOSUPPORT)) {
    // No IPv6 on this host: every address means every IPv4 address.
    sock = open(Addr::IPv4Unspecified(), false);
  }
  if (!sock.ok()) return sock.error();
  return Listener::New(std::move(sock).value(), std::string(network));
}

// Unix

Result<std::unique_ptr<Conn>> DialUnix(std::string_view path) {
  auto fail = [&](const Error& err) -> Error {
    return Error::Wrap(fmt::format("dial unix {}: {}", path, err), err);
  };
  sockaddr_un sun;
  Result<socklen_t> len = UnixSockaddr(path, sun);
  if (!len.ok()) return fail(Errorf("connect: {}", len.error()));
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return fail(ErrnoError("socket", errno));
  // A blocking connect: a Unix socket connects at once, or waits only while the listener's
  // queue is full.
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&sun), *len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(ErrnoError("connect", errno));
  return Conn::New(std::move(sock), "unix");
}

// Binding a named path creates a file, so each failure after bind must remove it. A failed bind
// does not, as the file there may belong to another socket.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  auto fail = [&](const Error& err) -> Error {
    return Error::Wrap(fmt::format("listen unix {}: {}", path, err), err);
  };
  sockaddr_un sun;
  Result<socklen_t> len = UnixSockaddr(path, sun);
  if (!len.ok()) return fail(Errorf("bind: {}", len.error()));
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return fail(ErrnoError("socket", errno));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&sun), *len) != 0) {
    return fail(ErrnoError("bind", errno));
  }
  // Indexing 0 is valid because UnixSockaddr has already refused an empty path. Abstract names
  // have no file to remove.
  bool named = path[0] != '@';
  if (::listen(sock.get(), SOMAXCONN) != 0) {
    // The error is built before unlink, which could overwrite errno.
    Error err = fail(ErrnoError("listen", errno));
    if (named) ::unlink(std::string(path).c_str());
    return err;
  }
  Result<std::unique_ptr<Listener>> l = Listener::New(std::move(sock), "unix");
  if (!l.ok()) {
    if (named) ::unlink(std::string(path).c_str());
    return l.error();
  }
  (*l)->addr_ = std::string(path);
  // From here on the listener is responsible for the file, and its Close removes it.
  if (named) (*l)->unlink_path_ = std::string(path);
  return l;
}

}  // namespace skiffgate::base
