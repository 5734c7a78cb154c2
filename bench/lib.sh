# Shared by the bench scripts (sourced, not run).
#
# Every script runs in a network namespace of its own, so the fixed ports of
# its sink and daemons meet nobody else's, and stops what it started when it
# ends, however it ends. BUILD (default build/) is where the programs are;
# what is missing there is built first.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ -z "${KOR_BENCH_NETNS:-}" ]; then
  exec env KOR_BENCH_NETNS=1 unshare -n bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

build=${BUILD:-build}
bin=$build/bin

# need TARGET...: builds the targets that are not there yet.
need() {
  local missing=()
  for t in "$@"; do [ -x "$bin/$t" ] || missing+=("$t"); done
  [ ${#missing[@]} -eq 0 ] && return
  [ -f "$build/CMakeCache.txt" ] || cmake --preset test >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "${missing[@]}" >/dev/null
}

# need_tool COMMAND PACKAGE: installs a Debian package for a peer command.
need_tool() {
  command -v "$1" >/dev/null && return
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q "$2" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q "$2" >/dev/null; }
}

work=$(mktemp -d "${BENCH_TMP:-/tmp}/kor-bench-XXXXXX")
daemons=()
cleanup() {
  local pid
  # SIGKILL: tallyd ignores the termination signal, as designed.
  for pid in "${daemons[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# daemon COMMAND...: starts a daemon in the background; stopped at the end.
daemon() {
  "$@" &
  daemons+=($!)
}

# wait_port ADDR PORT: until a TCP listener answers there (5 s at most).
wait_port() {
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1:$2" >&2
  return 1
}

# stats FILE [COLUMN]: median, lowest and highest of a column (default 1).
stats() {
  awk -v c="${2:-1}" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%s %s %s\n", v[int((NR + 1) / 2)], v[1], v[NR] }'
}
median() { stats "$@" | awk '{ print $1 }'; }

# records_table RECORDS NAME...: for each run NAME timed into $work/NAME,
# its median seconds with the lowest and highest, records per second and
# peak memory.
records_table() {
  local records=$1 name med lo hi; shift
  printf '%-10s %-30s %12s %9s\n' run "seconds (lowest-highest)" "records/s" "peak KiB"
  for name in "$@"; do
    read -r med lo hi < <(stats "$work/$name")
    printf '%-10s %-30s %12.0f %9s\n' "$name" "$med ($lo-$hi)" "$(awk -v s="$med" -v n="$records" 'BEGIN { print n / s }')" \
      "$(awk '{ print $2 }' "$work/$name" | sort -n | tail -1)"
  done
}

# rotate N WORD...: the words, rotated by N places (alternation of the order).
rotate() {
  local n=$1; shift
  local a=("$@") i
  for ((i = 0; i < ${#a[@]}; i++)); do printf '%s\n' "${a[(i + n) % ${#a[@]}]}"; done
}
