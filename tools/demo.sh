#!/bin/sh
# Shows one run of vlresync on a fresh sample board:
#   sh tools/demo.sh BUILD_DIR
# BUILD_DIR holds the vlresync and vlcdb built by `make`.  The board is made
# anew in BUILD_DIR/demo-board; the console of the run is shown, then the
# message file it wrote (backspaces shown as ^H, line ends as ^M), then a
# check of the database.
set -eu

build=${1:?usage: demo.sh BUILD_DIR}
build=$(cd "$build" && pwd)
vlresync=$build/vlresync
vlcdb=$build/vlcdb
board=$build/demo-board

for program in "$vlresync" "$vlcdb"; do
  if [ ! -x "$program" ]; then
    echo "demo.sh: $program not found; run make first" >&2
    exit 1
  fi
done

rule() { printf '\n==== %s ====\n' "$1"; }

rm -rf "$board"
rule "vlcdb sample $board"
"$vlcdb" sample "$board"

# The board's global records name B:\HELD and B:\BBS\USERS.
VLRESYNC_DRIVE_B=$board
export VLRESYNC_DRIVE_B

rule "cd $board && vlresync 1"
status=0
(cd "$board" && "$vlresync" 1) || status=$?
rule "exit status $status"

rule "VMESSAGE.1 (^H is the backspace between fields, ^M the CR of CR LF)"
if [ -f "$board/VMESSAGE.1" ]; then
  cat -v "$board/VMESSAGE.1"
else
  echo "(no message file written)"
fi

rule "held files left in HELD"
ls "$board/HELD"

rule "vlcdb check $board"
"$vlcdb" check "$board"
