// The direct stack against real sockets on loopback: the device's packets go in through Inject,
// the stack's answers come out of the write function, and the dial connects to listeners and
// echo servers on 127.0.0.1.

#include "direct/direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
  if (ctx.Err()) return ctx.Err();
  int type = SOCK_STREAM, proto = 0;
  std::string host(address);
  uint16_t port = 0;
  if (network == "udp") type = SOCK_DGRAM;
  if (network == "ip4:icmp") {
    type = SOCK_RAW;
    proto = IPPROTO_ICMP;
  } else {
    auto ap = base::ParseAddrPort(address);
    if (!ap.ok()) return ap.error();
    host = ap->addr().String();
    port = ap->port();
  }
  base::UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, proto));
  if (fd.get() < 0) return base::ErrnoError("socket", errno);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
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

class DirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = st_.Attach({dev_}, 1500, [this](std::span<const uint8_t> p) {
      written_.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    }, loopDial);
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
  uint32_t nxt = sa.seq + 1;
  nic_->Inject(BuildTCP(tcp(kAck | kPsh, 101, nxt, dst, "ping")));
  std::vector<uint8_t> buf(16);
  ASSERT_TRUE(base::ReadFull(**peer, std::span(buf).first(4)).ok());
  EXPECT_EQ(Text(std::span(buf).first(4)), "ping");
  EXPECT_EQ(nextTCP().ack, 105u);

  ASSERT_TRUE((*peer)->Write(Bytes("pong")).ok());
  Seg d = nextTCP();
  EXPECT_EQ(Text(d.payload), "pong");
  nic_->Inject(BuildTCP(tcp(kAck, 105, nxt + 4, dst)));

  // The destination finishes: the device gets a FIN; the device's FIN ends the other side.
  ASSERT_FALSE((*peer)->CloseWrite());
  Seg fin = nextTCP();
  EXPECT_TRUE(fin.flags & kFin);
  nic_->Inject(BuildTCP(tcp(kAck | kFin, 105, nxt + 5, dst)));
  EXPECT_TRUE(base::Is((*peer)->Read(buf).error(), base::ErrEOF));
}

TEST_F(DirectTest, ABulkTransferArrivesWholeAsTheRelayMovesToItsLargeBuffer) {
  // More than the relay's first buffer, so that it changes buffers in the middle of the stream.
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
  nic_.reset();
  EXPECT_FALSE(st_.Running());
  std::vector<uint8_t> buf(4);
  (*peer)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto r = (*peer)->Read(buf);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(base::Is(r.error(), base::ErrTimeout)) << "the outside connection was closed";
}

TEST_F(DirectTest, TCPToAClosedPortIsReset) {
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  AddrPort dst = *base::ParseAddrPort((*ln)->Addr());
  (*ln)->Close();
  nic_->Inject(BuildTCP(tcp(kSyn, 100, 0, dst)));
  Seg rst = nextTCP();
  EXPECT_EQ(rst.flags, kRst | kAck);
  EXPECT_EQ(rst.ack, 101u);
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
  auto n = st.Attach({MustParseAddr("10.7.0.2")}, 1500, [](std::span<const uint8_t>) {}, dial);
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
  std::thread echo([&] {
    uint8_t b[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(s.get(), b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) {
      b[0] = 'R';
      sendto(s.get(), b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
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
  std::vector<uint8_t> msg = {8, 0, 0, 0, 0x12, 0x34, 0x00, 0x07, 'h', 'i'};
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
  EXPECT_TRUE(std::equal(msg.begin() + 4, msg.end(), reply.begin() + 4));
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
  std::thread echo([&] {
    uint8_t b[64];
    sockaddr_in from{};
    socklen_t fl = sizeof(from);
    ssize_t n = recvfrom(udp.get(), b, sizeof(b), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) {
      sendto(udp.get(), b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });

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
  auto a = st.Attach({MustParseAddr("10.0.0.1")}, 1400, write, loopDial);
  auto b = st.Attach({MustParseAddr("10.0.0.2")}, 1400, write, loopDial);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(st.NICNames(), (std::vector<std::string>{"direct1", "direct2"}));
  (*a)->Inject(std::vector<uint8_t>{0x50, 0, 0, 0});  // neither IPv4 nor IPv6: dropped
  EXPECT_FALSE((*a)->Close());
  EXPECT_FALSE((*a)->Close()) << "closing twice does nothing";
  EXPECT_TRUE(st.Running());
  EXPECT_FALSE((*b)->Close());
  EXPECT_FALSE(st.Running());
  auto c = st.Attach({MustParseAddr("10.0.0.3")}, 1400, write, loopDial);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(st.NICNames(), (std::vector<std::string>{"direct3"}));
  EXPECT_FALSE((*c)->Close());
}

}  // namespace
}  // namespace skiffgate::direct
