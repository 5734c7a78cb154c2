#!/usr/bin/env bash
# Records stored and acknowledged per second by tallyd.
#
#   bench/tally.sh [rounds] [records]        (default 5 rounds of 2000 records)
#
# bench_tallyload plays the print servers: 1, 8, 32 and 64 processes
# (SENDERS="1 8 32 64") that each send a record and wait for its
# acknowledgement before the next; tallyd stores what is waiting together
# and flushes once for all of it. Against them, in
# the same rounds and on the same file system:
# - bench_collect, the least a collector can do: receive a record, open its
#   file for appending, write the 512-byte block, fdatasync, close, send the
#   acknowledgement, and only then receive the next, as tallyd must; fed by
#   the same senders. tallyd's goal is held against it.
# - bench_appendsync, which opens a file for appending, writes one 512-byte
#   block, calls fdatasync and closes it, once per record, with nothing else
#   to do and nobody to wait for: what the disk allows. No collector that
#   answers each record before it takes the next reaches it; what the wait
#   for the sender costs is the collector's share below 1.00.
# The order is rotated from round to round; figures are medians with the
# lowest and highest. At the end each collector's file must hold every
# record.
#
# Goals: tallyd >= 0.95 of the C collector from 1 sender, >= 4 times it from
# 32.
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
records=${2:-2000}
read -r -a counts <<< "${SENDERS:-1 8 32 64}"

need tallyd bench_tallyload bench_appendsync bench_collect

mkdir -p "$work/tmp" "$work/usr/kor/bin"
export KOR_ROOT=$work
daemon "$bin/tallyd"
daemon "$bin/bench_collect" 3011 "$work/usr/kor/bin/COLLECTED"
for _ in $(seq 50); do [ -s "$work/tmp/KORACC.log" ] && break; sleep 0.1; done
sleep 0.2

names=(loop)
for n in "${counts[@]}"; do names+=("collect_$n" "tallyd_$n"); done
for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    case $name in
      loop) rm -f "$work/usr/kor/bin/loop.dat"; "$bin/bench_appendsync" "$work/usr/kor/bin/loop.dat" "$records" ;;
      tallyd_*) "$bin/bench_tallyload" 127.0.0.1 3010 "${name#tallyd_}" "$records" ;;
      collect_*) "$bin/bench_tallyload" 127.0.0.1 3011 "${name#collect_}" "$records" ;;
    esac >> "$work/$name"
  done
done
for file in RA_ACCOUNT COLLECTED; do
  stored=$(stat -c %s "$work/usr/kor/bin/$file")
  [ "$stored" -eq $((${#counts[@]} * rounds * records * 512)) ] || { echo "$file holds $stored bytes, not $((${#counts[@]} * rounds * records * 512))" >&2; exit 1; }
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%s rounds of %s records; file system of %s: %s\n' "$rounds" "$records" "$work" "$(stat -f -c %T "$work")"
printf '%-10s %-28s %12s %17s\n' run "records/s (lowest-highest)" "of the loop" "of the collector"
base=$(median "$work/loop" 2)
for name in "${names[@]}"; do
  read -r med lo hi < <(stats "$work/$name" 2)
  of_collector=-
  case $name in tallyd_*) of_collector=$(ratio "$med" "$(median "$work/collect_${name#tallyd_}" 2)") ;; esac
  printf '%-10s %-28s %12s %17s\n' "$name" "$med ($lo-$hi)" "$(ratio "$med" "$base")" "$of_collector"
done
echo
for n in "${counts[@]}"; do
  td=$(median "$work/tallyd_$n" 2)
  goal=
  case $n in 1) goal=" (goal >= 0.95)" ;; 32) goal=" (goal >= 4)" ;; esac
  printf 'tallyd, %d sender(s): %s of the C collector%s, %s of the append loop\n' \
    "$n" "$(ratio "$td" "$(median "$work/collect_$n" 2)")" "$goal" "$(ratio "$td" "$base")"
done
