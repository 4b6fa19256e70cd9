/*
 * Keeps tunnel configurations, rule texts, the autoconnect list and the daemon settings as plain
 * files in one directory. Reads go through readLimited, which checks type, owner, mode and size;
 * new content goes through writeAtomic, which renames a finished temporary file over the target.
 * That rename lets the readers (List, Load, Autoconnects, Rules, Settings) run without the lock.
 * Methods that change files take mu_ and may then call those same readers, so a reader that locked
 * mu_ itself would deadlock. Whether rules are on is recorded by the file name alone, so turning
 * them on or off is a rename.
 */
#include "confstore/confstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/unique_fd.h"

namespace skiffgate::confstore {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kAutoconnect = ".autoconnect";
constexpr std::string_view kSettings = "settings.json";
constexpr std::string_view kTmpPrefix = ".tmp-";

// Go's FileMode.String of the permission bits: "-rw-rw-r--".
std::string permString(mode_t mode) {
  // Starts with every permission set and blanks the missing ones. The first character stays "-"
  // even for a directory. For 0664 the masks 0400 and 0200 hit, 0100 misses and blanks position 3,
  // and so on, giving "-rw-rw-r--".
  std::string s = "-rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    if ((mode & (0400 >> i)) == 0) s[1 + i] = '-';
  }
  return s;
}

// A file or directory that another user owns or may write could have been planted or changed
// by that user: the daemon runs as root and trusts only its own files.
Error checkOwner(const struct stat& st, std::string_view what) {
  // The effective user counts, because that is the identity under which this process creates its
  // own files.
  uid_t euid = ::geteuid();
  if (st.st_uid != euid) {
    return Errorf("the {} belongs to user {}, not {}", what, st.st_uid, euid);
  }
  // 022 is the write bit of the group plus that of others: 0644 & 022 is 0 and passes, 0664 & 022
  // is 020 and is refused. Read permission for others is accepted.
  if ((st.st_mode & 022) != 0) {
    return Errorf("the {} is writable by others (mode {})", what, permString(st.st_mode));
  }
  return Error();
}

// Puts the path in front of the cause; the directory check in Open calls checkOwner directly
// because its own prefix already names the directory.
Error checkFile(const std::string& path, const struct stat& st) {
  if (Error err = checkOwner(st, "file")) return Errorf("{}: {}", path, err);
  return Error();
}

// Reads a regular file owned by us, refusing it when it reaches `limit` bytes. A missing file
// comes back as the lstat error (ENOENT testable).
Result<std::string> readLimited(const std::string& path, size_t limit, bool rules) {
  struct stat st;
  // lstat does not follow a link, so a symbolic link shows up as a link and fails the regular-file
  // test below, even when its target would pass.
  if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  RETURN_IF_ERROR(checkFile(path, st));
  // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a FIFO after the check is neither
  // followed nor waited on; the descriptor is checked again below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::ErrnoError("open " + path, errno);
  // The descriptor stays bound to the opened file whatever happens to the name, so the checks
  // repeated on it hold for the bytes that are read.
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0) return base::ErrnoError("stat " + path, errno);
  if (!S_ISREG(fst.st_mode)) return Errorf("{}: not a regular file", path);
  RETURN_IF_ERROR(checkFile(path, fst));
  std::string text;
  size_t got = 0;
  // One byte more than the reported size lets the read that finds the end of the file run without
  // growing the buffer. The size is only a first guess, since the file may grow or shrink
  // meanwhile.
  text.resize(std::min<size_t>(limit, static_cast<size_t>(std::max<off_t>(fst.st_size, 0)) + 1));
  for (;;) {
    // A full buffer ends the loop at the limit and otherwise doubles, to at least 4096 bytes but
    // not past the limit, so memory use stays bounded even for a file that keeps growing.
    if (got == text.size()) {
      if (got >= limit) break;
      text.resize(std::min(limit, std::max<size_t>(text.size() * 2, 4096)));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Reaching the limit is the failure, so the largest accepted file is limit - 1 bytes: 132,095
  // for kConfLimit. readRules passes kRulesMax + 1, which makes exactly kRulesMax acceptable and
  // lets the message name that figure.
  if (got >= limit) {
    if (rules) return Errorf("{}: larger than {} bytes", path, kRulesMax);
    return Errorf("{}: too large", path);
  }
  return text;
}

Result<std::string> readFile(const std::string& path) { return readLimited(path, kConfLimit, false); }
Result<std::string> readRules(const std::string& path) {
  return readLimited(path, kRulesMax + 1, true);
}

// Callers use this to treat a missing file as a normal state. A file that vanishes between lstat
// and open gives ENOENT too and counts as missing.
bool notExist(const Error& err) { return base::IsErrno(err, ENOENT); }

// Anything under that name counts, including a directory or a link whose target is gone, because
// lstat looks at the entry itself.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes path; a missing file is no error.
Error removeIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoError("remove " + path, errno);
  return Error();
}

// Renames from to to; a missing source is no error.
Error renameIfExists(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError(fmt::format("rename {} {}", from, to), errno);
  }
  return Error();
}

// write may take fewer bytes than offered, so the written part is cut off the front and the rest
// is tried again. The path serves the error text only.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Writes data to a new ".tmp-" file in dir, flushes it and renames it over path, so readers see
// the old or the new content and never a part. A failure removes the temporary file.
Error writeAtomic(const std::string& dir, const std::string& path, std::string_view data) {
  // One generator per thread needs no locking, even between stores that do not share a mutex.
  thread_local std::mt19937 rng(std::random_device{}());
  base::UniqueFd fd;
  std::string tmp;
  for (int tries = 0; tries < 10000; tries++) {
    // The temporary file lies in the target's own directory because rename cannot cross file
    // systems. Its name does not end in ".conf", so List passes over it.
    tmp = fmt::format("{}/{}{}", dir, kTmpPrefix, rng());
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // O_EXCL makes open fail with EEXIST when the name is taken, and just that case is worth
    // another random number; other errors would repeat.
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return base::ErrnoError("open " + tmp, errno);
  // The argument is built from errno before the body runs, so the close and unlink in here cannot
  // change the reported cause.
  auto fail = [&](Error err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  // The creation mode passed the umask; set it again in full.
  if (::fchmod(fd.get(), 0600) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return fail(base::ErrnoError("chmod " + tmp, errno));
  }
  if (Error err = writeAll(fd.get(), data, tmp)) return fail(err);
  // The flush has to come before the rename; otherwise a crash could leave the final name on a
  // file whose data never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("sync " + tmp, errno));
  // release gives up ownership first, so the reset in fail does not close the same descriptor
  // number a second time. The result of close matters because some file systems report write
  // errors there.
  if (::close(fd.release()) != 0) return fail(base::ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::ErrnoError(fmt::format("rename {} {}", tmp, path), errno));
  }
  return Error();
}

// mkdir -p with mode for every directory it creates.
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows links here, so a link to a directory counts as an existing directory. If stat
  // fails for whatever reason, the mkdir below supplies the error to report.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return base::ErrnoError("mkdir " + dir, ENOTDIR);
  }
  // Trailing slashes are skipped so that the parent is found: for "/a/b//" end goes from 6 to 4,
  // the slash before it is at 2, and the parent is "/a". The path must not be empty, which Open
  // ensures.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  size_t slash = dir.rfind('/', end - 1);
  // The recursion stops at a relative name without a slash (npos) and at a child of the root
  // (slash at 0), where no parent needs making.
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(mkdirAll(dir.substr(0, slash), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the lstat that follows may overwrite errno.
    int e = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return base::ErrnoError("mkdir " + dir, e);
  }
  return Error();
}

// Blanks inside the text stay: "  home \t" becomes "home", while "bad name" is kept whole for the
// name check to refuse. The end position is inclusive, hence the + 1.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Collects the parse error's message instead of throwing it; otherwise builds the document as
// the library's own DOM parser does.
class ErrorSax {
 public:
  using J = nlohmann::json;
  // The false turns off exceptions in the library's DOM builder. The builder fills `out` directly,
  // so `out` must outlive this object and may hold a partial document after a failure.
  explicit ErrorSax(J& out) : dom_(out, false) {}
  // This and the following handlers pass each event on unchanged; returning false from one of them
  // would stop the parse.
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(J::number_float_t v, const J::string_t& s) { return dom_.number_float(v, s); }
  bool string(J::string_t& v) { return dom_.string(v); }
  // JSON text yields no binary values, but sax_parse requires a handler type to have this method.
  bool binary(J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(J::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  // A template, because the library hands over different exception types, such as parse_error and
  // out_of_range.
  template <class Ex>
  bool parse_error(std::size_t, const std::string&, const Ex& ex) {
    // Drops the library's bracketed prefix: "[json.exception.parse_error.101] parse error at ..."
    // becomes "parse error at ...".
    std::string_view m = ex.what();
    if (!m.empty() && m[0] == '[') {
      size_t close = m.find("] ");
      if (close != std::string_view::npos) m.remove_prefix(close + 2);
    }
    message = std::string(m);
    return false;
  }
  std::string message;

 private:
  // This type belongs to the library's detail namespace, so a library update may change its
  // constructor or handlers.
  nlohmann::detail::json_sax_dom_parser<J> dom_;
};

// Decodes settings.json; keys other than "rules_mode" are ignored.
Error decodeSettings(std::string_view text, std::string& mode) {
  nlohmann::json j;
  ErrorSax sax(j);
  // sax_parse is strict by default, so text after the document, as in "{} x", is an error as well.
  if (!nlohmann::json::sax_parse(text, &sax) || !sax.message.empty()) {
    return Error::New(sax.message.empty() ? "invalid JSON" : sax.message);
  }
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error::New(fmt::format("cannot decode JSON {} into the settings record", j.type_name()));
  }
  auto it = j.find("rules_mode");
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_string()) {
    return Error::New(
        fmt::format("cannot decode JSON {} into the settings field rules_mode", it->type_name()));
  }
  mode = it->get<std::string>();
  return Error();
}

}  // namespace

Result<Store> Store::Open(std::string dir) {
  // Holds `dir` by reference, so `dir` must stay intact until the last check has passed; it is
  // moved from in the final return only.
  auto fail = [&](const Error& err) { return Errorf("configuration directory {}: {}", dir, err); };
  if (dir.empty()) return fail(Error::New("no directory given"));
  if (Error err = mkdirAll(dir, 0700)) return fail(err);
  struct stat st;
  // Looks again after mkdirAll, since a directory that was there already may have any owner and
  // mode.
  if (::stat(dir.c_str(), &st) != 0) return fail(base::ErrnoError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::New("not a directory"));
  if (Error err = checkOwner(st, "directory")) return fail(err);
  return Store(std::move(dir));
}

// Does no checking of its own: callers must have passed the name through conf::ValidName, or a
// slash in it would lead elsewhere.
std::string Store::path(std::string_view name) const { return fmt::format("{}/{}.conf", Dir, name); }

std::string Store::rulePath(std::string_view name, bool on) const {
  return fmt::format("{}/{}{}", Dir, name, on ? ".rule" : ".rule.disabled");
}

Result<std::vector<std::string>> Store::List() const {
  DIR* d = ::opendir(Dir.c_str());
  if (d == nullptr) return base::ErrnoError("open " + Dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view file = e->d_name;
    // More than five characters are needed because ".conf" alone would leave an empty name.
    if (file.size() <= 5 || !file.ends_with(".conf")) continue;
    std::string_view name = file.substr(0, file.size() - 5);
    if (!conf::ValidName(name)) continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in the entry type, so it is looked up then, again without
    // following links. An entry that cannot be examined is left out.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) type = DT_REG;
    }
    if (type != DT_REG) continue;
    names.emplace_back(name);
  }
  // Taken before closedir, which may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::ErrnoError("readdir " + Dir, e);
  std::sort(names.begin(), names.end());
  return names;
}

Result<conf::Config> Store::Load(std::string_view name) const {
  if (!conf::ValidName(name)) return ErrInvalidName;
  auto text = readFile(path(name));
  if (!text.ok()) {
    if (notExist(text.error())) return Errorf("{}: {}", ErrNoSuchTunnel, name);
    return text.error();
  }
  auto c = conf::Parse(*text);
  if (!c.ok()) return Errorf("{}:{}", name, c.error());
  // The name comes from the file name, not from the text.
  c->Name = std::string(name);
  return c;
}

Error Store::Save(const conf::Config& config) const {
  if (!conf::ValidName(config.Name)) return ErrInvalidName;
  RETURN_IF_ERROR(config.Validate());
  // Validation needs no lock; the write does, so that it cannot fall between the steps of a Delete
  // or Rename in another thread.
  std::lock_guard lock(*mu_);
  return writeAtomic(Dir, path(config.Name), config.Text());
}

Error Store::Delete(std::string_view name) const {
  if (!conf::ValidName(name)) return ErrInvalidName;
  std::lock_guard lock(*mu_);
  std::string p = path(name);
  // The configuration goes first: if it is missing, the call ends here and touches neither the
  // list nor the rules.
  if (::unlink(p.c_str()) != 0) {
    if (errno == ENOENT) return Errorf("{}: {}", ErrNoSuchTunnel, name);
    return base::ErrnoError("remove " + p, errno);
  }
  // The Locked variant is needed because mu_ is held and is not recursive.
  Error err = setAutoconnectLocked(name, false);
  if (err && !base::Is(err, ErrNoSuchTunnel)) return err;
  return deleteRules(name);
}

Error Store::Rename(std::string_view old_name, std::string_view new_name) const {
  if (!conf::ValidName(old_name) || !conf::ValidName(new_name)) return ErrInvalidName;
  if (old_name == new_name) return Error();
  std::lock_guard lock(*mu_);
  std::string from = path(old_name), to = path(new_name);
  if (!exists(from)) return Errorf("{}: {}", ErrNoSuchTunnel, old_name);
  // rename would silently replace the target, so a taken name has to be caught here, under the
  // same lock as the rename.
  if (exists(to)) return Errorf("{}: {}", ErrExists, new_name);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::ErrnoError(fmt::format("rename {} {}", from, to), errno);
  }
  RETURN_IF_ERROR(renameRules(old_name, new_name));
  auto list = Autoconnects();
  // The configuration and rules have moved by now, so a list that cannot be read does not turn the
  // rename into a failure.
  if (!list.ok()) return Error();
  if (std::find(list->begin(), list->end(), old_name) == list->end()) return Error();
  // Taking out and adding puts the new name at the end: with "home, work", renaming home to cabin
  // gives "work, cabin". Adding requires the new configuration to exist, so this must follow the
  // file rename.
  RETURN_IF_ERROR(setAutoconnectLocked(old_name, false));
  return setAutoconnectLocked(new_name, true);
}

// Takes no lock, as Rename and setAutoconnectLocked call it while holding mu_. One invalid line
// fails the whole list, so a damaged file is not rewritten from a partial reading.
Result<std::vector<std::string>> Store::Autoconnects() const {
  auto text = readFile(fmt::format("{}/{}", Dir, kAutoconnect));
  if (!text.ok()) {
    if (notExist(text.error())) return std::vector<std::string>{};
    return text.error();
  }
  std::vector<std::string> names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string line = trimSpace(rest.substr(0, nl));
    // The last line may lack its newline: nl is then npos, the substr above took everything, and
    // the rest becomes empty.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!conf::ValidName(line)) return Errorf("{}: {}", kAutoconnect, ErrInvalidName);
    if (std::find(names.begin(), names.end(), line) == names.end()) names.push_back(line);
  }
  return names;
}

Error Store::SetAutoconnect(std::string_view name, bool on) const {
  std::lock_guard lock(*mu_);
  return setAutoconnectLocked(name, on);
}

// The caller holds mu_, which makes reading the list, changing it and writing it back one step.
Error Store::setAutoconnectLocked(std::string_view name, bool on) const {
  std::string file = fmt::format("{}/{}", Dir, kAutoconnect);
  if (name.empty() && !on) return removeIfExists(file);
  if (!conf::ValidName(name)) return ErrInvalidName;
  // Only adding needs a configuration; removing must work after Delete has unlinked it.
  if (on && !exists(path(name))) return Errorf("{}: {}", ErrNoSuchTunnel, name);
  ASSIGN_OR_RETURN(std::vector<std::string> names, Autoconnects());
  auto it = std::find(names.begin(), names.end(), name);
  bool present = it != names.end();
  // After this test, a removal has a valid iterator for erase, and an addition cannot create a
  // duplicate.
  if (present == on) return Error();
  if (on) {
    names.emplace_back(name);
  } else {
    names.erase(it);
    if (names.empty()) return removeIfExists(file);
  }
  std::string text;
  for (const std::string& n : names) text += n + "\n";
  return writeAtomic(Dir, file, text);
}

Error Store::deleteRules(std::string_view name) const {
  // The turned-on file goes first, so a failure in the second step leaves just turned-off rules
  // behind.
  RETURN_IF_ERROR(removeIfExists(rulePath(name, true)));
  return removeIfExists(rulePath(name, false));
}

Error Store::renameRules(std::string_view old_name, std::string_view new_name) const {
  // Each file keeps its suffix, and with it the on or off state.
  RETURN_IF_ERROR(renameIfExists(rulePath(old_name, true), rulePath(new_name, true)));
  return renameIfExists(rulePath(old_name, false), rulePath(new_name, false));
}

Result<RulesText> Store::Rules(std::string_view name) const {
  if (!conf::ValidName(name)) return ErrInvalidName;
  auto text = readRules(rulePath(name, true));
  if (text.ok()) return RulesText{std::move(*text), true};
  // Only a missing turned-on file leads to the turned-off one. A file refused for its owner, mode
  // or size is reported, not replaced by the other text.
  if (!notExist(text.error())) return text.error();
  text = readRules(rulePath(name, false));
  if (text.ok()) return RulesText{std::move(*text), false};
  if (!notExist(text.error())) return text.error();
  return RulesText{};
}

Result<ParsedRules> Store::ParseRules(std::string_view name) const {
  ASSIGN_OR_RETURN(RulesText r, Rules(name));
  // Turned-off rules are not parsed, so an error in them does not show here; the empty result has
  // a null set.
  if (!r.on || r.text.empty()) return ParsedRules{};
  auto parsed = rules::Parse(r.text);
  if (!parsed.ok()) return Errorf("{}{}: {}", name, ".rule", parsed.error());
  return ParsedRules{std::make_shared<const rules::Set>(std::move(parsed->set)),
                     std::move(parsed->warnings)};
}

Result<std::vector<std::string>> Store::PutRules(std::string_view name,
                                                 std::string_view text) const {
  if (!conf::ValidName(name)) return ErrInvalidName;
  std::lock_guard lock(*mu_);
  if (!exists(path(name))) return Errorf("{}: {}", ErrNoSuchTunnel, name);
  // Read before writing because current.on picks the target file; without rules it is false, so
  // new ones land in ".rule.disabled".
  ASSIGN_OR_RETURN(RulesText current, Rules(name));
  if (trimSpace(text).empty()) {
    RETURN_IF_ERROR(deleteRules(name));
    return std::vector<std::string>{};
  }
  if (text.size() > kRulesMax) return Errorf("the rules are larger than {} bytes", kRulesMax);
  // Parsing before writing keeps the stored rules when the new text is bad. The text is stored as
  // given, comments and spacing included.
  auto parsed = rules::Parse(text);
  if (!parsed.ok()) return parsed.error();
  RETURN_IF_ERROR(writeAtomic(Dir, rulePath(name, current.on), text));
  return std::move(parsed->warnings);
}

Error Store::EnableRules(std::string_view name, bool on) const {
  std::lock_guard lock(*mu_);
  // Rules also checks the name, so an invalid one ends here before a path is built for the rename.
  ASSIGN_OR_RETURN(RulesText current, Rules(name));
  if (current.text.empty()) return Errorf("{}: {} has no rules", ErrNoSuchTunnel, name);
  if (current.on == on) return Error();
  // Only turning on needs a parse; damaged rules can still be turned off.
  if (on) {
    auto parsed = rules::Parse(current.text);
    if (!parsed.ok()) return parsed.error();
  }
  std::string from = rulePath(name, current.on), to = rulePath(name, on);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::ErrnoError(fmt::format("rename {} {}", from, to), errno);
  }
  return Error();
}

ModeResult Store::Settings() const {
  // Borrows the rules reader for its 4 MiB limit.
  auto text = readRules(fmt::format("{}/{}", Dir, kSettings));
  if (!text.ok()) {
    if (notExist(text.error())) return {"userspace", Error()};
    return {"", text.error()};
  }
  std::string mode;
  if (Error err = decodeSettings(*text, mode)) return {mode, Errorf("{}: {}", kSettings, err)};
  if (mode.empty()) mode = "userspace";
  return {mode, Error()};
}

Error Store::SetRulesMode(std::string_view mode) const {
  if (mode != "userspace" && mode != "native") {
    return Errorf("rules mode {}: userspace or native", base::Quote(mode));
  }
  std::lock_guard lock(*mu_);
  // A settings file that cannot be read or decoded stops the change, so it is not overwritten.
  ModeResult cur = Settings();
  if (cur.error) return cur.error;
  // Doubled braces are fmt's escape for single ones. For "native" the middle line reads
  // "rules_mode": "native" after one tab.
  std::string text =
      fmt::format("{{\n\t\"rules_mode\": {}\n}}\n", base::MarshalJSONString(mode));
  return writeAtomic(Dir, fmt::format("{}/{}", Dir, kSettings), text);
}

}  // namespace skiffgate::confstore
