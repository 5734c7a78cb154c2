#!/usr/bin/env bash
# Throughput and peak memory of the data stream against this machine's limit.
#
#   bench/throughput.sh [rounds]          SIZE_MIB=64 bench/throughput.sh 3
#
# One file of random bytes (binary mode) and one of 76-character lines (text
# mode), SIZE_MIB (256) each, go to the same fast sink (bench_sink) in direct
# mode, from: the limit sender (bench_limitsend, sendfile), socat, korsend
# (TLI build) and korsend-sock (sockets build), and two floors: the least a
# text-mode sender must do (bench_textsend: read and convert every byte,
# large sends) and the least a sender with one send per 1024-byte chunk
# must do (bench_chunksend: sendmmsg and the cork, nothing else). The
# binary file also goes to a slow sink, socat's own (socat -u
# TCP-LISTEN:...,fork OPEN:/dev/null, 8 KiB a turn of its event loop), from
# socat, korsend in both modes and korsend-sock (the *_slow rows). Each
# round runs every sender once, in an order rotated from round to round; the
# figures are medians with the lowest and highest time. Every run's byte
# count at the fast sink is checked (text mode adds a carriage return behind
# each line feed); the slow sink counts nothing.
#
# Goals: korsend binary >= 0.85 of the limit, and >= 1.3 times socat at the
# slow sink; text >= 0.95 of the text floor; korsend-sock >= 2 times socat;
# peak resident memory <= 2 MiB.
source "$(dirname "$0")/lib.sh"
rounds=${1:-5}
size_mib=${SIZE_MIB:-256}
addr=127.0.0.9
port=9109
slow_port=9110

need korsend korsend-sock bench_sink bench_limitsend bench_textsend bench_chunksend bench_timed
need_tool socat socat

mkdir -p "$work/etc" "$work/tmp"
printf 'bench:\\\n\t:lp=bench:_n=%s:_p=%s:\n' "$addr" "$port" > "$work/etc/printcap"
printf 'slow:\\\n\t:lp=slow:_n=%s:_p=%s:\n' "$addr" "$slow_port" >> "$work/etc/printcap"
head -c $((size_mib * 1024 * 1024 * 3 / 4)) /dev/urandom | base64 > "$work/data.txt"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/data.bin"
bin_bytes=$(stat -c %s "$work/data.bin")
txt_bytes=$(stat -c %s "$work/data.txt")
txt_lines=$(wc -l < "$work/data.txt")

daemon "$bin/bench_sink" $addr $port "$work/counts"
wait_port $addr $port
daemon socat -u TCP-LISTEN:$slow_port,bind=$addr,fork,reuseaddr OPEN:/dev/null
wait_port $addr $slow_port

export KOR_ROOT=$work  # korsend's printcap and log; the other senders ignore it
# sender NAME: the command of one run; its input file and the bytes the
# sink must get.
sender() {
  case $1 in
    limit_bin) input=/dev/null; expect=$bin_bytes; cmd=("$bin/bench_limitsend" $addr $port "$work/data.bin") ;;
    limit_txt) input=/dev/null; expect=$txt_bytes; cmd=("$bin/bench_limitsend" $addr $port "$work/data.txt") ;;
    textsend_txt) input=/dev/null; expect=$((txt_bytes + txt_lines)); cmd=("$bin/bench_textsend" $addr $port "$work/data.txt") ;;
    chunksend_bin) input=/dev/null; expect=$bin_bytes; cmd=("$bin/bench_chunksend" $addr $port "$work/data.bin") ;;
    socat_bin) input=/dev/null; expect=$bin_bytes; cmd=(socat -u OPEN:"$work/data.bin" TCP:$addr:$port) ;;
    socat_txt) input=/dev/null; expect=$txt_bytes; cmd=(socat -u OPEN:"$work/data.txt" TCP:$addr:$port) ;;
    korsend_bin) input=$work/data.bin; expect=$bin_bytes; cmd=("$bin/korsend" bench job -q -text) ;;
    korsend_txt) input=$work/data.txt; expect=$((txt_bytes + txt_lines)); cmd=("$bin/korsend" bench job -q) ;;
    korsend_sock_bin) input=$work/data.bin; expect=$bin_bytes; cmd=("$bin/korsend-sock" bench job -q -text) ;;
    korsend_sock_txt) input=$work/data.txt; expect=$((txt_bytes + txt_lines)); cmd=("$bin/korsend-sock" bench job -q) ;;
    socat_slow) input=/dev/null; cmd=(socat -u OPEN:"$work/data.bin" TCP:$addr:$slow_port) ;;
    korsend_slow) input=$work/data.bin; cmd=("$bin/korsend" slow job -q -text) ;;
    korsend_txt_slow) input=$work/data.bin; cmd=("$bin/korsend" slow job -q) ;;
    korsend_sock_slow) input=$work/data.bin; cmd=("$bin/korsend-sock" slow job -q -text) ;;
  esac
}
names=(limit_bin chunksend_bin socat_bin korsend_bin korsend_sock_bin
       limit_txt textsend_txt socat_txt korsend_txt korsend_sock_txt
       socat_slow korsend_slow korsend_txt_slow korsend_sock_slow)

runs=0
for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    sender "$name"
    case $name in
      *_slow) "$bin/bench_timed" "$work/$name" "${cmd[@]}" < "$input"; continue ;;
    esac
    runs=$((runs + 1))
    "$bin/bench_timed" "$work/$name" "${cmd[@]}" < "$input"
    # The sink notes the connection once it has drained it.
    for _ in $(seq 200); do [ "$(wc -l < "$work/counts")" -gt "$runs" ] && break; sleep 0.05; done
    got=$(tail -1 "$work/counts")
    [ "$got" = "$expect" ] || { echo "$name delivered $got bytes, not $expect" >&2; exit 1; }
  done
done

secs() { median "$work/$1"; }
peak() { awk '{ print $2 }' "$work/$1" | sort -n | tail -1; }
ratio() { awk -v a="$(secs "$1")" -v b="$(secs "$2")" 'BEGIN { printf "%.2f", a / b }'; }

printf '%s MiB per file, %s rounds; seconds: median (lowest-highest)\n' "$size_mib" "$rounds"
printf '%-18s %-26s %9s %9s %9s %9s\n' run seconds "MiB/s" "of limit" "vs socat" "peak KiB"
for name in "${names[@]}"; do
  read -r med lo hi < <(stats "$work/$name")
  mode=${name##*_}
  bytes=$([ "$mode" = txt ] && echo "$txt_bytes" || echo "$bin_bytes")
  of_limit=$([ "$mode" = slow ] && echo - || ratio limit_$mode "$name")
  printf '%-18s %-26s %9.0f %9s %9s %9s\n' "$name" "$med ($lo-$hi)" \
    "$(awk -v s="$med" -v b="$bytes" 'BEGIN { print b / 1048576 / s }')" \
    "$of_limit" "$(ratio socat_$mode "$name")" "$(peak "$name")"
done
echo
echo "korsend binary:      $(ratio limit_bin korsend_bin) of the limit (goal >= 0.85)"
echo "korsend binary, slow sink: $(ratio socat_slow korsend_slow) of socat (goal >= 1.3); text mode there $(ratio socat_slow korsend_txt_slow), korsend-sock $(ratio socat_slow korsend_sock_slow)"
echo "korsend text:        $(ratio textsend_txt korsend_txt) of the text floor (goal >= 0.95), itself $(ratio limit_txt textsend_txt) of the limit;" \
  "$(ratio limit_txt korsend_txt) of the limit"
echo "korsend-sock binary: $(ratio socat_bin korsend_sock_bin) of socat (goal >= 2);" \
  "$(ratio chunksend_bin korsend_sock_bin) of the one-send-per-chunk floor, itself $(ratio socat_bin chunksend_bin) of socat"
echo "korsend-sock text:   $(ratio socat_txt korsend_sock_txt) of socat"
mine=$(cat "$work"/korsend_* | awk '$2 > m { m = $2 } END { print m }')
theirs=$(cat "$work"/socat_* | awk '$2 > m { m = $2 } END { print m }')
awk -v m="$mine" -v s="$theirs" 'BEGIN { printf "peak memory: korsend builds %.2f MiB (goal <= 2), socat %.2f MiB\n", m / 1024, s / 1024 }'
