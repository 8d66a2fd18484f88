#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the clipstore command with cliphist (Debian's package) on the same
# machine in one run, one process call per operation, as a clipboard watcher
# or a picker calls them, on histories of 500 generated texts of 1 KiB:
#   - store a new text (both keep at most 500 clips, so both evict)
#   - list the history
#   - fetch the clip in the middle by the line that list printed
#   - start-up alone (each tool's version), for the share of the above that
#     is process start
# Calls are made in pairs, one of each tool for the same operation, the
# order alternating from pair to pair, in ROUNDS rounds of PAIRS pairs each.
# The figure of an operation is the median of the per-pair ratios
# (clipstore / cliphist), with their quartiles and each round's median as
# the spread. Every call is timed by clipstore_run_timed (fork, exec and
# wait of the child alone), which also reads the child's peak resident size.
#
# Then the command's peak memory against the size of its index, for a
# history of 500 texts of 64 KiB.
#
# The texts come from the benchmarks' generator (bench/make_texts.cpp):
# words, a line break every 60 to 80 bytes, tabs, quotes, backslashes and
# about 3 % accented or Cyrillic words, seeded, the same on every run.
#
# Usage: bench/compare-cliphist.sh [BUILD_DIR]   (default build-bench)
# Environment: ROUNDS (3), PAIRS (40).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-40}
FILLED=500
CLIP_BYTES=1024
BIG_CLIP_BYTES=65536
BUILD=${1:-build-bench}

bash scripts/install-deps --bench >/dev/null
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
  -DCLIPSTORE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target clipstore_cli clipstore_make_texts clipstore_run_timed >/dev/null
CLIPSTORE=$PWD/$BUILD/tools/clipstore
MAKE_TEXTS=$PWD/$BUILD/bench/clipstore_make_texts
RUN=$PWD/$BUILD/bench/clipstore_run_timed
CLIPHIST=$(command -v cliphist) || {
  echo "compare-cliphist: cliphist is missing (bash scripts/install-deps --bench)" >&2
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-vs-cliphist-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export XDG_CACHE_HOME=$WORK/cache # where cliphist keeps its database
unset CLIPBOARD_STATE
mkdir -p "$WORK/texts" "$WORK/big" "$XDG_CACHE_HOME"
STORES=$((ROUNDS * PAIRS))
"$MAKE_TEXTS" "$WORK/texts" 0 $((FILLED + STORES)) "$CLIP_BYTES"

CS=("$CLIPSTORE" --dir "$WORK/clipstore")
CH=("$CLIPHIST" -max-items "$FILLED")

# Fills both histories (not timed).
for ((i = 0; i < FILLED; i++)); do
  "${CS[@]}" store <"$WORK/texts/$i"
  "${CH[@]}" store <"$WORK/texts/$i"
done

# Prints "<ns> <kib>" of one call, failing when the call fails.
timed() { # input output command...
  local in=$1 out=$2 ns kib status
  shift 2
  read -r ns kib status < <("$RUN" --in "$in" --out "$out" -- "$@")
  [ "$status" = 0 ] || {
    echo "compare-cliphist: $* exited with $status" >&2
    exit 1
  }
  echo "$ns $kib"
}

# One call of an operation by one tool; prints "<ns> <kib>".
call() { # tool op pair
  local tool=$1 op=$2 n=$3
  local -n cmd=$tool
  case $op in
  store) timed "$WORK/texts/$((FILLED + n))" /dev/null "${cmd[@]}" store ;;
  list) timed /dev/null /dev/null "${cmd[@]}" list ;;
  start)
    # Process start-up alone: each tool's cheapest call, its version.
    if [ "$tool" = CS ]; then
      timed /dev/null /dev/null "$CLIPSTORE" --version
    else
      timed /dev/null /dev/null "$CLIPHIST" version 2>/dev/null
    fi
    ;;
  get)
    if [ "$tool" = CS ]; then
      timed /dev/null /dev/null "${cmd[@]}" get "$CS_LINE"
    else
      timed /dev/null /dev/null "${cmd[@]}" decode "$CH_LINE"
    fi
    ;;
  esac
}

RESULTS=$WORK/results # op round clipstore_ns cliphist_ns
: >"$RESULTS"
pair=0
for ((round = 1; round <= ROUNDS; round++)); do
  for op in store list get start; do
    if [ "$op" = get ]; then
      # The clip in the middle, by the line a picker returns.
      CS_LINE=$("${CS[@]}" list | sed -n "$((FILLED / 2))p")
      CH_LINE=$("${CH[@]}" list | sed -n "$((FILLED / 2))p")
      [ "$("${CS[@]}" get "$CS_LINE")" = "$("${CH[@]}" decode "$CH_LINE")" ] || {
        echo "compare-cliphist: the two histories disagree on the fetched clip" >&2
        exit 1
      }
    fi
    for ((p = 0; p < PAIRS; p++)); do
      n=$(((round - 1) * PAIRS + p))
      if (((p + round) % 2)); then
        read -r a _ < <(call CS "$op" "$n")
        read -r b _ < <(call CH "$op" "$n")
      else
        read -r b _ < <(call CH "$op" "$n")
        read -r a _ < <(call CS "$op" "$n")
      fi
      echo "$op $round $a $b" >>"$RESULTS"
    done
  done
done

[ "$("${CS[@]}" list | wc -l)" -eq "$FILLED" ] && [ "$("${CH[@]}" list | wc -l)" -eq "$FILLED" ] || {
  echo "compare-cliphist: a history does not hold $FILLED clips" >&2
  exit 1
}

# Quantile q of the sorted numbers on standard input.
quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    pos = 1 + q * (NR - 1); lo = int(pos); f = pos - lo
    printf "%.3f", (lo < NR) ? v[lo] + f * (v[lo + 1] - v[lo]) : v[lo] }'
}

echo "clipstore against cliphist, $ROUNDS rounds of $PAIRS interleaved pairs, 500 texts of 1 KiB"
printf '%-30s %10s %10s %7s %15s %-20s %6s %s\n' "operation (one process call)" \
  clipstore cliphist ratio "quartiles" "round medians" goal met
for op in store list get start; do
  case $op in
  store) what="store a new text" goal=0.7 ;;
  list) what="list 500 clips" goal=0.5 ;;
  get) what="get / decode one clip" goal=0.5 ;;
  start) what="start-up only (--version)" goal=- ;;
  esac
  ratios() { awk -v op="$op" -v r="${1:-0}" '$1 == op && (r == 0 || $2 == r) { print $3 / $4 }' "$RESULTS"; }
  a=$(awk -v op="$op" '$1 == op { print $3 / 1e6 }' "$RESULTS" | quantile 0.5)
  b=$(awk -v op="$op" '$1 == op { print $4 / 1e6 }' "$RESULTS" | quantile 0.5)
  med=$(ratios | quantile 0.5)
  q1=$(ratios | quantile 0.25)
  q3=$(ratios | quantile 0.75)
  rounds=""
  for ((round = 1; round <= ROUNDS; round++)); do
    rounds+="$(ratios "$round" | quantile 0.5) "
  done
  met=$(awk -v r="$med" -v g="$goal" 'BEGIN { print (g == "-") ? "-" : (r <= g) ? "yes" : "NO" }')
  printf '%-30s %7.3f ms %7.3f ms %7.2f %7.2f-%-7.2f %-20s %6s %s\n' "$what" "$a" "$b" \
    "$med" "$q1" "$q3" "${rounds% }" "$goal" "$met"
done

# ---- Peak memory of the command against its index ----
BIG=$WORK/big-store
"$MAKE_TEXTS" "$WORK/big" 0 $((FILLED + 5)) "$BIG_CLIP_BYTES"
for ((i = 0; i < FILLED; i++)); do
  "${CS[0]}" --dir "$BIG" store <"$WORK/big/$i"
done
index_bytes=$(stat -c %s "$BIG/clips.json")
BIG_LINE=$("${CS[0]}" --dir "$BIG" list | sed -n "$((FILLED / 2))p")
echo
echo "peak resident size of one clipstore call (getrusage of the child), 500 texts of 64 KiB,"
printf 'index %.1f MiB; median of 5 calls\n' "$(awk -v b="$index_bytes" 'BEGIN { print b / 1048576 }')"
printf '%-30s %10s %10s %6s %s\n' "call" "peak" "x index" goal met
for op in store list get; do
  peaks=()
  for ((k = 0; k < 5; k++)); do
    case $op in
    store) read -r _ kib < <(timed "$WORK/big/$((FILLED + k))" /dev/null "${CS[0]}" --dir "$BIG" store) ;;
    list) read -r _ kib < <(timed /dev/null /dev/null "${CS[0]}" --dir "$BIG" list) ;;
    get) read -r _ kib < <(timed /dev/null /dev/null "${CS[0]}" --dir "$BIG" get "$BIG_LINE") ;;
    esac
    peaks+=("$kib")
  done
  kib=$(printf '%s\n' "${peaks[@]}" | quantile 0.5)
  awk -v w="$op" -v k="$kib" -v b="$index_bytes" 'BEGIN {
    x = k * 1024 / b
    printf "%-30s %6.1f MiB %10.2f %6s %s\n", w, k / 1024, x, "1.3", (x <= 1.3) ? "yes" : "NO" }'
done
