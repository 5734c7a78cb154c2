#!/usr/bin/env bash
# tallyout against a plain reference formatter.
#
#   bench/tallyout.sh [rounds] [records]     (default 3 rounds of 100000 records)
#
# tallyout_ref.py (in bench/) generates the records (varied texts, dates,
# entry counts from none to more than a block holds) and formats them the
# plain way, opening and closing its report once per record as tallyout
# does. Each round runs both, in alternated order, on the same accounting
# file, and the two reports must agree byte for byte. The floor
# (bench_appendeach) makes the same report from a finished one with the
# file steps alone (open, append one block, close per record), so it shows
# what is left of tallyout's time once those are paid. Figures are medians
# with the lowest and highest time.
#
# Goal: tallyout >= 3.5 times as fast as the reference.
source "$(dirname "$0")/lib.sh"
rounds=${1:-3}
records=${2:-100000}

need tallyout bench_timed bench_appendeach

mkdir -p "$work/usr/kor/bin"
export KOR_ROOT=$work
python3 bench/tallyout_ref.py --generate "$records" "$work/usr/kor/bin/RA_ACCOUNT"

# The first round's reference report feeds the floor; it takes no part in
# the alternation of that round.
rm -f "$work/reference.out"
python3 bench/tallyout_ref.py "$work/usr/kor/bin/RA_ACCOUNT" "$work/finished.out"

names=(reference tallyout floor)
for ((r = 0; r < rounds; r++)); do
  for name in $(rotate "$r" "${names[@]}"); do
    case $name in
      reference)
        rm -f "$work/reference.out"
        "$bin/bench_timed" "$work/$name" python3 bench/tallyout_ref.py "$work/usr/kor/bin/RA_ACCOUNT" "$work/reference.out" ;;
      tallyout)
        rm -f "$work/usr/kor/bin/FORMATTED.DAT"
        "$bin/bench_timed" "$work/$name" "$bin/tallyout" ;;
      floor)
        rm -f "$work/floor.out"
        "$bin/bench_timed" "$work/$name" "$bin/bench_appendeach" "$work/finished.out" "$work/floor.out" ;;
    esac
  done
  cmp "$work/reference.out" "$work/usr/kor/bin/FORMATTED.DAT" || { echo "the reports differ" >&2; exit 1; }
  cmp "$work/reference.out" "$work/floor.out" || { echo "the floor's report differs" >&2; exit 1; }
done

printf '%s rounds of %s records; reports identical\n' "$rounds" "$records"
records_table "$records" "${names[@]}"
echo
awk -v a="$(median "$work/reference")" -v b="$(median "$work/tallyout")" \
  -v f="$(median "$work/floor")" \
  'BEGIN { printf "tallyout: %.2f times the reference formatter (goal >= 3.5); %.2f of the floor, itself %.2f times the reference\n", a / b, f / b, a / f }'
