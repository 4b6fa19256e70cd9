/*
 * Carries control requests, replies and events as newline-terminated JSON lines over a Unix
 * socket, for the daemon's side and the client's. Server::Serve gives each accepted connection a
 * thread, which checks the peer's credentials, answers requests one after another and may run one
 * event stream beside them. On the client side a single reading thread takes every incoming line
 * and hands replies to the waiting Call by request id, and events to a channel. Both sides end a
 * blocked read by closing the connection, so cancelling or closing must come before any join or
 * wait.
 */
#include "ipc/ipc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"
#include "base/gotext.h"
#include "base/unique_fd.h"

namespace skiffgate::ipc {

namespace log = base::log;
using base::Errorf;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Bounds Peer::GIDs as a whole, the primary group included.
constexpr size_t kMaxGroups = 16;
constexpr auto kWriteTimeout = 5s;
// Shorter than the reply timeout: events and replies share one write lock, so a subscriber that
// stops reading holds up replies for as long as an event write may last.
constexpr auto kEventWriteTimeout = 1s;
constexpr auto kDrainTime = 1s;
constexpr size_t kDrainBytes = 1048576;
constexpr std::string_view kDeniedMessage = "not allowed to control the skiffgate daemon";

// Deadlines are points on the steady clock, so setting the system time does not move them.
base::TimePoint after(base::Duration d) { return std::chrono::steady_clock::now() + d; }

// Counts running tasks; Wait returns once none is left.
struct WaitGroup {
  std::mutex mu;
  int n = 0;  // guarded by mu
  base::Signal changed;

  void Add() {
    std::lock_guard lock(mu);
    n++;
  }
  void Done() {
    std::lock_guard lock(mu);
    n--;
    changed.Raise();
  }
  void Wait() {
    // Done signals for each finished task and not just the last, so the count is checked again
    // after every wake-up.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (n == 0) return;
      }
      changed.Wait();
    }
  }
};

// Creates missing parents first: for /run/a/b with only /run present, the calls go down to /run,
// then make /run/a and /run/a/b. An empty path counts as present, and a lone leading slash ends
// the recursion.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return base::Error();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return base::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(mkdirAll(dir.substr(0, slash), mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process may have made the directory since the first stat, which is as good as making
    // it here. The errno is kept because stat overwrites it.
    int e = errno;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return base::ErrnoError("mkdir " + dir, e);
  }
  return base::Error();
}

// Whether something accepts connections at path within a second.
bool answers(const std::string& path) {
  sockaddr_un sun{};
  // The path must leave room for the terminating NUL, which the zeroed structure supplies.
  if (path.size() >= sizeof sun.sun_path) return false;
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A listener with a full queue keeps a blocking connect waiting; the send timeout bounds it.
  timeval tv{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Binds the control socket and then opens it up step by step: mode 0600 by default, 0660 when a
// group is given (gid other than -1), 0666 when all is set, whatever the group.
Result<std::unique_ptr<base::Listener>> listen(std::string_view p, int64_t gid, bool all) {
  std::string path(p);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(mkdirAll(path.substr(0, slash), 0755));
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is refused like any other file
  // that is not a socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("{} exists and is not a socket", path);
    if (answers(path)) return Errorf("{}: another daemon is listening", path);
    // Left behind by a daemon that is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove " + path, errno);
    }
  }
  // The socket file appears at bind, before its group and mode are set; with this mask nobody but
  // the owner can connect in between. The mask belongs to the whole process, so it is put back at
  // once.
  mode_t old = ::umask(077);
  auto l = base::ListenUnix(path);
  ::umask(old);
  if (!l.ok()) return l.error();
  mode_t mode = 0600;
  if (gid != -1) {
    int rc;
    do {
      // A uid of -1 leaves the owner unchanged. The group changes before chmod, so group access is
      // not given to the group the file was created with.
      rc = ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int e = errno;
      (*l)->Close();
      return base::ErrnoError("chown " + path, e);
    }
    mode = 0660;
  }
  if (all) mode = 0666;
  if (::chmod(path.c_str(), mode) != 0) {
    int e = errno;
    (*l)->Close();
    return base::ErrnoError("chmod " + path, e);
  }
  return l;
}

// Turns an exception into an error, because one that left the connection's thread would end the
// whole process.
Result<json> callHandler(Handler& h, const base::Context& ctx, const Peer& peer,
                         std::string_view method, const std::optional<json>& params) {
  try {
    return h.Handle(ctx, peer, method, params);
  } catch (const std::exception& e) {
    return Errorf("panic: {}", e.what());
  } catch (...) {
    return base::Error::New("panic: unknown exception");
  }
}

}  // namespace

// ---- lines -------------------------------------------------------------------------------------

Result<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const uint8_t* b = buf_.data() + start_;
      const void* nl = std::memchr(b, '\n', end_ - start_);
      // Takes up to and including the newline, or all that is buffered when there is none. What
      // follows the newline stays in the buffer for the next call, so one read may serve several
      // lines.
      size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - b) + 1 : end_ - start_;
      // The newline counts towards the limit, so a returned line is always shorter than kMaxLine.
      if (line.size() + take > kMaxLine) {
        start_ = end_ = 0;
        return ErrTooLong;
      }
      line.append(reinterpret_cast<const char*>(b), take);
      start_ += take;
      if (nl) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
      }
    }
    start_ = end_ = 0;
    Result<size_t> n = r_.Read(buf_);
    if (!n.ok()) {
      if (n.error().same(base::ErrEOF)) {
        // End of input between lines is a normal end; after part of a line it is an error, and the
        // partial line is not returned.
        return line.empty() ? base::ErrEOF : base::ErrUnexpectedEOF;
      }
      return n.error();
    }
    end_ = *n;
  }
}

// ---- credentials and sockets -------------------------------------------------------------------

Result<Peer> PeerOf(base::Conn& conn) {
  if (conn.Network() != "unix") return base::Error::New("not a Unix socket");
  Peer p;
  base::Error err = conn.file().WithFd([&](int fd) -> base::Error {
    ucred cr{};
    socklen_t len = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) {
      return base::ErrnoError("getsockopt SO_PEERCRED", errno);
    }
    p.PID = cr.pid;
    p.UID = cr.uid;
    p.GIDs.push_back(cr.gid);
    // The supplementary groups as they were when the peer connected; a kernel without
    // SO_PEERGROUPS leaves the primary group alone.
    std::vector<gid_t> groups(64);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    // On ERANGE the kernel has stored the size it needs in len, in bytes: with 100 groups len
    // becomes 400, and the second call has room for 100 entries.
    if (rc != 0 && errno == ERANGE) {
      groups.resize(len / sizeof(gid_t));
      rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len);
    }
    if (rc == 0) {
      groups.resize(len / sizeof(gid_t));
      for (gid_t g : groups) {
        if (p.GIDs.size() >= kMaxGroups) break;
        // The supplementary list may repeat the primary group, which stays first and appears once.
        if (std::find(p.GIDs.begin(), p.GIDs.end(), static_cast<int64_t>(g)) == p.GIDs.end()) {
          p.GIDs.push_back(g);
        }
      }
    }
    return base::Error();
  });
  if (err) return err;
  return p;
}

Result<std::unique_ptr<base::Listener>> Listen(std::string_view path, int64_t gid) {
  return listen(path, gid, false);
}

Result<std::unique_ptr<base::Listener>> ListenAll(std::string_view path, int64_t gid) {
  return listen(path, gid, true);
}

// Takes over a socket passed by systemd. Variables meant for another process, or none, give an
// empty Activation, which is not an error.
Result<Activation> Activated() {
  const char* pidText = ::getenv("LISTEN_PID");
  if (pidText == nullptr) return Activation{};
  auto pid = base::Atoi(pidText);
  if (!pid.ok() || *pid != ::getpid()) return Activation{};
  int64_t fds = 0;
  // A missing or unreadable count becomes 0 and so fails the check for exactly one socket below.
  if (const char* n = ::getenv("LISTEN_FDS")) fds = base::Atoi(n).value_or(0);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (fds != 1) return Errorf("systemd passed {} sockets, want 1 (the control socket)", fds);
  constexpr int kFirst = 3;
  // Passed descriptors start at 3. The listener gets a close-on-exec duplicate, and descriptor 3
  // itself is closed on both paths.
  base::UniqueFd dup(::fcntl(kFirst, F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    base::Error err = base::ErrnoError("dup", errno);
    ::close(kFirst);
    return Errorf("the socket systemd passed: {}", err);
  }
  auto l = base::Listener::New(std::move(dup), "unix");
  ::close(kFirst);
  if (!l.ok()) return Errorf("the socket systemd passed: {}", l.error());
  return Activation{std::move(*l), true};
}

// ---- server ------------------------------------------------------------------------------------

base::Error Server::Serve(const base::Context& ctx, base::Listener& listener) {
  auto derived = base::WithCancel(ctx);
  base::Context sctx = derived.first;
  base::CancelFunc cancel = derived.second;
  auto hookDone = std::make_shared<base::Event>();
  // Accept does not watch the context, so cancelling closes the listener to wake it.
  base::StopFunc stop = base::AfterFunc(sctx, [&listener, hookDone] {
    listener.Close();
    hookDone->Set();
  });
  auto wg = std::make_shared<WaitGroup>();
  base::Error result;
  for (;;) {
    auto c = listener.Accept();
    if (!c.ok()) {
      // Accept failed because of the cancellation; result stays empty, so an ordinary shutdown
      // returns no error.
      if (sctx.Err()) break;
      if (base::Is(c.error(), base::ErrTimeout)) continue;
      result = c.error();
      break;
    }
    // Counted before the thread starts; otherwise Wait could see zero and return while a
    // connection is about to begin.
    wg->Add();
    std::shared_ptr<base::Conn> conn = std::move(*c);
    // The thread is detached and uses this Server, so Serve must not return before Wait. The
    // shared pointer keeps the WaitGroup alive through the last Done.
    std::thread([this, sctx, conn, wg] {
      serveConn(sctx, conn);
      wg->Done();
    }).detach();
  }
  // A broken listener ends the open connections too: waiting for clients to hang up on their
  // own could take forever.
  cancel();
  wg->Wait();
  // The hook closes the listener; it must be over before the caller may drop the listener.
  if (stop()) {
    listener.Close();
  } else {
    hookDone->Wait();
  }
  return result;
}

void Server::serveConn(const base::Context& ctx, std::shared_ptr<base::Conn> conn) {
  auto derived = base::WithCancel(ctx);
  base::Context cctx = derived.first;
  base::CancelFunc ccancel = derived.second;
  base::StopFunc stopClose = base::AfterFunc(cctx, [conn] { conn->Close(); });
  std::jthread sub;
  // Every return goes through here. The event thread uses local variables by reference, some
  // destroyed before sub, so it must be joined while they all exist. Cancelling comes first, and
  // Subscribe has to return once its context is cancelled, or the join blocks.
  auto finish = [&] {
    ccancel();
    if (sub.joinable()) sub.join();
    stopClose();
    conn->Close();
  };

  LineReader lr(*conn);
  Result<std::string> line = lr.ReadLine();
  if (!line.ok()) return finish();
  Result<Peer> peer = PeerOf(*conn);
  if (!peer.ok()) {
    Logger.Warn("control connection: no peer credentials", log::Err(peer.error()));
    return finish();
  }
  log::Logger lg =
      Logger.With(log::Int64("pid", peer->PID), log::Int64("uid", peer->UID), log::String("sid", peer->SID));

  std::mutex wmu;
  // Replies and events come from two threads; the lock keeps their lines whole and ties each
  // deadline to its own write. A set error means the write failed.
  auto writeLine = [&](const json& j, base::Duration timeout) -> base::Error {
    std::string s = Dump(j);
    s += '\n';
    std::lock_guard lock(wmu);
    conn->SetWriteDeadline(after(timeout));
    Result<size_t> w = conn->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    return w.ok() ? base::Error() : w.error();
  };

  if (Allow && !Allow(*peer)) {
    lg.Info("control connection refused");
    Message m;
    m.Error = ipc::Error{std::string(kDenied), std::string(kDeniedMessage)};
    (void)writeLine(ToJSON(m), kWriteTimeout);
    (void)conn->CloseWrite();
    // Read what the client still sends, so that it receives the refusal and not a reset.
    conn->SetReadDeadline(after(kDrainTime));
    std::vector<uint8_t> buf(kReadBuffer);
    size_t total = 0;
    // Ends at the client's hang-up, the read deadline or the byte limit, whichever comes first, so
    // a refused client cannot hold the thread.
    while (total < kDrainBytes) {
      Result<size_t> n = conn->Read(buf);
      if (!n.ok()) break;
      total += *n;
    }
    return finish();
  }
  lg.Debug("control connection");

  // A failed or late write cancels the whole connection, not just the stream; false tells the
  // handler to stop sending.
  Handler::Send send = [&](std::string_view event, const json& data) -> bool {
    Message m;
    m.Event = std::string(event);
    m.Data = data;
    if (writeLine(ToJSON(m), kEventWriteTimeout)) {
      ccancel();
      return false;
    }
    return true;
  };

  bool subscribed = false;
  for (;;) {
    // The first pass handles the line read before the credentials were checked; later lines are
    // read at the end of the loop.
    Result<Request> req = DecodeRequest(*line);
    base::Error bad;
    if (!req.ok()) {
      bad = req.error();
    } else if (req->ID == 0) {
      // Id 0 is reserved: Client::readLoop takes a message with id 0 and no event as the end of
      // the connection.
      bad = base::Error::New("request id 0");
    } else if (req->Method.empty()) {
      bad = base::Error::New("request without a method");
    }
    if (bad) {
      lg.Info("control connection: bad request; closing", log::Err(bad));
      break;
    }
    Message resp;
    resp.ID = req->ID;
    if (req->Method == "subscribe") {
      // A repeated subscribe is answered like the first but starts no second stream.
      if (!subscribed) {
        subscribed = true;
        // The stream starts before the reply is written, so events may reach the client ahead of
        // it.
        sub = std::jthread([&] {
          try {
            handler->Subscribe(cctx, send);
          } catch (const std::exception& e) {
            lg.Error("event stream failed", log::String("error", e.what()));
          } catch (...) {
            lg.Error("event stream failed");
          }
        });
      }
      resp.Result = json::object();
    } else {
      Result<json> r = callHandler(*handler, cctx, *peer, req->Method, req->Params);
      if (!r.ok()) {
        // Errors with a code of this protocol go out unchanged; others are logged and sent as
        // kInternal with their text.
        if (auto e = AsError(r.error())) {
          resp.Error = *e;
        } else {
          lg.Error("request failed", log::String("method", req->Method), log::Err(r.error()));
          resp.Error = ipc::Error{std::string(kInternal), r.error().text()};
        }
      } else {
        resp.Result = r->is_null() ? json::object() : std::move(*r);
      }
    }
    if (writeLine(ToJSON(resp), kWriteTimeout)) break;
    line = lr.ReadLine();
    if (!line.ok()) {
      if (!line.error().same(base::ErrEOF) && !cctx.Err()) {
        lg.Debug("control connection closed", log::Err(line.error()));
      }
      break;
    }
  }
  finish();
}

// ---- client ------------------------------------------------------------------------------------

Client::Client(std::unique_ptr<base::Conn> conn) : conn_(std::move(conn)) {}

std::shared_ptr<Client> Client::New(std::unique_ptr<base::Conn> conn) {
  std::shared_ptr<Client> c(new Client(std::move(conn)));
  // The thread holds a plain pointer, so it does not keep the Client alive; the destructor closes
  // the connection and then joins it.
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

Client::~Client() {
  (void)Close();
  if (reader_.joinable()) reader_.join();
}

void Client::readLoop() {
  LineReader lr(*conn_);
  for (;;) {
    Result<std::string> line = lr.ReadLine();
    if (!line.ok()) {
      const base::Error& e = line.error();
      // After Close the read may fail in various ways; done_ makes them all report ErrConnClosed.
      if (done_.IsSet() || e.same(base::ErrEOF) || base::Is(e, base::ErrClosed)) {
        return end(ErrConnClosed);
      }
      return end(Errorf("ipc: {}", e));
    }
    Result<Message> m = DecodeMessage(*line);
    if (!m.ok()) return end(Errorf("ipc: {}", m.error()));
    if (!m->Event.empty()) {
      Event ev{std::move(m->Event), m->Data ? std::move(*m->Data) : json()};
      bool sent = false;
      // While the event waits for room in the channel no further reply is read; done_ ends that
      // wait when the client is closed.
      int i = base::Select({base::OnEvent(done_), base::OnSend(events_, ev, &sent)});
      if (i == 0 || !sent) return end(ErrConnClosed);
      continue;
    }
    if (m->ID == 0) {
      // The daemon ends the connection, with its reason when it gives one (a refusal).
      if (m->Error) return end(NewError(m->Error->Code, m->Error->Message));
      return end(ErrConnClosed);
    }
    std::shared_ptr<base::Chan<Message>> w;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(m->ID);
      if (it == waiters_.end()) continue;  // a caller that gave up
      w = std::move(it->second);
      waiters_.erase(it);
    }
    // The channel has room for one message and its waiter has just been removed, so this is the
    // only send and finds room.
    w->TrySend(std::move(*m));
  }
}

void Client::end(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // The first error stays. It is set under the lock before the waiters are closed, so a woken
    // Call finds the reason and a new Call fails instead of registering.
    if (!err_) err_ = err ? err : ErrConnClosed;
    for (auto& [id, w] : waiters_) w->Close();
    waiters_.clear();
  }
  events_.Close();
  ended_.Set();
}

base::Error Client::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Error Client::Call(const base::Context& ctx, std::string_view method,
                         const std::optional<json>& params, json* result) {
  if (base::Error err = ctx.Err()) return err;
  auto reply = std::make_shared<base::Chan<Message>>(1);
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
    id = ++next_id_;
    // Registered before the request is written, since the reply may arrive before Write returns.
    waiters_[id] = reply;
  }
  Request req{id, std::string(method), params};
  std::string line = Dump(ToJSON(req));
  line += '\n';
  Result<size_t> w = [&] {
    // A lock of its own, so a slow write does not keep the reading thread from mu_.
    std::lock_guard lock(write_mu_);
    return conn_->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  }();
  if (!w.ok()) {
    // A refused client may find the connection gone when it writes; the refusal is the better
    // answer when the reading task has it.
    ended_.WaitUntil(after(1s));
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    // Only an error with a protocol code, such as a refusal, replaces the write error.
    if (ended_.IsSet() && AsError(err_)) return err_;
    return w.error();
  }
  std::optional<Message> m;
  int i = base::Select({base::OnRecv(*reply, m), base::OnDone(ctx)});
  if (i == 1) {
    // Gives up on this request alone: the connection stays usable, and readLoop drops a late reply
    // for want of a waiter.
    std::lock_guard lock(mu_);
    waiters_.erase(id);
    return ctx.Err();
  }
  // No message means that end closed the channel.
  if (!m) {
    std::lock_guard lock(mu_);
    return err_ ? err_ : ErrConnClosed;
  }
  if (m->Error) return NewError(m->Error->Code, m->Error->Message);
  if (result) *result = m->Result ? std::move(*m->Result) : json();
  return base::Error();
}

base::Error Client::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      // Set before the connection is closed, so the reading thread knows the failed read was
      // wanted.
      done_.Set();
    }
  }
  return conn_->Close();
}

Result<std::shared_ptr<Client>> Dial(const base::Context& ctx, std::string_view path) {
  if (base::Error err = ctx.Err()) return err;
  ASSIGN_OR_RETURN(std::unique_ptr<base::Conn> conn, base::DialUnix(path));
  return Client::New(std::move(conn));
}

}  // namespace skiffgate::ipc
