#!/usr/bin/env bash
# kor-printer-app: a 50-page PDF through the app, and the daemon's memory.
#
#   bench/printerapp.sh [rounds]          PAGES=50 bench/printerapp.sh 5
#
# Throughput: a PAGES-page PDF (text and shapes on every page) is printed to
# a kor_ps printer whose printcap entry sends directly to the fast sink
# (bench_sink); the time runs from the client's connection for Print-Job
# (the request made beforehand, as an IPP client sends it) until the sink
# has drained the connection. Against it, in the same rounds, alternated:
# the same Ghostscript conversion the app makes (ps2write, letter, fit to
# page) into a file and korsend sending that file, by hand, timed the same
# way. Every run's byte count at the
# sink is checked against the by-hand run's (the same but for the dates
# Ghostscript writes and the app's setpagedevice line).
#
# Memory: the daemon with 10 printers and 20 jobs queued (two a printer,
# each printer's first job retrying against a port nobody serves), its peak
# resident size (VmHWM) once every job is in.
#
# Goal: the app >= 0.9 of the by-hand run (by-hand seconds / app seconds).
# The app's sub-commands meet its server on a socket under /run: the script
# runs in a mount namespace of its own with its own /run.
if [ -z "${KOR_BENCH_MNT:-}" ]; then
  exec env KOR_BENCH_MNT=1 unshare -m bash -c \
    'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
pages=${PAGES:-50}
addr=127.0.0.9
port=9111
app_port=8639

need korsend kor-printer-app bench_sink bench_timed

mkdir -p "$work/etc" "$work/tmp" "$work/usr/kor/bin" "$work/app"
ln -s "$PWD/$bin/korsend" "$work/usr/kor/bin/korsend"
printf 'bench:\\\n\t:lp=bench:_n=%s:_p=%s:_q=disable:_text=disable:\n' "$addr" "$port" > "$work/etc/printcap"
for i in $(seq 10); do
  printf 'idle%s:\\\n\t:lp=idle%s:_n=%s:_p=%s:_q=disable:_text=disable:\n' "$i" "$i" "$addr" $((port + 1)) >> "$work/etc/printcap"
done
export KOR_ROOT=$work

# The document: every page its own text and a few shapes.
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sPAPERSIZE=letter -o "$work/doc.pdf" -c "
/Helvetica findfont 14 scalefont setfont
1 1 $pages { /n exch def
  72 720 moveto (Page ) show n 10 string cvs show
  0 1 40 { /l exch def 72 700 l 14 mul sub moveto
    (The quick brown fox jumps over the lazy dog, line ) show l 10 string cvs show } for
  n 7 mod 36 mul 100 add 100 200 150 rectfill showpage } for"
convert_args=(-q -dSAFER -dBATCH -dNOPAUSE -dNOINTERPOLATE -sDEVICE=ps2write
              -dDEVICEWIDTHPOINTS=612 -dDEVICEHEIGHTPOINTS=792 -dFIXEDMEDIA -dPDFFitPage)

daemon "$bin/bench_sink" $addr $port "$work/counts"
wait_port $addr $port
touch "$work/counts"
daemon "$bin/kor-printer-app" server -o server-port=$app_port -o listen-hostname=127.0.0.1 \
  -o spool-directory="$work/app/spool" -o state-file="$work/app/state" -o log-file="$work/app/log" \
  -o log-level=${APP_LOG_LEVEL:-warn}
wait_port 127.0.0.1 $app_port
app() { "$bin/kor-printer-app" "$@"; }
app add -d bench -v kor://bench -m kor_ps >/dev/null

now() { date +%s.%N; }
# wait_port's own probe is a connection too.
runs=$(wc -l < "$work/counts")
# until_drained START FILE: waits for the sink's next connection, then
# appends the seconds since START and the bytes to FILE.
until_drained() {
  runs=$((runs + 1))
  until [ "$(wc -l < "$work/counts")" -ge "$runs" ]; do sleep 0.01; done
  awk -v s="$1" -v e="$(now)" -v b="$(sed -n "${runs}p" "$work/counts")" \
    'BEGIN { printf "%.3f %s\n", e - s, b }' >> "$2"
}
by_hand() {
  local start
  start=$(now)
  gs "${convert_args[@]}" -o "$work/hand.ps" "$work/doc.pdf"
  "$bin/korsend" bench hand < "$work/hand.ps"
  until_drained "$start" "$work/by_hand"
}
# The Print-Job request, made once: its HTTP header, its operation
# attributes and the document, as an IPP client sends it.
python3 - "$work/doc.pdf" "$work/print-job.http" 127.0.0.1 $app_port <<'PY'
import struct, sys
doc, out, host, port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
def attr(tag, name, value):
    n, v = name.encode(), value.encode()
    return struct.pack(">BH", tag, len(n)) + n + struct.pack(">H", len(v)) + v
body = struct.pack(">BBHI", 2, 0, 0x0002, 1) + b"\x01"
body += attr(0x47, "attributes-charset", "utf-8")
body += attr(0x48, "attributes-natural-language", "en")
body += attr(0x45, "printer-uri", f"ipp://{host}:{port}/ipp/print/bench")
body += attr(0x42, "requesting-user-name", "bench")
body += attr(0x42, "job-name", "doc.pdf")
body += attr(0x49, "document-format", "application/pdf")
body += b"\x03" + open(doc, "rb").read()
head = (f"POST /ipp/print/bench HTTP/1.1\r\nHost: {host}:{port}\r\n"
        f"Content-Type: application/ipp\r\nContent-Length: {len(body)}\r\n"
        "Connection: close\r\n\r\n").encode()
open(out, "wb").write(head + body)
PY
# The clock starts as the client connects to send Print-Job, so what it
# counts is the app's, not a client program's start; the answer is read
# (and must be successful-ok) once the sink has the job.
through_app() {
  local start answer
  start=$(now)
  exec 3<>"/dev/tcp/127.0.0.1/$app_port"
  cat "$work/print-job.http" >&3
  until_drained "$start" "$work/app_run"
  # The answer: its header up to the blank line, then the IPP version and
  # the status (the app keeps the connection open for the next request).
  local line
  while IFS= read -r -t 10 line <&3 && [ "$line" != $'\r' ]; do :; done
  answer=$(timeout 10 head -c 4 <&3 | od -An -tx1 | tr -d ' \n')
  exec 3<&-
  case "$answer" in
    ????0000) ;;
    *) echo "Print-Job was not answered successful-ok" >&2; exit 1 ;;
  esac
}
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then by_hand; through_app; else through_app; by_hand; fi
done
hand_bytes=$(median "$work/by_hand" 2)
app_bytes=$(median "$work/app_run" 2)

# Memory: ten printers more, two jobs each; the first of each keeps
# retrying against the port nobody serves, the second waits behind it.
for i in $(seq 10); do app add -d "idle$i" -v "kor://idle$i?interval=60&retries=forever" -m kor_ps >/dev/null; done
for i in $(seq 10); do
  for j in 1 2; do app submit -d "idle$i" "$work/doc.pdf" >/dev/null; done
done
sleep 3
pid=${daemons[1]}
queued=$(for i in $(seq 10); do app jobs -d "idle$i"; done | grep -c -E 'pending|processing' || true)
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")
rss=$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")
# The jobs are cancelled and the app shut down, so that no sender it
# started is left retrying.
for i in $(seq 10); do app cancel -d "idle$i" -a >/dev/null 2>&1 || true; done
app shutdown >/dev/null 2>&1 || true
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done

printf '%s-page PDF (%s KiB), %s rounds; seconds: median (lowest-highest)\n' "$pages" \
  $(($(stat -c %s "$work/doc.pdf") / 1024)) "$rounds"
read -r hmed hlo hhi < <(stats "$work/by_hand")
read -r amed alo ahi < <(stats "$work/app_run")
printf '%-8s %-24s %s\n' by_hand "$hmed ($hlo-$hhi)" "bytes at the sink: $hand_bytes"
printf '%-8s %-24s %s\n' app "$amed ($alo-$ahi)" "bytes at the sink: $app_bytes"
# The PostScript differs only in its dates and the app's setpagedevice line.
[ $((app_bytes - hand_bytes)) -ge 0 ] && [ $((app_bytes - hand_bytes)) -lt 1024 ] ||
  echo "the app's job reached the sink with other bytes than by hand" >&2
awk -v h="$hmed" -v a="$amed" 'BEGIN { printf "app: %.2f of by hand (goal >= 0.9)\n", h / a }'
echo "daemon with 11 printers and $queued jobs queued: peak resident $((hwm / 1024)) MiB, now $((rss / 1024)) MiB"
