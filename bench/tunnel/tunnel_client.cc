// skiffgate-bench-client: one tunnel from a configuration file, for the tunnel bench. It builds
// the engine the daemon would build (desktop::NewEngine with the desktop host), runs it in the
// network namespace it was started in, and prints each state change on standard output:
//   state connected transport=h2 device=utun0
// until SIGINT or SIGTERM, when the engine tears the device and its routes down before exit.
//
//   skiffgate-bench-client [-v] tunnel.conf

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "conf/conf.h"
#include "desktop/desktop.h"
#include "engine/engine.h"

namespace slog = skiffgate::base::log;
namespace base = skiffgate::base;
namespace engine = skiffgate::engine;

int main(int argc, char** argv) {
  bool verbose = false;
  std::string path;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-v") == 0) {
      verbose = true;
    } else if (path.empty() && argv[i][0] != '-') {
      path = argv[i];
    } else {
      std::cerr << "usage: skiffgate-bench-client [-v] tunnel.conf\n";
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: skiffgate-bench-client [-v] tunnel.conf\n";
    return 2;
  }

  // SIGINT and SIGTERM are taken by sigwait on the main thread; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  slog::TextOptions to;
  to.level = verbose ? slog::Level::Debug : slog::Level::Info;
  slog::Logger logger(slog::TextHandler::New(STDERR_FILENO, to));

  auto cfg = skiffgate::conf::Load(path);
  if (!cfg.ok()) {
    std::cerr << path << ": " << cfg.error().text() << "\n";
    return 1;
  }
  auto eng = skiffgate::desktop::NewEngine(*cfg, "", true, logger);
  if (!eng.ok()) {
    std::cerr << "engine: " << eng.error().text() << "\n";
    return 1;
  }
  std::unique_ptr<engine::Engine> e = std::move(*eng);
  auto [ctx, cancel] = base::WithCancel(base::Background());

  std::atomic<bool> done{false};
  base::Error result;
  std::thread run([&] {
    result = e->Run(ctx);
    done = true;
    // Wakes the main thread's sigwait when Run ends by itself.
    ::kill(::getpid(), SIGTERM);
  });
  std::thread watch([&] {
    engine::State last = engine::State::kDisconnected;
    while (!done) {
      engine::Status st = e->Status();
      if (st.State != last) {
        last = st.State;
        std::string line = "state " + engine::String(st.State) + " transport=" + st.Transport +
                           " device=" + st.Device;
        if (!st.LastError.empty()) line += " error=" + st.LastError;
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  int sig = 0;
  sigwait(&set, &sig);
  cancel();
  run.join();
  watch.join();
  std::printf("state stopped\n");
  if (result) {
    std::cerr << "run: " << result.text() << "\n";
    return 1;
  }
  return 0;
}
