// Notifications (libnotify, through the notification server on the session bus) and the show
// signal between two instances of the same user.
//
// The show signal travels over a unix socket per signal name in the user's private runtime
// directory ($XDG_RUNTIME_DIR/skiffgate/<name>.sock, or /tmp/skiffgate-<uid>/ without one). The
// directory is closed to others, and the receiver also checks the peer's uid (SO_PEERCRED), so
// only the same user can raise a signal. The sender connects, writes the name and closes; the
// receiver acts once the whole name has arrived.

#include <errno.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <map>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"
#include "base/unique_fd.h"

namespace skiffgate::app::toolkit {

namespace {

// ---- notifications -----------------------------------------------------------------------

bool g_notify_on = false;
std::function<void()> g_notify_click;
// Notifications are kept until the server closes them (a click reaches only a live object);
// the oldest are let go past a bound, so a server that never reports closing costs little.
std::deque<NotifyNotification*> g_posted;
constexpr size_t kMaxPosted = 64;

void DropPosted() {
  for (NotifyNotification* n : g_posted) g_object_unref(n);
  g_posted.clear();
}

// Notifications die with the server that showed them, and the next server numbers its own from
// 1 again: a click on a new one must not also reach an old one that had the same number.
guint g_server_watch = 0;
std::string g_server_owner;

void ServerAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer) {
  if (!g_server_owner.empty() && g_server_owner != owner) DropPosted();
  g_server_owner = owner;
}

void ServerVanished(GDBusConnection*, const gchar*, gpointer) {
  if (!g_server_owner.empty()) DropPosted();
  g_server_owner.clear();
}

void NotificationClicked(NotifyNotification* n, char*, gpointer) {
  // A notification let go (its server went away) may live on inside libnotify, still listening
  // for its number, and a new server numbers its own from 1 again: only the posted ones count.
  if (std::find(g_posted.begin(), g_posted.end(), n) == g_posted.end()) return;
  // libnotify delivers the action on the default main context: the main thread.
  if (g_notify_click) g_notify_click();
}

void NotificationClosed(NotifyNotification* n, gpointer) {
  for (auto it = g_posted.begin(); it != g_posted.end(); ++it) {
    if (*it == n) {
      g_posted.erase(it);
      g_object_unref(n);
      return;
    }
  }
}

// ---- the show signal ---------------------------------------------------------------------

struct Listener {
  base::UniqueFd fd;
  guint source = 0;
  std::function<void()> f;
};
std::map<std::string, Listener>& Listeners() {
  static auto* m = new std::map<std::string, Listener>;
  return *m;
}

struct Incoming {
  std::string name;  // the signal this listener serves
  std::string got;
  int fd;
};

constexpr size_t kMaxSignalText = 256;

base::Result<std::string> SocketPath(const std::string& name) {
  if (!internal::SafeName(name)) return base::Errorf("toolkit: bad signal name {:?}", name);
  ASSIGN_OR_RETURN(std::string dir, internal::PrivateDir());
  std::string path = dir + "/" + name + ".sock";
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Errorf("toolkit: socket path too long: {}", path);
  }
  return path;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

gboolean ReadIncoming(gint fd, GIOCondition, gpointer data) {
  auto* in = static_cast<Incoming*>(data);
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  if (n > 0) {
    in->got.append(buf, n);
    if (in->got.size() <= kMaxSignalText) return G_SOURCE_CONTINUE;
  }
  // End of the message (or an error, or too much text): act only on exactly the name.
  std::function<void()> f;
  if (n == 0 && in->got == in->name) {
    auto it = Listeners().find(in->name);
    if (it != Listeners().end()) f = it->second.f;
  }
  close(fd);
  delete in;
  if (f) f();
  return G_SOURCE_REMOVE;
}

gboolean AcceptSignal(gint fd, GIOCondition, gpointer data) {
  const std::string& name = *static_cast<std::string*>(data);
  int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (conn < 0) return G_SOURCE_CONTINUE;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    close(conn);  // another user: not ours to obey
    return G_SOURCE_CONTINUE;
  }
  g_unix_fd_add(conn, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), ReadIncoming, new Incoming{name, "", conn});
  return G_SOURCE_CONTINUE;
}

// Asks the notification server itself, by its well-known name: true only when one answers on
// the session bus now.
bool ServerAnswers() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace

bool InitNotifications(std::function<void()> onClick) {
  bool answered = ServerAnswers() && (notify_is_initted() || notify_init("Skiffgate"));
  if (answered && g_server_watch == 0) {
    g_server_watch = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                                      G_BUS_NAME_WATCHER_FLAGS_NONE, ServerAppeared, ServerVanished,
                                      nullptr, nullptr);
  }
  g_notify_on = answered;
  g_notify_click = answered ? std::move(onClick) : nullptr;
  return answered;
}

void Notify(const std::string& title, const std::string& body) {
  if (!g_notify_on) return;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_add_action(n, "default", "Open", NotificationClicked, nullptr, nullptr);
  g_signal_connect(n, "closed", G_CALLBACK(NotificationClosed), nullptr);
  if (!notify_notification_show(n, nullptr)) {
    g_object_unref(n);
    return;
  }
  g_posted.push_back(n);
  if (g_posted.size() > kMaxPosted) {
    NotifyNotification* old = g_posted.front();
    g_posted.pop_front();
    g_object_unref(old);
  }
}

base::Error OnSignal(const std::string& name, std::function<void()> f) {
  auto& listeners = Listeners();
  if (auto it = listeners.find(name); it != listeners.end()) {
    it->second.f = std::move(f);
    return {};
  }
  ASSIGN_OR_RETURN(std::string path, SocketPath(name));
  sockaddr_un addr = Address(path);
  {
    // A socket left by an instance that ended is taken over; a live one is not.
    base::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return base::Errorf("toolkit: another instance listens for {:?}", name);
    }
  }
  unlink(path.c_str());
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::ErrnoError("socket", errno);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::ErrnoError("bind " + path, errno);
  }
  if (listen(fd.get(), 8) != 0) return base::ErrnoError("listen " + path, errno);
  Listener& l = listeners[name];
  l.fd = std::move(fd);
  l.f = std::move(f);
  // The key lives as long as the map entry, which is never removed.
  const std::string* key = &listeners.find(name)->first;
  l.source = g_unix_fd_add(l.fd.get(), G_IO_IN, AcceptSignal, const_cast<std::string*>(key));
  return {};
}

base::Error Signal(const std::string& name) {
  ASSIGN_OR_RETURN(std::string path, SocketPath(name));
  sockaddr_un addr = Address(path);
  // Non-blocking: a running instance that does not accept (hung, or its backlog full) is an
  // error here, not a second instance that hangs too.
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::ErrnoError("socket", errno);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Errorf("toolkit: no instance listens for {:?}: {}", name,
                        base::ErrnoError("connect", errno));
  }
  size_t off = 0;
  while (off < name.size()) {
    ssize_t n = send(fd.get(), name.data() + off, name.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("send " + path, errno);
    off += size_t(n);
  }
  return {};
}

}  // namespace skiffgate::app::toolkit
