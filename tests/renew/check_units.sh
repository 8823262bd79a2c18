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
[ "$(value "$service" ExecStart)" = "@CMAKE_INSTALL_FULL_BINDIR@/kvcertificatemanager-renew \$KV_RENEW_OPTIONS" ] ||
  fail "the service does not run the installed kvcertificatemanager-renew with its options"
[ "$(value "$service" EnvironmentFile)" = "-/etc/default/kvcertificatemanager" ] ||
  fail "the service does not read /etc/default/kvcertificatemanager"
calendar=$(value "$timer" OnCalendar)
[ -n "$calendar" ] || fail "the timer has no OnCalendar"
# At least every six hours: the next runs systemd computes lie at most six hours apart.
if command -v systemd-analyze >/dev/null 2>&1; then
  prev=
  while read -r when; do
    t=$(date -d "$when" +%s) || { fail "cannot read the elapse time \"$when\""; break; }
    if [ -n "$prev" ] && [ $((t - prev)) -gt 21600 ]; then
      fail "the timer leaves $(( (t - prev) / 3600 )) hours between two runs"; break
    fi
    prev=$t
  done < <(systemd-analyze calendar --iterations=8 "$calendar" |
           sed -n 's/^ *\(Next elapse\|Iter\. #[0-9]*\): *//p')
  [ -n "$prev" ] || fail "systemd-analyze gave no elapse times for \"$calendar\""
fi
delay=$(value "$timer" RandomizedDelaySec)
[ -n "$delay" ] || fail "the timer has no RandomizedDelaySec"
# A small delay: a run of the six-hourly timer never slips by more than an hour.
case "$delay" in
  *min) [ "${delay%min}" -le 60 ] 2>/dev/null || fail "RandomizedDelaySec=$delay is more than an hour" ;;
  *h) [ "${delay%h}" -le 1 ] 2>/dev/null || fail "RandomizedDelaySec=$delay is more than an hour" ;;
  *s) [ "${delay%s}" -le 3600 ] 2>/dev/null || fail "RandomizedDelaySec=$delay is more than an hour" ;;
  *) [ "$delay" -le 3600 ] 2>/dev/null || fail "RandomizedDelaySec=$delay is more than an hour" ;;
esac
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
