#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compares the clipstore command with cliphist (Debian's package) on the same
# machine in one run, one process call per operation, as a clipboard watcher
# or a picker calls them:
#   - store 200 new texts into a history that already holds 500 clips of 1 KiB
#   - list the history
#   - fetch one clip
# Both keep at most 500 clips (cliphist with -max-items 500, clipstore by its
# cap), so both evict while storing. Prints the time per call and the ratio.
#
# Usage: bench/compare-cliphist.sh [PATH_TO_CLIPSTORE]
# Without an argument the command is built in Release in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."

STORES=200
LISTS=50
GETS=50
FILLED=500
CLIP_BYTES=1024

if [ $# -ge 1 ]; then
  CLIPSTORE=$1
else
  bash scripts/install-deps --bench >/dev/null
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
    -DCLIPSTORE_TESTS=OFF >/dev/null
  cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target clipstore_cli >/dev/null
  CLIPSTORE=build-bench/tools/clipstore
fi
command -v cliphist >/dev/null || {
  echo "compare-cliphist: cliphist is missing (bash scripts/install-deps --bench)" >&2
  exit 1
}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-vs-cliphist-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
STORE_DIR=$WORK/clipstore
export XDG_CACHE_HOME=$WORK/cache # where cliphist keeps its database
unset CLIPBOARD_STATE
mkdir -p "$WORK/texts" "$XDG_CACHE_HOME"

# Texts of exactly CLIP_BYTES printable ASCII bytes, each one different.
make_texts() {
  local first=$1 count=$2 i noise
  for ((i = first; i < first + count; i++)); do
    noise=$(head -c "$CLIP_BYTES" /dev/urandom | base64 -w 76)
    printf 'clip %06d %s' "$i" "${noise:0:$((CLIP_BYTES - 12))}" >"$WORK/texts/$i"
  done
}
make_texts 0 $((FILLED + STORES))

clipstore_cmd() { "$CLIPSTORE" --dir "$STORE_DIR" "$@"; }
cliphist_cmd() { cliphist -max-items "$FILLED" "$@"; }

now_ns() { date +%s%N; }

# Runs "$@ < text" for the texts [first, first + count).
store_texts() {
  local first=$1 count=$2 i
  shift 2
  for ((i = first; i < first + count; i++)); do
    "$@" store <"$WORK/texts/$i"
  done
}

# Fills both histories (not timed).
store_texts 0 "$FILLED" clipstore_cmd
store_texts 0 "$FILLED" cliphist_cmd

declare -A PER_CALL_MS
timed() { # name calls command...
  local name=$1 calls=$2 t0 t1
  shift 2
  t0=$(now_ns)
  "$@"
  t1=$(now_ns)
  PER_CALL_MS[$name]=$(awk -v d=$((t1 - t0)) -v n="$calls" 'BEGIN { printf "%.3f", d / n / 1e6 }')
}

repeat() { # count command...
  local count=$1 i
  shift
  for ((i = 0; i < count; i++)); do "$@"; done
}

list_to_null() { "$@" list >/dev/null; }

timed clipstore_store "$STORES" store_texts "$FILLED" "$STORES" clipstore_cmd
timed cliphist_store "$STORES" store_texts "$FILLED" "$STORES" cliphist_cmd
timed clipstore_list "$LISTS" repeat "$LISTS" list_to_null clipstore_cmd
timed cliphist_list "$LISTS" repeat "$LISTS" list_to_null cliphist_cmd

# Fetch the clip in the middle of the history, by the line a picker returns.
CLIPSTORE_LINE=$(clipstore_cmd list | sed -n "$((FILLED / 2))p")
CLIPHIST_LINE=$(cliphist_cmd list | sed -n "$((FILLED / 2))p")
[ "$(clipstore_cmd get "$CLIPSTORE_LINE")" = "$(cliphist_cmd decode "$CLIPHIST_LINE")" ] || {
  echo "compare-cliphist: the two histories disagree on the fetched clip" >&2
  exit 1
}
get_clipstore() { clipstore_cmd get "$CLIPSTORE_LINE" >/dev/null; }
get_cliphist() { cliphist_cmd decode "$CLIPHIST_LINE" >/dev/null; }
timed clipstore_get "$GETS" repeat "$GETS" get_clipstore
timed cliphist_get "$GETS" repeat "$GETS" get_cliphist

[ "$(clipstore_cmd list | wc -l)" -eq "$FILLED" ] && [ "$(cliphist_cmd list | wc -l)" -eq "$FILLED" ] || {
  echo "compare-cliphist: a history does not hold $FILLED clips" >&2
  exit 1
}

printf '%-44s %12s %12s %8s  %s\n' "operation (one process call each)" "clipstore" "cliphist" "ratio" "goal met"
for op in store list get; do
  case $op in
  store) what="store a 1 KiB text into 500 clips" ;;
  list) what="list 500 clips" ;;
  get) what="fetch one clip" ;;
  esac
  a=${PER_CALL_MS[clipstore_$op]}
  b=${PER_CALL_MS[cliphist_$op]}
  awk -v w="$what" -v a="$a" -v b="$b" 'BEGIN {
    r = a / b
    printf "%-44s %9.3f ms %9.3f ms %8.2f  %s\n", w, a, b, r, (r <= 1 ? "yes" : "NO")
  }'
done
