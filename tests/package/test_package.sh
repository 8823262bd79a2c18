#!/usr/bin/env bash
# Builds the two .debs of a build folder with cpack, unpacks them with dpkg -x and checks that
# every file is in the package it belongs to, the desktop entry validates, the control fields
# declare what the programs need (and the package without a display no Qt or X library, also
# through what its dependencies pull in), nothing lands outside /usr but the two /etc files,
# and lintian finds no error and no warning beyond those listed below with their reasons.
#   test_package.sh <build folder> <source folder> <version>
set -euo pipefail
build=$1 src=$2 version=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
arch=$(dpkg --print-architecture)
deb="$tmp/out/kvcertificatemanager_${version}_${arch}.deb"
cli="$tmp/out/kvcertificatemanager-cli_${version}_${arch}.deb"
for d in "$deb" "$cli"; do
  [ -f "$d" ] || { ls -l "$tmp/out" >&2; echo "FAIL: no $d" >&2; exit 1; }
done

# ---- Control fields
field() { dpkg-deb -f "$1" "$2"; }
has_dep() { [[ ",$(field "$1" Depends | tr -d ' ')," == *",$2("* || ",$(field "$1" Depends | tr -d ' ')," == *",$2,"* ]]; }
[ "$(field "$deb" Package)" = kvcertificatemanager ] || fail "Package: $(field "$deb" Package)"
[ "$(field "$cli" Package)" = kvcertificatemanager-cli ] || fail "Package: $(field "$cli" Package)"
for d in "$deb" "$cli"; do
  [ "$(field "$d" Version)" = "$version" ] || fail "$(basename "$d") Version: $(field "$d" Version)"
  [ "$(field "$d" Architecture)" = "$arch" ] || fail "$(basename "$d") Architecture"
done
for p in libqt6widgets6 libqt6gui6 libqt6core6 libqt6uitools6 libstdc++6; do
  has_dep "$deb" "$p" || fail "kvcertificatemanager Depends lacks $p: $(field "$deb" Depends)"
done
[[ "$(field "$deb" Depends)" == *"kvcertificatemanager-cli (= $version)"* ]] ||
  fail "kvcertificatemanager does not depend on kvcertificatemanager-cli (= $version)"
for p in libcurl4 libssl3 libstdc++6 ca-certificates; do
  has_dep "$cli" "$p" || fail "kvcertificatemanager-cli Depends lacks $p: $(field "$cli" Depends)"
done
# No Qt, X, GL or desktop library for the server package, directly or through its dependencies.
gui_libs='^(libqt|libx11|libxcb|libgl|libegl|libwayland|libgtk|libdbus|libfontconfig|libfreetype|mesa|libdrm|x11-common)'
[[ ! "$(field "$cli" Depends)" =~ (libqt|libx11|libxcb|libgl) ]] ||
  fail "kvcertificatemanager-cli depends on a display library: $(field "$cli" Depends)"
deps=$(field "$cli" Depends | tr ',' '\n' | sed 's/(.*//; s/|.*//; s/ //g' | grep -v '^$')
if pulled=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
              --no-replaces --no-enhances $deps 2>/dev/null | sed -n 's/^\([a-z0-9][^ <]*\)$/\1/p' |
              sort -u) && [ -n "$pulled" ]; then
  bad=$(grep -E "$gui_libs" <<<"$pulled" || true)
  [ -z "$bad" ] || fail "installing kvcertificatemanager-cli pulls in: $(echo $bad)"
else
  echo "apt-cache knows no packages: the dependencies' own dependencies were not followed"
fi

# ---- Files
root="$tmp/root"
croot="$tmp/cli-root"
dpkg -x "$deb" "$root"
dpkg -x "$cli" "$croot"
top=$(cd "$root" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$top" = "./usr " ] || fail "kvcertificatemanager has files outside /usr: $top"
ctop=$(cd "$croot" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$ctop" = "./etc ./usr " ] || fail "kvcertificatemanager-cli: top folders $ctop"
etc=$(cd "$croot" && find etc -type f | sort | tr '\n' ' ')
[ "$etc" = "etc/cron.d/kvcertificatemanager etc/default/kvcertificatemanager " ] ||
  fail "kvcertificatemanager-cli ships in /etc: $etc"
[ ! -e "$root/var" ] && [ ! -e "$croot/var" ] || fail "a package ships /var"

expect_file() { [ -f "$root/$1" ] || fail "missing /$1"; }
expect_exec() {
  expect_file "$1"
  [ -x "$root/$1" ] || fail "/$1 is not executable"
  [ "$(head -c 4 "$root/$1" | od -An -c | tr -d ' ')" = '177ELF' ] || fail "/$1 is no ELF program"
}
expect_exec usr/bin/kvcertificatemanager
for f in usr/bin/kvcm usr/bin/kvcertificatemanager-renew; do
  [ -x "$croot/$f" ] || fail "kvcertificatemanager-cli lacks /$f"
  [ ! -e "$root/$f" ] || fail "/$f is in kvcertificatemanager, not only in kvcertificatemanager-cli"
  if objdump -p "$croot/$f" 2>/dev/null | grep -q 'NEEDED.*libQt'; then fail "/$f links Qt"; fi
done
for f in usr/share/man/man1/kvcm.1.gz usr/share/man/man8/kvcertificatemanager-renew.8.gz \
         usr/share/bash-completion/completions/kvcm \
         usr/share/doc/kvcertificatemanager-cli/copyright \
         usr/share/doc/kvcertificatemanager-cli/changelog.gz; do
  [ -f "$croot/$f" ] || fail "kvcertificatemanager-cli lacks /$f"
done
expect_file usr/share/man/man1/kvcertificatemanager.1.gz
expect_file usr/share/doc/kvcertificatemanager/copyright
for page in "$croot"/usr/share/man/man*/*.gz "$root"/usr/share/man/man*/*.gz; do
  out=$(zcat "$page" | LC_ALL=C.UTF-8 MANROFFSEQ='' man --warnings -l - 2>&1 >/dev/null) || true
  [ -z "$out" ] || fail "$(basename "$page"): $out"
done
bash -n "$croot/usr/share/bash-completion/completions/kvcm" || fail "the completion is no valid bash"
# The cron entry runs the renewal only where systemd is not the init.
cronline=$(grep -v '^#' "$croot/etc/cron.d/kvcertificatemanager" | grep root)
[[ "$cronline" == *'! [ -d /run/systemd/system ]'* ]] || fail "the cron entry runs under systemd too"
[[ "$cronline" == *'/etc/default/kvcertificatemanager'* ]] || fail "the cron entry ignores /etc/default"
dpkg-deb -e "$cli" "$tmp/cli-control"
[ "$(sort "$tmp/cli-control/conffiles" | tr '\n' ' ')" = \
  "/etc/cron.d/kvcertificatemanager /etc/default/kvcertificatemanager " ] ||
  fail "conffiles: $(cat "$tmp/cli-control/conffiles" 2>/dev/null)"
entry=usr/share/applications/kvcertificatemanager.desktop
expect_file "$entry"
if [ -f "$root/$entry" ]; then
  desktop-file-validate "$root/$entry" || fail "desktop-file-validate $entry"
  grep -qx 'Categories=System;Security;' "$root/$entry" || fail "$entry: Categories"
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/$entry")
  [ -x "$root/usr/bin/$exec_name" ] || fail "$entry: Exec=$exec_name is not in /usr/bin"
  icon=$(sed -n 's/^Icon=//p' "$root/$entry")
  [ "$icon" = kvcertificatemanager ] || fail "$entry: Icon=$icon"
fi
icons=usr/share/icons/hicolor
expect_file "$icons/scalable/apps/kvcertificatemanager.svg"
for size in 16 22 24 32 48 64 128 256; do
  png="$icons/${size}x${size}/apps/kvcertificatemanager.png"
  expect_file "$png"
  [ -f "$root/$png" ] || continue
  # The PNG's IHDR: the signature, then width and height as 32-bit big-endian numbers.
  read -r w h < <(od -An -tu1 -j16 -N8 "$root/$png" |
                  awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w x $h" = "$size x $size" ] || fail "$png is ${w}x${h}"
done
doc=usr/share/doc/kvcertificatemanager
expect_file "$doc/README.md"
expect_file "$doc/guide.md"
# Every picture the guide shows is there too.
if [ -f "$src/docs/guide.md" ]; then
  while read -r image; do
    expect_file "$doc/$image"
  done < <(grep -o '](images/[^)]*)' "$src/docs/guide.md" | sed 's/^](//; s/)$//' | sort -u)
fi

# ---- systemd units of the renewal program, with the programs' folder of the package
shopt -s nullglob
for unit in "$src"/packaging/systemd/*.service "$src"/packaging/systemd/*.timer; do
  name=$(basename "$unit")
  installed="$croot/usr/lib/systemd/system/$name"
  [ -f "$installed" ] || fail "kvcertificatemanager-cli lacks /usr/lib/systemd/system/$name"
  [ -f "$installed" ] || continue
  ! grep -q '@[A-Z_]*@' "$installed" || fail "$name keeps a placeholder"
  while read -r program; do
    case "$program" in
      /usr/bin/*) [ -x "$croot$program" ] || fail "$name runs $program, which the package lacks" ;;
      *) fail "$name runs $program, outside /usr/bin" ;;
    esac
  done < <(sed -n 's/^ExecStart=[-@+!]*\([^ ]*\).*/\1/p' "$installed")
done

# ---- Maintainer scripts leave the machine data folder alone
for script in "$tmp"/cli-control/{preinst,postinst,prerm,postrm}; do
  [ -f "$script" ] || continue
  sh -n "$script" || fail "$(basename "$script") is no valid shell script"
  ! grep -q 'var/lib/kvcertificatemanager' "$script" || fail "$(basename "$script") touches the machine data folder"
done

# ---- lintian: no error, and no warning but this one, which is left on purpose:
#   maintainer-script-calls-systemctl: postinst and prerm enable and stop the renewal timer
#     with systemctl, guarded by a running systemd; debhelper's deb-systemd-helper would do
#     the same but is not part of a CPack build.
# (Informational tags stay: hardening-no-bindnow and hardening-no-fortify-functions follow the
# build's flags; spelling-error-in-binary "Certificat" is a text of the window kept as it is.)
allowed='maintainer-script-calls-systemctl'
if command -v lintian >/dev/null 2>&1; then
  for d in "$cli" "$deb"; do
    out=$(lintian --tag-display-limit 0 "$d" 2>&1 || true)
    bad=$(grep -E '^[EW]: ' <<<"$out" | grep -Ev ": ($allowed)( |$)" || true)
    [ -z "$bad" ] || fail "lintian $(basename "$d"):"$'\n'"$bad"
    echo "lintian $(basename "$d"): $(grep -cE '^[EW]: ' <<<"$out" || true) error(s)/warning(s) of the allowed tags"
  done
else
  fail "lintian is not installed"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages $(basename "$cli") ($(dpkg-deb -c "$cli" | wc -l) entries) and $(basename "$deb") ($(dpkg-deb -c "$deb" | wc -l) entries): every file in place"
