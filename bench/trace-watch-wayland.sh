#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where the time of a Wayland copy goes: the same set-up as
# compare-watch-wayland.sh (a headless sway of the script's own, a history
# of COUNT texts of SIZE bytes, `clipstore watch` running as the system
# user clipstore-test when run as root), then COPIES copies made with
# wl-copy while `perf trace` records the system calls of every process
# (the copying program, the compositor, the watcher). For each copy it
# prints, in milliseconds from the start of wl-copy: the watcher told of
# the new selection, the copy read to its end, the save's gathered write
# begun and ended, and the return of the rename that put clips.json in
# place (the new name is there before the call returns: the kernel frees
# the replaced file last), with clipstore_copy_timed's time until stored.
# perf's own cost stretches every step, and it may lose events of a busy
# copy (that copy's steps then show 0); the figures are for telling the
# steps apart, the ratios are compare-watch-wayland.sh's.
#
# Usage: bench/trace-watch-wayland.sh [BUILD_DIR]   (default build-bench)
# Environment: COUNT (500), SIZE (65536), COPIES (8), and TRACE_OUT, a
# file to keep perf's whole output in.
# Needs perf and the right to trace every process (root, or
# kernel.perf_event_paranoid at most 0); exits 77 when sway cannot be
# started or perf cannot trace.
set -euo pipefail
cd "$(dirname "$0")/.."

COUNT=${COUNT:-500}
SIZE=${SIZE:-65536}
COPIES=${COPIES:-8}
BUILD=${1:-build-bench}

die() {
  echo "trace-watch-wayland: $*" >&2
  exit 1
}
skip() {
  echo "trace-watch-wayland: skipped: $*" >&2
  exit 77
}
command -v perf >/dev/null || skip "perf is not installed"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DCLIPSTORE_BENCH=ON \
  -DCLIPSTORE_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" \
  --target clipstore_cli clipstore_wayland_watch clipstore_make_texts \
  clipstore_make_store clipstore_copy_timed >/dev/null
CLI=$PWD/$BUILD/tools/clipstore
MAKE_TEXTS=$PWD/$BUILD/bench/clipstore_make_texts
MAKE_STORE=$PWD/$BUILD/bench/clipstore_make_store
COPY_TIMED=$PWD/$BUILD/bench/clipstore_copy_timed

work=$(mktemp -d "${TMPDIR:-/tmp}/clipstore-trace-wayland-XXXXXX")
chmod 755 "$work"
watcher_pid= perf_pid=
cleanup() {
  [ -z "$perf_pid" ] || kill -INT "$perf_pid" 2>/dev/null || true
  [ -z "$watcher_pid" ] || kill "$watcher_pid" 2>/dev/null || true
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
"$MAKE_TEXTS" "$TEXTS" 0 $((COUNT + COPIES + 1)) "$SIZE"
chmod 644 "$TEXTS"/*
store=$work/sway-home/clipstore
"$MAKE_STORE" "$store" "$TEXTS" "$COUNT" 0
chown -R "$sway_user:" "$store"
on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")
copy() { # n
  "$COPY_TIMED" "$TEXTS/$1" "$store/clips.json" -- "${on_wayland[@]}" \
    wl-copy --type 'text/plain;charset=utf-8'
}

"${on_wayland[@]}" wl-copy --clear
"${on_wayland[@]}" "$CLI" --dir "$store" watch >/dev/null &
watcher_pid=$!
sleep 0.5
copy "$COUNT" >/dev/null || die "the watcher did not store the first copy"

trace=${TRACE_OUT:-$work/trace}
perf trace -a -o "$trace" \
  -e execve,recvmsg,read,writev,rename \
  >/dev/null 2>&1 &
perf_pid=$!
sleep 1
kill -0 "$perf_pid" 2>/dev/null || skip "perf cannot trace every process here"
: >"$work/ns"
for ((i = 1; i <= COPIES; i++)); do
  copy $((COUNT + i)) >>"$work/ns" || die "the watcher did not store copy $i"
done
kill -INT "$perf_pid"
wait "$perf_pid" 2>/dev/null || true
perf_pid=

printf 'Wayland copy, %d clips of %d B, %d copies traced (ms from the start of wl-copy)\n' \
  "$COUNT" "$SIZE" "$COPIES"
# perf trace's lines: "TIME ( DURATION ms): COMM/PID SYSCALL(ARGS) = RESULT";
# a call that another process's line cut in two is printed as its start
# ("( ): ... SYSCALL(ARGS) ...") and its end ("... [continued]:
# SYSCALL()) = RESULT"), both with the call's start time. Each copy starts
# at wl-copy's successful execve; the watcher is the process whose name
# perf cuts to clipstore-wayl.
awk '
  function ms(t) { return sprintf("%7.2f", t - start) }
  function report() {
    if (start == "") return
    printf "copy %2d: told %s  read %s  index written %s-%s  renamed %s\n",
      ++n, ms(sel), ms(eof), ms(wv0), ms(wv1), ms(ren)
  }
  {
    t = $1 + 0
    if ($3 == "):") { dur = 0; who = $4 } else { dur = $3 + 0; who = $5 }
    sub(/\/.*/, "", who)
  }
  who == "wl-copy" && /execve\(/ && / = 0$/ {
    report(); start = t; sel = eof = wv0 = wv1 = ren = t; state = 0; next
  }
  who != "clipstore-wayl" || start == "" { next }
  state == 0 && /recvmsg\(/ && !/= -1/ && !/ \.\.\.$/ { sel = t; state = 1; next }
  state == 1 && /read\(fd: [0-9]+/ && / = 0$/ { eof = t; state = 2; next }
  state == 2 && /writev\(/ && !/ \.\.\.$/ { wv0 = t; wv1 = t + dur; state = 3; next }
  state == 3 && /rename\(/ && !/ \.\.\.$/ { ren = t + dur; state = 4; next }
  END { report() }
' "$trace"
printf "clipstore_copy_timed's figure of the same copies, perf running (ms):"
awk '{ printf " %.2f", $1 / 1e6 }' "$work/ns"
echo
