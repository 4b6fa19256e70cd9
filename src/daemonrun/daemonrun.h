#pragma once
// The daemon runner: decides who may use the control socket, opens the configuration store and
// the control socket, puts the log ring in front of the process's log handler, builds the tunnel
// manager and serves until the context ends or a client asks for shutdown.

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace skiffgate::daemonrun {

// What the command line passes.
struct UnixOptions {
  std::string Dir;              // the directory of tunnel configurations
  std::string Socket;           // the control socket's path
  std::string Group;            // may control the daemon besides root; empty for root only
  std::vector<int> Users;       // user ids that may control it besides root and the group
  std::string Name;             // empty: "skiffgate daemon"
  std::function<void()> OnShutdown;  // run when a client asks the daemon to shut down
};

// Runs the daemon until ctx ends or a client asks it to shut down.
base::Error Unix(const base::Context& ctx, base::log::HandlerPtr handler, UnixOptions opts);

}  // namespace skiffgate::daemonrun
