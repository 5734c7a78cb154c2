#!/usr/bin/env bash
# Every printer of the sample printcap prints from the build tree: the
# sample's entries, pointed at korsim on a loopback address and at temporary
# spool directories, run under KOR_ROOT.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"

addr=127.0.31.1
root=$work/root
mkdir -p "$root/etc" "$root/tmp" "$root/usr/kor/bin"
cp "$source"/templates/psbsd[123] "$root/usr/kor/bin/"
sed -e "s/_n=192\.0\.2\.10:/_n=$addr:/" -e "s|sd=/var/spool/lpd/|sd=$work/spool/|" \
  "$source/packaging/printcap.example" >"$root/etc/printcap"
for printer in $(printers_of "$root/etc/printcap"); do make_spool "$work/spool/$printer"; done

run_korsend() { KOR_ROOT=$root "$build/bin/korsend" "$1" job1; }
start_korsim $addr
print_examples "$root/etc/printcap" "$source/templates"
