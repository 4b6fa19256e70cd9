#!/bin/bash
# The tunnel bench: throughput, CPU and round trip through a whole tunnel between two network
# namespaces, for our three transports beside the raw link, OpenVPN and wireguard-go.
#
#   bench/tunnel/run.sh             the full run; writes its section of bench/RESULTS.md
#   bench/tunnel/run.sh soak [SECONDS] [TRANSPORT] [load|idle]
#                                   one tunnel (default h2) under iperf3 load (or idle) for
#                                   SECONDS (default 600); the client's RSS every 10 s
#   bench/tunnel/run.sh profile [TRANSPORT]
#                                   the client's CPU by thread and perf's hottest symbols of
#                                   the client and the test server during STREAMS (1) iperf3
#                                   streams (printed only; PERF_KEEP=PREFIX keeps perf's data)
#   bench/tunnel/run.sh ping [CONFIG...]
#                                   only the idle round trip: 100 echoes at 10 ms through each
#                                   configuration (default $CONFIGS), RUNS times in rotation;
#                                   prints every run and the medians (no iperf3, nothing written)
#   bench/tunnel/run.sh offload [TRANSPORT...]
#                                   our transports (default h1 h2 h3) with the TUN devices'
#                                   kernel offloads on and forced off (SKIFFGATE_TUN_OFFLOAD),
#                                   one iperf3 stream each way (-R) and the devices' offload
#                                   features as the kernel reports them; writes its section of
#                                   bench/RESULTS.md
#
# Needs root, iperf3, openvpn, wireguard-go, wireguard-tools, openssl, python3, and the build of
# skiffgate-bench-client and skiffgate-testserver in $BUILD (default build-engine, RelWithDebInfo
# with -DSKIFF_BENCH=ON). Knobs (environment): RUNS (3), SECS (10, per iperf3 test), DATA_MIB
# (256), CONFIGS ("raw ovpn wg h3 h2 h1"), NO_RESULTS=1 (print the table only), NS_C and NS_S
# (the namespaces' names, skfbench-cli and skfbench-srv: other names let two runs share a machine).
#
#   client ns  phys0 10.203.1.2/24 ---- veth ---- srv0 10.203.1.1/24  server ns
#   default via 10.203.1.1
#                                                 lo 10.203.9.1/32 (the tunnels' far end)
#
# Each tunnel carries the client to an address of the server namespace: OpenVPN 10.8.0.1,
# wireguard 10.9.0.1, ours 10.203.9.1 (the test server forwards to its TUN device skfwd0, and the
# server namespace delivers locally). Everything runs in namespaces of this script; nothing else
# of the machine is touched. Keys and certificates are made at run time in a temporary directory.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD:-$ROOT/build-engine}
CLIENT_BIN=$BUILD/bench/skiffgate-bench-client
SERVER_BIN=$BUILD/tools/testserver/skiffgate-testserver
XFER="python3 $ROOT/bench/tunnel/xfer.py"
RUNS=${RUNS:-3}
SECS=${SECS:-10}
DATA_MIB=${DATA_MIB:-256}
CONFIGS=${CONFIGS:-"raw ovpn wg h3 h2 h1"}
NS_C=${NS_C:-skfbench-cli}
NS_S=${NS_S:-skfbench-srv}
MTU=1420
H3_MTU=1280
TMP=$(mktemp -d /tmp/skfbench-XXXXXX)
PIDS=()

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
inc() { ip netns exec "$NS_C" "$@"; }
ins() { ip netns exec "$NS_S" "$@"; }

cleanup() {
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for ns in $NS_C $NS_S; do
    if ip netns list | grep -qw "$ns"; then
      ip netns pids "$ns" | xargs -r kill -9
      ip netns del "$ns"
    fi
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the two namespaces ------------------------------------------------------------------------

topology() {
  for ns in $NS_C $NS_S; do
    if ip netns list | grep -qw "$ns"; then
      ip netns pids "$ns" | xargs -r kill -9 || true
      ip netns del "$ns"
    fi
    ip netns add "$ns"
  done
  ip link add phys0 netns "$NS_C" type veth peer name srv0 netns "$NS_S"
  ip -n "$NS_C" -batch - <<EOF
link set lo up
addr add 10.203.1.2/24 dev phys0
link set phys0 up
route add default via 10.203.1.1 dev phys0
EOF
  ip -n "$NS_S" -batch - <<EOF
link set lo up
addr add 10.203.1.1/24 dev srv0
addr add 10.203.9.1/32 dev lo
link set srv0 up
EOF
  # The server side answers iperf3 throughout.
  ip netns exec "$NS_S" iperf3 -s -B 0.0.0.0 >"$TMP/iperf3-server.log" 2>&1 &
  PIDS+=($!)
  sleep 0.3
}

# ---- keys and certificates of this run ---------------------------------------------------------

keys() {
  local d=$TMP/pki
  mkdir -p "$d"
  (
    umask 077
    cd "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=bench-ca -keyout ca.key -out ca.crt 2>/dev/null
    for who in server client; do
      local eku=serverAuth
      [ "$who" = client ] && eku=clientAuth
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=bench-$who" \
        -keyout "$who.key" -out "$who.csr" 2>/dev/null
      printf 'extendedKeyUsage=%s\nkeyUsage=digitalSignature\n' "$eku" >"$who.ext"
      openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$who.ext" -out "$who.crt" 2>/dev/null
    done
    wg genkey >wg-server.key
    wg pubkey <wg-server.key >wg-server.pub
    wg genkey >wg-client.key
    wg pubkey <wg-client.key >wg-client.pub
    chmod 600 ./*.key
    printf 'bench-%s\n' "$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')" >password
    chmod 600 password
  )
}

# ---- the tunnels: start_<name> sets TARGET, CPIDS (client side) and SPIDS (server side) -------

wait_ping() {  # target, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if inc ping -n -c 1 -W 1 "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_raw() { TARGET=10.203.1.1; CPIDS=(); SPIDS=(); DEV_MTU=1500; }
stop_raw() { :; }

ovpn_conf() {  # side
  local d=$TMP/pki
  cat <<EOF
dev ovpn0
dev-type tun
proto udp
tun-mtu $MTU
data-ciphers AES-256-GCM
cipher AES-256-GCM
auth SHA256
ca $d/ca.crt
verb 1
EOF
  if [ "$1" = server ]; then
    printf 'tls-server\ndh none\nlocal 10.203.1.1\nport 1194\nifconfig 10.8.0.1 10.8.0.2\n'
    printf 'cert %s/server.crt\nkey %s/server.key\nremote-cert-tls client\n' "$d" "$d"
  else
    printf 'tls-client\nnobind\nremote 10.203.1.1 1194\nifconfig 10.8.0.2 10.8.0.1\n'
    printf 'cert %s/client.crt\nkey %s/client.key\nremote-cert-tls server\n' "$d" "$d"
    printf 'verify-x509-name bench-server name\n'
  fi
}

start_ovpn() {
  ovpn_conf server >"$TMP/ovpn-server.conf"
  ovpn_conf client >"$TMP/ovpn-client.conf"
  ip netns exec "$NS_S" openvpn --config "$TMP/ovpn-server.conf" >"$TMP/ovpn-server.log" 2>&1 &
  SPIDS=($!)
  ip netns exec "$NS_C" openvpn --config "$TMP/ovpn-client.conf" >"$TMP/ovpn-client.log" 2>&1 &
  CPIDS=($!)
  PIDS+=("${SPIDS[@]}" "${CPIDS[@]}")
  TARGET=10.8.0.1
  DEV_MTU=$MTU
  wait_ping "$TARGET" 30 || { tail -n 20 "$TMP"/ovpn-*.log >&2; return 1; }
}
stop_ovpn() { kill_wait "${CPIDS[@]}" "${SPIDS[@]}"; }

start_wg() {
  local d=$TMP/pki
  export WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
  ip netns exec "$NS_S" wireguard-go -f wgs0 >"$TMP/wg-server.log" 2>&1 &
  SPIDS=($!)
  ip netns exec "$NS_C" wireguard-go -f wgc0 >"$TMP/wg-client.log" 2>&1 &
  CPIDS=($!)
  PIDS+=("${SPIDS[@]}" "${CPIDS[@]}")
  local i
  for ((i = 0; i < 50; i++)); do
    ins ip link show wgs0 >/dev/null 2>&1 && inc ip link show wgc0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  ins wg set wgs0 private-key "$d/wg-server.key" listen-port 51820 \
    peer "$(cat "$d/wg-client.pub")" allowed-ips 10.9.0.2/32
  inc wg set wgc0 private-key "$d/wg-client.key" \
    peer "$(cat "$d/wg-server.pub")" allowed-ips 10.9.0.1/32 endpoint 10.203.1.1:51820
  ip -n "$NS_S" addr add 10.9.0.1/24 dev wgs0
  ip -n "$NS_S" link set wgs0 mtu $MTU up
  ip -n "$NS_C" addr add 10.9.0.2/24 dev wgc0
  ip -n "$NS_C" link set wgc0 mtu $MTU up
  TARGET=10.9.0.1
  DEV_MTU=$MTU
  wait_ping "$TARGET" 20 || { tail -n 20 "$TMP"/wg-*.log >&2; return 1; }
}
stop_wg() { kill_wait "${CPIDS[@]}" "${SPIDS[@]}"; }

# Ours: the test server forwards to skfwd0 in the server namespace; the client is one engine
# from a configuration file (the daemon's NewEngine and desktop host).
start_ours() {  # transport
  local t=$1 mtu=$MTU
  [ "$t" = h3 ] && mtu=$H3_MTU
  ip netns exec "$NS_S" "$SERVER_BIN" -listen 10.203.1.1:4433 -hostname 10.203.1.1 -cert-out "$TMP/server.pem" \
    -user bench -password-file "$TMP/pki/password" -forward skfwd0 \
    -address 10.88.0.2/32 -route 10.203.9.0/24 >"$TMP/server-$t.log" 2>&1 &
  SPIDS=($!)
  PIDS+=("${SPIDS[@]}")
  local i
  for ((i = 0; i < 100; i++)); do
    grep -q 'transport=h3' "$TMP/server-$t.log" 2>/dev/null && break
    sleep 0.1
  done
  cat >"$TMP/bench.conf" <<EOF
[Interface]
MTU = $mtu
DNS = off

[Server]
URL = https://10.203.1.1:4433
Client = bench
Password = $(cat "$TMP/pki/password")
Transport = $t
CA = $TMP/server.pem
EOF
  chmod 600 "$TMP/bench.conf"
  ip netns exec "$NS_C" "$CLIENT_BIN" "$TMP/bench.conf" >"$TMP/client-$t.log" 2>&1 &
  CPIDS=($!)
  PIDS+=("${CPIDS[@]}")
  TARGET=10.203.9.1
  DEV_MTU=$mtu
  for ((i = 0; i < 200; i++)); do
    grep -q '^state connected' "$TMP/client-$t.log" 2>/dev/null && break
    sleep 0.1
  done
  wait_ping "$TARGET" 20 || { tail -n 20 "$TMP/server-$t.log" "$TMP/client-$t.log" >&2; return 1; }
}
stop_ours() { kill_wait "${CPIDS[@]}" "${SPIDS[@]}"; }
for t in h1 h2 h3; do
  eval "start_$t() { start_ours $t; }; stop_$t() { stop_ours; }"
done

kill_wait() {
  local p i
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}

# ---- measurements ------------------------------------------------------------------------------

# CPU seconds (user + system) of processes, all their threads.
cpu_of() {
  local sum=0 p t
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
    t=$(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')
    sum=$((sum + t))
  done
  echo "$sum"
}
# Busy ticks (everything but idle and iowait) of the CPUs this script may run on: the whole
# machine, or the CPUs taskset or a cpuset gave it (what nproc counts too).
CPU_LIST=$(awk '/^Cpus_allowed_list:/{print $2}' /proc/self/status)
# The machine as the figures saw it: its vCPUs, or the few of them the run was held to.
cpus_text() {
  local all
  all=$(getconf _NPROCESSORS_ONLN)
  if [ "$(nproc)" = "$all" ]; then
    echo "$all vCPUs"
  else
    echo "$(nproc) vCPUs (the run held to CPUs $CPU_LIST of the machine's $all)"
  fi
}
busy_ticks() {
  awk -v list="$CPU_LIST" '
    BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], r, "-") == 2) { for (c = r[1]; c <= r[2]; c++) want["cpu" c] = 1 }
        else want["cpu" parts[i]] = 1
      }
    }
    $1 in want { sum += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print sum }' /proc/stat
}
HZ=$(getconf CLK_TCK)
secs() { awk -v t="$1" -v hz="$HZ" 'BEGIN{printf "%.2f", t / hz}'; }

# A figure of what the iperf3 client's JSON report says was received, divided by $2.
received() {  # key divisor
  python3 -c 'import json, sys; print(json.load(sys.stdin)["end"]["sum_received"][sys.argv[1]] / float(sys.argv[2]))' "$1" "$2"
}

# The process ids inside `ip netns exec` (which execs, so the pid is the program's own).
iperf_once() {  # streams → prints "Mbit/s client_cpu server_cpu busy"
  local n=$1 c0 s0 b0 c1 s1 b1 w0 w1 out
  c0=$(cpu_of "${CPIDS[@]}")
  s0=$(cpu_of "${SPIDS[@]}")
  b0=$(busy_ticks)
  w0=$(date +%s.%N)
  # IPERF_EXTRA: further iperf3 words (-R), split on purpose.
  # shellcheck disable=SC2086
  if ! out=$(inc timeout $((SECS + 60)) iperf3 -c "$TARGET" -t "$SECS" -P "$n" ${IPERF_EXTRA:-} -J 2>&1); then
    echo "iperf3 failed: $(echo "$out" | grep -m1 '"error"' || echo "$out" | tail -n 1)"
    return 1
  fi
  c1=$(cpu_of "${CPIDS[@]}")
  s1=$(cpu_of "${SPIDS[@]}")
  b1=$(busy_ticks)
  w1=$(date +%s.%N)
  local mbit gb
  mbit=$(echo "$out" | received bits_per_second 1e6)
  gb=$(echo "$out" | received bytes 1e9)
  # Busy: the share of the machine's CPUs not idle over the iperf3 run's wall time.
  local busy
  busy=$(awk -v t=$((b1 - b0)) -v hz="$HZ" -v n="$(nproc)" -v a="$w0" -v b="$w1" \
    'BEGIN{printf "%.0f", 100 * t / hz / n / (b - a)}')
  # CPU per gigabyte received, client and server side.
  local per
  per=$(awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v hz="$HZ" -v gb="$gb" \
    'BEGIN{if (gb > 0) printf "%.1f %.1f", c / hz / gb, s / hz / gb; else print "- -"}')
  echo "$mbit $(secs $((c1 - c0))) $(secs $((s1 - s0))) $busy $per"
  # A run that moved (almost) nothing is a failure, not a figure.
  awk -v m="$mbit" 'BEGIN{exit !(m >= 1)}'
}

# Keeps the tunnel processes' logs of a failed measurement in $KEEP for a look afterwards.
KEEP=${KEEP:-/tmp/skfbench-failed}
keep_logs() {  # label
  mkdir -p "$KEEP"
  local f
  for f in "$TMP"/*.log; do cp "$f" "$KEEP/$1-$(basename "$f")"; done
  log "logs of the failed run kept in $KEEP ($1-*)"
}

# One measurement into the configuration's file, or a failure noted beside it.
measure() {  # cfg run streams file
  local line
  if line=$(iperf_once "$3"); then
    echo "$line" >>"$4"
  else
    echo "run $2, $3 stream(s): $line" >>"$TMP/fail-$1"
    log "$1 run $2, $3 stream(s): $line"
    keep_logs "$1-run$2-P$3"
  fi
}

ping_stats() {  # → "avg p99" in ms
  inc ping -n -c 100 -i 0.01 -W 1 "$TARGET" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g |
    awk '{v[NR]=$1; s+=$1} END{if (NR==0) {print "- -"; exit} i=int(NR*0.99+0.999); if (i>NR) i=NR;
         printf "%.3f %.3f\n", s/NR, v[i]}'
}

median() { sort -g | awk '{v[NR]=$1} END{if (NR==0) {print "-"} else print v[int((NR+1)/2)]}'; }

# 256 MiB both ways through the tunnel, each checked against the file's SHA-256.
integrity() {  # config → prints "up_ok down_ok seconds_up seconds_down"
  local want got t0 t1 up down tu td
  want=$(sha256sum "$TMP/data" | cut -d' ' -f1)
  ins $XFER recv 10.203.9.1 5301 >"$TMP/recv.out" 2>&1 &
  local rp=$!
  sleep 0.5
  t0=$(date +%s.%N)
  inc $XFER send 10.203.9.1 5301 "$TMP/data" || true
  wait $rp || true
  t1=$(date +%s.%N)
  got=$(awk '/^[0-9]+ [0-9a-f]+$/{print $2}' "$TMP/recv.out")
  up=FAIL; [ "$got" = "$want" ] && up=ok
  tu=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b - a}')
  ins $XFER serve 10.203.9.1 5302 "$TMP/data" >"$TMP/serve.out" 2>&1 &
  local sp=$!
  sleep 0.5
  t0=$(date +%s.%N)
  got=$(inc $XFER fetch 10.203.9.1 5302 | awk '{print $2}') || true
  wait $sp || true
  t1=$(date +%s.%N)
  down=FAIL; [ "$got" = "$want" ] && down=ok
  td=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", b - a}')
  echo "$up $down $tu $td"
}

# ---- the full run ------------------------------------------------------------------------------

full() {
  local started load0 r cfg
  started=$(date -u +'%Y-%m-%d %H:%M UTC')
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  log "data: $DATA_MIB MiB of random bytes"
  head -c $((DATA_MIB << 20)) /dev/urandom >"$TMP/data"
  for ((r = 1; r <= RUNS; r++)); do
    for cfg in $CONFIGS; do
      log "run $r: $cfg"
      if ! "start_$cfg"; then
        log "$cfg did not come up"
        "stop_$cfg" || true
        continue
      fi
      echo "$DEV_MTU" >"$TMP/mtu-$cfg"
      if [[ $cfg == h? ]] && [ "$r" = 1 ]; then
        echo "client utun0: $(features "$NS_C" utun0); server skfwd0: $(features "$NS_S" skfwd0)" \
          >"$TMP/features-$cfg"
      fi
      # Idle first, then under load: 100 echoes while one stream runs client to server.
      ping_stats >>"$TMP/ping-$cfg"
      (sleep 2; ping_stats >>"$TMP/pingload-$cfg") &
      local pp=$!
      measure "$cfg" "$r" 1 "$TMP/p1-$cfg"
      wait "$pp" || true
      IPERF_EXTRA=-R measure "$cfg" "$r" 1 "$TMP/d1-$cfg"
      measure "$cfg" "$r" 4 "$TMP/p4-$cfg"
      IPERF_EXTRA=-R measure "$cfg" "$r" 4 "$TMP/d4-$cfg"
      cut -d' ' -f1-3 /proc/loadavg | cut -d' ' -f1 >>"$TMP/load-$cfg"
      if [ "$r" = 1 ] && [[ $cfg == h? ]]; then
        log "$cfg: $DATA_MIB MiB both ways"
        integrity "$cfg" >"$TMP/xfer-$cfg"
      fi
      "stop_$cfg"
      log "$cfg: 1 stream up $(tail -n 1 "$TMP/p1-$cfg"), down $(tail -n 1 "$TMP/d1-$cfg"); 4 streams up $(tail -n 1 "$TMP/p4-$cfg"), down $(tail -n 1 "$TMP/d4-$cfg"); ping idle $(tail -n 1 "$TMP/ping-$cfg"), loaded $(tail -n 1 "$TMP/pingload-$cfg")"
    done
  done
  local load1
  load1=$(cut -d' ' -f1-3 /proc/loadavg)
  table "$started" "$load0" "$load1" >"$TMP/section.md"
  cat "$TMP/section.md"
  if [ -z "${NO_RESULTS:-}" ]; then write_section "$TMP/section.md"; fi
}

name_of() {
  case $1 in
    raw) echo "raw veth (no tunnel)" ;;
    ovpn) echo "OpenVPN $(openvpn --version 2>/dev/null | awk 'NR==1{print $2}') UDP AES-256-GCM" ;;
    wg) echo "wireguard-go $(dpkg-query -W -f='${Version}' wireguard-go 2>/dev/null)" ;;
    h3 | h2 | h1) echo "skiffgate $1" ;;
  esac
}

col() {  # file column [printf format] → median
  [ -s "$1" ] || { echo "-"; return; }
  awk -v c="$2" '{print $c}' "$1" | median | awk -v f="${3:-%s}" '{printf f, $1}'
}

table() {
  local started=$1 load0=$2 load1=$3 cfg
  cat <<EOF
## tunnel: whole tunnels between two network namespaces, beside OpenVPN and wireguard-go (bench/tunnel/run.sh)

Made by \`bench/tunnel/run.sh\` (as root; RUNS=$RUNS SECS=$SECS DATA_MIB=$DATA_MIB) on $started;
$(cpus_text), kernel $(uname -r). Load average $load0 at the start, $load1 at the end (median
per configuration in the last column of the second table).
Two namespaces joined by a veth pair (MTU 1500); each tunnel carries the client to an address of
the server namespace. Ours: skiffgate-bench-client (an engine from a configuration file, built by
the daemon's \`NewEngine\` with the desktop host) against skiffgate-testserver \`-forward skfwd0\`,
TUN offloads on at both ends (the devices' features below).
OpenVPN: TLS point to point (\`tls-server\`/\`tls-client\`, a CA and two certificates made by
openssl for the run), UDP, AES-256-GCM. wireguard-go: keys made by \`wg genkey\` for the run.
Tunnel devices at MTU $MTU; h3 at $H3_MTU (the engine clamps TCP MSS over h3 to 1117 besides).
iperf3 for ${SECS} s each, client to server ("up") and server to client ("down", iperf3 -R), 1 and 4
streams (Mbit/s received). CPU: user + system seconds of the tunnel processes per 10^9 bytes
received, client side / server side (OpenVPN and wireguard-go one process each side, ours the
bench client and the test server); busy: how much of the machine was not idle during the
single-stream up run (/proc/stat). Ping: 100 echoes at 10 ms, average and 99th percentile, on an
idle tunnel and again during the single-stream up run. Medians of $RUNS runs taken in rotation
(every configuration once, then again).

| tunnel | MTU | up 1 stream Mbit/s | CPU s/GB client/server | down 1 stream Mbit/s | CPU s/GB client/server | up 4 streams Mbit/s | down 4 streams Mbit/s |
|---|---|---|---|---|---|---|---|
EOF
  for cfg in $CONFIGS; do
    printf '| %s | %s | %s | %s/%s | %s | %s/%s | %s | %s |\n' \
      "$(name_of "$cfg")" "$(cat "$TMP/mtu-$cfg" 2>/dev/null || echo -)" \
      "$(col "$TMP/p1-$cfg" 1 %.0f)" "$(col "$TMP/p1-$cfg" 5)" "$(col "$TMP/p1-$cfg" 6)" \
      "$(col "$TMP/d1-$cfg" 1 %.0f)" "$(col "$TMP/d1-$cfg" 5)" "$(col "$TMP/d1-$cfg" 6)" \
      "$(col "$TMP/p4-$cfg" 1 %.0f)" "$(col "$TMP/d4-$cfg" 1 %.0f)"
  done
  echo
  echo "| tunnel | CPU s/GB client/server, up 4 | down 4 | busy % (up 1) | ping idle avg/p99 ms | ping under load avg/p99 ms | load |"
  echo "|---|---|---|---|---|---|---|"
  for cfg in $CONFIGS; do
    printf '| %s | %s/%s | %s/%s | %s | %s/%s | %s/%s | %s |\n' \
      "$(name_of "$cfg")" \
      "$(col "$TMP/p4-$cfg" 5)" "$(col "$TMP/p4-$cfg" 6)" "$(col "$TMP/d4-$cfg" 5)" "$(col "$TMP/d4-$cfg" 6)" \
      "$(col "$TMP/p1-$cfg" 4)" \
      "$(col "$TMP/ping-$cfg" 1)" "$(col "$TMP/ping-$cfg" 2)" \
      "$(col "$TMP/pingload-$cfg" 1)" "$(col "$TMP/pingload-$cfg" 2)" "$(col "$TMP/load-$cfg" 1)"
  done
  echo
  echo "Every run (Mbit/s: up 1; down 1; up 4; down 4 streams):"
  echo
  local f
  for cfg in $CONFIGS; do
    echo -n "- $cfg:"
    for f in p1 d1 p4 d4; do
      echo -n " $(awk '{printf "%s%.0f", (NR>1?", ":""), $1}' "$TMP/$f-$cfg" 2>/dev/null);"
    done
    echo
  done
  for cfg in $CONFIGS; do
    [ -s "$TMP/fail-$cfg" ] || continue
    echo "- $cfg failed (left out of the medians): $(paste -sd';' "$TMP/fail-$cfg")"
  done
  echo
  echo "The TUN devices' offload features as the kernel reports them:"
  echo
  for cfg in $CONFIGS; do
    [ -s "$TMP/features-$cfg" ] && echo "- $cfg: $(cat "$TMP/features-$cfg")"
  done
  echo
  echo "$DATA_MIB MiB of random data through each of our transports, SHA-256 compared at the far end:"
  echo
  echo "| transport | client to server | seconds | server to client | seconds |"
  echo "|---|---|---|---|---|"
  for cfg in h3 h2 h1; do
    [[ " $CONFIGS " == *" $cfg "* ]] || continue
    if [ -s "$TMP/xfer-$cfg" ]; then
      read -r up down tu td <"$TMP/xfer-$cfg"
      echo "| $cfg | $up | $tu | $down | $td |"
    else
      echo "| $cfg | not run | | | |"
    fi
  done
  echo
}

# Replaces a block of RESULTS.md that starts with the heading $2 and runs to the next match of
# the regular expression $3, or adds it (after the section whose heading is $4, when given): the
# full run owns the section's table, the memory check its own block at the section's end.
write_block() {  # file-with-text heading end-pattern [section-to-follow]
  local file=$ROOT/bench/RESULTS.md
  python3 - "$file" "$1" "$2" "$3" "${4:-}" <<'EOF'
import re, sys
path, new, head, end, after = sys.argv[1], open(sys.argv[2]).read().rstrip("\n") + "\n", *sys.argv[3:]
text = open(path).read()
i = text.find(head)
if i < 0:
    k = text.find(after) if after else -1
    if k >= 0:
        m = re.compile(r"\n## ").search(text, k + len(after))
        k = m.start() + 1 if m else len(text)
        text = text[:k].rstrip("\n") + "\n\n" + new + ("\n" + text[k:] if k < len(text) else "")
    else:
        text = text.rstrip("\n") + "\n\n" + new
else:
    m = re.compile(end).search(text, i + len(head))
    rest = text[m.start() + 1:] if m else ""
    text = text[:i] + new + ("\n" + rest if rest else "")
open(path, "w").write(text)
EOF
  log "wrote $file"
}
# The table is the section's head; the blocks under "### " headings after it (the memory check,
# notes) stay.
write_section() { write_block "$1" "## tunnel: whole tunnels" '\n(## |### )'; }

# ---- the memory check --------------------------------------------------------------------------

rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

soak() {
  local dur=${1:-600} t=${2:-h2} mode=${3:-load} start_load i rss
  start_load=$(cut -d' ' -f1-3 /proc/loadavg)
  "start_$t"
  local pid=${CPIDS[0]}
  log "soak: $t for $dur s, client pid $pid"
  : >"$TMP/rss"
  # Load for the whole time: iperf3 in both directions one after the other would leave gaps, so
  # one run with 4 streams client to server for the whole duration. Idle: one echo every 10 s,
  # so that the tunnel is up but carries next to nothing.
  local ip=""
  if [ "$mode" = load ]; then
    inc iperf3 -c "$TARGET" -t "$dur" -P 4 -i 0 -J >"$TMP/soak-iperf.json" 2>&1 &
    ip=$!
  else
    echo '{"end": {"sum_received": {"bits_per_second": 0, "bytes": 0}}}' >"$TMP/soak-iperf.json"
  fi
  local c0
  c0=$(cpu_of "$pid")
  for ((i = 0; i <= dur; i += 10)); do
    rss=$(rss_kib "$pid")
    echo "$i $rss" >>"$TMP/rss"
    log "soak t=${i}s rss=${rss} KiB"
    [ "$mode" = idle ] && { inc ping -n -c 1 -W 1 "$TARGET" >/dev/null 2>&1 || log "soak: no echo at t=${i}s"; }
    [ "$i" -lt "$dur" ] && sleep 10
  done
  [ -n "$ip" ] && { wait "$ip" || true; }
  local c1 mbit
  c1=$(cpu_of "$pid")
  mbit=$(received bits_per_second 1e6 <"$TMP/soak-iperf.json" 2>/dev/null || echo "-")
  local gbytes
  gbytes=$(received bytes 1e9 <"$TMP/soak-iperf.json" 2>/dev/null || echo "-")
  "stop_$t"
  local end_load
  end_load=$(cut -d' ' -f1-3 /proc/loadavg)
  local heading="### Memory check"
  [ "$mode" = idle ] && heading="### Memory check, idle tunnel"
  {
    if [ "$mode" = idle ]; then
      echo "Memory check ($(date -u +'%Y-%m-%d %H:%M UTC'), \`bench/tunnel/run.sh soak $dur $t idle\`): one idle $t"
      echo "tunnel (one ping every 10 s) for $dur s; the bench client's VmRSS every 10 s."
    else
      echo "Memory check ($(date -u +'%Y-%m-%d %H:%M UTC'), \`bench/tunnel/run.sh soak $dur $t\`): one $t tunnel under"
      echo "iperf3 load (4 streams, client to server) for $dur s; the bench client's VmRSS every 10 s."
    fi
    echo "Load average $start_load at the start, $end_load at the end."
    awk -v mbit="$mbit" -v gb="$gbytes" -v cpu="$(secs $((c1 - c0)))" '
      {t[NR]=$1; r[NR]=$2; if ($2>max) max=$2; if (NR==1 || $2<min) min=$2}
      END{
        printf "\n- samples: %d; RSS at start (t=0, tunnel up, load starting): %d KiB; at t=10 s: %d KiB; at the end: %d KiB; max %d KiB (at", NR, r[1], r[2], r[NR], max
        for (i=1;i<=NR;i++) if (r[i]==max) {printf " t=%ds", t[i]; break}
        printf "); min %d KiB\n", min
        h=int(NR/2)
        printf "- second half of the run: first %d KiB, last %d KiB (%+d KiB)\n", r[h], r[NR], r[NR]-r[h]
        printf "- throughput over the whole run %.0f Mbit/s (%.1f GB moved); client CPU %s s\n", mbit, gb, cpu
        printf "- every sample (KiB):"
        for (i=1;i<=NR;i++) printf " %d", r[i]
        printf "\n"
      }' "$TMP/rss"
  } >"$TMP/soak.body"
  { echo "$heading"; echo; cat "$TMP/soak.body"; } | tee "$TMP/soak.md"
  if [ -z "${NO_RESULTS:-}" ]; then
    write_block "$TMP/soak.md" "$heading"$'\n' '\n(## |### )' "## tunnel: whole tunnels"
  fi
}

# ---- where the client's time goes -------------------------------------------------------------

# One tunnel, STREAMS iperf3 streams (1; IPERF_EXTRA=-R for server to client) for SECS: the
# client's CPU by thread (/proc/PID/task), and with perf the hottest symbols of the client
# process and of the test server.
profile() {
  local t=${1:-h2} n=${STREAMS:-1}
  "start_$t"
  local pid=${CPIDS[0]} spid=${SPIDS[0]} task
  declare -A before
  for task in /proc/"$pid"/task/*; do
    before[${task##*/}]=$(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')
  done
  local perf_pids=()
  if command -v perf >/dev/null; then
    perf record -q -F 999 -g -p "$pid" -o "$TMP/perf.data" >/dev/null 2>&1 &
    perf_pids+=($!)
    perf record -q -F 999 -g -p "$spid" -o "$TMP/perf-server.data" >/dev/null 2>&1 &
    perf_pids+=($!)
  fi
  iperf_once "$n" >"$TMP/profile-iperf" || true
  local p
  for p in "${perf_pids[@]}"; do kill -INT "$p"; wait "$p" || true; done
  echo "$t, $n stream(s) ${IPERF_EXTRA:-}: $(cut -d' ' -f1 "$TMP/profile-iperf") Mbit/s; client CPU by thread (s):"
  for task in /proc/"$pid"/task/*; do
    local tid=${task##*/} now
    now=$(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')
    echo "  $tid $(cat "$task/comm") $(secs $((now - ${before[$tid]:-0})))"
  done | sort -k3 -g -r
  "stop_$t"
  if [ ${#perf_pids[@]} -gt 0 ]; then
    local side
    for side in client server; do
      local data=$TMP/perf.data
      [ "$side" = server ] && data=$TMP/perf-server.data
      echo "perf, $side process, self time by symbol:"
      perf report -i "$data" --no-children -g none --sort dso,symbol --stdio 2>/dev/null |
        grep -E '^ +[0-9]' | head -n 30 || true
      if [ -n "${PERF_KEEP:-}" ]; then cp "$data" "$PERF_KEEP-$side.data"; fi
    done
  fi
}

# ---- the kernel's offloads ---------------------------------------------------------------------

# The offload features the kernel reports for a device in a namespace (the legacy ethtool "get"
# commands, so that no ethtool is needed): e.g. "tx-csum on, tso on, gso on, gro on".
features() {  # namespace device
  ip netns exec "$1" python3 -c '
import ctypes, fcntl, socket, struct, sys
SIOCETHTOOL = 0x8946
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out = []
for name, cmd in [("tx-csum", 0x16), ("tso", 0x1e), ("gso", 0x23), ("gro", 0x2b)]:
    val = ctypes.create_string_buffer(struct.pack("II", cmd, 0))
    ifr = struct.pack("16sP", sys.argv[1].encode(), ctypes.addressof(val))
    try:
        fcntl.ioctl(s, SIOCETHTOOL, ifr)
        out.append("%s %s" % (name, "on" if struct.unpack("II", val.raw[:8])[1] else "off"))
    except OSError:
        out.append("%s ?" % name)
print(", ".join(out))
' "$2"
}

# Our transports with the devices' offloads on and off, one stream each way.
offload() {
  local started load0 load1 t o dir line feat_c feat_s srv mbit cc sc busy pc ps
  started=$(date -u +'%Y-%m-%d %H:%M UTC')
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  local transports=${*:-h1 h2 h3}
  : >"$TMP/offload-rows"
  : >"$TMP/offload-features"
  for t in $transports; do
    for o in on off; do
      export SKIFFGATE_TUN_OFFLOAD=$o
      log "$t, offloads $o"
      if ! start_ours "$t"; then
        log "$t did not come up"
        stop_ours || true
        continue
      fi
      feat_c=$(features "$NS_C" utun0)
      feat_s=$(features "$NS_S" skfwd0)
      srv=$(grep -o 'offloads=[^ ]*' "$TMP/server-$t.log" | head -n 1 | cut -d= -f2)
      for dir in up down; do
        IPERF_EXTRA=""
        [ "$dir" = down ] && IPERF_EXTRA="-R"
        if line=$(iperf_once 1); then
          read -r mbit cc sc busy pc ps <<<"$line"
          printf '| %s | %s | %s | %.0f | %s/%s | %s/%s | %s |\n' "$t" "$o" \
            "$([ "$dir" = up ] && echo "client to server" || echo "server to client")" \
            "$mbit" "$cc" "$sc" "$pc" "$ps" "$busy" >>"$TMP/offload-rows"
        else
          echo "| $t | $o | $dir | failed: $line | | | |" >>"$TMP/offload-rows"
          keep_logs "offload-$t-$o-$dir"
        fi
        log "$t offloads $o $dir: $(tail -n 1 "$TMP/offload-rows")"
      done
      IPERF_EXTRA=""
      echo "- $t, offloads $o: client utun0: $feat_c; server skfwd0: $feat_s (the server logged offloads=${srv:-?})" >>"$TMP/offload-features"
      stop_ours
    done
  done
  unset SKIFFGATE_TUN_OFFLOAD
  load1=$(cut -d' ' -f1-3 /proc/loadavg)
  {
    echo "## tunnel offloads: our transports with the TUN devices' kernel offloads on and off (bench/tunnel/run.sh offload)"
    echo
    echo "Made by \`bench/tunnel/run.sh offload\` (as root; SECS=$SECS) on $started, in the namespaces of"
    echo "the full run; SKIFFGATE_TUN_OFFLOAD=on or off for both the bench client and the test server."
    echo "One iperf3 stream, client to server and server to client (-R), one run each. The machine is"
    echo "shared with other builds: figures under that load are indicative only. Load average $load0"
    echo "at the start, $load1 at the end; $(cpus_text), kernel $(uname -r)."
    echo
    echo "| transport | offloads | direction | Mbit/s | CPU s client/server | CPU s per GB client/server | busy % |"
    echo "|---|---|---|---|---|---|---|"
    cat "$TMP/offload-rows"
    echo
    echo "The devices' offload features as the kernel reports them (legacy ethtool get commands):"
    echo
    cat "$TMP/offload-features"
  } >"$TMP/offload.md"
  cat "$TMP/offload.md"
  if [ -z "${NO_RESULTS:-}" ]; then
    write_block "$TMP/offload.md" "## tunnel offloads:" '\n## '
  fi
}

# ---- the idle round trip alone ----------------------------------------------------------------

ping_only() {
  local cfgs=${*:-$CONFIGS} r cfg
  for ((r = 1; r <= RUNS; r++)); do
    for cfg in $cfgs; do
      if ! "start_$cfg"; then
        log "$cfg did not come up"
        "stop_$cfg" || true
        continue
      fi
      ping_stats >>"$TMP/ping-$cfg"
      "stop_$cfg"
      log "run $r: $cfg ping idle avg/p99 $(tail -n 1 "$TMP/ping-$cfg") ms"
    done
  done
  echo "| tunnel | ping idle avg/p99 ms (median of $RUNS) | every run (avg) |"
  echo "|---|---|---|"
  for cfg in $cfgs; do
    echo "| $(name_of "$cfg") | $(col "$TMP/ping-$cfg" 1)/$(col "$TMP/ping-$cfg" 2) |$(awk '{printf " %s", $1}' "$TMP/ping-$cfg" 2>/dev/null) |"
  done
}

# ---- main --------------------------------------------------------------------------------------

[ "$(id -u)" = 0 ] || { echo "run.sh: needs root" >&2; exit 1; }
for b in "$CLIENT_BIN" "$SERVER_BIN"; do
  [ -x "$b" ] || { echo "run.sh: $b missing; build skiffgate-bench-client and skiffgate-testserver" >&2; exit 1; }
done
for tool in iperf3 openvpn wireguard-go wg openssl python3; do
  command -v $tool >/dev/null || { echo "run.sh: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# A second run with the same namespaces would tear down the first one's tunnels and mix its
# traffic into the figures, so runs of one pair take turns (other names run beside them).
exec 9>"/run/skfbench-tunnel-$NS_C-$NS_S.lock"
if ! flock -n 9; then
  log "another bench/tunnel/run.sh is running; waiting for it"
  flock 9
fi

topology
keys
case ${1:-full} in
  full) full ;;
  soak) shift; soak "$@" ;;
  profile) shift; profile "$@" ;;
  offload) shift; offload "$@" ;;
  ping) shift; ping_only "$@" ;;
  *) echo "usage: run.sh [full | soak [SECONDS] [h1|h2|h3] [load|idle] | profile [h1|h2|h3] | offload [h1 h2 h3] | ping [CONFIG...]]" >&2; exit 2 ;;
esac
