/*
 * Runs the stream socket API against the real kernel, over loopback TCP and Unix sockets, and
 * checks both the exact error texts and the identity that Is and IsErrno find behind them. The
 * typical test listens on a port the kernel picks, dials it and only then accepts, all on one
 * thread: the kernel finishes the handshake and queues the connection, so the dial needs no
 * waiting Accept. Helper threads appear where a blocked call has to be ended from outside. The
 * socket tests share a fixture that compares the number of open descriptors before and after, so
 * whatever a test opens must be owned by a local of its body.
 */
#include "base/net.h"
#include "base/testing/helpers.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace skiffgate::base {
namespace {

using namespace std::chrono_literals;

// Reads exactly n bytes as text.
std::string ReadN(Conn& c, size_t n) {
  // A stream may hand over the bytes in pieces, so one Read is not enough. On a failure the
  // missing bytes stay NUL and the caller's comparison fails too. With fewer than n bytes sent and
  // the peer still open, this blocks.
  std::string s(n, '\0');
  Error err = ReadFull(c, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(err) << err.text();
  return s;
}

// Cuts after the last colon, so "[::1]:443" gives "443". Without a colon, npos + 1 wraps to 0 and
// the whole text comes back.
std::string PortOf(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

TEST(SplitHostPortTest, GoCases) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty err marks a case that must succeed. In "[a]b]:80" the first ']' closes the host, and
  // since 'b' follows it instead of a colon, the port counts as missing.
  std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"localhost:http", "localhost", "http", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[]:80", "", "80", ""},
      {"", "", "", "missing port in address"},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"1.2.3.4:80:90", "", "", "address 1.2.3.4:80:90: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b]:80", "", "", "address a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<HostPort> r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      // Joining and splitting again must give the same host: "::1" gets its brackets back, and
      // "[]:80" becomes ":80", whose host is still empty.
      EXPECT_EQ(SplitHostPort(JoinHostPort(r->host, r->port))->host, c.host);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
}

// Every socket test checks that no descriptor outlives it.
class NetTest : public ::testing::Test {
 protected:
  // The count is taken before the body runs and compared after its locals are gone, so a Conn or
  // Listener that fails to close its socket shows up as a difference.
  void SetUp() override { fds_before_ = OpenFds(); }
  void TearDown() override { EXPECT_EQ(OpenFds(), fds_before_); }
  int fds_before_ = 0;
};

// listen asks for port 0, so that the kernel picks a free one; loopback is the bare host, without
// brackets, as JoinHostPort expects it. name becomes the suffix of the test's name.
struct Family {
  const char* name;
  const char* listen;
  const char* loopback;
};

class TCPTest : public NetTest, public ::testing::WithParamInterface<Family> {};

TEST_P(TCPTest, DialAcceptExchangeAndHalfClose) {
  const Family& f = GetParam();
  auto l = ListenTCP(f.listen);
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::string port = PortOf((*l)->Addr());
  // Addr has to report the port that was really bound, not the 0 that was asked for; the dial
  // below depends on it.
  EXPECT_NE(port, "0");
  EXPECT_EQ((*l)->Addr(), JoinHostPort(f.loopback, port));

  auto c = DialTCP(Background(), "tcp", (*l)->Addr());
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok()) << s.error().text();
  Conn& client = **c;
  Conn& server = **s;
  EXPECT_EQ(client.RemoteAddr(), (*l)->Addr());
  EXPECT_EQ(server.LocalAddr(), (*l)->Addr());
  // Both ends name the same connection, so the addresses mirror each other.
  EXPECT_EQ(server.RemoteAddr(), client.LocalAddr());
  EXPECT_EQ(client.Network(), "tcp");

  ASSERT_TRUE(client.Write(Bytes("hello")).ok());
  EXPECT_EQ(ReadN(server, 5), "hello");

  // After the client's half-close the server reads the end, and can still answer.
  ASSERT_FALSE(client.CloseWrite());
  uint8_t buf[8];
  Result<size_t> r = server.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().same(ErrEOF));  // bare, not wrapped
  ASSERT_TRUE(server.Write(Bytes("bye")).ok());
  EXPECT_EQ(ReadN(client, 3), "bye");

  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the close
  // succeeded.
  EXPECT_FALSE(client.Close());
  Error again = client.Close();
  EXPECT_TRUE(Is(again, ErrClosed)) << again.text();
  EXPECT_FALSE(server.Close());
  EXPECT_FALSE((*l)->Close());
}

TEST_P(TCPTest, DeadlineAndCloseEndABlockedRead) {
  const Family& f = GetParam();
  auto l = ListenTCP(f.listen);
  ASSERT_TRUE(l.ok()) << l.error().text();
  auto c = DialTCP(Background(), "tcp", (*l)->Addr());
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The accepted end is never written to but has to stay open: if it were closed, the reads below
  // would see the end of the stream instead of blocking.
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  Conn& client = **c;

  uint8_t buf[8];
  client.SetReadDeadline(std::chrono::steady_clock::now() + 2ms);
  Result<size_t> r = client.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  EXPECT_TRUE(IsTimeout(r.error()));
  EXPECT_EQ(r.error().text(),
            "read tcp " + client.LocalAddr() + "->" + client.RemoteAddr() + ": i/o timeout");

  // The earlier deadline is a point in time that has already passed. Left in place, it could end
  // the next read with ErrTimeout before the close does.
  client.SetReadDeadline(kNoDeadline);
  // The pause gives the read time to block, yet the result does not hang on it, since a read after
  // Close fails with ErrClosed as well. The thread is declared after the connection and so is
  // joined before the connection is destroyed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(2ms);
    client.Close();
  });
  r = client.Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(Families, TCPTest,
                         ::testing::Values(Family{"IPv4", "127.0.0.1:0", "127.0.0.1"},
                                           Family{"IPv6", "[::1]:0", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetTest, EmptyHostListensOnBothFamilies) {
  auto l = ListenTCP(":0");
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::string port = PortOf((*l)->Addr());
  EXPECT_EQ((*l)->Addr(), "[::]:" + port);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto c = DialTCP(Background(), "tcp", JoinHostPort(host, port));
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto s = (*l)->Accept();
    ASSERT_TRUE(s.ok());
    // An IPv4 peer of the dual-stack socket reads as IPv4.
    EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr());
  }

  auto l4 = ListenTCP(":0", "tcp4");
  ASSERT_TRUE(l4.ok()) << l4.error().text();
  EXPECT_EQ((*l4)->Addr(), "0.0.0.0:" + PortOf((*l4)->Addr()));
}

TEST_F(NetTest, DialErrors) {
  // A port nobody listens on.
  std::string closed_addr;
  {
    // Borrows a free port from the kernel; the listener is destroyed at the end of the block, so a
    // dial to its address is refused.
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    closed_addr = (*l)->Addr();
  }
  struct Case {
    std::string network, address, want;
    int errnum;
  };
  // Failures met before there is an address to connect to read "dial tcp: ...", while those of a
  // connect attempt name the address after the network. An errnum of 0 skips the errno check.
  // 70000 is numeric but above 65535, hence "invalid port" and not a failed service lookup.
  std::vector<Case> cases = {
      {"tcp", closed_addr, "dial tcp " + closed_addr + ": connect: connection refused",
       ECONNREFUSED},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address", 0},
      {"tcp", "127.0.0.1:70000", "dial tcp: address 70000: invalid port", 0},
      {"tcp", "127.0.0.1:nosuchservice", "dial tcp: lookup tcp/nosuchservice: unknown port", 0},
      {"tcp4", "[::1]:80", "dial tcp4: address ::1: no suitable address found", 0},
      {"tcp6", "127.0.0.1:80", "dial tcp6: address 127.0.0.1: no suitable address found", 0},
      {"udp", "127.0.0.1:53", "dial udp: unknown network udp", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = DialTCP(Background(), c.network, c.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    if (c.errnum) {
      EXPECT_TRUE(IsErrno(r.error(), c.errnum));
    }
  }

  // The same address gives "connection refused" above, so ErrCanceled shows that a context that
  // has already ended wins over the attempt.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  auto r = DialTCP(done, "tcp", closed_addr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().text();
}

TEST_F(NetTest, DialResolvesNamesAndServices) {
  auto l = ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(l.ok());
  auto c = DialTCP(Background(), "tcp4", "localhost:" + PortOf((*l)->Addr()));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());

  // A name with addresses of both families: listening takes the IPv4 one, dialling tries each.
  auto named = ListenTCP("localhost:0");
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ((*named)->Addr(), "127.0.0.1:" + PortOf((*named)->Addr()));
  auto c2 = DialTCP(Background(), "tcp", "localhost:" + PortOf((*named)->Addr()));
  ASSERT_TRUE(c2.ok()) << c2.error().text();
  ASSERT_TRUE((*named)->Accept().ok());

  auto ips = LookupIP(Background(), "ip4", "localhost");
  ASSERT_TRUE(ips.ok()) << ips.error().text();
  ASSERT_FALSE(ips->empty());
  EXPECT_EQ((*ips)[0].String(), "127.0.0.1");
  // A literal needs no resolver, and its zone must survive.
  auto lit = LookupIP(Background(), "ip", "fe80::1%lo");
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ((*lit)[0].String(), "fe80::1%lo");

}

TEST_F(NetTest, ControlRunsBeforeConnect) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int seen = -1;
  auto c = DialTCP(Background(), "tcp", (*l)->Addr(), [&](int fd) {
    seen = fd;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      return ErrnoError("setsockopt", errno);
    }
    return Error();
  });
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The descriptor seen by the callback is the one the connection ends up with, so options set
  // there hold for the connection; getsockopt confirms it below.
  EXPECT_EQ(seen, (*c)->fd());
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt((*c)->fd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);

  // The callback's own error must keep its identity through the wrapping. The text has no
  // "connect: " part, because the dial stops before that step.
  const Error refused = Error::New("bind to device: not allowed");
  auto r = DialTCP(Background(), "tcp", (*l)->Addr(), [&](int) { return refused; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), refused));
  EXPECT_EQ(r.error().text(), "dial tcp " + (*l)->Addr() + ": bind to device: not allowed");
}

// A listener whose queue is full drops new SYNs, so a further connect stays pending: the
// context must end it.
TEST_F(NetTest, ContextEndsAPendingConnect) {
  // A raw socket is used because ListenTCP takes no backlog argument. The port in sin stays 0, so
  // the kernel picks one and Listener::New reads it back.
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(sock.get(), 0), 0);
  auto l = Listener::New(std::move(sock), "tcp");
  ASSERT_TRUE(l.ok()) << l.error().text();

  std::vector<std::unique_ptr<Conn>> queued;
  Error pending;
  // Nothing accepts, so the first dials may still succeed by filling the queue; their connections
  // are kept open in queued. The first dial that runs into its 100 ms limit is remembered and ends
  // the loop.
  for (int i = 0; i < 8 && !pending; i++) {
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    auto c = DialTCP(ctx, "tcp", (*l)->Addr());
    if (c.ok()) {
      queued.push_back(std::move(c).value());
    } else {
      pending = c.error();
    }
  }
  ASSERT_TRUE(pending) << "every connect went through";
  // The limit belongs to the context, so the error is ErrDeadlineExceeded and not the ErrTimeout
  // of a socket deadline.
  EXPECT_TRUE(Is(pending, ErrDeadlineExceeded)) << pending.text();
  EXPECT_EQ(pending.text(), "dial tcp " + (*l)->Addr() + ": context deadline exceeded");

  // The queue is still full, so this dial hangs as well until the cancel arrives. The thread works
  // on its own copy of the cancel function.
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  auto c = DialTCP(ctx, "tcp", (*l)->Addr());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(Is(c.error(), ErrCanceled)) << c.error().text();
}

TEST_F(NetTest, CloseWakesABlockedAccept) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  (*l)->SetDeadline(std::chrono::steady_clock::now() + 2ms);
  auto r = (*l)->Accept();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  (*l)->SetDeadline(kNoDeadline);

  // Copied before the closing thread starts, for the expected text below.
  std::string addr = (*l)->Addr();
  std::jthread closer([&] {
    std::this_thread::sleep_for(2ms);
    (*l)->Close();
  });
  r = (*l)->Accept();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_EQ(r.error().text(), "accept tcp " + addr + ": use of closed network connection");
}

TEST_F(NetTest, UnixSockets) {
  // The process id keeps parallel runs apart, and the unlink clears a file left by an earlier run
  // with the same id.
  std::string dir = ::testing::TempDir();
  std::string path = dir + "skiff-net-test-" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  auto l = ListenUnix(path);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ((*l)->Addr(), path);

  // The failed bind must also leave the first listener's file alone: the dial below still goes
  // through that path.
  auto busy = ListenUnix(path);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(IsErrno(busy.error(), EADDRINUSE));
  EXPECT_EQ(busy.error().text(), "listen unix " + path + ": bind: address already in use");

  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*c)->RemoteAddr(), path);
  EXPECT_EQ((*s)->LocalAddr(), path);
  EXPECT_EQ((*s)->Network(), "unix");
  ASSERT_TRUE((*c)->Write(Bytes("line\n")).ok());
  EXPECT_EQ(ReadN(**s, 5), "line\n");

  // A descriptor handed over by the service manager is taken as it is.
  UniqueFd dup(::dup((*l)->fd()));
  // The duplicate refers to the same listening socket and so shares its queue: a connection made
  // to path can be accepted through either listener.
  auto inherited = Listener::New(std::move(dup), "unix");
  ASSERT_TRUE(inherited.ok()) << inherited.error().text();
  EXPECT_EQ((*inherited)->Addr(), path);
  auto c2 = DialUnix(path);
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE((*inherited)->Accept().ok());

  // The file goes away although the inherited listener still holds the socket open, so the next
  // dial fails with ENOENT rather than being refused.
  EXPECT_FALSE((*l)->Close());
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);  // Close removed the socket file

  auto gone = DialUnix(path);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsErrno(gone.error(), ENOENT));
  EXPECT_EQ(gone.error().text(), "dial unix " + path + ": connect: no such file or directory");

  // A leading '@' stands for a Linux abstract socket name. It has no file, so there is nothing to
  // unlink first.
  std::string abstract = "@skiff-net-test-" + std::to_string(getpid());
  auto la = ListenUnix(abstract);
  ASSERT_TRUE(la.ok()) << la.error().text();
  EXPECT_EQ((*la)->Addr(), abstract);
  auto ca = DialUnix(abstract);
  ASSERT_TRUE(ca.ok()) << ca.error().text();
  EXPECT_EQ((*ca)->RemoteAddr(), abstract);
}

TEST_F(NetTest, ListenerRefusesASocketThatDoesNotListen) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Owns the second end, so that the descriptor count comes out even. The first end is handed to
  // New, which must close it although it refuses it.
  UniqueFd other(sv[1]);
  auto l = Listener::New(UniqueFd(sv[0]), "unix");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().text(), "listener: not a listening stream socket");
}

}  // namespace
}  // namespace skiffgate::base
