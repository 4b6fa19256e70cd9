#pragma once
// Test helpers for code that changes the kernel's network configuration: run a test body inside
// a throw-away network namespace, and run `ip` (or any command) inside it. The namespace belongs
// to one thread, so nothing it holds (devices, addresses, routes) outlives the body.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

namespace skiffgate::testing {

// Skips the test unless it runs as root and may create network namespaces.
#define SKIFF_REQUIRE_NETNS()                                                  \
  do {                                                                        \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces"; \
  } while (0)

// Runs a shell command in the calling thread's network namespace; returns its standard output
// and, through *status, its exit status.
inline std::string Sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int st = ::pclose(f);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs a command that must succeed.
inline std::string MustSh(const std::string& cmd) {
  int st = 0;
  std::string out = Sh(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << ": " << out;
  return out;
}

// Runs body on a new thread inside a new network namespace whose loopback is up, and waits for
// it. gtest assertions inside body work (a fatal one returns from body).
template <typename Fn>
void InNetns(Fn&& body) {
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    MustSh("ip link set lo up");
    body();
  });
  t.join();
}

}  // namespace skiffgate::testing
