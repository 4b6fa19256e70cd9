// Tables: a GtkTreeView over a GtkListStore of texts, refreshed in place from the app's data
// callbacks, inside a scrolled window, with a hint laid over it while it has no rows.

#include <gtk/gtk.h>

#include <algorithm>
#include <map>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

namespace skiffgate::app::toolkit {

// Shows rows of text that the app supplies through callbacks, and sends clicks, edits, picks and
// keys back to it as row and column numbers. Reload pulls the count and the cell texts into the
// list store, and the GTK signal handlers push events the other way. All of them share one record
// per table, held by the view and by the Table handles. Programmatic selection changes raise a
// quiet counter and are reported once afterwards, if the selected rows differ. After Forget the
// widget may still emit signals, but the app's callbacks are no longer reached.
struct Table::Impl : std::enable_shared_from_this<Table::Impl> {
  GtkWidget* overlay = nullptr;
  GtkWidget* view = nullptr;
  GtkListStore* store = nullptr;  // owned by the view
  GtkWidget* hint = nullptr;
  // Borrowed from the view. The index is the column number used everywhere here: in the store, in
  // the callbacks and in the maps below.
  std::vector<GtkTreeViewColumn*> columns;
  TableData data;
  // Keyed by column. A key that is present also tells SetEditable that the column's signals are
  // already connected.
  std::map<int, std::function<void(int, const std::string&)>> on_edit;
  // The pop-up texts by column. ShownText matches cells against them and Pick checks its index
  // against their number.
  std::map<int, std::vector<std::string>> choices;
  std::map<int, std::function<void(int, int)>> on_pick;
  std::function<void()> on_end;
  std::function<void(Menu&, int)> build_menu;
  std::function<bool(const std::string&)> on_key;
  std::string hint_text;
  std::unique_ptr<Menu> context;
  // -1 while no cell is being edited; pop-up edits count as well as text edits.
  int edited_row = -1;
  GtkCellEditable* editable = nullptr;  // referenced while an edit is open
  // A counter and not a flag, so quiet sections may nest; SelectionChanged reports only at zero.
  int quiet = 0;                        // inside our own changes of the selection
  // Kept in ascending order, as SelectedOf returns it, so a plain comparison detects a change.
  std::vector<int> last_selection;
  bool forgotten = false;
};

namespace {

using TableImpl = Table::Impl;

constexpr char kTableKey[] = "skiff-table";
constexpr char kColumnKey[] = "skiff-column";

// Only a top-level path names a row: "3" gives 3, while "3:0" or text that is no path gives -1.
int RowOf(const char* path_string) {
  GtkTreePath* path = gtk_tree_path_new_from_string(path_string);
  int row = -1;
  if (path && gtk_tree_path_get_depth(path) == 1) row = gtk_tree_path_get_indices(path)[0];
  if (path) gtk_tree_path_free(path);
  return row;
}

// The column number is packed into the pointer value itself, so there is nothing to free. A
// renderer without the key would read as column 0, so each new renderer must be given it.
int ColumnOf(GtkCellRenderer* r) { return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(r), kColumnKey)); }

std::vector<int> SelectedOf(TableImpl* t) {
  std::vector<int> rows;
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(t->view));
  GList* paths = gtk_tree_selection_get_selected_rows(sel, nullptr);
  for (GList* l = paths; l; l = l->next) {
    rows.push_back(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(l->data))[0]);
  }
  g_list_free_full(paths, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Reports a selection that really changed (GTK also signals changes that change nothing).
void CheckSelection(TableImpl* t) {
  // Compares row numbers, not contents: if row 2 stays selected while its text changes, nothing is
  // reported.
  std::vector<int> rows = SelectedOf(t);
  if (rows == t->last_selection) return;
  // Stored before the callback runs, so a callback that reloads or selects the same rows again
  // causes no second report.
  t->last_selection = rows;
  if (!t->forgotten && t->data.onSelect) {
    // Called through a copy, because the callback may call Forget, which would destroy the
    // function while it is still running. The other callbacks below are copied for the same
    // reason.
    auto f = t->data.onSelect;
    f();
  }
}

void SelectionChanged(GtkTreeSelection*, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  if (t->quiet == 0) CheckSelection(t);
}

// Counts the rows in the store, which can differ from the app's own count until the next Reload.
int RowCount(TableImpl* t) {
  return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(t->store), nullptr);
}

void UpdateHint(TableImpl* t) {
  // Asks the app's count and not the store, so a missing count callback, zero or a negative number
  // all mean empty.
  bool empty = t->forgotten || !t->data.count || t->data.count() < 1;
  gtk_label_set_text(GTK_LABEL(t->hint), t->hint_text.c_str());
  gtk_widget_set_visible(t->hint, !t->hint_text.empty() && empty);
}

// The end of an edit reaches the app after the table has finished its own handling.
void QueueEditEnded(TableImpl* t) {
  // The queued call must not keep the record alive or rely on it: if the table is gone or
  // forgotten by the time it runs, nothing happens.
  std::weak_ptr<TableImpl> weak = t->weak_from_this();
  Main([weak] {
    auto t = weak.lock();
    if (!t || t->forgotten || !t->on_end) return;
    auto f = t->on_end;
    f();
  });
}

// Can be called with no edit open, so several handlers may close the same edit without dropping
// the reference twice.
void EndEdit(TableImpl* t) {
  t->edited_row = -1;
  if (t->editable) {
    g_object_unref(t->editable);
    t->editable = nullptr;
  }
}

void EditingStarted(GtkCellRenderer*, GtkCellEditable* editable, gchar* path, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  // Releases the cell editor of an earlier edit that is still recorded, whose reference would
  // otherwise be lost when the pointer is overwritten.
  EndEdit(t);
  t->edited_row = RowOf(path);
  t->editable = GTK_CELL_EDITABLE(g_object_ref(editable));
}

void TextEdited(GtkCellRenderer* r, gchar* path, gchar* text, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  // Closed before the app is told, so the callback sees EditedRow() as -1, and an edit it opens
  // itself is not wiped out afterwards.
  EndEdit(t);
  int column = ColumnOf(r);
  int row = RowOf(path);
  if (!t->forgotten && row >= 0) {
    auto it = t->on_edit.find(column);
    if (it != t->on_edit.end() && it->second) {
      auto f = it->second;
      f(row, text ? text : "");
    }
  }
  QueueEditEnded(t);
}

void TextEditCanceled(GtkCellRenderer*, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  EndEdit(t);
  QueueEditEnded(t);
}

// The choice has already gone to the app through ComboChanged, so this only closes the record.
// Pop-up edits do not queue the edit-ended callback.
void ComboEdited(GtkCellRenderer*, gchar*, gchar*, gpointer data) { EndEdit(static_cast<TableImpl*>(data)); }

void ComboEditCanceled(GtkCellRenderer*, gpointer data) { EndEdit(static_cast<TableImpl*>(data)); }

// Two models are involved: path is the row in the table, while iter points into the renderer's own
// list of choices. The position of iter there is the index the app gets.
void ComboChanged(GtkCellRendererCombo* r, gchar* path, GtkTreeIter* iter, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  int column = ColumnOf(GTK_CELL_RENDERER(r));
  int row = RowOf(path);
  GtkTreeModel* model = nullptr;
  // g_object_get hands over a new reference, which is released below.
  g_object_get(r, "model", &model, nullptr);
  int index = -1;
  if (model) {
    GtkTreePath* p = gtk_tree_model_get_path(model, iter);
    if (p) index = gtk_tree_path_get_indices(p)[0];
    gtk_tree_path_free(p);
    g_object_unref(model);
  }
  if (t->forgotten || row < 0 || index < 0) return;
  auto it = t->on_pick.find(column);
  if (it != t->on_pick.end() && it->second) {
    auto f = it->second;
    f(row, index);
  }
}

// Fills the menu afresh for one row, or for -1 when the click hit no row. The table owns the menu
// and reuses it, so a later call changes what an earlier result points to. Returns nullptr when no
// builder is set or the table is forgotten.
Menu* BuildContextMenu(TableImpl* t, int row) {
  if (t->forgotten || !t->build_menu) return nullptr;
  if (!t->context) {
    t->context = std::make_unique<Menu>();
    GtkWidget* menu = internal::MenuWidget(*t->context);
    gtk_menu_attach_to_widget(GTK_MENU(menu), t->view, nullptr);
    // Lets ButtonPressed find the GTK menu that belongs to the Menu object.
    g_object_set_data(G_OBJECT(t->view), "skiff-context-menu", menu);
  }
  // Without this, the entries built for the previous row would still be there.
  t->context->Clear();
  auto f = t->build_menu;
  f(*t->context, row);
  return t->context.get();
}

void RunDouble(TableImpl* t, int row) {
  if (t->forgotten || row < 0 || !t->data.onDouble) return;
  auto f = t->data.onDouble;
  f(row);
}

// Takes coordinates of the view's bin window, the one that holds the rows, and gives -1 for the
// empty space around them.
int RowAt(TableImpl* t, double x, double y) {
  GtkTreePath* path = nullptr;
  if (!gtk_tree_view_get_path_at_pos(GTK_TREE_VIEW(t->view), int(x), int(y), &path, nullptr,
                                     nullptr, nullptr)) {
    return -1;
  }
  int row = gtk_tree_path_get_indices(path)[0];
  gtk_tree_path_free(path);
  return row;
}

gboolean ButtonPressed(GtkWidget* view, GdkEventButton* ev, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  // Other windows of the view, such as the column headers, have their own coordinates, which RowAt
  // would misread as a place among the rows.
  if (ev->window != gtk_tree_view_get_bin_window(GTK_TREE_VIEW(view))) return FALSE;
  if (ev->type == GDK_2BUTTON_PRESS && ev->button == GDK_BUTTON_PRIMARY) {
    int row = RowAt(t, ev->x, ev->y);
    if (row >= 0) RunDouble(t, row);
    // FALSE lets GTK go on with its own handling of the click.
    return FALSE;
  }
  if (ev->type == GDK_BUTTON_PRESS && ev->button == GDK_BUTTON_SECONDARY) {
    // The click names the row the menu acts on; the selection stays as it is.
    Menu* menu = BuildContextMenu(t, RowAt(t, ev->x, ev->y));
    auto* gmenu = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(view), "skiff-context-menu"));
    if (menu && gmenu && !menu->Dump().empty()) {
      gtk_menu_popup_at_pointer(GTK_MENU(gmenu), reinterpret_cast<GdkEvent*>(ev));
    }
    // Stops GTK's own handler, which would select the clicked row; this holds even when there was
    // no menu to pop up.
    return TRUE;
  }
  return FALSE;
}

gboolean KeyPressed(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* t = static_cast<TableImpl*>(data);
  if (t->forgotten || !t->on_key) return FALSE;
  std::string text = internal::KeyText(ev->keyval);
  if (text.empty()) return FALSE;
  auto f = t->on_key;
  // True from the app ends the handling of the key; false leaves it to the tree view, for instance
  // to move the cursor.
  return f(text) ? TRUE : FALSE;
}

GtkTreePath* PathOf(int row) { return gtk_tree_path_new_from_indices(row, -1); }

bool Shown(TableImpl* t) { return gtk_widget_get_mapped(t->view); }

// Changes only what is displayed, not the app's data. With the choices "Low" and "High", the text
// "High" stays as it is, while "Other" or an empty text is shown as "Low".
std::string ShownText(TableImpl* t, int column, std::string text) {
  auto it = t->choices.find(column);
  if (it == t->choices.end() || it->second.empty()) return text;
  // A pop-up shows one of its choices; a text that is none of them shows the first.
  for (const auto& c : it->second) {
    if (c == text) return text;
  }
  return it->second[0];
}

}  // namespace

toolkit::Table View::Table(int mask, const std::vector<std::string>& titles,
                           const std::vector<double>& widths, TableData data, Rect frame) {
  auto impl = std::make_shared<TableImpl>();
  TableImpl* t = impl.get();
  t->data = std::move(data);
  int n = int(titles.size());
  // A list store needs at least one column, so a table without titles still gets one.
  std::vector<GType> types(std::max(n, 1), G_TYPE_STRING);
  t->store = gtk_list_store_newv(std::max(n, 1), types.data());
  t->view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(t->store));
  // The view took its own reference, so dropping this one leaves the view as the owner.
  g_object_unref(t->store);
  GtkTreeView* tv = GTK_TREE_VIEW(t->view);
  gtk_tree_view_set_enable_search(tv, FALSE);
  gtk_tree_view_set_headers_clickable(tv, FALSE);
  for (int c = 0; c < n; c++) {
    GtkCellRenderer* r = gtk_cell_renderer_text_new();
    g_object_set_data(G_OBJECT(r), kColumnKey, GINT_TO_POINTER(c));
    GtkTreeViewColumn* col = gtk_tree_view_column_new_with_attributes(titles[c].c_str(), r, "text", c, nullptr);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    // Columns beyond the end of widths get no fixed width here.
    if (c < int(widths.size())) gtk_tree_view_column_set_fixed_width(col, int(widths[c]));
    gtk_tree_view_column_set_resizable(col, TRUE);
    // Only the last column takes up the space left over.
    gtk_tree_view_column_set_expand(col, c == n - 1);
    gtk_tree_view_append_column(tv, col);
    t->columns.push_back(col);
  }
  GtkTreeSelection* sel = gtk_tree_view_get_selection(tv);
  gtk_tree_selection_set_mode(sel, GTK_SELECTION_SINGLE);
  g_signal_connect(sel, "changed", G_CALLBACK(SelectionChanged), t);
  g_signal_connect(t->view, "button-press-event", G_CALLBACK(ButtonPressed), t);
  g_signal_connect(t->view, "key-press-event", G_CALLBACK(KeyPressed), t);
  // The view holds the record its signal handlers use.
  g_object_set_data_full(G_OBJECT(t->view), kTableKey, new std::shared_ptr<TableImpl>(impl),
                         [](gpointer p) { delete static_cast<std::shared_ptr<TableImpl>*>(p); });

  GtkWidget* sw = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sw), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(sw), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(sw), t->view);
  gtk_widget_show(t->view);
  gtk_widget_show(sw);

  t->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(t->overlay), sw);
  t->hint = gtk_label_new("");
  gtk_style_context_add_class(gtk_widget_get_style_context(t->hint), "dim-label");
  gtk_label_set_line_wrap(GTK_LABEL(t->hint), TRUE);
  gtk_label_set_justify(GTK_LABEL(t->hint), GTK_JUSTIFY_CENTER);
  gtk_widget_set_halign(t->hint, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(t->hint, GTK_ALIGN_CENTER);
  // Keeps a gtk_widget_show_all on a parent from revealing the hint; UpdateHint alone decides
  // whether it is visible.
  gtk_widget_set_no_show_all(t->hint, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(t->overlay), t->hint);
  // Clicks go through the hint to the table (its context menu adds the first row).
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(t->overlay), t->hint, TRUE);

  internal::Place(*this, t->overlay, frame, mask);
  toolkit::Table out;
  out.obj_ = t->overlay;
  out.parent_ = this;
  out.impl_ = impl;
  internal::AddTable(win_, out);
  // The count and cell callbacks already run here, before the caller has received the table.
  out.Reload();
  return out;
}

void Table::SetEditable(int column, std::function<void(int, const std::string&)> onEdit) {
  if (column < 0 || column >= int(impl_->columns.size())) return;
  TableImpl* t = impl_.get();
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(t->columns[column]));
  for (GList* l = cells; l; l = l->next) {
    auto* r = GTK_CELL_RENDERER(l->data);
    // Connects the signals once per column. A second call for the same column only replaces the
    // callback, as a second connection would report every edit twice. The key is added after the
    // loop, so all renderers of the column are connected the first time.
    if (!t->on_edit.count(column)) {
      g_signal_connect(r, "editing-started", G_CALLBACK(EditingStarted), t);
      g_signal_connect(r, "edited", G_CALLBACK(TextEdited), t);
      g_signal_connect(r, "editing-canceled", G_CALLBACK(TextEditCanceled), t);
    }
    g_object_set(r, "editable", TRUE, nullptr);
  }
  g_list_free(cells);
  t->on_edit[column] = std::move(onEdit);
}

void Table::SetEditEnded(std::function<void()> onEnd) { impl_->on_end = std::move(onEnd); }

// Replaces the column's text renderer with a combo renderer that reads the same store column. A
// column out of range is ignored.
void Table::SetPopUp(int column, std::vector<std::string> choices,
                     std::function<void(int row, int index)> onPick) {
  if (column < 0 || column >= int(impl_->columns.size())) return;
  TableImpl* t = impl_.get();
  GtkListStore* model = gtk_list_store_new(1, G_TYPE_STRING);
  for (const auto& c : choices) gtk_list_store_insert_with_values(model, nullptr, -1, 0, c.c_str(), -1);
  GtkCellRenderer* r = gtk_cell_renderer_combo_new();
  g_object_set(r, "model", model, "text-column", 0, "has-entry", FALSE, "editable", TRUE, nullptr);
  g_object_unref(model);
  g_object_set_data(G_OBJECT(r), kColumnKey, GINT_TO_POINTER(column));
  g_signal_connect(r, "changed", G_CALLBACK(ComboChanged), t);
  g_signal_connect(r, "editing-started", G_CALLBACK(EditingStarted), t);
  g_signal_connect(r, "edited", G_CALLBACK(ComboEdited), t);
  g_signal_connect(r, "editing-canceled", G_CALLBACK(ComboEditCanceled), t);
  GtkTreeViewColumn* col = t->columns[column];
  // Removes the previous renderer; otherwise both would draw the text side by side.
  gtk_tree_view_column_clear(col);
  gtk_tree_view_column_pack_start(col, r, TRUE);
  gtk_tree_view_column_add_attribute(col, r, "text", column);
  // Must be set before the Reload below, which runs the texts already in the store through
  // ShownText against these choices.
  t->choices[column] = std::move(choices);
  t->on_pick[column] = std::move(onPick);
  Reload();
}

void Table::SetMultipleSelection(bool on) {
  gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(impl_->view)),
                              on ? GTK_SELECTION_MULTIPLE : GTK_SELECTION_SINGLE);
}

void Table::SetMenu(std::function<void(Menu&, int)> build) { impl_->build_menu = std::move(build); }

void Table::SetKeyHandler(std::function<bool(const std::string&)> onKey) {
  impl_->on_key = std::move(onKey);
}

void Table::SetHint(const std::string& text) {
  impl_->hint_text = text;
  UpdateHint(impl_.get());
}

bool Table::HintShown() const { return gtk_widget_get_visible(impl_->hint); }

// Updates rows by position instead of refilling the store, which keeps the selection and scroll
// position. With 5 rows stored and 3 wanted, rows 0 to 2 are compared and rows 4 and 3 removed;
// with 2 stored and 4 wanted, rows 2 and 3 are appended. A forgotten table keeps its last texts.
void Table::Reload() {
  TableImpl* t = impl_.get();
  if (t->forgotten) return;
  int n = t->data.count ? std::max(0, t->data.count()) : 0;
  int cols = int(t->columns.size());
  int have = RowCount(t);
  // Removing a selected row makes GTK signal a change while the store is half updated; the report
  // waits for CheckSelection at the end.
  t->quiet++;
  for (int r = 0; r < n; r++) {
    GtkTreeIter it;
    if (r < have) {
      gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(t->store), &it, nullptr, r);
    } else {
      gtk_list_store_append(t->store, &it);
    }
    for (int c = 0; c < cols; c++) {
      std::string text = ShownText(t, c, t->data.cell ? t->data.cell(r, c) : "");
      if (r < have) {
        gchar* old = nullptr;
        gtk_tree_model_get(GTK_TREE_MODEL(t->store), &it, c, &old, -1);
        // An unchanged cell is not written, which spares the view a row-changed signal and a
        // redraw.
        bool same = old && text == old;
        g_free(old);
        if (same) continue;
      }
      gtk_list_store_set(t->store, &it, c, text.c_str(), -1);
    }
  }
  // Runs from the end, so a removal does not shift the rows still to be removed.
  for (int r = have - 1; r >= n; r--) {
    GtkTreeIter it;
    if (gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(t->store), &it, nullptr, r)) {
      gtk_list_store_remove(t->store, &it);
    }
  }
  t->quiet--;
  UpdateHint(t);
  CheckSelection(t);
}

// With several rows selected this is the topmost one, because SelectedOf sorts them.
int Table::Selected() const {
  auto rows = SelectedOf(impl_.get());
  return rows.empty() ? -1 : rows[0];
}

std::vector<int> Table::SelectedRows() const { return SelectedOf(impl_.get()); }

bool Table::IsSelected(int row) const {
  if (row < 0 || row >= RowCount(impl_.get())) return false;
  GtkTreePath* p = PathOf(row);
  bool on = gtk_tree_selection_path_is_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(impl_->view)), p);
  gtk_tree_path_free(p);
  return on;
}

void Table::Select(int row) {
  if (row < 0) {
    SelectRows({});
  } else {
    SelectRows({row});
  }
}

// Replaces the whole selection and skips rows that do not exist. In single mode each selected row
// displaces the one before, so the last valid one remains. The app hears of it at most once, and
// not at all if the result equals the old selection.
void Table::SelectRows(const std::vector<int>& rows) {
  TableImpl* t = impl_.get();
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(t->view));
  int n = RowCount(t);
  t->quiet++;
  gtk_tree_selection_unselect_all(sel);
  for (int r : rows) {
    if (r < 0 || r >= n) continue;
    GtkTreePath* p = PathOf(r);
    gtk_tree_selection_select_path(sel, p);
    gtk_tree_path_free(p);
  }
  t->quiet--;
  CheckSelection(t);
}

// Opens the cell editor as a user would. EditingStarted runs inside gtk_tree_view_set_cursor, so a
// caller can look at editable as soon as this returns; it stays null if no editor came up.
void Table::Edit(int row, int column) {
  TableImpl* t = impl_.get();
  if (row < 0 || row >= RowCount(t) || column < 0 || column >= int(t->columns.size())) return;
  Select(row);
  GtkTreeView* tv = GTK_TREE_VIEW(t->view);
  GtkTreePath* p = PathOf(row);
  if (gtk_widget_get_realized(t->view)) gtk_tree_view_scroll_to_cell(tv, p, t->columns[column], FALSE, 0, 0);
  // Done before the editor opens, since taking the focus afterwards would pull it away from the
  // editor.
  gtk_widget_grab_focus(t->view);
  t->quiet++;
  gtk_tree_view_set_cursor(tv, p, t->columns[column], TRUE);
  t->quiet--;
  gtk_tree_path_free(p);
  CheckSelection(t);
}

int Table::EditedRow() const { return impl_->edited_row; }

// Cuts the table off from the app while its widgets live on. Dropping the callbacks also releases
// whatever they captured, and the flag stops handlers and queued calls that come later.
void Table::Forget() {
  TableImpl* t = impl_.get();
  t->forgotten = true;
  t->data = {};
  t->on_edit.clear();
  t->on_pick.clear();
  t->on_end = nullptr;
  t->build_menu = nullptr;
  t->on_key = nullptr;
}

// Sends a made-up key event through the widget, so it takes the same path as a real key,
// KeyPressed first. Returns whether something handled it, and false for an unknown key name.
bool Table::PressKey(const std::string& key) {
  TableImpl* t = impl_.get();
  guint keyval = internal::KeyvalFor(key);
  if (keyval == 0) return false;
  // The event needs a window, which the view has only once it is realized.
  gtk_widget_realize(t->view);
  GdkWindow* window = gtk_widget_get_window(t->view);
  if (!window) return false;
  GdkDisplay* display = gtk_widget_get_display(t->view);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free releases the window, so the event must own a reference.
  ev->key.window = GDK_WINDOW(g_object_ref(window));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = keyval;
  GdkKeymapKey* keys = nullptr;
  gint nkeys = 0;
  // GTK's key bindings look at the hardware keycode and group as well as the keyval, so the first
  // matching key of the current keymap is filled in.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &nkeys) &&
      nkeys > 0) {
    ev->key.hardware_keycode = guint16(keys[0].keycode);
    ev->key.group = guint8(keys[0].group);
  }
  g_free(keys);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
  }
  bool handled = gtk_widget_event(t->view, ev);
  gdk_event_free(ev);
  return handled;
}

void Table::DoubleClick(int row) {
  TableImpl* t = impl_.get();
  if (row < 0 || row >= RowCount(t)) return;
  if (!Shown(t)) {
    RunDouble(t, row);  // not on screen: no place to click, the same outcome
    return;
  }
  GtkTreeView* tv = GTK_TREE_VIEW(t->view);
  GtkTreePath* p = PathOf(row);
  GdkRectangle area;
  gtk_tree_view_get_background_area(tv, p, t->columns.empty() ? nullptr : t->columns[0], &area);
  gtk_tree_path_free(p);
  GdkEvent* ev = gdk_event_new(GDK_2BUTTON_PRESS);
  // The bin window is the one ButtonPressed accepts, and the cell area above is measured in its
  // coordinates.
  ev->button.window = GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(tv)));
  ev->button.send_event = TRUE;
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.button = GDK_BUTTON_PRIMARY;
  // Aims at the middle of the first cell: an area at y 48 with height 24 gives 60, which RowAt
  // turns back into the same row.
  ev->button.x = area.x + area.width / 2.0;
  ev->button.y = area.y + area.height / 2.0;
  GdkDisplay* display = gtk_widget_get_display(t->view);
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
  }
  gtk_widget_event(t->view, ev);
  gdk_event_free(ev);
}

// Works on an open text edit only; with no edit, or with a pop-up open, it does nothing.
void Table::CommitEdit(const std::string& text) {
  TableImpl* t = impl_.get();
  if (!t->editable || !GTK_IS_ENTRY(t->editable)) return;
  // TextEdited runs during the activation and drops the table's reference, so this one keeps the
  // entry alive until the end.
  GtkWidget* entry = GTK_WIDGET(g_object_ref(t->editable));
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_widget_activate(entry);  // Return: the entry ends the edit and leaves the cell
  g_object_unref(entry);
}

void Table::CancelEdit() {
  TableImpl* t = impl_.get();
  if (!t->editable) return;
  auto* e = GTK_CELL_EDITABLE(g_object_ref(t->editable));
  // What Escape does in a cell.
  g_object_set(e, "editing-canceled", TRUE, nullptr);
  gtk_cell_editable_editing_done(e);
  gtk_cell_editable_remove_widget(e);
  g_object_unref(e);
}

// Chooses a pop-up entry as the user would. On screen, setting the combo box raises the renderer's
// "changed" signal, and ComboChanged calls the app; this way also selects the row. The direct way
// below leaves the selection alone.
void Table::Pick(int row, int column, int index) {
  TableImpl* t = impl_.get();
  auto it = t->choices.find(column);
  if (it == t->choices.end() || index < 0 || index >= int(it->second.size())) return;
  if (row < 0 || row >= RowCount(t)) return;
  if (Shown(t)) {
    Edit(row, column);
    if (t->editable && GTK_IS_COMBO_BOX(t->editable)) {
      auto* e = GTK_CELL_EDITABLE(g_object_ref(t->editable));
      gtk_combo_box_set_active(GTK_COMBO_BOX(e), index);
      gtk_cell_editable_editing_done(e);
      gtk_cell_editable_remove_widget(e);
      g_object_unref(e);
      return;
    }
  }
  // Not on screen (or no pop-up came up): the choice reaches the app the same way.
  auto pick = t->on_pick.find(column);
  if (!t->forgotten && pick != t->on_pick.end() && pick->second) {
    auto f = pick->second;
    f(row, index);
  }
}

Menu* Table::ContextMenu(int row) { return BuildContextMenu(impl_.get(), row); }

// Reads the text as displayed since the last Reload, after ShownText, not the app's current data.
// A cell outside the table gives an empty text.
std::string Table::CellText(int row, int column) const {
  TableImpl* t = impl_.get();
  if (row < 0 || row >= RowCount(t) || column < 0 || column >= int(t->columns.size())) return "";
  GtkTreeIter it;
  gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(t->store), &it, nullptr, row);
  gchar* text = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(t->store), &it, column, &text, -1);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace skiffgate::app::toolkit
