#!/usr/bin/env bash
# The installed tallyd.service (and kor-printer-app.service, when the app
# is built) passes `systemd-analyze verify` in a private root holding the
# staged install (so its programs and manual pages are found), and its
# tmpfiles line makes the log /tmp/KORACC.log, empty and
# root's own, and refuses a planted link.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need_root
need unshare:util-linux chroot:coreutils ip:iproute2 mount:mount findmnt:util-linux systemd-analyze:systemd systemd-tmpfiles:systemd
enter_namespaces "$@"

stage_install "$work/dest"
make_private_root "$work/dest"
root=$work/root
mkdir -p "$root/etc/systemd/system" "$root/kor-man"
cp -r "$work/dest/usr/share/man/." "$root/kor-man/"
# The printer application's unit too, when the app is built; its
# program is at its place on the PATH in the root.
units=tallyd
if [ -e "$work/dest/usr/lib/systemd/system/kor-printer-app.service" ]; then
  units="$units kor-printer-app"
  mount -t overlay -o "lowerdir=$work/dest/usr/sbin:/usr/sbin" kor-test "$root/usr/sbin"
fi
for name in $units; do
  cp "$work/dest/usr/lib/systemd/system/$name.service" "$root/etc/systemd/system/"
  # The Documentation= page is checked when man can look for it.
  man=--man=no
  [ -e "$root/kor-man/man8/$name.8.gz" ] && command -v man >/dev/null && man=--man=yes
  chroot "$root" env MANPATH=/kor-man systemd-analyze verify $man "/etc/systemd/system/$name.service" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify $name.service"; }
  [ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify $name.service complained"; }
  echo "ok: systemd-analyze verify $name.service ($man)"
done

# The unit's promises: how it is stopped, and what it may write.
unit=$work/dest/usr/lib/systemd/system/tallyd.service
for line in Type=simple Restart=on-failure KillSignal=SIGINT After=network.target NoNewPrivileges=yes \
  ProtectSystem=strict PrivateTmp=no 'ReadWritePaths=/usr/kor/bin /tmp/KORACC.log' \
  'ExecStart=/usr/kor/bin/tallyd'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done

# The log, made by the unit's ExecStartPre line, in a scratch root.
conf=$work/dest/usr/lib/tmpfiles.d/tallyd.conf
scratch=$work/scratch
mkdir -p "$scratch/tmp"
chmod 1777 "$scratch/tmp"
systemd-tmpfiles --root="$scratch" --create "$conf"
[ -f "$scratch/tmp/KORACC.log" ] && [ ! -s "$scratch/tmp/KORACC.log" ] || fail "no empty /tmp/KORACC.log"
[ "$(stat -c '%a %U' "$scratch/tmp/KORACC.log")" = "644 root" ] || fail "mode or owner of the log"
echo kept >"$scratch/tmp/KORACC.log"
systemd-tmpfiles --root="$scratch" --create "$conf"
[ "$(cat "$scratch/tmp/KORACC.log")" = kept ] || fail "an existing log was truncated"
# A file someone else made there becomes the daemon's own.
chown nobody "$scratch/tmp/KORACC.log"
chmod 666 "$scratch/tmp/KORACC.log"
systemd-tmpfiles --root="$scratch" --create "$conf"
[ "$(stat -c '%a %U' "$scratch/tmp/KORACC.log")" = "644 root" ] || fail "a planted log stays writable for others"
# A planted link fails the step, so the service does not start.
rm "$scratch/tmp/KORACC.log"
ln -s ../victim "$scratch/tmp/KORACC.log"
! systemd-tmpfiles --root="$scratch" --create "$conf" 2>/dev/null || fail "a planted link was accepted"
[ ! -e "$scratch/victim" ] || fail "the log was made through a link"
echo "ok: tmpfiles"
