#pragma once
// Stand-ins for the desktop's services on a test's session bus, and a reader of what the status
// item shows there, as a panel would read it.
//
// Each stand-in runs on its own thread with its own GMainContext and its own bus connection, so
// it answers while the code under test runs GTK's main loop on the main thread (or in another
// process). What they record is read through thread-safe accessors.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace skiffgate::app::toolkit::testing {

// One service: an object at `path` with one interface, owning a well-known name.
class BusService {
 public:
  using CallFn = std::function<void(const std::string& sender, const std::string& method,
                                    GVariant* params, GDBusMethodInvocation* inv)>;
  using GetFn = std::function<GVariant*(const std::string& property)>;

  BusService() = default;
  ~BusService() { Stop(); }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Connects to the bus at `address` and serves `xml` (introspection data with one interface)
  // at `path`; returns once `name` is owned.
  base::Error Start(const std::string& address, const std::string& name, const std::string& path,
                    const std::string& xml, CallFn call, GetFn get);
  void Stop();
  // Emits a signal of the served interface to everyone (thread-safe).
  void Emit(const std::string& signal, GVariant* params);

 private:
  void Loop(std::string address, std::promise<base::Error>* ready);

  std::string name_, path_, xml_, iface_;
  CallFn call_;
  GetFn get_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

// Where a status notifier item lives on the bus.
struct ItemAddress {
  std::string bus;   // unique name of its owner
  std::string path;  // object path
};

// org.kde.StatusNotifierWatcher: records the items that register, says a host is present.
class StatusNotifierWatcher {
 public:
  base::Error Start(const std::string& address);
  void Stop() { svc_.Stop(); }
  std::vector<ItemAddress> Items() const;
  // Waits (without running any main loop) for an item to register.
  bool WaitForItem(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  BusService svc_;
  mutable std::mutex mu_;
  std::vector<ItemAddress> items_;  // guarded by mu_
};

// Reads a status notifier item and its dbusmenu as a panel does. Blocking calls on its own
// connection: call it from a thread other than the one whose main loop serves the item (see
// OffMainThread), or from another process.
class ItemReader {
 public:
  explicit ItemReader(const std::string& address);
  ~ItemReader();
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  // A string property of org.kde.StatusNotifierItem ("Title", "IconName", "IconThemePath",
  // "Id"); "Menu" gives the menu's object path.
  base::Result<std::string> Property(const ItemAddress& item, const std::string& name);
  // The menu as lines in the form of Menu::Dump: labels without mnemonic underscores, "✓ " for a
  // checkmark with toggle-state 1, " (disabled)" for enabled false, "-" for separators, submenu items
  // indented by four more spaces; hidden items left out.
  base::Result<std::vector<std::string>> Menu(const ItemAddress& item);
  // Sends a "clicked" event to the item reached by these labels (a path into submenus).
  base::Error Click(const ItemAddress& item, const std::vector<std::string>& labels);
  // The two halves of Click, as a panel does them: the id of the item the labels reach, read
  // from the layout; a "clicked" event sent to an id, perhaps after the menu changed.
  base::Result<int32_t> Id(const ItemAddress& item, const std::vector<std::string>& labels);
  base::Error ClickId(const ItemAddress& item, int32_t id);

 private:
  base::Result<GVariant*> Layout(const ItemAddress& item, std::string* menu_path);
  GDBusConnection* conn_ = nullptr;
  base::Error err_;
};

// org.freedesktop.Notifications: records notifications; can click one.
class NotificationServer {
 public:
  struct Posted {
    uint32_t id = 0;
    std::string app, summary, body;
    std::vector<std::string> actions;  // key, label, key, label, ...
  };
  base::Error Start(const std::string& address);
  void Stop() { svc_.Stop(); }
  std::vector<Posted> Notifications() const;
  // The user clicks the notification: emits ActionInvoked(id, "default").
  void Click(uint32_t id);

 private:
  BusService svc_;
  mutable std::mutex mu_;
  std::vector<Posted> posted_;  // guarded by mu_
  uint32_t next_ = 1;           // guarded by mu_
};

}  // namespace skiffgate::app::toolkit::testing
