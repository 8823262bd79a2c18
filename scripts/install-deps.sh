#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libqt6uitools6 qt6-qpa-plugins
  libqt6opengl6-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsimpleini-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time
  libssl3
  ca-certificates fonts-dejavu-core
  # tests
  openssl libcpp-httplib-dev pebble xvfb xauth clang libclang-rt-14-dev
  nginx-light ssl-cert curl python3
  systemd  # systemd-analyze checks the renewal units
  bind9 bind9-dnsutils libldns-dev   # dns-01: an authoritative server, nsupdate, the DNS library
  msmtp                              # a real sendmail for the mail alerts
  apache2                            # generated sites beside nginx
  # the package: icons rendered from the SVG, its library dependencies, its checks
  librsvg2-bin dpkg-dev file desktop-file-utils lintian bash-completion
  # checks of the code
  clang-format clang-tidy
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps: run as root or install sudo" >&2; exit 1; }
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# Servers that the packages bring (nginx, Apache, BIND) must not start listening on the
# machine's interfaces: the tests start their own on loopback. Where no policy forbids it yet,
# one does for the length of the install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 755 "$policy"
  trap '"${SUDO[@]}" rm -f "$policy"' EXIT
fi
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
