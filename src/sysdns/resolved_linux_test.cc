// Apply and Revert against a stand-in systemd-resolved on a private bus: the test starts its own
// dbus-daemon, puts a fake org.freedesktop.resolve1 on it and checks the calls made.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "sysdns/sysdns.h"
#include "sysdns/sysdns_internal.h"

extern char** environ;

namespace skiffgate::sysdns {
namespace {

using base::MustParseAddr;
using ::testing::ElementsAre;

// A private message bus: dbus-daemon with a configuration that lets anyone own any name.
class privateBus {
 public:
  // Returns true once the daemon listens, so clients can connect right away. False means that the
  // setup failed, dbus-daemon could not be started, or it ended without printing an address.
  bool Start() {
    char tmpl[] = "/tmp/skiff-bus-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    config_ = dir_ + "/bus.conf";
    std::ofstream(config_) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>custom</type>
  <listen>unix:path=)" << dir_ << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
)";
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the daemon, which only gets the copy
    // made on descriptor 3.
    if (::pipe2(p, O_CLOEXEC) < 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The number has to match --print-address=3 below. The copy does not inherit close-on-exec, so
    // it survives the exec.
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    // Its complaints about file limits it may not raise are noise here.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string cfg = "--config-file=" + config_;
    const char* argv[] = {"dbus-daemon", cfg.c_str(), "--nofork", "--nopidfile",
                          "--print-address=3", nullptr};
    int rc = ::posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      // posix_spawnp may leave any value here when it fails, and the destructor signals whatever
      // positive pid it finds.
      pid_ = -1;
      return false;
    }
    // The daemon prints its address once it listens.
    char buf[512];
    std::string line;
    ssize_t n;
    // The line may arrive in pieces. The parent's write end is closed by now, so a daemon that
    // dies early ends the loop with a read of 0 instead of blocking it.
    while (line.find('\n') == std::string::npos && (n = ::read(p[0], buf, sizeof buf)) > 0) {
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(p[0]);
    // Without a newline substr takes all that was read, which is nothing when the daemon died
    // silently; Start then returns false.
    address_ = line.substr(0, line.find('\n'));
    return !address_.empty();
  }
  // The daemon is stopped and reaped before its files go. rmdir only removes an empty directory,
  // so the configuration and the socket are unlinked first.
  ~privateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      ::unlink(config_.c_str());
      ::unlink((dir_ + "/bus").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string dir_, config_, address_;
};

// A fake resolved: owns org.freedesktop.resolve1 and records each call to its manager as one
// line of text. It answers `failOn` with an error.
class fakeResolved {
 public:
  explicit fakeResolved(std::string failOn = "") : failOn_(std::move(failOn)) {}
  // Takes the name and adds the object before the loop thread exists. When Start returns true the
  // name has an owner, so a call made next reaches handle. From then until the join only the loop
  // thread uses bus_.
  bool Start(const std::string& address) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return false;
    if (sd_bus_add_object(bus_, nullptr, "/org/freedesktop/resolve1", &fakeResolved::handle,
                          this) < 0) {
      return false;
    }
    loop_ = std::thread([this] {
      while (!stop_.load()) {
        // A positive result means that something was handled and more may be queued, so the loop
        // asks again without waiting. 0 means idle, a negative result a broken connection.
        int r = sd_bus_process(bus_, nullptr);
        if (r > 0) continue;
        if (r < 0) break;
        // Waits at most 20 ms, since setting stop_ does not wake the thread; this bounds the delay
        // in the destructor.
        sd_bus_wait(bus_, 20'000);
      }
    });
    return true;
  }
  ~fakeResolved() {
    stop_.store(true);
    // The thread must have ended before the bus it uses is closed.
    if (loop_.joinable()) loop_.join();
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  // Returns a copy, so the caller can examine it without holding the lock while the loop thread
  // may add more.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int handle(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* f = static_cast<fakeResolved*>(self);
    // 0 tells sd-bus that the message was not handled here, so it goes on to its other handlers.
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.resolve1.Manager", nullptr)) return 0;
    std::string member = sd_bus_message_get_member(m);
    std::string line = member;
    int32_t ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    line += " " + std::to_string(ifindex);
    if (member == "SetLinkDNS") {
      sd_bus_message_enter_container(m, 'a', "(iay)");
      // Entering returns 0 at the end of the array. Each struct has to be left again before the
      // next can be entered.
      while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
        int32_t family = 0;
        const void* p = nullptr;
        size_t n = 0;
        sd_bus_message_read(m, "i", &family);
        sd_bus_message_read_array(m, 'y', &p, &n);
        base::Addr a;
        base::Addr::FromSlice(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n), a);
        line += " " + std::to_string(family) + ":" + a.String();
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    } else if (member == "SetLinkDomains") {
      sd_bus_message_enter_container(m, 'a', "(sb)");
      const char* name = nullptr;
      int routeOnly = 0;
      while (sd_bus_message_read(m, "(sb)", &name, &routeOnly) > 0) {
        // The "~" stands for the routing-only flag, so the expected lines show which list a domain
        // came from.
        line += std::string(" ") + (routeOnly ? "~" : "") + name;
      }
      sd_bus_message_exit_container(m);
    } else if (member == "SetLinkDefaultRoute") {
      int b = 0;
      sd_bus_message_read(m, "b", &b);
      line += b ? " yes" : " no";
    }
    {
      // The call is recorded before the reply is sent, so a test whose call has returned finds it
      // in calls(), also when the reply is an error.
      std::lock_guard lock(f->mu_);
      f->calls_.push_back(line);
    }
    if (member == f->failOn_) {
      // The text "Link busy" reaches the caller as the message of the bus error and ends up in the
      // text of Applied::err.
      return sd_bus_reply_method_errorf(m, "org.freedesktop.resolve1.LinkBusy", "Link busy");
    }
    return sd_bus_reply_method_return(m, "");
  }

  std::string failOn_;
  sd_bus* bus_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// The default port 0 leaves the port open, which usableHere accepts for plain DNS.
Server server(std::string_view addr, Proto p = Proto::kDNS, uint16_t port = 0) {
  Server s;
  s.Addr = MustParseAddr(addr);
  s.Proto = p;
  s.Port = port;
  return s;
}

// Every test gets its own bus, so no name or recorded call carries over. A test's fakeResolved is
// a local of the test body and disconnects before bus_ stops the daemon.
class Resolved : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start()) << "dbus-daemon did not start";
    // The loopback device exists without any setup, and its index is looked up, not assumed to be
    // 1.
    lo_ = "lo " + std::to_string(if_nametoindex("lo"));
  }
  privateBus bus_;
  std::string lo_;  // "lo 1": the method and index part of a recorded call
};

TEST_F(Resolved, FullTunnelThenRevert) {
  fakeResolved fake;
  ASSERT_TRUE(fake.Start(bus_.address()));
  std::vector<Server> servers = {server("10.0.0.53"), server("fd00::53", Proto::kDNS, 53),
                                 server("10.0.0.54", Proto::kTLS, 853),
                                 server("10.0.0.55", Proto::kDNS, 5353)};
  std::vector<std::string> domains = {""};
  Applied a = applyResolved(bus_.address(), "lo", servers, domains, {});
  ASSERT_TRUE(a.err.ok()) << a.err.text();
  EXPECT_THAT(a.skipped, ElementsAre(servers[2], servers[3]));
  // Drops "lo " and keeps the index.
  std::string idx = lo_.substr(3);
  EXPECT_THAT(fake.calls(), ElementsAre("SetLinkDNS " + idx + " 2:10.0.0.53 10:fd00::53",
                                        "SetLinkDomains " + idx + " ~.",
                                        "SetLinkDefaultRoute " + idx + " yes"));

  ASSERT_TRUE(revertResolved(bus_.address(), "lo").ok());
  EXPECT_EQ(fake.calls().back(), "RevertLink " + idx);
}

// Without the root domain the link gets "no" as its default route, so only the listed names go to
// its server.
TEST_F(Resolved, SplitTunnelDomains) {
  fakeResolved fake;
  ASSERT_TRUE(fake.Start(bus_.address()));
  std::vector<Server> servers = {server("10.0.0.53")};
  std::vector<std::string> domains = {"corp.example", "lab.example"};
  std::vector<std::string> search = {"corp.example"};
  Applied a = applyResolved(bus_.address(), "lo", servers, domains, search);
  ASSERT_TRUE(a.err.ok()) << a.err.text();
  std::string idx = lo_.substr(3);
  // A search domain is also routed to the link, so it is listed once, as a search domain.
  EXPECT_THAT(fake.calls(), ElementsAre("SetLinkDNS " + idx + " 2:10.0.0.53",
                                        "SetLinkDomains " + idx + " ~lab.example corp.example",
                                        "SetLinkDefaultRoute " + idx + " no"));

  // Nothing usable: nothing is called.
  std::vector<Server> encrypted = {server("10.0.0.54", Proto::kHTTPS)};
  Applied none = applyResolved(bus_.address(), "lo", encrypted, domains, search);
  EXPECT_TRUE(none.err.ok());
  EXPECT_THAT(none.skipped, ElementsAre(encrypted[0]));
  // Still the three calls of the first Apply.
  EXPECT_EQ(fake.calls().size(), 3u);
}

// The servers are already set when the domains are refused. The default route must then not be
// attempted, and RevertLink has to follow to take the servers back.
TEST_F(Resolved, FailureLeavesNothingApplied) {
  fakeResolved fake("SetLinkDomains");
  ASSERT_TRUE(fake.Start(bus_.address()));
  std::vector<Server> servers = {server("10.0.0.53")};
  std::vector<std::string> domains = {"corp.example"};
  Applied a = applyResolved(bus_.address(), "lo", servers, domains, {});
  EXPECT_EQ(a.err.text(), "sysdns: lo: SetLinkDomains: Link busy");
  EXPECT_FALSE(base::Is(a.err, ErrNoWay));
  std::string idx = lo_.substr(3);
  EXPECT_THAT(fake.calls(), ElementsAre("SetLinkDNS " + idx + " 2:10.0.0.53",
                                        "SetLinkDomains " + idx + " ~corp.example",
                                        "RevertLink " + idx));
}

// The bus runs but nobody owns resolved's name, so the connection succeeds and the first call
// fails. ErrNoWay comes back without the device name and without a RevertLink.
TEST_F(Resolved, NoResolvedOnTheBus) {
  std::vector<Server> servers = {server("10.0.0.53")};
  std::vector<std::string> domains = {""};
  Applied a = applyResolved(bus_.address(), "lo", servers, domains, {});
  EXPECT_TRUE(base::Is(a.err, ErrNoWay)) << a.err.text();
  EXPECT_EQ(a.err.text(),
            "sysdns: no way to set the DNS of a device here (Linux: systemd-resolved is not "
            "running)");
  EXPECT_TRUE(base::Is(revertResolved(bus_.address(), "lo"), ErrNoWay));

  // No bus at all.
  Applied nobus = applyResolved("unix:path=/nonexistent/skiff-bus", "lo", servers, domains, {});
  // Here connect fails already, and its error has to match ErrNoWay as well, so callers need only
  // one test for both cases.
  EXPECT_TRUE(base::Is(nobus.err, ErrNoWay)) << nobus.err.text();
}

// The lookup fails before the bus is used, so the fake records nothing. Apply reports the device
// as an error, while Revert treats the same ENODEV as success.
TEST_F(Resolved, UnknownDevice) {
  fakeResolved fake;
  ASSERT_TRUE(fake.Start(bus_.address()));
  std::vector<Server> servers = {server("10.0.0.53")};
  Applied a = applyResolved(bus_.address(), "nosuch0", servers, {}, {});
  EXPECT_EQ(a.err.text(), "sysdns: nosuch0: no such device");
  // A device that is gone took its settings with it.
  EXPECT_TRUE(revertResolved(bus_.address(), "nosuch0").ok());
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace skiffgate::sysdns
