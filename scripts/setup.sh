#!/usr/bin/env bash
# Installs every Debian package Skiffgate needs to build, test and run. Idempotent; a fresh
# Debian 12 machine runs this first. The QUIC and HTTP/3 libraries come from bookworm-backports,
# which is enabled for the mirror the machine already uses (read from its apt sources).
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

STABLE_PACKAGES=(
  cmake ninja-build pkg-config g++ clang libclang-rt-14-dev lld
  libfmt-dev libgnutls28-dev libnghttp2-dev nlohmann-json3-dev libcurl4-gnutls-dev
  libmnl-dev libsystemd-dev libgoogle-perftools-dev libcpp-httplib-dev libpng-dev
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth x11-utils fonts-dejavu-core dbus-session-bus-common
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iperf3 iputils-ping dbus-daemon python3 ca-certificates procps
  openvpn wireguard-go wireguard-tools nftables
  debhelper dpkg-dev lintian file man-db groff-base bash-completion desktop-file-utils
)
BACKPORTS_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev)

# The mirror of the stable suite, taken from the existing sources (deb822 or one-line form).
mirror() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == "bookworm") { print u; exit } }
      /^$/ { u = "" }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 ~ / bookworm / {
      for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  echo "$uri"
}

backports=/etc/apt/sources.list.d/skiffgate-backports.sources
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  uri=$(mirror)
  if [ -z "$uri" ]; then
    echo "setup: cannot find the Debian mirror in the apt sources" >&2
    exit 1
  fi
  cat >"$backports" <<SRC
Types: deb
URIs: $uri
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

need_stable=$(missing "${STABLE_PACKAGES[@]}")
need_bp=$(missing "${BACKPORTS_PACKAGES[@]}")
# Backports packages must be the backports versions (stable's ngtcp2 0.12 will not do).
if [ -z "$need_bp" ] && ! pkg-config --atleast-version=1.0 libngtcp2 2>/dev/null; then
  need_bp="${BACKPORTS_PACKAGES[*]}"
fi
if [ -n "$need_stable$need_bp" ]; then
  apt-get update -q
  # shellcheck disable=SC2086
  [ -z "$need_stable" ] || apt-get install -y -q --no-install-recommends $need_stable
  # shellcheck disable=SC2086
  [ -z "$need_bp" ] || apt-get install -y -q --no-install-recommends -t bookworm-backports $need_bp
fi
