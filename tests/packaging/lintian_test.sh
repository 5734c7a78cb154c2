#!/usr/bin/env bash
# What a Debian maintainer checks first: lintian on the package finds no
# error and no warning beyond the overrides the package carries, and each
# override has its reason on the line above it.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need cpack:cmake dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev lintian:lintian

build_deb
# Its temporary files go to the test's folder: lintian leaves one behind at
# times, which would stay in /tmp after every run.
mkdir -p "$work/lintian-tmp"
TMPDIR=$work/lintian-tmp lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian complained"
overrides=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/lintian/overrides/kor) || fail "no lintian overrides"
awk 'prev !~ /^# ./ && $0 !~ /^#/ && NF { bad = 1; print "no reason for: " $0 } { prev = $0 } END { exit bad }' \
  <<<"$overrides" || fail "an override without its reason"
echo "ok: lintian on $(basename "$deb")"
