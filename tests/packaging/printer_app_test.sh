#!/usr/bin/env bash
# A new user's first job through kor-printer-app, on a Debian host as it
# comes (a private root with Debian's cupsd, as packaging.debian_host has
# it) with the package installed by dpkg -i: README's steps for the printer
# application are run as they are written, except that the printer is added
# from the app's web page in a headless Chromium (its "Add Printer" form);
# CUPS's driverless queue prints a PDF, the web page and lpstat show that
# the job waits "Queued at the print server", and Ghostscript reads the
# PDF's words back from what the print server got.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need_root
need unshare:util-linux chroot:coreutils ip:iproute2 mount:mount findmnt:util-linux \
  cupsd:cups lp:cups-client lpadmin:cups-client lpinfo:cups-client lpstat:cups-client
need gs:ghostscript python3:python3 chromium:chromium cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev
[ -x "$build/bin/kor-printer-app" ] || skip "kor-printer-app is not built (Debian package libpappl-dev)"
[ -e /usr/share/cups/cupsd.conf.default ] || skip "no /usr/share/cups/cupsd.conf.default (Debian package cups-daemon)"
enter_namespaces "$@"
unset KOR_ROOT CUPS_SERVER

build_deb
install_deb "$work/dest"
debian_host_root "$work/dest"

# README's lines: the stand-in print server, the printer's entry and the
# printer application's steps.
readme=$source/README.md
korsim_line=$(readme_korsim_line)
app_steps=$(sed -n '/^## Printing from driverless clients/,/^Drivers: /p' "$readme" | sed -n 's/^    //p')
entry=$(sed -n '/^\*\*A CUPS queue\.\*\*/,/^`lpinfo -v` (and/p' "$readme" | sed -n '/^    mkdir -p \/etc\/kor/,/^    mkdir -p \/var\/spool/p' | sed 's/^    //')
[ -n "$entry" ] || fail "README's printcap entry not found"
line_of() { grep -m1 "$1" <<<"$app_steps" | sed 's/  *#.*//'; }

# The print server holds each job in its queue for a while, reporting its
# place, so the user can see it waiting there (README's options for that).
mkdir -p "$root/tmp/korsim-out"
chroot "$root" bash -c "exec $korsim_line --report-at=1:2,3:1 --queue-delay=2 --time-limit=120" \
  >"$work/korsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'ready' "$work/korsim.log" && break; sleep 0.05; done
grep -q 'ready' "$work/korsim.log" || { cat "$work/korsim.log"; fail "korsim did not start"; }
in_root bash -e -c "$entry" || fail "README's printcap entry"
# README's change that makes it a PostScript printer.
make_ps=$(line_of '^sed -i ')
[ -n "$make_ps" ] || fail "README does not say how laser takes PostScript"
in_root bash -e -c "$make_ps" || fail "$make_ps"
grep -q ':_text=disable:' "$root/etc/kor/printcap" || fail "$make_ps: no _text=disable"

start_cupsd
# The service as systemd starts it: the unit's own command line.
exec_start=$(sed -n 's/^ExecStart=//p' "$work/dest/usr/lib/systemd/system/kor-printer-app.service")
[ -n "$exec_start" ] || fail "kor-printer-app.service has no ExecStart"
# shellcheck disable=SC2086
chroot "$root" $exec_start >"$work/app.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "Listening for connections on 'localhost:8632'" "$work/app.log" && break; sleep 0.1; done
grep -q "Listening for connections on 'localhost:8632'" "$work/app.log" || { cat "$work/app.log"; fail "the app did not start"; }

devices=$(line_of '^kor-printer-app devices')
[ -n "$devices" ] || fail "README lists no devices"
# shellcheck disable=SC2086
in_root $devices >"$work/devices.log" 2>&1 || { cat "$work/devices.log"; fail "$devices"; }
echo "$devices:"; cat "$work/devices.log"
grep -qx 'kor://laser' "$work/devices.log" || fail "$devices does not list kor://laser"

# The web page's Add Printer form, as a person fills it in.
browse() { python3 "$source/tests/packaging/browser.py" "$work/chromium" "$@"; }
browse open http://localhost:8632/ press "Add Printer" \
  fill printer_name laser choose device_uri "laser (kor print server)" \
  choose driver_name "kor print server, PostScript" press "Add Printer" show >"$work/added.txt" ||
  { cat "$work/added.txt"; fail "the web page's Add Printer"; }
echo "the printer's page after Add Printer:"; cat "$work/added.txt"
grep -q 'Idle' "$work/added.txt" || fail "the new printer's page does not say Idle"

cups=$(line_of '^lpadmin -p laser')
[ -n "$cups" ] || fail "README has no lpadmin line"
# shellcheck disable=SC2086
in_root $cups >"$work/lpadmin.log" 2>&1 || { cat "$work/lpadmin.log"; fail "$cups"; }

printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (A kor PDF page) show showpage\n' >"$work/page.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$root/tmp/report.pdf" "$work/page.ps" ||
  fail "Ghostscript made no PDF"
out=$(in_root lp -d laser /tmp/report.pdf) || fail "lp: $out"
echo "lp: $out"
id=$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' <<<"$out")

# While the print server holds it: the printer's "Print Server" page says
# so. CUPS's driverless queue shows what the framework's printer says of
# itself ("Printing."), which names no print server: lpstat tells that the
# job prints, and the page what the print server said.
seen_web=
for _ in $(seq 100); do
  browse open http://localhost:8632/laser/ press "Print Server" show >"$work/page.txt" 2>&1 || true
  grep -q 'Queued at the print server, position' "$work/page.txt" && { seen_web=1; break; }
  sleep 0.2
done
echo "the printer's Print Server page:"; cat "$work/page.txt"
[ -n "$seen_web" ] || { cat "$work/korsim.log" "$work/app.log"; fail "the web page never said Queued at the print server, position N"; }
ask=$(line_of '^ipptool -tv ')
[ -n "$ask" ] || fail "README does not say how to ask for the job's message"
in_root bash -c "$ask" >"$work/ipptool.txt" 2>&1 || true
echo "$ask:"; cat "$work/ipptool.txt"
grep -q 'job-state-message (textWithoutLanguage) = Queued at the print server' "$work/ipptool.txt" ||
  fail "$ask does not say Queued at the print server"
in_root lpstat -p laser -l -o laser >"$work/lpstat.txt" 2>&1 || true
echo "lpstat -p laser -l -o laser:"; cat "$work/lpstat.txt"
grep -q "printer laser now printing $id\\." "$work/lpstat.txt" || fail "lpstat does not show $id printing"
wait_done laser "$id"
browse open http://localhost:8632/laser/server show >"$work/page.txt" 2>&1 || true
grep -q 'Remote print complete' "$work/page.txt" || { cat "$work/page.txt"; fail "the Print Server page does not say the job is done"; }

got=$root$(stored_file 1)
head -c 4 "$got" | grep -q '^%!' || { head -c 200 "$got"; fail "the print server got no PostScript"; }
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile=- "$got" >"$work/words.txt" 2>&1 ||
  { cat "$work/words.txt"; fail "Ghostscript cannot read what the print server got"; }
grep -q 'A kor PDF page' "$work/words.txt" || { cat "$work/words.txt"; fail "the page lacks the PDF's words"; }
stop_cupsd
echo "ok: a PDF from lp through the app's printer, added on its web page"
