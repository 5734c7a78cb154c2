#!/usr/bin/env bash
# Many jobs at once: korsend against as many socat processes.
#
#   bench/scale.sh [rounds] [MiB per job]       (default 3 rounds of 8 MiB)
#
# JOBS (default "1 8 32 128") jobs are started at once, each its own
# process, each sending the same binary file in direct mode to one printer
# port: socat's own sink (socat -u TCP-LISTEN:...,fork OPEN:/dev/null), one
# process per connection as a printer takes one job per connection. The
# same number of socat senders (socat -u OPEN:file TCP:...) run against the
# same sink in the same rounds, the order rotated from round to round. For
# each count: the wall time until the last job has ended and the sink has
# taken every byte (each connection's sink process has gone: socat ends
# while its last bytes still wait on the connection, korsend once the
# printer has them all), total MiB/s, and the processor time per job (user
# and system, sender processes only).
#
# Goal: korsend >= 1.1 times socat's total throughput at every count.
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
size_mib=${2:-8}
read -r -a counts <<< "${JOBS:-1 8 32 128}"
addr=127.0.0.10
port=9111

need korsend bench_timed
need_tool socat socat

mkdir -p "$work/etc" "$work/tmp"
printf 'scale:\\\n\t:lp=scale:_n=%s:_p=%s:\n' "$addr" "$port" > "$work/etc/printcap"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/data.bin"
daemon socat -u TCP-LISTEN:$port,bind=$addr,fork,reuseaddr,backlog=256 OPEN:/dev/null
sink=${daemons[-1]}
wait_port $addr $port
export KOR_ROOT=$work

# at_once N NAME: N senders of one kind at once; every one must exit 0.
at_once() {
  local n=$1 name=$2 i pids=() failed=0
  for ((i = 0; i < n; i++)); do
    case $name in
      korsend) "$bin/korsend" scale job -q -text < "$work/data.bin" & ;;
      socat) socat -u OPEN:"$work/data.bin" TCP:$addr:$port < /dev/null & ;;
    esac
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || failed=1; done
  # Until the sink's process for each connection has drained it and gone.
  while [ -n "$(cat /proc/"$sink"/task/*/children 2>/dev/null)" ]; do sleep 0.001; done
  return $failed
}
export -f at_once
export bin work addr port sink

for ((r = 0; r < rounds; r++)); do
  for n in "${counts[@]}"; do
    for name in $(rotate "$r" korsend socat); do
      "$bin/bench_timed" "$work/${name}_$n" bash -c 'at_once "$@"' at_once "$n" "$name" ||
        { echo "$name: a job of $n failed" >&2; exit 1; }
      rm -f "$work"/tmp/KOR* 2>/dev/null || true
    done
  done
done

printf '%s MiB per job, %s rounds; medians (lowest-highest)\n' "$size_mib" "$rounds"
printf '%-6s %-9s %-26s %10s %14s %10s\n' jobs sender "seconds" "MiB/s" "cpu ms per job" "vs socat"
for n in "${counts[@]}"; do
  s_med=$(median "$work/socat_$n")
  for name in korsend socat; do
    read -r med lo hi < <(stats "$work/${name}_$n")
    cpu=$(median "$work/${name}_$n" 3)
    printf '%-6s %-9s %-26s %10.0f %14.1f %10s\n' "$n" "$name" "$med ($lo-$hi)" \
      "$(awk -v s="$med" -v n="$n" -v m="$size_mib" 'BEGIN { print n * m / s }')" \
      "$(awk -v c="$cpu" -v n="$n" 'BEGIN { print c * 1000 / n }')" \
      "$(awk -v a="$s_med" -v b="$med" 'BEGIN { printf "%.2f", a / b }')"
  done
done
