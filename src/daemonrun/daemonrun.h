#pragma once
// The daemon runner: decides who may use the control socket, opens the configuration store and
// the control socket, puts the log ring in front of the process's log handler, builds the tunnel
// manager and serves until the context ends or a client asks for shutdown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/result.h"
#include "daemon/daemon.h"
#include "ipc/records.h"

namespace skiffgate::daemonrun {

// Who may control the daemon.
using AllowFunc = std::function<bool(const ipc::Peer&)>;

// A group id (-1 for none) and the access rule built from it.
struct Access {
  int64_t gid = -1;
  AllowFunc allow;
};

// What the command line passes.
struct UnixOptions {
  std::string Dir;              // the directory of tunnel configurations
  std::string Socket;           // the control socket's path
  std::string Group;            // may control the daemon besides root; empty for root only
  std::vector<int> Users;       // user ids that may control it besides root and the group
  std::string Name;             // empty: "skiffgate daemon"
  std::function<void()> OnShutdown;  // run when a client asks the daemon to shut down
  // Builds a tunnel for a configuration; absent: an engine on the desktop host.
  daemon::Daemon::NewTunnelFunc NewTunnel;
};

// What Run takes.
struct Options {
  std::string Dir;
  // Creates or takes over the control socket.
  std::function<base::Result<std::unique_ptr<base::Listener>>()> Listen;
  AllowFunc Allow;
  std::string Name;
  std::function<void()> OnShutdown;
  daemon::Daemon::NewTunnelFunc NewTunnel;
};

// Root, and members of the named group. A group that does not exist leaves root alone, with a
// warning; an empty name means root only.
base::Result<Access> GroupAccess(const std::string& group, const base::log::Logger& logger);
// The group rule, widened to the given user ids.
base::Result<Access> UserAccess(const std::string& group, const std::vector<int>& users,
                                const base::log::Logger& logger);

// Runs the daemon on the listener that opts.Listen gives until ctx ends, a client asks for
// shutdown, or the control server fails (its error is returned). Errors of the store and the
// socket are returned before anything starts.
base::Error Run(const base::Context& ctx, Options opts, base::log::HandlerPtr handler);

// Runs the daemon until ctx ends or a client asks it to shut down.
base::Error Unix(const base::Context& ctx, base::log::HandlerPtr handler, UnixOptions opts);

}  // namespace skiffgate::daemonrun
