#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a real Wayland compositor: a headless sway of its
# own, copies made with wl-copy, found stored byte for byte; the watcher's
# wl-paste supervised (stopped with the watcher, its death an error).
# sway refuses to run as root: as root, the compositor and the watcher run
# as the system user clipstore-test (created when missing).
# Exits 77 (skipped) with the reason when sway cannot be started.
# Usage: test_watch_wayland.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
work=$(mktemp -d)
chmod 755 "$work"
sway_pid=
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  stop_display_servers
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
skip() { # the checks made before the skip still count
  echo "SKIP: $*"
  ((failures == 0)) || exit 1
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
source "$(dirname "${BASH_SOURCE[0]}")/display_servers.sh"

# Without wl-paste in PATH the watcher says what to install.
env PATH=/nonexistent WAYLAND_DISPLAY=wayland-0 "$CLI" \
  --dir "$work/missing" watch 2>"$work/missing.err"
status=$?
[[ $status -eq 1 ]] || fail "without wl-paste: exit $status"
grep -q "wl-paste is not in PATH" "$work/missing.err" ||
  fail "without wl-paste: message was '$(cat "$work/missing.err")'"

# Without any display it says so, and leaves the store alone.
env -u WAYLAND_DISPLAY -u DISPLAY "$CLI" --dir "$work/unused" watch \
  2>"$work/nodisplay.err"
status=$?
[[ $status -eq 1 ]] || fail "without a display: exit $status"
grep -q "no display to watch" "$work/nodisplay.err" ||
  fail "without a display: message was '$(cat "$work/nodisplay.err")'"
[[ -e $work/unused ]] && fail "without a display: the store was created"

start_sway
mkdir -m 700 "$work/store"
chown "$sway_user:" "$work/store"
on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")

store=$work/store
cs() { "${on_wayland[@]}" "$CLI" --dir "$store" "$@"; }
newest_is() { # file
  cs get "$(cs list --limit 1 2>/dev/null)" 2>/dev/null | cmp -s - "$1"
}
wl_paste_of() { # watcher pid: its wl-paste child's pid
  ps -o pid= --ppid "$1" | tr -d ' '
}
has_wl_paste() { [[ -n $(wl_paste_of "$1") ]]; }
gone() { # pid: no such process, or only a zombie left for init to reap
  [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]
}

"${on_wayland[@]}" "$CLI" --dir "$store" watch --primary 2>"$work/watch.err" &
watch_pid=$!
pids+=("$watch_pid")
two_wl_pastes() { [[ $(wl_paste_of "$watch_pid" | wc -l) -eq 2 ]]; }
waits_for two_wl_pastes || fail "watch --primary did not start two wl-paste"

printf 'copied on Wayland: naïve café\r\nwith a second line\n' >"$work/text"
python3 -c 'import sys; sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40)' \
  >"$work/image.png"
"${on_wayland[@]}" wl-copy <"$work/text" 2>>"$work/wl-copy.log"
waits_for newest_is "$work/text" || fail "the wl-copy text was not stored"
"${on_wayland[@]}" wl-copy --type image/png <"$work/image.png" \
  2>>"$work/wl-copy.log"
waits_for newest_is "$work/image.png" || fail "the wl-copy image was not stored"
printf 'selected with the mouse' >"$work/primary"
"${on_wayland[@]}" wl-copy --primary <"$work/primary" 2>>"$work/wl-copy.log"
waits_for newest_is "$work/primary" || fail "the PRIMARY text was not stored"

# SIGTERM ends the watcher and both its wl-paste.
children=$(wl_paste_of "$watch_pid")
kill -TERM "$watch_pid"
wait "$watch_pid"
status=$?
[[ $status -eq 0 ]] || fail "SIGTERM: watch exited $status"
for child in $children; do
  kill -0 "$child" 2>/dev/null &&
    fail "wl-paste $child still runs after the watcher stopped"
done
[[ -s $work/watch.err ]] && fail "unexpected messages: $(cat "$work/watch.err")"

# A watcher killed outright leaves no wl-paste behind.
"${on_wayland[@]}" "$CLI" --dir "$store" watch 2>/dev/null &
killed_pid=$!
pids+=("$killed_pid")
waits_for has_wl_paste "$killed_pid" || fail "no wl-paste for the kill case"
child=$(wl_paste_of "$killed_pid")
kill -KILL "$killed_pid"
wait "$killed_pid" 2>/dev/null
waits_for gone "$child" || fail "wl-paste outlived a killed watcher"

# A wl-paste that dies takes the watcher down with an error.
"${on_wayland[@]}" "$CLI" --dir "$store" watch 2>"$work/dies.err" &
dies_pid=$!
pids+=("$dies_pid")
waits_for has_wl_paste "$dies_pid" || fail "no wl-paste to kill: $(cat "$work/dies.err")"
kill -KILL "$(wl_paste_of "$dies_pid")"
wait "$dies_pid"
status=$?
[[ $status -eq 1 ]] || fail "killed wl-paste: watch exited $status"
grep -q "wl-paste was killed by signal" "$work/dies.err" ||
  fail "killed wl-paste: message was '$(cat "$work/dies.err")'"

((failures == 0)) || exit 1
echo "Wayland watcher test passed (sway as $sway_user, $socket)"
