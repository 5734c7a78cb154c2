#!/usr/bin/env bash
# `cpack -G DEB` builds kor_<version>-<revision>_<arch>.deb holding exactly
# the install layout, with its fields and library dependencies and nothing
# that runs at install time, a changelog of its version and a machine-readable
# copyright file; it installs, lists and removes cleanly in a scratch
# root whose printcaps and accounting file it leaves alone, and puts the
# programs a person runs on the PATH.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need cmake:cmake cpack:cmake dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-query:dpkg

build_deb

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
# The project's own name and its placeholder address (documented in
# packaging/CMakeLists.txt and the copyright file), not an example one.
[ "$(field Maintainer)" = "kor developers <maintainers@kor.invalid>" ] || fail "Maintainer: $(field Maintainer)"
field Description | grep 'print server' >/dev/null || fail "Description: $(field Description)"
field Depends | grep 'libc6' >/dev/null || fail "Depends lacks the C library: $(field Depends)"
field Depends | grep 'libstdc++6' >/dev/null || fail "Depends lacks the C++ library: $(field Depends)"
# kor-printer-app converts PDF with Ghostscript.
[ "$(field Recommends)" = ghostscript ] || fail "Recommends: $(field Recommends)"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
[ "$(ls "$work/control" | LC_ALL=C sort | tr '\n' ' ')" = "control md5sums " ] ||
  fail "control files beyond control and md5sums: $(ls "$work/control")"

# The changelog's newest entry is this version, and the copyright file is
# machine-readable.
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/kor/changelog.Debian.gz | gzip -dc | head -n1 |
  grep -qF "kor ($version) " || fail "the changelog's newest entry is not $version"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/kor/copyright | head -n1 |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"

# The package's files and links are the install layout (binaries stripped).
stage_install "$work/dest"
dpkg-deb -x "$deb" "$work/unpacked"
diff <(list_tree "$work/dest") <(list_tree "$work/unpacked") || fail "the package's files differ from the install layout"
diff <(list_tree "$work/dest" | sed 's/ [0-7]*$//') \
  <(dpkg -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\.\//, ""); print }' | LC_ALL=C sort) ||
  fail "dpkg -c lists other files than the install layout"

# A scratch root with an accounting file and a printcap.
scratch=$work/scratch
admin=$scratch/var/lib/dpkg
mkdir -p "$scratch/etc" "$scratch/usr/kor/bin"
printf 'lp1:\\\n\t:lp=lp1:_n=192.0.2.1:\n' >"$scratch/etc/printcap"
head -c 1024 /dev/urandom >"$scratch/usr/kor/bin/RA_ACCOUNT"
cp "$scratch/etc/printcap" "$scratch/usr/kor/bin/RA_ACCOUNT" "$work/"

install_deb "$scratch"
dpkg --root="$scratch" -s kor | grep '^Status: install ok installed' >/dev/null || fail "kor is not installed"
dpkg --root="$scratch" -L kor | grep -x /usr/kor/bin/korsend >/dev/null || fail "dpkg -L lacks korsend"
[ -x "$scratch/usr/kor/bin/korsend" ] || fail "no korsend after dpkg -i"
for program in usr/bin/korcon usr/bin/qencon usr/bin/korsim usr/sbin/korsend usr/sbin/tallyout; do
  [ -x "$scratch/$program" ] || fail "no $program on the PATH after dpkg -i"
done
dpkg --root="$scratch" -r kor >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ -z "$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' kor 2>/dev/null | grep '^ii')" ] ||
  fail "kor still installed"
left=$(cd "$scratch" && find usr -type f -o -type l)
[ "$left" = usr/kor/bin/RA_ACCOUNT ] || fail "left after dpkg -r: $left"
cmp -s "$scratch/etc/printcap" "$work/printcap" || fail "/etc/printcap changed"
cmp -s "$scratch/usr/kor/bin/RA_ACCOUNT" "$work/RA_ACCOUNT" || fail "the accounting file changed"
echo "ok: $(basename "$deb")"
