/*
 * Runs D-Bus services on background threads and reads a status item back over the bus. BusService
 * gives each service one thread with its own context, loop and connection; Start blocks until that
 * thread owns the name or fails, and Stop quits the loop and joins. The watcher and the
 * notification server supply XML and a handler, which runs on the service thread and shares its
 * records with callers under mu_. ItemReader needs no loop: its calls block, Layout fetches the
 * menu, Parse turns it into Nodes, and Lines or Id walk them.
 */
#include "app/toolkit/testing/bus.h"

#include <cstring>
#include <future>

namespace skiffgate::app::toolkit::testing {

namespace {

// Takes ownership of e and frees it, so callers must not touch it afterwards. A null e gives the
// text "failed".
base::Error GError_(const std::string& op, GError* e) {
  base::Error err = base::Errorf("{}: {}", op, e ? e->message : "failed");
  if (e) g_error_free(e);
  return err;
}

// What GDBus hands back to OnCall and OnGet as user data. It lives on Loop's stack, so the object
// must be unregistered before Loop returns.
struct Handlers {
  BusService::CallFn call;
  BusService::GetFn get;
};

// Runs on the service thread. The handler must answer inv on each path, or the caller waits until
// its timeout.
void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  static_cast<Handlers*>(data)->call(sender ? sender : "", method, params, inv);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                GError** error, gpointer data) {
  auto* h = static_cast<Handlers*>(data);
  GVariant* v = h->get ? h->get(prop) : nullptr;
  // GDBus needs an error whenever the getter returns null, so an unknown property and a service
  // without a getter both end here.
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return v;
}

}  // namespace

// Blocks until Loop reports through the promise. The members are written before the thread starts,
// so Loop can read them without a lock.
base::Error BusService::Start(const std::string& address, const std::string& name,
                              const std::string& path, const std::string& xml, CallFn call,
                              GetFn get) {
  name_ = name;
  path_ = path;
  xml_ = xml;
  call_ = std::move(call);
  get_ = std::move(get);
  std::promise<base::Error> ready;
  auto fut = ready.get_future();
  // ready is captured by reference and lives on this stack frame, so Loop must set it once on each
  // path and leave it alone afterwards.
  thread_ = std::thread([this, address, &ready] { Loop(address, &ready); });
  base::Error err = fut.get();
  if (err) {
    // Loop has cleaned up or is about to. Joining here leaves the thread not joinable, so a later
    // Stop does nothing.
    thread_.join();
    return err;
  }
  return {};
}

// The body of the service thread: connect, register the object, own the name, report, then run
// until Stop. Each failure reports first and then releases what was set up so far.
void BusService::Loop(std::string address, std::promise<base::Error>* ready) {
  ctx_ = g_main_context_new();
  // GDBus delivers an object's calls to the context that is thread-default at registration.
  // Without this push they would go to the default context and wait for the main thread.
  g_main_context_push_thread_default(ctx_);
  GError* e = nullptr;
  // Shared by the failure paths and the normal end. It must run on this thread, since the context
  // has to be popped where it was pushed. Clearing conn_ turns later Emit calls into no-ops.
  auto finish = [&] {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    ctx_ = nullptr;
  };
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!conn_) {
    ready->set_value(GError_("connect to " + address, e));
    finish();
    return;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_.c_str(), &e);
  if (!node) {
    ready->set_value(GError_("introspection data", e));
    finish();
    return;
  }
  // Copied because node is released below, while Emit needs the name for the service's whole life.
  // The XML must hold at least one interface.
  iface_ = node->interfaces[0]->name;
  Handlers handlers{call_, get_};
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name owned
  // also finds the object. Calls arriving early wait in the context until the loop runs.
  guint reg = g_dbus_connection_register_object(conn_, path_.c_str(), node->interfaces[0], &vtable,
                                                &handlers, nullptr, &e);
  g_dbus_node_info_unref(node);
  if (reg == 0) {
    ready->set_value(GError_("register " + path_, e));
    finish();
    return;
  }
  GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (!r) {
    ready->set_value(GError_("own " + name_, e));
    g_dbus_connection_unregister_object(conn_, reg);
    finish();
    return;
  }
  guint32 got = 0;
  g_variant_get(r, "(u)", &got);
  g_variant_unref(r);
  // Any reply other than 1 means the name is not ours, and Start fails rather than serve under a
  // name another connection holds.
  if (got != 1) {
    ready->set_value(base::Errorf("own {}: taken ({})", name_, got));
    g_dbus_connection_unregister_object(conn_, reg);
    finish();
    return;
  }
  loop_ = g_main_loop_new(ctx_, FALSE);
  // Start returns from here on, so conn_, iface_ and loop_ must be set by now for Emit and Stop.
  ready->set_value({});
  g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  g_dbus_connection_unregister_object(conn_, reg);
  finish();
}

// Does nothing if the service never started, failed to start or was stopped before. Otherwise it
// returns after Loop has released the connection and the context.
void BusService::Stop() {
  if (!thread_.joinable()) return;
  // The loop exists once Start returned without an error.
  GMainContext* ctx = ctx_;
  // The quit is queued as a source in the service's context, so it runs inside the loop. A direct
  // quit could come before g_main_loop_run and be lost.
  g_main_context_invoke(
      ctx,
      [](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(p));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  loop_ = nullptr;
}

// Consumes a floating params, also when there is no connection: it is then sunk and freed. The
// flush blocks until the signal has been written out.
void BusService::Emit(const std::string& signal, GVariant* params) {
  if (!conn_) {
    g_variant_unref(g_variant_ref_sink(params));
    return;
  }
  g_dbus_connection_emit_signal(conn_, nullptr, path_.c_str(), iface_.c_str(), signal.c_str(), params,
                                nullptr);
  g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
}

// ---- the watcher -------------------------------------------------------------------------

namespace {

// GDBus checks incoming arguments against this XML before OnCall runs, so the format strings in
// the handler can rely on the types. Change both together.
constexpr char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

base::Error StatusNotifierWatcher::Start(const std::string& address) {
  return svc_.Start(
      address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [this](const std::string& sender, const std::string& method, GVariant* params,
             GDBusMethodInvocation* inv) {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          ItemAddress item;
          // A leading slash means an object path owned by the sender: "/a/b" from ":1.7" is kept
          // as {":1.7", "/a/b"}. Otherwise the text is a bus name, kept as given, with the default
          // path.
          if (service && service[0] == '/') {
            item = {sender, service};
          } else {
            item = {service ? service : sender, "/StatusNotifierItem"};
          }
          {
            // Recorded before the reply, so the item is in Items once the registering call
            // returns. The lock ends before Emit, which blocks on the bus. Registering twice gives
            // two entries.
            std::lock_guard lock(mu_);
            items_.push_back(item);
          }
          g_dbus_method_invocation_return_value(inv, nullptr);
          svc_.Emit("StatusNotifierItemRegistered",
                    g_variant_new("(s)", (item.bus + item.path).c_str()));
          return;
        }
        // Other methods, such as registering a host, get an empty reply and leave no record.
        g_dbus_method_invocation_return_value(inv, nullptr);
      },
      [this](const std::string& prop) -> GVariant* {
        if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (prop == "ProtocolVersion") return g_variant_new_int32(0);
        if (prop == "RegisteredStatusNotifierItems") {
          GVariantBuilder b;
          g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
          // The handler runs on the service thread while tests read Items, hence the lock. Entries
          // are bus and path joined without a separator, as in the signal.
          std::lock_guard lock(mu_);
          for (const auto& i : items_) g_variant_builder_add(&b, "s", (i.bus + i.path).c_str());
          return g_variant_builder_end(&b);
        }
        return nullptr;
      });
}

std::vector<ItemAddress> StatusNotifierWatcher::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

// Polls every 5 ms; this works without a main loop because the service thread does the recording.
// An item that is already there counts even with a zero timeout.
bool StatusNotifierWatcher::WaitForItem(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Items().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// ---- the reader --------------------------------------------------------------------------

ItemReader::ItemReader(const std::string& address) {
  GError* e = nullptr;
  conn_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  // A constructor can't return the failure, so it is kept and handed out by the later calls.
  if (!conn_) err_ = GError_("connect to " + address, e);
}

ItemReader::~ItemReader() {
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
}

// A value that is neither a string nor an object path gives an empty string, not an error.
base::Result<std::string> ItemReader::Property(const ItemAddress& item, const std::string& name) {
  if (!conn_) return err_;
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, item.bus.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!r) return GError_("get " + name, e);
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(v, nullptr);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// The caller owns the returned reply and must unref it. An empty path, which Property also gives
// for a value of another type, is reported as no menu.
base::Result<GVariant*> ItemReader::Layout(const ItemAddress& item, std::string* menu_path) {
  ASSIGN_OR_RETURN(*menu_path, Property(item, "Menu"));
  if (menu_path->empty()) return base::Error::New("the item has no menu");
  GError* e = nullptr;
  // The whole tree has to come in one reply, since Parse and Id go down into submenus without
  // asking again.
  GVariant* r = g_dbus_connection_call_sync(
      conn_, item.bus.c_str(), menu_path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!r) return GError_("GetLayout", e);
  return r;
}

namespace {

// Drops single underscores and halves double ones: "_Open" gives "Open", "a__b" gives "a_b". A
// lone underscore at the end is dropped too.
std::string Unmnemonic(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '_') {
      if (i + 1 < s.size() && s[i + 1] == '_') {
        out += '_';
        i++;
      }
      continue;
    }
    out += s[i];
  }
  return out;
}

struct Node {
  int id = 0;
  std::string line;  // without the indent
  bool visible = true;
  std::vector<Node> children;
};

// Builds the tree recursively. Properties that are absent or of an unexpected type keep the
// defaults: visible, enabled and unchecked.
Node Parse(GVariant* layout) {  // (ia{sv}av)
  Node n;
  GVariant* props = nullptr;
  GVariant* kids = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &n.id, &props, &kids);
  std::string label, type, toggle_type;
  bool enabled = true;
  int toggle_state = 0;
  GVariantIter it;
  g_variant_iter_init(&it, props);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    std::string k = key;
    if (k == "label" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) label = g_variant_get_string(value, nullptr);
    if (k == "type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) type = g_variant_get_string(value, nullptr);
    if (k == "enabled" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(value);
    if (k == "visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) n.visible = g_variant_get_boolean(value);
    if (k == "toggle-type" && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) toggle_type = g_variant_get_string(value, nullptr);
    if (k == "toggle-state" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) toggle_state = g_variant_get_int32(value);
    g_variant_unref(value);
  }
  if (type == "separator") {
    n.line = "-";
  } else {
    bool checked = toggle_type == "checkmark" && toggle_state == 1;
    // For example, label "_Direct" with a checkmark in state 1 and enabled false gives "✓ Direct
    // (disabled)". Other toggle types get no mark.
    n.line = (checked ? "✓ " : "") + Unmnemonic(label) + (enabled ? "" : " (disabled)");
  }
  g_variant_iter_init(&it, kids);
  GVariant* child;
  while (g_variant_iter_next(&it, "v", &child)) {
    n.children.push_back(Parse(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(kids);
  return n;
}

// Prints the children and not n itself, so the root leaves no line. A hidden node takes its whole
// submenu with it.
void Lines(const Node& n, const std::string& indent, std::vector<std::string>& out) {
  for (const auto& c : n.children) {
    if (!c.visible) continue;
    out.push_back(indent + c.line);
    Lines(c, indent + "    ", out);
  }
}

Node Root(GVariant* reply) {
  GVariant* layout = g_variant_get_child_value(reply, 1);
  Node root = Parse(layout);
  g_variant_unref(layout);
  return root;
}

}  // namespace

base::Result<std::vector<std::string>> ItemReader::Menu(const ItemAddress& item) {
  if (!conn_) return err_;
  std::string path;
  ASSIGN_OR_RETURN(GVariant * r, Layout(item, &path));
  Node root = Root(r);
  g_variant_unref(r);
  std::vector<std::string> out;
  Lines(root, "", out);
  return out;
}

// Walks one level per label and returns the id of the last node reached; an empty list gives the
// root's id.
base::Result<int32_t> ItemReader::Id(const ItemAddress& item,
                                     const std::vector<std::string>& labels) {
  if (!conn_) return err_;
  std::string path;
  ASSIGN_OR_RETURN(GVariant * r, Layout(item, &path));
  Node root = Root(r);
  g_variant_unref(r);
  const Node* at = &root;
  for (const auto& want : labels) {
    const Node* found = nullptr;
    for (const auto& c : at->children) {
      std::string line = c.line;
      // Labels are given without the check, so "Direct" matches "✓ Direct". The " (disabled)"
      // suffix stays and must be part of the label. strlen counts bytes, as the mark takes
      // several.
      if (line.rfind("✓ ", 0) == 0) line = line.substr(strlen("✓ "));
      // There is no break, so of several visible items with the same label the last one wins.
      if (c.visible && line == want) found = &c;
    }
    if (!found) return base::Errorf("no menu item {:?}", want);
    at = found;
  }
  return at->id;
}

// Sends the id unchecked, so an id read earlier can be used after the menu has changed. Success
// means that the call was answered.
base::Error ItemReader::ClickId(const ItemAddress& item, int32_t id) {
  if (!conn_) return err_;
  ASSIGN_OR_RETURN(std::string path, Property(item, "Menu"));
  GError* e = nullptr;
  GVariant* res = g_dbus_connection_call_sync(
      conn_, item.bus.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
  if (!res) return GError_("Event", e);
  g_variant_unref(res);
  return {};
}

base::Error ItemReader::Click(const ItemAddress& item, const std::vector<std::string>& labels) {
  ASSIGN_OR_RETURN(int32_t id, Id(item, labels));
  return ClickId(item, id);
}

// ---- the notification server -------------------------------------------------------------

namespace {

constexpr char kNotificationsXml[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

base::Error NotificationServer::Start(const std::string& address) {
  return svc_.Start(
      address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
      [this](const std::string&, const std::string& method, GVariant* params,
             GDBusMethodInvocation* inv) {
        if (method == "GetServerInformation") {
          g_dbus_method_invocation_return_value(
              inv, g_variant_new("(ssss)", "skiff-test", "skiffgate", "1.0", "1.2"));
        } else if (method == "GetCapabilities") {
          const gchar* caps[] = {"actions", "body", nullptr};
          g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (method == "Notify") {
          const gchar *app, *icon, *summary, *body;
          guint32 replaces;
          GVariant* actions = nullptr;
          GVariant* hints = nullptr;
          gint32 timeout;
          g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                        &actions, &hints, &timeout);
          Posted p;
          p.app = app;
          p.summary = summary;
          p.body = body;
          gsize n = 0;
          // Only the array is allocated here; the strings belong to actions. They are therefore
          // copied before actions is released, and the array is freed with g_free.
          const gchar** list = g_variant_get_strv(actions, &n);
          for (gsize i = 0; i < n; i++) p.actions.push_back(list[i]);
          g_free(list);
          g_variant_unref(actions);
          g_variant_unref(hints);
          {
            std::lock_guard lock(mu_);
            // A nonzero replaces is reused as the id and leaves next_ alone. Two new notifications
            // get 1 and 2; one replacing 1 gets 1 again, and the next new one gets 3. Replacements
            // are appended too, so posted_ is a history.
            p.id = replaces ? replaces : next_++;
            posted_.push_back(p);
          }
          g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", p.id));
        } else if (method == "CloseNotification") {
          guint32 id = 0;
          g_variant_get(params, "(u)", &id);
          g_dbus_method_invocation_return_value(inv, nullptr);
          // Sent for any id, posted or not, and after the reply. The record stays in posted_.
          svc_.Emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
        } else {
          g_dbus_method_invocation_return_value(inv, nullptr);
        }
      },
      nullptr);
}

std::vector<NotificationServer::Posted> NotificationServer::Notifications() const {
  std::lock_guard lock(mu_);
  return posted_;
}

// The id is not looked up, so a test can also click a notification that was closed or never
// posted.
void NotificationServer::Click(uint32_t id) {
  svc_.Emit("ActionInvoked", g_variant_new("(us)", id, "default"));
}

}  // namespace skiffgate::app::toolkit::testing
