#!/usr/bin/env bash
# The run command: installs what the project needs, builds, and runs Skiffgate's main job: the
# daemon brings up a real CONNECT-IP tunnel to the test server and carries traffic through it.
#
#   client namespace skgdemo-cli            server namespace skgdemo-srv
#   skiffgate -daemon                        skiffgate-testserver -forward skgdemo-fwd
#     TUN device, route 10.201.10.0/24  ==>    10.201.9.1:4433 (HTTP/3, HTTP/2, HTTP/1.1)
#     10.201.9.2 -------- veth --------------- 10.201.9.1
#                                              demo network 10.201.10.0/24: a web server on .1
#
# Everything runs inside two network namespaces of its own, and the tunnel's only route is the
# demo network, so the machine's own interfaces, routes and DNS are never touched. skiffgatectl
# runs on the host and talks to the daemon over its control socket (a file in a temporary
# directory). At the end the script asks whether to disconnect and clean up; without a terminal,
# or on Ctrl-C, it cleans up by itself.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run this as root: it creates network namespaces and a TUN device" >&2
  exit 1
fi

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build skiffgate skiffgatectl skiffgate-testserver

BUILD=$PWD/build
SKIFFGATE=$BUILD/src/app/skiffgate
TESTSERVER=$BUILD/tools/testserver/skiffgate-testserver
SRV=skgdemo-srv
CLI=skgdemo-cli
SERVER_IP=10.201.9.1
CLIENT_IP=10.201.9.2
WEB_IP=10.201.10.1
WORK=$(mktemp -d /tmp/skiffgate-demo.XXXXXX)
SOCKET=$WORK/skiffgate.sock
ctl() { "$BUILD/tools/skiffgatectl/skiffgatectl" -socket "$SOCKET" "$@"; }
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

DAEMON_PID=
SERVER_PID=
WEB_PID=
APP_PIDS=()
cleanup() {
  set +e
  trap - EXIT INT TERM
  say "cleaning up"
  for pid in "${APP_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    # The daemon takes its tunnel down (device and route) before it exits.
    ctl disconnect 2>/dev/null && echo "tunnel disconnected"
    ctl shutdown >/dev/null 2>&1 || kill -TERM "$DAEMON_PID"
    wait "$DAEMON_PID" 2>/dev/null
  fi
  for pid in "$WEB_PID" "$SERVER_PID"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  ip netns del "$CLI" 2>/dev/null
  ip netns del "$SRV" 2>/dev/null
  rm -rf "$WORK"
  echo "done: namespaces, processes and temporary files removed"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Namespaces left by an interrupted run go first.
ip netns del "$CLI" 2>/dev/null || true
ip netns del "$SRV" 2>/dev/null || true

say "network: namespaces $CLI and $SRV joined by a veth pair"
ip netns add "$SRV"
ip netns add "$CLI"
ip -n "$CLI" link add skgdemo-c type veth peer name skgdemo-s netns "$SRV"
ip -n "$CLI" link set lo up
ip -n "$CLI" addr add "$CLIENT_IP/24" dev skgdemo-c
ip -n "$CLI" link set skgdemo-c up
# The daemon wants a default route to find the physical network; this one leads nowhere (no
# host answers for its gateway), so nothing leaves the client namespace but through the tunnel.
ip -n "$CLI" route add default via 10.201.9.254 dev skgdemo-c
ip -n "$SRV" link set lo up
ip -n "$SRV" addr add "$SERVER_IP/24" dev skgdemo-s
ip -n "$SRV" link set skgdemo-s up
# The demo network behind the server (its web server's address), reachable from the client only
# through the tunnel: the client namespace has no route there but the tunnel's.
ip -n "$SRV" addr add "$WEB_IP/32" dev lo

say "test server on $SERVER_IP:4433, advertising only the demo network 10.201.10.0/24"
# A fresh password for the demo's client; it goes into the tunnel's configuration, which the
# daemon keeps with mode 0600 and never shows (skiffgatectl get leaves it out).
(umask 077 && head -c 18 /dev/urandom | base64 >"$WORK/password")
ip netns exec "$SRV" "$TESTSERVER" -listen "$SERVER_IP:4433" -hostname "$SERVER_IP" \
  -user demo -password-file "$WORK/password" -cert-out "$WORK/server.pem" -forward skgdemo-fwd -address 10.88.0.2/32 \
  -route 10.201.10.0/24 2>"$WORK/testserver.log" &
SERVER_PID=$!

# A web server on the demo network, when Python is there to serve one.
if command -v python3 >/dev/null; then
  mkdir -p "$WORK/www"
  echo "Hello from the demo network behind the Skiffgate test server." >"$WORK/www/index.html"
  ip netns exec "$SRV" python3 -m http.server --bind "$WEB_IP" --directory "$WORK/www" 8080 \
    >"$WORK/web.log" 2>&1 &
  WEB_PID=$!
fi

for _ in $(seq 50); do [ -s "$WORK/server.pem" ] && break; sleep 0.1; done
if [ ! -s "$WORK/server.pem" ]; then
  echo "run.sh: the test server did not start:" >&2
  cat "$WORK/testserver.log" >&2
  exit 1
fi

say "daemon: skiffgate -daemon in $CLI, control socket $SOCKET"
# ip netns exec gives the daemon a mount namespace of its own; a tmpfs over the state directory
# keeps the daemon-wanted marker of an installed daemon untouched.
ip netns exec "$CLI" sh -c '
  if [ -d /var/lib/skiffgate ]; then mount -t tmpfs skgdemo /var/lib/skiffgate; fi
  exec "$@"' sh "$SKIFFGATE" -daemon -dir "$WORK/conf" -socket "$SOCKET" -group "" \
  2>"$WORK/daemon.log" &
DAEMON_PID=$!
for _ in $(seq 50); do ctl list >/dev/null 2>&1 && break; sleep 0.1; done
ctl list >/dev/null || { cat "$WORK/daemon.log" >&2; exit 1; }

say "skiffgatectl put demo (the server's certificate inline as CAData)"
CADATA=$(sed -e '/-----/d' "$WORK/server.pem" | tr -d '\n')
(umask 077 && cat >"$WORK/demo.conf") <<EOF
[Interface]
# The demo leaves the system's DNS alone.
DNS = off

[Server]
URL = https://$SERVER_IP:4433
Client = demo
Password = $(cat "$WORK/password")
CAData = $CADATA
EOF
ctl put demo "$WORK/demo.conf"
ctl list
echo "-- skiffgatectl get demo (the password stays in the daemon):"
ctl get demo | cut -c -100

say "skiffgatectl connect demo -wait"
if ! ctl connect demo -wait; then
  echo "run.sh: the tunnel did not come up; the daemon's last lines:" >&2
  tail -n 20 "$WORK/daemon.log" >&2
  exit 1
fi

say "skiffgatectl status"
ctl status

say "traffic through the tunnel: ping $WEB_IP from $CLI"
ip netns exec "$CLI" ip route get "$WEB_IP"
ip netns exec "$CLI" ping -c 3 -W 2 "$WEB_IP"

if [ -n "$WEB_PID" ]; then
  say "HTTP through the tunnel: http://$WEB_IP:8080/"
  for _ in $(seq 30); do
    ip netns exec "$SRV" bash -c "exec 3<>/dev/tcp/$WEB_IP/8080" 2>/dev/null && break
    sleep 0.1
  done
  if command -v curl >/dev/null; then
    ip netns exec "$CLI" curl -sS --max-time 5 "http://$WEB_IP:8080/"
  else
    ip netns exec "$CLI" bash -c "exec 3<>/dev/tcp/$WEB_IP/8080
      printf 'GET / HTTP/1.0\r\nHost: $WEB_IP\r\n\r\n' >&3; cat <&3"
  fi
fi

say "skiffgatectl stats"
ctl stats

say "skiffgatectl logs (the last lines)"
ctl logs | tail -n 8

# The tray app against the demo daemon. On a desktop it runs in the panel and its manage window
# opens; without a display it runs on a private X server (Xvfb) and session bus, writes its menu
# (as a panel shows it) and pictures of its manage window, and says where they are. Its own files
# (lock, icons) go to a directory of its own, so the user's configuration is left alone.
APP_OUT=$(mktemp -d /tmp/skiffgate-app.XXXXXX)
mkdir -m 700 "$APP_OUT/config" "$APP_OUT/runtime"
app() {
  env XDG_CONFIG_HOME="$APP_OUT/config" XDG_RUNTIME_DIR="$APP_OUT/runtime" NO_AT_BRIDGE=1 "$@" \
    "$SKIFFGATE" -socket "$SOCKET"
}
if [ -n "${DISPLAY:-}" ] && xwininfo -root >/dev/null 2>&1; then
  say "the tray app on $DISPLAY"
  app >"$APP_OUT/app.log" 2>&1 &
  APP_PIDS+=($!)
  sleep 1
  # A second launch brings the running app's manage window forward.
  app >>"$APP_OUT/app.log" 2>&1 || true
  echo "Skiffgate's icon is in the panel and its manage window is open; both go with the clean-up."
else
  say "the tray app on a private X server (no display here)"
  XDISPLAY=
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { XDISPLAY=":$n"; break; }
  done
  Xvfb "$XDISPLAY" -screen 0 1280x1024x24 -nolisten tcp >"$APP_OUT/xvfb.log" 2>&1 &
  APP_PIDS+=($!)
  BUS=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | head -n 2)
  BUS_ADDRESS=$(echo "$BUS" | sed -n 1p)
  APP_PIDS+=("$(echo "$BUS" | sed -n 2p)")
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${XDISPLAY#:}" ] && break; sleep 0.1; done
  app DISPLAY="$XDISPLAY" DBUS_SESSION_BUS_ADDRESS="$BUS_ADDRESS" \
    SKIFFGATE_MACOS_DUMP="$APP_OUT/menu.txt" >"$APP_OUT/app.log" 2>&1
  app DISPLAY="$XDISPLAY" DBUS_SESSION_BUS_ADDRESS="$BUS_ADDRESS" \
    SKIFFGATE_MACOS_SNAPSHOT="$APP_OUT/skiffgate" >>"$APP_OUT/app.log" 2>&1
  echo "-- the app's menu ($APP_OUT/menu.txt):"
  cat "$APP_OUT/menu.txt"
  echo "-- the manage window's tabs, as pictures:"
  ls -1 "$APP_OUT"/skiffgate-*.png
fi

if [ -t 0 ]; then
  echo
  read -r -p "Disconnect and clean up now? [Y/n] " answer || answer=y
  case "$answer" in
    [nN]*)
      echo "Left running. In another terminal, for example:"
      echo "  $BUILD/tools/skiffgatectl/skiffgatectl -socket $SOCKET status"
      echo "  ip netns exec $CLI curl http://$WEB_IP:8080/"
      read -r -p "Press Enter (or Ctrl-C) to disconnect and clean up. " _ || true
      ;;
  esac
fi
