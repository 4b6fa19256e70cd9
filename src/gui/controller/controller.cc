/*
 * Turns user actions into model calls, run either at once on the main thread or through Do, which
 * hands them to spawn and brings a failure back as an alert. Questions to the user, such as a
 * confirmation or a save path, come before the task starts, so a cancelled action sends no
 * request. Background closures hold their own shared pointers to the model or the UI; the one for
 * an export also uses the controller itself, which stays alive because the destructor joins its
 * threads. Rule lists go through load and the same Do, while RulesTab converts between page rows
 * and rule text without asking the daemon.
 */
#include "gui/controller/controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"
#include "conf/conf.h"
#include "gui/i18n/i18n.h"
#include "gui/importer/importer.h"
#include "rules/rules.h"

namespace skiffgate::gui::controller {

using base::Error;
using i18n::T;
using model::Message;

namespace {

// Takes any char value, including the negative ones that UTF-8 bytes can have, which std::isspace
// does not accept.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so the result must not outlive it. Text of blanks alone
// gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Puts line breaks between the lines but none at the end: "a" and "b" give "a\nb", and an empty
// list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Reads a local list for the daemon, as the user running the app. Only a regular file is read
// (a FIFO would block, a device never end), and no more than a request line can carry.
base::Result<std::string> readList(const std::string& path) {
  // O_NONBLOCK matters already here: opening a FIFO for reading would otherwise wait for a writer
  // before the file type can be checked.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::ErrnoError("open " + path, errno);
  struct stat st;
  // Examines the opened descriptor, not the path, so the file that is checked is the one that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: not a regular file", path);
  // One byte more than the limit, so that a file of 1048577 bytes or more fills the buffer and is
  // told apart from one of exactly 1048576.
  std::string text(kMaxListFile + 1, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so this repeats until the end of the file or a full
  // buffer.
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxListFile) return base::Errorf("{}: the file is larger than {} bytes", path, kMaxListFile);
  text.resize(got);
  return text;
}

}  // namespace

// ---- RulesTab ----------------------------------------------------------------------------------

base::Result<std::string> RulesTab::Text() const {
  std::vector<rules::Rule> out;
  for (const RuleRow& row : Rows) {
    std::string_view prefix = trim(row.Prefix);
    // A blank row is skipped before its action is parsed, so an unfinished row cannot make the
    // whole text fail.
    if (prefix.empty()) continue;
    ASSIGN_OR_RETURN(base::Prefix p, rules::ParsePrefix(prefix));
    ASSIGN_OR_RETURN(rules::Action a, rules::ParseAction(row.Action));
    out.push_back(rules::Rule{p, false, a, 0});
  }
  ASSIGN_OR_RETURN(rules::Action fallback, rules::ParseAction(Fallback));
  // The fallback goes last and is present even without rows: an empty tab with the default
  // fallback gives "all, proxy\n".
  out.push_back(rules::Rule{base::Prefix(), true, fallback, 0});
  return rules::Format(out);
}

Error RulesTab::SetPrefix(int index, std::string_view text) {
  // The message counts rows from 1, so index 3 in a tab of two rows gives "no rule 4".
  if (index < 0 || static_cast<size_t>(index) >= Rows.size()) return base::Errorf("no rule {}", index + 1);
  // Parsing comes before the assignment, which is what leaves the row as it was when the text is
  // bad.
  ASSIGN_OR_RETURN(base::Prefix p, rules::ParsePrefix(trim(text)));
  Rows[static_cast<size_t>(index)].Prefix = p.String();
  return Error();
}

int RulesTab::Insert(int after) {
  // Computed in 64 bits so that the largest int plus one does not overflow. With two rows, -5
  // becomes -4 and is clamped to 0, 0 becomes 1, and 99 becomes 100 and is clamped to 2.
  int64_t at = static_cast<int64_t>(after) + 1;
  if (at < 0) at = 0;
  if (at > static_cast<int64_t>(Rows.size())) at = static_cast<int64_t>(Rows.size());
  Rows.insert(Rows.begin() + at, RuleRow{"", "direct"});
  return static_cast<int>(at);
}

void RulesTab::DropEmpty() {
  // Uses the same blank test as Text, so dropping these rows does not change the rule text.
  std::erase_if(Rows, [](const RuleRow& r) { return trim(r.Prefix).empty(); });
}

// ---- Controller --------------------------------------------------------------------------------

Controller::~Controller() {
  // The list is moved out under the lock and joined without it. Each thread must be joined,
  // because destroying a joinable std::thread ends the process.
  std::list<task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (task& t : tasks) t.thread.join();
}

// Starts fn on its own thread and first collects the threads that have finished, so that the list
// does not grow with every action.
void Controller::spawn(std::function<void()> fn) {
  std::list<task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping on from there
    // would leave tasks_.
    auto next = std::next(it);
    if (it->done->IsSet()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  // Shared by the list entry and the thread, so either one may let go of it first.
  auto done = std::make_shared<base::Event>();
  tasks_.push_back(task{done, std::thread([fn = std::move(fn), done] {
                          fn();
                          done->Set();
                        })});
  for (task& t : finished) t.thread.join();  // already past their work
}

std::function<void()> Controller::Handler(const view::Entry& entry) {
  // The handlers capture a copy of the name, since they may run after the entry is gone.
  const std::string name = entry.Tunnel;
  switch (entry.Action) {
    case view::ActionToggle: return [this, name] { Toggle(name); };
    case view::ActionDisconnect: return [this, name] { Disconnect(name); };
    case view::ActionEdit: return [this, name] { EditTunnel(name); };
    case view::ActionExport: return [this, name] { Export(name); };
    case view::ActionDelete: return [this, name] { Delete(name); };
    case view::ActionAutoconnect: {
      // The wanted state is fixed when the handler is made, from the tick the user sees: a ticked
      // entry turns autoconnect off.
      bool on = !entry.Checked;
      return [this, name, on] { SetAutoconnect(name, on); };
    }
    case view::ActionAdd: return [this] { AddTunnel(); };
    case view::ActionImport: return [this] { Import(); };
    case view::ActionManage: return [this] { UI->ShowManage(0); };
    case view::ActionShowLog: return [this] { UI->ShowManage(1); };
    case view::ActionInstall: return [this] { UI->InstallDaemon(); };
    case view::ActionUninstall: return [this] { UI->UninstallDaemon(); };
    case view::ActionRetry: return [this] { M->Retry(); };
    case view::ActionStartAtLogin: return [this] { UI->ToggleStartAtLogin(); };
    case view::ActionAbout: return [this] { UI->About(); };
    case view::ActionQuit: return [this] { Quit(); };
    // Values outside the enumeration match no case and reach the same empty result.
    case view::ActionNone: break;
  }
  return nullptr;
}

void Controller::Do(std::string title, std::function<Error()> request) {
  // The task captures the UI pointer instead of the controller, so the queued alert can still run
  // once the controller is gone.
  std::shared_ptr<controller::UI> ui = UI;
  spawn([ui, title = std::move(title), request = std::move(request)] {
    // Runs on the background thread; success is silent here, so a request that has something to
    // show must post it itself.
    Error err = request();
    if (!err) return;
    ui->Main([ui, title, text = Message(err)] { ui->Alert(title, text); });
  });
}

// Decides from the model's last known state. A tunnel missing from it, or no tunnel list at all,
// counts as inactive and leads to a connect request.
void Controller::Toggle(const std::string& name) {
  const model::State state = M->State();
  bool active = state.Tunnels.has_value() &&
                std::any_of(state.Tunnels->begin(), state.Tunnels->end(),
                            [&](const ipc::TunnelInfo& t) { return t.Name == name && t.Active; });
  if (active) return Disconnect(name);
  auto m = M;
  Do(T("Connect {tunnel}", "tunnel", name), [m, name] { return m->Connect(name); });
}

void Controller::Disconnect(const std::string& name) {
  auto m = M;
  Do(T("Disconnect"), [m, name] { return m->Disconnect(name); });
}

void Controller::SetAutoconnect(const std::string& name, bool on) {
  auto m = M;
  Do(T("Connect when the {daemon} starts", "daemon", Daemon),
     [m, name, on] { return m->SetAutoconnect(name, on); });
}

void Controller::EditTunnel(const std::string& name) {
  auto got = M->Get(name);
  if (!got.ok()) return UI->Alert(T("Edit {tunnel}", "tunnel", name), Message(got.error()));
  UI->Edit(name, name, got->Text, got->HasPassword);
}

// The empty name marks a new tunnel; Save treats an empty oldName the same way.
void Controller::AddTunnel() { UI->Edit("", "", kTemplate, false); }

std::pair<std::string, bool> Controller::Save(const std::string& oldName, const std::string& name,
                                              const std::string& text, const std::string& password) {
  // Checks the input before anything is sent, so a bad name or text changes nothing at the daemon.
  // The code below uses the prepared name, not the typed one.
  auto edit = view::Prepare(name, text, password, oldName.empty());
  if (!edit.ok()) {
    UI->Alert(T("The tunnel cannot be saved"), edit.error().text());
    return {oldName, false};
  }
  std::string current = oldName;
  // The rename comes first, so the text is then stored under the new name. If it fails, nothing is
  // stored and the old name stands.
  if (!oldName.empty() && oldName != edit->Name) {
    if (Error err = M->Rename(oldName, edit->Name)) {
      UI->Alert(T("Rename {tunnel}", "tunnel", oldName), Message(err));
      return {oldName, false};
    }
    // From here the daemon knows the tunnel by its new name, so a failing Put must report that
    // one: saving "old" as "new" then gives {"new", false}.
    current = edit->Name;
  }
  // The last argument is true only for a new tunnel, where a name already in use is an error
  // instead of an overwrite.
  if (Error err = M->Put(edit->Name, edit->Text, oldName.empty())) {
    UI->Alert(T("Save {tunnel}", "tunnel", edit->Name), Message(err));
    return {current, false};
  }
  UI->Changed();
  return {edit->Name, true};
}

void Controller::Import() {
  ImportFiles(UI->OpenConfigs(T("Choose tunnel configuration files (.conf)")));
}

void Controller::ImportFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> failed;
  for (const std::string& path : paths) {
    auto config = importer::File(path);
    if (!config.ok()) {
      // One bad file does not stop the others; the failures are gathered for a single alert at the
      // end.
      failed.push_back(config.error().text());
      continue;
    }
    if (!config->Password.empty()) {
      // Stored as a new tunnel, so an import does not replace an existing one of the same name.
      if (Error err = M->Put(config->Name, config->Text(), true)) {
        failed.push_back(config->Name + ": " + Message(err));
      }
      continue;
    }
    // Without a password the user completes it in the edit window.
    UI->Edit("", config->Name, config->Text(), false);
  }
  if (!failed.empty()) UI->Alert(T("Some tunnels were not imported"), joinLines(failed));
  // Sent even when some files failed, as others may have been stored.
  UI->Changed();
}

void Controller::Delete(const std::string& name) {
  if (!UI->Confirm(T("Delete {tunnel}?", "tunnel", name), T("Its configuration and stored password are removed."),
                   T("Delete"))) {
    return;
  }
  auto m = M;
  Do(T("Delete {tunnel}", "tunnel", name), [m, name] { return m->Delete(name); });
}

void Controller::Export(const std::string& name) {
  std::string title = T("Export {tunnel}", "tunnel", name);
  std::string path = UI->SaveFile(title, name + ".conf");
  if (path.empty()) return;
  auto m = M;
  // Both the request and the file writing run on the task. Nothing is written when Get fails, so
  // an existing file survives.
  Do(title, [this, m, name, path] {
    auto got = m->Get(name);
    if (!got.ok()) return got.error();
    return write(path, got->Text);
  });
}

void Controller::SaveLog() {
  std::string title = T("Save the log");
  std::string path = UI->SaveFile(title, "skiffgate-log.txt");
  if (path.empty()) return;
  if (Error err = write(path, view::LogLines(M->Logs()))) UI->Alert(title, err.text());
}

// Takes the text by value because the CRLF form replaces it. Errors name the chosen path, not the
// temporary file.
Error Controller::write(const std::string& path, std::string text) const {
  if (CRLF) {
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
      // Each line feed gets a carriage return before it, whatever precedes it: "a\nb" becomes
      // "a\r\nb".
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
  }
  // A new file beside the old one, renamed over it once complete: an existing file gets mode
  // 0600 too, and a failed write leaves the old file as it was.
  std::string tmp = path + ".XXXXXX";
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return base::ErrnoError("open " + path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before unlink, which could overwrite errno.
      Error err = base::ErrnoError("write " + path, errno);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // The mode is set before the rename, so the file never appears under its final name with another
  // one. release gives up ownership, so the descriptor is not closed twice, and close is checked
  // because it can report a late write error.
  if (::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0) {
    Error err = base::ErrnoError("write " + path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = base::ErrnoError("rename " + path, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

void Controller::Quit() {
  Error err = M->Shutdown();
  // Offline there is no daemon to stop, so that error is not shown. The app ends in either case.
  if (err && !base::Is(err, model::ErrOffline)) {
    UI->Alert(T("Quit"), T("The Skiffgate {daemon} could not be stopped: {err}", "daemon", Daemon, "err",
                           Message(err)));
  }
  UI->Quit();
}

// ---- rules -------------------------------------------------------------------------------------

std::pair<RulesTab, Error> Controller::LoadRules(const std::string& name) {
  auto got = M->Rules(name);
  if (!got.ok()) return {RulesTab{}, got.error()};
  RulesTab tab;
  tab.Name = name;
  tab.Fallback = "proxy";
  tab.Enabled = got->Enabled;
  tab.Native = got->Mode == "native";
  // Blank text means no rule file: the tab keeps Exists false and the "proxy" fallback, but still
  // has the switch and the mode from the reply.
  if (trim(got->Text).empty()) return {tab, Error()};
  // Set before parsing, so a file with a mistake in it still counts as existing.
  tab.Exists = true;
  auto parsed = rules::Parse(got->Text);
  if (!parsed.ok()) return {tab, parsed.error()};
  tab.Fallback = std::string(rules::String(parsed->set.Fallback));
  for (const rules::Rule& r : parsed->set.Rules) {
    // The "all" rule is already held in Fallback; as a row it would be written twice by Text.
    if (r.All) continue;
    tab.Rows.push_back(RuleRow{r.Prefix.String(), std::string(rules::String(r.Action))});
  }
  return {tab, Error()};
}

void Controller::SaveRules(RulesTab& tab) {
  // Conversion happens on the main thread; on a bad row the alert is immediate and the tab stays
  // unmarked. The task gets a copy of the text, so later edits to the page do not affect it.
  auto text = tab.Text();
  if (!text.ok()) return UI->Alert(T("Rules"), text.error().text());
  tab.Exists = true;
  auto m = M;
  auto ui = UI;
  Do(T("Rules"), [m, ui, name = tab.Name, text = *text]() -> Error {
    auto warnings = m->PutRules(name, text);
    if (!warnings.ok()) return warnings.error();
    if (!warnings->empty()) {
      // Warnings come with a successful save, so they are posted here and not returned as an
      // error.
      ui->Main([ui, joined = joinLines(*warnings)] { ui->Alert(T("Rules"), joined); });
    }
    return Error();
  });
}

void Controller::EnableRules(const std::string& name, bool on) {
  auto m = M;
  Do(T("Rules"), [m, name, on] { return m->EnableRules(name, on); });
}

void Controller::SetNativeMode(bool on) {
  auto m = M;
  Do(T("Rules"), [m, on] { return m->SetRulesMode(on ? "native" : "userspace"); });
}

void Controller::LoadList(const std::string& name, const std::string& source, const std::string& action,
                          std::function<void(int64_t)> done) {
  auto m = M;
  load("Load IP List", source,
       [m, name, action](const std::string& url, const std::string& text) {
         return m->LoadRules(name, url, text, action);
       },
       std::move(done));
}

void Controller::LoadRuleFile(const std::string& name, const std::string& source,
                              std::function<void(int64_t)> done) {
  auto m = M;
  load("Load Rules", source,
       [m, name](const std::string& url, const std::string& text) { return m->LoadRuleFile(name, url, text); },
       std::move(done));
}

// Sorts the source into URL or file and passes request exactly one of the two, leaving the other
// argument empty.
void Controller::load(std::string title, std::string source, LoadRequest request,
                      std::function<void(int64_t)> done) {
  source = std::string(trim(source));
  auto ui = UI;
  Do(std::move(title), [ui, source, request = std::move(request), done = std::move(done)]() -> Error {
    base::Result<int64_t> added = int64_t{0};
    if (source.starts_with("https://")) {
      // The daemon downloads it.
      added = request(source, "");
    } else if (source.find("://") != std::string::npos) {
      return base::Errorf("{}: only https URLs", source);
    } else {
      // The daemon never reads the user's files: the app sends their text.
      auto text = readList(source);
      if (!text.ok()) return text.error();
      added = request("", *text);
    }
    if (!added.ok()) return added.error();
    // An empty done is allowed; otherwise the count is carried to the main thread by value.
    if (done) ui->Main([done, n = *added] { done(n); });
    return Error();
  });
}

}  // namespace skiffgate::gui::controller
