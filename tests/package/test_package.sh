#!/usr/bin/env bash
# Builds the .deb of a build folder with cpack, unpacks it with dpkg -x and checks that every
# file is in place, the desktop entry validates, the control fields declare what the program
# needs, and nothing lands outside /usr (the machine data folder is left to the program).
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
[ -f "$deb" ] || { ls -l "$tmp/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }

# ---- Control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kvcertificatemanager ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=",$(field Depends | tr -d ' '),"
for p in libqt6widgets6 libqt6gui6 libqt6core6 libqt6uitools6 libcurl4 libssl3 zlib1g \
         libstdc++6 ca-certificates; do
  [[ "$depends" == *",$p("* || "$depends" == *",$p,"* ]] || fail "Depends lacks $p: $(field Depends)"
done

# ---- Files
root="$tmp/root"
dpkg -x "$deb" "$root"
top=$(cd "$root" && find . -mindepth 1 -maxdepth 1 | sort | tr '\n' ' ')
[ "$top" = "./usr " ] || fail "files outside /usr: $top"
[ ! -e "$root/var" ] || fail "the package ships /var"

expect_file() { [ -f "$root/$1" ] || fail "missing /$1"; }
expect_exec() {
  expect_file "$1"
  [ -x "$root/$1" ] || fail "/$1 is not executable"
  [ "$(head -c 4 "$root/$1" | od -An -c | tr -d ' ')" = '177ELF' ] || fail "/$1 is no ELF program"
}
expect_exec usr/bin/kvcertificatemanager
if [ -x "$build/src/renew/kvcertificatemanager-renew" ]; then
  expect_exec usr/bin/kvcertificatemanager-renew
fi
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
  installed="$root/usr/lib/systemd/system/$name"
  expect_file "usr/lib/systemd/system/$name"
  [ -f "$installed" ] || continue
  ! grep -q '@[A-Z_]*@' "$installed" || fail "$name keeps a placeholder"
  while read -r program; do
    case "$program" in
      /usr/bin/*) [ -x "$root$program" ] || fail "$name runs $program, which the package lacks" ;;
      *) fail "$name runs $program, outside /usr/bin" ;;
    esac
  done < <(sed -n 's/^ExecStart=[-@+!]*\([^ ]*\).*/\1/p' "$installed")
done

# ---- Maintainer scripts leave the machine data folder alone
dpkg-deb -e "$deb" "$tmp/control"
for script in "$tmp"/control/{preinst,postinst,prerm,postrm}; do
  [ -f "$script" ] || continue
  sh -n "$script" || fail "$(basename "$script") is no valid shell script"
  ! grep -q 'var/lib/kvcertificatemanager' "$script" || fail "$(basename "$script") touches the machine data folder"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): $(dpkg-deb -c "$deb" | wc -l) entries, every file in place"
