// The Linux TUN device against the real kernel, each test inside its own network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <cstring>
#include <mutex>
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

// Sends a UDP datagram to port 9 of 10.9.0.2, which the kernel routes out of a device
// configured with 10.9.0.1/24.
void sendToPeer(std::span<const uint8_t> payload) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0x0a090002);
  ASSERT_EQ(::sendto(sock.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(payload.size()));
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

// A reader told that packets are coming looks for them without sleeping: it still reads
// what comes, and Close still ends it. Both kinds of device: with the virtio-net header (the
// engine's, read in batches) and without (read one packet at a time).
TEST_F(TunLinux, ExpectedPacketsAreReadAndCloseEndsTheLooking) {
  for (const char* offload : {"on", "off"}) {
    SCOPED_TRACE(offload);
    ::setenv("SKIFFGATE_TUN_OFFLOAD", offload, 1);
    InNetns([] {
      DevicePtr dev = configured("", 1500, {"10.9.0.1/24"});
      ASSERT_NE(dev, nullptr);
      // Longer than the test: the reader looks throughout.
      dev->ExpectPackets(std::chrono::steady_clock::now() + std::chrono::minutes(10));
      base::Chan<uint8_t> tags(16);
      base::Event ended;
      base::Error loopErr;
      std::thread reader([&] {
        loopErr = ReadPackets(
            *dev, 0,
            [&](std::span<const uint8_t> p) {
              if (p.size() >= 29 && p[0] >> 4 == 4 && p[9] == IPPROTO_UDP) tags.TrySend(p[28]);
            },
            nullptr);
        ended.Set();
      });
      for (uint8_t tag : {uint8_t{7}, uint8_t{8}}) {
        sendToPeer(std::vector<uint8_t>(64, tag));
        bool timed_out = false;
        auto got = tags.RecvUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                  &timed_out);
        ASSERT_TRUE(got) << "the datagram was not read";
        EXPECT_EQ(*got, tag);
      }
      ASSERT_TRUE(dev->Close().ok());
      EXPECT_TRUE(ended.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
          << "Close did not end the looking";
      reader.join();
      EXPECT_TRUE(base::Is(loopErr, base::ErrClosed)) << loopErr.text();
    });
  }
  ::unsetenv("SKIFFGATE_TUN_OFFLOAD");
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
    sendToPeer(std::vector<uint8_t>(1000 - 28, 0xab));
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

// One batch read takes every packet the device has queued, as far as the caller's buffers go;
// the rest waits for the next read, in order.
TEST_F(TunLinux, BatchReadTakesWhatIsQueued) {
  InNetns([] {
    DevicePtr dev = configured("", 1500, {"10.9.0.1/24"});
    ASSERT_NE(dev, nullptr);
    auto* br = dynamic_cast<BatchReader*>(dev.get());
    ASSERT_NE(br, nullptr) << "the device reads batches (" << Offloads(*dev) << ")";
    constexpr int kSent = 6;
    for (int k = 0; k < kSent; k++) {
      sendToPeer(std::vector<uint8_t>(100 + static_cast<size_t>(k), static_cast<uint8_t>(k)));
    }
    watchdog w(dev);
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(bufs.size());
    // The payload tags of our datagrams in the order read (the kernel may send its own packets
    // in between, such as IPv6 router solicitations).
    std::vector<int> got;
    auto take = [&](size_t nbufs) -> size_t {
      auto n = br->ReadBatch(std::span(bufs).first(nbufs), sizes, 0);
      EXPECT_TRUE(n.ok()) << n.error().text();
      if (!n.ok()) return 0;
      for (size_t i = 0; i < *n; i++) {
        const uint8_t* p = bufs[i].data();
        if (sizes[i] >= 29 && p[0] >> 4 == 4 && p[9] == IPPROTO_UDP) {
          EXPECT_EQ(sizes[i], 28u + 100u + p[28]);
          got.push_back(p[28]);
        }
      }
      return *n;
    };
    EXPECT_EQ(take(4), 4u) << "four of the queued packets in one read";
    while (got.size() < kSent) {
      if (take(8) == 0) break;
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    dev->Close();
  });
}

// Two readers of one device: the reader task in Run and other threads asking ReadNow. Every
// packet is handled once, in the order the kernel queued it, whoever read it; ReadNow on the
// caller's thread hands over what was queued, even before any reader task runs.
TEST_F(TunLinux, TurnReaderTakesPacketsInOrderFromTwoReaders) {
  InNetns([] {
    DevicePtr dev = configured("", 1500, {"10.9.0.1/24"});
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(dynamic_cast<TurnReadDevice*>(dev.get()), nullptr);
    std::vector<int> got;  // the handler's, which runs under the reader's lock
    std::vector<std::thread::id> by;
    std::atomic<int> handled{0};
    TurnReader r(
        dev, 0,
        [&](std::span<const std::span<uint8_t>> pkts) {
          for (std::span<const uint8_t> p : pkts) {
            // Our datagrams only: the kernel sends its own packets too.
            if (p.size() < 30 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) continue;
            got.push_back(p[28] << 8 | p[29]);
            by.push_back(std::this_thread::get_id());
            handled++;
          }
        },
        [] { ADD_FAILURE() << "malformed"; });
    auto send = [](int k) {
      sendToPeer(std::vector<uint8_t>{static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k), 1, 2});
    };

    send(0);
    EXPECT_TRUE(r.ReadNow());
    ASSERT_EQ(got, std::vector<int>{0});
    EXPECT_EQ(by[0], std::this_thread::get_id());

    constexpr int kSent = 3000;
    base::Error end;
    {
      watchdog w(dev);
      std::thread task([&] { end = r.Run(); });
      std::atomic<bool> sending{true};
      std::thread asker([&] {
        while (sending) r.ReadNow();
      });
      for (int k = 1; k < kSent; k++) {
        // Within the device's queue (500 packets), so that none is dropped before a read.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (k - handled > 200 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        send(k);
        if (k % 7 == 0) r.ReadNow();
      }
      sending = false;
      asker.join();
      // The rest drains through the reader task.
      for (int i = 0; i < 5000 && handled < kSent; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      dev->Close();
      task.join();
    }
    EXPECT_TRUE(base::Is(end, base::ErrClosed)) << end.text();
    EXPECT_FALSE(r.ReadNow()) << "closed";
    ASSERT_EQ(got.size(), size_t{kSent});
    for (int k = 0; k < kSent; k++) ASSERT_EQ(got[k], k);
  });
}

// A ReadNow while the reader task is in its handler goes on at once, without reading: the
// handler may be waiting for what the asking thread does next (a QUIC connection's thread
// making room for the packet being handed on), and what was queued meanwhile is the task's
// once its handler returns.
TEST_F(TunLinux, TurnReaderReadNowDoesNotWaitForTheTasksHandling) {
  InNetns([] {
    DevicePtr dev = configured("", 1500, {"10.9.0.1/24"});
    ASSERT_NE(dev, nullptr);
    base::Event in_handler, asked;
    std::mutex mu;
    std::vector<int> got;  // guarded by mu
    std::vector<std::thread::id> by;  // guarded by mu
    std::atomic<bool> waited_out{false};
    TurnReader r(
        dev, 0,
        [&](std::span<const std::span<uint8_t>> pkts) {
          for (std::span<const uint8_t> p : pkts) {
            if (p.size() < 30 || p[0] >> 4 != 4 || p[9] != IPPROTO_UDP) continue;
            const int tag = p[28] << 8 | p[29];
            {
              std::lock_guard lock(mu);
              got.push_back(tag);
              by.push_back(std::this_thread::get_id());
            }
            if (tag == 1) {
              in_handler.Set();
              // Not set in time: the asker was held up in ReadNow.
              waited_out = !asked.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            }
          }
        },
        [] { ADD_FAILURE() << "malformed"; });
    base::Error end;
    std::thread task([&] { end = r.Run(); });
    sendToPeer(std::vector<uint8_t>{0, 1, 1, 2});
    const bool handling = in_handler.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(handling) << "the reader task never handled the first packet";
    sendToPeer(std::vector<uint8_t>{0, 2, 1, 2});
    EXPECT_FALSE(r.ReadNow()) << "read while the task held the turn";
    asked.Set();
    for (int i = 0; i < 5000; i++) {
      {
        std::lock_guard lock(mu);
        if (got.size() >= 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    dev->Close();
    task.join();
    EXPECT_TRUE(base::Is(end, base::ErrClosed)) << end.text();
    EXPECT_FALSE(waited_out) << "ReadNow waited for the task's handling";
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    for (std::thread::id id : by) EXPECT_NE(id, std::this_thread::get_id()) << "read by the asker";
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

// Counts what the device's batch reads hand out, to see the kernel's super-packets arrive.
class countingReader final : public PacketReader, public BatchReader {
 public:
  explicit countingReader(DevicePtr dev) : dev_(std::move(dev)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return dev_->Read(buf); }
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) override {
    return count(dynamic_cast<BatchReader&>(*dev_).ReadBatch(bufs, sizes, offset), sizes);
  }
  base::Result<size_t> ReadBatchWhole(std::span<const std::span<uint8_t>> bufs,
                                      std::span<size_t> sizes, size_t offset,
                                      const WholeTCP& whole) override {
    return count(dynamic_cast<BatchReader&>(*dev_).ReadBatchWhole(bufs, sizes, offset, whole),
                 sizes);
  }
  std::atomic<uint64_t> multi{0};  // batch reads that brought more than one packet
  std::atomic<uint64_t> large{0};  // packets above the MTU: super-packets taken whole

 private:
  base::Result<size_t> count(base::Result<size_t> n, std::span<const size_t> sizes) {
    if (!n.ok()) return n;
    if (*n > 1) multi++;
    for (size_t i = 0; i < *n; i++) {
      if (sizes[i] > 1500) large++;
    }
    return n;
  }

  DevicePtr dev_;
};

// Keeps the errors of the device's batch writes: the kernel refusing what we coalesced.
class checkedWriter final : public BatchWriteDevice {
 public:
  explicit checkedWriter(std::shared_ptr<BatchWriteDevice> dev) : dev_(std::move(dev)) {}
  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs,
                                  size_t offset) override {
    auto n = dev_->WriteBatch(bufs, offset);
    if (!n.ok() && !base::Is(n.error(), base::ErrClosed)) {
      std::lock_guard lock(mu_);
      if (errors_.size() < 5) errors_.push_back(n.error().text());
    }
    return n;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::shared_ptr<BatchWriteDevice> dev_;
  std::mutex mu_;
  std::vector<std::string> errors_;  // guarded by mu_
};

// Moves what one device reads into the other through the engine's machinery: ReadPacketBatches
// on one side, each batch handed whole to a BatchWriter (or written packet by packet) on the
// other. With `whole`, the kernel's TCP super-packets cross uncut: the far kernel, which takes a
// segment above the MTU as it comes, checks their checksums.
class relay {
 public:
  relay(DevicePtr from, DevicePtr to, bool whole = false)
      : from_(std::move(from)), to_(std::move(to)) {
    if (auto bw = std::dynamic_pointer_cast<BatchWriteDevice>(to_)) {
      checked_ = std::make_shared<checkedWriter>(bw);
      writer_ = NewBatchWriter(checked_, [this] { drops++; });
    }
    reader_ = std::make_unique<countingReader>(from_);
    t_ = std::thread([this, whole] {
      PacketReader& r = dynamic_cast<BatchReader*>(from_.get()) != nullptr
                            ? static_cast<PacketReader&>(*reader_)
                            : static_cast<PacketReader&>(*from_);
      std::vector<std::span<const uint8_t>> views;
      ReadPacketBatches(
          r, 0,
          [&](std::span<const std::span<uint8_t>> pkts) {
            packets += pkts.size();
            if (writer_) {
              views.assign(pkts.begin(), pkts.end());
              writer_->WritePackets(views);
            } else {
              for (std::span<const uint8_t> p : pkts) (void)to_->Write(p);
            }
          },
          [this] { malformed++; },
          WholeTCP{whole ? [](std::span<const uint8_t>, size_t) { return true; }
                         : std::function<bool(std::span<const uint8_t>, size_t)>()});
    });
  }
  // Ends the relay: the caller closes `from` first.
  void Join() {
    t_.join();
    if (writer_) writer_->Close();
  }
  uint64_t multi() const { return reader_->multi; }
  uint64_t large() const { return reader_->large; }
  std::vector<std::string> WriteErrors() const {
    return checked_ ? checked_->Errors() : std::vector<std::string>{};
  }

  std::atomic<uint64_t> packets{0}, drops{0}, malformed{0};

 private:
  DevicePtr from_, to_;
  std::unique_ptr<countingReader> reader_;
  std::shared_ptr<checkedWriter> checked_;
  std::unique_ptr<BatchWriter> writer_;
  std::thread t_;
};

// The packets the kernel received from the device (written by us), in the calling thread's
// namespace; 0 when the device is not there.
uint64_t rxPackets(const std::string& dev) {
  std::ifstream f("/proc/thread-self/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != dev) continue;
    std::istringstream in(line.substr(colon + 1));
    uint64_t bytes = 0, packets = 0;
    in >> bytes >> packets;
    return packets;
  }
  ADD_FAILURE() << "no statistics of " << dev;
  return 0;
}

struct OffloadCase {
  const char* env;     // SKIFFGATE_TUN_OFFLOAD
  const char* wanted;  // Offloads() of the devices
  bool whole = false;  // the relays take TCP super-packets whole
};

class TunOffload : public ::testing::TestWithParam<OffloadCase> {
 protected:
  void SetUp() override { SKIFF_REQUIRE_NETNS(); }
};

// TCP connections and UDP bursts (IPv4, then IPv6) between two namespaces whose only link is a
// relay between their TUN devices: what one kernel hands out (TCP and UDP super-packets, packets
// with checksums left to us) must reach the other kernel intact, whatever the offloads, and the
// bytes must come back the same both ways.
TEST_P(TunOffload, StreamsAndDatagramsCrossARelayBetweenTwoKernels) {
  ::setenv("SKIFFGATE_TUN_OFFLOAD", GetParam().env, 1);
  constexpr size_t kBytes = 16 << 20;
  std::vector<uint8_t> data(kBytes);
  std::mt19937 rng(11);
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  InNetns([&] {
    DevicePtr a = configured("ta", 1500, {"10.77.0.1/24"});
    ASSERT_NE(a, nullptr);
    MustSh("ip addr add fd77::1/64 dev ta nodad");
    EXPECT_EQ(Offloads(*a), GetParam().wanted);
    // The far side: a device and a listener echoing one IPv4 and then one IPv6 connection, in a
    // namespace of their own.
    DevicePtr b;
    base::UniqueFd udp;  // the far side's datagram socket, bound to [::]:5002
    base::Event ready, stop;
    std::thread far([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
      MustSh("ip link set lo up");
      b = configured("tb", 1500, {"10.77.0.2/24"});
      MustSh("ip addr add fd77::2/64 dev tb nodad");
      int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      base::UniqueFd ls(l);
      int zero = 0, one = 1;
      ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(5001);
      ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ASSERT_EQ(::listen(l, 2), 0);
      udp.reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ::setsockopt(udp.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sa.sin6_port = htons(5002);
      ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      ready.Set();
      for (int k = 0; k < 2; k++) {
        int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(c, 0);
        base::UniqueFd conn(c);
        timeval tv{20, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<uint8_t> buf(256 << 10);
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        ::shutdown(c, SHUT_WR);
      }
      stop.Wait();
    });
    ready.Wait();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Offloads(*b), GetParam().wanted);
    const uint64_t rxBefore = rxPackets("ta");
    relay ab(a, b, GetParam().whole), ba(b, a, GetParam().whole);

    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      base::UniqueFd sock(s);
      timeval tv{20, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_storage to{};
      socklen_t toLen;
      if (v6) {
        auto* t6 = reinterpret_cast<sockaddr_in6*>(&to);
        t6->sin6_family = AF_INET6;
        t6->sin6_port = htons(5001);
        auto addr = MustParseAddr("fd77::2").As16();
        std::memcpy(&t6->sin6_addr, addr.data(), 16);
        toLen = sizeof(sockaddr_in6);
      } else {
        auto* t4 = reinterpret_cast<sockaddr_in*>(&to);
        t4->sin_family = AF_INET;
        t4->sin_port = htons(5001);
        t4->sin_addr.s_addr = htonl(0x0a4d0002);
        toLen = sizeof(sockaddr_in);
      }
      ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), toLen), 0) << strerror(errno);
      std::thread sender([&] {
        for (size_t off = 0; off < data.size();) {
          ssize_t w = ::send(s, data.data() + off, std::min<size_t>(data.size() - off, 1 << 20),
                             MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
        ::shutdown(s, SHUT_WR);
      });
      std::vector<uint8_t> got;
      got.reserve(kBytes);
      std::vector<uint8_t> buf(256 << 10);
      for (;;) {
        ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + n);
      }
      sender.join();
      EXPECT_EQ(got.size(), data.size());
      EXPECT_TRUE(got == data) << "the stream came back changed";

      // Ten datagrams in one send with UDP_SEGMENT: with USO the kernel hands the device one
      // super-packet, which must arrive as the ten datagrams.
      base::UniqueFd u(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int seg = 1000;
      ASSERT_EQ(::setsockopt(u.get(), SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
      (v6 ? reinterpret_cast<sockaddr_in6*>(&to)->sin6_port
           : reinterpret_cast<sockaddr_in*>(&to)->sin_port) = htons(5002);
      std::vector<uint8_t> burst(data.begin(), data.begin() + 10 * seg);
      ASSERT_EQ(::sendto(u.get(), burst.data(), burst.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), toLen),
                static_cast<ssize_t>(burst.size()))
          << strerror(errno);
      timeval wait{5, 0};
      ::setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      for (int k = 0; k < 10; k++) {
        ssize_t n = ::recv(udp.get(), buf.data(), buf.size(), 0);
        ASSERT_EQ(n, seg) << "datagram " << k;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + seg, burst.begin() + k * seg))
            << "datagram " << k;
      }
    }
    stop.Set();
    far.join();

    // The relay into `ta` is ended first, with everything it read written, before the kernel's
    // count is read: a last packet the far kernel sends (an ACK of the close) must be in both
    // counts or in neither.
    b->Close();
    ba.Join();
    const uint64_t rx = rxPackets("ta") - rxBefore;
    a->Close();
    ab.Join();
    EXPECT_EQ(ab.malformed + ba.malformed, 0u);
    // The relay's queue may overflow now and then (TCP sends again); the kernel must never
    // refuse what we wrote.
    EXPECT_EQ(ab.WriteErrors(), std::vector<std::string>{});
    EXPECT_EQ(ba.WriteErrors(), std::vector<std::string>{});
    const std::string on = GetParam().wanted;
    if (on.find("tso") != std::string::npos) {
      // The kernels handed out super-packets.
      EXPECT_GT(ab.multi() + ba.multi(), 0u);
    }
    if (GetParam().whole) {
      EXPECT_GT(ab.large() + ba.large(), 0u);
    } else {
      EXPECT_EQ(ab.large() + ba.large(), 0u);
    }
    if (GetParam().whole) {
      // No count to compare: a whole super-packet that the next segment of its flow follows
      // may still be coalesced with it, now and then (the bytes came back the same above).
    } else if (on.find("gro") != std::string::npos) {
      // Coalesced: the receiving kernel counted fewer packets than the relay wrote to it.
      EXPECT_LT(rx, ba.packets.load());
    } else {
      // Every packet the relay read reached the kernel, but for what its queue dropped.
      EXPECT_GE(rx + ba.drops.load(), ba.packets.load());
    }
  });
  ::unsetenv("SKIFFGATE_TUN_OFFLOAD");
}

INSTANTIATE_TEST_SUITE_P(
    Offloads, TunOffload,
    ::testing::Values(OffloadCase{"on", "csum+tso+uso+gro"}, OffloadCase{"off", "off"},
                      OffloadCase{"csum,gro", "csum+gro"}, OffloadCase{"tso", "csum+tso"},
                      OffloadCase{"on", "csum+tso+uso+gro", true}),
    [](const auto& info) {
      std::string n = info.param.env;
      if (info.param.whole) n += "_whole";
      for (char& c : n) {
        if (c == ',') c = '_';
      }
      return n;
    });

}  // namespace
}  // namespace skiffgate::tun
