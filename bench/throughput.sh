#!/usr/bin/env bash
# Throughput and peak memory of korsend's data stream against socat.
#
# Sends a file (512 MiB by default) to the same local TCP sink, direct mode,
# with korsend in binary mode, korsend in text mode and socat, several runs
# alternated, and prints the median times, the ratios and the peak resident
# memory of each.
#
#   bench/throughput.sh [runs]        SIZE_MIB=64 bench/throughput.sh 5
#
# Goals: binary mode at least as fast as socat; text mode at least 0.8 of it;
# korsend's peak resident memory at most 2 MiB.
#
# korsend makes one t_snd per chunk of at most 1024 bytes; the TLI layer
# queues a file's chunks and hands them to the host's TCP 32 KiB at a time.
# korsend-sock writes every chunk to the socket itself; its binary run is
# shown for comparison and has no goal.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
size_mib=${SIZE_MIB:-512}
addr=127.0.0.9
port=9109

command -v socat >/dev/null || { apt-get install -y -q socat >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q socat >/dev/null; }; }
if [ ! -x build/bin/korsend ] || [ ! -x build/bin/korsend-sock ]; then
  cmake --preset test >/dev/null
  cmake --build build -j"$(nproc)" --target korsend korsend-sock >/dev/null
fi

work=$(mktemp -d /tmp/kor-bench-XXXXXX)
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/etc" "$work/tmp"
printf 'bench:\\\n\t:lp=bench:_n=%s:_p=%s:\n' "$addr" "$port" > "$work/etc/printcap"

# Printable lines of 76 characters: what a text job looks like.
head -c $((size_mib * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 > "$work/data.txt"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/data.bin"
cat "$work/data.txt" "$work/data.bin" > /dev/null

socat -u TCP-LISTEN:$port,bind=$addr,reuseaddr,fork OPEN:/dev/null,wronly &
sink_pid=$!
sleep 0.5

# run NAME COMMAND...: appends "seconds peak-KiB" to $work/NAME
run() {
  local name=$1; shift
  /usr/bin/time -o "$work/time.out" -f "%e %M" "$@"
  cat "$work/time.out" >> "$work/$name"
}

for _ in $(seq "$runs"); do
  run socat_bin socat -u OPEN:"$work/data.bin" TCP:$addr:$port
  run korsend_bin env KOR_ROOT="$work" build/bin/korsend bench job -q -text < "$work/data.bin"
  run socat_txt socat -u OPEN:"$work/data.txt" TCP:$addr:$port
  run korsend_txt env KOR_ROOT="$work" build/bin/korsend bench job -q < "$work/data.txt"
  run korsend_sock_bin env KOR_ROOT="$work" build/bin/korsend-sock bench job -q -text < "$work/data.bin"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
secs() { awk '{ print $1 }' "$work/$1" | median; }
peak() { awk '{ print $2 }' "$work/$1" | sort -n | tail -1; }

printf '%-22s %10s %12s\n' "run (median of $runs)" seconds "peak KiB"
for n in socat_bin korsend_bin socat_txt korsend_txt korsend_sock_bin; do
  printf '%-22s %10s %12s\n' "$n" "$(secs $n)" "$(peak $n)"
done
awk -v s="$(secs socat_bin)" -v k="$(secs korsend_bin)" 'BEGIN { printf "binary: korsend speed / socat speed = %.2f (goal >= 1.0)\n", s / k }'
awk -v s="$(secs socat_txt)" -v k="$(secs korsend_txt)" 'BEGIN { printf "text:   korsend speed / socat speed = %.2f (goal >= 0.8)\n", s / k }'
awk -v s="$(secs socat_bin)" -v k="$(secs korsend_sock_bin)" 'BEGIN { printf "binary, korsend-sock (one write per chunk): speed / socat speed = %.2f\n", s / k }'
awk -v m="$(peak korsend_bin)" -v t="$(peak korsend_txt)" 'BEGIN { p = m > t ? m : t; printf "korsend peak memory: %.2f MiB (goal <= 2)\n", p / 1024 }'
