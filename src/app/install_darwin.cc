// The macOS forms of the daemon's installation and of the login item: launchd job files, the
// administrator scripts and osascript's arguments. Pure text, so they are built and tested on
// every platform; only the code that runs them is Apple's.

#include <fmt/format.h>

#include "app/install.h"

namespace skiffgate::app {

namespace {

// The daemon-wanted marker on macOS, watched by the job's PathState.
constexpr char kDarwinMarker[] = "/Library/Application Support/Skiffgate/daemon-wanted";

// Ends with a line feed, so launchdPlist and agentPlist append their own comment and root element
// directly after it.
constexpr char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a shorter `s` the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The path without its last element and the separators before it; "" when there is none.
std::string_view parentOf(std::string_view path, std::string_view* base) {
  size_t slash = path.rfind('/');
  // `*base` is left untouched here, so callers must pass a view that is already empty to recognise
  // this case.
  if (slash == std::string_view::npos) return {};
  *base = path.substr(slash + 1);
  return path.substr(0, slash);
}

}  // namespace

std::string shellQuote(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted text is closed, an escaped
      // quote added and the text reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Works in a single pass, so the ampersand of an entity just added is not escaped again. Quotes
// stay as they are, which suits element text but not attribute values.
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string launchdPlist(const std::string& helper) {
  std::string s = kPlistHead;
  s += "<!-- Installed by skiffgate.app: the Skiffgate daemon (Skiffgate -daemon). -->\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += fmt::format("\t<string>{}</string>\n", kDaemonLabel);
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  // launchd passes these strings as separate arguments without a shell, so the path needs XML
  // escaping only, not shellQuote.
  s += fmt::format("\t\t<string>{}</string>\n", xmlEscape(helper));
  s += "\t\t<string>-daemon</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>KeepAlive</key>\n";
  s += "\t<dict>\n";
  s += "\t\t<!-- restarted after a failure, not after a client stopped it -->\n";
  s += "\t\t<key>SuccessfulExit</key>\n";
  s += "\t\t<false/>\n";
  s += "\t\t<!-- started when the app asks for it -->\n";
  s += "\t\t<key>PathState</key>\n";
  s += "\t\t<dict>\n";
  // This constant lies in the default wantedDir, which darwinInstallScript creates from its own
  // field; moving one means moving the other.
  s += fmt::format("\t\t\t<key>{}</key>\n", xmlEscape(kDarwinMarker));
  s += "\t\t\t<true/>\n";
  s += "\t\t</dict>\n";
  s += "\t</dict>\n";
  s += "\t<key>StandardErrorPath</key>\n";
  s += "\t<string>/var/log/skiffgate.log</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

std::string agentPlist(const std::string& target) {
  std::string s = kPlistHead;
  s += "<!-- Written by Skiffgate.app: Start at Login. -->\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += fmt::format("\t<string>{}.app</string>\n", kDaemonLabel);
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  // Expects the result of launchTarget, where a bundle ends in ".app"; any other target becomes
  // the sole program argument and is run directly.
  if (hasSuffix(target, ".app")) {
    // A bundle is opened the way Finder would, in the background.
    s += "\t\t<string>/usr/bin/open</string>\n";
    s += "\t\t<string>-g</string>\n";
  }
  s += fmt::format("\t\t<string>{}</string>\n", xmlEscape(target));
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "\t<key>LimitLoadToSessionType</key>\n";
  s += "\t<string>Aqua</string>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

// Peels off three elements from the end. For /A/S.app/Contents/MacOS/S the names are S, MacOS and
// Contents, and /A/S.app remains. A path that runs out of separators leaves the later names empty,
// so the test fails and the executable is returned unchanged.
std::string launchTarget(const std::string& executable) {
  std::string_view name;
  std::string_view macos = parentOf(executable, &name);
  std::string_view macosName;
  std::string_view contents = parentOf(macos, &macosName);
  std::string_view contentsName;
  std::string_view bundle = parentOf(contents, &contentsName);
  if (macosName == "MacOS" && contentsName == "Contents" && hasSuffix(bundle, ".app")) {
    // The views point into `executable`, so the result has to be a copy of its own.
    return std::string(bundle);
  }
  return executable;
}

std::string darwinInstallScript(const std::string& executable, const std::string& tempPlist,
                                const darwinPaths& p) {
  // Directories come before the files put in them, and the job is loaded last, when its plist and
  // helper are in place. Booting out a job that isn't loaded fails, which "|| true" keeps from
  // ending the script under "set -e". The owner fields hold several options and must stay unquoted
  // to split into words.
  return fmt::format(
      "set -e\n"
      "install -d -m 755 {0} {1}\n"
      "install -m 755 {0} {2} {3}\n"
      "install -m 644 {0} {4} {5}\n"
      "install -d -m 1775 {6} {7}\n"
      "{8} bootout system/{9} 2>/dev/null || true\n"
      "{8} bootstrap system {5}",
      p.owner, shellQuote(p.helperDir), shellQuote(executable), shellQuote(p.helper),
      shellQuote(tempPlist), shellQuote(p.plist), p.wantedOwner, shellQuote(p.wantedDir),
      p.launchctl, kDaemonLabel);
}

std::string darwinUninstallScript(const darwinPaths& p) {
  // The job is stopped before its files go. Without "set -e" each line runs whatever the one
  // before gave, and "-f" accepts missing files, so a partial installation can be removed too. The
  // helper's directory is left in place.
  return fmt::format(
      "{0} bootout system/{1} 2>/dev/null || true\n"
      "rm -f {2} {3}\n"
      "rm -rf {4}",
      p.launchctl, kDaemonLabel, shellQuote(p.plist), shellQuote(p.helper),
      shellQuote(p.wantedDir));
}

// Each "-e" supplies one line of the AppleScript, and what follows them becomes argv. The shell
// still interprets the script, so paths inside it must already have gone through shellQuote.
std::vector<std::string> darwinAsAdminArgs(const std::string& script) {
  // The script is osascript's argument, so no character of it is ever AppleScript.
  return {"-e", "on run argv",
          "-e", "do shell script (item 1 of argv) with administrator privileges",
          "-e", "end run",
          script};
}

}  // namespace skiffgate::app
