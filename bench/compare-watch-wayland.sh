#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A copy on Wayland until it is stored: `clipstore watch` against
# cliphist's `wl-paste --watch cliphist store`, on a headless sway of this
# script's own (as root, sway and everything on it run as the system user
# clipstore-test, as in the command's tests), each with a history of COUNT
# texts of SIZE bytes (both evict, cliphist -max-items being COUNT).
#
# The main figure is a watcher of the whole session: in each of ROUNDS
# rounds both watchers are started once, on a cleared clipboard, and left
# running through the round's PAIRS pairs of copies, which follow one
# untimed first copy. wl-copy serves the watchers that ask for a copy one
# after the other, so a copy is timed with one side's watcher reading it
# and the other's stopped (SIGSTOP): then the stopped one goes on and
# stores that copy too, untimed, from the events the compositor kept for
# it, so both histories get every copy. A pair is one copy timed for each
# side, each with a new text (given its type, as a program copying text
# gives it), the sides' order alternating.
# The time is from the start of wl-copy to the last change of the side's
# store (clips.json, or cliphist's database) before it stays unchanged
# (bench/copy_timed.c).
#
# The second figure is the first copy of a fresh watcher, which loads the
# whole history: COLD pairs in each round, for each side of which only
# that side's watcher is started on a cleared clipboard, the pair's text
# is copied, and the watcher is stopped. Each figure is the median of the
# per-pair ratios (clipstore / cliphist) with their quartiles and the
# lowest and highest round median.
#
# Usage: bench/compare-watch-wayland.sh [BUILD_DIR]   (default build-bench)
# Environment: COUNT (500), SIZE (1024), ROUNDS (3), PAIRS (20), COLD (10),
# COPY_TYPE (text/plain;charset=utf-8).
# Exits 77 when sway cannot be started here.
set -euo pipefail
cd "$(dirname "$0")/.."

COUNT=${COUNT:-500}
SIZE=${SIZE:-1024}
ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-20}
COLD=${COLD:-10}
# What wl-copy offers the text as, as a program copying text says itself:
# left to guess, wl-copy runs xdg-mime for each copy, tens of milliseconds
# that are the copying program's and neither watcher's. Empty: let it guess.
COPY_TYPE=${COPY_TYPE-text/plain;charset=utf-8}
BUILD=${1:-build-bench}
# Untimed time that freshly started watchers get before the first copy.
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
declare -A watcher=() # side -> pid of its running watcher
cleanup() {
  local pid
  for pid in "${watcher[@]}"; do kill "$pid" && kill -CONT "$pid" || true; done 2>/dev/null
  # The last wl-copy still serves the clipboard: a cleared one ends.
  [ -z "${on_wayland+x}" ] || "${on_wayland[@]}" wl-copy --clear 2>/dev/null || true
  stop_display_servers
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source tests/support/display_servers.sh
start_sway

# Every copy has a text of its own, after the COUNT of the histories.
COPIES_PER_ROUND=$((1 + 2 * PAIRS + COLD))
TEXTS=$work/texts
mkdir -m 755 "$TEXTS"
"$MAKE_TEXTS" "$TEXTS" 0 $((COUNT + ROUNDS * COPIES_PER_ROUND)) "$SIZE"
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

declare -A store_file=([cs]=$store/clips.json [ch]=$cache/cliphist/db)

# Starts the watchers of the sides given, in that order, on a cleared
# clipboard, and lets them settle.
start_watchers() { # side...
  "${on_wayland[@]}" wl-copy --clear
  local side
  for side; do
    if [ "$side" = cs ]; then
      "${on_wayland[@]}" "$CLI" --dir "$store" watch >/dev/null &
    else
      "${on_wayland[@]}" wl-paste --watch "${CH[@]}" store >/dev/null &
    fi
    watcher[$side]=$!
  done
  sleep "$SETTLE_SECONDS"
  for side; do
    kill -0 "${watcher[$side]}" 2>/dev/null || die "the $side watcher did not start"
  done
}

stop_watchers() {
  local side
  for side in "${!watcher[@]}"; do
    kill "${watcher[$side]}" && kill -CONT "${watcher[$side]}"
    wait "${watcher[$side]}" 2>/dev/null || true
    unset "watcher[$side]"
  done
}

# Copies text n; writes the nanoseconds until the side's store settled to
# $work/ns.
copy() { # n side
  "$COPY_TIMED" "$TEXTS/$((COUNT + $1))" "${store_file[$2]}" -- "${on_wayland[@]}" \
    wl-copy ${COPY_TYPE:+--type "$COPY_TYPE"} >"$work/ns" ||
    die "the $2 watcher did not store copy $1"
}

other() { if [ "$1" = cs ]; then echo ch; else echo cs; fi; }

# Copy n timed for one side of the running watchers, the other stopped
# meanwhile and then left to store it as well.
timed_copy() { # n side
  local them
  them=$(other "$2")
  kill -CONT "${watcher[$2]}"
  kill -STOP "${watcher[$them]}"
  copy "$1" "$2"
  "$COPY_TIMED" /dev/null "${store_file[$them]}" -- kill -CONT "${watcher[$them]}" \
    >/dev/null || die "the $them watcher did not store copy $1 after it went on"
}

RESULTS=$work/results # kind(long|cold) round clipstore_ns cliphist_ns
: >"$RESULTS"
declare -A ns=()
for ((round = 1; round <= ROUNDS; round++)); do
  first=$(((round - 1) * COPIES_PER_ROUND))
  start_watchers cs ch
  # Untimed: the watchers' first copy.
  timed_copy "$first" cs
  for ((p = 0; p < PAIRS; p++)); do
    n=$((first + 1 + 2 * p))
    sides=(cs ch)
    (((p + round) % 2)) || sides=(ch cs)
    timed_copy "$n" "${sides[0]}" && ns[${sides[0]}]=$(<"$work/ns")
    timed_copy $((n + 1)) "${sides[1]}" && ns[${sides[1]}]=$(<"$work/ns")
    echo "long $round ${ns[cs]} ${ns[ch]}" >>"$RESULTS"
  done
  stop_watchers
  for ((c = 0; c < COLD; c++)); do
    n=$((first + 1 + 2 * PAIRS + c))
    sides=(cs ch)
    (((c + round) % 2)) || sides=(ch cs)
    for side in "${sides[@]}"; do
      start_watchers "$side"
      copy "$n" "$side" && ns[$side]=$(<"$work/ns")
      stop_watchers
    done
    echo "cold $round ${ns[cs]} ${ns[ch]}" >>"$RESULTS"
  done
done

# Both histories must hold every copy, newest first (the copies timed for
# the other side too), and clipstore's no more than COUNT clips. Each text
# starts with its serial, which both lists show.
copies=$((ROUNDS * COPIES_PER_ROUND))
((copies <= COUNT)) || copies=$COUNT
serials() { awk -F '\t' -v n="$copies" 'NR <= n { print substr($2, 1, 11) }'; }
for ((n = ROUNDS * COPIES_PER_ROUND - 1, i = 0; i < copies; n--, i++)); do
  printf 'clip %06d\n' $((COUNT + n))
done >"$work/copied"
"${on_wayland[@]}" "$CLI" --dir "$store" list >"$work/list"
serials <"$work/list" | cmp -s - "$work/copied" ||
  die "clipstore's history does not hold every copy, newest first"
[ "$(wc -l <"$work/list")" -eq "$COUNT" ] ||
  die "clipstore's history does not hold $COUNT clips"
"${on_wayland[@]}" "${CH[@]}" list >"$work/list"
serials <"$work/list" | cmp -s - "$work/copied" ||
  die "cliphist's history does not hold every copy, newest first"

quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    pos = 1 + q * (NR - 1); lo = int(pos); f = pos - lo
    printf "%.3f", (lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo] }'
}
ratios() { # kind [round]
  awk -v k="$1" -v r="${2:-0}" '$1 == k && (r == 0 || $2 == r) { print $3 / $4 }' "$RESULTS"
}
side_ms() { awk -v k="$1" -v f="$2" '$1 == k { print $f / 1e6 }' "$RESULTS"; }
figure() { # kind label goal
  local round_medians
  [ -n "$(ratios "$1")" ] || return 0
  round_medians=$(for ((round = 1; round <= ROUNDS; round++)); do
    ratios "$1" "$round" | quantile 0.5
    echo
  done)
  awk -v label="$2" -v goal="$3" \
    -v a="$(side_ms "$1" 3 | quantile 0.5)" -v b="$(side_ms "$1" 4 | quantile 0.5)" \
    -v m="$(ratios "$1" | quantile 0.5)" -v q1="$(ratios "$1" | quantile 0.25)" \
    -v q3="$(ratios "$1" | quantile 0.75)" -v lo="$(quantile 0 <<<"$round_medians")" \
    -v hi="$(quantile 1 <<<"$round_medians")" 'BEGIN {
      printf "%-44s %10.3f %10.3f %7.2f %6.2f-%-6.2f %6.2f-%-6.2f %5s %s\n",
        label, a, b, m, q1, q3, lo, hi, goal,
        (goal == "-") ? "-" : (m <= goal) ? "yes" : "NO" }'
}
printf 'Wayland copy until stored, %d clips of %d B, %d rounds of %d pairs (%d of fresh watchers), wl-copy %s\n' \
  "$COUNT" "$SIZE" "$ROUNDS" "$PAIRS" "$COLD" "${COPY_TYPE:+--type }${COPY_TYPE:-guessing the type}"
printf '%-44s %10s %10s %7s %-13s %-13s %5s %s\n' figure "cs ms" "ch ms" ratio \
  quartiles "round medians" goal met
# The goal is set for the history of 500 texts of 1 KiB.
figure long "watch / wl-paste --watch cliphist store" \
  "$( ((COUNT == 500 && SIZE == 1024)) && echo 0.9 || echo -)"
figure cold "the same, first copy of a fresh watcher" -
