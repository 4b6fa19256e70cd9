#pragma once
// Putting the root daemon in place from the tray app, and the app's own place in the session:
// installing, updating, removing and restarting the daemon with an administrator's consent
// (pkexec), telling the service manager that the daemon is wanted (a marker file that a systemd
// path unit watches), reporting whether the installed daemon is this app's executable, the
// login item (an XDG autostart entry) and the single-instance lock.
//
// The macOS forms of the same mechanisms (launchd job files, the administrator scripts, the
// osascript arguments) are pure functions here, tested byte for byte.
//
// Nothing here touches widgets: the app's windows call these and show the results. Blocking
// calls (asAdmin above all, which waits for the user) belong on a background task.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace skiffgate::app {

// The user dismissed the administrator dialog.
inline const base::Error errCancelled = base::NewSentinel("cancelled");

// The daemon's service name in reverse-domain form; the login item is this followed by ".app".
inline constexpr char kDaemonLabel[] = "org.skiffgate.daemon";

// The daemon's units are the skiffgate package's: the app neither copies over them nor removes
// them (the package manager does both).
inline const base::Error errPackageOwned = base::NewSentinel(
    "the daemon was installed by the skiffgate package; remove it with apt");

// The package's wrapper that pkexec runs: its polkit action names Skiffgate and what it is about
// to do in the administrator dialog, where a plain shell would be named "/bin/sh".
inline constexpr char kAdminShell[] = "/usr/libexec/skiffgate/admin-shell";
// `wrapper` when it is an executable file, else "/bin/sh".
std::string adminShell(const std::string& wrapper = kAdminShell);

// Where the daemon goes on Linux and what puts it there. Tests point every path into a
// temporary directory.
struct installPaths {
  std::string helperDir = "/usr/local/libexec/skiffgate";
  std::string helper = "/usr/local/libexec/skiffgate/skiffgate";
  // The administrator's unit directory: the app installs its units here.
  std::string unitDir = "/etc/systemd/system";
  // The distribution's unit directory: a package installs its units here.
  std::string packageUnitDir = "/lib/systemd/system";
  std::string service = "skiffgate.service";
  std::string socket = "skiffgate.socket";
  std::string path = "skiffgate-wanted.path";
  // The directory of the daemon-wanted marker (mode 1775, group sudo) and the marker itself.
  std::string wantedDir = "/var/lib/skiffgate";
  std::string marker = "/var/lib/skiffgate/daemon-wanted";
  std::string owner = "-o root -g root";
  std::string wantedOwner = "-o root -g sudo";
  std::string systemctl = "/usr/bin/systemctl";
  // The program pkexec runs with "-c" and the script.
  std::string shell = adminShell();
  std::string pkexec = "/usr/bin/pkexec";
};

// ---- Linux ----

// The unit files the app installs, for a daemon executable at `helper`.
std::string serviceUnit(const installPaths& p);
std::string socketUnit(const installPaths& p);
std::string pathUnit(const installPaths& p);

// A path in single quotes for a shell ("'" becomes "'\''").
std::string shellQuote(std::string_view path);

// The install script: copies `executable` to the helper path, the three unit files from
// `stagedDir` into the unit directory, creates the marker's directory, reloads the service
// manager, enables the socket and the path unit, restarts the socket (which restarts a running
// old daemon, whose service requires it) and starts the path unit. Lines joined by line feeds.
std::string installScript(const std::string& executable, const std::string& stagedDir,
                          const installPaths& p);
// Stops and disables the units, removes them and the helper and the marker's directory; the
// tunnel configurations are kept.
std::string uninstallScript(const installPaths& p);
// Restarts the daemon's service.
std::string restartScript(const installPaths& p);

// The arguments pkexec is run with: the shell, "-c" and the script (data, never part of a
// command text).
std::vector<std::string> asAdminArgs(const std::string& script, const installPaths& p);
// Runs the script as administrator. pkexec's "dismissed" status (126) gives errCancelled; any
// other failure "<run error>: <trimmed output>" ("exit status 127: ...", "signal: killed"), or
// the run error alone when there was no output.
base::Error asAdmin(const std::string& script, const installPaths& p = {});

// The whole installation from the app (unless packageOwned: see there): stages the three units (serviceUnit, socketUnit,
// pathUnit) in a private temporary directory, runs installScript with `executable` as
// administrator and removes the staged files, whatever happened. errCancelled when the user
// dismissed the dialog.
base::Error installHelper(const std::string& executable, const installPaths& p = {});
// asAdmin of uninstallScript.
base::Error uninstallHelper(const installPaths& p = {});

// True when the service unit is the package's (in packageUnitDir) and the administrator's unit
// directory does not override it. For such a daemon installHelper restarts it (the package's
// executable stays in place; a newer one comes with the package) and uninstallHelper refuses
// with errPackageOwned, touching nothing.
bool packageOwned(const installPaths& p);

// The marker: startDaemon writes it (mode 0664) when the marker's directory exists, and does
// nothing, without error, when the daemon is not installed; a marker the daemon wrote for
// itself, which the user may not truncate, is left as it is, without error. restartDaemon gives
// the localised "cancelled" (still Is errCancelled) when the user dismissed the dialog.
// unmarkWanted removes the marker.
base::Error startDaemon(const installPaths& p = {});
base::Error restartDaemon(const installPaths& p = {});
base::Error unmarkWanted(const installPaths& p = {});

// 0 not installed (no service unit in either unit directory), 1 installed and current (the
// executable the unit starts has the same content as `executable`, and a path unit on the
// marker is there), 2 installed but different.
int checkInstall(const std::string& executable, const installPaths& p);
// checkInstall for the running executable (2 when its path cannot be found).
int installState(const installPaths& p = {});
// The running executable's absolute path, symbolic links resolved.
base::Result<std::string> executablePath();

// The login item: an XDG autostart entry "<configHome>/autostart/org.skiffgate.daemon.app.desktop".
std::string autostartEntry(const std::string& target);
std::string autostartPath(const std::string& configHome);
// The user's configuration directory (XDG_CONFIG_HOME, else ~/.config) and the target to start.
struct loginTargetResult {
  std::string configHome;
  std::string target;
};
base::Result<loginTargetResult> loginTarget();
// True when the entry exists and its bytes equal autostartEntry(target).
bool startsAtLogin(const std::string& configHome, const std::string& target);
// On: written to a temporary name, then renamed. Off: removed (missing is fine).
base::Error setStartAtLogin(const std::string& configHome, const std::string& target, bool on);

// The single-instance lock: flock on "<configHome>/skiffgate/app.lock" (directory 0700, file
// 0600). Not acquired (and no error) when another process holds it. The lock lasts while the
// returned object lives.
class instanceLock {
 public:
  instanceLock() = default;
  explicit instanceLock(int fd) : fd_(fd) {}
  instanceLock(instanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  instanceLock& operator=(instanceLock&& o) noexcept;
  ~instanceLock();
  bool acquired() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};
base::Result<instanceLock> singleInstance(const std::string& configHome);

// The localised word "daemon" with its first character in upper case.
std::string daemonTitle();

// ---- macOS forms, pure ----

std::string xmlEscape(std::string_view text);
std::string launchdPlist(const std::string& helper);
std::string agentPlist(const std::string& target);
std::string launchTarget(const std::string& executable);

struct darwinPaths {
  std::string helperDir = "/Library/PrivilegedHelperTools";
  std::string helper = std::string("/Library/PrivilegedHelperTools/") + kDaemonLabel;
  std::string plist = std::string("/Library/LaunchDaemons/") + kDaemonLabel + ".plist";
  std::string wantedDir = "/Library/Application Support/Skiffgate";
  std::string owner = "-o root -g wheel";
  std::string wantedOwner = "-o root -g admin";
  std::string launchctl = "/bin/launchctl";
};
std::string darwinInstallScript(const std::string& executable, const std::string& tempPlist,
                                const darwinPaths& p);
std::string darwinUninstallScript(const darwinPaths& p);
// The arguments of /usr/bin/osascript for a script run with administrator privileges.
std::vector<std::string> darwinAsAdminArgs(const std::string& script);

}  // namespace skiffgate::app
