#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares `clipstore store` of two builds (two trees, each built as
# bench/compare-cliphist.sh builds it) call by call: one history of COUNT
# clips of SIZE bytes per build, made the same way from the same texts,
# then PAIRS pairs of calls, one store of a new text by each build, the
# order alternating from pair to pair. Below 500 clips the oldest clip is
# deleted after each call, untimed, so that the history keeps its size.
# Prints each build's median and the median of the per-pair differences
# (B - A) with their quartiles, in ms.
#
# Usage: bench/compare-store-trees.sh BUILD_A BUILD_B [COUNT [SIZE [PAIRS]]]
#        (defaults 10, 100, 200; run it pinned, e.g. taskset -c 3-5 ...)
set -euo pipefail

[ $# -ge 2 ] || {
  echo "usage: $0 BUILD_A BUILD_B [COUNT [SIZE [PAIRS]]]" >&2
  exit 2
}
A=$(realpath "$1") B=$(realpath "$2")
COUNT=${3:-10} SIZE=${4:-100} PAIRS=${5:-200}
UNPINNED_MAX=500
for build in "$A" "$B"; do
  if [ ! -x "$build/tools/clipstore" ] || [ ! -x "$build/bench/clipstore_run_timed" ]; then
    echo "compare-store-trees: $build has no clipstore_cli or bench tools" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-store-trees-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
unset CLIPBOARD_STATE XDG_RUNTIME_DIR
export XDG_CACHE_HOME=$WORK/cache
mkdir "$WORK/texts"
"$A/bench/clipstore_make_texts" "$WORK/texts" 0 $((COUNT + PAIRS)) "$SIZE"

# Each build's history, saved once more by its own command (a pin undone)
# so that it has its read index as a user's store has.
for side in a b; do
  build=$A
  [ $side = b ] && build=$B
  pinned=$((COUNT > UNPINNED_MAX ? COUNT - UNPINNED_MAX : 0))
  "$build/bench/clipstore_make_store" "$WORK/$side" "$WORK/texts" "$COUNT" "$pinned"
  if ((pinned > 0)); then
    "$build/tools/clipstore" --dir "$WORK/$side" unpin 1
    "$build/tools/clipstore" --dir "$WORK/$side" pin 1
  else
    "$build/tools/clipstore" --dir "$WORK/$side" pin 1
    "$build/tools/clipstore" --dir "$WORK/$side" unpin 1
  fi
done

# One timed store of text n by one side; prints its wall time in ns.
store() { # a|b n
  local build=$A ns _kib status
  [ "$1" = b ] && build=$B
  read -r ns _kib status < <("$build/bench/clipstore_run_timed" \
    --in "$WORK/texts/$((COUNT + $2))" --out /dev/null -- \
    "$build/tools/clipstore" --dir "$WORK/$1" store)
  [ "$status" = 0 ] || {
    echo "compare-store-trees: store by $build exited with $status" >&2
    exit 1
  }
  if ((COUNT < UNPINNED_MAX)); then
    "$build/tools/clipstore" --dir "$WORK/$1" list | tail -n 1 |
      "$build/tools/clipstore" --dir "$WORK/$1" delete >/dev/null
  fi
  echo "$ns"
}

for ((p = 0; p < PAIRS; p++)); do
  if ((p % 2)); then
    a=$(store a "$p") b=$(store b "$p")
  else
    b=$(store b "$p") a=$(store a "$p")
  fi
  echo "$a $b"
done >"$WORK/pairs"

quantile() { # q < numbers
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    pos = 1 + q * (NR - 1); lo = int(pos); f = pos - lo
    printf "%.3f", ((lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo]) / 1e6 }'
}
echo "store, $COUNT clips of $SIZE bytes, $PAIRS pairs:" \
  "A $(awk '{ print $1 }' "$WORK/pairs" | quantile 0.5) ms," \
  "B $(awk '{ print $2 }' "$WORK/pairs" | quantile 0.5) ms," \
  "B - A $(awk '{ print $2 - $1 }' "$WORK/pairs" | quantile 0.5) ms" \
  "(quartiles $(awk '{ print $2 - $1 }' "$WORK/pairs" | quantile 0.25)" \
  "to $(awk '{ print $2 - $1 }' "$WORK/pairs" | quantile 0.75))"
