#!/usr/bin/env bash
# tallyexport beside tallyout, on the same accounting file.
#
#   bench/export.sh [rounds] [records]     (default 3 rounds of 100000 records)
#
# The records come from tallyout_ref.py (varied texts, dates, entry counts
# from none to more than a block holds). Each round runs tallyout and
# tallyexport in each format, in alternated order; the exports are checked
# to hold every record (CSV rows, JSON lines, database rows). Figures are
# medians with the lowest and highest time. There is no goal: the figures
# say what an export costs beside the report.
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
records=${2:-100000}

need tallyout tallyexport bench_timed

mkdir -p "$work/usr/kor/bin"
export KOR_ROOT=$work
acct=$work/usr/kor/bin/RA_ACCOUNT
python3 bench/tallyout_ref.py --generate "$records" "$acct"

names=(tallyout csv json sqlite)
for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    case $name in
      tallyout)
        rm -f "$work/usr/kor/bin/FORMATTED.DAT"
        "$bin/bench_timed" "$work/$name" "$bin/tallyout" ;;
      csv | json)
        rm -f "$work/out.$name"
        "$bin/bench_timed" "$work/$name" "$bin/tallyexport" --format="$name" --output="$work/out.$name" 2>/dev/null ;;
      sqlite)
        rm -f "$work/out.db"
        "$bin/bench_timed" "$work/$name" "$bin/tallyexport" --format=sqlite --output="$work/out.db" 2>/dev/null ;;
    esac
  done
  rows=$(python3 -c 'import csv, sys; print(sum(1 for _ in csv.reader(open(sys.argv[1], newline=""))) - 1)' "$work/out.csv")
  lines=$(wc -l < "$work/out.json")
  stored=$(sqlite3 "$work/out.db" 'select count(*) from records')
  for n in "$rows" "$lines" "$stored"; do
    [ "$n" -eq "$records" ] || { echo "an export holds $n records, not $records" >&2; exit 1; }
  done
done

printf '%s rounds of %s records; every export holds every record\n' "$rounds" "$records"
records_table "$records" "${names[@]}"
echo
t=$(median "$work/tallyout")
for name in csv json sqlite; do
  awk -v t="$t" -v e="$(median "$work/$name")" -v n="$name" \
    'BEGIN { printf "tallyexport %-6s %.2f times as fast as tallyout\n", n, t / e }'
done
