#pragma once
// A desktop for tests of the widget layer: a real X server (Xvfb) on a free display and a
// private session bus (dbus-daemon), both ended with the session. Starting one sets DISPLAY,
// DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR (a fresh private directory) for this process and
// the processes it starts, and clears WAYLAND_DISPLAY, so GTK and GDBus find them.
//
// In a GoogleTest binary, InstallDesktopEnvironment() (or linking desktop_main.cc's
// registration) starts one session for the whole run and calls toolkit::Init on the main
// thread; each test begins with SKIFF_NEED_DESKTOP(), which skips the test when Xvfb cannot
// start on this machine (and only then) and fails it on any other fault.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace skiffgate::app::toolkit::testing {

class DesktopSession {
 public:
  // Starts Xvfb and the bus. An error wrapping ErrNoXvfb means no X server could start here.
  static base::Result<std::unique_ptr<DesktopSession>> Start();
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus() const { return bus_; }          // the session bus address
  const std::string& runtime_dir() const { return runtime_; }

 private:
  DesktopSession() = default;
  std::string dir_;
  std::string display_;
  std::string bus_;
  std::string runtime_;
  pid_t xvfb_ = -1;
  pid_t dbus_ = -1;
};

inline const base::Error ErrNoXvfb = base::NewSentinel("Xvfb could not start");

// The process-wide session of a test binary.
void InstallDesktopEnvironment();
DesktopSession* Desktop();
// Why the desktop is missing: empty when it runs. `skip` tells a missing Xvfb (skip the test)
// from any other fault (fail it).
std::string DesktopProblem(bool* skip);

#define SKIFF_NEED_DESKTOP()                                                          \
  do {                                                                                \
    bool skiff_skip_ = false;                                                         \
    std::string skiff_why_ = ::skiffgate::app::toolkit::testing::DesktopProblem(&skiff_skip_); \
    if (!skiff_why_.empty()) {                                                        \
      if (skiff_skip_) GTEST_SKIP() << skiff_why_;                                    \
      FAIL() << skiff_why_;                                                           \
    }                                                                                 \
  } while (0)

// ---- waiting -----------------------------------------------------------------------------

// Runs the default main context (the main thread's, where GTK runs) until pred holds or the
// timeout passes; pred's last value.
bool SpinUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Runs the default main context for a while.
void SpinFor(std::chrono::milliseconds d);
// Runs every pending event source of the default main context once.
void SpinPending();
// Waits for pred without running any main loop (for another thread or process); pred's last
// value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs f on another thread while the main thread keeps its main loop turning, and returns f's
// result: for blocking calls that the code under test must answer from the main loop (reading
// the status item's menu over the bus).
template <typename F>
auto OffMainThread(F f) -> decltype(f()) {
  auto fut = std::async(std::launch::async, std::move(f));
  SpinUntil([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60));
  return fut.get();
}

}  // namespace skiffgate::app::toolkit::testing
