#!/usr/bin/env bash
# Lints and renders every page of man/: mandoc -Tlint -W warning must say
# nothing, and man -l must render the page at 80 columns without a word on
# standard error. Also checks that every program has its page.
set -uo pipefail
source=$1

# Each tool with the Debian package that brings it.
for need in mandoc:mandoc man:man-db mandb:man-db apropos:man-db; do
  tool=${need%%:*} package=${need#*:}
  if ! command -v "$tool" >/dev/null; then
    if [ -n "${KOR_CI:-}" ]; then echo "FAIL: $tool is not installed (Debian package $package; .ci/run must install it)"; exit 1; fi
    echo "SKIP: $tool is not installed (apt-get install $package)"; exit 77
  fi
done

status=0
fail() { echo "FAIL: $*"; status=1; }

shopt -s nullglob
pages=("$source"/man/*.[158])
[ ${#pages[@]} -gt 0 ] || fail "no pages in $source/man"

for page in "${pages[@]}"; do
  name=${page##*/}
  lint=$(mandoc -Tlint -W warning "$page" 2>&1)
  [ -z "$lint" ] || fail "mandoc on $name:"$'\n'"$lint"
  # The section in .TH is the one the file name gives.
  section=${name##*.}
  title=${name%.*}
  head -n 5 "$page" | grep -Eq "^\.TH \"?${title^^}\"? ${section} " || fail "$name: .TH does not name ${title^^} ${section}"
  err=$(mktemp)
  out=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>"$err")
  rc=$?
  [ $rc -eq 0 ] || fail "man -l $name exited $rc"
  [ -n "$out" ] || fail "man -l $name rendered nothing"
  [ ! -s "$err" ] || fail "man -l $name complained:"$'\n'"$(cat "$err")"
  rm -f "$err"
done

# Every program the suite installs has a page in its section (korsend-4.2
# and korsend-sock share korsend's page, which names them).
for want in korsend.8 qensend.8 tallyd.8 tallyout.8 tallyexport.8 korcon.1 qencon.1 korsim.1 kor-printcap.5 kor-printer-app.8; do
  [ -e "$source/man/$want" ] || fail "no page man/$want"
done
for alias in korsend-4.2 korsend-sock; do
  sed -n '/^\.SH NAME/,/^\.SH SYNOPSIS/p' "$source/man/korsend.8" 2>/dev/null | grep -qF "${alias//-/\\-}" ||
    fail "korsend.8 does not name $alias in NAME"
done

# Every page is found by what a user looks for: `man -k kor` and
# `apropos print server`, in an index of the pages alone.
index=$(mktemp -d)
for page in "${pages[@]}"; do
  name=${page##*/}
  mkdir -p "$index/man${name##*.}"
  cp "$page" "$index/man${name##*.}/"
done
mandb -q "$index" 2>/dev/null || fail "mandb could not index the pages"
for query in "kor" "print server"; do
  # shellcheck disable=SC2086
  found=$(MANPATH=$index LC_ALL=C.UTF-8 apropos $query 2>/dev/null)
  for page in "${pages[@]}"; do
    name=${page##*/}
    grep -qF "${name%.*} (${name##*.})" <<<"$found" || fail "apropos $query does not find ${name%.*}(${name##*.})"
  done
done
rm -rf "$index"

[ $status -eq 0 ] && echo "ok: ${#pages[@]} pages"
exit $status
