#!/usr/bin/env bash
# Jobs per second: tiny jobs one after another in direct mode.
#
#   bench/jobs.sh [rounds] [jobs per round]      (default 8 rounds of 25: 200 jobs each)
#
# bench_jobs is the printer port itself: it starts each job (fork, exec),
# takes its connection, reads it to the end and waits for the sender's exit
# before the next. The senders: every sender build (korsend, korsend-4.2,
# korsend-sock, qensend), socat, nc and a minimal C sender (bench_minsend:
# connect, copy standard input, exit). Rounds alternate the senders in a
# rotated order. Shown: jobs per second (median of the rounds, lowest and
# highest) and the time from the fork before exec to the first byte at the
# port (median of the rounds' medians).
#
# Goal: every sender build >= 0.9 of the minimal C sender's jobs per second.
source "$(dirname "$0")/lib.sh"
rounds=${1:-8}
per_round=${2:-25}
addr=127.0.0.10
port=9110

need korsend korsend-4.2 korsend-sock qensend bench_jobs bench_minsend
need_tool socat socat
need_tool nc netcat-openbsd

mkdir -p "$work/etc" "$work/tmp"
printf 'bench:\\\n\t:lp=bench:_n=%s:_p=%s:\n' "$addr" "$port" > "$work/etc/printcap"
export KOR_ROOT=$work  # the senders' printcap and logs; the peers ignore it
printf 'A tiny job: one line of text and a form feed.\n\f' > "$work/job"

sender() {
  case $1 in
    minsend) cmd=("$bin/bench_minsend" $addr $port) ;;
    socat) cmd=(socat -u STDIN TCP:$addr:$port) ;;
    nc) cmd=(nc -N $addr $port) ;;
    korsend) cmd=("$bin/korsend" bench job -q -text) ;;
    korsend-4.2) cmd=("$bin/korsend-4.2" bench job -q -text) ;;
    korsend-sock) cmd=("$bin/korsend-sock" bench job -q -text) ;;
    qensend) cmd=("$bin/qensend" bench job -q -text) ;;
  esac
}
names=(minsend socat nc korsend korsend-4.2 korsend-sock qensend)

for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    sender "$name"
    "$bin/bench_jobs" $addr $port "$per_round" "$work/job" "${cmd[@]}" >> "$work/$name"
  done
done

printf '%s rounds of %s jobs\n' "$rounds" "$per_round"
printf '%-14s %-24s %12s %22s\n' sender "jobs/s (lowest-highest)" "of minsend" "exec to first byte, us"
base=$(median "$work/minsend" 2)
for name in "${names[@]}"; do
  read -r med lo hi < <(stats "$work/$name" 2)
  printf '%-14s %-24s %12s %22s\n' "$name" "$med ($lo-$hi)" \
    "$(awk -v a="$med" -v b="$base" 'BEGIN { printf "%.2f", a / b }')" "$(median "$work/$name" 3)"
done
echo
for name in korsend korsend-4.2 korsend-sock qensend; do
  awk -v a="$(median "$work/$name" 2)" -v b="$base" -v n="$name" \
    'BEGIN { printf "%-13s %.2f of the minimal C sender (goal >= 0.9)\n", n ":", a / b }'
done
