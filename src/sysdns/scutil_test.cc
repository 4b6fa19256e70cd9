// scutil run against stand-in shell scripts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sysdns/sysdns.h"

namespace skiffgate::sysdns {
namespace {

// Each test has its own directory of shell scripts, which scutil runs in place of the real tool
// through its second argument.
class Scutil : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skiff-scutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // rmdir fails on a directory that is not empty, so each path a test creates has to be in files_.
  // Unlinking a path that was never created does no harm.
  void TearDown() override {
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  // Writes an executable stand-in for the tool.
  std::string tool(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    files_.push_back(path);
    return path;
  }
  // Only reserves a path and registers it for removal; the script under test creates the file.
  std::string file(const std::string& name) {
    std::string path = dir_ + "/" + name;
    files_.push_back(path);
    return path;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(Scutil, ScriptGoesToStandardInput) {
  std::string got = file("got");
  std::string t = tool("ok", "cat > '" + got + "'\n");
  std::string script = "d.init\nd.add ServerAddresses * 10.0.0.1\nset State:/x/DNS\n";
  EXPECT_TRUE(scutil(script, t).ok());
  EXPECT_EQ(read(got), script);

  // A large script is not held up by a tool that writes as it reads.
  std::string big;
  // 20,000 lines of 32 bytes are 640,000 bytes, more than a socket buffer usually holds, so run
  // has to send the script in pieces.
  for (int i = 0; i < 20000; i++) big += "d.add SearchDomains * a.example\n";
  std::string echo = tool("echo", "cat > '" + got + "'\n");
  EXPECT_TRUE(scutil(big, echo).ok());
  EXPECT_EQ(read(got), big);
}

// A nonzero exit status wins over the output, which is why "ignored" does not show up. With status
// 0 any output left after trimming is the error.
TEST_F(Scutil, Failures) {
  struct {
    const char* title;
    std::string body;
    std::string text;
  } cases[] = {
      {"output with success", "cat >/dev/null; echo '  No such key  '\n", "scutil: No such key"},
      {"output on stderr", "cat >/dev/null; echo oops >&2\n", "scutil: oops"},
      {"exit status", "cat >/dev/null; echo ignored; exit 3\n", "scutil: exit status 3"},
      {"does not read its input", "exit 1\n", "scutil: exit status 1"},
      {"killed", "kill -9 $$\n", "scutil: signal: killed"},
      {"blank output is no error", "cat >/dev/null; printf ' \\n\\t\\n'\n", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string t = tool("t" + std::to_string(i++), c.body);
    base::Error e = scutil("remove State:/Network/Service/skiffgate-utun1/DNS\n", t);
    EXPECT_EQ(e.text(), c.text) << c.title;
  }
  // The tool cannot be started at all, so the error comes from posix_spawn, and its errno has to
  // survive the added "scutil: " prefix.
  base::Error missing = scutil("x\n", dir_ + "/missing");
  EXPECT_EQ(missing.text(), "scutil: fork/exec " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(base::IsErrno(missing, ENOENT));
}

}  // namespace
}  // namespace skiffgate::sysdns
