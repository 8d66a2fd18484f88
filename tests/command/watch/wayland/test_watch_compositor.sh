#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a named compositor, started headless for the test
# (sway, or KWin on its virtual output), as a user meets it: the watcher
# binds data-control under the newer name where the compositor lists it
# (ext_data_control_manager_v1) and the older one otherwise, records a
# wl-copy copy, keeps it once the copier exits (where the compositor,
# without the watcher, empties the clipboard), and skips a password
# manager's copy, leaving the clipboard empty once that program exits.
# First it prints what it ran on: the compositor's version, the
# data-control globals listed and the one the watcher bound.
# As root, the compositor and the watcher run as the system user
# clipstore-test (created when missing). Exits 77 (skipped) with the reason
# when the compositor cannot be started.
# Usage: test_watch_compositor.sh PATH_TO_CLIPSTORE PATH_TO_WL_SELECTION_SOURCE
#                                 PATH_TO_WL_GLOBALS sway|kwin
set -u
CLI=$(realpath "$1")
SOURCE=$(realpath "$2")
GLOBALS=$(realpath "$3")
compositor=$4
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/test_preamble.sh"
reap_jobs=1
sway_pid=

case $compositor in
sway) start_sway ;;
kwin) start_kwin ;;
*)
  echo "usage: test_watch_compositor.sh CLIPSTORE SOURCE GLOBALS sway|kwin" >&2
  exit 2
  ;;
esac
# The test's own Wayland programs run as the compositor's user too.
if ! "${run_as[@]}" test -x "$SOURCE" || ! "${run_as[@]}" test -x "$GLOBALS"; then
  mkdir -m 755 -p "$work/sway-bin"
  cp "$SOURCE" "$GLOBALS" "$work/sway-bin/" ||
    skip "cannot copy $SOURCE and $GLOBALS for $sway_user"
  SOURCE=$work/sway-bin/$(basename "$SOURCE")
  GLOBALS=$work/sway-bin/$(basename "$GLOBALS")
fi
WATCHER=$(dirname "$CLI")/clipstore-wayland-watch
mkdir -m 700 "$work/store"
chown "$sway_user:" "$work/store"
on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")
store=$work/store
cs() { "${on_wayland[@]}" "$CLI" --dir "$store" "$@"; }
clip_count() { cs list 2>/dev/null | wc -l; }
pastes() { # file
  "${on_wayland[@]}" timeout 5 wl-paste --no-newline 2>/dev/null | cmp -s - "$1"
}
# wl-paste lists no type and fails (its message differs between versions).
clipboard_empty() {
  local types status
  types=$("${on_wayland[@]}" timeout 5 wl-paste --list-types 2>/dev/null)
  status=$?
  ((status != 0 && status != 124)) && [[ -z $types ]]
}

# What it runs on.
case $compositor in
sway) version=$("${run_as[@]}" sway --version 2>&1) ;;
kwin) version=$("${run_as[@]}" QT_QPA_PLATFORM=offscreen kwin_wayland --version 2>&1) ;;
esac
# (KWin says first that the clean environment has no UTF-8 locale.)
echo "compositor: $(grep -m 1 -i "^$compositor" <<<"$version")"
"${on_wayland[@]}" "$GLOBALS" >"$work/globals" || fail "cannot list the globals"
offered=$(awk '$1 ~ /data_control_manager_v1$/ { printf "%s%s %s", sep, $1, $2; sep = ", " }' \
  "$work/globals")
echo "data-control offered: ${offered:-none}"
bound=$("${on_wayland[@]}" "$WATCHER" --probe 2>&1)
echo "watcher binds: $bound"

current="the newer name where listed"
if grep -q '^ext_data_control_manager_v1 ' "$work/globals"; then
  expected=ext_data_control_manager_v1
elif grep -q '^zwlr_data_control_manager_v1 ' "$work/globals"; then
  expected=zwlr_data_control_manager_v1
else
  skip "$compositor offers no data-control"
fi
[[ $bound == "$expected version "[1-9]* ]] ||
  fail "the watcher binds '$bound', not $expected"

watcher_pid=
start_watcher() { # watch option...
  "${on_wayland[@]}" "$CLI" --dir "$store" watch "$@" 2>>"$work/watch.err" &
  watcher_pid=$!
  pids+=("$watcher_pid")
  # Ready once a copy made after its start is stored.
  printf 'watcher started %s' "$RANDOM$RANDOM" >"$work/started"
  "${on_wayland[@]}" wl-copy <"$work/started" 2>>"$work/wl-copy.log"
  waits_for newest_is "$work/started" || fail "watch $* did not start"
}
stop_watcher() {
  signal_jobs -TERM "$watcher_pid"
  wait "$watcher_pid" || fail "SIGTERM: watch exited $?"
}
copier=
copy_in_foreground() { # file: wl-copy runs until end_copier
  "${on_wayland[@]}" wl-copy --foreground <"$1" 2>>"$work/wl-copy.log" &
  copier=$!
}
end_copier() {
  signal_jobs "$copier"
  wait "$copier" 2>/dev/null
}

# With --no-keep the clipboard goes with its copier: the compositor keeps
# nothing itself, so what the next check finds is the watcher's.
current="recorded, and nothing kept with --no-keep"
start_watcher --no-keep
printf 'copied on %s, let go' "$compositor" >"$work/let-go"
copy_in_foreground "$work/let-go"
waits_for newest_is "$work/let-go" || fail "the wl-copy copy was not stored"
end_copier
waits_for clipboard_empty ||
  fail "the clipboard still holds '$("${on_wayland[@]}" wl-paste)' after its copier exited:" \
    "the compositor keeps it itself"
stop_watcher

current="kept after the copier exits"
start_watcher
printf 'copied on %s, kept: naïve café' "$compositor" >"$work/kept"
copy_in_foreground "$work/kept"
waits_for newest_is "$work/kept" || fail "the wl-copy copy was not stored"
count=$(clip_count)
end_copier
waits_for pastes "$work/kept" || fail "the clipboard does not hold the copy after its copier exited"
[[ $(clip_count) -eq $count ]] || fail "serving the kept copy was recorded as a copy"

current="a hinted secret skipped"
printf 'secret' >"$work/hint"
printf 'hunter2 on %s' "$compositor" >"$work/password"
"${on_wayland[@]}" "$SOURCE" x-kde-passwordManagerHint "$work/hint" \
  "text/plain;charset=utf-8" "$work/password" >"$work/source.out" 2>"$work/source.err" &
copier=$!
waits_for grep -qsx ready "$work/source.out" || fail "the source did not start"
waits_for grep -qs "^send text/plain" "$work/source.err" || fail "the watcher did not read the copy"
end_copier
# Not the secret, and not the clip before it either.
waits_for clipboard_empty ||
  fail "the clipboard holds '$("${on_wayland[@]}" wl-paste)' after the secret's program exited"
printf 'copied after the secret' >"$work/after"
"${on_wayland[@]}" wl-copy <"$work/after" 2>>"$work/wl-copy.log"
waits_for newest_is "$work/after" || fail "the copy after the secret was not stored"
[[ $(clip_count) -eq $((count + 1)) && -z $(ids_holding "$work/password") ]] ||
  fail "the secret was stored: $(cs list)"
stop_watcher

((failures == 0)) || exit 1
echo "PASS: watch on $compositor"
