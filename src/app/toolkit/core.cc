// Start-up, the main loop and its queue, the action registry, the environment's languages and
// the geometry rule of autoresizing masks.

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "app/toolkit/toolkit.h"
#include "app/toolkit/toolkit_internal.h"

namespace skiffgate::app::toolkit {

namespace {

struct Shared {
  std::mutex mu;
  // guarded by mu:
  std::vector<std::function<void()>> queue;
  uint64_t idles = 0;
  uint64_t next_tag = 0;
  std::map<uint64_t, std::function<void()>> actions;
};

Shared& S() {
  static Shared* s = new Shared;  // never destroyed: idle callbacks may outlive static teardown
  return *s;
}

// The thread that called Init: GTK's, and the owner of everything here but Main's queue.
std::atomic<std::thread::id> g_main_thread{};

// Main-thread state.
bool g_running = false;
bool g_quit_early = false;

gboolean DrainMain(gpointer) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(S().mu);
    run.swap(S().queue);
  }
  for (auto& f : run) {
    if (f) f();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- start-up ----------------------------------------------------------------------------

base::Error Init() {
  static base::Error err = [] {
    g_main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) {
      return base::Error::New(
          "no display found: DISPLAY and WAYLAND_DISPLAY name no display that can be opened");
    }
    return base::Error();
  }();
  return err;
}

void Run() {
  assert(internal::OnMainThread());
  if (g_quit_early) {
    g_quit_early = false;
    return;
  }
  g_running = true;
  gtk_main();
  g_running = false;
}

void Quit() {
  if (!g_running || gtk_main_level() == 0) {
    // Run has not started yet: it returns at once when it does.
    g_quit_early = true;
    return;
  }
  gtk_main_quit();
}

void Main(std::function<void()> f) {
  bool first;
  {
    std::lock_guard lock(S().mu);
    first = S().queue.empty();
    S().queue.push_back(std::move(f));
    if (first) S().idles++;
  }
  // g_idle_add attaches to the default main context, which is safe from any thread and wakes
  // the main loop.
  if (first) g_idle_add(DrainMain, nullptr);
}

void UseLightAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  // A theme that is dark by name ("Adwaita-dark", "Yaru-dark") has its light sibling.
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme, nullptr);
  if (theme) {
    std::string name = theme;
    g_free(theme);
    for (const char* suffix : {"-dark", "-Dark", ":dark"}) {
      size_t n = strlen(suffix);
      if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
        name.resize(name.size() - n);
        g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
        break;
      }
    }
  }
}

std::vector<std::string> PreferredLanguages() {
  return PreferredLanguages([](const char* name) { return static_cast<const char*>(getenv(name)); });
}

std::vector<std::string> PreferredLanguages(
    const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> out;
  auto add = [&](std::string v) {
    if (v.empty()) return;
    // The C locale names no language, whatever its encoding ("C.UTF-8").
    std::string base = v.substr(0, v.find('.'));
    if (base == "C" || base == "POSIX") return;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  if (const char* language = getenv("LANGUAGE")) {
    std::string list = language;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      add(list.substr(start, end - start));
      start = end + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = getenv(name)) add(v);
  }
  return out;
}

// ---- geometry ----------------------------------------------------------------------------

Rect Autoresize(Rect frame, int mask, Size from, Size to) {
  auto share = [](double& pos, double& len, bool low, bool sizable, bool high, double delta) {
    int n = int(low) + int(sizable) + int(high);
    if (n == 0) return;
    double part = delta / n;
    if (low) pos += part;
    if (sizable) len = std::max(0.0, len + part);
  };
  share(frame.X, frame.Width, mask & kMinXMargin, mask & kWidthSizable, mask & kMaxXMargin,
        to.Width - from.Width);
  share(frame.Y, frame.Height, mask & kMinYMargin, mask & kHeightSizable, mask & kMaxYMargin,
        to.Height - from.Height);
  return frame;
}

namespace internal {

bool OnMainThread() {
  std::thread::id owner = g_main_thread;
  return owner == std::thread::id() || owner == std::this_thread::get_id();
}

uint64_t MainIdlesScheduled() {
  std::lock_guard lock(S().mu);
  return S().idles;
}

uint64_t Register(std::function<void()> f) {
  std::lock_guard lock(S().mu);
  uint64_t tag = S().next_tag++;
  S().actions[tag] = std::move(f);
  return tag;
}

void Forget(const std::vector<uint64_t>& tags) {
  std::lock_guard lock(S().mu);
  for (uint64_t t : tags) S().actions.erase(t);
}

void Fire(uint64_t tag) {
  std::function<void()> f;
  {
    std::lock_guard lock(S().mu);
    auto it = S().actions.find(tag);
    if (it == S().actions.end()) return;
    f = it->second;
  }
  if (f) f();
}

bool SafeName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

namespace {

// Makes `path` a directory of ours that nobody else may enter; an existing one is accepted only
// when it is a real directory (not a link) owned by us, and is closed to others if it was not.
base::Error EnsurePrivateDir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir " + path, errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("toolkit: {} is not a directory", path);
  if (st.st_uid != geteuid()) return base::Errorf("toolkit: {} belongs to another user", path);
  if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    return base::ErrnoError("chmod " + path, errno);
  }
  return {};
}

}  // namespace

base::Result<std::string> PrivateDir(const std::string& sub) {
  std::string dir;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    dir = std::string(runtime) + "/skiffgate";
  } else {
    dir = "/tmp/skiffgate-" + std::to_string(geteuid());
  }
  RETURN_IF_ERROR(EnsurePrivateDir(dir));
  if (!sub.empty()) {
    if (!SafeName(sub)) return base::Errorf("toolkit: bad directory name {:?}", sub);
    dir += "/" + sub;
    RETURN_IF_ERROR(EnsurePrivateDir(dir));
  }
  return dir;
}

namespace {

struct KeyName {
  guint keyval;
  const char* text;
};

// AppKit's texts for the keys a table handler cares about: control characters for Return,
// keypad Enter, Backspace, Tab and Escape, and the private-use characters of function keys.
constexpr KeyName kKeys[] = {
    {GDK_KEY_Return, "\r"},
    {GDK_KEY_ISO_Enter, "\r"},
    {GDK_KEY_KP_Enter, "\x03"},
    {GDK_KEY_BackSpace, "\x7f"},
    {GDK_KEY_Delete, "\xef\x9c\xa8"},     // U+F728
    {GDK_KEY_KP_Delete, "\xef\x9c\xa8"},  // U+F728
    {GDK_KEY_Tab, "\t"},
    {GDK_KEY_Escape, "\x1b"},
    {GDK_KEY_Up, "\xef\x9c\x80"},         // U+F700
    {GDK_KEY_Down, "\xef\x9c\x81"},       // U+F701
    {GDK_KEY_Left, "\xef\x9c\x82"},       // U+F702
    {GDK_KEY_Right, "\xef\x9c\x83"},      // U+F703
    {GDK_KEY_Home, "\xef\x9c\xa9"},       // U+F729
    {GDK_KEY_End, "\xef\x9c\xab"},        // U+F72B
    {GDK_KEY_Page_Up, "\xef\x9c\xac"},    // U+F72C
    {GDK_KEY_Page_Down, "\xef\x9c\xad"},  // U+F72D
};

}  // namespace

std::string KeyText(guint keyval) {
  for (const auto& k : kKeys) {
    if (k.keyval == keyval) return k.text;
  }
  gunichar c = gdk_keyval_to_unicode(keyval);
  if (c == 0) return "";
  char buf[8];
  int n = g_unichar_to_utf8(c, buf);
  return std::string(buf, n);
}

guint KeyvalFor(const std::string& text) {
  for (const auto& k : kKeys) {
    if (text == k.text) return k.keyval;
  }
  if (text.empty() || !g_utf8_validate(text.data(), text.size(), nullptr)) return 0;
  gunichar c = g_utf8_get_char(text.c_str());
  guint keyval = gdk_unicode_to_keyval(c);
  return keyval;
}

}  // namespace internal

}  // namespace skiffgate::app::toolkit
