/*
 * Exercises the runner at three levels: the access rules against the system's real group database,
 * the order of startup failures, and a whole daemon life over a real socket in a temporary
 * directory. The last test runs Unix on its own thread, talks to it as a client, and reads the
 * shared result only after joining that thread.
 */
#include "daemonrun/daemonrun.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "ipc/ipc.h"

namespace skiffgate::daemonrun {
namespace {

using ::testing::Contains;
using base::Error;
using json = ipc::json;

// Empty when the process's group id has no entry in the group database; the Rules test stops in
// that case, since an empty name would mean root only.
std::string ownGroup() {
  struct group* g = ::getgrgid(::getgid());
  return g ? g->gr_name : "";
}

ipc::Peer P(int64_t uid, std::vector<int64_t> gids = {}) {
  ipc::Peer p;
  p.UID = uid;
  p.GIDs = std::move(gids);
  return p;
}

TEST(AccessTest, Rules) {
  const std::string own = ownGroup();
  ASSERT_FALSE(own.empty());
  const int64_t gid = ::getgid();
  struct Case {
    const char* title;
    std::string group;
    std::vector<int> users;
    ipc::Peer peer;
    bool allowed;
  };
  // Peers are made up, so no real accounts are needed. {7, gid} shows that the whole group list is
  // searched, not just its first entry, and gid + 1 is a near miss. The second case holds a real
  // gid but names no group, so it must still be refused.
  const std::vector<Case> cases = {
      {"root with no group", "", {}, P(0), true},
      {"user with no group", "", {}, P(501, {gid}), false},
      {"member of the group", own, {}, P(501, {7, gid}), true},
      {"not a member", own, {}, P(501, {gid + 1}), false},
      {"listed user outside the group", own, {501}, P(501), true},
      {"unlisted user", own, {502}, P(501), false},
      {"missing group: root only", "no-such-group-xyz", {}, P(0), true},
      {"missing group: others refused", "no-such-group-xyz", {}, P(1, {gid}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto a = UserAccess(c.group, c.users, base::log::Logger());
    ASSERT_TRUE(a.ok()) << a.error().text();
    EXPECT_EQ(a->allow(c.peer), c.allowed);
  }
}

// A missing group must give a usable rule and a warning, not an error. The full line is compared,
// so changing the message or its field breaks this test.
TEST(AccessTest, MissingGroupWarns) {
  auto mem = std::make_shared<base::log::MemoryHandler>();
  auto a = GroupAccess("no-such-group-xyz", base::log::Logger(mem));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->gid, -1);
  EXPECT_THAT(mem->Lines(),
              Contains("level=WARN msg=\"the group does not exist: only root can control the "
                       "daemon\" group=no-such-group-xyz"));
}

class UnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/daemonrun_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(UnixTest, BadStoreFailsBeforeTheSocket) {
  std::string file = dir_ + "/file";
  // A regular file stands where the store expects a directory. If creat fails it returns -1 and
  // close then fails too, so one check covers both calls.
  ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
  UnixOptions o;
  o.Dir = file;
  o.Socket = dir_ + "/ctl.sock";
  Error err = Unix(base::Background(), base::log::DiscardHandler(), o);
  EXPECT_TRUE(err);
  // The absent socket proves the order in Run: the store is opened before Listen is called.
  EXPECT_FALSE(std::filesystem::exists(o.Socket));
}

TEST_F(UnixTest, ShutdownStopsTheDaemon) {
  auto mem = std::make_shared<base::log::MemoryHandler>(base::log::Level::Info);
  std::atomic<int> shutdowns{0};
  UnixOptions o;
  o.Dir = dir_ + "/conf";
  o.Socket = dir_ + "/ctl.sock";
  // A non-empty user list makes the runner pick ListenAll, which is what the mode check below
  // relies on.
  o.Users = {static_cast<int>(::getuid())};
  o.OnShutdown = [&] { shutdowns++; };
  // Starts as an error, so the final check passes only if Unix returned and overwrote it with
  // success.
  Error result = Error::New("not returned");
  std::thread t([&] { result = Unix(base::Background(), mem, o); });

  std::shared_ptr<ipc::Client> c;
  // The socket appears at some moment after the thread starts, so dialling is retried up to 5000
  // times with a millisecond between tries.
  for (int i = 0; i < 5000 && !c; i++) {
    auto d = ipc::Dial(base::Background(), o.Socket);
    if (d.ok()) c = *d;
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(c);
  // Listed users: every local user may connect. The socket answers as soon as it listens and
  // gets its mode a moment later, so the mode is awaited.
  struct stat st {};
  for (int i = 0; i < 5000; i++) {
    ASSERT_EQ(::stat(o.Socket.c_str(), &st), 0);
    // The mask drops the file type bits: a socket's 0140666 becomes 0666.
    if ((st.st_mode & 0777) == 0666) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  json hello;
  // Call returns an error that is true on failure, so ASSERT_FALSE means the request succeeded.
  ASSERT_FALSE(c->Call(base::Background(), "hello", std::nullopt, &hello));
  EXPECT_EQ(hello["version"], 4);
  // The runner's daemon manages rules itself.
  const std::string conf = "[Server]\nURL = https://h\nClient = c\n";
  ASSERT_FALSE(c->Call(base::Background(), "put", json{{"name", "home"}, {"text", conf}}));
  ASSERT_FALSE(c->Call(base::Background(), "rules.put",
                       json{{"name", "home"}, {"text", "10.0.0.0/8, direct\nall, proxy\n"}}));
  // The mode request names no configuration, yet "native" shows up in the rules read back for
  // "home" below.
  ASSERT_FALSE(c->Call(base::Background(), "rules.mode", json{{"mode", "native"}}));
  ipc::RulesResult rules;
  ASSERT_FALSE(c->Call(base::Background(), "rules.get", json{{"name", "home"}}, &rules));
  EXPECT_EQ(rules, (ipc::RulesResult{"home", "10.0.0.0/8, direct\nall, proxy\n", false, "native"}));
  ASSERT_FALSE(c->Call(base::Background(), "shutdown"));
  // Returns only once Unix has finished, which makes result and the log lines complete and free of
  // races to read.
  t.join();
  EXPECT_FALSE(result) << result.text();
  EXPECT_EQ(shutdowns, 1);
  auto lines = mem->Lines();
  // The started line also carries the directory and socket fields, so only its beginning is
  // matched; the stopped line has no fields and is compared whole.
  EXPECT_THAT(lines, Contains(::testing::StartsWith("level=INFO msg=\"skiffgate daemon started\"")));
  EXPECT_THAT(lines, Contains("level=INFO msg=\"skiffgate daemon stopped\""));
}

}  // namespace
}  // namespace skiffgate::daemonrun
