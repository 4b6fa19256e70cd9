/*
 * Pushes hand-built IP packets and scripted fake sessions through the engine, then checks where
 * each packet ended up and which counter recorded it. Packets from the device go in through
 * EngineInternals::forward: the engine checks the source address, then the split rules, then
 * whether a session is set, and the order of those checks decides which drop a packet counts as.
 * Traffic the other way is queued on a fake session and pumped out by toDevice until the session's
 * read fails. The PathTest cases fill in the allowed sources directly, while the last test gets
 * there through SetRules and apply. Counters add up over the life of an engine, so later
 * expectations within a test include the earlier packets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"
#include "engine/testing/fakes.h"
#include "packet/packet.h"

namespace skiffgate::engine {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;

// Network byte order, high byte first: 443 is 0x01BB and is stored as 01 BB. The caller has to
// size the vector beforehand, since neither index is checked.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// The shift binds tighter than the or, and both bytes are widened to int first, so the high byte
// is not lost.
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// An IP packet from src to dst carrying `payload` as protocol `proto`.
std::vector<uint8_t> IPPacket(const char* src, const char* dst, uint8_t proto,
                              std::vector<uint8_t> payload) {
  // Both addresses have to be of one family: the source alone picks the header, and with it how
  // many bytes are copied from each address.
  base::Addr s = MustParseAddr(src), d = MustParseAddr(dst);
  std::vector<uint8_t> p;
  if (s.Is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    // The IPv4 length field covers header and payload, so four payload bytes give 24.
    put16(p, 2, static_cast<uint16_t>(20 + payload.size()));
    p[8] = 64;
    p[9] = proto;
    std::copy_n(s.Bytes().begin(), 4, p.begin() + 12);
    std::copy_n(d.Bytes().begin(), 4, p.begin() + 16);
    // The header checksum comes last, over a header whose own checksum field is still zero;
    // setting any header field after it would make it wrong.
    put16(p, 10, packet::Checksum(std::span(p.data(), 20)));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    // IPv6 counts the payload only and has no header checksum: an empty payload gives length 0 and
    // a packet of 40 bytes.
    put16(p, 4, static_cast<uint16_t>(payload.size()));
    p[6] = proto;
    p[7] = 64;
    std::copy_n(s.Bytes().begin(), 16, p.begin() + 8);
    std::copy_n(d.Bytes().begin(), 16, p.begin() + 24);
  }
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A TCP SYN with an MSS option and a valid checksum.
std::vector<uint8_t> Syn(const char* src, const char* dst, uint16_t mss) {
  std::vector<uint8_t> tcp(24, 0);
  put16(tcp, 0, 40000);
  put16(tcp, 2, 443);
  // The upper four bits are the header length in 32-bit words: 6 words are 24 bytes, the 20 fixed
  // ones plus the four of the MSS option.
  tcp[12] = 0x60;
  tcp[13] = 0x02;
  put16(tcp, 14, 65535);
  // The MSS option is kind 2, length 4 and then the value, which therefore sits at offset 22,
  // where MSSOf reads it.
  tcp[20] = 2;
  tcp[21] = 4;
  put16(tcp, 22, mss);
  // Computed while bytes 16 and 17 are zero and after every other field is set. The pseudo header
  // ties the checksum to the two addresses, so they must be the same ones that IPPacket writes.
  put16(tcp, 16,
        packet::Checksum(tcp, packet::PseudoHeaderSum(MustParseAddr(src), MustParseAddr(dst),
                                                      packet::kProtoTCP, 24)));
  return IPPacket(src, dst, packet::kProtoTCP, tcp);
}

// The MSS of a SYN built by Syn, and whether its TCP checksum verifies.
uint16_t MSSOf(const std::vector<uint8_t>& p, bool& checksumOK) {
  // TCP starts right after a header without options or extension headers, which holds for what
  // IPPacket builds but not for IP packets in general.
  const size_t at = (p[0] >> 4) == 4 ? 20 : 40;
  base::Addr src, dst;
  packet::Addrs(p, src, dst);
  std::span<const uint8_t> tcp(p.data() + at, p.size() - at);
  // Summing a segment together with its stored checksum gives zero when it is intact. An MSS
  // rewritten without adjusting the checksum would show up here.
  checksumOK = packet::Checksum(tcp, packet::PseudoHeaderSum(src, dst, packet::kProtoTCP,
                                                             static_cast<uint32_t>(tcp.size()))) ==
               0;
  return get16(p, at + 22);
}

struct PathTest : ::testing::Test {
  Engine e;
  std::shared_ptr<FakeDevice> dev = std::make_shared<FakeDevice>("tun0");

  PathTest() {
    EngineInternals::setAllowSrc(e, {MustParsePrefix("10.0.0.2/32"),
                                     MustParsePrefix("2001:db8::2/128")});
  }
  // Takes the packet by value because the engine may rewrite it in place when it clamps the MSS; a
  // caller that sends one packet repeatedly keeps its own copy unchanged.
  void Forward(std::vector<uint8_t> p) { EngineInternals::forward(e, *dev, std::move(p)); }
};

// The first half runs without a session and the second half with one. The foreign source counts as
// NotOurs in both, because the source is checked before the session is looked at.
TEST_F(PathTest, DropsByCauseAndSends) {
  // One byte short of the smallest IPv4 header, with a valid version and header length, so that
  // only the size can make it malformed.
  std::vector<uint8_t> short4(19, 0);
  short4[0] = 0x45;
  Forward(short4);
  Forward({});
  Forward(std::vector<uint8_t>(40, 0x50));  // version 5
  Forward(IPPacket("192.0.2.7", "10.0.0.9", 17, {1, 2, 3, 4}));
  // No session yet: the tunnel is down, nothing leaks.
  Forward(IPPacket("10.0.0.2", "10.0.0.9", 17, {1, 2, 3, 4}));

  auto st = e.Stats();
  EXPECT_EQ(st.Drops.Malformed, 3u);
  EXPECT_EQ(st.Drops.NotOurs, 1u);
  EXPECT_EQ(st.Drops.Disconnected, 1u);
  // The total of the causes so far: 3 malformed, 1 not ours and 1 disconnected.
  EXPECT_EQ(st.Dropped, 5u);
  EXPECT_EQ(st.TxPackets, 0u);

  auto s = std::make_shared<FakeSession>(client::Config{});
  EngineInternals::setSession(e, s, false);
  Forward(IPPacket("10.0.0.2", "10.0.0.9", 17, {1, 2, 3, 4}));
  Forward(IPPacket("192.0.2.7", "10.0.0.9", 17, {1, 2, 3, 4}));  // still not ours
  // A bare IPv6 header: only the addresses are read.
  Forward(IPPacket("2001:db8::2", "2001:db8::9", 59, {}));
  // Set only after the good packets. The next packet passes every check and fails in the session's
  // write, which returns before the sent counters are touched.
  s->FailWrites(base::Error::New("session closing"));
  Forward(IPPacket("10.0.0.2", "10.0.0.9", 17, {1, 2, 3, 4}));

  st = e.Stats();
  EXPECT_EQ(st.TxPackets, 2u);
  // The IPv4 packet is 20 + 4 bytes and the bare IPv6 header 40. Whole IP packets are counted, not
  // payloads.
  EXPECT_EQ(st.TxBytes, 24u + 40u);
  EXPECT_EQ(st.Drops.NotOurs, 2u);
  EXPECT_EQ(st.Drops.SessionEnding, 1u);
  EXPECT_EQ(s->Sent().size(), 2u);
  EXPECT_TRUE(dev->Written().empty());  // nothing is sent back to the sender
}

TEST_F(PathTest, SessionReplacedWhilePacketsFlow) {
  // Two device queues send while the lifecycle replaces the session and clears it in between:
  // every packet reaches the session that was current when it was read, or counts as dropped
  // while there was none. Under ThreadSanitizer this also checks the session box itself.
  constexpr int kPackets = 3000;
  // The test holds all the sessions itself, so what was written to one that has since been
  // replaced can still be added up at the end.
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (int i = 0; i < 16; i++) {
    sessions.push_back(std::make_shared<FakeSession>(client::Config{}));
  }
  std::atomic<int> running{2};
  auto send = [&] {
    const auto pkt = IPPacket("10.0.0.2", "10.0.0.9", 17, {1, 2, 3, 4});
    for (int i = 0; i < kPackets; i++) Forward(pkt);
    running--;
  };
  std::thread q1(send), q2(send);
  // Keeps swapping until both senders are done, however long that takes. Every third round also
  // clears the session, which gives the senders a chance to meet the gap.
  for (size_t i = 0; running > 0; i++) {
    EngineInternals::setSession(e, sessions[i % sessions.size()], i % 2 == 1);
    if (i % 3 == 0) EngineInternals::setSession(e, nullptr, false);
  }
  // The senders must have finished before the sums are taken, or a packet could be in a session's
  // list and not yet in the counters.
  q1.join();
  q2.join();

  uint64_t delivered = 0;
  for (const auto& s : sessions) delivered += s->Sent().size();
  const auto st = e.Stats();
  EXPECT_EQ(st.TxPackets, delivered);
  // Each of the 6000 packets ends in exactly one of the two counts. How they divide depends on
  // thread timing, so only the sum is fixed.
  EXPECT_EQ(st.TxPackets + st.Drops.Disconnected, 2u * kPackets);
  // A packet uses the session it loaded at its start for both the check and the write. Being
  // replaced does not make a fake session refuse writes, so none counts as ending.
  EXPECT_EQ(st.Drops.SessionEnding, 0u);
}

// With the clamp the MSS is the path MTU of 1157 less the IP and TCP headers: 1157 - 20 - 20 =
// 1117 for IPv4 and 1157 - 40 - 20 = 1097 for IPv6. Without it 1460 must come through unchanged.
TEST_F(PathTest, MSSIsClampedOnlyOnH3) {
  const struct {
    const char* src;
    const char* dst;
    bool h3;
    uint16_t want;
  } cases[] = {
      {"10.0.0.2", "192.0.2.1", true, 1117},
      {"2001:db8::2", "2001:db8::1", true, 1097},
      {"10.0.0.2", "192.0.2.1", false, 1460},
      {"2001:db8::2", "2001:db8::1", false, 1460},
  };
  for (const auto& c : cases) {
    // A new session per case, so that Sent holds just this case's packet.
    auto s = std::make_shared<FakeSession>(client::Config{});
    EngineInternals::setSession(e, s, c.h3);
    Forward(Syn(c.src, c.dst, 1460));
    ASSERT_EQ(s->Sent().size(), 1u);
    bool ok = false;
    EXPECT_EQ(MSSOf(s->Sent()[0], ok), c.want) << c.src << (c.h3 ? " h3" : " h2");
    EXPECT_TRUE(ok) << c.src;
  }
}

TEST_F(PathTest, ICMPRepliesGoBackToTheDeviceUncounted) {
  auto s = std::make_shared<FakeSession>(client::Config{}, client::Transport::kH3);
  EngineInternals::setSession(e, s, true);
  // An ICMP "fragmentation needed" message (type 3, code 4) whose last two bytes, 0x0514, give a
  // next-hop MTU of 1300; the packet sent below is 1420 bytes.
  auto reply = IPPacket("192.0.2.1", "10.0.0.2", packet::kProtoICMP, {3, 4, 0, 0, 0, 0, 5, 0x14});
  s->SetReply(reply);
  Forward(IPPacket("10.0.0.2", "10.0.0.9", 17, std::vector<uint8_t>(1400, 0)));
  EXPECT_EQ(dev->Written(), std::vector<std::vector<uint8_t>>{reply});
  // The packet did not go through the tunnel, so it is not sent, but its sender was told why, so
  // it is not a drop either.
  EXPECT_EQ(e.Stats().TxPackets, 0u);
  EXPECT_EQ(e.Stats().Dropped, 0u);
}

TEST_F(PathTest, SessionToDeviceCountsAndEndsWithTheReadError) {
  auto s = std::make_shared<FakeSession>(client::Config{});
  s->Deliver(IPPacket("10.0.0.9", "10.0.0.2", 17, {1, 2}));
  s->Deliver(IPPacket("10.0.0.9", "10.0.0.2", 17, {1, 2, 3}));
  // The break follows two queued packets, and toDevice has to deliver both before it returns that
  // error as its own result.
  s->Break(base::ErrEOF);
  base::Error err = EngineInternals::toDevice(e, s, dev);
  EXPECT_TRUE(base::Is(err, base::ErrEOF));
  EXPECT_EQ(dev->Written().size(), 2u);
  auto st = e.Stats();
  EXPECT_EQ(st.RxPackets, 2u);
  EXPECT_EQ(st.RxBytes, 22u + 23u);
}

// A device whose batch writes always fail.
class BrokenBatchDevice : public FakeDevice, public tun::BatchWriteDevice {
 public:
  BrokenBatchDevice() : FakeDevice("tun0") {}
  // Deriving from tun::BatchWriteDevice as well makes toDevice's cast succeed, so it goes through
  // the batch writer and not through Write for each packet.
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>>, size_t) override {
    return base::Error::New("tun: write batch: no buffer space available");
  }
};

TEST_F(PathTest, FailedBatchWritesCountAsDeviceWriteDrops) {
  auto bdev = std::make_shared<BrokenBatchDevice>();
  auto s = std::make_shared<FakeSession>(client::Config{});
  s->Deliver(IPPacket("10.0.0.9", "10.0.0.2", 17, {1, 2}));
  s->Break(base::ErrEOF);
  (void)EngineInternals::toDevice(e, s, bdev);  // returns after the writer finished
  // At least one, since the test does not pin down how often the writer reports a failure. The
  // packet still counts as received: toDevice counts a batch before handing it to the device.
  EXPECT_GE(e.Stats().Drops.DeviceWrite, 1u);
  EXPECT_EQ(e.Stats().RxPackets, 1u);
}

// The direct stack as the engine sees it: records what it was given.
class FakeNIC : public DirectNIC {
 public:
  void Inject(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    // Copies the bytes, because the view points into the caller's packet and need not outlive the
    // call.
    injected.emplace_back(p.begin(), p.end());
  }
  base::Error Close() override {
    std::lock_guard lock(mu);
    closed = true;
    return {};
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> injected;  // guarded by mu
  bool closed = false;                         // guarded by mu
};

class FakeStack : public DirectStack {
 public:
  base::Result<std::shared_ptr<DirectNIC>> Attach(std::vector<base::Addr> addrs, int mtu,
                                                  std::function<void(std::span<const uint8_t>)>,
                                                  engine::DirectDial dial,
                                                  std::function<void(base::TimePoint)>) override {
    std::lock_guard lock(mu);
    attached.push_back(addrs);
    this->mtu = mtu;
    hasDial = static_cast<bool>(dial);
    // The stack keeps its own reference, so a test can still look into a NIC after the engine has
    // closed and dropped it.
    nics.push_back(std::make_shared<FakeNIC>());
    return std::shared_ptr<DirectNIC>(nics.back());
  }
  std::mutex mu;
  std::vector<std::vector<base::Addr>> attached;  // guarded by mu
  std::vector<std::shared_ptr<FakeNIC>> nics;     // guarded by mu
  int mtu = 0;                                    // guarded by mu
  bool hasDial = false;                           // guarded by mu
};

TEST(DirectPathTest, UserspaceRulesDivertDirectTrafficButNotTheDNS) {
  auto host = std::make_shared<FakeHost>();
  auto stack = std::make_shared<FakeStack>();
  auto logs = std::make_shared<base::log::MemoryHandler>();
  Engine e;
  e.Host = host;
  e.Direct = stack;
  e.Logger = base::log::Logger(logs);
  auto parsed = rules::Parse("192.0.2.0/24, direct\nall, proxy\n");
  ASSERT_TRUE(parsed.ok());
  // No device is up yet, so this only stores the rules; the stack is attached once apply brings
  // the device up.
  ASSERT_FALSE(e.SetRules(std::make_shared<const rules::Set>(parsed->set), false));

  client::Config c;
  c.Addresses = {MustParsePrefix("10.0.0.2/32")};
  c.Routes = {capsule::RouteRange{MustParseAddr("0.0.0.0"), MustParseAddr("255.255.255.255"), 0}};
  c.DNS.resize(1);
  c.DNS[0].Nameservers.resize(1);
  // The nameserver lies inside the range that the rules send direct, which makes it the case where
  // the DNS exception has to win over a rule.
  c.DNS[0].Nameservers[0].IPv4Addresses = {MustParseAddr("192.0.2.53")};
  ASSERT_FALSE(EngineInternals::apply(e, base::Background(), MustParseAddr("198.51.100.1"), c));
  {
    std::lock_guard lock(stack->mu);
    ASSERT_EQ(stack->attached.size(), 1u);
    EXPECT_EQ(stack->attached[0], std::vector<base::Addr>{MustParseAddr("10.0.0.2")});
    // The engine's MTU is left unset here, so the attachment falls back to 1280.
    EXPECT_EQ(stack->mtu, 1280);
    EXPECT_TRUE(stack->hasDial);
  }
  EXPECT_EQ(logs->AttrsOf("rules on"),
            (std::vector<std::pair<std::string, std::string>>{{"mode", "userspace"}}));
  // The routes are the server's, whatever the rules say.
  EXPECT_EQ(host->Configured().back().Routes.size(), 2u);

  auto s = std::make_shared<FakeSession>(client::Config{});
  // The allowed sources are not set by hand in this test: they have to come from apply, as a
  // packet whose source is not ours is dropped before it could be diverted.
  EngineInternals::setSession(e, s, false);
  auto q = host->Device();
  // The first destination matches the direct rule. The second matches it too but is the
  // nameserver, so it takes the tunnel, as does the third, which falls to the proxy rule.
  EngineInternals::forward(e, *q, IPPacket("10.0.0.2", "192.0.2.9", 17, {1}));
  EngineInternals::forward(e, *q, IPPacket("10.0.0.2", "192.0.2.53", 17, {1}));
  EngineInternals::forward(e, *q, IPPacket("10.0.0.2", "203.0.113.1", 17, {1}));
  EngineInternals::setSession(e, nullptr, false);
  // Direct traffic keeps flowing between sessions.
  EngineInternals::forward(e, *q, IPPacket("10.0.0.2", "192.0.2.10", 17, {1}));

  auto st = e.Stats();
  EXPECT_EQ(st.DirectPackets, 2u);
  EXPECT_EQ(st.TxPackets, 2u);
  EXPECT_EQ(s->Sent().size(), 2u);
  auto nic = stack->nics.at(0);
  {
    std::lock_guard lock(nic->mu);
    EXPECT_EQ(nic->injected.size(), 2u);
  }

  // Turning the rules off detaches the stack; teardown leaves nothing attached either.
  ASSERT_FALSE(e.SetRules(nullptr, false));
  {
    std::lock_guard lock(nic->mu);
    EXPECT_TRUE(nic->closed);
  }
  EngineInternals::teardown(e);
}

}  // namespace
}  // namespace skiffgate::engine
