// Menus (GtkMenu) and the status item (an Ayatana AppIndicator: a StatusNotifierItem whose menu
// libdbusmenu exports over D-Bus as com.canonical.dbusmenu, for the panel to read).

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <set>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"
#include "base/unique_fd.h"

namespace skiffgate::app::toolkit {

namespace {

constexpr char kItemTagKey[] = "skiff-tag";         // the action tag of an item, plus one (0: none)
constexpr char kItemCheckedKey[] = "skiff-checked";  // the state the app set on a check item

void ItemActivated(GtkMenuItem* item, gpointer) {
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // GTK flips a check item on activation; its state is the app's to set, as on AppKit.
    bool want = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemCheckedKey));
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
    if (bool(gtk_check_menu_item_get_active(check)) != want) {
      // Setting the state activates the item again: that is not a second choice of the user's.
      g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(ItemActivated), nullptr);
      gtk_check_menu_item_set_active(check, want);
      g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(ItemActivated), nullptr);
    }
  }
  auto tag = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(item), kItemTagKey));
  if (tag != 0) internal::Fire(tag - 1);
}

std::string Title(GtkWidget* item) {
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return label ? label : "";
}

void DumpInto(GtkWidget* menu, const std::string& indent, std::vector<std::string>& out) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      out.push_back(indent + "-");
      continue;
    }
    std::string line = indent;
    if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) {
      line += "✓ ";
    }
    line += Title(item);
    if (!gtk_widget_get_sensitive(item)) line += " (disabled)";
    out.push_back(std::move(line));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
      DumpInto(sub, indent + "    ", out);
    }
  }
  g_list_free(children);
}

}  // namespace

// ---- items -------------------------------------------------------------------------------

void Item::SetChecked(bool on) {
  if (!obj_) return;
  if (!GTK_IS_CHECK_MENU_ITEM(obj_)) {
    if (!on) return;
    // A plain item becomes a check item in its place, so that panels show a check box only on
    // items that have been checked.
    GtkWidget* menu = gtk_widget_get_parent(obj_);
    GtkWidget* check = gtk_check_menu_item_new_with_label(Title(obj_).c_str());
    gtk_widget_set_sensitive(check, gtk_widget_get_sensitive(obj_));
    g_object_set_data(G_OBJECT(check), kItemTagKey, g_object_get_data(G_OBJECT(obj_), kItemTagKey));
    g_signal_connect(check, "activate", G_CALLBACK(ItemActivated), nullptr);
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(obj_))) {
      g_object_ref(sub);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(obj_), nullptr);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(check), sub);
      g_object_unref(sub);
    }
    if (menu) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      int pos = g_list_index(children, obj_);
      g_list_free(children);
      gtk_widget_destroy(obj_);
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), check, pos);
    } else {
      gtk_widget_destroy(obj_);
    }
    gtk_widget_show(check);
    obj_ = check;
  }
  g_object_set_data(G_OBJECT(obj_), kItemCheckedKey, GINT_TO_POINTER(on));
  // GTK activates a check item whose state changes; setting the mark is not the user's choice.
  g_signal_handlers_block_by_func(obj_, reinterpret_cast<gpointer>(ItemActivated), nullptr);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(obj_), on);
  g_signal_handlers_unblock_by_func(obj_, reinterpret_cast<gpointer>(ItemActivated), nullptr);
}

void Item::SetEnabled(bool on) {
  if (obj_) gtk_widget_set_sensitive(obj_, on);
}

// ---- menus -------------------------------------------------------------------------------

struct Menu::Impl {
  GtkWidget* menu = nullptr;  // referenced
  std::vector<uint64_t> tags;
  std::vector<std::unique_ptr<Menu>> subs;
};

Menu::Menu() : impl_(std::make_unique<Impl>()) {
  assert(internal::OnMainThread());
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
}

Menu::~Menu() {
  Clear();
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
}

Item Menu::Add(const std::string& title, std::function<void()> action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  if (action) {
    uint64_t tag = internal::Register(std::move(action));
    impl_->tags.push_back(tag);
    g_object_set_data(G_OBJECT(item), kItemTagKey, reinterpret_cast<gpointer>(uintptr_t(tag + 1)));
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  g_signal_connect(item, "activate", G_CALLBACK(ItemActivated), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
  gtk_widget_show(item);
  Item out;
  out.obj_ = item;
  return out;
}

void Menu::AddSeparator() {
  GtkWidget* sep = gtk_separator_menu_item_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), sep);
  gtk_widget_show(sep);
}

std::pair<Item, Menu*> Menu::AddSubmenu(const std::string& title) {
  GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
  auto sub = std::make_unique<Menu>();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub->impl_->menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
  gtk_widget_show(item);
  Menu* raw = sub.get();
  impl_->subs.push_back(std::move(sub));
  Item out;
  out.obj_ = item;
  return {out, raw};
}

void Menu::Clear() {
  impl_->subs.clear();
  internal::Forget(impl_->tags);
  impl_->tags.clear();
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* l = children; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(children);
}

namespace {

std::vector<GtkWidget*> Children(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

// Whether two menus hold the same kinds of items (plain, check, separator) in the same places,
// with submenus in the same places and of the same shape.
bool SameShape(GtkWidget* a, GtkWidget* b) {
  const std::vector<GtkWidget*> ca = Children(a), cb = Children(b);
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); i++) {
    if (G_OBJECT_TYPE(ca[i]) != G_OBJECT_TYPE(cb[i])) return false;
    if (GTK_IS_SEPARATOR_MENU_ITEM(ca[i])) continue;
    GtkWidget* sa = gtk_menu_item_get_submenu(GTK_MENU_ITEM(ca[i]));
    GtkWidget* sb = gtk_menu_item_get_submenu(GTK_MENU_ITEM(cb[i]));
    if ((sa == nullptr) != (sb == nullptr)) return false;
    if (sa && !SameShape(sa, sb)) return false;
  }
  return true;
}

// Gives each item of `to` the title, state and action of the item in the same place of `from`
// (menus of the same shape). Only what differs is set, so a panel hears only of real changes.
void CopyItems(GtkWidget* to, GtkWidget* from) {
  const std::vector<GtkWidget*> ct = Children(to), cf = Children(from);
  for (size_t i = 0; i < ct.size(); i++) {
    GtkWidget* t = ct[i];
    GtkWidget* f = cf[i];
    if (GTK_IS_SEPARATOR_MENU_ITEM(t)) continue;
    const std::string title = Title(f);
    if (Title(t) != title) gtk_menu_item_set_label(GTK_MENU_ITEM(t), title.c_str());
    if (gtk_widget_get_sensitive(t) != gtk_widget_get_sensitive(f)) {
      gtk_widget_set_sensitive(t, gtk_widget_get_sensitive(f));
    }
    g_object_set_data(G_OBJECT(t), kItemTagKey, g_object_get_data(G_OBJECT(f), kItemTagKey));
    if (GTK_IS_CHECK_MENU_ITEM(t)) {
      gpointer want = g_object_get_data(G_OBJECT(f), kItemCheckedKey);
      g_object_set_data(G_OBJECT(t), kItemCheckedKey, want);
      GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(t);
      if (bool(gtk_check_menu_item_get_active(check)) != bool(GPOINTER_TO_INT(want))) {
        // Setting the state activates the item: that is not the user's choice.
        g_signal_handlers_block_by_func(t, reinterpret_cast<gpointer>(ItemActivated), nullptr);
        gtk_check_menu_item_set_active(check, GPOINTER_TO_INT(want));
        g_signal_handlers_unblock_by_func(t, reinterpret_cast<gpointer>(ItemActivated), nullptr);
      }
    }
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t))) {
      CopyItems(sub, gtk_menu_item_get_submenu(GTK_MENU_ITEM(f)));
    }
  }
}

}  // namespace

void Menu::Replace(Menu& fresh) {
  if (SameShape(impl_->menu, fresh.impl_->menu)) {
    CopyItems(impl_->menu, fresh.impl_->menu);
    // The actions change hands with the tags that name them: fresh forgets the old ones. Its
    // submenus were added in the same order as ours, so they pair up one to one.
    std::function<void(Impl&, Impl&)> swap_tags = [&](Impl& a, Impl& b) {
      a.tags.swap(b.tags);
      for (size_t i = 0; i < a.subs.size() && i < b.subs.size(); i++) {
        swap_tags(*a.subs[i]->impl_, *b.subs[i]->impl_);
      }
    };
    swap_tags(*impl_, *fresh.impl_);
    fresh.Clear();
    return;
  }
  Clear();
  for (GtkWidget* item : Children(fresh.impl_->menu)) {
    g_object_ref(item);
    gtk_container_remove(GTK_CONTAINER(fresh.impl_->menu), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
    g_object_unref(item);
  }
  impl_->tags = std::move(fresh.impl_->tags);
  fresh.impl_->tags.clear();
  impl_->subs = std::move(fresh.impl_->subs);
  fresh.impl_->subs.clear();
}

std::vector<std::string> Menu::Dump() const {
  std::vector<std::string> out;
  DumpInto(impl_->menu, "", out);
  return out;
}

bool Menu::Activate(const std::vector<std::string>& titles) {
  GtkWidget* menu = impl_->menu;
  for (size_t i = 0; i < titles.size(); i++) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l && !found; l = l->next) {
      GtkWidget* item = GTK_WIDGET(l->data);
      if (!GTK_IS_SEPARATOR_MENU_ITEM(item) && Title(item) == titles[i]) found = item;
    }
    g_list_free(children);
    if (!found || !gtk_widget_get_sensitive(found)) return false;
    if (i + 1 == titles.size()) {
      if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(found))) return false;
      gtk_menu_item_activate(GTK_MENU_ITEM(found));
      return true;
    }
    menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found));
    if (!menu) return false;
  }
  return false;
}

GtkWidget* internal::MenuWidget(Menu& menu) { return menu.impl_->menu; }

// ---- the status item ---------------------------------------------------------------------

struct StatusItem::Impl {
  std::string id;
  std::function<void(Menu&)> build;
  Menu menu;
  AppIndicator* indicator = nullptr;
  guint rebuild = 0;  // the idle source of a pending rebuild
  std::set<std::string> written;  // icon files written by this process
  std::string icon_dir;
  std::string icon;  // the name shown now
  std::string tooltip;
  GtkMenu* gtk_menu = nullptr;  // menu's widget, which every indicator shows
  guint watch = 0;     // our watch of the panel's StatusNotifierWatcher
  guint check = 0;     // the timeout that checks the indicator reached the panel
  int remade = 0;      // indicators made again after one missed the panel
};

namespace {

gboolean RunRebuild(gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  impl->rebuild = 0;
  // Built aside, then taken in place: most rebuilds change a label or a mark, and a panel
  // that keeps its items keeps the ids a click in flight names.
  Menu fresh;
  if (impl->build) impl->build(fresh);
  impl->menu.Replace(fresh);
  return G_SOURCE_REMOVE;
}

base::Error WriteFileOnce(const std::string& path, std::span<const uint8_t> data) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::ErrnoError("open " + tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      unlink(tmp.c_str());
      return base::ErrnoError("write " + tmp, e);
    }
    off += size_t(n);
  }
  if (close(fd.release()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError("close " + tmp, e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError("rename " + path, e);
  }
  return {};
}

// Checks that the data is an image GdkPixbuf can read, as a panel will have to.
base::Error CheckImage(std::span<const uint8_t> png) {
  if (png.empty()) return base::Error::New("toolkit: no image data");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok && gdk_pixbuf_loader_get_pixbuf(loader);
  g_object_unref(loader);
  if (!ok) return base::Error::New("toolkit: not an image");
  return {};
}

// libayatana-appindicator starts two bus operations when an indicator is made, its own
// session-bus connection and a watch of the panel's StatusNotifierWatcher, and uses the first
// when the second completes: when the watch wins the race, the indicator logs a critical about
// g_dbus_proxy_new and never registers with the panel, nor tries again. So we watch the panel's
// watcher too, and when it is there and the indicator has not reached it a while later, the
// indicator is made again (a few times at most).
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr guint kConnectCheckMs = 1500;
constexpr int kMaxRemakes = 3;

AppIndicator* NewIndicator(StatusItem::Impl& impl) {
  AppIndicator* ind =
      app_indicator_new(impl.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(ind, impl.tooltip.empty() ? "Skiffgate" : impl.tooltip.c_str());
  if (!impl.icon_dir.empty()) app_indicator_set_icon_theme_path(ind, impl.icon_dir.c_str());
  if (!impl.icon.empty()) {
    const std::string& desc = impl.tooltip.empty() ? impl.id : impl.tooltip;
    app_indicator_set_icon_full(ind, impl.icon.c_str(), desc.c_str());
  }
  app_indicator_set_menu(ind, impl.gtk_menu);
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  return ind;
}

// Whether the indicator has registered with a watcher; true when the library cannot say.
bool IndicatorConnected(AppIndicator* ind) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ind), "connected")) return true;
  gboolean connected = FALSE;
  g_object_get(ind, "connected", &connected, nullptr);
  return connected;
}

gboolean CheckConnected(gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  impl->check = 0;
  if (IndicatorConnected(impl->indicator) || impl->remade >= kMaxRemakes) return G_SOURCE_REMOVE;
  impl->remade++;
  g_warning("toolkit: the status item missed the panel's watcher; making it again");
  // The old one goes first, with its objects on the bus, which the new one takes over: the
  // library keeps a reference of its own, so it is disposed of rather than only let go.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_run_dispose(G_OBJECT(impl->indicator));
  g_object_unref(impl->indicator);
  impl->indicator = NewIndicator(*impl);
  impl->check = g_timeout_add(kConnectCheckMs, CheckConnected, impl);
  return G_SOURCE_REMOVE;
}

void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  if (impl->check == 0) impl->check = g_timeout_add(kConnectCheckMs, CheckConnected, impl);
}

void WatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<StatusItem::Impl*>(data);
  if (impl->check) g_source_remove(impl->check);
  impl->check = 0;
}

}  // namespace

StatusItem::StatusItem(const std::string& id, std::function<void(Menu&)> build)
    : impl_(std::make_unique<Impl>()) {
  impl_->id = id;
  assert(internal::OnMainThread());
  impl_->build = std::move(build);
  impl_->gtk_menu = GTK_MENU(impl_->menu.impl_->menu);
  impl_->indicator = NewIndicator(*impl_);
  impl_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  WatcherAppeared, WatcherVanished, impl_.get(), nullptr);
  // The first menu is built on the first turn of the main loop, once the app is in place.
  Rebuild();
}

StatusItem::~StatusItem() {
  if (impl_->rebuild) g_source_remove(impl_->rebuild);
  if (impl_->check) g_source_remove(impl_->check);
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(impl_->indicator);
}

base::Error StatusItem::SetImage(const std::string& name, std::span<const uint8_t> png) {
  if (!internal::SafeName(name)) return base::Errorf("toolkit: bad icon name {:?}", name);
  if (impl_->written.count(name) == 0) {
    RETURN_IF_ERROR(CheckImage(png));
    ASSIGN_OR_RETURN(std::string dir, internal::PrivateDir("icons"));
    RETURN_IF_ERROR(WriteFileOnce(dir + "/" + name + ".png", png));
    impl_->written.insert(name);
    if (dir != impl_->icon_dir) {
      impl_->icon_dir = dir;
      app_indicator_set_icon_theme_path(impl_->indicator, dir.c_str());
    }
  }
  impl_->icon = name;
  // The icon's description is what screen readers say: the tooltip's text.
  const std::string& desc = impl_->tooltip.empty() ? impl_->id : impl_->tooltip;
  app_indicator_set_icon_full(impl_->indicator, name.c_str(), desc.c_str());
  return {};
}

void StatusItem::SetToolTip(const std::string& text) {
  impl_->tooltip = text;
  app_indicator_set_title(impl_->indicator, text.c_str());
  if (!impl_->icon.empty()) {
    app_indicator_set_icon_full(impl_->indicator, impl_->icon.c_str(), text.c_str());
  }
}

void StatusItem::Rebuild() {
  if (impl_->rebuild == 0) impl_->rebuild = g_idle_add(RunRebuild, impl_.get());
}

Menu& StatusItem::menu() { return impl_->menu; }

}  // namespace skiffgate::app::toolkit
