/*
 * Checks the generated macOS text against complete expected strings, so a changed tab, line feed
 * or argument order fails a test; no script is run and no file is written. The expected text is
 * spelled out here rather than built with the functions under test, which means an intended change
 * to a plist or script must be made in both places. Login item cases pass through launchTarget
 * into agentPlist, as a real target would, while the escaping helpers are tested both alone and
 * through the text that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/install.h"

namespace skiffgate::app {
namespace {

// A separate copy of the plist header, so that an accidental edit to the one in the implementation
// shows up as a difference.
constexpr char kDarwinHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// The helper path holds an ampersand, angle brackets and double quotes: the first three must come
// out as entities and the quotes unchanged.
TEST(DarwinInstall, LaunchdPlistIsTheJobByteForByte) {
  std::string want = std::string(kDarwinHead) +
                     "<!-- Installed by skiffgate.app: the Skiffgate daemon (Skiffgate -daemon). -->\n"
                     "<plist version=\"1.0\">\n"
                     "<dict>\n"
                     "\t<key>Label</key>\n"
                     "\t<string>org.skiffgate.daemon</string>\n"
                     "\t<key>ProgramArguments</key>\n"
                     "\t<array>\n"
                     "\t\t<string>/Library/Tools &amp; Co/&lt;it&gt; \"x\"</string>\n"
                     "\t\t<string>-daemon</string>\n"
                     "\t</array>\n"
                     "\t<key>RunAtLoad</key>\n"
                     "\t<true/>\n"
                     "\t<key>KeepAlive</key>\n"
                     "\t<dict>\n"
                     "\t\t<!-- restarted after a failure, not after a client stopped it -->\n"
                     "\t\t<key>SuccessfulExit</key>\n"
                     "\t\t<false/>\n"
                     "\t\t<!-- started when the app asks for it -->\n"
                     "\t\t<key>PathState</key>\n"
                     "\t\t<dict>\n"
                     "\t\t\t<key>/Library/Application Support/Skiffgate/daemon-wanted</key>\n"
                     "\t\t\t<true/>\n"
                     "\t\t</dict>\n"
                     "\t</dict>\n"
                     "\t<key>StandardErrorPath</key>\n"
                     "\t<string>/var/log/skiffgate.log</string>\n"
                     "</dict>\n"
                     "</plist>\n";
  std::string got = launchdPlist("/Library/Tools & Co/<it> \"x\"");
  EXPECT_EQ(got, want);
  // Two line feeds come from the header and 28 from the rest, the last one after the closing plist
  // tag.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 30);
}

TEST(DarwinInstall, AgentPlistOpensABundleAndRunsAPlainExecutable) {
  // Wraps the given argument lines in the fixed part of the job, so the cases differ only in
  // ProgramArguments. `args` must bring its own tabs and line feeds.
  auto agent = [](const std::string& args) {
    return std::string(kDarwinHead) +
           "<!-- Written by Skiffgate.app: Start at Login. -->\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>org.skiffgate.daemon.app</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n" +
           args +
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>LimitLoadToSessionType</key>\n"
           "\t<string>Aqua</string>\n"
           "</dict>\n"
           "</plist>\n";
  };
  // The first path shrinks to its bundle, gains the two "open" arguments and has its ampersand
  // escaped; the second has no bundle around it and stays a single argument.
  struct {
    const char* executable;
    std::string args;
  } cases[] = {
      {"/Applications/R&D/Skiffgate.app/Contents/MacOS/Skiffgate",
       "\t\t<string>/usr/bin/open</string>\n"
       "\t\t<string>-g</string>\n"
       "\t\t<string>/Applications/R&amp;D/Skiffgate.app</string>\n"},
      {"/usr/local/bin/skiffgate", "\t\t<string>/usr/local/bin/skiffgate</string>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentPlist(launchTarget(c.executable)), agent(c.args)) << c.executable;
  }
}

// The first two paths, absolute and relative, reduce to the bundle. The others each miss a
// condition: no ".app" suffix, Resources instead of MacOS, no Contents level, nothing before
// Contents, and no separator at all. They must come back unchanged.
TEST(DarwinInstall, LaunchTargetIsTheBundleOnlyForItsMacOSExecutable) {
  struct {
    const char* executable;
    const char* target;
  } cases[] = {
      {"/Applications/Skiffgate.app/Contents/MacOS/Skiffgate", "/Applications/Skiffgate.app"},
      {"Skiffgate.app/Contents/MacOS/Skiffgate", "Skiffgate.app"},
      {"/Applications/Skiffgate/Contents/MacOS/Skiffgate",
       "/Applications/Skiffgate/Contents/MacOS/Skiffgate"},
      {"/Applications/Skiffgate.app/Contents/Resources/Skiffgate",
       "/Applications/Skiffgate.app/Contents/Resources/Skiffgate"},
      {"/Applications/Skiffgate.app/MacOS/Skiffgate", "/Applications/Skiffgate.app/MacOS/Skiffgate"},
      {"Contents/MacOS/Skiffgate", "Contents/MacOS/Skiffgate"},
      {"skiffgate", "skiffgate"},
  };
  for (const auto& c : cases) EXPECT_EQ(launchTarget(c.executable), c.target) << c.executable;
}

TEST(DarwinInstall, ScriptsQuoteEveryPath) {
  // Only the helper is replaced, so the other paths in the expected text are the defaults of
  // darwinPaths, including a directory with a space in its name.
  darwinPaths p;
  p.helper = "/Library/PrivilegedHelperTools/it's";
  EXPECT_EQ(darwinInstallScript("/Applications/Bob's Skiffgate.app/Contents/MacOS/Skiffgate",
                                "/tmp/skiffgate-123.plist", p),
            "set -e\n"
            "install -d -m 755 -o root -g wheel '/Library/PrivilegedHelperTools'\n"
            "install -m 755 -o root -g wheel "
            "'/Applications/Bob'\\''s Skiffgate.app/Contents/MacOS/Skiffgate' "
            "'/Library/PrivilegedHelperTools/it'\\''s'\n"
            "install -m 644 -o root -g wheel '/tmp/skiffgate-123.plist' "
            "'/Library/LaunchDaemons/org.skiffgate.daemon.plist'\n"
            "install -d -m 1775 -o root -g admin '/Library/Application Support/Skiffgate'\n"
            "/bin/launchctl bootout system/org.skiffgate.daemon 2>/dev/null || true\n"
            "/bin/launchctl bootstrap system '/Library/LaunchDaemons/org.skiffgate.daemon.plist'");
  // Uses the same `p` as the install script, so the helper with the apostrophe must be quoted
  // identically for the removal to name the file that was installed.
  EXPECT_EQ(darwinUninstallScript(p),
            "/bin/launchctl bootout system/org.skiffgate.daemon 2>/dev/null || true\n"
            "rm -f '/Library/LaunchDaemons/org.skiffgate.daemon.plist' "
            "'/Library/PrivilegedHelperTools/it'\\''s'\n"
            "rm -rf '/Library/Application Support/Skiffgate'");
}

TEST(DarwinInstall, EscapingAndAdminArguments) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d\"e'f");
  // An empty path still yields a word, so the arguments after it in a command would not shift.
  EXPECT_EQ(shellQuote(""), "''");
  // Two quotes give ten characters: the opening quote, four for each quote in the input, and the
  // closing one.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
  // Command substitution, backticks and a final backslash have no meaning inside single quotes, so
  // they pass through unaltered.
  EXPECT_EQ(shellQuote("$(rm -rf /) `x` \\"), "'$(rm -rf /) `x` \\'");
  // Holds both kinds of quotes and a variable, all of which must reach the last argument without
  // any escaping.
  std::string script = "echo \"quoted\" 'and' $HOME";
  // The parentheses around the vector keep the macro from taking the commas in its braces as
  // argument separators.
  EXPECT_EQ(darwinAsAdminArgs(script),
            (std::vector<std::string>{"-e", "on run argv", "-e",
                                      "do shell script (item 1 of argv) with administrator privileges",
                                      "-e", "end run", script}));
}

}  // namespace
}  // namespace skiffgate::app
