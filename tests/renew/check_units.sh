#!/usr/bin/env bash
# The renewal program's systemd units: what they must say, and systemd's own check of them.
#   check_units.sh <source folder of the units> <folder of the built kvcertificatemanager-renew>
set -uo pipefail
units=$1
bindir=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

service=$units/kvcertificatemanager-renew.service
timer=$units/kvcertificatemanager-renew.timer
[ -f "$service" ] || { echo "FAIL: $service is missing" >&2; exit 1; }
[ -f "$timer" ] || { echo "FAIL: $timer is missing" >&2; exit 1; }

value() { sed -n "s/^$2=//p" "$1"; }
[ "$(value "$service" Type)" = oneshot ] || fail "the service is not Type=oneshot"
[ "$(value "$service" ExecStart)" = "@CMAKE_INSTALL_FULL_BINDIR@/kvcertificatemanager-renew" ] ||
  fail "the service does not run the installed kvcertificatemanager-renew"
[ "$(value "$timer" OnCalendar)" = "*-*-* 00,12:00:00" ] || fail "the timer does not run twice a day"
[ -n "$(value "$timer" RandomizedDelaySec)" ] || fail "the timer has no RandomizedDelaySec"
[ "$(value "$timer" Persistent)" = true ] || fail "the timer is not Persistent=true"
[ "$(value "$timer" WantedBy)" = timers.target ] || fail "the timer is not wanted by timers.target"

# systemd-analyze verify, on the units as installed for the program of this build. It reports
# a wrong value as a warning and still exits 0: any output is a failure.
if command -v systemd-analyze >/dev/null 2>&1; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  sed "s#@CMAKE_INSTALL_FULL_BINDIR@#$bindir#" "$service" > "$tmp/kvcertificatemanager-renew.service"
  cp "$timer" "$tmp/"
  if ! out=$(systemd-analyze verify "$tmp/kvcertificatemanager-renew.service" \
               "$tmp/kvcertificatemanager-renew.timer" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze is not installed: only the units' values were checked"
fi

[ "$failures" -eq 0 ] || exit 1
echo "units checked"
