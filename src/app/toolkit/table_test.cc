// Tables driven as a person would: editing, pop-ups, selection, keys, context menus, the hint.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/toolkit/testing/desktop.h"
#include "app/toolkit/toolkit.h"

namespace skiffgate::app::toolkit {
namespace {

using namespace std::chrono_literals;
using testing::SpinFor;
using testing::SpinUntil;

const std::vector<std::string> kActions = {"Through the tunnel", "Direct"};

struct Rule {
  std::string prefix, action;
};

// The rules page in small, with every callback recorded.
struct RulesPage {
  Window* win = nullptr;
  Table table;
  std::vector<Rule> rules;
  std::vector<std::pair<int, std::string>> edits;
  std::vector<std::pair<int, int>> picks;
  std::vector<std::string> keys;
  std::vector<int> menus, doubles;
  int selects = 0, ends = 0;
  bool handle_keys = true;

  RulesPage() {
    win = Window::New("Skiffgate", 15, nullptr, 600, 400);
    TableData data;
    data.count = [this] { return int(rules.size()); };
    data.cell = [this](int r, int c) { return c == 0 ? rules[r].prefix : rules[r].action; };
    data.onSelect = [this] { selects++; };
    data.onDouble = [this](int r) { doubles.push_back(r); };
    table = win->Content().Table(18, {"Prefix", "Action"}, {200, 160}, data, {8, 76, 584, 316});
    table.SetMultipleSelection(true);
    table.SetEditable(0, [this](int r, const std::string& t) { edits.emplace_back(r, t); });
    table.SetEditEnded([this] { ends++; });
    table.SetPopUp(1, kActions, [this](int r, int i) { picks.emplace_back(r, i); });
    table.SetKeyHandler([this](const std::string& k) {
      keys.push_back(k);
      return handle_keys && k != "a";
    });
    table.SetMenu([this](Menu& m, int row) {
      menus.push_back(row);
      m.Add("Add Rule", [] {});
      if (row >= 0) m.Add("Delete", [] {});
    });
    table.SetHint("Right-click to add a rule.");
  }
  ~RulesPage() {
    win->Close();
    win->Release();
    SpinFor(10ms);
  }
  void Show() {
    win->Show();
    GtkWidget* view = TreeView();
    ASSERT_TRUE(SpinUntil([&] { return gtk_widget_get_mapped(view) && gtk_widget_get_allocated_height(view) > 1; }));
    testing::SpinPending();
  }
  GtkWidget* TreeView() const {
    GtkWidget* sw = gtk_bin_get_child(GTK_BIN(table.obj_));
    return gtk_bin_get_child(GTK_BIN(sw));
  }
};

TEST(TableTest, CellsHintAndReload) {
  SKIFF_NEED_DESKTOP();
  RulesPage p;
  EXPECT_TRUE(p.table.HintShown());
  p.rules = {{"10.0.0.0/8", "Through the tunnel"}, {"192.168.0.0/16", "Direct"}, {"", "something else"}};
  p.table.Reload();
  EXPECT_FALSE(p.table.HintShown());
  EXPECT_EQ(p.table.CellText(0, 0), "10.0.0.0/8");
  EXPECT_EQ(p.table.CellText(1, 1), "Direct");
  EXPECT_EQ(p.table.CellText(2, 1), "Through the tunnel");  // not a choice: the first one shows
  EXPECT_EQ(p.table.CellText(3, 0), "");                    // no such row

  // The selection is kept across a reload; rows that go take their selection with them.
  p.table.Select(2);
  EXPECT_EQ(p.selects, 1);
  p.rules[0].prefix = "10.1.0.0/16";
  p.table.Reload();
  EXPECT_EQ(p.table.CellText(0, 0), "10.1.0.0/16");
  EXPECT_EQ(p.table.Selected(), 2);
  EXPECT_EQ(p.selects, 1);
  p.rules.pop_back();
  p.table.Reload();
  EXPECT_EQ(p.table.Selected(), -1);
  EXPECT_EQ(p.selects, 2);

  p.rules.clear();
  p.table.Reload();
  EXPECT_TRUE(p.table.HintShown());
}

TEST(TableTest, EditCommitCancelAndPick) {
  SKIFF_NEED_DESKTOP();
  RulesPage p;
  p.rules = {{"10.0.0.0/8", "Through the tunnel"}, {"", "Direct"}, {"172.16.0.0/12", "Direct"}};
  p.table.Reload();
  p.Show();

  p.table.Edit(1, 0);
  EXPECT_EQ(p.table.EditedRow(), 1);
  EXPECT_EQ(p.table.SelectedRows(), (std::vector<int>{1}));
  p.table.CommitEdit(" 10.2.0.0/16 ");
  EXPECT_EQ(p.table.EditedRow(), -1);
  EXPECT_EQ(p.edits, (std::vector<std::pair<int, std::string>>{{1, " 10.2.0.0/16 "}}));
  EXPECT_EQ(p.ends, 0);  // the end comes through the main queue, after the table is done
  ASSERT_TRUE(SpinUntil([&] { return p.ends == 1; }));

  p.table.Edit(2, 0);
  EXPECT_EQ(p.table.EditedRow(), 2);
  p.table.CancelEdit();
  EXPECT_EQ(p.table.EditedRow(), -1);
  ASSERT_TRUE(SpinUntil([&] { return p.ends == 2; }));
  EXPECT_EQ(p.edits.size(), 1u);

  p.table.Pick(0, 1, 1);
  EXPECT_EQ(p.picks, (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_EQ(p.table.EditedRow(), -1);
  SpinFor(20ms);
  EXPECT_EQ(p.ends, 2);  // a pop-up is no text edit
}

TEST(TableTest, SelectionKeysMenusAndDoubleClicks) {
  SKIFF_NEED_DESKTOP();
  RulesPage p;
  p.rules = {{"10.0.0.0/8", "Direct"}, {"10.1.0.0/16", "Direct"}, {"10.2.0.0/16", "Direct"}};
  p.table.Reload();
  p.Show();

  p.table.SelectRows({2, 0});
  EXPECT_EQ(p.table.SelectedRows(), (std::vector<int>{0, 2}));
  EXPECT_EQ(p.table.Selected(), 0);
  EXPECT_TRUE(p.table.IsSelected(2));
  EXPECT_FALSE(p.table.IsSelected(1));
  EXPECT_FALSE(p.table.IsSelected(7));
  EXPECT_EQ(p.selects, 1);  // one change, one report

  // Keys reach the handler first, as AppKit's texts.
  gtk_widget_grab_focus(p.TreeView());
  EXPECT_TRUE(p.table.PressKey("\x7f"));
  EXPECT_TRUE(p.table.PressKey("\xef\x9c\xa8"));
  EXPECT_TRUE(p.table.PressKey("\r"));
  EXPECT_TRUE(p.table.PressKey("\x03"));
  p.table.PressKey("a");
  EXPECT_EQ(p.keys, (std::vector<std::string>{"\x7f", "\xef\x9c\xa8", "\r", "\x03", "a"}));
  EXPECT_EQ(p.table.SelectedRows(), (std::vector<int>{0, 2}));  // handled keys did nothing else
  // Unhandled, a key goes on to the table: Down moves the selection.
  p.handle_keys = false;
  EXPECT_TRUE(p.table.PressKey("\xef\x9c\x81"));
  EXPECT_EQ(p.keys.back(), "\xef\x9c\x81");
  EXPECT_NE(p.table.SelectedRows(), (std::vector<int>{0, 2}));

  // The context menu is built for the clicked row, fresh each time.
  Menu* m = p.table.ContextMenu(1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Dump(), (std::vector<std::string>{"Add Rule", "Delete"}));
  m = p.table.ContextMenu(-1);
  EXPECT_EQ(m->Dump(), (std::vector<std::string>{"Add Rule"}));
  EXPECT_EQ(p.menus, (std::vector<int>{1, -1}));

  // A right click on a row: the menu is built for it and the selection stays.
  p.table.SelectRows({0});
  GtkTreeView* tv = GTK_TREE_VIEW(p.TreeView());
  GtkTreePath* path = gtk_tree_path_new_from_indices(2, -1);
  GdkRectangle area;
  gtk_tree_view_get_background_area(tv, path, nullptr, &area);
  gtk_tree_path_free(path);
  GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
  ev->button.window = GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(tv)));
  ev->button.send_event = TRUE;
  ev->button.button = GDK_BUTTON_SECONDARY;
  ev->button.x = area.x + 20;
  ev->button.y = area.y + area.height / 2.0;
  gdk_event_set_device(ev, gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(p.TreeView()))));
  gtk_widget_event(p.TreeView(), ev);
  gdk_event_free(ev);
  EXPECT_EQ(p.menus.back(), 2);
  EXPECT_EQ(p.table.SelectedRows(), (std::vector<int>{0}));
  GList* menus = gtk_menu_get_for_attach_widget(p.TreeView());
  ASSERT_TRUE(menus);
  GtkWidget* popup = GTK_WIDGET(menus->data);
  EXPECT_TRUE(SpinUntil([&] { return gtk_widget_get_visible(popup); }, 2s));
  gtk_menu_popdown(GTK_MENU(popup));

  p.table.DoubleClick(1);
  EXPECT_EQ(p.doubles, (std::vector<int>{1}));

  // A forgotten table (its window is going) calls nobody.
  p.table.Forget();
  size_t keys = p.keys.size();
  p.table.PressKey("\x7f");
  p.table.DoubleClick(0);
  p.table.SelectRows({1});
  EXPECT_EQ(p.keys.size(), keys);
  EXPECT_EQ(p.doubles.size(), 1u);
  EXPECT_EQ(p.table.ContextMenu(0), nullptr);
}

}  // namespace
}  // namespace skiffgate::app::toolkit
