// The Linux TUN device against the real kernel, each test inside its own network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/io.h"
#include "base/sync.h"
#include "base/unique_fd.h"
#include "ifconfig/ifconfig.h"
#include "ifconfig/testing/netns.h"
#include "tun/tun.h"

namespace skiffgate::tun {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using skiffgate::testing::InNetns;
using skiffgate::testing::MustSh;

uint16_t checksum(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Closes the device when the deadline passes first, so that a packet that never comes fails the
// test instead of hanging it.
class watchdog {
 public:
  explicit watchdog(DevicePtr dev) {
    t_ = std::thread([this, dev] {
      if (!done_.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        ADD_FAILURE() << "no packet within 10s";
        dev->Close();
      }
    });
  }
  ~watchdog() {
    done_.Set();
    t_.join();
  }

 private:
  base::Event done_;
  std::thread t_;
};

// Reads until a packet passes `want` (the kernel sends its own traffic too, such as IPv6
// router solicitations).
template <typename Pred>
std::vector<uint8_t> readUntil(const DevicePtr& dev, Pred want) {
  watchdog w(dev);
  std::vector<uint8_t> buf(65535);
  for (;;) {
    base::Result<size_t> n = dev->Read(buf);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().text();
      return {};
    }
    std::vector<uint8_t> p(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    if (want(p)) return p;
  }
}

// An up device with the address, the way the host sets one up.
DevicePtr configured(const std::string& name, int mtu, const std::vector<std::string>& addrs) {
  base::Result<DevicePtr> d = Open(name);
  EXPECT_TRUE(d.ok()) << d.error().text();
  if (!d.ok()) return nullptr;
  std::string n = (*d)->Name();
  EXPECT_TRUE(ifconfig::SetMTU(n, mtu).ok());
  for (const auto& a : addrs) {
    base::Error e = ifconfig::AddAddr(n, MustParsePrefix(a));
    EXPECT_TRUE(e.ok()) << e.text();
  }
  EXPECT_TRUE(ifconfig::SetUp(n).ok());
  return *d;
}

class TunLinux : public ::testing::Test {
 protected:
  void SetUp() override { SKIFF_REQUIRE_NETNS(); }
};

TEST_F(TunLinux, OpenNamesAndCloseRemoves) {
  InNetns([] {
    auto first = Open("");
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ((*first)->Name(), "tun0");
    auto named = Open("skiff7");
    ASSERT_TRUE(named.ok()) << named.error().text();
    EXPECT_EQ((*named)->Name(), "skiff7");
    auto pattern = Open("sk%d");
    ASSERT_TRUE(pattern.ok());
    EXPECT_EQ((*pattern)->Name(), "sk0");

    EXPECT_NE(if_nametoindex("skiff7"), 0u);
    EXPECT_TRUE((*named)->Close().ok());
    EXPECT_EQ(if_nametoindex("skiff7"), 0u);
    // Closing again does no harm.
    (*named)->Close();
    EXPECT_TRUE((*first)->Close().ok());
    EXPECT_TRUE((*pattern)->Close().ok());
    EXPECT_EQ(MustSh("ip -o link show type tun"), "");

    // Names the kernel would refuse are refused before anything is opened.
    for (const char* bad : {"abcdefghijklmnop", "a/b", "a b"}) {
      auto r = Open(bad);
      ASSERT_FALSE(r.ok()) << bad;
      EXPECT_EQ(r.error().text(), fmt::format("tun: \"{}\": invalid interface name", bad));
    }
  });
}

TEST_F(TunLinux, PingRoundTrip) {
  InNetns([] {
    DevicePtr dev = configured("", 1400, {"10.9.0.1/24"});
    ASSERT_NE(dev, nullptr);
    EXPECT_THAT(MustSh("ip -o link show " + dev->Name()), ::testing::HasSubstr("mtu 1400"));

    // Ping the device's peer: the echo request comes out of the device.
    int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(s, 0);
    base::UniqueFd sock(s);
    std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
    uint16_t c = checksum(echo);
    echo[2] = static_cast<uint8_t>(c >> 8);
    echo[3] = static_cast<uint8_t>(c);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x0a090002);
    ASSERT_EQ(::sendto(s, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(echo.size()));
    std::vector<uint8_t> req = readUntil(dev, [](const std::vector<uint8_t>& p) {
      return p.size() >= 28 && p[0] >> 4 == 4 && p[9] == IPPROTO_ICMP && p[20] == 8;
    });
    ASSERT_EQ(req.size(), 20u + echo.size());
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 12, req.begin() + 20),
              (std::vector<uint8_t>{10, 9, 0, 1, 10, 9, 0, 2}));
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 20, req.end()), echo);

    // Answer it through the device: the reply reaches the pinging socket.
    std::vector<uint8_t> reply = req;
    std::memcpy(&reply[12], &req[16], 4);
    std::memcpy(&reply[16], &req[12], 4);
    reply[10] = reply[11] = 0;
    uint16_t ipc = checksum(std::span<const uint8_t>(reply.data(), 20));
    reply[10] = static_cast<uint8_t>(ipc >> 8);
    reply[11] = static_cast<uint8_t>(ipc);
    reply[20] = 0;  // echo reply
    reply[22] = reply[23] = 0;
    uint16_t icc = checksum(std::span<const uint8_t>(reply).subspan(20));
    reply[22] = static_cast<uint8_t>(icc >> 8);
    reply[23] = static_cast<uint8_t>(icc);
    auto n = dev->Write(reply);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(*n, reply.size());

    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> got(2000);
    for (;;) {
      ssize_t r = ::recv(s, got.data(), got.size(), 0);
      ASSERT_GT(r, 0) << "no echo reply";
      if (r >= 28 && got[20] == 0) {
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 20, got.begin() + r),
                  std::vector<uint8_t>(reply.begin() + 20, reply.end()));
        break;
      }
    }
    dev->Close();
  });
}

TEST_F(TunLinux, IPv6EchoRequestArrives) {
  InNetns([] {
    DevicePtr dev = configured("", 1500, {"fd00:9::1/64"});
    ASSERT_NE(dev, nullptr);
    int s = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(s, 0);
    base::UniqueFd sock(s);
    std::vector<uint8_t> echo = {ICMP6_ECHO_REQUEST, 0, 0, 0, 0x43, 0x21, 0, 7, 'v', '6'};
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    auto a = MustParseAddr("fd00:9::2").As16();
    std::memcpy(&to.sin6_addr, a.data(), 16);
    ASSERT_EQ(::sendto(s, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(echo.size()));
    std::vector<uint8_t> req = readUntil(dev, [](const std::vector<uint8_t>& p) {
      return p.size() >= 48 && p[0] >> 4 == 6 && p[6] == IPPROTO_ICMPV6 &&
             p[40] == ICMP6_ECHO_REQUEST;
    });
    ASSERT_EQ(req.size(), 40u + echo.size());
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 24, req.begin() + 40),
              std::vector<uint8_t>(a.begin(), a.end()));
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 44, req.end()),
              std::vector<uint8_t>(echo.begin() + 4, echo.end()));
    dev->Close();
  });
}

TEST_F(TunLinux, CloseEndsBlockedRead) {
  InNetns([] {
    auto d = Open("");
    ASSERT_TRUE(d.ok());
    DevicePtr dev = *d;
    base::Event reading;
    base::Error loopErr;
    std::thread reader([&] {
      reading.Set();
      loopErr = ReadPackets(*dev, 0, [](std::span<const uint8_t>) {}, nullptr);
    });
    reading.Wait();
    ASSERT_TRUE(dev->Close().ok());
    reader.join();
    EXPECT_TRUE(base::Is(loopErr, base::ErrClosed)) << loopErr.text();
    std::vector<uint8_t> p = {0x45, 0, 0, 20};
    EXPECT_TRUE(base::Is(dev->Write(p).error(), base::ErrClosed));
  });
}

TEST_F(TunLinux, WritesAndShortBuffers) {
  InNetns([] {
    DevicePtr dev = configured("", 1500, {"10.9.0.1/24"});
    ASSERT_NE(dev, nullptr);
    auto empty = dev->Write({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0u);
    std::vector<uint8_t> huge(65536, 0);
    huge[0] = 0x45;
    EXPECT_EQ(dev->Write(huge).error().text(), "tun: packet too large");

    // A 1000-byte UDP datagram read into a 100-byte buffer: its first 100 bytes.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    base::UniqueFd sock(s);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(0x0a090002);
    std::vector<uint8_t> payload(1000 - 28, 0xab);
    ASSERT_GT(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              0);
    watchdog w(dev);
    std::vector<uint8_t> small(100);
    for (;;) {
      auto n = dev->Read(small);
      ASSERT_TRUE(n.ok()) << n.error().text();
      if (small[0] >> 4 == 4 && small[9] == IPPROTO_UDP) {
        EXPECT_EQ(*n, 100u);
        EXPECT_EQ(small[2] << 8 | small[3], 1000);  // the IPv4 total length
        EXPECT_EQ(small[99], 0xab);
        break;
      }
    }
    dev->Close();
  });
}

TEST_F(TunLinux, MultiQueueGroup) {
  InNetns([] {
    auto one = OpenDevice("", 1);
    ASSERT_TRUE(one.ok()) << one.error().text();
    EXPECT_EQ(one->queues, 1);
    EXPECT_EQ(dynamic_cast<Group*>(one->device.get()), nullptr);
    one->device->Close();

    auto three = OpenDevice("mq0", 3);
    ASSERT_TRUE(three.ok()) << three.error().text();
    EXPECT_EQ(three->queues, 3);
    EXPECT_EQ(three->device->Name(), "mq0");
    std::vector<DevicePtr> qs = Queues(three->device);
    ASSERT_EQ(qs.size(), 3u);
    for (const DevicePtr& q : qs) EXPECT_EQ(q->Name(), "mq0");
    EXPECT_THAT(MustSh("ip -d link show mq0"), ::testing::HasSubstr("multi_queue"));

    // Closing the group closes every queue; the interface goes with the last one.
    EXPECT_TRUE(three->device->Close().ok());
    EXPECT_EQ(if_nametoindex("mq0"), 0u);
    for (const DevicePtr& q : qs) {
      EXPECT_TRUE(base::Is(q->Write(std::vector<uint8_t>{0x45}).error(), base::ErrClosed));
    }

    // Another single-queue device of the same name cannot join a multi-queue one.
    auto mq = OpenDevice("mq1", 2);
    ASSERT_TRUE(mq.ok());
    auto clash = Open("mq1");
    ASSERT_FALSE(clash.ok());
    EXPECT_THAT(clash.error().text(), ::testing::StartsWith("tun: creating mq1: "));
    mq->device->Close();
  });
}

}  // namespace
}  // namespace skiffgate::tun
