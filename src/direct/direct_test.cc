// The direct stack against real sockets on loopback: the device's packets go in through Inject,
// the stack's answers come out of the write function, and the dial connects to listeners and
// echo servers on 127.0.0.1.

#include "direct/direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "base/net.h"
#include "base/sync.h"
#include "direct/netstack/testing/packets.h"
#include "packet/packet.h"

namespace skiffgate::direct {
namespace {

using namespace netstack::testing;  // NOLINT: the packet helpers
using base::AddrPort;
using base::MustParseAddr;

// Dials IPv4 loopback destinations the way the host does, with plain connected sockets.
base::Result<base::UniqueFd> loopDial(const base::Context& ctx, std::string_view network,
                                      std::string_view address) {
  // The context is checked once, before any socket is opened. The connect below blocks without
  // watching it.
  if (ctx.Err()) return ctx.Err();
  int type = SOCK_STREAM, proto = 0;
  std::string host(address);
  uint16_t port = 0;
  if (network == "udp") type = SOCK_DGRAM;
  // An ICMP destination is a bare address without a port, so host stays as passed and port stays
  // 0. Other networks must carry address:port, and a parse error is returned to the caller.
  if (network == "ip4:icmp") {
    type = SOCK_RAW;
    proto = IPPROTO_ICMP;
  } else {
    auto ap = base::ParseAddrPort(address);
    if (!ap.ok()) return ap.error();
    host = ap->addr().String();
    port = ap->port();
  }
  // The UniqueFd owns the descriptor from here on, so the error returns below close it too.
  base::UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, proto));
  if (fd.get() < 0) return base::ErrnoError("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  // For UDP and raw ICMP this sends nothing; it fixes the peer, so the socket receives from that
  // address alone. For TCP it returns once the handshake is done, which the kernel completes for a
  // listening socket even before Accept is called.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    return base::ErrnoError("connect", errno);
  }
  return fd;
}

// A UDP socket on an ephemeral loopback port, and that port's address.
AddrPort loopUDP(base::UniqueFd& fd) {
  fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return AddrPort(MustParseAddr("127.0.0.1"), ntohs(sa.sin_port));
}

// A thread that answers the first datagram fd receives with the same bytes, the first replaced
// by mark when one is given.
std::thread echoOnce(int fd, std::optional<uint8_t> mark = std::nullopt) {
  return std::thread([fd, mark] {
    uint8_t b[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(fd, b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) {
      if (mark) b[0] = *mark;
      sendto(fd, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
}

// The next segment the stack wrote to a device whose writes go to `written`; false when none
// came within the bound that only keeps a fault from hanging the test.
bool recvTCP(base::Chan<std::vector<uint8_t>>& written, Seg& s) {
  auto p = written.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return p && ParseTCP(*p, s);
}

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dial = [this](const base::Context& ctx, std::string_view network,
                       std::string_view address) {
      auto fd = loopDial(ctx, network, address);
      if (fd.ok() && dialSendBuffer_ > 0) {
        ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDBUF, &dialSendBuffer_, sizeof dialSendBuffer_);
      }
      return fd;
    };
    auto n = st_.Attach({dev_}, 1500, [this](std::span<const uint8_t> p) {
      written_.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    }, dial, nullptr);
    ASSERT_TRUE(n.ok()) << n.error().text();
    nic_ = *n;
  }
  void TearDown() override {
    if (nic_) nic_->Close();
  }
  // The next packet the stack wrote to the device.
  std::vector<uint8_t> next() {
    bool timed_out = false;
    auto p = written_.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                &timed_out);
    EXPECT_FALSE(timed_out) << "nothing written to the device";
    return p.value_or(std::vector<uint8_t>{});
  }
  Seg nextTCP() {
    Seg s;
    EXPECT_TRUE(ParseTCP(next(), s));
    return s;
  }
  Seg tcp(uint8_t flags, uint32_t seq, uint32_t ack, const AddrPort& dst,
          std::string_view data = "") {
    Seg s;
    s.src = AddrPort(dev_, 40001);
    s.dst = dst;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.payload = Bytes(data);
    return s;
  }

  base::Addr dev_ = MustParseAddr("10.7.0.2");
  int dialSendBuffer_ = 0;  // the outside sockets' send buffer; 0: the system's
  base::Chan<std::vector<uint8_t>> written_{1024};
  Stack st_;
  std::shared_ptr<engine::DirectNIC> nic_;
};

TEST_F(DirectTest, TCPIsRelayedOnceTheDestinationAccepts) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  nic_->Inject(BuildTCP(tcp(kSyn, 100, 0, dst)));
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer.ok());
  Seg sa = nextTCP();
  ASSERT_EQ(sa.flags, kSyn | kAck);
  EXPECT_EQ(sa.src, dst);
  // A SYN takes one sequence number, so the stack's data starts one past it, just as the device's
  // starts at 101 after its SYN at 100.
  uint32_t nxt = sa.seq + 1;
  nic_->Inject(BuildTCP(tcp(kAck | kPsh, 101, nxt, dst, "ping")));
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(base::ReadFull(**peer, std::span(buf).first(4)).ok());
  EXPECT_EQ(Text(std::span(buf).first(4)), "ping");
  // "ping" fills 101 to 104, so the acknowledgement is 105. It is read before "pong" is written
  // and so cannot arrive combined with that data.
  EXPECT_EQ(nextTCP().ack, 105u);

  ASSERT_TRUE((*peer)->Write(Bytes("pong")).ok());
  Seg d = nextTCP();
  EXPECT_EQ(Text(d.payload), "pong");
  nic_->Inject(BuildTCP(tcp(kAck, 105, nxt + 4, dst)));

  // The destination finishes: the device gets a FIN; the device's FIN ends the other side.
  ASSERT_FALSE((*peer)->CloseWrite());
  Seg fin = nextTCP();
  EXPECT_TRUE(fin.flags & kFin);
  // "pong" took nxt to nxt + 3 and the FIN took nxt + 4, hence nxt + 5.
  nic_->Inject(BuildTCP(tcp(kAck | kFin, 105, nxt + 5, dst)));
  EXPECT_TRUE(base::Is((*peer)->Read(buf).error(), base::ErrEOF));
}

TEST_F(DirectTest, ABulkTransferArrivesWholeAsTheRelayMovesToItsLoop) {
  // More than a relay is served on the device's thread for, so that it moves to the loop in
  // the middle of the stream.
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  Seg syn = tcp(kSyn, 100, 0, dst);
  syn.mss = 1400;
  nic_->Inject(BuildTCP(syn));
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer.ok());
  Seg sa = nextTCP();
  ASSERT_EQ(sa.flags, kSyn | kAck);
  const uint32_t base = sa.seq + 1;
  nic_->Inject(BuildTCP(tcp(kAck, 101, base, dst)));

  std::vector<uint8_t> sent(200 * 1024);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::thread writer([&] { (void)(*peer)->Write(sent); });
  std::vector<uint8_t> got(sent.size());
  size_t have = 0;  // in order from the start
  while (have < sent.size()) {
    Seg d = nextTCP();
    if (d.payload.empty()) break;
    const size_t off = d.seq - base;
    if (off == have) {
      ASSERT_LE(off + d.payload.size(), got.size());
      std::copy(d.payload.begin(), d.payload.end(), got.begin() + static_cast<long>(off));
      have += d.payload.size();
    }
    nic_->Inject(BuildTCP(tcp(kAck, 101, base + static_cast<uint32_t>(have), dst)));
  }
  writer.join();
  ASSERT_EQ(have, sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
}

TEST_F(DirectTest, ClosingTheInterfaceEndsARelayInProgress) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  nic_->Inject(BuildTCP(tcp(kSyn, 100, 0, dst)));
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer.ok());
  Seg sa = nextTCP();
  nic_->Inject(BuildTCP(tcp(kAck, 101, sa.seq + 1, dst)));
  // Both directions are idle; the tunnel goes away.
  ASSERT_FALSE(nic_->Close());
  // Leaves nothing for TearDown to close.
  nic_.reset();
  EXPECT_FALSE(st_.Running());
  std::vector<uint8_t> buf(4);
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto r = (*peer)->Read(buf);
  EXPECT_FALSE(r.ok());
  // Either an end of stream or a reset will do; a timeout would mean that the relay still held its
  // socket.
  EXPECT_FALSE(base::Is(r.error(), base::ErrTimeout)) << "the outside connection was closed";
}

TEST_F(DirectTest, TCPToAClosedPortIsReset) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  (*ln)->Close();
  // The port was just released by the listener, so the dial is refused.
  nic_->Inject(BuildTCP(tcp(kSyn, 100, 0, dst)));
  Seg rst = nextTCP();
  EXPECT_EQ(rst.flags, kRst | kAck);
  // A reset answering a SYN acknowledges the SYN itself: 100 + 1.
  EXPECT_EQ(rst.ack, 101u);
}

// The descriptors this process has open.
size_t openFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// Waits, within a bound that only keeps a fault from hanging the test, until f holds.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 1000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A dial that holds the handshake's last ACK (as the hosts' "tcp-start" dials do): the stack
// lets it go once the device has its SYN-ACK, so that a server that speaks first is not kept
// waiting for the kernel's delayed-ACK timer.
TEST(DirectStackTest, TheOutsidesLastACKGoesOnceTheDeviceIsAnswered) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  auto dial = [&](const base::Context&, std::string_view network,
                  std::string_view) -> base::Result<base::UniqueFd> {
    EXPECT_EQ(network, "tcp-start");
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int zero = 0;
    EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(dst.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 &&
        errno != EINPROGRESS) {
      return base::ErrnoError("connect", errno);
    }
    return fd;
  };
  base::Chan<std::vector<uint8_t>> written(64);
  Stack st;
  auto n = st.Attach({MustParseAddr("10.7.0.2")}, 1500, [&](std::span<const uint8_t> p) {
    written.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
  }, dial, nullptr);
  ASSERT_TRUE(n.ok());
  Seg syn;
  syn.src = AddrPort(MustParseAddr("10.7.0.2"), 40001);
  syn.dst = dst;
  syn.flags = kSyn;
  syn.seq = 100;
  // Over loopback the connect ends inside connect, and the turn that took the SYN answers it.
  (*n)->Inject(BuildTCP(syn));
  Seg s;
  ASSERT_TRUE(recvTCP(written, s)) << "no SYN-ACK";
  EXPECT_EQ(s.flags, kSyn | kAck);
  // The listener has the connection only once that ACK has come (loopback delivers it inside
  // the send); held, it would come with the kernel's delayed-ACK timer, much later.
  pollfd pf{(*ln)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pf, 1, 0), 1) << "the outside's last ACK is still held";
  EXPECT_TRUE((*ln)->Accept().ok());
  (*n)->Close();
}

TEST_F(DirectTest, ManySetUpsAtOnceEndBothWaysWithoutLeaks) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  const size_t fds = openFds();
  constexpr uint16_t kFlows = 24;
  constexpr uint16_t kFirst = 41000;
  auto syn = [&](uint16_t i, uint8_t flags, uint32_t seq, uint32_t ack) {
    Seg s = tcp(flags, seq, ack, dst);
    s.src = AddrPort(dev_, static_cast<uint16_t>(kFirst + i));
    return BuildTCP(s);
  };
  // All the SYNs in one device read.
  std::vector<std::vector<uint8_t>> pkts;
  for (uint16_t i = 0; i < kFlows; i++) pkts.push_back(syn(i, kSyn, 100, 0));
  std::vector<std::span<const uint8_t>> batch(pkts.begin(), pkts.end());
  nic_->InjectBatch(batch);
  std::map<uint16_t, std::unique_ptr<base::Conn>> peers;  // by the device's port
  for (uint16_t i = 0; i < kFlows; i++) {
    auto p = (*ln)->Accept();
    ASSERT_TRUE(p.ok());
    auto local = base::ParseAddrPort((*p)->RemoteAddr());
    ASSERT_TRUE(local.ok());
    peers[local->port()] = std::move(*p);
  }
  // The outside ports say nothing of the device's: pair them by the first byte each carries.
  std::map<uint16_t, uint32_t> nxt;  // the stack's next sequence number, by the device's port
  while (nxt.size() < kFlows) {
    Seg sa = nextTCP();
    if (sa.flags == 0) return;
    ASSERT_EQ(sa.flags, kSyn | kAck);
    EXPECT_EQ(nxt.count(sa.dst.port()), 0u) << "answered twice";
    nxt[sa.dst.port()] = sa.seq + 1;
  }
  std::map<uint16_t, base::Conn*> byDevice;
  for (uint16_t i = 0; i < kFlows; i++) {
    const uint16_t port = static_cast<uint16_t>(kFirst + i);
    Seg d = tcp(kAck | kPsh, 101, nxt[port], dst, std::string(1, static_cast<char>('A' + i)));
    d.src = AddrPort(dev_, port);
    nic_->Inject(BuildTCP(d));
  }
  for (auto& [_, peer] : peers) {
    uint8_t b = 0;
    ASSERT_TRUE(base::ReadFull(*peer, std::span(&b, 1)).ok());
    byDevice[static_cast<uint16_t>(kFirst + (b - 'A'))] = peer.get();
  }
  ASSERT_EQ(byDevice.size(), kFlows);
  // Even flows end from outside (a close, or a reset: the device gets a FIN either way) and then
  // from the device; odd ones are reset by the device, and the outside sees its end.
  for (uint16_t i = 0; i < kFlows; i++) {
    const uint16_t port = static_cast<uint16_t>(kFirst + i);
    if (i % 2 == 1) {
      nic_->Inject(syn(i, kRst, 102, 0));
      continue;
    }
    if (i % 4 == 2) {
      linger lg{1, 0};
      ::setsockopt(byDevice[port]->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    byDevice[port]->Close();
  }
  std::map<uint16_t, bool> fins;
  while (fins.size() < kFlows / 2) {
    Seg f = nextTCP();
    if (f.flags == 0) break;
    if (f.flags & kFin) fins[f.dst.port()] = true;
  }
  EXPECT_EQ(fins.size(), kFlows / 2u);
  for (auto [port, _] : fins) {
    EXPECT_EQ((port - kFirst) % 2, 0) << "a FIN to a flow the device reset";
    Seg f = tcp(kAck | kFin, 102, nxt[port] + 1, dst);
    f.src = AddrPort(dev_, port);
    nic_->Inject(BuildTCP(f));
  }
  for (uint16_t i = 1; i < kFlows; i += 2) {
    base::Conn& peer = *byDevice[static_cast<uint16_t>(kFirst + i)];
    peer.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    uint8_t b;
    auto r = peer.Read(std::span(&b, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(base::Is(r.error(), base::ErrTimeout)) << "the outside was not told";
  }
  peers.clear();
  (*ln)->Close();
  EXPECT_TRUE(eventually([&] { return openFds() <= fds - 1; }))
      << "descriptors left: " << openFds() << ", at the start (with the listener) " << fds;
}

TEST_F(DirectTest, ADevicesResetWhileItsSideIsNotReadResetsTheOutside) {
  // Nothing is read from the device while its FIN is in, or while the outside takes no more of
  // what came before; its reset must still reach the outside, which may stay quiet for long.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "the outside takes no more" : "after the device's FIN");
    auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
    ASSERT_TRUE(ln.ok());
    // The smallest buffers either way: a few kilobytes fill the outside.
    const int small = full ? 1 : 0;
    if (full) ::setsockopt((*ln)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    dialSendBuffer_ = small;
    AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
    Seg syn = tcp(kSyn, 100, 0, dst);
    syn.src = AddrPort(dev_, full ? 40002 : 40001);
    nic_->Inject(BuildTCP(syn));
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer.ok());
    Seg sa;
    do {
      sa = nextTCP();  // past what the earlier case left
    } while (sa.flags != 0 && sa.dst != syn.src);
    ASSERT_EQ(sa.flags, kSyn | kAck);
    uint32_t seq = 101;
    auto send = [&](uint8_t flags, std::string_view data) {
      Seg d = tcp(flags, seq, flags & kRst ? 0 : sa.seq + 1, dst, data);
      d.src = syn.src;
      nic_->Inject(BuildTCP(d));
      seq += static_cast<uint32_t>(data.size()) + (flags & kFin ? 1 : 0);
    };
    if (full) {
      // Far more than both buffers hold, well inside the stack's window.
      const std::string chunk(1000, 'x');
      for (int i = 0; i < 40; i++) send(kAck, chunk);
      ASSERT_LT(seq - 101, sa.wnd);
    } else {
      send(kAck | kFin, "");
      std::vector<uint8_t> buf(4);
      (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      ASSERT_TRUE(base::Is((*peer)->Read(buf).error(), base::ErrEOF));
    }
    send(kRst, "");
    // The outside's connection is gone (a reset), not waiting on the relay.
    auto state = [&] {
      tcp_info ti{};
      socklen_t len = sizeof ti;
      ::getsockopt((*peer)->fd(), IPPROTO_TCP, TCP_INFO, &ti, &len);
      return int{ti.tcpi_state};
    };
    EXPECT_TRUE(eventually([&] { return state() == TCP_CLOSE; }))
        << "the outside's connection is left in state " << state();
  }
}

// A dial whose connect is still in progress: its socket is one end of a stream pair whose
// buffer is full, so it turns writable (connected) once the test drains the other end. One
// whose connect fails: the write end of a full pipe, writable once drained, whose socket error
// cannot be read.
TEST(DirectStackTest, ASYNWaitsForTheConnectInProgressAndIsAnsweredOnce) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the connect fails" : "the connect succeeds");
    int ends[2];
    if (fails) {
      ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
      std::swap(ends[0], ends[1]);  // [0]: the dial's (write) end
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    }
    base::UniqueFd mine(ends[0]), other(ends[1]);
    std::vector<uint8_t> junk(65536, 0);
    while (::write(mine.get(), junk.data(), junk.size()) > 0) {
    }
    int dials = 0;
    auto dial = [&](const base::Context&, std::string_view network, std::string_view)
        -> base::Result<base::UniqueFd> {
      dials++;
      EXPECT_EQ(network, "tcp-start");
      return base::UniqueFd(mine.release());
    };
    base::Chan<std::vector<uint8_t>> written(64);
    std::atomic<int> expected{0};
    Stack st;
    auto n = st.Attach({MustParseAddr("10.7.0.2")}, 1500, [&](std::span<const uint8_t> p) {
      written.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    }, dial, [&](base::TimePoint until) {
      EXPECT_GT(until, std::chrono::steady_clock::now());
      EXPECT_EQ(expected.fetch_add(1), 0) << "told twice";
    });
    ASSERT_TRUE(n.ok());
    Seg syn;
    syn.src = AddrPort(MustParseAddr("10.7.0.2"), 40001);
    syn.dst = AddrPort(MustParseAddr("192.0.2.1"), 80);
    syn.flags = kSyn;
    syn.seq = 100;
    (*n)->Inject(BuildTCP(syn));
    (*n)->Inject(BuildTCP(syn));  // the device's retransmission
    EXPECT_FALSE(written.TryRecv()) << "answered before the connect ended";
    EXPECT_EQ(expected.load(), 0) << "the device's packets expected before its SYN was answered";
    EXPECT_EQ(dials, 1);
    while (::read(other.get(), junk.data(), junk.size()) > 0) {
    }
    Seg s;
    ASSERT_TRUE(recvTCP(written, s)) << "no answer once the connect ended";
    EXPECT_EQ(s.flags, fails ? kRst | kAck : kSyn | kAck);
    EXPECT_EQ(s.ack, 101u);
    // Told once the SYN-ACK is out, and only then: a refused device has nothing to send.
    EXPECT_EQ(expected.load(), fails ? 0 : 1);
    if (!fails) {
      // Relayed both ways over the pair.
      Seg d = syn;
      d.flags = kAck | kPsh;
      d.seq = 101;
      d.ack = s.seq + 1;
      d.payload = Bytes("ping");
      (*n)->Inject(BuildTCP(d));
      std::array<uint8_t, 4> got{};
      size_t have = 0;
      for (int i = 0; i < 1000 && have < got.size(); i++) {
        ssize_t r = ::read(other.get(), got.data() + have, got.size() - have);
        if (r > 0) have += static_cast<size_t>(r);
        if (r <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(Text(std::span(got).first(have)), "ping");
      ASSERT_EQ(::write(other.get(), "pong", 4), 4);
      for (;;) {
        Seg r;
        ASSERT_TRUE(recvTCP(written, r)) << "the outside's bytes never came";
        if (r.payload.empty()) continue;
        EXPECT_EQ(Text(r.payload), "pong");
        break;
      }
    }
    (*n)->Close();
  }
}

TEST(DirectStackTest, EveryTCPDialHasItsOwnDeadline) {
  // Dials share deadlines; ending one dial must not end the next, and none may wait forever.
  struct dialSeen {
    base::Duration left;
    bool done;
  };
  base::Chan<dialSeen> seen(8);
  Stack st;
  auto dial = [&](const base::Context& ctx, std::string_view, std::string_view)
      -> base::Result<base::UniqueFd> {
    auto d = ctx.Deadline();
    seen.Send({d ? *d - std::chrono::steady_clock::now() : base::Duration::max(),
               !ctx.Err().ok()});
    return base::Error::New("refused");
  };
  auto n = st.Attach({MustParseAddr("10.7.0.2")}, 1500, [](std::span<const uint8_t>) {}, dial,
                     nullptr);
  ASSERT_TRUE(n.ok());
  AddrPort dst(MustParseAddr("192.0.2.1"), 80);
  for (uint16_t port : {40001, 40002, 40003}) {
    Seg syn;
    syn.src = AddrPort(MustParseAddr("10.7.0.2"), port);
    syn.dst = dst;
    syn.flags = kSyn;
    syn.seq = 100;
    (*n)->Inject(BuildTCP(syn));
    auto got = seen.Recv();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->done) << "dial from port " << port << " began cancelled";
    EXPECT_GT(got->left, std::chrono::seconds(9));
    EXPECT_LE(got->left, std::chrono::seconds(11));
  }
  (*n)->Close();
}

TEST_F(DirectTest, UDPIsRelayedBothWays) {
  base::UniqueFd s;
  const AddrPort dst = loopUDP(s);
  std::thread echo = echoOnce(s.get(), 'R');
  AddrPort src(dev_, 5555);
  nic_->Inject(BuildUDP(src, dst, Bytes("query")));
  Datagram d;
  ASSERT_TRUE(ParseUDP(next(), d));
  echo.join();
  EXPECT_EQ(d.src, dst);
  EXPECT_EQ(d.dst, src);
  EXPECT_EQ(Text(d.payload), "Ruery");
}

TEST_F(DirectTest, EchoRequestIsAnsweredFromTheRealReply) {
  // The dial here uses a raw ICMP socket.
  base::UniqueFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (raw.get() < 0) GTEST_SKIP() << "no raw ICMP socket (needs root)";
  // An echo request: type 8, code 0, a zero checksum, identifier 0x1234, sequence number 7 and the
  // data "hi".
  std::vector<uint8_t> msg = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'h', 'i'};
  // The checksum must be computed while its own field is still zero.
  base::StoreU16(&msg[2], packet::Checksum(msg));
  auto req = packet::ICMPPacket(dev_, MustParseAddr("127.0.0.1"), msg);
  ASSERT_TRUE(req.ok());
  nic_->Inject(*req);
  auto p = next();
  base::Addr src, dst;
  std::span<const uint8_t> reply;
  ASSERT_TRUE(packet::ICMP(p, src, dst, reply));
  EXPECT_EQ(src, MustParseAddr("127.0.0.1"));
  EXPECT_EQ(dst, dev_);
  EXPECT_EQ(p[8], 64) << "TTL";
  ASSERT_EQ(reply.size(), msg.size());
  EXPECT_EQ(reply[0], 0);
  // Type and checksum differ between request and reply, so the comparison starts at the
  // identifier, at offset 4.
  EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), reply.begin() + 4));
  // Summing a message together with its correct checksum gives 0.
  EXPECT_EQ(packet::Checksum(reply), 0);
}

// One device read through InjectBatch: each packet takes the path Inject would give it (the
// echo to the ICMP path, the datagram and the SYN to the stack, the non-IP packet nowhere),
// and every one is answered.
TEST_F(DirectTest, ABatchGoesWhereEachPacketWould) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort closed = *base::ParseAddrPort((*ln)->Addr());
  (*ln)->Close();
  base::UniqueFd udp;
  const AddrPort server = loopUDP(udp);
  std::thread echo = echoOnce(udp.get());

  std::vector<std::vector<uint8_t>> pkts;
  pkts.push_back(BuildUDP(AddrPort(dev_, 5555), server, Bytes("query")));
  const bool ping =
      base::UniqueFd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)).get() >= 0;
  if (ping) {
    std::vector<uint8_t> msg = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07};
    base::StoreU16(&msg[2], packet::Checksum(msg));
    auto req = packet::ICMPPacket(dev_, MustParseAddr("127.0.0.1"), msg);
    ASSERT_TRUE(req.ok());
    pkts.push_back(*req);
  }
  pkts.push_back({0x50, 0, 0, 0});  // neither IPv4 nor IPv6: dropped
  pkts.push_back(BuildTCP(tcp(kSyn, 100, 0, closed)));
  std::vector<std::span<const uint8_t>> batch(pkts.begin(), pkts.end());
  nic_->InjectBatch(batch);

  int udps = 0, resets = 0, echoes = 0;
  for (size_t i = 0; i < (ping ? 3u : 2u); i++) {
    std::vector<uint8_t> p = next();
    Seg s;
    Datagram d;
    base::Addr src, dst;
    std::span<const uint8_t> reply;
    if (ParseTCP(p, s)) {
      resets += s.flags == (kRst | kAck) && s.ack == 101u;
    } else if (ParseUDP(p, d)) {
      udps += Text(d.payload) == "query";
    } else if (packet::ICMP(p, src, dst, reply)) {
      echoes += !reply.empty() && reply[0] == 0;
    }
  }
  echo.join();
  EXPECT_EQ(udps, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(echoes, ping ? 1 : 0);
}

TEST(DirectStackTest, InterfacesAreNumberedAcrossRestarts) {
  Stack st;
  auto write = [](std::span<const uint8_t>) {};
  auto a = st.Attach({MustParseAddr("10.0.0.1")}, 1400, write, loopDial, nullptr);
  auto b = st.Attach({MustParseAddr("10.0.0.2")}, 1400, write, loopDial, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(st.NICNames(), (std::vector<std::string>{"direct1", "direct2"}));
  (*a)->Inject(std::vector<uint8_t>{0x50, 0, 0, 0});  // neither IPv4 nor IPv6: dropped
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close()) << "closing twice does nothing";
  EXPECT_TRUE(st.Running());
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE(st.Running());
  auto c = st.Attach({MustParseAddr("10.0.0.3")}, 1400, write, loopDial, nullptr);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(st.NICNames(), (std::vector<std::string>{"direct3"}));
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace skiffgate::direct
