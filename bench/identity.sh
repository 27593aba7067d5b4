#!/bin/sh
# Byte-identity of the working tree against the last commit on large boards:
#   sh bench/identity.sh [USERS]        (default 20000 users)
# Builds vlresync and vlcdb from `git archive HEAD` (in $BASE, default
# /tmp/vl-base) and from the working tree (in $NEW_BUILD, default
# build-identity), makes one large board, and runs both programs on
# identical copies of it, step by step:
#   1. rebuild: the sample board with USERS replaced by the sample's users
#      and USERS generated users (about one in 50 names repeated), no users
#      table;
#   2. freshen: USERS changed (levels of examined users, users appended),
#      the users table dated the day before;
#   3. no update necessary: the same again, the table now newer;
#   4. freshen that meets a repeated name and hands over to the rebuild.
# After each step every VL01* file, the message file, the console and the
# exit status must be the same bytes in both copies.  Needs python3.
set -eu

users=${1:-20000}
root=$(cd "$(dirname "$0")/.." && pwd)
base=${BASE:-/tmp/vl-base}
new_build=${NEW_BUILD:-$root/build-identity}
work=${WORK:-/tmp/vl-identity}
jobs=$(nproc 2>/dev/null || echo 4)

build() {  # source dir, build dir; the compiler's words only on failure
  mkdir -p "$2"
  { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_TESTS=OFF &&
    cmake --build "$2" -j "$jobs" --target vlresync vlcdb; } >"$2/identity-build.log" 2>&1 ||
    { cat "$2/identity-build.log" >&2; exit 1; }
}

echo "== building HEAD in $base/build and the working tree in $new_build"
rm -rf "$base"
mkdir -p "$base"
git -C "$root" archive HEAD | tar -x -C "$base"
build "$base" "$base/build"
build "$root" "$new_build"

rm -rf "$work"
mkdir -p "$work"
"$new_build/vlcdb" sample "$work/board" >/dev/null

# USERS records: name at 0 (25), activity date at 87, level date at 185,
# level at 191, blanks elsewhere.
python3 - "$work/board/BBS/USERS" "$users" <<'EOF'
import random, sys
path, n = sys.argv[1], int(sys.argv[2])
random.seed(4711)
first = ["JOHN", "MARY", "PAUL", "ANNA", "MARK", "LUCY", "PETER", "JANE", "TOM", "EVE"]
last = ["SMITH", "JONES", "BROWN", "TAYLOR", "WILSON", "DAVIES", "EVANS", "THOMAS",
        "ROBERTS", "walker"]
sample = open(path, "rb").read()
out = bytearray(sample[:len(sample) // 400 * 400])
names = []
for i in range(n):
    if names and random.randrange(50) == 0:
        name = random.choice(names)          # a repeated name
    else:
        name = "%s %s%05d" % (random.choice(first), random.choice(last),
                              random.randrange(100000))
        names.append(name)
    rec = bytearray(b" " * 400)
    rec[0:len(name)] = name.encode()[:25]
    rec[87:93] = b"200101"                   # not active since: never examined
    rec[185:191] = b"%02d%02d%02d" % (random.randrange(100), random.randrange(1, 13),
                                      random.randrange(1, 29))
    rec[191] = random.choice([0, 10, 10, 10, 20, 110])
    out += rec
open(path, "wb").write(out)
EOF

# Step 2's USERS: every 7th record examined (activity date in 2079), its
# level changed on every second of those, 300 users appended (all
# examined).  No record of a repeated name is examined, so that the
# freshen runs to its end.  Step 4's USERS also examines the second record
# of a repeated name.
python3 - "$work/board/BBS/USERS" "$work/USERS.2" "$work/USERS.4" <<'EOF'
import sys
src, out2, out4 = sys.argv[1:4]
data = bytearray(open(src, "rb").read())
recs = [data[i:i + 400] for i in range(0, len(data), 400)]
count = {}
for r in recs:
    key = bytes(r[0:25]).upper().rstrip(b" ")
    count[key] = count.get(key, 0) + 1
unique = lambda r: count[bytes(r[0:25]).upper().rstrip(b" ")] == 1
for i, r in enumerate(recs):
    if not unique(r):
        r[87:93] = b"200101"
    elif i % 7 == 3:
        r[87:93] = b"791231"
        if i % 14 == 3 and r[191] != 0:
            r[191] = (r[191] + 5) % 256 or 1
for i in range(300):
    r = bytearray(b" " * 400)
    name = b"NEW USER%05d" % i
    r[0:len(name)] = name
    r[87:93] = b"791231"
    r[185:191] = b"261130"
    r[191] = 15
    recs.append(r)
open(out2, "wb").write(b"".join(recs))
stored = set()  # names of the records the table holds, in file order
for r in recs:
    if r[191] == 0:
        continue
    key = bytes(r[0:25]).upper().rstrip(b" ")
    if key in stored:  # a later record of a stored name
        r[87:93] = b"791231"
        break
    stored.add(key)
open(out4, "wb").write(b"".join(recs))
EOF

mkdir "$work/base" "$work/new"
cp -r "$work/board" "$work/base/board"
cp -r "$work/board" "$work/new/board"
rm -f "$work"/*/board/VL010000.DAT "$work"/*/board/VL010000.KEY

run() {  # side (base, new), build dir, step
  dir=$work/$1/board
  status=0
  (cd "$dir" && VLRESYNC_DRIVE_B=$dir "$2/vlresync" 1 >"$work/$1/out.$3" 2>&1) || status=$?
  echo "$status" >"$work/$1/status.$3"
}

compare() {  # step
  failed=0
  for f in "$work"/base/board/VL01* "$work"/base/board/VMESSAGE.1; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    if ! cmp -s "$f" "$work/new/board/$name"; then
      echo "   DIFFERENT: $name"
      failed=1
    fi
  done
  for f in "$work"/new/board/VL01*; do
    [ -e "$work/base/board/$(basename "$f")" ] || { echo "   EXTRA: $f"; failed=1; }
  done
  for f in out status; do
    cmp -s "$work/base/$f.$1" "$work/new/$f.$1" || { echo "   DIFFERENT: $f"; failed=1; }
  done
  [ "$failed" = 0 ] || { echo "== step $1: NOT identical" >&2; exit 1; }
  echo "   identical: $(ls "$work/base/board" | grep -c '^VL01') database files," \
       "message file, console ($(wc -c <"$work/base/out.$1") bytes), status $(cat "$work/base/status.$1")"
}

step() {  # step, what
  echo "== step $1: $2"
  for side in base new; do
    build_dir=$new_build
    [ "$side" = base ] && build_dir=$base/build
    start=$(date +%s%N)
    run "$side" "$build_dir" "$1"
    end=$(date +%s%N)
    echo "   $side: $(((end - start) / 1000000)) ms"
  done
  compare "$1"
}

# Time stamps for a freshen: USERS written now, the users table yesterday.
age_table() {
  for side in base new; do
    touch -d "yesterday" "$work/$side/board/VL010000.DAT"
    cp "$1" "$work/$side/board/BBS/USERS"
    touch "$work/$side/board/BBS/USERS"
  done
}

step 1 "rebuild of $(($(wc -c <"$work/board/BBS/USERS") / 400)) USERS records"
age_table "$work/USERS.2"
step 2 "freshen"
step 3 "no update necessary"
age_table "$work/USERS.4"
step 4 "freshen handing over to the rebuild"
grep -q "Rebuilding" "$work/base/out.4" || { echo "step 4 did not rebuild" >&2; exit 1; }
grep -q "Total Users Updated" "$work/base/out.2" || { echo "step 2 did not freshen" >&2; exit 1; }
grep -q "No update neccesary" "$work/base/out.3" || { echo "step 3 updated" >&2; exit 1; }
echo "== all steps identical"
