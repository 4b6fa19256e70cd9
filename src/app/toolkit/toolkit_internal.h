#pragma once
// What the layer's files share and its tests look at; not for the app.

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/toolkit/toolkit.h"

namespace skiffgate::app::toolkit::internal {

// The action registry: callbacks of menu items, buttons and check boxes by tag. Tags are handed
// out from 0 upward and never reused, so a stale widget whose tag was forgotten finds nothing.
uint64_t Register(std::function<void()> f);
void Forget(const std::vector<uint64_t>& tags);
// Runs the callback of `tag`, if it is still registered (outside the registry's lock).
void Fire(uint64_t tag);

// True on the thread that called Init (and before Init): debug builds assert it where the
// layer's state is touched.
bool OnMainThread();

// How many idle callbacks Main has scheduled since start (tests check one per drain).
uint64_t MainIdlesScheduled();

// The private per-user directory for the layer's sockets and icon files:
// $XDG_RUNTIME_DIR/skiffgate, else /tmp/skiffgate-<uid>; created 0700, refused when it is not
// a directory of ours closed to others. `sub` names a subdirectory made the same way.
base::Result<std::string> PrivateDir(const std::string& sub = "");
// Names that become file names: 1 to 64 of a-z A-Z 0-9 . _ -, not starting with a dot.
bool SafeName(const std::string& name);

// The key text a table's key handler sees for a key value; empty for a key without one.
std::string KeyText(guint keyval);
// The key value that produces that text (the inverse), 0 when none.
guint KeyvalFor(const std::string& text);

// The GtkMenu of a menu.
GtkWidget* MenuWidget(Menu& menu);

// Puts a widget into a view with its frame and mask.
void Place(View& view, GtkWidget* w, Rect frame, int mask);
// The window's impl records for closing.
void AddWindowTag(Window* win, uint64_t tag);
void SetCancelButton(Window* win, GtkWidget* button);
void SetDefaultButton(Window* win, GtkWidget* button);
void AddTable(Window* win, Table table);
View& AddTabView(Window* win, GtkWidget* page_box, Size ref);

// A container that places its children by frames and autoresizing masks (origin bottom-left).
GtkWidget* NewFrameBox(Size ref);
void FrameBoxSetMin(GtkWidget* box, Size min);
// The box's size now: its allocation once allocated, else its reference size.
Size FrameBoxSize(GtkWidget* box);

}  // namespace skiffgate::app::toolkit::internal
