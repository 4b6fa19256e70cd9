/*
 * Exercises Store against real files in a fresh directory under /tmp. Tests often plant files
 * directly through the fixture's write, so that they can create states the store itself would
 * refuse to make, then call the store and compare results, exact error texts and the directory's
 * file list. An Error converts to true when it holds an error, so EXPECT_FALSE on a call means
 * that it succeeded. The cases with a foreign owner need to run as root, since they change
 * ownership and expect user 0 in the message.
 */
#include "confstore/confstore.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace skiffgate::confstore {
namespace {

using base::Error;

// The smallest configuration these tests use; Parse and Validate both accept it, so a failure in a
// test comes from what that test changed.
const char kMinimal[] = "[Server]\nURL = https://h\nClient = c\n";
const char kRules[] = "10.0.0.0/8, direct\nall, proxy\n";

// Each test gets its own root directory and store, so tests share no files and may run in any
// order.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/confstore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Two levels that do not exist yet, so Open has to create a parent as well.
    dir_ = root_ + "/etc/skiffgate";
    auto s = Store::Open(dir_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The optional is there because Store has no default constructor and comes only from Open.
    store_.emplace(*s);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  std::string p(const std::string& file) const { return dir_ + "/" + file; }
  // The chmod is needed because the stream creates the file under the umask: with umask 022, a
  // wanted 0664 would come out as 0644 and the case would test nothing.
  void write(const std::string& file, const std::string& text, mode_t mode = 0600) {
    std::ofstream(p(file), std::ios::binary) << text;
    ASSERT_EQ(::chmod(p(file).c_str(), mode), 0);
  }
  // A missing file reads as an empty string, so use has where the difference matters.
  std::string read(const std::string& file) const {
    std::ifstream f(p(file), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool has(const std::string& file) const {
    struct stat st;
    return ::lstat(p(file).c_str(), &st) == 0;
  }
  // lstat reports on the entry itself, and the mask drops the file type, leaving permission and
  // special bits. An empty name gives the directory.
  mode_t modeOf(const std::string& file) const {
    struct stat st;
    EXPECT_EQ(::lstat(p(file).c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Every file name in the directory, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir_.c_str());
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes the file without Save, so tests of other methods do not depend on it.
  void addTunnel(const std::string& name) { write(name + ".conf", kMinimal); }

  std::string root_, dir_;
  std::optional<Store> store_;
};

TEST_F(StoreTest, OpenCreatesThePrivateDirectoryAndRefusesForeignOnes) {
  // The mask takes the directory type bit off 040700, leaving 0700.
  EXPECT_EQ(modeOf(""), 040700 & 07777);

  std::string d = root_ + "/open";
  // Each case prepares `d`, then opens it. The group-writable case repeats its mode with chmod
  // because mkdir applies the umask, and the plain-file case gets its ENOTDIR text from mkdirAll,
  // before Open's own directory check.
  struct Case {
    const char* title;
    std::function<void()> make;
    std::string error;  // empty: opens
  } cases[] = {
      {"existing 0755 directory keeps its mode", [&] { ::mkdir(d.c_str(), 0755); }, ""},
      {"writable by group", [&] { ::mkdir(d.c_str(), 0770); ::chmod(d.c_str(), 0770); },
       "configuration directory " + d + ": the directory is writable by others (mode -rwxrwx---)"},
      {"owned by another user",
       [&] { ::mkdir(d.c_str(), 0700); (void)::chown(d.c_str(), 501, 20); },
       "configuration directory " + d + ": the directory belongs to user 501, not 0"},
      {"a file", [&] { std::ofstream(d) << "x"; },
       "configuration directory " + d + ": mkdir " + d + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Removes what the case before left, which may be a directory or a file.
    std::system(("rm -rf " + d).c_str());
    c.make();
    auto s = Store::Open(d);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      struct stat st;
      ::stat(d.c_str(), &st);
      // Open sets the mode 0700 only on what it creates; an existing directory that passes the
      // checks is not altered.
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

// Mixes two good files with one entry for each reason to skip: a link, a directory, another
// suffix, an invalid name, a temporary file and a bare ".conf" with no name in front.
TEST_F(StoreTest, ListKeepsRegularConfFilesWithValidNames) {
  addTunnel("work");
  addTunnel("home");
  ASSERT_EQ(::symlink(p("home.conf").c_str(), p("other.conf").c_str()), 0);
  ASSERT_EQ(::mkdir(p("x.conf").c_str(), 0700), 0);
  write("notes.txt", "x");
  write("bad name!.conf", kMinimal);
  write(".tmp-123456", kMinimal);
  write(".conf", kMinimal);
  auto names = store_->List();
  ASSERT_TRUE(names.ok()) << names.error().text();
  // "work" was created first, so this order also shows the sorting.
  EXPECT_EQ(*names, (std::vector<std::string>{"home", "work"}));
}

TEST_F(StoreTest, ReadingRefusesFilesOthersCouldHavePlantedOrChanged) {
  // .autoconnect goes through the same bounded, checked read as a configuration, and any
  // number of blank lines is a valid list, so the size limit shows without a parser's own limit.
  struct Case {
    // The first two cases stand on either side of the limit: 132,095 newlines stay below
    // kConfLimit and read as an empty list, while one more reaches it and is refused.
    const char* title;
    std::function<void(const std::string& path)> make;
    std::string error;  // after "<path>: "; empty: reads
  } cases[] = {
      {"132,095 bytes", [&](auto&) { write(".autoconnect", std::string(132095, '\n')); }, ""},
      {"132,096 bytes", [&](auto&) { write(".autoconnect", std::string(132096, '\n')); },
       "too large"},
      {"mode 0644", [&](auto&) { write(".autoconnect", "home\n", 0644); }, ""},
      {"mode 0664", [&](auto&) { write(".autoconnect", "home\n", 0664); },
       "the file is writable by others (mode -rw-rw-r--)"},
      {"mode 0602", [&](auto&) { write(".autoconnect", "home\n", 0602); },
       "the file is writable by others (mode -rw-----w-)"},
      {"owned by user 501",
       [&](auto& path) {
         // Content and mode are good here, so the owner alone can cause the refusal.
         write(".autoconnect", "home\n");
         ASSERT_EQ(::chown(path.c_str(), 501, 20), 0);
       },
       "the file belongs to user 501, not 0"},
      {"symbolic link to a good file",
       [&](auto& path) {
         // The target would pass each check by itself, so the error must come from the link.
         write("real", "home\n");
         ASSERT_EQ(::symlink(p("real").c_str(), path.c_str()), 0);
       },
       "not a regular file"},
      {"FIFO", [&](auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [&](auto& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "not a regular file"},
  };
  std::string path = p(".autoconnect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Recursive, because a case may leave a directory under this name.
    std::system(("rm -rf " + path).c_str());
    c.make(path);
    // With the FIFO in place this must return at once: lstat shows it is not a regular file before
    // an open could wait for a writer.
    auto list = store_->Autoconnects();
    if (c.error.empty()) {
      EXPECT_TRUE(list.ok()) << list.error().text();
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().text(), path + ": " + c.error);
    }
  }

  // The same checks guard a configuration.
  addTunnel("home");
  ASSERT_EQ(::chmod(p("home.conf").c_str(), 0666), 0);
  auto c = store_->Load("home");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), p("home.conf") + ": the file is writable by others (mode -rw-rw-rw-)");
}

// Runs each bad name through the operations that take one. The existing home tunnel gives
// "x/../home" something to hit if a path were ever built from it, and makes the source of the
// second Rename valid.
TEST_F(StoreTest, NamesNeverReachOutsideTheDirectory) {
  addTunnel("home");
  write("home.rule", kRules);
  // "sixteen-chars-xx" has 16 characters, one over the limit. "home\n" shows that a name is not
  // trimmed before the check.
  const char* bad[] = {"a/b", "..", ".", "", "../etc", "x/../home", "sixteen-chars-xx", "a b",
                       "home\n"};
  for (const char* n : bad) {
    SCOPED_TRACE(n);
    std::string name = n;
    EXPECT_TRUE(Is(store_->Load(name).error(), ErrInvalidName));
    EXPECT_TRUE(Is(store_->Delete(name), ErrInvalidName));
    EXPECT_TRUE(Is(store_->Rename(name, "home2"), ErrInvalidName));
    EXPECT_TRUE(Is(store_->Rename("home", name), ErrInvalidName));
    EXPECT_TRUE(Is(store_->Rules(name).error(), ErrInvalidName));
    EXPECT_TRUE(Is(store_->ParseRules(name).error(), ErrInvalidName));
    EXPECT_TRUE(Is(store_->PutRules(name, kRules).error(), ErrInvalidName));
    EXPECT_TRUE(Is(store_->EnableRules(name, false), ErrInvalidName));
    // An empty name with false is the request to clear the list and succeeds, so it is left out
    // here; with true it is refused below.
    if (!name.empty()) {
      EXPECT_TRUE(Is(store_->SetAutoconnect(name, false), ErrInvalidName));
    }
    EXPECT_TRUE(Is(store_->SetAutoconnect(name, true), ErrInvalidName));
    // The record itself is valid, so the name is the sole reason for Save to refuse it.
    conf::Config c = *conf::Parse(kMinimal);
    c.Name = name;
    EXPECT_TRUE(Is(store_->Save(c), ErrInvalidName));
    // Compares the whole text: the error comes back without a path or the offending name.
    EXPECT_EQ(store_->Load(name).error().text(), ErrInvalidName.text());
  }
  // Nothing was created, moved or removed by the refused calls.
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf", "home.rule"}));
}

TEST_F(StoreTest, SaveWritesAtomicallyWithMode0600) {
  // With umask 0 the file gets exactly the permissions the code asks for, so a mode wider than
  // 0600 would show.
  mode_t old = ::umask(0);
  conf::Config c = *conf::Parse(kMinimal);
  c.Name = "home";
  ASSERT_FALSE(store_->Save(c));
  ::umask(old);
  EXPECT_EQ(modeOf("home.conf"), 0600u);
  EXPECT_EQ(read("home.conf"), c.Text());
  auto back = store_->Load("home");
  ASSERT_TRUE(back.ok()) << back.error().text();
  // The comparison covers Name, which Load takes from the file name.
  EXPECT_EQ(*back, c);

  // Replacing keeps one file and no leftovers.
  c.Client = "other";
  ASSERT_FALSE(store_->Save(c));
  EXPECT_EQ(store_->Load("home")->Client, "other");
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf"}));

  // A rename that fails (a directory in the way) leaves no temporary file behind.
  ASSERT_EQ(::mkdir(p("work.conf").c_str(), 0700), 0);
  // A file cannot be renamed over a directory, so writing the temporary file works and the last
  // step fails, which runs the clean-up path.
  ASSERT_EQ(::mkdir(p("work.conf/x").c_str(), 0700), 0);
  c.Name = "work";
  EXPECT_TRUE(store_->Save(c));
  // "work.conf" in this list is the directory in the way; a leftover would appear as a ".tmp-"
  // name.
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf", "work.conf"}));

  // An invalid record is refused before anything is written.
  c.Name = "bad";
  c.URL = "";
  EXPECT_TRUE(store_->Save(c));
  EXPECT_FALSE(has("bad.conf"));
}

TEST_F(StoreTest, LoadErrors) {
  auto missing = store_->Load("home");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "no such tunnel: home");
  EXPECT_TRUE(Is(missing.error(), ErrNoSuchTunnel));

  write("home.conf", "[Server]\nURL = https://h\nClient = c\nBogus = 1\n");
  auto bad = store_->Load("home");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("home:", 0), 0u) << bad.error().text();
  // The name and the parser's error are joined by a colon without a space, which these two checks
  // pin down together.
  EXPECT_NE(bad.error().text().rfind("home: ", 0), 0u) << bad.error().text();
}

TEST_F(StoreTest, DeleteRemovesEverythingOfTheTunnel) {
  addTunnel("home");
  addTunnel("work");
  write("home.rule", kRules);
  // Both rule files exist at once, which shows that Delete does not stop after the first one.
  write("home.rule.disabled", kRules);
  ASSERT_FALSE(store_->SetAutoconnect("home", true));
  ASSERT_FALSE(store_->SetAutoconnect("work", true));
  ASSERT_FALSE(store_->Delete("home"));
  EXPECT_EQ(files(), (std::vector<std::string>{".autoconnect", "work.conf"}));
  // The other tunnel's entry survives the rewriting of the list.
  EXPECT_EQ(*store_->Autoconnects(), (std::vector<std::string>{"work"}));

  // Without rules or autoconnect entry.
  addTunnel("bare");
  EXPECT_FALSE(store_->Delete("bare"));
  // The second Delete finds no configuration and must say so, not report success.
  Error err = store_->Delete("bare");
  EXPECT_TRUE(Is(err, ErrNoSuchTunnel));
  EXPECT_EQ(err.text(), "no such tunnel: bare");
}

TEST_F(StoreTest, RenameMovesRulesAndAutoconnectEntry) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "rules on" : "rules off");
    // The shell's * does not match names that begin with a dot, so .autoconnect is named
    // separately.
    std::system(("rm -f " + dir_ + "/* " + dir_ + "/.autoconnect").c_str());
    addTunnel("home");
    addTunnel("work");
    write(on ? "home.rule" : "home.rule.disabled", kRules);
    ASSERT_FALSE(store_->SetAutoconnect("work", true));
    // home is added after work, so the list starts as "work, home" in both rounds.
    ASSERT_FALSE(store_->SetAutoconnect("home", true));

    // A refused rename must change nothing; the successful one below depends on home still having
    // its files and list entry.
    Error err = store_->Rename("home", "work");
    EXPECT_TRUE(Is(err, ErrExists));
    EXPECT_EQ(err.text(), "a tunnel with this name exists: work");

    ASSERT_FALSE(store_->Rename("home", "cabin"));
    std::vector<std::string> want = {".autoconnect", "cabin.conf",
                                     on ? "cabin.rule" : "cabin.rule.disabled", "work.conf"};
    EXPECT_EQ(files(), want);
    // home was last, and the new name is appended after home is taken out, so cabin stands last
    // too.
    EXPECT_EQ(*store_->Autoconnects(), (std::vector<std::string>{"work", "cabin"}));
    auto r = store_->Rules("cabin");
    EXPECT_EQ(r->text, kRules);
    EXPECT_EQ(r->on, on);
  }
  // Renaming to the same name is accepted and does nothing.
  EXPECT_FALSE(store_->Rename("cabin", "cabin"));
  Error err = store_->Rename("nope", "x");
  EXPECT_TRUE(Is(err, ErrNoSuchTunnel));
  EXPECT_EQ(err.text(), "no such tunnel: nope");
}

TEST_F(StoreTest, AutoconnectList) {
  addTunnel("home");
  addTunnel("work");
  EXPECT_TRUE(store_->Autoconnects()->empty());
  EXPECT_TRUE(Is(store_->SetAutoconnect("gone", true), ErrNoSuchTunnel));
  ASSERT_FALSE(store_->SetAutoconnect("home", true));
  ASSERT_FALSE(store_->SetAutoconnect("work", true));
  // Adding home again must neither duplicate it nor move it behind work.
  ASSERT_FALSE(store_->SetAutoconnect("home", true));
  EXPECT_EQ(read(".autoconnect"), "home\nwork\n");
  EXPECT_EQ(modeOf(".autoconnect"), 0600u);
  // Turning off a name that is not listed (even one without configuration) changes nothing.
  EXPECT_FALSE(store_->SetAutoconnect("gone", false));
  ASSERT_FALSE(store_->SetAutoconnect("home", false));
  EXPECT_EQ(read(".autoconnect"), "work\n");
  ASSERT_FALSE(store_->SetAutoconnect("work", false));
  // Taking out the last name removes the file; no empty one stays.
  EXPECT_FALSE(has(".autoconnect"));

  // A hand-edited list with a blank line, outer blanks and a repeated name: reading trims, skips
  // and keeps the first of the duplicates.
  write(".autoconnect", "work\n\n  home \t\nwork\n");
  EXPECT_EQ(*store_->Autoconnects(), (std::vector<std::string>{"work", "home"}));
  ASSERT_FALSE(store_->SetAutoconnect("", false));
  EXPECT_FALSE(has(".autoconnect"));

  write(".autoconnect", "work\nbad name\n");
  auto bad = store_->Autoconnects();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrInvalidName));
  EXPECT_EQ(bad.error().text(), ".autoconnect: " + ErrInvalidName.text());
  // home is a valid tunnel, but the damaged list cannot be read, so the change is refused and the
  // bad line is not lost by a rewrite.
  EXPECT_TRUE(Is(store_->SetAutoconnect("home", true), ErrInvalidName));
}

// Without the shared lock two threads could read the same list, and the later write would drop the
// other's name.
TEST_F(StoreTest, ConcurrentAutoconnectChangesLoseNothing) {
  constexpr int kThreads = 8, kRounds = 5;
  // The configurations must exist first, because adding a name checks for its file.
  for (int i = 0; i < kThreads; i++) addTunnel("t" + std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // Each thread uses its own copy of the store, as request handlers would.
    threads.emplace_back([s = *store_, i] {
      std::string name = "t" + std::to_string(i);
      // Each add and remove rewrites the whole shared file, so the rounds create many chances for
      // overlap.
      for (int r = 0; r < kRounds; r++) {
        EXPECT_FALSE(s.SetAutoconnect(name, true));
        EXPECT_FALSE(s.SetAutoconnect(name, false));
      }
      // Each thread ends with its name on, so the final list must hold all eight.
      EXPECT_FALSE(s.SetAutoconnect(name, true));
    });
  }
  for (auto& t : threads) t.join();
  auto list = store_->Autoconnects();
  ASSERT_TRUE(list.ok());
  // The file order depends on thread timing. Sorting as text matches the number order because the
  // numbers have one digit.
  std::sort(list->begin(), list->end());
  std::vector<std::string> want;
  for (int i = 0; i < kThreads; i++) want.push_back("t" + std::to_string(i));
  EXPECT_EQ(*list, want);
  for (const std::string& f : files()) EXPECT_NE(f.rfind(".tmp-", 0), 0u) << f;
}

TEST_F(StoreTest, PutRulesKeepsTheRulesState) {
  // Rules cannot be stored for a tunnel without a configuration.
  EXPECT_TRUE(Is(store_->PutRules("home", kRules).error(), ErrNoSuchTunnel));
  addTunnel("home");

  auto r = store_->Rules("home");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  EXPECT_FALSE(r->on);
  EXPECT_EQ(store_->ParseRules("home")->set, nullptr);

  // A tunnel without rules gets them turned off.
  auto w = store_->PutRules("home", "10.0.0.0/8, direct\n10.0.0.0/8, proxy\nall, proxy\n");
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The repeated network is reported as one warning and does not prevent storing the text.
  EXPECT_EQ(w->size(), 1u);
  EXPECT_TRUE(has("home.rule.disabled"));
  EXPECT_EQ(modeOf("home.rule.disabled"), 0600u);
  // The text is stored but turned off, so there is still no set to use.
  EXPECT_EQ(store_->ParseRules("home")->set, nullptr);

  ASSERT_FALSE(store_->EnableRules("home", true));
  EXPECT_TRUE(has("home.rule"));
  EXPECT_FALSE(has("home.rule.disabled"));
  ASSERT_TRUE(store_->PutRules("home", kRules).ok());
  // Replacing turned-on rules writes ".rule" again, so they stay on.
  EXPECT_EQ(read("home.rule"), kRules);
  auto parsed = store_->ParseRules("home");
  ASSERT_TRUE(parsed.ok());
  ASSERT_NE(parsed->set, nullptr);
  // The fallback comes from the "all, proxy" line of kRules.
  EXPECT_EQ(parsed->set->Fallback, rules::Action::kProxy);

  // A text that does not parse is refused unwrapped and changes nothing.
  auto bad = store_->PutRules("home", "10.0.0.0/8 proxy\n");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches at the start only, so this means "begins with". PutRules adds no
  // file name, since the text came from the caller and not from a file.
  EXPECT_EQ(bad.error().text().rfind("line 1: ", 0), 0u) << bad.error().text();
  EXPECT_EQ(read("home.rule"), kRules);

  // Both files, the ".rule" one wins; a blank text removes both.
  write("home.rule.disabled", "all, direct\n");
  // This state cannot come from PutRules; it stands for a file added by hand.
  EXPECT_TRUE(store_->Rules("home")->on);
  ASSERT_TRUE(store_->PutRules("home", " \n\t\n").ok());
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf"}));

  // A damaged turned-on file names itself.
  write("home.rule", "nonsense\n");
  // Here the text does come from a file, so the message names it before the line.
  auto perr = store_->ParseRules("home");
  ASSERT_FALSE(perr.ok());
  EXPECT_EQ(perr.error().text().rfind("home.rule: line 1: ", 0), 0u) << perr.error().text();
}

TEST_F(StoreTest, RulesSizeLimit) {
  addTunnel("home");
  std::string text = "all, proxy\n";
  // 1,000 bytes: the # sign, 998 letters and the newline.
  std::string line = "#" + std::string(998, 'x') + "\n";
  while (text.size() + line.size() <= kRulesMax) text += line;
  // Fills the text up to the exact limit. After the 11-byte first line and 4,194 filler lines it
  // has 4,194,011 bytes; 293 are missing, so 291 letters go between the # sign and the newline.
  text += "#" + std::string(kRulesMax - text.size() - 2, 'y') + "\n";
  ASSERT_EQ(text.size(), kRulesMax);
  ASSERT_TRUE(store_->PutRules("home", text).ok());
  auto r = store_->Rules("home");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->text.size(), kRulesMax);

  // One byte over the limit is refused from the text's length, before parsing.
  auto big = store_->PutRules("home", text + "#");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "the rules are larger than 4194304 bytes");

  // Written past PutRules, so that the limit on reading is met separately. Its message names the
  // file, unlike the one for a text handed in.
  write("home.rule.disabled", text + "#");
  auto rbig = store_->Rules("home");
  ASSERT_FALSE(rbig.ok());
  EXPECT_EQ(rbig.error().text(), p("home.rule.disabled") + ": larger than 4194304 bytes");
}

TEST_F(StoreTest, EnableRules) {
  addTunnel("home");
  Error err = store_->EnableRules("home", true);
  EXPECT_TRUE(Is(err, ErrNoSuchTunnel));
  EXPECT_EQ(err.text(), "no such tunnel: home has no rules");

  write("home.rule.disabled", "nonsense\n");
  // Turning on parses first, so the damaged text keeps its turned-off name.
  EXPECT_TRUE(store_->EnableRules("home", true));
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf", "home.rule.disabled"}));
  // Already off: nothing to do.
  EXPECT_FALSE(store_->EnableRules("home", false));

  write("home.rule.disabled", kRules);
  ASSERT_FALSE(store_->EnableRules("home", true));
  // The second call finds the rules already on and does nothing.
  ASSERT_FALSE(store_->EnableRules("home", true));
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf", "home.rule"}));
  ASSERT_FALSE(store_->EnableRules("home", false));
  EXPECT_EQ(files(), (std::vector<std::string>{"home.conf", "home.rule.disabled"}));
}

TEST_F(StoreTest, SettingsAndRulesMode) {
  ModeResult m = store_->Settings();
  EXPECT_FALSE(m.error);
  // A missing file is not an error and gives the default mode.
  EXPECT_EQ(m.mode, "userspace");

  ASSERT_FALSE(store_->SetRulesMode("native"));
  // Fixes the exact layout on disk, with its tab and final newline.
  EXPECT_EQ(read("settings.json"), "{\n\t\"rules_mode\": \"native\"\n}\n");
  EXPECT_EQ(modeOf("settings.json"), 0600u);
  EXPECT_EQ(store_->Settings().mode, "native");

  // The comparison respects case, so a capital letter is enough for a refusal.
  Error err = store_->SetRulesMode("Native");
  EXPECT_EQ(err.text(), "rules mode \"Native\": userspace or native");
  // The message quotes the rejected value, so a quote mark or newline in it appears escaped and
  // the error stays on one line.
  EXPECT_EQ(store_->SetRulesMode("a\"b\n").text(), "rules mode \"a\\\"b\\n\": userspace or native");

  // The accepted documents come first: a mode that is empty or missing, or a null document, gives
  // "userspace". The failing ones cover the syntax, the field's type and the outermost value.
  struct Case {
    const char* title;
    std::string json;
    std::string mode;
    bool fails;
  } cases[] = {
      {"other keys ignored", R"({"x": [1, 2], "rules_mode": "native", "y": null})", "native", false},
      {"empty mode", R"({"rules_mode": ""})", "userspace", false},
      {"no mode", "{}", "userspace", false},
      {"null", "null", "userspace", false},
      {"syntax error", "{\"rules_mode\": ", "", true},
      {"trailing text", "{} x", "", true},
      {"wrong type", R"({"rules_mode": 5})", "", true},
      {"not an object", "[]", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    write("settings.json", c.json);
    ModeResult r = store_->Settings();
    // For the failing cases this expects an empty mode, not the default, so a caller can tell the
    // two apart.
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(static_cast<bool>(r.error), c.fails) << r.error.text();
    if (c.fails) {
      EXPECT_EQ(r.error.text().rfind("settings.json: ", 0), 0u) << r.error.text();
      // A damaged file must be repaired by hand first.
      EXPECT_TRUE(store_->SetRulesMode("native"));
      // The refused change leaves the damaged file byte for byte as it was.
      EXPECT_EQ(read("settings.json"), c.json);
    }
  }
}

}  // namespace
}  // namespace skiffgate::confstore
