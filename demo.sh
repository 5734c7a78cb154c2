#!/usr/bin/env bash
# Prints a sample job through the kor suite against korsim, the print-server
# stand-in, on a loopback address: once queued, once direct. Builds first if
# needed; everything it starts is stopped again, and its files live in a
# temporary directory that it removes.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -x build/bin/korsend ] || [ ! -x build/bin/korsim ]; then
  echo "== building"
  cmake --preset test >/dev/null
  cmake --build build -j"$(nproc)" >/dev/null
fi

addr=127.0.0.2
root=$(mktemp -d /tmp/kor-demo-XXXXXX)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/etc" "$root/tmp" "$root/out"

cat > "$root/etc/printcap" <<PCAP
# the demo printer on korsim
demo|korsim printer:\\
	:lp=demo:_n=$addr:_p=9100:_s=DEMO:_ld=keep:
PCAP

printf 'Hello from the kor suite.\nThis job went through korsend.\n' > "$root/job.txt"

echo "== starting korsim on $addr (queue service on UDP 2049, printer port 9100)"
build/bin/korsim --addr=$addr --queue --data-port=9100 --out="$root/out" --time-limit=60 \
  > "$root/korsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do grep -q ready "$root/korsim.log" 2>/dev/null && break; sleep 0.1; done

run_job() {
  local title=$1; shift
  echo
  echo "== $title: korsend $*"
  rm -f "$root"/tmp/*.log "$root"/out/*
  status=0
  KOR_ROOT="$root" build/bin/korsend "$@" < "$root/job.txt" || status=$?
  sleep 0.2
  echo "-- exit status: $status"
  echo "-- job log:"
  cat "$root"/tmp/*.log
  echo "-- bytes the printer port received (text mode adds a carriage return after each line feed):"
  od -c "$root"/out/* | sed 's/^/   /'
}

run_job "queued job" demo job1
run_job "direct job" demo job2 -q

echo
echo "== what korsim saw"
cat "$root/korsim.log"
