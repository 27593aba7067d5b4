#!/bin/sh
# Two builds of vlresync on identical copies of one board, compared:
#   sh bench/compare_runs.sh OLD_BIN_DIR NEW_BIN_DIR BOARD_DIR [freshen|noupdate|rebuild]
# BOARD_DIR is a board as vlboardbench keeps them (build-bench/bench/boards/
# nightly-20000, rebuild-65535, ...).  The time stamps are set for the path
# asked for (default freshen), both programs run, and every file of the two
# copies, the console and the exit status must be the same bytes; the notice
# times (hh:mm), which the clock gives, are left out of the comparison.
set -eu

old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
board=$3
how=${4:-freshen}
work=${WORK:-/tmp/vl-compare}

rm -rf "$work"
mkdir -p "$work"
now=$(date +%s)
for side in old new; do
  cp -r "$board" "$work/$side"
  rm -f "$work/$side/board.sqlite" "$work/$side/board.sqlite-journal"
  case $how in
    freshen)
      touch -d "@$((now - 60))" "$work/$side/BBS/USERS"
      touch -d "@$((now - 172800))" "$work/$side/VL010000.DAT" ;;
    noupdate)
      touch -d "@$((now - 10))" "$work/$side/BBS/USERS"
      touch -d "@$((now - 4))" "$work/$side/VL010000.DAT" ;;
    rebuild) ;;
    *) echo "unknown path '$how'" >&2; exit 2 ;;
  esac
done

run() {  # side, bin dir
  start=$(date +%s%N)
  status=0
  (cd "$work/$1" && VLRESYNC_DRIVE_B="$work/$1" "$2/vlresync" 1 >"$work/$1.out" 2>&1) ||
    status=$?
  echo "$status" >"$work/$1.status"
  end=$(date +%s%N)
  echo "   $1: $(((end - start) / 1000000)) ms, exit status $status"
}
run old "$old"
run new "$new"

for side in old new; do
  for f in "$work/$side"/VMESSAGE.*; do
    [ -e "$f" ] || continue
    sed -E 's/[0-9]{2}:[0-9]{2}//g' "$f" >"$f.masked" && mv "$f.masked" "$f"
  done
done
if diff -rq "$work/old" "$work/new" >"$work/differences" && cmp -s "$work/old.out" "$work/new.out" &&
   cmp -s "$work/old.status" "$work/new.status"; then
  echo "== identical: every file, the console ($(wc -l <"$work/old.out") lines) and the status"
else
  head -20 "$work/differences" >&2
  echo "== NOT identical" >&2
  exit 1
fi
