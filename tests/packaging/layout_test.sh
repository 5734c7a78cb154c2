#!/usr/bin/env bash
# `DESTDIR=d cmake --install` puts down exactly the layout, where the
# programs' built-in paths look; the pages are the sources, compressed; and
# `--prefix R` stages the same tree under R for KOR_ROOT=R.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need gzip:gzip

stage_install "$work/dest"
diff <(expected_layout) <(list_tree "$work/dest") || fail "the installed layout differs (- expected, + installed)"

for page in "$source"/man/*.[158]; do
  [ -e "$page" ] || continue
  name=${page##*/}
  gzip -dc "$work/dest/usr/share/man/man${name##*.}/$name.gz" | cmp -s - "$page" || fail "$name.gz is not $name"
done
for template in psbsd1 psbsd2 psbsd3; do
  cmp -s "$work/dest/usr/kor/bin/$template" "$source/templates/$template" || fail "$template differs"
done
cmp -s "$work/dest/usr/share/doc/kor/printcap.example" "$source/packaging/printcap.example" ||
  fail "printcap.example differs"
[ ! -e "$work/dest/etc" ] || fail "something was installed under /etc"

# Staged under a prefix: the same tree, relative to it.
cmake --install "$build" --prefix "$work/root" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "--prefix"; }
diff <(list_tree "$work/dest") <(list_tree "$work/root") || fail "--prefix staged another tree"
echo "ok: $(list_tree "$work/dest" | wc -l) files and links"
