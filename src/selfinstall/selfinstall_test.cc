/*
 * The tests write files into a fresh temporary directory and compare them through SameFile and
 * Installed. SetUp makes the directory and a content of several read blocks, file() writes one
 * file and returns its path, and TearDown removes the whole tree. The last test is one sequence on
 * fixed paths: it adds the unit, then the helper, then overwrites the helper, and asks Installed
 * again after each step.
 */
#include "selfinstall/selfinstall.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/helpers.h"

namespace skiffgate::selfinstall {
namespace {

class SelfInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selfinstall_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Larger than one read block, so the digest covers several reads.
    big_.resize(200 * 1024 + 7);
    // i * 131 alone repeats every 256 bytes; i / 977 shifts the pattern, so the 64 KiB blocks
    // differ. The second block starts with 67 where the first starts with 0.
    for (size_t i = 0; i < big_.size(); i++) big_[i] = static_cast<char>(i * 131 + i / 977);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  std::string big_;
};

TEST_F(SelfInstallTest, SameFileComparesWholeContent) {
  std::string lastByte = big_;
  // Flipping one bit keeps the size, so only the content can tell the files apart.
  lastByte.back() ^= 1;
  std::string firstByte = big_;
  firstByte.front() ^= 1;
  struct {
    const char* title;
    std::string other;
    bool same;
  } cases[] = {
      {"a copy", big_, true},
      {"last byte differs", lastByte, false},
      {"first byte differs", firstByte, false},
      {"one byte shorter", big_.substr(0, big_.size() - 1), false},
      {"empty", "", false},
  };
  std::string a = file("a", big_);
  // The same count after the loop shows that fileHash closes both files on success; the next test
  // checks this for failures.
  int fds = base::OpenFds();
  for (const auto& c : cases) {
    auto r = SameFile(a, file("b", c.other));
    ASSERT_TRUE(r.ok()) << c.title << ": " << r.error().text();
    EXPECT_EQ(*r, c.same) << c.title;
  }
  EXPECT_EQ(base::OpenFds(), fds);
  auto empty = SameFile(file("e1", ""), file("e2", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
}

TEST_F(SelfInstallTest, SameFileReturnsOpenAndReadErrors) {
  std::string a = file("a", "x");
  int fds = base::OpenFds();
  auto missing = SameFile(a, dir_ + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT));
  // The missing file comes first here, so the error is from the first hash.
  EXPECT_FALSE(SameFile(dir_ + "/missing", a).ok());

  // A directory opens but cannot be read.
  auto dir = SameFile(dir_, a);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(base::OpenFds(), fds);
}

TEST_F(SelfInstallTest, InstalledReportsPresenceAndSameness) {
  std::string exe = file("exe", big_);
  std::string unit = dir_ + "/skiffgate.service";
  std::string helper = dir_ + "/helper";

  installedResult r = Installed(unit, helper, exe);
  EXPECT_FALSE(r.present);
  EXPECT_FALSE(r.same);

  file("skiffgate.service", "[Service]\n");
  r = Installed(unit, helper, exe);  // unit without its helper
  EXPECT_TRUE(r.present);
  EXPECT_FALSE(r.same);

  file("helper", big_);
  r = Installed(unit, helper, exe);
  EXPECT_TRUE(r.present);
  EXPECT_TRUE(r.same);

  // file() truncates what was there, so this replaces the helper at the same path, as an update
  // would.
  file("helper", big_ + "v2");
  r = Installed(unit, helper, exe);
  EXPECT_TRUE(r.present);
  EXPECT_FALSE(r.same);
}

}  // namespace
}  // namespace skiffgate::selfinstall
