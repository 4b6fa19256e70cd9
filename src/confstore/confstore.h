#pragma once
// The configuration directory: every tunnel's configuration (<name>.conf), its split-routing
// rules (<name>.rule when turned on, <name>.rule.disabled when off), the list of tunnels to
// connect at daemon start (.autoconnect) and the daemon settings (settings.json). This package is
// the only code that touches that directory.
//
// Names come from control clients: every operation checks a name against the tunnel name rule
// before it builds a path, so no name can reach outside the directory. Files are read only when
// they are regular files owned by the daemon's user and not writable by group or others, and
// never beyond a size limit; every file is written to a ".tmp-" file first, flushed, and renamed
// over the target, so a reader sees the old or the new content and a crash leaves no half-written
// file (at most a ".tmp-" file, which is never read).
//
// Thread safety: a Store may be used from many threads; copies share one lock, held around the
// operations that read, change and write (autoconnect list, rule state, delete, rename, save,
// settings), so two concurrent changes never lose one of them. The lock does not guard against
// other processes writing the directory.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "conf/conf.h"
#include "rules/rules.h"

namespace skiffgate::confstore {

// The tunnel's configuration does not exist ("no such tunnel: home"), or the tunnel has no rules
// ("no such tunnel: home has no rules").
inline const base::Error ErrNoSuchTunnel = base::NewSentinel("no such tunnel");
// A rename onto a name in use ("a tunnel with this name exists: work").
inline const base::Error ErrExists = base::NewSentinel("a tunnel with this name exists");
// A name that breaks the tunnel name rule; returned bare.
inline const base::Error ErrInvalidName =
    base::NewSentinel("invalid tunnel name: 1 to 15 of a-z A-Z 0-9 _ = + . -");

// Read limits: the largest accepted file is one byte below the limit's reader bound for
// configurations and the autoconnect list (132,095 bytes), and exactly 4 MiB for rules and
// settings.
inline constexpr size_t kConfLimit = 132096;
inline constexpr size_t kRulesMax = 4194304;

// The daemon settings record, settings.json.
struct Settings {
  std::string RulesMode;  // "rules_mode", left out when empty
};

// A tunnel's rule text and whether it came from the turned-on file.
struct RulesText {
  std::string text;
  bool on = false;
};

// A tunnel's parsed rules: no set when the tunnel has none or they are turned off.
struct ParsedRules {
  std::shared_ptr<const rules::Set> set;
  std::vector<std::string> warnings;
};

// The rules mode and the error of reading it. A damaged settings file gives the mode decoded so
// far (usually empty) together with the error, so the caller may go on with it.
struct ModeResult {
  std::string mode;
  base::Error error;
};

class Store {
 public:
  // The directory; fixed by Open.
  std::string Dir;

  // Creates the directory (and missing parents) with mode 0700 when it is missing, then refuses
  // it unless it is a directory owned by the effective user and not writable by group or others.
  // Errors: "configuration directory <dir>: <cause>".
  static base::Result<Store> Open(std::string dir);

  // The tunnel names of the regular <name>.conf files with valid names, sorted by byte order.
  base::Result<std::vector<std::string>> List() const;
  // The tunnel's configuration, with its Name set.
  base::Result<conf::Config> Load(std::string_view name) const;
  // Creates or replaces the configuration file of config.Name.
  base::Error Save(const conf::Config& config) const;
  // Removes the configuration, its autoconnect entry and both rule files.
  base::Error Delete(std::string_view name) const;
  // Moves the configuration, its rule file and its autoconnect entry to a new name.
  base::Error Rename(std::string_view old_name, std::string_view new_name) const;

  // The names to connect at daemon start, distinct, in file order.
  base::Result<std::vector<std::string>> Autoconnects() const;
  // Adds (on) or removes (off) a name; an empty name with on false empties the list.
  base::Error SetAutoconnect(std::string_view name, bool on) const;

  // The tunnel's rule text (empty and off when it has none).
  base::Result<RulesText> Rules(std::string_view name) const;
  // The tunnel's turned-on rules, parsed.
  base::Result<ParsedRules> ParseRules(std::string_view name) const;
  // Stores a rule text, keeping the rules' on or off state (new rules are stored turned off);
  // an all-blank text removes the rules. Returns the parser's warnings.
  base::Result<std::vector<std::string>> PutRules(std::string_view name,
                                                  std::string_view text) const;
  // Turns the tunnel's rules on or off; turning on requires rules that parse.
  base::Error EnableRules(std::string_view name, bool on) const;

  // The daemon-wide rules mode; "userspace" when nothing is set.
  ModeResult Settings() const;
  // Stores the rules mode, "userspace" or "native".
  base::Error SetRulesMode(std::string_view mode) const;

 private:
  Store(std::string dir) : Dir(std::move(dir)), mu_(std::make_shared<std::mutex>()) {}

  std::string path(std::string_view name) const;
  std::string rulePath(std::string_view name, bool on) const;
  base::Error setAutoconnectLocked(std::string_view name, bool on) const;
  base::Error deleteRules(std::string_view name) const;
  base::Error renameRules(std::string_view old_name, std::string_view new_name) const;

  // Serialises the read-modify-write operations of every copy of this store.
  std::shared_ptr<std::mutex> mu_;
};

}  // namespace skiffgate::confstore
