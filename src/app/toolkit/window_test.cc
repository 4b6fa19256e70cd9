// Windows, their layout by frames and masks, the simple widgets and dialogs, as they appear
// under a real X server.

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <set>

#include "app/toolkit/testing/desktop.h"
#include "app/toolkit/toolkit.h"

namespace skiffgate::app::toolkit {
namespace {

using namespace std::chrono_literals;
using testing::SpinFor;
using testing::SpinUntil;

// GTK's allocation of a widget, turned into a frame with the origin at the bottom left of a
// parent of height `parent_height` whose allocation starts at `origin`.
Rect Allocated(GtkWidget* w, double parent_height, GdkRectangle origin = {0, 0, 0, 0}) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  // Undoes the flip made by the box's allocation. For a button 32 high at y 414 in a parent of
  // 460, it gives 460 - 414 - 32 = 14.
  return {double(a.x - origin.x), parent_height - (a.y - origin.y) - a.height, double(a.width),
          double(a.height)};
}

// GTK reports a width of 1 for a widget that has not been allocated, so a larger value means the
// layout has reached it.
bool Laid(GtkWidget* w) {
  return gtk_widget_get_mapped(w) && gtk_widget_get_allocated_width(w) > 1;
}

// Waiting on one widget is enough to know that the window is mapped and laid out; the remaining
// events are then handled before the test goes on. A timeout is recorded as a failure but returns
// from this helper alone.
void ShowAndWait(Window* win, GtkWidget* any) {
  win->Show();
  ASSERT_TRUE(SpinUntil([&] { return Laid(any); }));
  testing::SpinPending();
}

// Sends a key press to the window as the X server would.
void PressKey(GtkWidget* widget, guint keyval) {
  // The event is delivered to the top-level window, since that is where the handler for Escape and
  // Return is connected.
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The event owns its window reference and gdk_event_free drops it, so an extra one is taken
  // here.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  GdkDisplay* d = gtk_widget_get_display(top);
  // GDK expects an input event to name its device, so the seat's keyboard is used.
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(d)));
  // Delivered synchronously: when this returns, the handlers and any button action have already
  // run.
  gtk_widget_event(top, ev);
  gdk_event_free(ev);
}

TEST(WindowTest, FramesFollowTheMasksWhenTheWindowGrows) {
  SKIFF_NEED_DESKTOP();
  // The edit window's layout.
  Window* win = Window::New("Edit office", 11, nullptr, 560, 460);
  View& v = win->Content();
  // Nothing has been allocated yet, so this is the size given to New.
  EXPECT_EQ(v.ContentSize(), (Size{560, 460}));
  auto name = v.Field("1 to 15 of a-z A-Z 0-9 _ = + . -", 10, false, {110, 418, 430, 24});
  auto nameLabel = v.Label("Name:", 8, false, {20, 420, 80, 22});
  auto text = v.TextView(18, true, nullptr, {20, 96, 520, 276});
  auto problem = v.Label("", 34, true, {20, 56, 520, 34});
  auto ca = v.Button("Add CA Certificate…", 36, [] {}, {14, 14, 190, 32});
  auto save = v.Button("Save", 33, [] {}, {450, 14, 96, 32});
  // One row per widget, with the frame and mask it was created with, so that the same checks can
  // be repeated at each window size.
  struct Placed {
    const char* title;
    Widget w;
    Rect frame;
    int mask;
  };
  std::vector<Placed> all = {
      {"name", name, {110, 418, 430, 24}, 10},   {"label", nameLabel, {20, 420, 80, 22}, 8},
      {"text", text, {20, 96, 520, 276}, 18},    {"problem", problem, {20, 56, 520, 34}, 34},
      {"ca", ca, {14, 14, 190, 32}, 36},         {"save", save, {450, 14, 96, 32}, 33},
  };
  // Parent size and reference size are equal before the window is shown, so the frames come back
  // unchanged.
  for (const auto& p : all) EXPECT_EQ(p.w.Frame(), p.frame) << p.title;

  ShowAndWait(win, save.obj_);
  EXPECT_EQ(win->ContentSize(), (Size{560, 460}));
  for (const auto& p : all) {
    EXPECT_EQ(p.w.Frame(), p.frame) << p.title;
    // Frame is computed from stored values, so the allocation GTK really made is compared as well.
    // A mistake in the flip to top-left would show up here and not in Frame.
    EXPECT_EQ(Allocated(p.w.obj_, 460), p.frame) << p.title;
  }

  win->SetContentSize(700, 600);
  // The window grows by 140 each way and Save keeps its distance to the right edge: 450 + 140 =
  // 590.
  ASSERT_TRUE(SpinUntil([&] { return win->ContentSize() == Size{700, 600} && save.Frame().X == 590; }));
  // Gives the children's allocation time to catch up. The result is not asserted, because the loop
  // below names the widget that is out of place.
  SpinUntil([&] { return Allocated(save.obj_, 600).X == 590; }, 2s);
  for (const auto& p : all) {
    // Computed from the original frame and size, which is what the view keeps as its reference
    // after a resize.
    Rect want = Autoresize(p.frame, p.mask, {560, 460}, {700, 600});
    EXPECT_EQ(p.w.Frame(), want) << p.title;
    EXPECT_EQ(Allocated(p.w.obj_, 600), want) << p.title;
  }
  // The field widened and kept to the top; Save kept to the bottom right.
  EXPECT_EQ(name.Frame(), (Rect{110, 558, 570, 24}));
  EXPECT_EQ(save.Frame(), (Rect{590, 14, 96, 32}));

  // A new frame set now moves with later changes from there.
  problem.SetFrame({20, 56, 300, 34});
  // From 700 by 600 the window shrinks by 100 each way. The new frame was recorded at that size,
  // so its width becomes 300 - 100 = 200; counting from the original 560 would give 340.
  win->SetContentSize(600, 500);
  ASSERT_TRUE(SpinUntil([&] { return Allocated(save.obj_, 500).X == 490; }));
  EXPECT_EQ(win->ContentSize(), (Size{600, 500}));
  EXPECT_EQ(problem.Frame(), (Rect{20, 56, 200, 34}));
  EXPECT_EQ(Allocated(problem.obj_, 500), (Rect{20, 56, 200, 34}));
  win->Close();
  win->Release();
}

TEST(WindowTest, SnapshotIsAPngOfTheContent) {
  SKIFF_NEED_DESKTOP();
  Window* win = Window::New("Skiffgate", 15, nullptr, 420, 300);
  View& v = win->Content();
  EXPECT_FALSE(win->Snapshot().ok());  // not shown yet
  auto label = v.Label("Tunnels", 0, false, {20, 260, 200, 20});
  auto text = v.TextView(18, false, nullptr, {20, 60, 380, 190});
  text.SetText("office  connected\nhome    off\n");
  v.Button("Connect", 0, [] {}, {20, 14, 120, 32});
  ShowAndWait(win, label.obj_);
  auto png = win->Snapshot();
  ASSERT_TRUE(png.ok()) << png.error().text();

  // Read position in the PNG bytes, carried through cairo's callback.
  struct Reader {
    const std::vector<uint8_t>* data;
    size_t off = 0;
  } r{&*png};
  cairo_surface_t* img = cairo_image_surface_create_from_png_stream(
      [](void* p, unsigned char* out, unsigned int n) {
        auto* r = static_cast<Reader*>(p);
        // Asking for more than is left is an error, so a truncated PNG fails the status check
        // below.
        if (r->off + n > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        memcpy(out, r->data->data() + r->off, n);
        r->off += n;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(img), 420);
  EXPECT_EQ(cairo_image_surface_get_height(img), 300);
  // Not blank: the background, text and the button's frame give many colours.
  std::set<uint32_t> colours;
  cairo_surface_flush(img);
  const unsigned char* px = cairo_image_surface_get_data(img);
  // Rows may be padded, so the offset of a row comes from the stride and not from the width.
  int stride = cairo_image_surface_get_stride(img);
  for (int y = 0; y < 300; y++) {
    for (int x = 0; x < 420; x++) colours.insert(*reinterpret_cast<const uint32_t*>(px + y * stride + 4 * x));
  }
  EXPECT_GT(colours.size(), 8u);
  // Opaque, with the window's background behind the widgets.
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(px) >> 24, 0xffu);
  cairo_surface_destroy(img);
  win->Close();
  win->Release();
}

TEST(WindowTest, ClosingEndsRunModalRunsOnCloseOnceAndForgetsActions) {
  SKIFF_NEED_DESKTOP();
  int closes = 0;
  int clicks = 0;
  // Declared before the window is made because the callback captures it by reference; by the time
  // the callback runs it has been assigned.
  Window* win = nullptr;
  win = Window::New("Load IP List", 3, [&] {
    closes++;
    win->Release();  // from inside its own callback, as the app does
  }, 640, 250);
  auto cancel = win->Content().Button("Cancel", 0, [&] { clicks++; win->Close(); }, {434, 12, 96, 32});
  cancel.SetKey("\x1b");
  EXPECT_FALSE(win->Visible());

  // Escape clicks the cancel button, which closes the window and ends the modal run.
  Main([&] {
    EXPECT_TRUE(win->Visible());
    EXPECT_TRUE(win->Modal());
    SpinUntil([&] { return Laid(cancel.obj_); });
    PressKey(cancel.obj_, GDK_KEY_Escape);
  });
  // Returns once the cancel action has closed the window. The chain is Escape, button click,
  // Close, the close callback with its Release, and then the end of the loop.
  win->RunModal();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(closes, 1);
  // Released on the next turn: nothing of it is touched after this.
  SpinFor(50ms);

  // A window the user cannot resize has the size asked for, and tests can still change it.
  Window* fixed = Window::New("Load Rules", 3, nullptr, 640, 140);
  auto load = fixed->Content().Button("Load", 33, [] {}, {530, 12, 96, 32});
  ShowAndWait(fixed, load.obj_);
  EXPECT_EQ(fixed->ContentSize(), (Size{640, 140}));
  EXPECT_EQ(Allocated(load.obj_, 140), (Rect{530, 12, 96, 32}));
  fixed->SetContentSize(700, 200);
  // Growing the fixed window by 60 moves the button from 530 to 590, so the content really was
  // laid out again and not just the outer window.
  ASSERT_TRUE(SpinUntil([&] { return Allocated(load.obj_, 200).X == 590; }));
  EXPECT_EQ(fixed->ContentSize(), (Size{700, 200}));
  fixed->Close();
  fixed->Release();

  // The user's close button: hidden, onClose once, actions forgotten.
  int closes2 = 0, clicks2 = 0;
  Window* w2 = Window::New("Skiffgate", 15, [&] { closes2++; }, 300, 200);
  auto b = w2->Content().Button("Go", 0, [&] { clicks2++; }, {10, 10, 80, 30});
  b.SetKey("\r");
  ShowAndWait(w2, b.obj_);
  PressKey(b.obj_, GDK_KEY_Return);  // the default button
  EXPECT_EQ(clicks2, 1);
  // Takes the same path as the title bar's close button. GTK delivers the delete event on a later
  // turn, hence the wait that follows.
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(b.obj_)));
  ASSERT_TRUE(SpinUntil([&] { return closes2 == 1; }));
  EXPECT_FALSE(w2->Visible());
  // The button still exists in the hidden window and still emits its click, but its action was
  // forgotten by Close.
  b.Click();
  EXPECT_EQ(clicks2, 0 + 1);  // the stale button does nothing
  // A second Close must not run the callback again.
  w2->Close();
  EXPECT_EQ(closes2, 1);
  w2->Release();
  SpinFor(20ms);
}

TEST(WidgetTest, ChecksTextsKeysAndTabs) {
  SKIFF_NEED_DESKTOP();
  Window* win = Window::New("Skiffgate", 15, nullptr, 820, 640);
  View& v = win->Content();
  int toggles = 0, changes = 0;
  auto box = v.CheckBox("Native mode", 32, [&] { toggles++; }, {274, 13, 120, 22});
  // Setting the state from code changes the box without running the action; the Click below does
  // both.
  box.SetChecked(true);
  EXPECT_TRUE(box.Checked());
  EXPECT_EQ(toggles, 0);
  box.Click();
  EXPECT_FALSE(box.Checked());
  EXPECT_EQ(toggles, 1);
  box.SetEnabled(false);
  // A disabled box ignores Click, so both the state and the count stay.
  box.Click();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(box.Title(), "Native mode");

  auto secret = v.Field("the client's password", 10, true, {110, 384, 430, 24});
  EXPECT_EQ(secret.Placeholder(), "the client's password");
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(secret.obj_)));
  secret.SetText("hunter2");
  EXPECT_EQ(secret.Text(), "hunter2");

  auto problem = v.Label("bad line 3", 34, true, {20, 56, 520, 34});
  problem.SetColor("systemRedColor");
  GdkRGBA c;
  // Asks the style context for the colour in effect, so this checks the applied CSS. The red is
  // #c01c28, about 0.75 red and 0.11 green, well inside the bounds below.
  gtk_style_context_get_color(gtk_widget_get_style_context(problem.obj_), GTK_STATE_FLAG_NORMAL, &c);
  EXPECT_GT(c.red, 0.6);
  EXPECT_LT(c.green, 0.3);
  problem.SetText("");
  EXPECT_EQ(problem.Text(), "");

  // Only the user's edits are changes; SetText is not.
  auto text = v.TextView(18, true, [&] { changes++; }, {20, 96, 520, 276});
  text.SetText("[tunnel]\n");
  EXPECT_EQ(changes, 0);
  GtkTextView* tv = GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(text.obj_)));
  // Inserting into the buffer directly emits the same signal as typing, without the quiet flag
  // that SetText sets.
  gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(tv), "x", 1);
  EXPECT_EQ(changes, 1);
  EXPECT_NE(text.Text().find('x'), std::string::npos);

  // A button may be made without an action.
  auto button = v.Button("Connect", 32, nullptr, {268, 44, 123, 32});
  button.SetTitle("Disconnect");
  EXPECT_EQ(button.Title(), "Disconnect");
  button.SetEnabled(false);
  EXPECT_FALSE(button.Enabled());

  // Tabs: each page is a view of the tab's content size; widgets there follow the page.
  auto tabs = v.Tabs(18, {8, 8, 804, 560});
  View& first = tabs.Add("Tunnels");
  View& log = tabs.Add("Log");
  // Asked before the window is shown, so this is the estimate from the frame less the notebook's
  // borders and tab row.
  Size page = tabs.ContentSize();
  // Bounds rather than exact numbers, because the chrome depends on the theme. The tab row makes
  // the height lose more than the width.
  EXPECT_GT(page.Width, 780);
  EXPECT_LE(page.Width, 804);
  EXPECT_GT(page.Height, 480);
  EXPECT_LT(page.Height, 560);
  EXPECT_EQ(first.ContentSize(), page);
  // Placed relative to the estimated page, leaving 8 on the left, right and top edges.
  auto logText = log.TextView(18, false, nullptr, {8, 48, page.Width - 16, page.Height - 56});
  auto saveLog = log.Button("Save…", 33, [] {}, {page.Width - 112, 8, 104, 32});
  std::string lines;
  for (int i = 0; i < 300; i++) lines += "log line " + std::to_string(i) + "\n";
  logText.SetText(lines);
  first.Label("first page", 0, false, {8, 8, 200, 20});

  ShowAndWait(win, box.obj_);
  // The second page is not the one shown at first, so its widgets are mapped once it has been
  // selected.
  tabs.Select(1);
  EXPECT_EQ(tabs.Selected(), 1);
  ASSERT_TRUE(SpinUntil([&] { return Laid(saveLog.obj_); }));
  // From here on the sizes are measured. They may differ from the estimate, and the masks have to
  // make up the difference.
  Size real = log.ContentSize();
  EXPECT_EQ(tabs.ContentSize(), real);
  // Save… keeps its distance to the page's right and bottom edges.
  GtkAllocation pa;
  // Allocations are relative to the enclosing GDK window, so the page's own offset is needed to
  // get a frame inside the page.
  gtk_widget_get_allocation(gtk_widget_get_parent(saveLog.obj_), &pa);
  // The button was placed 112 from the estimated right edge and is 104 wide, so a gap of 8 must
  // remain at the real width.
  EXPECT_EQ(Allocated(saveLog.obj_, real.Height, {pa.x, pa.y, 0, 0}), (Rect{real.Width - 112, 8, 104, 32}));
  EXPECT_EQ(saveLog.Frame(), (Rect{real.Width - 112, 8, 104, 32}));

  logText.ScrollToEnd();
  // The position is in pixels, and 300 lines are far taller than the page. The scroll may take a
  // few turns of the main loop.
  ASSERT_TRUE(SpinUntil([&] { return logText.ScrollPosition() > 1000; }));

  saveLog.SetHidden(true);
  EXPECT_TRUE(saveLog.Hidden());
  win->Close();
  win->Release();
}

TEST(DialogTest, AlertAnsweredByHooksOrByAPerson) {
  SKIFF_NEED_DESKTOP();
  std::vector<std::string> seen;
  DialogHooks hooks;
  // The hook answers in place of a dialog and returns the index of the chosen button. It also
  // records the texts, to show that they arrive unchanged.
  hooks.alert = [&](AlertStyle style, const std::string& message, const std::string& info,
                               const std::vector<std::string>& buttons) {
    EXPECT_EQ(style, AlertStyle::kWarning);
    seen = {message, info};
    return buttons[0] == "Delete" ? 0 : 1;
  };
  SetDialogHooks(hooks);
  EXPECT_EQ(Alert(AlertStyle::kWarning, "Delete 3 rules?", "", {"Delete", "Cancel"}), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"Delete 3 rules?", ""}));
  // Empty hooks bring back the real dialogs, which the next part needs.
  SetDialogHooks({});

  // A real dialog: the person presses a button, or closes it (the last button, Cancel).
  auto answer = [](std::function<void(GtkDialog*)> act) {
    Main([act] {
      GtkDialog* found = nullptr;
      SpinUntil([&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next) {
          // Other top-level windows may exist, so the search takes message dialogs that are
          // already on screen.
          if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            found = GTK_DIALOG(l->data);
          }
        }
        // Frees the list alone; the windows in it are not owned by the caller.
        g_list_free(tops);
        return found != nullptr;
      });
      ASSERT_TRUE(found);
      act(found);
    });
  };
  answer([](GtkDialog* d) {
    gchar* text = nullptr;
    g_object_get(d, "text", &text, nullptr);
    EXPECT_STREQ(text, "Delete 3 rules?");
    g_free(text);
    // The response number is the button's index, so 0 stands for Delete.
    gtk_dialog_response(d, 0);
  });
  EXPECT_EQ(Alert(AlertStyle::kWarning, "Delete 3 rules?", "This cannot be undone.", {"Delete", "Cancel"}), 0);
  answer([](GtkDialog* d) { gtk_window_close(GTK_WINDOW(d)); });
  // Closing the dialog without choosing counts as the last button, here index 1.
  EXPECT_EQ(Alert(AlertStyle::kWarning, "Delete 3 rules?", "", {"Delete", "Cancel"}), 1);
  answer([](GtkDialog* d) { gtk_dialog_response(d, 0); });
  EXPECT_EQ(Alert(AlertStyle::kInformational, "Skiffgate 0.1.15", "A VPN client.", {"OK"}), 0);

  // The file choosers' hooks.
  DialogHooks files;
  // Returns two paths for a multiple choice and otherwise the message itself, which shows that
  // both arguments reach the hook.
  files.open = [](const std::string& message, bool multiple) {
    return multiple ? std::vector<std::string>{"/tmp/a.conf", "/tmp/b.conf"}
                    : std::vector<std::string>{message};
  };
  files.save = [](const std::string&, const std::string& name) { return "/tmp/" + name; };
  SetDialogHooks(files);
  EXPECT_EQ(OpenFiles("Import", true), (std::vector<std::string>{"/tmp/a.conf", "/tmp/b.conf"}));
  EXPECT_EQ(OpenFiles("Choose a CA certificate (PEM or DER)", false),
            (std::vector<std::string>{"Choose a CA certificate (PEM or DER)"}));
  EXPECT_EQ(SaveFile("Export", "office.conf"), "/tmp/office.conf");
  // The hooks are global, so they are cleared for the tests that follow.
  SetDialogHooks({});
}

TEST(AppearanceTest, LightVariantOfTheTheme) {
  SKIFF_NEED_DESKTOP();
  GtkSettings* s = gtk_settings_get_default();
  // Starts from dark on both counts, the preference and the theme's name, so that each has to be
  // changed.
  g_object_set(s, "gtk-application-prefer-dark-theme", TRUE, "gtk-theme-name", "Adwaita-dark", nullptr);
  UseLightAppearance();
  // Starts as TRUE, so the check cannot pass unless the setting was really read back as false.
  gboolean dark = TRUE;
  gchar* theme = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
  EXPECT_FALSE(dark);
  EXPECT_STREQ(theme, "Adwaita");
  // g_object_get returns a copy of a string property, which the caller frees.
  g_free(theme);
}

}  // namespace
}  // namespace skiffgate::app::toolkit
