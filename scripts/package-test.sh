#!/usr/bin/env bash
# The Debian package's test: makes the package from an existing build (no second compilation),
# lints it, installs it with apt, checks what landed (files and modes, units, manual pages,
# completion, desktop entry, polkit action), runs the installed daemon against the test server
# in network namespaces, upgrades it (the tunnel configurations and autoconnect survive), removes
# it (the configurations stay) and purges it (nothing is left).
#
#   bash scripts/package-test.sh [BUILD_DIR]     (default: build)
#
# Run as root on a machine without the skiffgate package; it cleans up after itself, whatever
# happens. systemd need not be running: what only a running systemd shows (the socket listening
# after installation) is skipped, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "package-test: run as root: it installs a package and creates network namespaces" >&2
  exit 1
fi
BUILD=$(realpath "${1:-build}")
VERSION=$(dpkg-parsechangelog -l debian/changelog -S Version)
ARCH=$(dpkg --print-architecture)
DEB=skiffgate_${VERSION}_${ARCH}.deb
TESTSERVER=$BUILD/tools/testserver/skiffgate-testserver
for f in "$BUILD/src/app/skiffgate" "$BUILD/tools/skiffgatectl/skiffgatectl" "$TESTSERVER"; do
  [ -x "$f" ] || { echo "package-test: $f is not built" >&2; exit 1; }
done
if dpkg-query -W -f='${db:Status-Status}' skiffgate 2>/dev/null | grep -qv '^not-installed$'; then
  echo "package-test: the skiffgate package is installed here already; the test would replace it" >&2
  exit 1
fi

# Purging takes /etc/skiffgate and /var/lib/skiffgate; a machine's own are not the test's to take.
for d in /etc/skiffgate /var/lib/skiffgate; do
  if [ -e "$d" ]; then
    echo "package-test: $d exists already (a daemon installed otherwise?); purging the package would remove it" >&2
    exit 1
  fi
done

WORK=$(mktemp -d /tmp/skiffgate-pkg.XXXXXX)
SRV=skgpkg-srv
CLI=skgpkg-cli
SERVER_IP=10.201.19.1
CLIENT_IP=10.201.19.2
WEB_IP=10.201.20.1
SOCKET=$WORK/skiffgate.sock
INSTALLED=
DAEMON_PID=
SERVER_PID=
SKIPPED=()

say() { printf '\n-- %s\n' "$*"; }
fail() {
  echo "package-test: FAIL: $*" >&2
  exit 1
}
ctl() { /usr/bin/skiffgatectl -socket "$SOCKET" "$@"; }

stopDaemon() {
  if [ -n "$DAEMON_PID" ]; then
    kill -TERM "$DAEMON_PID" 2>/dev/null || true
    wait "$DAEMON_PID" 2>/dev/null || true
    DAEMON_PID=
  fi
}

cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  stopDaemon
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  ip netns del "$CLI" 2>/dev/null
  ip netns del "$SRV" 2>/dev/null
  if [ -n "$INSTALLED" ]; then
    dpkg --purge skiffgate >/dev/null 2>&1
  fi
  if [ "$rc" != 0 ]; then
    for log in "$WORK"/*.log; do
      [ -s "$log" ] && { echo "==> $log" >&2; tail -n 30 "$log" >&2; }
    done
  fi
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- build and lint ----

say "building $DEB from $BUILD"
# dpkg-buildpackage writes into debian/ and next to the source tree: a copy of what it reads
# keeps the working tree clean.
mkdir -p "$WORK/src"
cp -r debian README.md "$WORK/src/"
if ! (cd "$WORK/src" && SKIFF_PREBUILT=$BUILD dpkg-buildpackage -b -nc -us -uc >"$WORK/build.log" 2>&1); then
  fail "dpkg-buildpackage failed"
fi
[ -f "$WORK/$DEB" ] || fail "no $DEB"

say "lintian"
lint=0
lintian --fail-on error --display-level '>=warning' "$WORK/$DEB" >"$WORK/lintian.raw" 2>&1 || lint=$?
grep -v 'running with root privileges' "$WORK/lintian.raw" >"$WORK/lintian.out" || true
cat "$WORK/lintian.out"
[ "$lint" = 0 ] && ! grep -q '^E:' "$WORK/lintian.out" || fail "lintian reports errors"
echo "no errors"

# ---- install ----

say "installing with apt"
INSTALLED=1
apt-get install -y --no-install-recommends "$WORK/$DEB" >"$WORK/apt.log" 2>&1 || fail "apt-get install failed"

# path, type (f, d, x for executable), mode, owner:group
expect=(
  "/usr/bin/skiffgate x 755 root:root"
  "/usr/bin/skiffgatectl x 755 root:root"
  "/usr/libexec/skiffgate/admin-shell x 755 root:root"
  "/lib/systemd/system/skiffgate.service f 644 root:root"
  "/lib/systemd/system/skiffgate.socket f 644 root:root"
  "/lib/systemd/system/skiffgate-wanted.path f 644 root:root"
  "/usr/lib/tmpfiles.d/skiffgate.conf f 644 root:root"
  "/usr/share/man/man8/skiffgate.8.gz f 644 root:root"
  "/usr/share/man/man1/skiffgatectl.1.gz f 644 root:root"
  "/usr/share/bash-completion/completions/skiffgatectl f 644 root:root"
  "/usr/share/applications/skiffgate.desktop f 644 root:root"
  "/usr/share/polkit-1/actions/org.skiffgate.daemon.policy f 644 root:root"
  "/usr/share/doc/skiffgate/README.Debian f 644 root:root"
  "/usr/share/doc/skiffgate/copyright f 644 root:root"
  "/etc/skiffgate d 700 root:root"
)
for n in 16 22 24 32 48 64 96 128 256 512; do
  expect+=("/usr/share/icons/hicolor/${n}x${n}/apps/skiffgate.png f 644 root:root")
done
say "files and modes"
for e in "${expect[@]}"; do
  read -r path kind mode owner <<<"$e"
  case $kind in
    d) [ -d "$path" ] || fail "$path is not a directory" ;;
    f) [ -f "$path" ] || fail "$path is missing" ;;
    x) [ -f "$path" ] && [ -x "$path" ] || fail "$path is not an executable file" ;;
  esac
  got="$(stat -c '%a %U:%G' "$path")"
  [ "$got" = "$mode $owner" ] || fail "$path: $got, want $mode $owner"
done
echo "${#expect[@]} paths with their modes"
for n in 16 48 256; do
  file "/usr/share/icons/hicolor/${n}x${n}/apps/skiffgate.png" | grep -q "PNG image data, $n x $n, 8-bit/color RGBA" ||
    fail "the ${n}x${n} icon is not a $n by $n RGBA PNG"
done
grep -qx 'ExecStart=/usr/bin/skiffgate -daemon -group sudo' /lib/systemd/system/skiffgate.service ||
  fail "the service does not start /usr/bin/skiffgate"
if command -v systemd-tmpfiles >/dev/null; then
  [ "$(stat -c '%a %U:%G' /var/lib/skiffgate)" = "1775 root:sudo" ] ||
    fail "/var/lib/skiffgate: $(stat -c '%a %U:%G' /var/lib/skiffgate), want 1775 root:sudo"
else
  SKIPPED+=("/var/lib/skiffgate from tmpfiles.d (no systemd-tmpfiles)")
fi
# Enabled as the package says: the socket and the path unit; the service is socket-activated.
[ -L /etc/systemd/system/sockets.target.wants/skiffgate.socket ] || fail "skiffgate.socket is not enabled"
[ -L /etc/systemd/system/paths.target.wants/skiffgate-wanted.path ] || fail "skiffgate-wanted.path is not enabled"
[ ! -e /etc/systemd/system/multi-user.target.wants/skiffgate.service ] || fail "the service is enabled by itself"

say "systemd-analyze verify"
if ! command -v systemd-analyze >/dev/null; then
  SKIPPED+=("systemd-analyze verify (no systemd-analyze)")
elif systemd-analyze verify /lib/systemd/system/skiffgate.service /lib/systemd/system/skiffgate.socket \
  /lib/systemd/system/skiffgate-wanted.path >"$WORK/verify.log" 2>&1; then
  echo "the units pass"
elif grep -qiE 'system has not been booted|failed to (connect|initialize|setup)|permission denied|not supported' "$WORK/verify.log"; then
  SKIPPED+=("systemd-analyze verify (cannot run here: $(head -n 1 "$WORK/verify.log"))")
else
  cat "$WORK/verify.log" >&2
  fail "systemd-analyze verify rejects the units"
fi
if [ -d /run/systemd/system ]; then
  systemctl is-active --quiet skiffgate.socket || fail "skiffgate.socket does not listen after installation"
  [ -S /run/skiffgate.sock ] || fail "no /run/skiffgate.sock"
else
  SKIPPED+=("the socket listening after installation (systemd is not running: $(ps -p 1 -o comm=))")
fi

say "manual pages"
for page in skiffgate.8 skiffgatectl.1; do
  name=${page%.*}
  sec=${page##*.}
  file=/usr/share/man/man$sec/$page.gz
  warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l $file warns: $warnings"
  [ "$(man -w "$sec" "$name")" = "$file" ] || fail "man $sec $name does not find $file"
done
# Every command and flag is in its page.
rendered=$(MANWIDTH=200 man -l /usr/share/man/man1/skiffgatectl.1.gz 2>/dev/null)
for word in list status stats get put delete rename connect disconnect autoconnect logs shutdown watch \
  "rules get" "rules put" "rules enable" "rules disable" "rules load" "rules mode" -socket -json -create -wait; do
  grep -qF -- "$word" <<<"$rendered" || fail "skiffgatectl(1) does not mention $word"
done
rendered=$(MANWIDTH=200 man -l /usr/share/man/man8/skiffgate.8.gz 2>/dev/null)
for word in -daemon -dir -socket -group -pprof /etc/skiffgate settings.json /run/skiffgate.sock \
  /var/lib/skiffgate/daemon-wanted SKIFFGATE_LANG LISTEN_FDS "EXIT STATUS"; do
  grep -qF -- "$word" <<<"$rendered" || fail "skiffgate(8) does not mention $word"
done
echo "both render without warnings and name every command and flag"

say "desktop entry and polkit action"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/skiffgate.desktop || fail "the desktop entry is not valid"
else
  SKIPPED+=("desktop-file-validate (not installed)")
fi
python3 - <<'PY' || fail "the polkit policy is not what the app needs"
import xml.etree.ElementTree as ET
a = ET.parse("/usr/share/polkit-1/actions/org.skiffgate.daemon.policy").getroot().find("action")
assert a.get("id") == "org.skiffgate.daemon.install"
notes = {n.get("key"): n.text for n in a.findall("annotate")}
assert notes["org.freedesktop.policykit.exec.path"] == "/usr/libexec/skiffgate/admin-shell", notes
assert "Skiffgate daemon" in a.find("message").text
PY
# The wrapper runs the script it is given and nothing else.
[ "$(/usr/libexec/skiffgate/admin-shell -c 'echo "$0:ok"')" = "/bin/sh:ok" ] || fail "admin-shell -c does not run its script"
if /usr/libexec/skiffgate/admin-shell 'echo no' >/dev/null 2>&1; then fail "admin-shell runs a script without -c"; fi
if /usr/libexec/skiffgate/admin-shell -c 'echo no' extra >/dev/null 2>&1; then fail "admin-shell takes extra arguments"; fi
echo "valid; the action runs the wrapper"

# Completion as bash asks for it: the words so far, the cursor on the last one.
complete_words() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source /usr/share/bash-completion/completions/skiffgatectl
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _skiffgatectl skiffgatectl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' complete "$@"
}
expectCompletion() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}
say "bash completion"
expectCompletion "autoconnect connect delete disconnect get list logs put rename rules shutdown stats status watch " skiffgatectl ""
expectCompletion "delete disconnect " skiffgatectl d
expectCompletion "disable enable get load mode put " skiffgatectl rules ""
expectCompletion "native userspace " skiffgatectl rules mode ""
expectCompletion "-create -h -json -socket " skiffgatectl put x -
expectCompletion "off on " skiffgatectl autoconnect x ""
echo "commands, rules sub-commands and flags"

# ---- the installed daemon against the test server ----

say "the installed daemon: skiffgate -daemon against the test server"
ip netns del "$CLI" 2>/dev/null || true
ip netns del "$SRV" 2>/dev/null || true
ip netns add "$SRV"
ip netns add "$CLI"
ip -n "$CLI" link add skgpkg-c type veth peer name skgpkg-s netns "$SRV"
ip -n "$CLI" link set lo up
ip -n "$CLI" addr add "$CLIENT_IP/24" dev skgpkg-c
ip -n "$CLI" link set skgpkg-c up
ip -n "$CLI" route add default via 10.201.19.254 dev skgpkg-c
ip -n "$SRV" link set lo up
ip -n "$SRV" addr add "$SERVER_IP/24" dev skgpkg-s
ip -n "$SRV" link set skgpkg-s up
ip -n "$SRV" addr add "$WEB_IP/32" dev lo

(umask 077 && head -c 18 /dev/urandom | base64 >"$WORK/password")
ip netns exec "$SRV" "$TESTSERVER" -listen "$SERVER_IP:4433" -hostname "$SERVER_IP" \
  -user demo -password-file "$WORK/password" -cert-out "$WORK/server.pem" -forward skgpkg-fwd \
  -address 10.88.0.2/32 -route 10.201.20.0/24 2>"$WORK/testserver.log" &
SERVER_PID=$!
for _ in $(seq 50); do [ -s "$WORK/server.pem" ] && break; sleep 0.1; done
[ -s "$WORK/server.pem" ] || fail "the test server did not start"

# The daemon keeps its tunnels in the package's /etc/skiffgate, so that the upgrade, removal and
# purge below show what becomes of them. The marker's directory gets a tmpfs of its own inside
# the daemon's mount namespace (ip netns exec makes one), so the host's stays as the package
# left it.
startDaemon() {
  ip netns exec "$CLI" sh -c 'mount -t tmpfs skgpkg /var/lib/skiffgate 2>/dev/null; exec "$@"' sh \
    /usr/bin/skiffgate -daemon -socket "$SOCKET" -group "" 2>>"$WORK/daemon.log" &
  DAEMON_PID=$!
  for _ in $(seq 50); do ctl list >/dev/null 2>&1 && break; sleep 0.1; done
  ctl list >/dev/null || fail "the installed daemon does not answer"
}
startDaemon

CADATA=$(sed -e '/-----/d' "$WORK/server.pem" | tr -d '\n')
(umask 077 && cat >"$WORK/demo.conf") <<EOF
[Interface]
DNS = off

[Server]
URL = https://$SERVER_IP:4433
Client = demo
Password = $(cat "$WORK/password")
CAData = $CADATA
EOF
ctl put demo "$WORK/demo.conf" -create
ctl autoconnect demo on
ctl connect demo -wait || fail "the tunnel did not come up"
ip netns exec "$CLI" ping -c 1 -W 3 "$WEB_IP" >/dev/null || fail "no ping through the tunnel"
[ -f /etc/skiffgate/demo.conf ] || fail "the daemon did not store demo.conf in /etc/skiffgate"
echo "connected; ping through the tunnel; demo.conf in /etc/skiffgate"

say "the tunnel names in completion, from the running daemon"
expectCompletion "demo " skiffgatectl -socket "$SOCKET" connect ""
expectCompletion "demo " skiffgatectl -socket "$SOCKET" rules enable ""

# ---- upgrade, removal, purge ----

say "upgrade: the same package again"
stopDaemon
apt-get install -y --no-install-recommends --reinstall "$WORK/$DEB" >>"$WORK/apt.log" 2>&1 || fail "the upgrade failed"
[ -f /etc/skiffgate/demo.conf ] || fail "the upgrade lost demo.conf"
[ "$(stat -c '%a' /etc/skiffgate)" = 700 ] || fail "the upgrade changed /etc/skiffgate's mode"
if [ ! -d /run/systemd/system ]; then
  SKIPPED+=("the daemon's restart by systemd on upgrade (systemd is not running); the restart is started by hand")
fi
# What the service's restart does: the new daemon connects the autoconnect tunnel by itself.
startDaemon
up=
for _ in $(seq 100); do
  if ctl status 2>/dev/null | grep -qE '^state +connected'; then up=1; break; fi
  sleep 0.2
done
[ -n "$up" ] || { ctl status >&2 || true; fail "the restarted daemon did not connect the autoconnect tunnel"; }
ip netns exec "$CLI" ping -c 1 -W 3 "$WEB_IP" >/dev/null || fail "no ping through the tunnel after the restart"
ctl disconnect >/dev/null
stopDaemon
echo "configuration kept; the autoconnect tunnel came back up after the restart"

say "remove: the configurations stay"
dpkg --remove skiffgate >>"$WORK/apt.log" 2>&1 || fail "dpkg --remove failed"
for path in /usr/bin/skiffgate /usr/bin/skiffgatectl /lib/systemd/system/skiffgate.service \
  /usr/libexec/skiffgate /usr/share/applications/skiffgate.desktop; do
  [ ! -e "$path" ] || fail "$path is still there after removal"
done
[ -f /etc/skiffgate/demo.conf ] || fail "removal lost /etc/skiffgate/demo.conf"

say "purge: nothing is left"
dpkg --purge skiffgate >>"$WORK/apt.log" 2>&1 || fail "dpkg --purge failed"
INSTALLED=
left=()
for path in /etc/skiffgate /var/lib/skiffgate /usr/libexec/skiffgate /usr/share/doc/skiffgate \
  /lib/systemd/system/skiffgate.service /lib/systemd/system/skiffgate.socket \
  /lib/systemd/system/skiffgate-wanted.path /etc/systemd/system/sockets.target.wants/skiffgate.socket \
  /etc/systemd/system/paths.target.wants/skiffgate-wanted.path /usr/lib/tmpfiles.d/skiffgate.conf \
  /usr/share/polkit-1/actions/org.skiffgate.daemon.policy /usr/share/bash-completion/completions/skiffgatectl \
  /usr/share/icons/hicolor/48x48/apps/skiffgate.png /usr/share/man/man8/skiffgate.8.gz; do
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done
[ "${#left[@]}" = 0 ] || fail "left after purge: ${left[*]}"
dpkg-query -W skiffgate >/dev/null 2>&1 && fail "dpkg still knows the package"
echo "gone, /etc/skiffgate and /var/lib/skiffgate too"

say "the package passes"
if [ -s "$WORK/lintian.out" ]; then
  echo "lintian warnings:"
  cat "$WORK/lintian.out"
fi
for s in "${SKIPPED[@]}"; do echo "not checked: $s"; done
