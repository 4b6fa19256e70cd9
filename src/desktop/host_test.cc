// The desktop host against a recording fake of the system operations: a route table, devices
// that know whether they were closed, and every call in order.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <set>

#include "base/gotext.h"
#include "base/net.h"
#include "desktop/desktop.h"
#include "desktop/desktop_internal.h"
#include "rules/rules.h"

namespace skiffgate::desktop {
namespace {

using base::MustParseAddr;
using base::MustParsePrefix;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// A tunnel device with no kernel behind it. The fake system keeps a shared pointer to it in
// `devices`, so a test can still look at `closed` after the host has dropped its own pointer.
class fakeDevice final : public tun::Device {
 public:
  explicit fakeDevice(std::string name) : name_(std::move(name)) {}
  base::Error Close() override {
    closed = true;
    return {};
  }
  std::string Name() const override { return name_; }
  // The host only opens, names and closes devices, so Read can simply fail and Write can claim the
  // whole buffer was taken.
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Error::New("no data"); }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  bool closed = false;

 private:
  std::string name_;
};

// System operations with state: the interfaces of every route, the devices made, the DNS
// written. An entry of `fail` makes the call with that text fail.
class fakeSys final : public sys {
 public:
  std::vector<std::string> calls;
  std::map<std::string, base::Error> fail;
  // AddRoute appends to the list, so two tunnels can hold one prefix. The host, gateway and
  // replace calls overwrite the list with a single interface.
  std::map<base::Prefix, std::vector<std::string>> table;  // route → interfaces
  // An interface without an entry makes DefaultGateway fail. An entry holding the empty address
  // succeeds and means a route through the link itself. Both address families share the one entry.
  std::map<std::string, base::Addr> gateways{{"eth0", MustParseAddr("192.168.1.1")}};
  // An empty name means the family has no default route, and DefaultInterface then fails.
  std::string default4 = "eth0";
  std::string default6 = "eth0";
  std::vector<std::pair<std::string, base::Prefix>> subnets{
      {"eth0", MustParsePrefix("192.168.1.0/24")}};
  // Returned by ApplyDNS next to the list of skipped servers; while it is set nothing enters
  // dnsWritten.
  base::Error dnsErr;
  std::set<std::string> dnsWritten;
  std::vector<std::shared_ptr<fakeDevice>> devices;
  // Filled when a control runs on a socket, not when Bind is called, so it shows that the control
  // really reached the dial.
  std::vector<std::string> bound;  // the interfaces of the controls Bind gave, as they ran

  base::Error AddHostRoute(const base::Prefix& dst, const base::Addr& gw,
                           std::string_view iface) override {
    return record(fmt::format("AddHostRoute {} {} {}", dst.String(), gwText(gw), iface),
                  [&] { table[dst] = {std::string(iface)}; });
  }
  base::Error AddGatewayRoute(const base::Prefix& dst, const base::Addr& gw,
                              std::string_view iface) override {
    return record(fmt::format("AddGatewayRoute {} {} {}", dst.String(), gwText(gw), iface),
                  [&] { table[dst] = {std::string(iface)}; });
  }
  base::Error AddRoute(std::string_view iface, const base::Prefix& p) override {
    return record(fmt::format("AddRoute {} {}", iface, p.String()),
                  [&] { table[p].push_back(std::string(iface)); });
  }
  // Plays a system that can use plain DNS servers only and skips the other protocols. The device
  // counts as written only when there is no error and at least one server was usable, which
  // matches the condition under which the host marks its DNS as applied.
  sysdns::Applied ApplyDNS(std::string_view dev, const sysdns::Config& c) override {
    calls.push_back(fmt::format("ApplyDNS {}", dev));
    sysdns::Applied a;
    bool any = false;
    for (const sysdns::Server& s : c.Servers) {
      if (s.Proto != sysdns::Proto::kDNS) a.skipped.push_back(s);
      else any = true;
    }
    a.err = dnsErr;
    if (!a.err && any) dnsWritten.insert(std::string(dev));
    return a;
  }
  // The text just recorded is also the key into `fail`. The returned control holds a bare pointer
  // to this fake, so the fake must outlive each socket operation that runs it.
  base::Result<client::Control> Bind(std::string_view iface) override {
    calls.push_back(fmt::format("Bind {}", iface));
    if (auto it = fail.find(calls.back()); it != fail.end()) return it->second;
    return client::Control([this, i = std::string(iface)](std::string_view, std::string_view,
                                                          const client::RawConn&) {
      bound.push_back(i);
      return base::Error();
    });
  }
  // The lookups (this one, DefaultInterface, OnLink and RouteInterfaces) are not recorded, so the
  // expected call lists hold the changes and bindings without the questions asked in between.
  base::Result<base::Addr> DefaultGateway(bool, std::string_view iface) override {
    auto it = gateways.find(std::string(iface));
    if (it == gateways.end()) return base::Error::New("ifconfig: no default route");
    return base::Result<base::Addr>(it->second);
  }
  // When the default interface is the excluded one this fails; it does not search for a second
  // candidate.
  base::Result<std::string> DefaultInterface(bool v6, std::string_view exclude) override {
    const std::string& d = v6 ? default6 : default4;
    if (d.empty() || d == exclude) return base::Error::New("ifconfig: no default route");
    return d;
  }
  base::Error DeleteHostRoute(const base::Prefix& dst, const base::Addr& gw,
                              std::string_view iface) override {
    return record(fmt::format("DeleteHostRoute {} {} {}", dst.String(), gwText(gw), iface),
                  [&] { table.erase(dst); });
  }
  base::Error DeleteGatewayRoute(const base::Prefix& dst, const base::Addr& gw,
                                 std::string_view iface) override {
    return record(fmt::format("DeleteGatewayRoute {} {} {}", dst.String(), gwText(gw), iface),
                  [&] { table.erase(dst); });
  }
  // Takes out one interface and leaves other holders of the same prefix in place, unlike the host
  // and gateway deletions, which erase the whole entry.
  base::Error DeleteRoute(std::string_view iface, const base::Prefix& p) override {
    return record(fmt::format("DeleteRoute {} {}", iface, p.String()), [&] { unroute(iface, p); });
  }
  bool OnLink(std::string_view iface, const base::Addr& a) override {
    for (const auto& [i, p] : subnets) {
      if (i == iface && p.Contains(a)) return true;
    }
    return false;
  }
  // Devices are numbered by how many were made so far, so a recreated device is utun1 after utun0
  // and tests can tell them apart by name. The requested name shows up only in the call text. A
  // failed open adds no device and uses up no number.
  base::Result<tun::DevicePtr> OpenDevice(std::string_view name, int queues, int mtu,
                                          const std::vector<base::Prefix>& addrs) override {
    std::vector<std::string> as;
    for (const auto& p : addrs) as.push_back(p.String());
    calls.push_back(fmt::format("OpenDevice {} {} {} {}", name, queues, mtu,
                                base::FormatList(as)));
    if (auto it = fail.find("OpenDevice"); it != fail.end()) return it->second;
    auto d = std::make_shared<fakeDevice>(fmt::format("utun{}", devices.size()));
    devices.push_back(d);
    return tun::DevicePtr(d);
  }
  base::Error ReplaceRoute(std::string_view iface, const base::Prefix& p) override {
    return record(fmt::format("ReplaceRoute {} {}", iface, p.String()),
                  [&] { table[p] = {std::string(iface)}; });
  }
  base::Error RevertDNS(std::string_view dev) override {
    return record(fmt::format("RevertDNS {}", dev), [&] { dnsWritten.erase(std::string(dev)); });
  }
  // A route missing from the table gives an empty list and no error. Repair reads that as a route
  // that disappeared, whereas an error makes it stop checking.
  base::Result<std::vector<std::string>> RouteInterfaces(const base::Prefix& p) override {
    if (auto it = fail.find("RouteInterfaces"); it != fail.end()) return it->second;
    auto it = table.find(p);
    return it == table.end() ? std::vector<std::string>{} : it->second;
  }

  // The calls since the last look, emptied.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

 private:
  // "-" stands for a route without a gateway, through the interface itself.
  static std::string gwText(const base::Addr& gw) { return gw.IsValid() ? gw.String() : "-"; }
  // Indexing creates an entry when the prefix is unknown; the erase at the end removes it again,
  // so no empty list stays behind to look like a route.
  void unroute(std::string_view iface, const base::Prefix& p) {
    auto& v = table[p];
    v.erase(std::remove(v.begin(), v.end(), iface), v.end());
    if (v.empty()) table.erase(p);
  }
  // Records the call first, then looks for a planned failure, and runs the effect only on success.
  // A failed attempt is therefore visible in `calls` but leaves the route table and the DNS set as
  // they were.
  template <typename F>
  base::Error record(std::string call, F&& effect) {
    calls.push_back(call);
    if (auto it = fail.find(call); it != fail.end()) return it->second;
    effect();
    return {};
  }
};

// The resolver stays zero, so Configure makes no DNS call unless a test fills it in. The MTU is
// the 1280 seen in the expected OpenDevice texts.
engine::Settings settings(std::vector<std::string> addrs, std::vector<std::string> routes) {
  engine::Settings s;
  for (const auto& a : addrs) s.Addresses.push_back(MustParsePrefix(a));
  for (const auto& r : routes) s.Routes.push_back(MustParsePrefix(r));
  s.MTU = 1280;
  return s;
}

sysdns::Server server(std::string_view addr, sysdns::Proto proto = sysdns::Proto::kDNS) {
  sysdns::Server s;
  s.Addr = MustParseAddr(addr);
  s.Proto = proto;
  if (proto != sysdns::Proto::kDNS) s.Name = "dns.example";
  return s;
}

// Wires a host to the fake system and a log kept in memory. `fs` must be declared before `host`,
// because members are built in that order and the host is constructed from it.
class HostTest : public ::testing::Test {
 protected:
  HostTest() : fs(std::make_shared<fakeSys>()), host(fs) {
    logs = std::make_shared<base::log::MemoryHandler>();
    host.Logger = base::log::Logger(logs);
  }
  // Slots are shared by the whole process, so a number still held after a test would shift the
  // ones the Slots test expects.
  ~HostTest() override { host.Close(); }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure
  // the caller gets null.
  tun::DevicePtr configure(const engine::Settings& s) {
    auto d = host.Configure(base::Background(), s);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.ok() ? *d : nullptr;
  }
  std::vector<std::pair<std::string, std::string>> attrs(std::string_view msg) {
    return logs->AttrsOf(msg);
  }
  // Works through the attributes, so a record logged without any would count as not logged.
  bool logged(std::string_view msg) { return !logs->AttrsOf(msg).empty(); }

  std::shared_ptr<fakeSys> fs;
  std::shared_ptr<base::log::MemoryHandler> logs;
  Host host;
};

// Follows the add-then-delete reconciliation in Configure, which compares the wanted routes with
// the ones the host remembers adding and never asks the system.
TEST_F(HostTest, ConfigureKeepsTheDeviceAndReconcilesRoutes) {
  tun::DevicePtr d = configure(settings({"10.9.0.2/32"}, {"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_THAT(fs->take(), ElementsAre("OpenDevice utun 1 1280 [10.9.0.2/32]",
                                      "AddRoute utun0 10.0.0.0/8", "AddRoute utun0 172.16.0.0/12"));

  // The same settings again change nothing.
  EXPECT_EQ(configure(settings({"10.9.0.2/32"}, {"10.0.0.0/8", "172.16.0.0/12"})), d);
  // The addresses match, both routes are remembered, and the empty resolver equals the one
  // recorded for this device, so no step reaches the system.
  EXPECT_THAT(fs->take(), IsEmpty());

  // One route in, one out: the new one goes in first. The MTU of a kept device stays.
  auto s = settings({"10.9.0.2/32"}, {"10.0.0.0/8", "192.168.0.0/16"});
  s.MTU = 1400;
  EXPECT_EQ(configure(s), d);
  EXPECT_THAT(fs->take(),
              ElementsAre("AddRoute utun0 192.168.0.0/16", "DeleteRoute utun0 172.16.0.0/12"));
}

TEST_F(HostTest, NewAddressesMakeANewDeviceAfterTheDNSIsTakenBack) {
  auto s = settings({"10.9.0.2/32"}, {"10.0.0.0/8"});
  s.Resolver.Servers = {server("10.9.0.53")};
  s.Resolver.Domains = {""};
  configure(s);
  s.Addresses = {MustParsePrefix("10.9.0.3/32")};
  // Drops the calls of the first Configure so that the list below starts with the change of
  // address.
  fs->take();
  tun::DevicePtr d = configure(s);
  EXPECT_TRUE(fs->devices[0]->closed);
  EXPECT_EQ(d->Name(), "utun1");
  // The old device's routes went with it: the new one gets them all again.
  EXPECT_THAT(fs->take(),
              ElementsAre("RevertDNS utun0", "OpenDevice utun 1 1280 [10.9.0.3/32]",
                          "AddRoute utun1 10.0.0.0/8", "ApplyDNS utun1"));
}

// Checks that Configure stops at the first route error yet remembers what it had done, so that a
// later call continues from there.
TEST_F(HostTest, ConfigureErrors) {
  fs->fail["OpenDevice"] = base::Error::New("creating TUN device utun: busy");
  auto r = host.Configure(base::Background(), settings({"10.9.0.2/32"}, {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "creating TUN device utun: busy");
  fs->fail.clear();

  // Kept as one object so that base::Is can show the host wraps the original error and does not
  // just copy its text.
  const base::Error boom = base::Error::New("boom");
  fs->fail["AddRoute utun0 10.2.0.0/16"] = boom;
  r = host.Configure(base::Background(),
                     settings({"10.9.0.2/32"}, {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "adding route 10.2.0.0/16: boom");
  EXPECT_TRUE(base::Is(r.error(), boom));
  fs->fail.clear();
  fs->take();

  // The device stayed, with the route added before the failure: only the others are added.
  fs->fail["DeleteRoute utun0 10.1.0.0/16"] = boom;
  r = host.Configure(base::Background(),
                     settings({"10.9.0.2/32"}, {"10.2.0.0/16", "10.3.0.0/16"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "deleting route 10.1.0.0/16: boom");
  EXPECT_THAT(fs->take(), ElementsAre("AddRoute utun0 10.2.0.0/16", "AddRoute utun0 10.3.0.0/16",
                                      "DeleteRoute utun0 10.1.0.0/16"));
  // The open that failed at the start made no device, and neither route error caused a second one
  // to be opened.
  EXPECT_EQ(fs->devices.size(), 1u);
  fs->fail.clear();
  configure(settings({"10.9.0.2/32"}, {"10.2.0.0/16", "10.3.0.0/16"}));
  EXPECT_THAT(fs->take(), ElementsAre("DeleteRoute utun0 10.1.0.0/16"));
}

// Walks the single remembered host route through each transition in routeServer: added, unchanged,
// replaced, no longer wanted, and added without a gateway.
TEST_F(HostTest, ProtectKeepsOneRouteToTheServer) {
  auto p = host.Protect(base::Background(), MustParseAddr("203.0.113.7"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->Interface, "eth0");
  EXPECT_THAT(fs->take(),
              ElementsAre("Bind eth0", "AddHostRoute 203.0.113.7/32 192.168.1.1 eth0"));

  // The same server behind the same gateway: nothing to do.
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
  // The socket control is made anew at every Protect; only the route is compared with the one
  // remembered and left alone.
  EXPECT_THAT(fs->take(), ElementsAre("Bind eth0"));

  // Another server: the old route goes.
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("198.51.100.1")).ok());
  // The host remembers just one such route, so the old one is deleted before the new one takes its
  // place.
  EXPECT_THAT(fs->take(), ElementsAre("Bind eth0", "DeleteHostRoute 203.0.113.7/32 192.168.1.1 eth0",
                                      "AddHostRoute 198.51.100.1/32 192.168.1.1 eth0"));

  // On the interface's own subnet no route is wanted.
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("192.168.1.20")).ok());
  EXPECT_THAT(fs->take(),
              ElementsAre("Bind eth0", "DeleteHostRoute 198.51.100.1/32 192.168.1.1 eth0"));

  // A default route to the link itself: a route through the interface; a zone is dropped.
  fs->gateways["eth0"] = base::Addr();
  // An IPv6 server becomes a /128, and the empty gateway is a valid answer here, unlike the
  // missing one that makes DefaultGateway fail.
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("2001:db8::7%eth0")).ok());
  EXPECT_THAT(fs->take(), ElementsAre("Bind eth0", "AddHostRoute 2001:db8::7/128 - eth0"));

  // Close removes it even without a device.
  EXPECT_TRUE(host.Close().ok());
  EXPECT_THAT(fs->take(), ElementsAre("DeleteHostRoute 2001:db8::7/128 - eth0"));
}

// Covers both ways to end up without a host route, no gateway found and a route refused. Protect
// succeeds in each, because the socket is still bound to the interface.
TEST_F(HostTest, ProtectWithoutAGatewayReliesOnTheBinding) {
  fs->gateways.clear();
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
  EXPECT_THAT(fs->take(), ElementsAre("Bind eth0"));
  EXPECT_THAT(attrs("no gateway for the route to the server; relying on the binding alone"),
              ElementsAre(Pair("interface", "eth0"), Pair("error", "ifconfig: no default route")));

  fs->gateways["eth0"] = MustParseAddr("192.168.1.1");
  fs->fail["AddHostRoute 203.0.113.7/32 192.168.1.1 eth0"] = base::Error::New("refused");
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
  EXPECT_THAT(attrs("adding the route to the server; relying on the binding alone"),
              ElementsAre(Pair("route", "203.0.113.7/32"), Pair("gateway", "192.168.1.1"),
                          Pair("error", "refused")));
  // Nothing was installed, so Close has nothing to remove.
  fs->take();
  // The host route is remembered only after AddHostRoute succeeded, so the refused one is not
  // deleted.
  host.Close();
  EXPECT_THAT(fs->take(), IsEmpty());
}

TEST_F(HostTest, ProtectErrors) {
  configure(settings({"10.9.0.2/32"}, {}));
  // Configure made the device utun0, so this asks to bind the tunnel's own sockets to the tunnel.
  // Protect refuses before it calls Bind.
  host.Interface = "utun0";
  auto p = host.Protect(base::Background(), MustParseAddr("203.0.113.7"));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(base::Is(p.error(), engine::ErrTunnelOnly));
  EXPECT_EQ(p.error().text(),
            "the server is only reachable through the tunnel itself: the interface to bind to is "
            "the TUN device");

  host.Interface = "";
  // With no interface named, the host falls back to the default route, and the lookup error comes
  // back without a prefix.
  fs->default4 = "";
  p = host.Protect(base::Background(), MustParseAddr("203.0.113.7"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "ifconfig: no default route");

  host.Interface = "eth9";
  fs->fail["Bind eth9"] = base::Error::New("interface \"eth9\": no such network interface");
  p = host.Protect(base::Background(), MustParseAddr("203.0.113.7"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "interface \"eth9\": no such network interface");
  // Protect calls Bind before it touches the route to the server, so a failed binding leaves no
  // route behind.
  EXPECT_FALSE(fs->table.count(MustParsePrefix("203.0.113.7/32")));
}

TEST_F(HostTest, ProtectMarksSocketsWithTheMark) {
  // Setting SO_MARK is a privileged operation on Linux, so without root the control itself would
  // fail.
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN";
  host.Mark = 0x2a;
  auto p = host.Protect(base::Background(), MustParseAddr("203.0.113.7"));
  ASSERT_TRUE(p.ok());
  // A real socket is needed, since the mark is set in the kernel and read back from there.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(p->Control("tcp4", "203.0.113.7:443", client::RawConn(fd.get())).ok());
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x2au);
  // The binding control ran as well: a non-zero mark adds a second control after it and does not
  // replace it.
  EXPECT_THAT(fs->bound, ElementsAre("eth0"));
}

// Edits the route table behind the host's back, one case per route, and checks which ones Repair
// takes back.
TEST_F(HostTest, RepairPutsBackWhatOthersTook) {
  configure(settings({"10.9.0.2/32"}, {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}));
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
  fs->table.erase(MustParsePrefix("10.1.0.0/16"));               // deleted
  fs->table[MustParsePrefix("10.2.0.0/16")] = {"wlan0"};         // moved
  fs->table[MustParsePrefix("10.3.0.0/16")] = {"utun7"};         // another tunnel's
  fs->table.erase(MustParsePrefix("203.0.113.7/32"));
  fs->take();

  host.Repair({"utun7"});
  EXPECT_THAT(fs->take(), ElementsAre("ReplaceRoute utun0 10.1.0.0/16",
                                      "ReplaceRoute utun0 10.2.0.0/16",
                                      "AddHostRoute 203.0.113.7/32 192.168.1.1 eth0"));
  // was_through shows the interfaces found before the replacement; for a route that had vanished
  // the list is empty.
  EXPECT_THAT(logs->Lines(),
              ::testing::Contains(
                  "level=INFO msg=\"route put back\" route=10.2.0.0/16 device=utun0 "
                  "was_through=[wlan0]"));
  EXPECT_TRUE(logged("route to the server put back"));

  // All in place: nothing to do.
  host.Repair({"utun7"});
  EXPECT_THAT(fs->take(), IsEmpty());

  // A failed check is logged and ends the repair.
  fs->fail["RouteInterfaces"] = base::Error::New("netlink: busy");
  // The error on the first route leaves the checks at once, so the other routes and the route to
  // the server are not looked at either.
  host.Repair({});
  EXPECT_THAT(fs->take(), IsEmpty());
  EXPECT_THAT(attrs("checking the routes"), ElementsAre(Pair("error", "netlink: busy")));
}

TEST_F(HostTest, DNSIsAppliedOnceAndTakenBack) {
  auto s = settings({"10.9.0.2/32"}, {});
  // The fake skips the TLS server, but the plain one is enough for the DNS to count as applied.
  // The log then lists only the server in use.
  s.Resolver.Servers = {server("10.9.0.53"), server("10.9.0.54", sysdns::Proto::kTLS)};
  s.Resolver.Domains = {""};
  configure(s);
  EXPECT_THAT(fs->take(), ElementsAre("OpenDevice utun 1 1280 [10.9.0.2/32]", "ApplyDNS utun0"));
  EXPECT_THAT(attrs("DNS applied"),
              ElementsAre(Pair("device", "utun0"), Pair("servers", "[dns://10.9.0.53]"),
                          Pair("domains", "all")));
  EXPECT_THAT(attrs("DNS server skipped: this system cannot use it from here"),
              ElementsAre(Pair("server", "tls://dns.example@10.9.0.54")));

  configure(s);
  // Same device and equal configuration: applyDNS returns before it reverts or writes.
  EXPECT_THAT(fs->take(), IsEmpty());

  // A changed configuration: the old is taken back before the new is written.
  s.Resolver.Domains = {"corp.example", "lab.example"};
  // Clears the earlier "DNS applied" record so that the lookup below finds the new one.
  logs->Clear();
  configure(s);
  EXPECT_THAT(fs->take(), ElementsAre("RevertDNS utun0", "ApplyDNS utun0"));
  EXPECT_THAT(attrs("DNS applied"), ::testing::Contains(Pair("domains",
                                                             "[corp.example lab.example]")));

  // Leaving the DNS alone takes it back.
  s.Resolver = {};
  // An empty resolver differs from the recorded one, so the revert runs, and applyDNS then stops
  // before writing anything.
  configure(s);
  EXPECT_THAT(fs->take(), ElementsAre("RevertDNS utun0"));
  EXPECT_THAT(fs->dnsWritten, IsEmpty());
}

// When every server is skipped the host does not mark the DNS as applied, even though the call
// reported no error.
TEST_F(HostTest, UnusableDNSServersWriteNothing) {
  auto s = settings({"10.9.0.2/32"}, {});
  s.Resolver.Servers = {server("10.9.0.54", sysdns::Proto::kTLS),
                        server("10.9.0.55", sysdns::Proto::kHTTPS)};
  s.Resolver.Domains = {""};
  configure(s);
  EXPECT_EQ(logs->Records().size(), 2u);  // the two skipped servers
  EXPECT_FALSE(logged("DNS applied"));
  fs->take();
  EXPECT_TRUE(host.Close().ok());
  EXPECT_THAT(fs->take(), IsEmpty());  // no RevertDNS
}

// The host records what was asked for before it tries, so a refused configuration counts as seen
// until the configuration or the device changes.
TEST_F(HostTest, AFailedDNSIsNotRetriedUntilSomethingChanges) {
  auto s = settings({"10.9.0.2/32"}, {});
  s.Resolver.Servers = {server("10.9.0.53")};
  s.Resolver.Domains = {""};
  fs->dnsErr = base::Error::New("sysdns: utun0: link busy");
  configure(s);
  EXPECT_THAT(attrs("applying the DNS"),
              ElementsAre(Pair("device", "utun0"), Pair("error", "sysdns: utun0: link busy")));
  fs->take();
  configure(s);
  EXPECT_THAT(fs->take(), IsEmpty());

  fs->dnsErr = {};
  // A changed search list alone makes the configuration unequal and triggers a new attempt.
  s.Resolver.Search = {"corp.example"};
  configure(s);
  EXPECT_THAT(fs->take(), ElementsAre("ApplyDNS utun0"));  // nothing applied: no revert

  s.Addresses = {MustParsePrefix("10.9.0.3/32")};
  configure(s);
  // Now there is a RevertDNS, because the attempt before this one succeeded.
  EXPECT_THAT(fs->take(), ElementsAre("RevertDNS utun0", "OpenDevice utun 1 1280 [10.9.0.3/32]",
                                      "ApplyDNS utun1"));
}

TEST_F(HostTest, NoResolverOnTheSystemLeavesTheTunnelRunning) {
  auto s = settings({"10.9.0.2/32"}, {"10.0.0.0/8"});
  s.Resolver.Servers = {server("10.9.0.53")};
  s.Resolver.Domains = {""};
  // Wrapped in another error on purpose: the host must recognize ErrNoWay inside it, and only that
  // error turns DNS off for good.
  fs->dnsErr = base::Errorf("sysdns: {}", sysdns::ErrNoWay);
  tun::DevicePtr d = configure(s);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(logged("the server's DNS is not applied"));
  fs->take();

  // Never again for this host, not even for a new configuration or device.
  s.Resolver.Domains = {"corp.example"};
  s.Addresses = {MustParsePrefix("10.9.0.3/32")};
  configure(s);
  // Matching "DNS" catches ApplyDNS and RevertDNS alike. Nothing was written, so there is nothing
  // to take back either.
  for (const std::string& c : fs->take()) EXPECT_THAT(c, ::testing::Not(HasSubstr("DNS")));
}

// A text that does not parse fails the test without stopping it and yields an empty set.
rules::Set ruleSet(std::string_view text) {
  auto p = rules::Parse(text);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? p->set : rules::Set();
}

TEST_F(HostTest, NativeRulesFollowTheirPlan) {
  configure(settings({"10.9.0.2/32"}, {}));
  fs->take();
  // With everything else sent through the tunnel, the direct ranges are the exceptions that need
  // routes of their own.
  auto set = std::make_shared<const rules::Set>(
      ruleSet("10.0.0.0/8, direct\n2001:db8::/32, direct\nall, proxy\n"));
  const std::vector<base::Addr> servers = {MustParseAddr("203.0.113.7")};
  fs->default6 = "";  // no IPv6 default route: no IPv6 exception routes
  ASSERT_TRUE(host.ApplyRules("utun0", set, servers).ok());
  EXPECT_THAT(fs->take(), ElementsAre("AddGatewayRoute 10.0.0.0/8 192.168.1.1 eth0"));

  // The same plan again adds and deletes nothing.
  ASSERT_TRUE(host.ApplyRules("utun0", set, servers).ok());
  EXPECT_THAT(fs->take(), IsEmpty());

  // Proxy exceptions go into the device; the direct route goes.
  auto proxy = std::make_shared<const rules::Set>(ruleSet("10.1.0.0/16, proxy\nall, direct\n"));
  ASSERT_TRUE(host.ApplyRules("utun0", proxy, servers).ok());
  // The slot remembers the routes of the previous plan, so only the difference is carried out,
  // here with the deletion first.
  EXPECT_THAT(fs->take(), ElementsAre("DeleteGatewayRoute 10.0.0.0/8 192.168.1.1 eth0",
                                      "AddRoute utun0 10.1.0.0/16"));

  host.ClearRules("utun0");
  EXPECT_THAT(fs->take(), ElementsAre("DeleteRoute utun0 10.1.0.0/16"));
  EXPECT_FALSE(findSlot("utun0").has_value());
}

TEST_F(HostTest, NativeRulesKeepTheOfferedDNSInTheTunnel) {
  auto s = settings({"10.9.0.2/32"}, {});
  // This is the list of offered servers, separate from the Resolver settings: Configure writes no
  // system DNS for it but keeps it for ApplyRules.
  s.DNS = {MustParseAddr("10.5.0.53")};
  configure(s);
  fs->take();
  auto set = std::make_shared<const rules::Set>(ruleSet("10.5.0.0/16, direct\nall, proxy\n"));
  ASSERT_TRUE(host.ApplyRules("utun0", set, {}).ok());
  EXPECT_THAT(fs->take(), ElementsAre("AddGatewayRoute 10.5.0.0/16 192.168.1.1 eth0",
                                      "AddRoute utun0 10.5.0.53/32"));
}

TEST_F(HostTest, NativeRulesMoveWithANewDevice) {
  auto set = std::make_shared<const rules::Set>(ruleSet("10.0.0.0/8, direct\nall, proxy\n"));
  // No Configure is needed first: ApplyRules works from the device name it is given.
  ASSERT_TRUE(host.ApplyRules("utun0", set, {}).ok());
  fs->take();
  // The routes through the physical gateway outlive the old device: they go first.
  ASSERT_TRUE(host.ApplyRules("utun1", set, {}).ok());
  // The route is the same in both plans but is not carried over, because routes are tracked per
  // device slot and the old slot is cleared first.
  EXPECT_THAT(fs->take(), ElementsAre("DeleteGatewayRoute 10.0.0.0/8 192.168.1.1 eth0",
                                      "AddGatewayRoute 10.0.0.0/8 192.168.1.1 eth0"));
  EXPECT_FALSE(findSlot("utun0").has_value());
  EXPECT_TRUE(findSlot("utun1").has_value());
}

// The rules are recorded even when ApplyRules returns an error, which is what lets Repair retry
// them and Close remove them.
TEST_F(HostTest, NativeRoutesThatFailedAreStillRemovedAtClose) {
  configure(settings({"10.9.0.2/32"}, {}));
  auto set = std::make_shared<const rules::Set>(
      ruleSet("10.0.0.0/8, direct\n172.16.0.0/12, direct\nall, proxy\n"));
  fs->fail["AddGatewayRoute 172.16.0.0/12 192.168.1.1 eth0"] = base::Error::New("refused");
  base::Error err = host.ApplyRules("utun0", set, {});
  EXPECT_EQ(err.text(), "refused");
  fs->take();

  // The repair tries the failed route again.
  fs->fail.clear();
  host.Repair({});
  EXPECT_THAT(fs->take(), ElementsAre("AddGatewayRoute 172.16.0.0/12 192.168.1.1 eth0"));

  host.Close();
  // Only the presence of both deletions matters here, not their order or what else Close does.
  EXPECT_THAT(fs->take(), ::testing::IsSupersetOf({"DeleteGatewayRoute 10.0.0.0/8 192.168.1.1 eth0",
                                                   "DeleteGatewayRoute 172.16.0.0/12 192.168.1.1 eth0"}));
}

TEST_F(HostTest, NativeAddFailuresAreJoinedUpToThree) {
  configure(settings({"10.9.0.2/32"}, {}));
  auto set = std::make_shared<const rules::Set>(ruleSet(
      "10.0.0.0/8, proxy\n172.16.0.0/12, proxy\n192.168.0.0/16, proxy\n100.64.0.0/10, proxy\n"
      "all, direct\n"));
  for (std::string p : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10"}) {
    fs->fail["AddRoute utun0 " + p] = base::Error::New("no " + p);
  }
  base::Error err = host.ApplyRules("utun0", set, {});
  EXPECT_EQ(err.text(), "no 10.0.0.0/8\nno 100.64.0.0/10\nno 172.16.0.0/12");
}

// Uses three hosts to show that slot numbers belong to the process and not to a host or its system
// object.
TEST(Slots, SmallestFreeNumber) {
  auto a = std::make_shared<fakeSys>(), b = std::make_shared<fakeSys>();
  Host h1(a), h2(b), h3(a);
  auto set = std::make_shared<const rules::Set>(ruleSet("10.0.0.0/8, proxy\nall, direct\n"));
  ASSERT_TRUE(h1.ApplyRules("slot-a", set, {}).ok());
  ASSERT_TRUE(h2.ApplyRules("slot-b", set, {}).ok());
  EXPECT_EQ(findSlot("slot-a"), 1);
  EXPECT_EQ(findSlot("slot-b"), 2);
  h1.ClearRules("slot-a");
  ASSERT_TRUE(h3.ApplyRules("slot-c", set, {}).ok());
  // The freed 1 is handed out again, although 2 is still taken and 3 would also be free.
  EXPECT_EQ(findSlot("slot-c"), 1);
  // Asking for a device that already holds a slot returns the same number and does not hand out a
  // second one.
  EXPECT_EQ(slotOf("slot-b"), 2);
  h2.Close();
  h3.Close();
  EXPECT_FALSE(findSlot("slot-b").has_value());
  EXPECT_FALSE(findSlot("slot-c").has_value());
}

TEST_F(HostTest, CloseUndoesEverything) {
  auto s = settings({"10.9.0.2/32"}, {"10.0.0.0/8"});
  s.Resolver.Servers = {server("10.9.0.53")};
  s.Resolver.Domains = {""};
  configure(s);
  ASSERT_TRUE(host.Protect(base::Background(), MustParseAddr("203.0.113.7")).ok());
  auto set = std::make_shared<const rules::Set>(ruleSet("10.1.0.0/16, direct\nall, proxy\n"));
  ASSERT_TRUE(host.ApplyRules("utun0", set, {}).ok());
  fs->take();

  EXPECT_TRUE(host.Close().ok());
  EXPECT_THAT(fs->take(), ElementsAre("DeleteGatewayRoute 10.1.0.0/16 192.168.1.1 eth0",
                                      "DeleteHostRoute 203.0.113.7/32 192.168.1.1 eth0",
                                      "RevertDNS utun0"));
  EXPECT_TRUE(fs->devices[0]->closed);
  EXPECT_FALSE(findSlot("utun0").has_value());
  // The first Close forgot each thing it undid, so a second one finds nothing to do and succeeds.
  EXPECT_TRUE(host.Close().ok());
  EXPECT_THAT(fs->take(), IsEmpty());

  // The host can be configured again: a new device, routes and DNS.
  configure(s);
  EXPECT_THAT(fs->take(), ElementsAre("OpenDevice utun 1 1280 [10.9.0.2/32]",
                                      "AddRoute utun1 10.0.0.0/8", "ApplyDNS utun1"));
}

TEST_F(HostTest, DirectDialBindsToThePhysicalInterface) {
  // Port 0 lets the kernel pick a free port; Addr() then gives the address to dial.
  auto ln = base::ListenTCP("127.0.0.1:0", "tcp4");
  ASSERT_TRUE(ln.ok());
  engine::DirectDial dial = host.DirectDial("utun0");
  auto fd = dial(base::Background(), "tcp", (*ln)->Addr());
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_THAT(fs->bound, ElementsAre("eth0"));
  auto c = (*ln)->Accept();
  EXPECT_TRUE(c.ok());

  // Started, not waited for: a socket that never blocks, connected once it turns writable.
  auto started = dial(base::Background(), "tcp-start", (*ln)->Addr());
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_TRUE(::fcntl(started->get(), F_GETFL) & O_NONBLOCK);
  pollfd pf{started->get(), POLLOUT, 0};
  // A socket also turns writable when its connection attempt failed, so SO_ERROR must be read to
  // tell the two apart.
  ASSERT_EQ(::poll(&pf, 1, 10000), 1);
  // Starts at -1 so that the check for 0 passes only when getsockopt has written the value.
  int soerr = -1;
  socklen_t len = sizeof soerr;
  ASSERT_EQ(::getsockopt(started->get(), SOL_SOCKET, SO_ERROR, &soerr, &len), 0);
  EXPECT_EQ(soerr, 0);
  EXPECT_TRUE((*ln)->Accept().ok());

  // Connecting a UDP socket only sets its peer and sends nothing, so no listener is needed on that
  // port.
  auto u = dial(base::Background(), "udp", "127.0.0.1:53");
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_THAT(fs->bound, ElementsAre("eth0", "eth0", "eth0"));

  struct {
    // `iface` becomes the host's Interface, with empty meaning the default route's, and `want` is
    // a part of the expected error text.
    std::string title, iface, network, address, want;
  } cases[] = {
      {"bad address", "", "tcp", "10.0.0.1", "not an ip:port"},
      {"bad bare address", "", "ip4:icmp", "10.0.0.1:80", "ParseAddr"},
      {"bound to the device", "utun0", "tcp", "10.0.0.1:80",
       "the interface to bind to is the TUN device"},
      {"no default route", "", "tcp", "[2001:db8::1]:80", "no default route"},
      {"refused", "lo", "tcp", "127.0.0.1:1", "dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  // Makes the IPv6 row fail for lack of a default route; the IPv4 rows use default4 or a named
  // interface.
  fs->default6 = "";
  for (const auto& tc : cases) {
    host.Interface = tc.iface;
    // DirectDial copies Interface when it is called, so each row needs a new dial made after the
    // assignment.
    auto r = host.DirectDial("utun0")(base::Background(), tc.network, tc.address);
    ASSERT_FALSE(r.ok()) << tc.title;
    EXPECT_THAT(r.error().text(), HasSubstr(tc.want)) << tc.title;
  }
}

}  // namespace
}  // namespace skiffgate::desktop
