#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "app/entry.h"
#include "base/context.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "daemonrun/daemonrun.h"

namespace skiffgate::app {

namespace {

// The descriptor the signal handler writes to; -1 while nobody listens.
std::atomic<int> gSignalFd{-1};

void OnSignal(int) {
  int fd = gSignalFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    int saved = errno;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    errno = saved;
  }
}

// Turns the first SIGINT or SIGTERM into the cancellation of a context, for as long as it lives;
// afterwards both signals act by default again. A handler (rather than a blocked mask) works
// whatever threads already run, such as the profile server's.
class SignalContext {
 public:
  explicit SignalContext(base::CancelFunc cancel) : fd_(::eventfd(0, EFD_CLOEXEC)) {
    gSignalFd.store(fd_.get());
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    watcher_ = std::thread([this, cancel = std::move(cancel)] {
      uint64_t v = 0;
      while (::read(fd_.get(), &v, sizeof v) < 0 && errno == EINTR) {
      }
      if (!stopping_.load()) cancel();
    });
  }

  ~SignalContext() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    gSignalFd.store(-1);
    stopping_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    watcher_.join();
  }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace

int runDaemon(const options& opts, std::ostream& output, const daemonEnv& env) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  {
    SignalContext signals(cancel);
    if (env.euid != 0) {
      err = base::Error::New("the daemon must run as root");
    } else {
      // The marker may not be creatable (no such directory); the daemon runs all the same. Its
      // bits are 0664 less the process's file-creation mask.
      int fd = ::open(env.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
      if (fd >= 0) ::close(fd);

      base::log::TextOptions logOpts;
      logOpts.level = opts.verbose ? base::log::Level::Debug : base::log::Level::Info;
      auto handler = base::log::TextHandler::New(output, logOpts);
      daemonrun::UnixOptions u;
      u.Dir = opts.dir;
      u.Socket = opts.socket;
      u.Group = opts.group;
      u.OnShutdown = [marker = env.marker] { ::unlink(marker.c_str()); };
      err = daemonrun::Unix(ctx, handler, std::move(u));
    }
  }
  cancel();
  if (err) {
    output << "Skiffgate: " << err.text() << "\n";
    output.flush();
    return 1;
  }
  return 0;
}

}  // namespace skiffgate::app
