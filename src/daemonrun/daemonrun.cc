/*
 * Turns a set of options into a running daemon. Unix settles who may connect, wraps the choice of
 * socket in a function and passes both to Run, which opens the store, then the socket, and only
 * then starts anything. The control server runs on a second thread while the daemon runs on the
 * caller's, and both share one cancellable context. A client's shutdown or the end of the server
 * cancels that context, and the server's result becomes the return value.
 */
#include "daemonrun/daemonrun.h"

#include <grp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/sync.h"
#include "confstore/confstore.h"
#include "desktop/desktop.h"
#include "ipc/ipc.h"
#include "ringlog/ringlog.h"

namespace skiffgate::daemonrun {

namespace log = base::log;
using base::Error;

namespace {

constexpr size_t kRingSize = 2000;

// The group's id, or -1 when it does not exist.
base::Result<int64_t> lookupGroup(const std::string& name) {
  // ERANGE means the entry did not fit, so the buffer doubles from 16384 bytes. After six
  // doublings it is 1048576 bytes, the limit, and a further ERANGE is returned as an error.
  std::vector<char> buf(16384);
  for (;;) {
    struct group g {};
    struct group* out = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return base::ErrnoError("group " + name, rc);
    // A zero rc with no entry means the group is unknown. That is a value here, not an error, so
    // GroupAccess can carry on with root only.
    if (out == nullptr) return int64_t{-1};
    return static_cast<int64_t>(out->gr_gid);
  }
}

// An engine on the desktop host, with the configuration's own password; CA files are allowed,
// since only a file placed in the daemon's own directory can name them.
base::Result<std::unique_ptr<daemon::Tunnel>> desktopTunnel(const conf::Config& config,
                                                            const log::Logger& logger) {
  auto e = desktop::NewEngine(config, "", true, logger);
  if (!e.ok()) return e.error();
  return daemon::EngineTunnel(std::move(e).value());
}

}  // namespace

base::Result<Access> GroupAccess(const std::string& group, const log::Logger& logger) {
  Access a;
  if (!group.empty()) {
    auto gid = lookupGroup(group);
    if (!gid.ok()) return gid.error();
    a.gid = *gid;
    if (a.gid < 0) {
      logger.Warn("the group does not exist: only root can control the daemon",
                  log::String("group", group));
    }
  }
  int64_t gid = a.gid;
  a.allow = [gid](const ipc::Peer& p) {
    if (p.UID == 0) return true;
    // Refusing here keeps -1 from being searched for as if it were a real group id.
    if (gid < 0) return false;
    return std::find(p.GIDs.begin(), p.GIDs.end(), gid) != p.GIDs.end();
  };
  return a;
}

base::Result<Access> UserAccess(const std::string& group, const std::vector<int>& users,
                                const log::Logger& logger) {
  auto a = GroupAccess(group, logger);
  if (!a.ok()) return a.error();
  Access out = *a;
  // Wraps the group rule instead of replacing it: with users {501}, a peer with uid 501 passes
  // even when byGroup refuses it. The gid stays as GroupAccess set it.
  out.allow = [byGroup = a->allow, users](const ipc::Peer& p) {
    if (byGroup(p)) return true;
    return std::find(users.begin(), users.end(), p.UID) != users.end();
  };
  return out;
}

Error Run(const base::Context& parent, Options opts, log::HandlerPtr handler) {
  auto ring = ringlog::Ring::New(kRingSize);
  log::Logger logger(ring->Handler(handler));
  std::string name = opts.Name.empty() ? "skiffgate daemon" : opts.Name;

  // The store is opened before Listen is called, so a bad directory fails without a socket being
  // created.
  auto store = confstore::Store::Open(opts.Dir);
  if (!store.ok()) return store.error();
  if (!opts.Listen) return Error::New("no control socket");
  auto listener = opts.Listen();
  if (!listener.ok()) return listener.error();
  std::unique_ptr<base::Listener> ln = std::move(listener).value();

  auto [ctx, cancel] = base::WithCancel(parent);
  auto d = std::make_shared<daemon::Daemon>(*store);
  d->Logs = ring;
  d->Logger = logger;
  d->NewTunnel = opts.NewTunnel;
  // The callback finishes before the context is cancelled, so it runs while Run is still waiting.
  d->Shutdown = [onShutdown = opts.OnShutdown, cancel = cancel] {
    if (onShutdown) onShutdown();
    cancel();
  };

  logger.Info(name + " started", log::String("dir", opts.Dir), log::String("socket", ln->Addr()));

  // Room for one value lets the server thread leave its result without a waiting reader.
  base::Chan<Error> served(1);
  std::thread server([&, ctx = ctx, cancel = cancel] {
    ipc::Server srv;
    srv.handler = d;
    srv.Allow = opts.Allow;
    srv.Logger = logger;
    served.TrySend(srv.Serve(ctx, *ln));
    // Without this, a server that failed would leave d->Run waiting on a context that nobody ends.
    cancel();
  });
  (void)d->Run(ctx);
  // The thread uses ln, opts, logger and served by reference, so it must end before this frame
  // does, and before the result is read.
  server.join();
  Error err = served.TryRecv().value_or(Error());
  logger.Info(name + " stopped");
  cancel();
  return err;
}

Error Unix(const base::Context& ctx, log::HandlerPtr handler, UnixOptions opts) {
  if (!handler) {
    std::fputs("nil Handler\n", stderr);
    std::abort();
  }
  log::Logger logger(handler);
  auto access = UserAccess(opts.Group, opts.Users, logger);
  if (!access.ok()) return access.error();
  int64_t gid = access->gid;
  // One group id on the socket cannot express a list of users, so any listed user selects
  // ListenAll and the Allow rule does the narrowing.
  bool all = !opts.Users.empty();
  std::string path = opts.Socket;

  Options o;
  o.Dir = opts.Dir;
  o.Listen = [path, gid, all]() -> base::Result<std::unique_ptr<base::Listener>> {
    auto act = ipc::Activated();
    if (!act.ok()) return act.error();
    // An activated listener wins over the configured path; path and gid are then unused.
    if (act->activated) return std::move(act->listener);
    return all ? ipc::ListenAll(path, gid) : ipc::Listen(path, gid);
  };
  o.Allow = access->allow;
  o.Name = opts.Name;
  o.OnShutdown = opts.OnShutdown;
  o.NewTunnel = opts.NewTunnel ? opts.NewTunnel : desktopTunnel;
  return Run(ctx, std::move(o), handler);
}

}  // namespace skiffgate::daemonrun
