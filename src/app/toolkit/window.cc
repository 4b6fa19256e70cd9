// Windows, views and the simple widgets.
//
// A view is a container of our own (a GtkFixed whose allocation we make): each child keeps the
// frame it was given, the size its parent had then and its autoresizing mask, and every
// allocation places it by Autoresize, turning the bottom-left origin into GTK's top-left one.

#include <cairo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

// ---- the frame box -------------------------------------------------------------------------

extern "C" {
// Container instance for a view's content. It adds no fields to GtkFixed because its state is a
// BoxData attached to the object, which the functions below fetch with Box.
typedef struct {
  GtkFixed parent;
} SkiffFrameBox;
typedef struct {
  GtkFixedClass parent_class;
} SkiffFrameBoxClass;
}

// Generates skiff_frame_box_get_type, which NewFrameBox instantiates, and expects the class_init
// and init functions further down to exist under exactly these names.
G_DEFINE_TYPE(SkiffFrameBox, skiff_frame_box, GTK_TYPE_FIXED)

namespace skiffgate::app::toolkit {

namespace {

// Keys for data attached to GTK objects: a child's ChildFrame, a box's BoxData, a widget's action
// tag, and a flag that is set while a setter changes a value so that the change handlers stay
// silent.
constexpr char kFrameKey[] = "skiff-frame";
constexpr char kBoxKey[] = "skiff-box";
constexpr char kWidgetTagKey[] = "skiff-tag";
constexpr char kQuietKey[] = "skiff-quiet";

// Layout record of one placed child. Place creates it and SetFrame rewrites it, while an
// allocation reads it without changing it. Each layout therefore starts from the same reference,
// and rounding errors cannot build up over many resizes.
struct ChildFrame {
  Rect ref;         // the frame as last set
  Size ref_parent;  // the parent's size then
  int mask = 0;
};

// Size state of one box. Until the first allocation the box answers with ref, which lets widgets
// be placed in a window that has not been shown yet.
struct BoxData {
  // Stands in for the real size before the first allocation, and is also the natural size the box
  // asks GTK for.
  Size ref;
  // The least size the box asks for. Left at zero, the window can be shrunk without regard to the
  // children.
  Size min;
  bool allocated = false;
  // The last allocated size, meaningful once allocated is true.
  Size now;
};

// Returns null for a widget that carries no BoxData, such as one not made by NewFrameBox, so
// callers that may meet such a widget have to check.
BoxData* Box(GtkWidget* box) {
  return static_cast<BoxData*>(g_object_get_data(G_OBJECT(box), kBoxKey));
}

}  // namespace

}  // namespace skiffgate::app::toolkit

using skiffgate::app::toolkit::Autoresize;
using skiffgate::app::toolkit::BoxData;
using skiffgate::app::toolkit::ChildFrame;
using skiffgate::app::toolkit::Rect;
using skiffgate::app::toolkit::Size;

// Replaces GtkFixed's own placement. Each visible child's frame is computed for the new size,
// flipped to a top-left origin and rounded to whole pixels. The new size is stored first, so that
// FrameBoxSize and Widget::Frame agree with what the children get.
static void skiff_frame_box_size_allocate(GtkWidget* widget, GtkAllocation* alloc) {
  gtk_widget_set_allocation(widget, alloc);
  BoxData* data = skiffgate::app::toolkit::Box(widget);
  Size now{double(alloc->width), double(alloc->height)};
  if (data) {
    data->allocated = true;
    data->now = now;
  }
  // The list is newly made and is freed below, but the children in it still belong to the
  // container.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* child = GTK_WIDGET(l->data);
    if (!gtk_widget_get_visible(child)) continue;
    auto* cf = static_cast<ChildFrame*>(g_object_get_data(G_OBJECT(child), skiffgate::app::toolkit::kFrameKey));
    GtkRequisition min;
    gtk_widget_get_preferred_size(child, &min, nullptr);  // GTK wants it asked before allocating
    // A child added without Place has no frame to compute from, so it gets no allocation here.
    if (!cf) continue;
    Rect f = Autoresize(cf->ref, cf->mask, cf->ref_parent, now);
    GtkAllocation a;
    // The box has no GDK window of its own, so child positions are relative to the window it sits
    // in, and the box's own offset has to be added.
    a.x = alloc->x + int(std::lround(f.X));
    // The distance from the top is what remains above the frame. In a box 460 high, a frame with Y
    // 418 and height 24 lands at 460 - 418 - 24 = 18.
    a.y = alloc->y + int(std::lround(now.Height - f.Y - f.Height));
    // Shrinking the parent can bring a computed width or height to zero or below, which GTK does
    // not accept as an allocation, so one pixel is the floor.
    a.width = std::max(1, int(std::lround(f.Width)));
    a.height = std::max(1, int(std::lround(f.Height)));
    gtk_widget_size_allocate(child, &a);
  }
  g_list_free(children);
}

// Reports the box's own minimum and not that of its children, whose sizes follow the box. With ref
// 560 and no minimum this gives 0 and 560. The natural width is raised to the minimum where
// needed, since GTK requires it to be no smaller.
static void skiff_frame_box_preferred_width(GtkWidget* widget, gint* min, gint* nat) {
  BoxData* d = skiffgate::app::toolkit::Box(widget);
  int lo = d ? int(std::lround(d->min.Width)) : 0;
  int ref = d ? int(std::lround(d->ref.Width)) : 0;
  *min = lo;
  *nat = std::max(lo, ref);
}

// Works as the width does, from the heights: a minimum above ref raises the natural height with
// it.
static void skiff_frame_box_preferred_height(GtkWidget* widget, gint* min, gint* nat) {
  BoxData* d = skiffgate::app::toolkit::Box(widget);
  int lo = d ? int(std::lround(d->min.Height)) : 0;
  int ref = d ? int(std::lround(d->ref.Height)) : 0;
  *min = lo;
  *nat = std::max(lo, ref);
}

// Overrides the three layout entry points for the whole class. Everything else, such as adding,
// removing and drawing children, stays with GtkFixed.
static void skiff_frame_box_class_init(SkiffFrameBoxClass* klass) {
  GtkWidgetClass* w = GTK_WIDGET_CLASS(klass);
  w->size_allocate = skiff_frame_box_size_allocate;
  w->get_preferred_width = skiff_frame_box_preferred_width;
  w->get_preferred_height = skiff_frame_box_preferred_height;
}

// Required by G_DEFINE_TYPE. The state is attached in NewFrameBox instead, because it needs the
// reference size.
static void skiff_frame_box_init(SkiffFrameBox*) {}

namespace skiffgate::app::toolkit {

namespace internal {

// Makes a hidden, empty box whose size reads as ref until GTK allocates it. The caller adds it to
// a container and shows it.
GtkWidget* NewFrameBox(Size ref) {
  GtkWidget* box = GTK_WIDGET(g_object_new(skiff_frame_box_get_type(), nullptr));
  auto* d = new BoxData;
  d->ref = ref;
  // The box owns its BoxData from here on: GObject calls the deleter when the box is finalized.
  g_object_set_data_full(G_OBJECT(box), kBoxKey, d, [](gpointer p) { delete static_cast<BoxData*>(p); });
  return box;
}

// Queues a resize so that GTK asks for the preferred size again, as it would otherwise go on using
// the one it has cached.
void FrameBoxSetMin(GtkWidget* box, Size min) {
  if (BoxData* d = Box(box)) d->min = min;
  gtk_widget_queue_resize(box);
}

// This is the size against which frames are recorded and resolved. It switches from the reference
// size to the real one at the first allocation, and is zero for a widget without BoxData.
Size FrameBoxSize(GtkWidget* box) {
  BoxData* d = Box(box);
  if (!d) return {};
  return d->allocated ? d->now : d->ref;
}

}  // namespace internal

// ---- windows -----------------------------------------------------------------------------

struct View::Impl {
  // Borrowed: the box belongs to the GTK container it was added to, and dies with the window.
  GtkWidget* box = nullptr;
};

// A window's state. The views are owned here and the widgets by GTK, while the tags and tables are
// listed so that closing can drop the callbacks registered for this window.
struct Window::Impl {
  GtkWidget* win = nullptr;
  std::unique_ptr<View> content;
  // Held by pointer so that a View keeps its address when the vector grows, because Tabs::Add
  // hands out references and widget handles keep pointers to their view.
  std::vector<std::unique_ptr<View>> tab_views;
  std::function<void()> on_close;
  // Set by the first Close, which makes the callback and the cleanup happen once however often the
  // window is closed.
  bool close_ran = false;
  bool modal = false;
  // The loop of a RunModal in progress. RunModal holds the reference and clears this pointer when
  // it returns with the window still alive.
  GMainLoop* modal_loop = nullptr;
  std::vector<uint64_t> tags;
  std::vector<Table> tables;
  // The buttons clicked by Escape and Return. Both are plain pointers without a reference, set
  // through Button::SetKey.
  GtkWidget* cancel_button = nullptr;
  GtkWidget* default_button = nullptr;
  // Shared with a running RunModal, which keeps a copy and can therefore still read it after the
  // window has been deleted.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

namespace {

// Windows created and not yet released. The set is allocated once and not destroyed, so it stays
// usable during static destruction at exit.
std::set<Window*>& Windows() {
  static auto* s = new std::set<Window*>;
  return *s;
}

// Climbs from the widget through its parents, because the entry that edits a cell is a child of
// the tree view and not the tree view itself. A null widget, meaning no focus, gives false.
bool InsideTreeView(GtkWidget* w) {
  for (; w; w = gtk_widget_get_parent(w)) {
    if (GTK_IS_TREE_VIEW(w)) return true;
  }
  return false;
}

// Checks effective sensitivity, so a button inside a disabled parent does not count either. A null
// button is not usable.
bool Usable(GtkWidget* button) {
  return button && gtk_widget_is_sensitive(button) && gtk_widget_get_visible(button);
}

}  // namespace

// Our handler sees keys before the focused widget: Escape and Return reach the window's cancel
// and default buttons, as key equivalents do, except inside a table (its cells are edited with
// them) and Return inside a text view (a new line).
static gboolean WindowKey(GtkWidget* w, GdkEventKey* ev, gpointer data) {
  // Points at the Impl rather than the Window. It is heap allocated and keeps its address until
  // the window's destructor runs.
  auto* impl = static_cast<Window::Impl*>(data);
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w));
  if (InsideTreeView(focus)) return FALSE;
  if (ev->keyval == GDK_KEY_Escape && Usable(impl->cancel_button)) {
    gtk_button_clicked(GTK_BUTTON(impl->cancel_button));
    // Returning TRUE stops the event here, so the focused widget does not handle the same key
    // again.
    return TRUE;
  }
  // Return on the main block, Enter on the keypad and the ISO variant all count as Return.
  bool ret = ev->keyval == GDK_KEY_Return || ev->keyval == GDK_KEY_KP_Enter ||
             ev->keyval == GDK_KEY_ISO_Enter;
  if (ret && !GTK_IS_TEXT_VIEW(focus) && Usable(impl->default_button)) {
    gtk_button_clicked(GTK_BUTTON(impl->default_button));
    return TRUE;
  }
  return FALSE;
}

static gboolean WindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->Close();
  return TRUE;  // hidden, not destroyed: Release frees it
}

// The GTK window is not made here but in New, which needs a finished Window to pass to the view
// and the signal handlers.
Window::Window() : impl_(std::make_unique<Impl>()) {}

// Normally reached through Release. It first tells a running RunModal that the object is gone and
// ends its loop, then drops the callbacks, and destroys the GTK window last.
Window::~Window() {
  *impl_->alive = false;
  Windows().erase(this);
  if (impl_->modal_loop && g_main_loop_is_running(impl_->modal_loop)) {
    g_main_loop_quit(impl_->modal_loop);
  }
  // Needed for a window released without Close. After a Close the list of tags is already empty.
  internal::Forget(impl_->tags);
  for (auto& t : impl_->tables) t.Forget();
  gtk_widget_destroy(impl_->win);
}

// Builds the window hidden, with an empty content view of the requested size. The caller gets a
// plain pointer and gives the window up with Release; Close alone hides it without freeing it.
Window* Window::New(const std::string& title, int style, std::function<void()> onClose,
                    double width, double height) {
  assert(internal::OnMainThread());
  auto* w = new Window();
  Impl& impl = *w->impl_;
  impl.on_close = std::move(onClose);
  impl.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(impl.win);
  gtk_window_set_title(gw, title.c_str());
  gtk_window_set_resizable(gw, (style & kStyleResizable) != 0);
  gtk_window_set_deletable(gw, (style & kStyleClosable) != 0);
  gtk_window_set_default_size(gw, int(std::lround(width)), int(std::lround(height)));
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  // The View is made before its box, and the box must be set before anything is placed in the view
  // or its size is asked for.
  impl.content = std::make_unique<View>(w);
  impl.content->impl_->box = internal::NewFrameBox({width, height});
  // With a fixed size the user has no way to correct, the content must ask for all of it. Minimum
  // and natural size then agree, for example 640 by 140 for both.
  if (!(style & kStyleResizable)) internal::FrameBoxSetMin(impl.content->impl_->box, {width, height});
  gtk_container_add(GTK_CONTAINER(impl.win), impl.content->impl_->box);
  // The box is made visible now, so Show has just the outer window left to show.
  gtk_widget_show(impl.content->impl_->box);
  g_signal_connect(impl.win, "delete-event", G_CALLBACK(WindowDelete), w);
  // A plain connect runs before GTK's default handler, which is the one that passes the key to the
  // focused widget.
  g_signal_connect(impl.win, "key-press-event", G_CALLBACK(WindowKey), &impl);
  Windows().insert(w);
  return w;
}

View& Window::Content() { return *impl_->content; }

// Sets the limit on the content box, and GTK derives the window's own minimum from it. The current
// size changes when it is below the new limit.
void Window::SetMinSize(double width, double height) {
  internal::FrameBoxSetMin(impl_->content->impl_->box, {width, height});
}

void Window::Show() {
  gtk_widget_show(impl_->win);
  gtk_window_present(GTK_WINDOW(impl_->win));
}

// Shows the window and blocks in a nested main loop until Close or the destructor quits it.
// Events, idle callbacks and other windows' handlers keep running meanwhile, so the window can
// even be deleted before this returns.
void Window::RunModal() {
  // Copied before the loop starts, because impl_ may no longer exist afterwards.
  auto alive = impl_->alive;
  impl_->modal = true;
  gtk_window_set_modal(GTK_WINDOW(impl_->win), TRUE);
  Show();
  // Kept in a local as well as in impl_, so that the loop can be released without touching the
  // window.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  impl_->modal_loop = loop;
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  if (!*alive) return;  // released meanwhile
  impl_->modal_loop = nullptr;
  impl_->modal = false;
  gtk_window_set_modal(GTK_WINDOW(impl_->win), FALSE);
}

// Hides the window, ends a modal run, and on the first call drops the actions and runs the close
// callback. A later call just hides the window and ends a modal run.
void Window::Close() {
  gtk_widget_hide(impl_->win);
  // Comes before the close_ran check, so a window that is shown modally again after being closed
  // can still end its loop.
  if (impl_->modal) {
    impl_->modal = false;
    gtk_window_set_modal(GTK_WINDOW(impl_->win), FALSE);
    if (impl_->modal_loop) g_main_loop_quit(impl_->modal_loop);
  }
  if (impl_->close_ran) return;
  // Set before the callback runs, so a Close from inside it returns early and does not run it a
  // second time.
  impl_->close_ran = true;
  // Widgets still hold their tag numbers afterwards, but firing them no longer reaches the
  // caller's functions, whose captures may be gone by then.
  internal::Forget(impl_->tags);
  impl_->tags.clear();
  for (auto& t : impl_->tables) t.Forget();
  // Moved to a local so that the function, with whatever it captured, is freed when this call ends
  // and does not stay with the hidden window.
  auto f = std::move(impl_->on_close);
  impl_->on_close = nullptr;
  if (f) f();
}

// Gives up the window. It leaves the set at once, which makes a second call before the deletion do
// nothing and hides it from Activate.
void Window::Release() {
  if (!Windows().count(this)) return;
  Windows().erase(this);
  // Deleting waits for a later turn of the main loop, since Release may be called from the close
  // callback or a button action while the window's own methods are still on the stack.
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Window*>(p);
        return G_SOURCE_REMOVE;
      },
      this);
}

// A visible window is asked directly, which reflects a resize without waiting for the content's
// allocation. A hidden one falls back to the size its content box last had or was made with.
Size Window::ContentSize() const {
  if (gtk_widget_get_visible(impl_->win)) {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(impl_->win), &w, &h);
    return {double(w), double(h)};
  }
  return internal::FrameBoxSize(impl_->content->impl_->box);
}

void Window::SetContentSize(double width, double height) {
  if (!gtk_window_get_resizable(GTK_WINDOW(impl_->win))) {
    // A window the user may not resize takes its content's size: that size moves instead.
    GtkWidget* box = impl_->content->impl_->box;
    // Both ref and min have to move. With min left at 640, a request for 500 would still come out
    // as 640; with ref left at 640, the natural size would.
    Box(box)->ref = {width, height};
    internal::FrameBoxSetMin(box, {width, height});
  }
  gtk_window_resize(GTK_WINDOW(impl_->win), int(std::lround(width)), int(std::lround(height)));
  // A window that is not shown takes its size from the default when it first appears, so the
  // default is updated too.
  if (!gtk_widget_get_visible(impl_->win)) {
    gtk_window_set_default_size(GTK_WINDOW(impl_->win), int(std::lround(width)),
                                int(std::lround(height)));
  }
}

std::string Window::Title() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(impl_->win));
  return t ? t : "";
}

bool Window::Visible() const { return gtk_widget_get_visible(impl_->win); }

bool Window::Modal() const { return impl_->modal; }

namespace {

// The pixels of a box inside a shown window as the display has them, after the window's next
// paint; none when the display cannot give them.
GdkPixbuf* screenPixels(GtkWidget* win, GtkWidget* box, int w, int h) {
  // A window that has not been realized has no GDK window, and one that is not viewable has no
  // pixels to read.
  GdkWindow* gw = gtk_widget_get_window(win);
  if (gw == nullptr || !gdk_window_is_viewable(gw)) return nullptr;
  bool painted = false;
  // Connected after GTK's own draw handler, so the flag turns true once the widgets have been
  // painted. The handler writes to a local, which is why it must be disconnected before this
  // function returns.
  gulong id = g_signal_connect_after(win, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return FALSE;
  }), &painted);
  gtk_window_present(GTK_WINDOW(win));
  gtk_widget_queue_draw(win);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!painted && std::chrono::steady_clock::now() < deadline) {
    // Iterates without blocking and sleeps a millisecond when idle, so the deadline is checked
    // even if no event arrives.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  g_signal_handler_disconnect(win, id);
  if (!painted) return nullptr;
  // Painting requests may still be on their way to the display. This waits until it has processed
  // them, so the pixels read next include them.
  gdk_display_sync(gdk_window_get_display(gw));
  int x = 0, y = 0;
  // Finds the box's offset inside the window, since the pixels are read from the window's own GDK
  // window.
  if (!gtk_widget_translate_coordinates(box, win, 0, 0, &x, &y)) return nullptr;
  return gdk_pixbuf_get_from_window(gw, x, y, w, h);
}

}  // namespace

// Returns the content as PNG bytes, or an error when the window is hidden, not laid out within
// five seconds, or not encodable. It runs the main loop while waiting, so other callbacks can fire
// during the call.
base::Result<std::vector<uint8_t>> Window::Snapshot() {
  if (!gtk_widget_get_visible(impl_->win)) {
    return base::Error::New("toolkit: snapshot of a window that is not shown");
  }
  GtkWidget* box = impl_->content->impl_->box;
  // The window may have been shown a moment ago: let it be mapped, allocated and laid out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Being mapped is not enough: without an allocation the width and height read below would not be
  // the real ones.
  while (!gtk_widget_get_mapped(box) || !Box(box)->allocated) {
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error::New("toolkit: the window was not mapped in time");
    }
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  // Read after the pending events have been handled, so that a resize among them is already
  // included.
  int w = gtk_widget_get_allocated_width(box);
  int h = gtk_widget_get_allocated_height(box);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // What the X server shows of the window, once GTK has painted it: drawing the widgets again
  // into an image leaves out parts that GTK paints only into their own windows (a tree view's
  // column headers). Drawn again only when the server cannot give the pixels.
  if (GdkPixbuf* shown = screenPixels(impl_->win, box, w, h)) {
    // The image surface takes the pixels over unchanged at its top-left corner. The pixbuf is a
    // new reference and is released right after painting.
    gdk_cairo_set_source_pixbuf(cr, shown, 0, 0);
    cairo_paint(cr);
    g_object_unref(shown);
  } else {
    // The content box paints no background of its own, so the window's is drawn first; otherwise
    // the gaps between widgets would be transparent.
    gtk_render_background(gtk_widget_get_style_context(impl_->win), cr, 0, 0, w, h);
    gtk_widget_draw(box, cr);
  }
  cairo_destroy(cr);
  std::vector<uint8_t> png;
  // Cairo delivers the file in pieces, and the callback appends each to the vector passed as
  // closure. The result is complete when the call returns.
  cairo_status_t st = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int len) {
        auto* out = static_cast<std::vector<uint8_t>*>(closure);
        out->insert(out->end(), data, data + len);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    return base::Errorf("toolkit: snapshot: {}", cairo_status_to_string(st));
  }
  return png;
}

// Raises the visible windows in set order, which is by address. Hidden ones are left alone, as
// presenting them would show them again.
void Activate() {
  for (Window* w : Windows()) {
    if (w->Visible()) gtk_window_present(GTK_WINDOW(w->impl_->win));
  }
}

namespace internal {

// Remembers a tag so that closing the window forgets it. Without a window nothing is recorded.
void AddWindowTag(Window* win, uint64_t tag) {
  if (win) win->impl_->tags.push_back(tag);
}
void SetCancelButton(Window* win, GtkWidget* button) {
  if (win) win->impl_->cancel_button = button;
}
// Besides recording the button for WindowKey, tells GTK about it, which gives the button the
// default look. GTK requires can-default to be set before a button is made the default.
void SetDefaultButton(Window* win, GtkWidget* button) {
  if (!win) return;
  win->impl_->default_button = button;
  gtk_widget_set_can_default(button, TRUE);
  gtk_window_set_default(GTK_WINDOW(win->impl_->win), button);
}
void AddTable(Window* win, Table table) {
  if (win) win->impl_->tables.push_back(std::move(table));
}
// Wraps a notebook page in a View owned by the window. The returned reference stays valid until
// the window is deleted, even when more tabs are added.
View& AddTabView(Window* win, GtkWidget* page_box, Size) {
  auto view = std::make_unique<View>(win);
  view->impl_->box = page_box;
  View& out = *view;
  win->impl_->tab_views.push_back(std::move(view));
  return out;
}

// Puts a widget into a view at a frame with a bottom-left origin. The frame is read against the
// view's size at this moment, which is the reference size if the window has not been laid out yet.
void Place(View& view, GtkWidget* w, Rect frame, int mask) {
  auto* cf = new ChildFrame{frame, FrameBoxSize(view.impl_->box), mask};
  // Attached before the widget is added, so that an allocation finds the frame. The widget owns it
  // and deletes it when finalized.
  g_object_set_data_full(G_OBJECT(w), kFrameKey, cf, [](gpointer p) { delete static_cast<ChildFrame*>(p); });
  gtk_container_add(GTK_CONTAINER(view.impl_->box), w);
  gtk_widget_show(w);
}

}  // namespace internal

// ---- views -------------------------------------------------------------------------------

View::View(Window* win) : impl_(std::make_unique<Impl>()), win_(win) {}
View::~View() = default;

Size View::ContentSize() const { return internal::FrameBoxSize(impl_->box); }

namespace {

template <typename T>
T Handle(GtkWidget* w, View* parent) {
  T out;
  out.obj_ = w;
  out.parent_ = parent;
  return out;
}

// Gives the stored value, which is the registered tag plus one, or 0 when the widget has no
// action.
uint64_t Tag(GtkWidget* w) {
  return reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(w), kWidgetTagKey));
}

// Registers an action and ties it to both the widget, which fires it, and the window, which
// forgets it on close. An empty function registers nothing.
void Tagged(GtkWidget* w, Window* win, std::function<void()> f) {
  if (!f) return;
  uint64_t tag = internal::Register(std::move(f));
  internal::AddWindowTag(win, tag);
  // Stored one higher because missing data also reads as 0. Tag 0 is kept as 1 and turned back by
  // FireTag.
  g_object_set_data(G_OBJECT(w), kWidgetTagKey, reinterpret_cast<gpointer>(uintptr_t(tag + 1)));
}

void FireTag(GtkWidget* w) {
  if (uint64_t t = Tag(w)) internal::Fire(t - 1);
}

// Returns one provider per distinct CSS text, so widgets with the same style share it. The cache
// keeps its reference for the life of the process, so callers neither free the provider nor need
// to hold it.
GtkCssProvider* Css(const std::string& css) {
  static auto* cache = new std::map<std::string, GtkCssProvider*>;
  auto it = cache->find(css);
  if (it != cache->end()) return it->second;
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css.c_str(), -1, nullptr);
  (*cache)[css] = p;
  return p;
}

// A TextView handle refers to the scrolled window, and the text view is its child.
GtkTextView* TextOf(GtkWidget* scrolled) {
  return GTK_TEXT_VIEW(gtk_bin_get_child(GTK_BIN(scrolled)));
}

}  // namespace

// The text starts at the left edge. Wrapped text also starts at the top of the frame, while a
// single line keeps GTK's vertical centring.
toolkit::Label View::Label(const std::string& text, int mask, bool wrapping, Rect frame) {
  GtkWidget* l = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(l), 0);
  if (wrapping) {
    gtk_label_set_line_wrap(GTK_LABEL(l), TRUE);
    // Breaks between words where possible and inside a word that is wider than the frame.
    gtk_label_set_line_wrap_mode(GTK_LABEL(l), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_yalign(GTK_LABEL(l), 0);
  }
  internal::Place(*this, l, frame, mask);
  return Handle<toolkit::Label>(l, this);
}

toolkit::Field View::Field(const std::string& placeholder, int mask, bool secure, Rect frame) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder.c_str());
  if (secure) {
    gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(e), GTK_INPUT_PURPOSE_PASSWORD);
  }
  gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
  internal::Place(*this, e, frame, mask);
  return Handle<toolkit::Field>(e, this);
}

static void TextChanged(GtkTextBuffer* buffer, gpointer) {
  if (g_object_get_data(G_OBJECT(buffer), kQuietKey)) return;  // SetText, not the user
  // The signal comes from the buffer, which is not a widget, so the text view holding the tag is
  // looked up through the link made in View::TextView.
  FireTag(GTK_WIDGET(g_object_get_data(G_OBJECT(buffer), "skiff-view")));
}

toolkit::TextView View::TextView(int mask, bool editable, std::function<void()> onChange,
                                 Rect frame) {
  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  // Lines wrap at the frame's width, so there is no sideways scrolling; the vertical bar appears
  // when the text is taller than the frame.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
  GtkWidget* tv = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(tv), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(tv), editable);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(tv), editable);
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(tv), TRUE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(tv), 4);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(tv), 4);
  gtk_style_context_add_provider(gtk_widget_get_style_context(tv),
                                 GTK_STYLE_PROVIDER(Css("textview { font-size: 12px; }")),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(sw), tv);
  gtk_widget_show(tv);
  GtkTextBuffer* buf = gtk_text_view_get_buffer(GTK_TEXT_VIEW(tv));
  g_object_set_data(G_OBJECT(buf), "skiff-view", tv);
  // The tag goes on the inner text view, where TextChanged looks for it, and not on the scrolled
  // window that the handle refers to.
  Tagged(tv, win_, std::move(onChange));
  g_signal_connect(buf, "changed", G_CALLBACK(TextChanged), nullptr);
  internal::Place(*this, sw, frame, mask);
  return Handle<toolkit::TextView>(sw, this);
}

static void ButtonClicked(GtkButton* b, gpointer) { FireTag(GTK_WIDGET(b)); }

static void CheckToggled(GtkToggleButton* b, gpointer) {
  if (g_object_get_data(G_OBJECT(b), kQuietKey)) return;  // SetChecked, not the user
  FireTag(GTK_WIDGET(b));
}

toolkit::Button View::Button(const std::string& title, int mask, std::function<void()> action,
                             Rect frame) {
  GtkWidget* b = gtk_button_new_with_label(title.c_str());
  Tagged(b, win_, std::move(action));
  g_signal_connect(b, "clicked", G_CALLBACK(ButtonClicked), nullptr);
  internal::Place(*this, b, frame, mask);
  return Handle<toolkit::Button>(b, this);
}

// The action runs on each change of state not made by SetChecked. The handler is connected to
// "toggled", which GTK also emits for changes made by code, hence the quiet flag.
toolkit::CheckBox View::CheckBox(const std::string& title, int mask, std::function<void()> action,
                                 Rect frame) {
  GtkWidget* b = gtk_check_button_new_with_label(title.c_str());
  Tagged(b, win_, std::move(action));
  g_signal_connect(b, "toggled", G_CALLBACK(CheckToggled), nullptr);
  internal::Place(*this, b, frame, mask);
  return Handle<toolkit::CheckBox>(b, this);
}

toolkit::Tabs View::Tabs(int mask, Rect frame) {
  GtkWidget* nb = gtk_notebook_new();
  gtk_notebook_set_scrollable(GTK_NOTEBOOK(nb), TRUE);
  internal::Place(*this, nb, frame, mask);
  return Handle<toolkit::Tabs>(nb, this);
}

// ---- widgets -----------------------------------------------------------------------------

void Widget::SetHidden(bool hidden) {
  if (obj_) gtk_widget_set_visible(obj_, !hidden);
}

bool Widget::Hidden() const { return obj_ && !gtk_widget_get_visible(obj_); }

// Replaces the frame and takes the parent's present size as its new reference, so later resizing
// counts from here. The mask stays as it was. Nothing happens for a widget that was not put in
// place by Place.
void Widget::SetFrame(Rect frame) {
  if (!obj_) return;
  auto* cf = static_cast<ChildFrame*>(g_object_get_data(G_OBJECT(obj_), kFrameKey));
  GtkWidget* box = gtk_widget_get_parent(obj_);
  if (!cf || !box) return;
  cf->ref = frame;
  cf->ref_parent = internal::FrameBoxSize(box);
  gtk_widget_queue_resize(box);
}

// Computes the frame from the stored reference and the box's current size, using the same formula
// as the allocation. It is therefore right before the window is shown, and is not rounded to
// pixels.
Rect Widget::Frame() const {
  if (!obj_) return {};
  auto* cf = static_cast<ChildFrame*>(g_object_get_data(G_OBJECT(obj_), kFrameKey));
  GtkWidget* box = gtk_widget_get_parent(obj_);
  if (!cf || !box) return {};
  return Autoresize(cf->ref, cf->mask, cf->ref_parent, internal::FrameBoxSize(box));
}

void Label::SetText(const std::string& text) { gtk_label_set_text(GTK_LABEL(obj_), text.c_str()); }

std::string Label::Text() const { return gtk_label_get_text(GTK_LABEL(obj_)); }

void Label::SetColor(const std::string& name) {
  // AppKit's system colours by name, as GNOME's palette has them.
  static const std::map<std::string, const char*> kColors = {
      {"systemRedColor", "#c01c28"},    {"systemGreenColor", "#26a269"},
      {"systemBlueColor", "#1c71d8"},   {"systemOrangeColor", "#e66100"},
      {"systemYellowColor", "#e5a50a"}, {"systemGrayColor", "#77767b"},
      {"secondaryLabelColor", "#77767b"},
  };
  GtkStyleContext* ctx = gtk_widget_get_style_context(obj_);
  if (auto* old = g_object_get_data(G_OBJECT(obj_), "skiff-color")) {
    // The earlier colour has to go first, or its provider would stay attached and pile up with
    // each change. Removing it here does not free it, since the Css cache still holds it.
    gtk_style_context_remove_provider(ctx, GTK_STYLE_PROVIDER(old));
    g_object_set_data(G_OBJECT(obj_), "skiff-color", nullptr);
  }
  auto it = kColors.find(name);
  if (it == kColors.end()) return;  // "labelColor" and the like: the theme's own
  GtkCssProvider* p = Css(std::string("label { color: ") + it->second + "; }");
  gtk_style_context_add_provider(ctx, GTK_STYLE_PROVIDER(p), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Remembered without a destroy function, because the cache owns the provider.
  g_object_set_data(G_OBJECT(obj_), "skiff-color", p);
}

std::string Field::Text() const { return gtk_entry_get_text(GTK_ENTRY(obj_)); }

void Field::SetText(const std::string& text) { gtk_entry_set_text(GTK_ENTRY(obj_), text.c_str()); }

std::string Field::Placeholder() const {
  const char* p = gtk_entry_get_placeholder_text(GTK_ENTRY(obj_));
  return p ? p : "";
}

std::string TextView::Text() const {
  GtkTextBuffer* buf = gtk_text_view_get_buffer(TextOf(obj_));
  GtkTextIter a, b;
  gtk_text_buffer_get_bounds(buf, &a, &b);
  gchar* t = gtk_text_buffer_get_text(buf, &a, &b, FALSE);
  std::string out = t;
  g_free(t);
  return out;
}

void TextView::SetText(const std::string& text) {
  GtkTextBuffer* buf = gtk_text_view_get_buffer(TextOf(obj_));
  // Replacing the text can emit "changed" for both the removal and the insertion. The flag covers
  // the whole call, so neither reaches the action.
  g_object_set_data(G_OBJECT(buf), kQuietKey, GINT_TO_POINTER(1));
  gtk_text_buffer_set_text(buf, text.c_str(), int(text.size()));
  g_object_set_data(G_OBJECT(buf), kQuietKey, nullptr);
}

// Scrolls to a mark rather than to an iterator, because GTK may still be measuring lines after a
// large insertion and completes a scroll to a mark once their heights are known.
void TextView::ScrollToEnd() {
  GtkTextView* tv = TextOf(obj_);
  GtkTextBuffer* buf = gtk_text_view_get_buffer(tv);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buf, &end);
  // The mark is named and reused, so repeated calls do not leave one mark behind each time.
  GtkTextMark* mark = gtk_text_buffer_get_mark(buf, "skiff-end");
  if (!mark) {
    mark = gtk_text_buffer_create_mark(buf, "skiff-end", &end, FALSE);
  } else {
    gtk_text_buffer_move_mark(buf, mark, &end);
  }
  // The last arguments align the mark with the bottom edge of the view.
  gtk_text_view_scroll_to_mark(tv, mark, 0.0, TRUE, 0.0, 1.0);
}

double TextView::ScrollPosition() const {
  GtkAdjustment* adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(TextOf(obj_)));
  return adj ? gtk_adjustment_get_value(adj) : 0;
}

// Carriage return makes this the button for Return, and the escape character the one for Escape.
// Other strings have no effect. A later button with the same key takes the place of the earlier
// one.
void Button::SetKey(const std::string& key) {
  Window* win = parent_ ? parent_->window() : nullptr;
  if (key == "\r") internal::SetDefaultButton(win, obj_);
  if (key == "\x1b") internal::SetCancelButton(win, obj_);
}

void Button::SetTitle(const std::string& title) { gtk_button_set_label(GTK_BUTTON(obj_), title.c_str()); }

std::string Button::Title() const {
  const char* t = gtk_button_get_label(GTK_BUTTON(obj_));
  return t ? t : "";
}

void Button::SetEnabled(bool on) { gtk_widget_set_sensitive(obj_, on); }

// Reads the button's own flag, as SetEnabled left it, whereas Click also takes disabled parents
// into account.
bool Button::Enabled() const { return gtk_widget_get_sensitive(obj_); }

void Button::Click() {
  if (gtk_widget_is_sensitive(obj_)) gtk_button_clicked(GTK_BUTTON(obj_));
}

bool CheckBox::Checked() const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(obj_)); }

// Changes the state without running the action. The flag is cleared right after, so the next click
// by the user counts again.
void CheckBox::SetChecked(bool on) {
  g_object_set_data(G_OBJECT(obj_), kQuietKey, GINT_TO_POINTER(1));
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(obj_), on);
  g_object_set_data(G_OBJECT(obj_), kQuietKey, nullptr);
}

void CheckBox::SetEnabled(bool on) { gtk_widget_set_sensitive(obj_, on); }

bool CheckBox::Enabled() const { return gtk_widget_get_sensitive(obj_); }

std::string CheckBox::Title() const {
  const char* t = gtk_button_get_label(GTK_BUTTON(obj_));
  return t ? t : "";
}

// Goes through the button's click, which flips the state and so runs the action through "toggled",
// unlike SetChecked.
void CheckBox::Click() {
  if (gtk_widget_is_sensitive(obj_)) gtk_button_clicked(GTK_BUTTON(obj_));
}

namespace {

// The room a notebook takes around its pages: borders on every side and the row of tabs on top.
Size NotebookChrome() {
  // Measured once from a throwaway notebook with an empty page, so whatever it asks for is its own
  // border and tab row. The result is kept for the process.
  static Size chrome = [] {
    GtkWidget* nb = gtk_notebook_new();
    // The notebook is never put in a container, so its floating reference is taken here and
    // dropped after the destroy below.
    g_object_ref_sink(nb);
    GtkWidget* page = gtk_fixed_new();
    gtk_widget_show(page);
    gtk_notebook_append_page(GTK_NOTEBOOK(nb), page, gtk_label_new("Tab"));
    gtk_widget_show(nb);  // a hidden widget asks for no room at all
    int with_tabs = 0, plain_w = 0;
    gtk_widget_get_preferred_height(nb, &with_tabs, nullptr);
    // The width is measured without tabs, because the tab row's own minimum width would otherwise
    // be counted as border.
    gtk_notebook_set_show_tabs(GTK_NOTEBOOK(nb), FALSE);
    gtk_widget_get_preferred_width(nb, &plain_w, nullptr);
    gtk_widget_destroy(nb);
    g_object_unref(nb);
    return Size{double(plain_w), double(with_tabs)};
  }();
  return chrome;
}

}  // namespace

// Appends a page and returns the view to fill it. The page takes its reference size from
// ContentSize, so widgets can be placed in it before the notebook has been laid out.
View& Tabs::Add(const std::string& label) {
  Size size = ContentSize();
  GtkWidget* box = internal::NewFrameBox(size);
  // GTK does not switch to a page whose child is hidden, so the box is shown before it is added.
  gtk_widget_show(box);
  gtk_notebook_append_page(GTK_NOTEBOOK(obj_), box, gtk_label_new(label.c_str()));
  return internal::AddTabView(parent_->window(), box, size);
}

// Prefers the measured size of the current page. Before that exists it subtracts the notebook's
// chrome from its frame: a frame of 804 by 560 with a chrome of 2 by 40 gives 802 by 520. The
// result does not go below zero.
Size Tabs::ContentSize() const {
  GtkNotebook* nb = GTK_NOTEBOOK(obj_);
  // This is -1 while the notebook has no pages, in which case the estimate is used.
  int cur = gtk_notebook_get_current_page(nb);
  if (cur >= 0) {
    GtkWidget* page = gtk_notebook_get_nth_page(nb, cur);
    if (Box(page) && Box(page)->allocated) return Box(page)->now;
  }
  Rect f = Frame();
  Size chrome = NotebookChrome();
  return {std::max(0.0, f.Width - chrome.Width), std::max(0.0, f.Height - chrome.Height)};
}

void Tabs::Select(int index) { gtk_notebook_set_current_page(GTK_NOTEBOOK(obj_), index); }

int Tabs::Selected() const { return gtk_notebook_get_current_page(GTK_NOTEBOOK(obj_)); }

}  // namespace skiffgate::app::toolkit
