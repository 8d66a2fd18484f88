#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the clipstore command with cliphist (Debian's package) and with
# the floors of its index format on the same machine in one run, one
# process call per operation, as a clipboard watcher or a picker calls
# them, on a grid of histories: COUNTS clips (10, 100, 500, 700) of SIZES
# bytes (100 B, 1 KiB, 4 KiB, 64 KiB, 1 MiB). A history of more than 500
# clips has its oldest clips pinned beyond the 500 unpinned ones that the
# store keeps. For each history:
#   store  a new text: clipstore store / cliphist store
#   floor  the same clipstore store / the process floor: a static program
#          that starts, reads the index, writes it to a temporary file and
#          renames that (bench/process_floor.c)
#   get    the clip in the middle by the line that list printed:
#          clipstore get / cliphist decode
#   pick   the newest clip through a picker: clipstore pick --picker
#          'head -1' --print / sh -c 'cliphist list | head -1 | cliphist decode'
#   list   the whole history: clipstore list / cliphist list
#   getstart  the same get / clipstore --version: what a get costs above
#          starting the command at all
#   search a query that no clip holds: clipstore search / rg -c -i -F on
#          the index file (in the page cache), a scan of the same bytes
# and once, the start of a process: clipstore --version against a static C
# program that only exits (bench/exit_now.c), against one that only exits
# but is linked as the command is, dynamically with the C library and
# yyjson (bench/exit_linked.c), and against cliphist version.
#
# A history below 500 clips stays at its size: after each timed store the
# oldest clip is deleted, untimed, in either tool; from 500 clips on both
# evict in the timed call (cliphist -max-items is the history's size).
#
# Calls are made in pairs, one of each side for the same operation, the
# order alternating from pair to pair, in ROUNDS rounds of PAIRS pairs
# (BIG_ROUNDS of BIG_PAIRS for clips of 1 MiB). The figure of an operation
# is the median of the per-pair ratios, with their quartiles and the lowest
# and highest round median as the spread. Every call is timed by
# clipstore_run_timed (fork, exec and wait of the child alone), which also
# reads the child's peak resident size: the table gives clipstore's peak,
# and against the size of its index where that is 1 MiB or more.
#
# The texts come from the benchmarks' generator (bench/make_texts.cpp):
# words, a line break every 60 to 80 bytes, tabs, quotes, backslashes and
# about 3 % accented or Cyrillic words, seeded, the same on every run. Each
# history is made in one save (bench/make_store.cpp) for clipstore, then
# saved once more by the command (a pin undone) so that it has its read
# index as a user's store has, and by cliphist store calls for cliphist,
# from the same texts.
#
# Usage: bench/compare-cliphist.sh [BUILD_DIR]   (default build-bench)
# Environment: COUNTS ("10 100 500 700"), SIZES ("100 1024 4096 65536
# 1048576"), ROUNDS (3), PAIRS (20), BIG_ROUNDS (3), BIG_PAIRS (3),
# OPS ("store floor get pick list getstart search"), CMAKE_FLAGS (more options for the
# build, e.g. -DCLIPSTORE_STATIC_PROGRAMS=OFF for a command that loads the
# shared library).
set -euo pipefail
cd "$(dirname "$0")/.."

COUNTS=${COUNTS:-10 100 500 700}
SIZES=${SIZES:-100 1024 4096 65536 1048576}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-20}
BIG_ROUNDS=${BIG_ROUNDS:-3}
BIG_PAIRS=${BIG_PAIRS:-3}
OPS=${OPS:-store floor get pick list getstart search}
BIG_BYTES=1048576
UNPINNED_MAX=500 # clips the store keeps unpinned; a longer history pins the rest
BUILD=${1:-build-bench}

die() {
  echo "compare-cliphist: $*" >&2
  exit 1
}

bash scripts/install-deps --bench >/dev/null
read -ra cmake_flags <<<"${CMAKE_FLAGS:-}"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
  -DCLIPSTORE_TESTS=OFF "${cmake_flags[@]}" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target clipstore_cli clipstore_make_texts clipstore_make_store \
  clipstore_run_timed clipstore_process_floor clipstore_exit_now \
  clipstore_exit_linked >/dev/null
CLIPSTORE=$PWD/$BUILD/tools/clipstore
MAKE_TEXTS=$PWD/$BUILD/bench/clipstore_make_texts
MAKE_STORE=$PWD/$BUILD/bench/clipstore_make_store
RUN=$PWD/$BUILD/bench/clipstore_run_timed
FLOOR=$PWD/$BUILD/bench/clipstore_process_floor
EXIT_NOW=$PWD/$BUILD/bench/clipstore_exit_now
EXIT_LINKED=$PWD/$BUILD/bench/clipstore_exit_linked
CLIPHIST=$(command -v cliphist) ||
  die "cliphist is missing (bash scripts/install-deps --bench)"
RG=$(command -v rg) || die "ripgrep is missing (bash scripts/install-deps --bench)"
# What search looks for: a query that no generated text holds.
ABSENT=notset

WORK=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-vs-cliphist-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
unset CLIPBOARD_STATE
RESULTS=$WORK/results # cell op round clipstore_ns other_ns clipstore_kib
: >"$RESULTS"

# Times one call: sets NS (wall time) and KIB (peak resident size), and
# stops the run when the call fails (exits other than with TIMED_OK, 0).
timed() { # input output command...
  local in=$1 out=$2 status=
  shift 2
  read -r NS KIB status < <("$RUN" --in "$in" --out "$out" -- "$@") || true
  [ "$status" = "${TIMED_OK:-0}" ] || die "$* exited with ${status:-no status}"
}

# Keeps a history below the store's cap at its size: deletes the oldest clip.
trim() { # cs|ch
  ((COUNT < UNPINNED_MAX)) || return 0
  if [ "$1" = cs ]; then
    "${CS[@]}" list | tail -n 1 | "${CS[@]}" delete >/dev/null
  else
    "${CH[@]}" list | tail -n 1 | "${CH[@]}" delete >/dev/null
  fi
}

# The text that store (or floor) stores in pair n: never one stored before.
fresh_text() { # op n
  local n=$2
  [ "$1" = floor ] && n=$((n + TOTAL_PAIRS))
  echo "$TEXTS/$((FRESH + n))"
}

# One call of one side of an operation; sets NS and KIB.
side() { # cs|other op n
  case $1/$2 in
  cs/store)
    timed "$(fresh_text store "$3")" /dev/null "${CS[@]}" store
    trim cs
    ;;
  cs/floor)
    # cliphist gets the same text, untimed, so that both histories stay alike.
    timed "$(fresh_text floor "$3")" /dev/null "${CS[@]}" store
    trim cs
    "${CH[@]}" store <"$(fresh_text floor "$3")"
    trim ch
    ;;
  other/store)
    timed "$(fresh_text store "$3")" /dev/null "${CH[@]}" store
    trim ch
    ;;
  other/floor) timed /dev/null /dev/null "$FLOOR" "$CS_DIR/clips.json" "$WORK/floor.json" ;;
  cs/get) timed /dev/null /dev/null "${CS[@]}" get "$CS_LINE" ;;
  other/get) timed /dev/null /dev/null "${CH[@]}" decode "$CH_LINE" ;;
  cs/pick) timed /dev/null /dev/null "${CS[@]}" pick --picker 'head -1' --print ;;
  other/pick)
    timed /dev/null /dev/null /bin/sh -c '"$0" list | head -1 | "$0" decode' "$CLIPHIST"
    ;;
  cs/list) timed /dev/null /dev/null "${CS[@]}" list ;;
  other/list) timed /dev/null /dev/null "${CH[@]}" list ;;
  cs/getstart) timed /dev/null /dev/null "${CS[@]}" get "$CS_LINE" ;;
  other/getstart) timed /dev/null /dev/null "$CLIPSTORE" --version ;;
  cs/search) timed /dev/null /dev/null "${CS[@]}" search "$ABSENT" ;;
  # rg exits 1 when it finds nothing.
  other/search) TIMED_OK=1 timed /dev/null /dev/null "$RG" -c -i -F "$ABSENT" "$CS_DIR/clips.json" ;;
  cs/version | cs/linked | cs/start) timed /dev/null /dev/null "$CLIPSTORE" --version ;;
  other/version) timed /dev/null /dev/null "$EXIT_NOW" ;;
  other/linked) timed /dev/null /dev/null "$EXIT_LINKED" ;;
  other/start) timed /dev/null /dev/null "$CLIPHIST" version 2>/dev/null ;;
  esac
}

# Both tools must answer get and pick with the same bytes before they are
# timed; sets the lines that get and decode are given.
check_answers() {
  local middle=$(((COUNT + 1) / 2))
  CS_LINE=$("${CS[@]}" list | sed -n "${middle}p")
  CH_LINE=$("${CH[@]}" list | sed -n "${middle}p")
  "${CS[@]}" get "$CS_LINE" >"$WORK/cs.out"
  "${CH[@]}" decode "$CH_LINE" >"$WORK/ch.out"
  cmp -s "$WORK/cs.out" "$WORK/ch.out" || die "$CELL: get and decode disagree"
  "${CS[@]}" pick --picker 'head -1' --print >"$WORK/cs.out"
  "$CLIPHIST" decode "$("$CLIPHIST" list | sed -n 1p)" >"$WORK/ch.out"
  cmp -s "$WORK/cs.out" "$WORK/ch.out" || die "$CELL: the two picks disagree"
}

# Neither search may find the query before they are timed.
check_search() {
  [ -z "$("${CS[@]}" search "$ABSENT")" ] && ! "$RG" -q -i -F "$ABSENT" "$CS_DIR/clips.json" ||
    die "$CELL: '$ABSENT' is in the history"
}

# ROUNDS rounds of PAIRS interleaved pairs of one operation.
measure() { # op rounds pairs
  local op=$1 rounds=$2 pairs=$3 round p n a b kib
  for ((round = 1; round <= rounds; round++)); do
    [[ $op == get || $op == pick || $op == getstart ]] && check_answers
    [[ $op == search ]] && check_search
    for ((p = 0; p < pairs; p++)); do
      n=$(((round - 1) * pairs + p))
      if (((p + round) % 2)); then
        side cs "$op" "$n" && a=$NS kib=$KIB
        side other "$op" "$n" && b=$NS
      else
        side other "$op" "$n" && b=$NS
        side cs "$op" "$n" && a=$NS kib=$KIB
      fi
      echo "$CELL $op $round $a $b $kib" >>"$RESULTS"
    done
  done
}

size_name() {
  awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%d MiB", b / 1048576;
    else if (b >= 1024) printf "%d KiB", b / 1024; else printf "%d B", b }'
}

INDEX_BYTES=$WORK/index-bytes # cell bytes
: >"$INDEX_BYTES"
CELLS=()

CELL=start COUNT=0
for op in version linked start; do
  measure "$op" "$ROUNDS" "$PAIRS"
done

for bytes in $SIZES; do
  rounds=$ROUNDS pairs=$PAIRS
  if ((bytes >= BIG_BYTES)); then rounds=$BIG_ROUNDS pairs=$BIG_PAIRS; fi
  TOTAL_PAIRS=$((rounds * pairs))
  FRESH=0
  for count in $COUNTS; do ((count > FRESH)) && FRESH=$count; done
  TEXTS=$WORK/texts
  rm -rf "$TEXTS" && mkdir "$TEXTS"
  "$MAKE_TEXTS" "$TEXTS" 0 $((FRESH + 2 * TOTAL_PAIRS)) "$bytes"
  for COUNT in $COUNTS; do
    CELL=${COUNT}x$bytes
    CELLS+=("$CELL")
    echo "history of $COUNT clips of $(size_name "$bytes")" >&2
    CS_DIR=$WORK/clipstore
    export XDG_CACHE_HOME=$WORK/cache # where cliphist keeps its database
    rm -rf "$CS_DIR" "$XDG_CACHE_HOME" && mkdir "$XDG_CACHE_HOME"
    pinned=$((COUNT > UNPINNED_MAX ? COUNT - UNPINNED_MAX : 0))
    "$MAKE_STORE" "$CS_DIR" "$TEXTS" "$COUNT" "$pinned"
    CS=("$CLIPSTORE" --dir "$CS_DIR")
    # A user's store was last saved by the command or a watcher, which
    # wrote its read index beside it; made in one save above, it gets the
    # same from a pin undone by the command (the oldest clip is pinned
    # when any is).
    if ((pinned > 0)); then
      "${CS[@]}" unpin 1 && "${CS[@]}" pin 1
    else
      "${CS[@]}" pin 1 && "${CS[@]}" unpin 1
    fi
    CH=("$CLIPHIST" -max-items $((COUNT < UNPINNED_MAX ? 750 : COUNT)))
    for ((i = 0; i < COUNT; i++)); do
      "${CH[@]}" store <"$TEXTS/$i"
    done
    echo "$CELL $(stat -c %s "$CS_DIR/clips.json")" >>"$INDEX_BYTES"
    for op in $OPS; do
      measure "$op" "$rounds" "$pairs"
    done
    [ "$("${CS[@]}" list | wc -l)" -eq "$COUNT" ] &&
      [ "$("${CH[@]}" list | wc -l)" -eq "$COUNT" ] ||
      die "$CELL: a history does not hold $COUNT clips"
  done
  rm -rf "$TEXTS"
done

# ---- The table ----

# Quantile q of the numbers on standard input.
quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    pos = 1 + q * (NR - 1); lo = int(pos); f = pos - lo
    printf "%.3f", (lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo] }'
}

# The goals of the figures that have one.
goal_of() { # cell op
  case $1/$2 in
  500x1024/store) echo 0.7 ;;
  500x4096/floor) echo 1.15 ;;
  500x1024/get) echo 0.5 ;;
  500x4096/get) echo 0.8 ;;
  500x4096/pick) echo 1.0 ;;
  start/version) echo 1.1 ;;
  *) echo - ;;
  esac
}

what_of() {
  case $1 in
  store) echo "store / cliphist store" ;;
  floor) echo "store / process floor" ;;
  get) echo "get / cliphist decode" ;;
  pick) echo "pick / cliphist pipeline" ;;
  list) echo "list / cliphist list" ;;
  getstart) echo "get / --version" ;;
  search) echo "search / rg -c -i -F" ;;
  version) echo "--version / static exit" ;;
  linked) echo "--version / linked exit" ;;
  start) echo "--version / cliphist version" ;;
  esac
}

row() { # cell op label
  local cell=$1 op=$2 label=$3
  grep -q "^$cell $op " "$RESULTS" || return 0
  ratios() { awk -v c="$cell" -v op="$op" -v r="${1:-0}" \
    '$1 == c && $2 == op && (r == 0 || $3 == r) { print $4 / $5 }' "$RESULTS"; }
  local a b med q1 q3 lo hi goal met peak index round_meds
  a=$(awk -v c="$cell" -v op="$op" '$1 == c && $2 == op { print $4 / 1e6 }' "$RESULTS" | quantile 0.5)
  b=$(awk -v c="$cell" -v op="$op" '$1 == c && $2 == op { print $5 / 1e6 }' "$RESULTS" | quantile 0.5)
  med=$(ratios | quantile 0.5)
  q1=$(ratios | quantile 0.25)
  q3=$(ratios | quantile 0.75)
  round_meds=$(for r in $(awk -v c="$cell" -v op="$op" '$1 == c && $2 == op { print $3 }' "$RESULTS" | sort -un); do
    ratios "$r" | quantile 0.5
    echo
  done)
  lo=$(quantile 0 <<<"$round_meds")
  hi=$(quantile 1 <<<"$round_meds")
  goal=$(goal_of "$cell" "$op")
  met=$(awk -v r="$med" -v g="$goal" 'BEGIN { print (g == "-") ? "-" : (r <= g) ? "yes" : "NO" }')
  peak=$(awk -v c="$cell" -v op="$op" '$1 == c && $2 == op { print $6 }' "$RESULTS" | quantile 0.5)
  index=$(awk -v c="$cell" '$1 == c { print $2 }' "$INDEX_BYTES")
  awk -v l="$label" -v w="$(what_of "$op")" -v a="$a" -v b="$b" -v m="$med" \
    -v q1="$q1" -v q3="$q3" -v lo="$lo" -v hi="$hi" -v g="$goal" -v met="$met" \
    -v peak="$peak" -v isize="${index:-0}" 'BEGIN {
      memory = (isize >= 1048576) ? sprintf("%9.1f %6.2f", peak / 1024, peak * 1024 / isize) : sprintf("%9.1f %6s", peak / 1024, "-")
      printf "%-15s %-29s %10.3f %10.3f %7.2f %6.2f-%-6.2f %6.2f-%-6.2f %5s %-3s %s\n",
        l, w, a, b, m, q1, q3, lo, hi, g, met, memory }'
}

echo
echo "clipstore against cliphist and the floors of its index format;"
echo "$ROUNDS rounds of $PAIRS interleaved pairs ($BIG_ROUNDS of $BIG_PAIRS for clips of 1 MiB)"
printf '%-15s %-29s %10s %10s %7s %-13s %-13s %5s %-3s %9s %6s\n' history figure \
  "cs ms" "other ms" ratio quartiles "round medians" goal met "peak MiB" "x index"
for op in version linked start; do
  row start "$op" "process start"
done
for cell in "${CELLS[@]}"; do
  count=${cell%x*}
  label="$count x $(size_name "${cell#*x}")"
  for op in $OPS; do
    row "$cell" "$op" "$label"
  done
done
