// Menus and the status item, read back as a panel reads them over the session bus.

#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include <fstream>

#include "app/toolkit/testing/bus.h"
#include "app/toolkit/testing/desktop.h"
#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

// While set, the indicator library's own g_bus_get answers 300 ms late (see the test that
// sets it). Every other caller of g_bus_get goes straight through.
static std::atomic<bool> delayIndicatorBus{false};

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback done,
                          gpointer data) {
  using busGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static auto real = reinterpret_cast<busGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  Dl_info info{};
  if (!delayIndicatorBus || !dladdr(reinterpret_cast<void*>(done), &info) || !info.dli_fname ||
      !std::strstr(info.dli_fname, "appindicator")) {
    real(type, cancellable, done, data);
    return;
  }
  struct late {
    GAsyncReadyCallback done;
    gpointer data;
    GObject* src = nullptr;
    GAsyncResult* res = nullptr;
  };
  auto* l = new late{done, data};
  real(
      type, cancellable,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* l = static_cast<late*>(p);
        l->src = src ? G_OBJECT(g_object_ref(src)) : nullptr;
        l->res = G_ASYNC_RESULT(g_object_ref(res));
        g_timeout_add(300, [](gpointer p) -> gboolean {
          auto* l = static_cast<late*>(p);
          l->done(l->src, l->res, l->data);
          if (l->src) g_object_unref(l->src);
          g_object_unref(l->res);
          delete l;
          return G_SOURCE_REMOVE;
        }, l);
      },
      l);
}

namespace skiffgate::app::toolkit {
namespace {

using namespace std::chrono_literals;
using testing::Desktop;
using testing::OffMainThread;
using testing::SpinUntil;
using Lines = std::vector<std::string>;

// A small PNG with some colour in it, as the app's icons are.
std::vector<uint8_t> Png() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 36, 36);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.1, 0.5, 0.9);
  cairo_arc(cr, 18, 18, 12, 0, 6.3);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::vector<uint8_t> out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* p, const unsigned char* d, unsigned int n) {
        static_cast<std::vector<uint8_t>*>(p)->insert(static_cast<std::vector<uint8_t>*>(p)->end(), d, d + n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// The menu of the app in small: a checked entry, a disabled one, a submenu with a checked,
// disabled item, separators.
void Build(Menu& m, int* quits, const std::string& extra = "") {
  m.Add("Status: connected", nullptr);
  m.AddSeparator();
  auto office = m.Add("office", [] {});
  office.SetChecked(true);
  auto [item, sub] = m.AddSubmenu("Tunnels");
  sub->Add("home_2", [] {});
  auto hidden = sub->Add("lab", [] {});
  hidden.SetChecked(true);
  hidden.SetEnabled(false);
  if (!extra.empty()) m.Add(extra, [] {});
  m.AddSeparator();
  m.Add("Quit Skiffgate", [quits] { (*quits)++; });
}

const Lines kWant = {
    "Status: connected (disabled)", "-", "✓ office", "Tunnels", "    home_2",
    "    ✓ lab (disabled)",         "-", "Quit Skiffgate",
};

TEST(MenuTest, DumpActivateAndStaleActions) {
  SKIFF_NEED_DESKTOP();
  Menu m;
  int quits = 0;
  Build(m, &quits);
  EXPECT_EQ(m.Dump(), kWant);

  EXPECT_TRUE(m.Activate({"Quit Skiffgate"}));
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(m.Activate({"Status: connected"}));  // disabled
  EXPECT_FALSE(m.Activate({"Tunnels", "lab"}));      // disabled, in the submenu
  EXPECT_TRUE(m.Activate({"Tunnels", "home_2"}));
  EXPECT_FALSE(m.Activate({"Tunnels", "nowhere"}));
  // Activating a checked item runs its action and leaves the check as the app set it.
  EXPECT_TRUE(m.Activate({"office"}));
  EXPECT_EQ(m.Dump(), kWant);

  // A submenu item checked after the fact keeps its submenu and its place.
  Menu rules;
  rules.Add("first", nullptr);
  auto [on, inner] = rules.AddSubmenu("Rules");
  inner->Add("Through the tunnel", [] {});
  rules.Add("last", nullptr);
  on.SetChecked(true);
  EXPECT_EQ(rules.Dump(), (Lines{"first (disabled)", "✓ Rules", "    Through the tunnel", "last (disabled)"}));
  EXPECT_TRUE(rules.Activate({"Rules", "Through the tunnel"}));
  on.SetChecked(false);
  EXPECT_EQ(rules.Dump()[1], "Rules");

  // Setting a check mark, on or off, is not a choice of the user's: it runs no action. Choosing
  // a checked item runs its action once.
  Menu marks;
  int toggles = 0;
  Item mark = marks.Add("Connect When the Daemon Starts", [&] { toggles++; });
  mark.SetChecked(true);
  mark.SetChecked(false);
  mark.SetChecked(true);
  EXPECT_EQ(toggles, 0);
  EXPECT_TRUE(marks.Activate({"Connect When the Daemon Starts"}));
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(marks.Dump(), (Lines{"✓ Connect When the Daemon Starts"}));

  // An item that outlives its menu's Clear (a panel still showing it) fires into nothing;
  // the menu built again acts anew.
  Menu small;
  int runs = 0;
  Item go = small.Add("Go", [&] { runs++; });
  g_object_ref(go.obj_);
  small.Clear();
  EXPECT_TRUE(small.Dump().empty());
  gtk_menu_item_activate(GTK_MENU_ITEM(go.obj_));
  EXPECT_EQ(runs, 0);
  g_object_unref(go.obj_);
  small.Add("Go", [&] { runs++; });
  EXPECT_TRUE(small.Activate({"Go"}));
  EXPECT_EQ(runs, 1);
}

// A menu built anew takes the place of the old one: in place when only titles, marks, states
// and actions changed (the panel keeps its items), whole otherwise.
TEST(MenuTest, ReplaceKeepsItemsOfTheSameShape) {
  SKIFF_NEED_DESKTOP();
  int old_runs = 0, new_runs = 0;
  Menu m;
  m.Add("Connect", [&] { old_runs++; });
  auto [tunnels, sub] = m.AddSubmenu("Tunnels");
  sub->Add("office", [&] { old_runs++; }).SetChecked(true);
  sub->Add("lab", nullptr);
  auto first_item = [&] {
    GList* children = gtk_container_get_children(GTK_CONTAINER(internal::MenuWidget(m)));
    void* first = children ? children->data : nullptr;
    g_list_free(children);
    return first;
  };
  void* connect_item = first_item();

  Menu fresh;
  fresh.Add("Disconnect", [&] { new_runs++; });
  auto [tunnels2, sub2] = fresh.AddSubmenu("Tunnels");
  Item office = sub2->Add("office", [&] { new_runs++; });
  office.SetChecked(true);
  office.SetChecked(false);  // a check item still, unmarked
  sub2->Add("lab", [&] { new_runs++; });
  m.Replace(fresh);
  EXPECT_TRUE(fresh.Dump().empty());
  EXPECT_EQ(m.Dump(), (Lines{"Disconnect", "Tunnels", "    office", "    lab"}));
  EXPECT_EQ(first_item(), connect_item);  // the same item, retitled
  // The new actions run; the old ones are forgotten; a mark stays as the app set it.
  EXPECT_TRUE(m.Activate({"Disconnect"}));
  EXPECT_TRUE(m.Activate({"Tunnels", "office"}));
  EXPECT_TRUE(m.Activate({"Tunnels", "lab"}));
  EXPECT_EQ(new_runs, 3);
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(m.Dump(), (Lines{"Disconnect", "Tunnels", "    office", "    lab"}));

  // Another shape (an item more, a plain item where a check item was): replaced whole.
  Menu other;
  other.Add("Disconnect", [&] { new_runs++; });
  other.AddSeparator();
  auto [tunnels3, sub3] = other.AddSubmenu("Tunnels");
  sub3->Add("office", [&] { old_runs++; });
  m.Replace(other);
  EXPECT_TRUE(other.Dump().empty());
  EXPECT_EQ(m.Dump(), (Lines{"Disconnect", "-", "Tunnels", "    office"}));
  EXPECT_TRUE(m.Activate({"Tunnels", "office"}));
  EXPECT_EQ(old_runs, 1);
  EXPECT_TRUE(m.Activate({"Disconnect"}));
  EXPECT_EQ(new_runs, 4);
}

TEST(StatusItemTest, ThePanelReadsTheMenuTitleAndIcon) {
  SKIFF_NEED_DESKTOP();
  testing::StatusNotifierWatcher watcher;
  ASSERT_FALSE(watcher.Start(Desktop()->bus()));
  int quits = 0;
  int builds = 0;
  std::string extra;
  StatusItem item("skiffgate-test", [&](Menu& m) {
    builds++;
    Build(m, &quits, extra);
  });
  ASSERT_TRUE(SpinUntil([&] { return !watcher.Items().empty() && builds == 1; }));
  auto addr = watcher.Items()[0];
  testing::ItemReader reader(Desktop()->bus());

  auto read = [&] { return OffMainThread([&] { return reader.Menu(addr); }); };
  auto menu = read();
  ASSERT_TRUE(menu.ok()) << menu.error().text();
  EXPECT_EQ(*menu, kWant);
  EXPECT_EQ(item.menu().Dump(), kWant);

  // Rebuilds are coalesced: three in one turn build once; the panel sees the new entries.
  extra = "Add a Tunnel…";
  item.Rebuild();
  item.Rebuild();
  item.Rebuild();
  testing::SpinFor(100ms);
  EXPECT_EQ(builds, 2);
  Lines want = kWant;
  want.insert(want.begin() + 6, "Add a Tunnel…");
  EXPECT_EQ(item.menu().Dump(), want);
  ASSERT_TRUE(SpinUntil([&] { auto m = read(); return m.ok() && *m == want; }))
      << ::testing::PrintToString(read().value_or({}));

  // A click in the panel runs the action on the main thread.
  auto click = OffMainThread([&] { return reader.Click(addr, {"Quit Skiffgate"}); });
  ASSERT_FALSE(click) << click.text();
  ASSERT_TRUE(SpinUntil([&] { return quits == 1; }));

  // A rebuild that changes only a title keeps the panel's items: a click the panel sends with
  // an id it read before the change still lands.
  auto quit = OffMainThread([&] { return reader.Id(addr, {"Quit Skiffgate"}); });
  ASSERT_TRUE(quit.ok()) << quit.error().text();
  extra = "Add Another Tunnel…";
  item.Rebuild();
  want[6] = extra;
  ASSERT_TRUE(SpinUntil([&] { auto m = read(); return m.ok() && *m == want; }))
      << ::testing::PrintToString(read().value_or({}));
  EXPECT_EQ(builds, 3);
  click = OffMainThread([&] { return reader.ClickId(addr, *quit); });
  ASSERT_FALSE(click) << click.text();
  ASSERT_TRUE(SpinUntil([&] { return quits == 2; }));

  item.SetToolTip("Skiffgate: office connected");
  ASSERT_TRUE(SpinUntil([&] {
    auto t = OffMainThread([&] { return reader.Property(addr, "Title"); });
    return t.ok() && *t == "Skiffgate: office connected";
  }));
  watcher.Stop();
}

// An item whose indicator never reached the panel's watcher is made again. The indicator
// library connects to the bus and watches for the watcher at once, and when the watch answers
// first it never registers; delaying its connection (through g_bus_get, below) makes it lose
// that race every time.
TEST(StatusItemTest, AnItemThatMissedTheWatcherIsMadeAgain) {
  SKIFF_NEED_DESKTOP();
  testing::StatusNotifierWatcher watcher;
  ASSERT_FALSE(watcher.Start(Desktop()->bus()));
  // The watcher is on the bus before the item starts, as a running panel is.
  testing::SpinFor(100ms);
  delayIndicatorBus = true;
  StatusItem item("skiffgate-again", [](Menu& m) { m.Add("Quit Skiffgate", [] {}); });
  delayIndicatorBus = false;
  ASSERT_TRUE(SpinUntil([&] { return !watcher.Items().empty(); }));
  auto addr = watcher.Items()[0];
  testing::ItemReader reader(Desktop()->bus());
  ASSERT_TRUE(SpinUntil([&] {
    auto m = OffMainThread([&] { return reader.Menu(addr); });
    return m.ok() && *m == Lines{"Quit Skiffgate"};
  }));
  watcher.Stop();
}

TEST(StatusItemTest, SetImageWritesEachIconOnce) {
  SKIFF_NEED_DESKTOP();
  testing::StatusNotifierWatcher watcher;
  ASSERT_FALSE(watcher.Start(Desktop()->bus()));
  StatusItem item("skiffgate-icons", [](Menu& m) { m.Add("Quit", [] {}); });
  ASSERT_TRUE(SpinUntil([&] { return !watcher.Items().empty(); }));
  auto addr = watcher.Items()[0];
  testing::ItemReader reader(Desktop()->bus());

  std::string dir = Desktop()->runtime_dir() + "/skiffgate/icons";
  std::string file = dir + "/skiffgate-on.png";
  ASSERT_FALSE(item.SetImage("skiffgate-on", Png()));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second time the name is shown the file is not written again.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_FALSE(item.SetImage("skiffgate-on", Png()));
  EXPECT_NE(stat(file.c_str(), &st), 0);

  ASSERT_TRUE(SpinUntil([&] {
    auto name = OffMainThread([&] { return reader.Property(addr, "IconName"); });
    auto path = OffMainThread([&] { return reader.Property(addr, "IconThemePath"); });
    return name.ok() && *name == "skiffgate-on" && path.ok() && *path == dir;
  }));

  // Bad data or names leave the icon as it was.
  EXPECT_TRUE(item.SetImage("skiffgate-off", {}));
  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_TRUE(item.SetImage("skiffgate-off", junk));
  EXPECT_TRUE(item.SetImage("../skiffgate-off", Png()));
  auto name = OffMainThread([&] { return reader.Property(addr, "IconName"); });
  EXPECT_EQ(name.value_or(""), "skiffgate-on");
  watcher.Stop();
}

}  // namespace
}  // namespace skiffgate::app::toolkit
