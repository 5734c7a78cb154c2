#!/usr/bin/env bash
# Records stored and acknowledged per second by tallyd.
#
#   bench/tally.sh [rounds] [records]        (default 5 rounds of 2000 records)
#
# bench_tallyload plays the print servers: 1, then 8 processes that each send
# a record and wait for its acknowledgement before the next. Against them, in
# the same rounds and on the same file system: bench_appendsync, which opens
# a file for appending, writes one 512-byte block, calls fdatasync and closes
# it, once per record, with nothing else to do: what the disk allows any
# collector that keeps every record before acknowledging it. The order is
# rotated from round to round; figures are medians with the lowest and
# highest. At the end the accounting file must hold every record.
#
# Goal: tallyd >= 0.95 of the append loop, from 1 and from 8 senders.
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
records=${2:-2000}

need tallyd bench_tallyload bench_appendsync

mkdir -p "$work/tmp" "$work/usr/kor/bin"
export KOR_ROOT=$work
daemon "$bin/tallyd"
for _ in $(seq 50); do [ -s "$work/tmp/KORACC.log" ] && break; sleep 0.1; done
sleep 0.2

names=(loop tallyd_1 tallyd_8)
for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    case $name in
      loop) rm -f "$work/usr/kor/bin/loop.dat"; "$bin/bench_appendsync" "$work/usr/kor/bin/loop.dat" "$records" ;;
      tallyd_1) "$bin/bench_tallyload" 127.0.0.1 3010 1 "$records" ;;
      tallyd_8) "$bin/bench_tallyload" 127.0.0.1 3010 8 "$records" ;;
    esac >> "$work/$name"
  done
done
stored=$(stat -c %s "$work/usr/kor/bin/RA_ACCOUNT")
[ "$stored" -eq $((2 * rounds * records * 512)) ] || { echo "accounting file holds $stored bytes, not $((2 * rounds * records * 512))" >&2; exit 1; }

printf '%s rounds of %s records; file system of %s: %s\n' "$rounds" "$records" "$work" "$(stat -f -c %T "$work")"
printf '%-10s %-28s %14s\n' run "records/s (lowest-highest)" "of the loop"
base=$(median "$work/loop" 2)
for name in "${names[@]}"; do
  read -r med lo hi < <(stats "$work/$name" 2)
  printf '%-10s %-28s %14s\n' "$name" "$med ($lo-$hi)" "$(awk -v a="$med" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
done
echo
for n in 1 8; do
  awk -v a="$(median "$work/tallyd_$n" 2)" -v b="$base" -v n="$n" \
    'BEGIN { printf "tallyd, %d sender(s): %.2f of the append loop (goal >= 0.95)\n", n, a / b }'
done
