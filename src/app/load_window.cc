// The load window: a list of prefixes or a rule file added to the rules page's tunnel.

#include "app/app_internal.h"
#include "gui/i18n/i18n.h"

namespace skiffgate::app {

using gui::i18n::T;
using toolkit::Rect;

void runLoadWindow(app* a, rulesPage* page, const std::string& title, const std::string& prompt,
                   bool isList, loadFunc load, std::function<std::string(int64_t)> message) {
  if (!page->tab) return;
  // Copied now, as the page may show another tunnel by the time the load ends.
  const std::string tunnel = page->tab->Name;
  const double h = isList ? 250 : 140;
  auto w = std::make_shared<loadWindow>();
  // The window's handlers hold this plain pointer; a shared one would make the holder and its own
  // window keep each other alive.
  loadWindow* hp = w.get();
  a->lastLoad = w;
  w->win = toolkit::Window::New(title, 3, [a, hp] { a->close(hp->win); }, 640, h);
  a->add(w->win, w);
  toolkit::View& v = w->win->Content();
  v.Label(prompt, 0, false, Rect{20, h - 36, 600, 20});
  w->field = v.Field(T("a file, or an https URL"), 0, false, Rect{20, h - 68, 470, 24});
  w->choose = v.Button(T("Choose File…"), 0, [hp, prompt] {
    std::vector<std::string> files = toolkit::OpenFiles(prompt, false);
    // When the panel gives no single file, the text already typed stays.
    if (files.size() == 1) hp->field.SetText(files[0]);
  }, Rect{494, h - 72, 132, 32});
  if (isList) {
    for (size_t i = 0; i < gui::controller::kPresetLists.size(); i++) {
      std::string url = gui::controller::kPresetLists[i];
      // Buttons go down in steps of 28: with h at 250 the first sits at 146 and the second at 118.
      w->presets.push_back(v.Button(url, 0, [hp, url] { hp->field.SetText(url); },
                                    Rect{14, h - 104 - 28 * static_cast<double>(i), 612, 26}));
    }
    w->proxy = v.CheckBox(T("Through the tunnel"), 0, [] {}, Rect{20, 52, 600, 22});
  }
  w->cancel = v.Button(T("Cancel"), 0, [hp] { hp->win->Close(); }, Rect{434, 12, 96, 32});
  w->cancel.SetKey("\x1b");
  // Runs after this window is gone, so it looks the manage window up afresh and reloads the rules
  // only if the same tunnel is still selected.
  auto done = [a, tunnel, message](int64_t n) {
    toolkit::Alert(toolkit::AlertStyle::kInformational, T("Rules"), message(n), {T("OK")});
    if (a->manage && a->manage->selectedName() == tunnel) a->manage->rules->loadTunnel(tunnel);
  };
  w->go = v.Button(T("Load"), 0, [hp, tunnel, load, done] {
    // The check box exists only for a list, so a rule file is loaded as direct.
    std::string action = hp->proxy && hp->proxy.Checked() ? "proxy" : "direct";
    std::string source = hp->field.Text();
    // Closing frees the holder on the next turn: everything needed is copied first.
    auto start = load;
    auto finish = done;
    std::string name = tunnel;
    hp->win->Close();
    start(name, source, action, finish);
  }, Rect{530, 12, 96, 32});
  w->go.SetKey("\r");
  w->win->RunModal();
}

}  // namespace skiffgate::app
