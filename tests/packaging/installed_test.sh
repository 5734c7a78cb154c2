#!/usr/bin/env bash
# The installed suite works where it is installed: in a private root holding
# the staged install, the installed korsend (KOR_ROOT unset) prints to every
# printer of the installed sample printcap, copied as it stands to
# /etc/printcap, against korsim at the sample's own address in a private
# network; the banner printer's pages come from /usr/kor/bin/psbsd1..3.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need_root
need unshare:util-linux chroot:coreutils ip:iproute2 mount:mount findmnt:util-linux
enter_namespaces "$@"
unset KOR_ROOT

stage_install "$work/dest"
make_private_root "$work/dest"
root=$work/root
cp "$work/dest/usr/share/doc/kor/printcap.example" "$root/etc/printcap"
for spool in $(grep -v '^#' "$root/etc/printcap" | grep -o ':sd=[^:]*' | sed 's/^:sd=//'); do
  make_spool "$root$spool"
done
ip addr add 192.0.2.10/32 dev lo

run_korsend() { chroot "$root" /usr/kor/bin/korsend "$1" job1; }
start_korsim 192.0.2.10
print_examples "$root/etc/printcap" "$work/dest/usr/kor/bin"
[ -z "$(ls -A "$root/tmp")" ] || fail "job logs left in /tmp: $(ls -A "$root/tmp")"
