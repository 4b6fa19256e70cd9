// The edit window: one tunnel's name, password and configuration text.

#include "app/app_internal.h"
#include "gui/i18n/i18n.h"
#include "gui/importer/importer.h"

namespace skiffgate::app {

using gui::i18n::T;
using toolkit::Rect;

// An empty tunnel name means a new tunnel. The object must already be owned by a shared_ptr, or
// weak_from_this() yields an empty pointer and the close callback does nothing.
void editWindow::build(const std::string& tunnel, const std::string& suggested, const std::string& config,
                       bool hasPassword) {
  oldName = tunnel;
  std::string title = tunnel.empty() ? T("Add a Tunnel") : T("Edit {tunnel}", "tunnel", tunnel);
  std::weak_ptr<editWindow> weak = weak_from_this();
  // The weak pointer does not keep this object alive, while the lock holds it until a->close(win)
  // has returned.
  win = toolkit::Window::New(title, 11, [this, weak] {
    if (auto self = weak.lock()) a->close(win);
  }, 560, 460);
  win->SetMinSize(420, 340);
  toolkit::View& v = win->Content();
  v.Label(T("Name:"), 8, false, Rect{20, 420, 80, 22});
  name = v.Field(T("1 to 15 of a-z A-Z 0-9 _ = + . -"), 10, false, Rect{110, 418, 430, 24});
  name.SetText(suggested);
  v.Label(T("Password:"), 8, false, Rect{20, 386, 80, 22});
  password = v.Field(hasPassword ? T("stored; leave empty to keep it") : T("the client's password"), 10,
                     true, Rect{110, 384, 430, 24});
  // The label exists before the text that reports into it.
  problem = v.Label("", 34, true, Rect{20, 56, 520, 34});
  problem.SetColor("systemRedColor");
  // The view covers y 96 to 372 (96 + 276), between the problem label, which ends at 90, and the
  // password field, which starts at 384.
  text = v.TextView(18, true, [this] { check(); }, Rect{20, 96, 520, 276});
  text.SetText(config);
  v.Button(T("Add CA Certificate…"), 36, [this] { addCA(); }, Rect{14, 14, 190, 32});
  cancel = v.Button(T("Cancel"), 33, [this] { win->Close(); }, Rect{354, 14, 96, 32});
  cancel.SetKey("\x1b");
  saveButton = v.Button(T("Save"), 33, [this] { save(); }, Rect{450, 14, 96, 32});
  saveButton.SetKey("\r");
  check();
}

// Only reports: a text with an error does not disable the Save button.
void editWindow::check() {
  auto checked = gui::importer::Check(text.Text());
  problem.SetText(checked.ok() ? "" : checked.error().text());
}

// The text is replaced only after both reading and merging succeed, so a failure leaves the user's
// edits as they were.
void editWindow::addCA() {
  std::vector<std::string> files = toolkit::OpenFiles(T("Choose a CA certificate (PEM or DER)"), false);
  if (files.size() != 1) return;
  const std::string title = T("Add a CA certificate");
  auto certs = gui::importer::ReadCAFile(files[0]);
  if (!certs.ok()) return warn(title, certs.error().text());
  auto added = gui::importer::AddCA(text.Text(), *certs);
  if (!added.ok()) return warn(title, added.error().text());
  text.SetText(*added);
  check();
}

// On failure the window stays open with what was typed. If renaming "a" to "b" returned "b"
// without ok, the next press passes "b" as the old name.
void editWindow::save() {
  auto [now, ok] = a->c->Save(oldName, name.Text(), text.Text(), password.Text());
  // A rename that went through before the store failed is not to be made again.
  oldName = now;
  if (ok) win->Close();
}

}  // namespace skiffgate::app
