// The daemon's installation on Linux: systemd units that start the executable this app copies
// into place, the daemon-wanted marker that a path unit watches, pkexec for the administrator's
// consent, and the app's own place in the session (its XDG autostart entry and its lock).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "app/install.h"
#include "base/gotext.h"
#include "base/unique_fd.h"
#include "gui/i18n/i18n.h"
#include "selfinstall/selfinstall.h"

extern char** environ;

namespace skiffgate::app {

namespace {

// The service's unit, kept equal to dist/skiffgate.service.in (a test compares them), so a
// daemon the app installs runs exactly as a packaged one does.
constexpr char kServiceTemplate[] = R"unit([Unit]
Description=Skiffgate VPN daemon (CONNECT-IP tunnels)
Documentation=https://www.rfc-editor.org/rfc/rfc9484
Requires={socket}
After={socket} network-online.target
Wants=network-online.target

[Service]
Type=simple
# The control socket comes from skiffgate.socket (LISTEN_FDS); members of the sudo group may
# control the daemon besides root.
ExecStart={helper} -daemon -group sudo
# A crash is restarted; a "shutdown" asked for by a client removes the daemon-wanted marker and
# ends with success, and the daemon stays down until the next client connects to the socket or
# the app writes the marker again (skiffgate-wanted.path).
Restart=on-failure
RestartSec=2s
# SIGTERM makes the daemon disconnect every tunnel (devices, routes and DNS are removed) before
# it exits.
KillSignal=SIGTERM
TimeoutStopSec=30s

# The daemon runs as root, reduced to what tunnels need: TUN devices, routes, addresses and
# socket binding (CAP_NET_ADMIN), bound and raw sockets (CAP_NET_RAW), and the group of a socket
# it creates itself when started without the socket unit (CAP_CHOWN).
CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE CAP_CHOWN
AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW
NoNewPrivileges=yes
UMask=0077

# Files: everything read-only but the configuration directory and the directory of the
# daemon-wanted marker. That directory is the admin group's too (1775 root:sudo, from
# tmpfiles.d or the app's installation), so the app can ask for the daemon by writing the
# marker; it is not a StateDirectory, whose mode and owner systemd would reset at each start.
# The daemon runs without it.
ProtectSystem=strict
ConfigurationDirectory=skiffgate
ConfigurationDirectoryMode=0700
ReadWritePaths=/etc/skiffgate
ReadWritePaths={wantedDir}
ProtectHome=yes
PrivateTmp=yes

# Devices: only the TUN clone device.
DevicePolicy=closed
DeviceAllow=/dev/net/tun rw

# Kernel and system: netlink for routes and addresses, Unix sockets for the control socket and
# the system bus (systemd-resolved), IPv4 and IPv6 for the tunnels themselves.
RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
RestrictNamespaces=yes
RestrictRealtime=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallErrorNumber=EPERM

[Install]
WantedBy=multi-user.target
Also={socket}
)unit";

constexpr char kSocketTemplate[] = R"unit([Unit]
Description=Skiffgate VPN daemon control socket

[Socket]
ListenStream=/run/skiffgate.sock
# Root and the sudo group, as the daemon's own access rule (-group sudo) allows.
SocketMode=0660
SocketUser=root
SocketGroup=sudo
RemoveOnStop=yes

[Install]
WantedBy=sockets.target
)unit";

constexpr char kPathTemplate[] = R"unit([Unit]
Description=Skiffgate VPN daemon, started while it is wanted

[Path]
# The app writes this marker to start the daemon, the daemon writes it when it starts, and a
# client's "shutdown" removes it; while it exists the daemon is started (at boot too).
PathExists={marker}
Unit={service}

[Install]
WantedBy=paths.target
)unit";

// systemd expands "%" specifiers in every value these units carry.
std::string unitEscapePercent(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One word of a unit's space-separated value (ExecStart=, ReadWritePaths=): double-quoted, with
// C escapes, when it holds anything that would split or change it.
std::string unitWord(std::string_view s) {
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) plain = false;
  }
  if (plain) return unitEscapePercent(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The program of a unit's ExecStart= value: its first word without the prefixes that change how
// systemd runs it ("-", "@", "+", "!", ":"), unquoted and unescaped as systemd reads it. Empty
// when there is none.
std::string execProgram(std::string_view value) {
  std::string raw;
  // Specifiers come first ("%%" is a percent sign); others cannot be resolved here and stay.
  for (size_t i = 0; i < value.size(); i++) {
    raw += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') i++;
  }
  size_t i = raw.find_first_not_of(" \t");
  std::string word;
  char quote = 0;
  for (; i < raw.size(); i++) {
    char c = raw[i];
    if (!quote && (c == ' ' || c == '\t')) break;
    if (!quote && (c == '"' || c == '\'')) {
      quote = c;
      continue;
    }
    if (quote && c == quote) {
      quote = 0;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      char e = raw[++i];
      switch (e) {
        case 'n': word += '\n'; break;
        case 't': word += '\t'; break;
        case 'r': word += '\r'; break;
        case 'x':
          if (i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 && hexDigit(raw[i + 2]) >= 0) {
            word += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
            i += 2;
          }
          break;
        default: word += e;
      }
      continue;
    }
    word += c;
  }
  size_t start = word.find_first_not_of("-@+!:|");
  return start == std::string::npos ? std::string() : word.substr(start);
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

base::Result<std::string> readFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::ErrnoError("open " + path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("read " + path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes a new file (or truncates one) with these bits before the file-creation mask.
base::Error writeFile(const std::string& path, std::string_view data, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return base::ErrnoError("open " + path, errno);
  RETURN_IF_ERROR(writeAll(fd.get(), data, path));
  if (::close(fd.release()) != 0) return base::ErrnoError("close " + path, errno);
  return {};
}

// Creates a directory and its missing parents with `mode`; an existing directory is fine.
base::Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir " + path, ENOTDIR);
  }
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    RETURN_IF_ERROR(mkdirAll(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return base::ErrnoError("mkdir " + path, errno);
  }
  return {};
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// A program's result with its standard output and error read together, as they interleave.
struct runResult {
  base::Error err;  // how it ended, when not with status 0 ("exit status 127", ...)
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string output;
};

runResult runCombined(const std::vector<std::string>& argv) {
  runResult r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = base::ErrnoError("pipe", errno);
    return r;
  }
  base::UniqueFd rd(fds[0]), wr(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and SIGPIPE acting by default, whatever the app's
  // threads and toolkit have set.
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    r.err = base::ErrnoError("fork/exec " + argv[0], rc);
    return r;
  }
  wr.reset();

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) {
      r.err = base::ErrnoError("wait", errno);
      return r;
    }
  }
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
    if (r.status != 0) r.err = base::Error::New(fmt::format("exit status {}", r.status));
  } else if (WIFSIGNALED(ws)) {
    std::string name = ::strsignal(WTERMSIG(ws));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] += 'a' - 'A';
    r.err = base::Error::New("signal: " + name);
  }
  return r;
}

// pkexec's status when the user dismissed the authentication dialog (pkexec(1)).
constexpr int kPkexecDismissed = 126;

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The Exec key's form of one argument (the Desktop Entry Specification): quoted when it holds a
// reserved character, "%" doubled (field codes), then escaped as any string value is.
std::string desktopExecArg(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  std::string a;
  if (quote) a += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) a += '\\';
    a += c;
    if (c == '%') a += '%';
  }
  if (quote) a += '"';
  std::string out;
  for (char c : a) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// ---- units and scripts ----

std::string serviceUnit(const installPaths& p) {
  return fmt::format(kServiceTemplate, fmt::arg("helper", unitWord(p.helper)),
                     fmt::arg("socket", p.socket),
                     fmt::arg("wantedDir", unitWord("-" + p.wantedDir)));
}

std::string socketUnit(const installPaths&) { return kSocketTemplate; }

std::string pathUnit(const installPaths& p) {
  return fmt::format(kPathTemplate, fmt::arg("marker", unitEscapePercent(p.marker)),
                     fmt::arg("service", p.service));
}

std::string installScript(const std::string& executable, const std::string& stagedDir,
                          const installPaths& p) {
  std::string s = "set -e\n";
  s += fmt::format("install -d -m 755 {} {}\n", p.owner, shellQuote(p.helperDir));
  s += fmt::format("install -m 755 {} {} {}\n", p.owner, shellQuote(executable),
                   shellQuote(p.helper));
  for (const std::string* unit : {&p.service, &p.socket, &p.path}) {
    s += fmt::format("install -m 644 {} {} {}\n", p.owner, shellQuote(joinPath(stagedDir, *unit)),
                     shellQuote(joinPath(p.unitDir, *unit)));
  }
  s += fmt::format("install -d -m 1775 {} {}\n", p.wantedOwner, shellQuote(p.wantedDir));
  s += fmt::format("{} daemon-reload\n", p.systemctl);
  s += fmt::format("{} enable {} {}\n", p.systemctl, shellQuote(p.socket), shellQuote(p.path));
  // The service requires the socket, so restarting the socket also restarts a running old
  // daemon, which then runs the new executable.
  s += fmt::format("{} restart {}\n", p.systemctl, shellQuote(p.socket));
  s += fmt::format("{} start {}", p.systemctl, shellQuote(p.path));
  return s;
}

std::string uninstallScript(const installPaths& p) {
  std::string s;
  // The path unit goes first, or it would start the daemon again as it stops; one unit per
  // line, so a unit already gone does not keep the others running.
  for (const std::string* unit : {&p.path, &p.socket, &p.service}) {
    s += fmt::format("{} disable --now {} 2>/dev/null || true\n", p.systemctl, shellQuote(*unit));
  }
  s += fmt::format("rm -f {} {} {} {}\n", shellQuote(joinPath(p.unitDir, p.service)),
                   shellQuote(joinPath(p.unitDir, p.socket)),
                   shellQuote(joinPath(p.unitDir, p.path)), shellQuote(p.helper));
  s += fmt::format("rm -rf {}\n", shellQuote(p.wantedDir));
  s += fmt::format("{} daemon-reload", p.systemctl);
  return s;
}

std::string restartScript(const installPaths& p) {
  return fmt::format("{} restart {}", p.systemctl, shellQuote(p.service));
}

std::vector<std::string> asAdminArgs(const std::string& script, const installPaths& p) {
  return {p.shell, "-c", script};
}

base::Error asAdmin(const std::string& script, const installPaths& p) {
  std::vector<std::string> argv = {p.pkexec};
  for (auto& a : asAdminArgs(script, p)) argv.push_back(std::move(a));
  runResult r = runCombined(argv);
  if (!r.err) return {};
  if (r.status == kPkexecDismissed) return errCancelled;
  std::string out = trimSpace(r.output);
  if (out.empty()) return r.err;
  return base::Errorf("{}: {}", r.err, out);
}

std::string adminShell(const std::string& wrapper) {
  struct stat st;
  if (::stat(wrapper.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(wrapper.c_str(), X_OK) == 0) {
    return wrapper;
  }
  return "/bin/sh";
}

bool packageOwned(const installPaths& p) {
  return !fileExists(joinPath(p.unitDir, p.service)) && fileExists(joinPath(p.packageUnitDir, p.service));
}

base::Error installHelper(const std::string& executable, const installPaths& p) {
  // Copying the app's units over the package's would leave two owners of one daemon; the
  // package's is brought up again instead, and a newer daemon comes with the package.
  if (packageOwned(p)) return asAdmin(restartScript(p), p);
  // systemd refuses to start an executable whose path holds quotes, backslashes or control
  // characters, however the unit quotes it: say so before asking for the password.
  for (unsigned char c : p.helper) {
    if (c == '"' || c == '\'' || c == '\\' || c < ' ' || c == 0x7f) {
      return base::Error::New("the daemon's path " + base::Quote(p.helper) +
                              " cannot be started by systemd");
    }
  }
  const char* tmp = ::getenv("TMPDIR");
  std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::string tmpl = joinPath(base, "skiffgate-XXXXXX");
  // mkdtemp makes the directory 0700: nobody else can swap the units before root copies them.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp " + tmpl, errno);
  const std::string& staged = tmpl;
  struct unitFile {
    std::string name, text;
  };
  const unitFile units[] = {
      {p.service, serviceUnit(p)}, {p.socket, socketUnit(p)}, {p.path, pathUnit(p)}};
  base::Error err;
  for (const auto& u : units) {
    err = writeFile(joinPath(staged, u.name), u.text, 0644);
    if (err) break;
  }
  if (!err) err = asAdmin(installScript(executable, staged, p), p);
  for (const auto& u : units) ::unlink(joinPath(staged, u.name).c_str());
  ::rmdir(staged.c_str());
  return err;
}

base::Error uninstallHelper(const installPaths& p) {
  if (packageOwned(p)) return errPackageOwned;
  return asAdmin(uninstallScript(p), p);
}

// ---- the marker ----

base::Error startDaemon(const installPaths& p) {
  struct stat st;
  if (::stat(p.wantedDir.c_str(), &st) != 0) return {};  // not installed
  // O_NONBLOCK: a FIFO planted at the marker's path fails instead of blocking the app.
  int fd = ::open(p.marker.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0664);
  if (fd < 0) {
    int e = errno;
    // The daemon writes the marker too, as root and only for itself. Present, it already says
    // what the app would say, and the path unit looks at nothing else.
    if ((e == EACCES || e == EPERM) && ::lstat(p.marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return {};
    }
    return base::ErrnoError("open " + p.marker, e);
  }
  if (::close(fd) != 0) return base::ErrnoError("close " + p.marker, errno);
  return {};
}

base::Error restartDaemon(const installPaths& p) {
  base::Error err = asAdmin(restartScript(p), p);
  // The model shows this text; the identity stays for callers that test it.
  if (base::Is(err, errCancelled)) return base::Error::Wrap(gui::i18n::T("cancelled"), err);
  return err;
}

base::Error unmarkWanted(const installPaths& p) {
  if (::unlink(p.marker.c_str()) != 0) return base::ErrnoError("remove " + p.marker, errno);
  return {};
}

// ---- installation state ----

int checkInstall(const std::string& executable, const installPaths& p) {
  // The administrator's units override a package's, as they do for systemd.
  std::string dir = p.unitDir;
  if (!fileExists(joinPath(dir, p.service))) {
    dir = p.packageUnitDir;
    if (!fileExists(joinPath(dir, p.service))) return 0;
  }
  std::string unit = joinPath(dir, p.service);
  std::string helper;
  if (auto text = readFile(unit); text.ok()) {
    size_t pos = 0;
    while (pos < text->size()) {
      size_t end = text->find('\n', pos);
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      constexpr std::string_view key = "ExecStart=";
      if (line.substr(0, key.size()) == key) {
        helper = execProgram(line.substr(key.size()));
        if (!helper.empty()) break;
      }
    }
  }
  if (helper.empty()) return 2;
  selfinstall::installedResult r = selfinstall::Installed(unit, helper, executable);
  if (!r.present) return 0;
  if (!r.same) return 2;
  auto path = readFile(joinPath(dir, p.path));
  if (path.ok() && path->find("PathExists=" + unitEscapePercent(p.marker) + "\n") !=
                       std::string::npos) {
    return 1;
  }
  return 2;
}

int installState(const installPaths& p) {
  auto exe = executablePath();
  if (!exe.ok()) return 2;
  return checkInstall(*exe, p);
}

base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::ErrnoError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) == buf.size()) {
    return base::ErrnoError("readlink /proc/self/exe", ENAMETOOLONG);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// ---- login item ----

std::string autostartEntry(const std::string& target) {
  return fmt::format(
      "[Desktop Entry]\n"
      "# Written by Skiffgate: Start at Login.\n"
      "Type=Application\n"
      "Name=Skiffgate\n"
      "Exec={}\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktopExecArg(target));
}

std::string autostartPath(const std::string& configHome) {
  return joinPath(joinPath(configHome, "autostart"), std::string(kDaemonLabel) + ".app.desktop");
}

base::Result<loginTargetResult> loginTarget() {
  loginTargetResult r;
  const char* xdg = ::getenv("XDG_CONFIG_HOME");
  const char* home = ::getenv("HOME");
  // The base directory specification ignores a relative XDG_CONFIG_HOME.
  if (xdg != nullptr && xdg[0] == '/') {
    r.configHome = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    r.configHome = joinPath(home, ".config");
  } else {
    return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  ASSIGN_OR_RETURN(r.target, executablePath());
  return r;
}

bool startsAtLogin(const std::string& configHome, const std::string& target) {
  auto text = readFile(autostartPath(configHome));
  return text.ok() && *text == autostartEntry(target);
}

base::Error setStartAtLogin(const std::string& configHome, const std::string& target, bool on) {
  std::string path = autostartPath(configHome);
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove " + path, errno);
    }
    return {};
  }
  // A configuration directory made here is the user's alone, as the base directory
  // specification asks; the autostart directory inside it is the usual 0755.
  RETURN_IF_ERROR(mkdirAll(configHome, 0700));
  RETURN_IF_ERROR(mkdirAll(joinPath(configHome, "autostart"), 0755));
  // A failed write leaves the previous entry as it was.
  std::string tmp = path + ".tmp";
  if (base::Error err = writeFile(tmp, autostartEntry(target), 0644)) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::ErrnoError("rename " + tmp + " " + path, e);
  }
  return {};
}

// ---- single instance ----

instanceLock& instanceLock::operator=(instanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

instanceLock::~instanceLock() { release(); }

void instanceLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<instanceLock> singleInstance(const std::string& configHome) {
  std::string dir = joinPath(configHome, "skiffgate");
  RETURN_IF_ERROR(mkdirAll(dir, 0700));
  std::string path = joinPath(dir, "app.lock");
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::ErrnoError("open " + path, errno);
  // flock belongs to the open file description: it holds against a second open of the same
  // file in this process too, and ends when the descriptor is closed, or with the process.
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return instanceLock();
    return base::ErrnoError("flock " + path, errno);
  }
  return instanceLock(fd.release());
}

// ---- texts ----

std::string daemonTitle() {
  std::string s = gui::i18n::T("daemon");
  // The languages the app speaks start this word with an ASCII letter or with a character
  // that has no case.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace skiffgate::app
