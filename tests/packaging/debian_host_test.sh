#!/usr/bin/env bash
# A Debian host as it comes, in a private root: the installed suite, Debian's
# own cupsd with the configuration the package ships (its default Printcap
# setting, /run/cups/printcap, and /etc/printcap a link to that file, as the
# package's install script makes it). README's CUPS steps are run as they are
# written; cupsd is restarted twice, which rewrites /etc/printcap, and the
# kor printer still prints. A PostScript printer's queue made with README's
# line prints a text file and a PDF, and Ghostscript reads back from what the
# print server got the words each job had.
build=$1 source=$2
. "$source/tests/packaging/lib.sh"
need_root
need unshare:util-linux chroot:coreutils ip:iproute2 mount:mount findmnt:util-linux \
  cupsd:cups lp:cups-client lpadmin:cups-client lpinfo:cups-client lpstat:cups-client gs:ghostscript
for filter in texttopdf pdftops; do
  [ -x "/usr/lib/cups/filter/$filter" ] || skip "CUPS's $filter is not installed (Debian package cups-filters)"
done
[ -e /usr/share/cups/cupsd.conf.default ] || skip "no /usr/share/cups/cupsd.conf.default (Debian package cups-daemon)"
enter_namespaces "$@"
unset KOR_ROOT CUPS_SERVER

stage_install "$work/dest"
debian_host_root "$work/dest"

# README's own lines: the stand-in print server, then the CUPS queue steps.
readme=$source/README.md
korsim_line=$(readme_korsim_line)
cups_steps=$(sed -n '/^\*\*A CUPS queue\.\*\*/,/^`lpinfo -v` (and/p' "$readme" | sed -n 's/^    //p')
grep -q 'lpadmin -p laser' <<<"$cups_steps" || fail "README's CUPS steps not found"
ps_line=$(grep -m1 '^| PostScript | `lpadmin' "$readme" | sed 's/^| PostScript | `//; s/`.*//')
[ -n "$ps_line" ] || fail "README names no queue for a PostScript printer"

mkdir -p "$root/tmp/korsim-out"
# Started straight, not through in_root: the number kept must be korsim's
# own, not a subshell's, for the clean-up to stop it.
chroot "$root" bash -c "exec $korsim_line --time-limit=120" >"$work/korsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'ready' "$work/korsim.log" && break; sleep 0.05; done
grep -q 'ready' "$work/korsim.log" || { cat "$work/korsim.log"; fail "korsim did not start"; }

start_cupsd
[ -f "$root/run/cups/printcap" ] || fail "cupsd wrote no /run/cups/printcap"
echo "$cups_steps" >"$work/cups-steps.sh"
in_root bash -e -x -c "$cups_steps" >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "README's CUPS steps"; }
grep -qx 'network kor://laser' "$work/steps.log" || { cat "$work/steps.log"; fail "lpinfo -v did not list kor://laser"; }
readme_job=$(sed -n 's/^request id is \([^ ]*\) .*/\1/p' "$work/steps.log")
[ -n "$readme_job" ] || { cat "$work/steps.log"; fail "README's lp printed no request id"; }
wait_done laser "$readme_job"
cp "$root/etc/kor/printcap" "$work/kor-printcap"

# The PostScript printer, added as README says.
cat >>"$root/etc/kor/printcap" <<'PCAP'
ps|PostScript printer on korsim:\
	:lp=ps:_n=127.0.0.2:_p=9100:_s=PS:_text=disable:
PCAP
cp "$root/etc/kor/printcap" "$work/kor-printcap"
# What becomes of an entry added to /etc/printcap instead: cupsd writes its
# file afresh when a queue changes, as on this lpadmin.
printf 'stray|kor printer:\\\n\t:lp=stray:_n=127.0.0.2:\n' >>"$root/run/cups/printcap"
# shellcheck disable=SC2086
in_root ${ps_line//NAME/ps} >"$work/lpadmin.log" 2>&1 || { cat "$work/lpadmin.log"; fail "$ps_line"; }
for _ in $(seq 100); do grep -q '^ps|' "$root/run/cups/printcap" && break; sleep 0.1; done
grep -q '^ps|' "$root/run/cups/printcap" || { cat "$root/run/cups/printcap"; fail "cupsd did not write its printcap"; }
grep -q 'lp=stray' "$root/run/cups/printcap" && fail "cupsd kept an entry added to its printcap"

# Twice: cupsd stops and starts; its printcap is its own, the kor one stays.
for round in 1 2; do
  stop_cupsd
  start_cupsd
  # /etc/printcap is the link to it (read here from outside the root).
  [ "$(readlink "$root/etc/printcap")" = /run/cups/printcap ] || fail "restart $round: /etc/printcap is no link to cupsd's"
  grep -q '^laser|' "$root/run/cups/printcap" ||
    { cat "$root/run/cups/printcap"; fail "restart $round: cupsd's printcap lacks its queue laser"; }
  grep -q 'lp=laser' "$root/run/cups/printcap" && fail "restart $round: a kor entry in cupsd's printcap"
  cmp -s "$root/etc/kor/printcap" "$work/kor-printcap" || fail "restart $round: /etc/kor/printcap changed"
done
in_root lpinfo -v | grep -qx 'network kor://ps' || fail "lpinfo -v does not list kor://ps"

# The file korsim stored for its n-th connection, named in the root.
stored() { echo "$root$(stored_file "$1")"; }
# The words Ghostscript reads on the pages of PostScript file $1.
ps_text() {
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=txtwrite -sOutputFile=- "$1" 2>"$work/gs.err" ||
    { cat "$work/gs.err"; fail "Ghostscript cannot render $1"; }
}

# Whether texts $1 and $2 are the same letters in two codes.
same_letters() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    if (length(a) != length(b) || length(a) == 0) exit 1
    for (i = 1; i <= length(a); i++) {
      x = substr(a, i, 1); y = substr(b, i, 1)
      if ((x in to) && to[x] != y) exit 1
      if ((y in from) && from[y] != x) exit 1
      to[x] = y; from[y] = x
    }
  }'
}
# Whether Ghostscript puts ink on the page of PostScript file $1.
inked() {
  gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r36 -sOutputFile="$work/page.pgm" "$1" 2>"$work/gs.err" ||
    { cat "$work/gs.err"; return 1; }
  tail -c +16 "$work/page.pgm" | od -An -tu1 -v | tr -s ' ' '\n' | awk '$1 != "" && $1 < 128 { n++ } END { exit n < 20 }'
}

# The text job of README's steps, and one more after the restarts.
n=$(grep -c ' bytes stored in ' "$work/korsim.log")
[ "$n" = 1 ] || fail "README's job gave $n stored connections"
print_job laser /etc/hostname
got=$(stored 2)
grep -aq $'kor-test-host\n\r' "$got" || { od -c "$got" | tail; fail "laser did not get the file in text mode"; }

# A text file and a PDF to the PostScript printer's queue.
printf 'The first line of a kor text job\nand its second line\n' >"$root/tmp/job.txt"
printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (A kor PDF page) show showpage\n' >"$work/page.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$root/tmp/job.pdf" "$work/page.ps" ||
  fail "Ghostscript made no PDF"
print_job ps /tmp/job.txt
got=$(stored 3)
head -c 4 "$got" | grep -q '^%!' || { head -c 200 "$got"; fail "the PostScript printer got no PostScript for the text file"; }
# CUPS's text filter embeds a font subset whose glyphs are numbered in an
# order of its own and lack their letters' names, so Ghostscript reads the
# page back as the same text in another code: each letter (the blank
# among them) always read as the same sign, each sign always one letter.
# (Ghostscript's own blanks and line ends lay the page out; the glyphs are
# two bytes each, the first 0 here.)
same_letters "$(tr -d '\n' <"$root/tmp/job.txt")" "$(ps_text "$got" | tr -d ' \r\n\000')" ||
  { ps_text "$got" | od -c | head; fail "the text job's page is not the file's text"; }
inked "$got" || fail "the text job's page is blank"
print_job ps /tmp/job.pdf
got=$(stored 4)
head -c 4 "$got" | grep -q '^%!' || { head -c 200 "$got"; fail "the PostScript printer got no PostScript for the PDF"; }
ps_text "$got" | grep -q 'A kor PDF page' || { ps_text "$got"; fail "the PDF's page lacks its words"; }
inked "$got" || fail "the PDF's page is blank"
stop_cupsd
echo "ok: README's queue and a PostScript queue, after two restarts of cupsd"
