// skiffgate-testserver: a CONNECT-IP server for tests and the demo. Flags: -h.

#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "base/flag.h"
#include "base/log.h"
#include "testserver/server.h"

namespace slog = skiffgate::base::log;
using skiffgate::testserver::Server;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = skiffgate::testserver::ParseFlags(args, std::cerr);
  if (!opts.ok()) return skiffgate::base::Is(opts.error(), skiffgate::base::flag::ErrHelp) ? 0 : 2;

  slog::TextOptions to;
  to.level = opts->verbose ? slog::Level::Debug : slog::Level::Info;
  slog::Logger logger(slog::TextHandler::New(STDERR_FILENO, to));

  // Wait for SIGINT or SIGTERM on this thread; every other thread leaves them blocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  skiffgate::testserver::Deps deps;
  deps.logger = logger;
  Server srv(std::move(*opts), deps);
  if (auto err = srv.Start()) {
    logger.Error("start failed", slog::Err(err));
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  logger.Info("stopping", slog::Int("signal", sig));
  srv.Close();
  return 0;
}
