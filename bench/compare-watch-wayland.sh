#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A copy on Wayland until it is stored: `clipstore watch` against
# cliphist's `wl-paste --watch cliphist store`, on a headless sway of this
# script's own (as root, sway and everything on it run as the system user
# clipstore-test, as in the command's tests), each with a history of COUNT
# texts of SIZE bytes (both evict, cliphist -max-items being COUNT).
#
# Only one watcher runs at a time, so that neither waits for the other:
# for each side of a pair the clipboard is cleared, that side's watcher is
# started and left to settle, the pair's text (the same new text for both
# sides) is copied with wl-copy, and the watcher is stopped. The time is
# from the start of wl-copy to the last change of the watcher's store
# (clips.json, or cliphist's database) before it stays unchanged
# (bench/copy_timed.c). Pairs alternate their order; ROUNDS rounds of PAIRS
# pairs; the figure is the median of the per-pair ratios (clipstore /
# cliphist) with their quartiles and the lowest and highest round median.
#
# Usage: bench/compare-watch-wayland.sh [BUILD_DIR]   (default build-bench)
# Environment: COUNT (500), SIZE (1024), ROUNDS (3), PAIRS (10).
# Exits 77 when sway cannot be started here.
set -euo pipefail
cd "$(dirname "$0")/.."

COUNT=${COUNT:-500}
SIZE=${SIZE:-1024}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-10}
BUILD=${1:-build-bench}
# Untimed time that a watcher gets to start before the copy.
SETTLE_SECONDS=0.5

die() {
  echo "compare-watch-wayland: $*" >&2
  exit 1
}
skip() {
  echo "compare-watch-wayland: skipped: $*" >&2
  exit 77
}

bash scripts/install-deps --bench >/dev/null
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
  -DCLIPSTORE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target clipstore_cli clipstore_wayland_watch clipstore_make_texts \
  clipstore_make_store clipstore_copy_timed >/dev/null
CLI=$PWD/$BUILD/tools/clipstore
MAKE_TEXTS=$PWD/$BUILD/bench/clipstore_make_texts
MAKE_STORE=$PWD/$BUILD/bench/clipstore_make_store
COPY_TIMED=$PWD/$BUILD/bench/clipstore_copy_timed
CLIPHIST=$(command -v cliphist) ||
  die "cliphist is missing (bash scripts/install-deps --bench)"

work=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-watch-wayland-XXXXXX")
chmod 755 "$work"
watcher=
cleanup() {
  [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
  # The last wl-copy still serves the clipboard: a cleared one ends.
  [ -z "${on_wayland+x}" ] || "${on_wayland[@]}" wl-copy --clear 2>/dev/null || true
  stop_display_servers
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source tests/support/display_servers.sh
start_sway

TEXTS=$work/texts
mkdir -m 755 "$TEXTS"
"$MAKE_TEXTS" "$TEXTS" 0 $((COUNT + ROUNDS * PAIRS)) "$SIZE"
chmod 644 "$TEXTS"/*
store=$work/sway-home/clipstore
cache=$work/sway-home/cache
"$MAKE_STORE" "$store" "$TEXTS" "$COUNT" 0
mkdir -p "$cache"
chown -R "$sway_user:" "$store" "$cache"
on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket" "XDG_CACHE_HOME=$cache")
CH=("$CLIPHIST" -max-items "$COUNT")
for ((i = 0; i < COUNT; i++)); do
  "${on_wayland[@]}" "${CH[@]}" store <"$TEXTS/$i"
done

# Starts one side's watcher on a cleared clipboard and lets it settle.
start_watcher() { # cs|ch
  "${on_wayland[@]}" wl-copy --clear
  if [ "$1" = cs ]; then
    "${on_wayland[@]}" "$CLI" --dir "$store" watch >/dev/null &
  else
    "${on_wayland[@]}" wl-paste --watch "${CH[@]}" store >/dev/null &
  fi
  watcher=$!
  sleep "$SETTLE_SECONDS"
  kill -0 "$watcher" 2>/dev/null || die "the $1 watcher did not start"
}

stop_watcher() {
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  watcher=
}

# One side of pair n; writes the nanoseconds of the copy until stored to
# $work/ns.
side() { # cs|ch n
  local file=$store/clips.json
  [ "$1" = ch ] && file=$cache/cliphist/db
  start_watcher "$1"
  "$COPY_TIMED" "$TEXTS/$((COUNT + $2))" "$file" -- "${on_wayland[@]}" wl-copy \
    >"$work/ns" || die "the $1 watcher did not store copy $2"
  stop_watcher
}

RESULTS=$work/results # round clipstore_ns cliphist_ns
: >"$RESULTS"
for ((round = 1; round <= ROUNDS; round++)); do
  for ((p = 0; p < PAIRS; p++)); do
    n=$(((round - 1) * PAIRS + p))
    if (((p + round) % 2)); then
      side cs "$n" && a=$(<"$work/ns")
      side ch "$n" && b=$(<"$work/ns")
    else
      side ch "$n" && b=$(<"$work/ns")
      side cs "$n" && a=$(<"$work/ns")
    fi
    echo "$round $a $b" >>"$RESULTS"
  done
done

# Both histories must hold every copy, the last one newest.
last=$TEXTS/$((COUNT + ROUNDS * PAIRS - 1))
"${on_wayland[@]}" "$CLI" --dir "$store" get "$("${on_wayland[@]}" "$CLI" --dir "$store" list --limit 1)" |
  cmp -s - "$last" || die "clipstore's newest clip is not the last copy"
"${on_wayland[@]}" "${CH[@]}" decode "$("${on_wayland[@]}" "${CH[@]}" list | sed -n 1p)" |
  cmp -s - "$last" || die "cliphist's newest item is not the last copy"
[ "$("${on_wayland[@]}" "$CLI" --dir "$store" list | wc -l)" -eq "$COUNT" ] ||
  die "clipstore's history does not hold $COUNT clips"

quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    pos = 1 + q * (NR - 1); lo = int(pos); f = pos - lo
    printf "%.3f", (lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo] }'
}
ratios() { awk -v r="${1:-0}" 'r == 0 || $1 == r { print $2 / $3 }' "$RESULTS"; }
round_medians=$(for ((round = 1; round <= ROUNDS; round++)); do
  ratios "$round" | quantile 0.5
  echo
done)
printf 'Wayland copy until stored, %d clips of %d B, %d rounds of %d pairs\n' \
  "$COUNT" "$SIZE" "$ROUNDS" "$PAIRS"
printf '%-40s %10s %10s %7s %-13s %-13s %5s %s\n' figure "cs ms" "ch ms" ratio \
  quartiles "round medians" goal met
awk -v a="$(awk '{ print $2 / 1e6 }' "$RESULTS" | quantile 0.5)" \
  -v b="$(awk '{ print $3 / 1e6 }' "$RESULTS" | quantile 0.5)" \
  -v m="$(ratios | quantile 0.5)" -v q1="$(ratios | quantile 0.25)" \
  -v q3="$(ratios | quantile 0.75)" -v lo="$(quantile 0 <<<"$round_medians")" \
  -v hi="$(quantile 1 <<<"$round_medians")" 'BEGIN {
    printf "%-40s %10.3f %10.3f %7.2f %6.2f-%-6.2f %6.2f-%-6.2f %5s %s\n",
      "watch / wl-paste --watch cliphist store", a, b, m, q1, q3, lo, hi, 0.9,
      (m <= 0.9) ? "yes" : "NO" }'
