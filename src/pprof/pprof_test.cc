/*
 * Tests the address check by itself, then a real server on loopback through an HTTP client. The
 * servers ask for port 0 and the tests read the real port back from the returned address, so
 * parallel runs do not collide. Each started server is closed at the end of its test, which joins
 * its thread.
 */
#include "pprof/pprof.h"

#include <sys/socket.h>

#include <algorithm>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/net.h"

namespace skiffgate::pprof {
namespace {

// An empty host and the unspecified addresses are refused because they would listen on all
// interfaces. The last case fails earlier, while splitting host and port, and carries that error's
// text.
TEST(Check, LoopbackOnly) {
  struct Case {
    const char* addr;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"localhost:6060", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.1.2.3:1", nullptr},
      {"[::1]:6060", nullptr},
      {"[::ffff:127.0.0.1]:6060", nullptr},
      {":6060", "pprof address \":6060\": not a loopback address"},
      {"0.0.0.0:6060", "pprof address \"0.0.0.0:6060\": not a loopback address"},
      {"LOCALHOST:1", "pprof address \"LOCALHOST:1\": not a loopback address"},
      {"example:1", "pprof address \"example:1\": not a loopback address"},
      {"[::]:1", "pprof address \"[::]:1\": not a loopback address"},
      {"127.0.0.1", "pprof address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    base::Error err = Check(c.addr);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

TEST(Start, ServesTheRoutesOnAnEphemeralPort) {
  auto srv = Start("127.0.0.1:0");
  ASSERT_TRUE(srv.ok()) << srv.error().text();
  auto hp = base::SplitHostPort(srv->address);
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "127.0.0.1");
  EXPECT_NE(hp->port, "0");

  httplib::Client cli("127.0.0.1", std::stoi(hp->port));
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("profile"), std::string::npos);
  auto unknown = cli.Get("/debug/pprof/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto cmdline = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // Relies on the test executable having pprof_test in its name or path.
  EXPECT_NE(cmdline->body.find("pprof_test"), std::string::npos);

  // An exported function resolves to its name; an address of nothing to nothing.
  auto addr = reinterpret_cast<uintptr_t>(&::getpid);
  auto sym = cli.Post("/debug/pprof/symbol", fmt::format("{:#x}+0x1", addr), "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_EQ(sym->body.rfind(fmt::format("num_symbols: 1\n{:#x} ", addr), 0), 0u) << sym->body;
  // Looks for the end of the name only, since a C library may export the same address under
  // several names, such as one with leading underscores.
  EXPECT_NE(sym->body.find("getpid\n"), std::string::npos) << sym->body;
  // One newline for the num_symbols line and one for getpid; 0x1 adds none.
  EXPECT_EQ(std::count(sym->body.begin(), sym->body.end(), '\n'), 2) << sym->body;

  auto trace = cli.Get("/debug/pprof/trace");
  ASSERT_TRUE(trace);
  EXPECT_EQ(trace->status, 501);

  // The handler sleeps for the whole duration, so the shortest accepted value is used. Status 200
  // needs a build with SKIFF_HAVE_PROFILER; otherwise the route answers 501.
  auto profile = cli.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_FALSE(profile->body.empty());
  srv->close();
}

TEST(Start, ListenFailureIsReported) {
  auto first = Start("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // The first server is still listening, so its port is taken. With SO_REUSEPORT on both sockets
  // this bind could succeed.
  auto again = Start(first->address);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(),
            "pprof: listen tcp " + first->address + ": bind: address already in use");
  EXPECT_EQ(Start("0.0.0.0:0").error().text(), "pprof address \"0.0.0.0:0\": not a loopback address");
  first->close();
}

}  // namespace
}  // namespace skiffgate::pprof
