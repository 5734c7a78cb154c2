#!/usr/bin/env bash
# README's install line and .ci/run read the one package list, and every
# package the tests name is on it; README's steps for the installed suite
# run the installed programs, not the build tree's.
set -uo pipefail
source=$1
status=0
fail() { echo "FAIL: $*"; status=1; }

list=$(sed 's/#.*//' "$source/.ci/packages" | tr -s ' \t' '\n' | sed '/^$/d' | LC_ALL=C sort -u)
[ -n "$list" ] || fail ".ci/packages names no package"
on_list() { grep -qx "$1" <<<"$list"; }

# The one apt-get line, and .ci/run installing from the same file.
grep -qxF "    apt-get install -y \$(sed 's/#.*//' .ci/packages)" "$source/README.md" ||
  fail "README has no apt-get line reading .ci/packages"
grep -qF '.ci/packages)' "$source/.ci/run" || fail ".ci/run does not install from .ci/packages"

# Packages .ci/run names on its own (need+=(...)) are on the list too.
for package in $(grep -o 'need+=([^)]*)' "$source/.ci/run" | sed 's/need+=(//; s/)$//' | tr ' ' '\n' | grep -v '[$"]'); do
  on_list "$package" || fail ".ci/run installs $package, which .ci/packages lacks"
done

# The packages the tests name when a tool is missing.
named=$( (cd "$source/tests" && grep -rhoE 'KOR_NEED_TOOL\([^,]+, *"[^"]+"\)' . |
  sed -E 's/.*"([^"]+)"\)$/\1/'
  grep -rhE '^need [a-z]' --include='*.sh' . | tr ' ' '\n' | grep ':' | sed 's/.*://'
  grep -rhoE 'need_tool [^ ]+ [a-z0-9.+-]+' ../bench 2>/dev/null | sed 's/.* //') | LC_ALL=C sort -u)
# Essential packages are on every Debian host; the bench installs its own
# peers (socat, nc) when it runs.
not_listed="coreutils util-linux mount gzip dpkg socat netcat-openbsd"
for package in $named; do
  [[ " $not_listed " == *" $package "* ]] && continue
  on_list "$package" || fail "a test names the package $package, which .ci/packages lacks"
done

# From the CUPS and lpd steps on, README is about the installed suite: no
# command there runs a program out of the build tree.
after=$(sed -n '/^## Printing from CUPS and lpd/,$p' "$source/README.md")
[ -n "$after" ] || fail "README has no section \"Printing from CUPS and lpd\""
bad=$(grep -nE '^    .*build(-asan)?/bin/' <<<"$after")
[ -z "$bad" ] || fail "README's installed-suite steps run build paths:"$'\n'"$bad"

[ $status -eq 0 ] && echo "ok: $(wc -w <<<"$list") packages"
exit $status
