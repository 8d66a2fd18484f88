#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What thumbnails cost when the picker opens: `clipstore pick --print` on a
# history of 500 clips (400 generated texts of 1 KiB, 100 PNG images of
# 800x600), thumbnails already made, handing rofi its rows with icons,
# against the same pick handing dmenu plain rows. Both pickers are stand-ins
# that read every row and choose the first, so the figures are the command's
# own work plus one shell start each. Calls are made in pairs, one of each,
# the order alternating, in ROUNDS rounds of PAIRS pairs; the figures are
# medians, timed by clipstore_run_timed (fork, exec and wait of the child).
#
# Then, for scale, the start of the real rofi on a private Xvfb server with
# the same 500 rows, with and without icons, until its window shows, and
# the one-off cost of making the 100 thumbnails.
#
# Usage: bench/pick-thumbnails.sh [BUILD_DIR]   (default build-bench)
# Environment: ROUNDS (3), PAIRS (20).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${ROUNDS:-3}
PAIRS=${PAIRS:-20}
TEXTS=400
IMAGES=100
BUILD=${1:-build-bench}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
  -DCLIPSTORE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target clipstore_cli clipstore_thumbnail clipstore_make_texts \
  clipstore_run_timed >/dev/null
CLIPSTORE=$PWD/$BUILD/tools/clipstore
MAKE_TEXTS=$PWD/$BUILD/bench/clipstore_make_texts
RUN=$PWD/$BUILD/bench/clipstore_run_timed

WORK=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-pick-bench-XXXXXX")
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
export XDG_CACHE_HOME=$WORK/cache HOME=$WORK
unset CLIPBOARD_STATE WAYLAND_DISPLAY
STORE=$WORK/store
CS=("$CLIPSTORE" --dir "$STORE")

# The history: texts and images interleaved, 4 texts to an image.
mkdir -p "$WORK/texts" "$WORK/images"
"$MAKE_TEXTS" "$WORK/texts" 0 "$TEXTS" 1024
python3 - "$WORK/images" "$IMAGES" <<'PY'
import struct, sys, zlib
out, count = sys.argv[1], int(sys.argv[2])
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
w, h = 800, 600
for i in range(count):
    line = bytes((x * 3 + i * 7) % 256 for x in range(w * 3))
    rows = b"".join(b"\0" + line[y % 97:] + line[:y % 97] for y in range(h))
    open(f"{out}/{i}.png", "wb").write(
        b"\x89PNG\r\n\x1a\n" +
        chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
        chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
PY
for ((i = 0; i < TEXTS; i++)); do
  "${CS[@]}" store <"$WORK/texts/$i"
  if ((i % 4 == 3)); then
    "${CS[@]}" store --label "image $((i / 4))" <"$WORK/images/$((i / 4)).png"
  fi
done
[ "$("${CS[@]}" list | wc -l)" -eq $((TEXTS + IMAGES)) ] || {
  echo "pick-thumbnails: the history does not hold $((TEXTS + IMAGES)) clips" >&2
  exit 1
}

# Stand-ins: each reads all its rows and chooses the first.
mkdir -p "$WORK/icons-bin" "$WORK/plain-bin"
# PATH holds only the stand-in, so that no real picker is found first.
printf '#!/bin/sh\n/bin/cat >/dev/null\necho 0\n' >"$WORK/icons-bin/rofi"
printf '#!/bin/sh\nexec /bin/sed -n 1p\n' >"$WORK/plain-bin/dmenu"
chmod +x "$WORK/icons-bin/rofi" "$WORK/plain-bin/dmenu"

# pick asks the X server on DISPLAY before it runs an X picker, so the
# stand-ins get a private Xvfb of their own (the real rofi below too).
command -v Xvfb >/dev/null || {
  echo "pick-thumbnails: Xvfb is missing (scripts/install-deps --bench)" >&2
  exit 77
}
mkfifo "$WORK/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1000x640x24 3>"$WORK/display" \
  >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display <"$WORK/display" || {
  echo "pick-thumbnails: Xvfb did not start" >&2
  exit 77
}

timed() { # path_dir -> "<ns>"
  local ns kib status
  read -r ns kib status < <(PATH="$1" DISPLAY=:$display "$RUN" -- "${CS[@]}" pick --print)
  [ "$status" = 0 ] || {
    echo "pick-thumbnails: pick exited with $status" >&2
    exit 1
  }
  echo "$ns"
}

# The first pick with icons makes every thumbnail.
first=$(timed "$WORK/icons-bin")
made=$(find "$XDG_CACHE_HOME" -name '*.png' | wc -l)
[ "$made" -eq "$IMAGES" ] || {
  echo "pick-thumbnails: $made thumbnails made, not $IMAGES" >&2
  exit 1
}

RESULTS=$WORK/results # round icons_ns plain_ns
: >"$RESULTS"
for ((round = 1; round <= ROUNDS; round++)); do
  for ((p = 0; p < PAIRS; p++)); do
    if (((p + round) % 2)); then
      a=$(timed "$WORK/icons-bin")
      b=$(timed "$WORK/plain-bin")
    else
      b=$(timed "$WORK/plain-bin")
      a=$(timed "$WORK/icons-bin")
    fi
    echo "$round $a $b" >>"$RESULTS"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END {
  printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
icons=$(awk '{ print $2 / 1e6 }' "$RESULTS" | median)
plain=$(awk '{ print $3 / 1e6 }' "$RESULTS" | median)
extra=$(awk '{ print ($2 - $3) / 1e6 }' "$RESULTS" | median)

# The real rofi's start: from its launch until its window is on the screen
# (polled with xdotool, a few milliseconds apart), with the rows and icons
# pick hands it, and with the same rows without icons.
rofi_start() { # rows_file -> median ms of 10 starts
  local k t0 t1 pid starts=()
  for ((k = 0; k < 10; k++)); do
    t0=$(date +%s%N)
    DISPLAY=:$display rofi -dmenu -show-icons -format i <"$1" >/dev/null 2>&1 &
    pid=$!
    until DISPLAY=:$display xdotool search --onlyvisible --class rofi >/dev/null 2>&1; do
      sleep 0.002
      kill -0 "$pid" 2>/dev/null || {
        echo "pick-thumbnails: rofi ended before it showed" >&2
        exit 1
      }
    done
    t1=$(date +%s%N)
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    starts+=("$(((t1 - t0) / 1000))")
  done
  printf '%s\n' "${starts[@]}" | awk '{ print $1 / 1e3 }' | median
}
rofi_icons_ms=- rofi_plain_ms=-
if command -v rofi >/dev/null && command -v xdotool >/dev/null; then
  printf '#!/bin/sh\n/bin/cat >"$ROWS_FILE"; echo 0\n' >"$WORK/icons-bin/rofi"
  ROWS_FILE=$WORK/rows PATH="$WORK/icons-bin" DISPLAY=:$display "${CS[@]}" pick --print >/dev/null
  tr '\0' '\n' <"$WORK/rows" | grep -v '^icon' >"$WORK/plain-rows"
  rofi_icons_ms=$(rofi_start "$WORK/rows")
  rofi_plain_ms=$(rofi_start "$WORK/plain-rows")
fi

echo "pick on $((TEXTS + IMAGES)) clips ($IMAGES images), $ROUNDS rounds of $PAIRS interleaved pairs"
printf '%-52s %10s\n' "call" "median"
printf '%-52s %7s ms\n' "pick, rofi rows with icons (thumbnails made)" "$icons"
printf '%-52s %7s ms\n' "pick, dmenu plain rows" "$plain"
printf '%-52s %7s ms\n' "what the icons add (median of pair differences)" "$extra"
printf '%-52s %7s ms\n' "rofi itself until shown, rows with icons" "$rofi_icons_ms"
printf '%-52s %7s ms\n' "rofi itself until shown, plain rows" "$rofi_plain_ms"
printf '%-52s %7.2f ms\n' "first pick with icons, making $IMAGES thumbnails" "$(awk -v n="$first" 'BEGIN { print n / 1e6 }')"
