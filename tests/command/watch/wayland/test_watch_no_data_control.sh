#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a Wayland compositor without data-control (a headless
# weston, as GNOME's Mutter offers none either) beside a private Xvfb: watch
# records the X clipboard instead, says so once, and claims the X display,
# so a second watch of the session steps aside. Without an X display it
# exits 1 saying what would work.
# Exits 77 (skipped) with the reason when weston or Xvfb cannot be used.
# Usage: test_watch_no_data_control.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/test_preamble.sh"
reap_jobs=1
xvfb_pid=
weston_pid=
cleanup_more() {
  if [[ -n $weston_pid ]]; then
    signal_jobs "$weston_pid"
    wait "$weston_pid" 2>/dev/null
  fi
}

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }

command -v weston >/dev/null || skip "weston is not installed"
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
socket=clipstore-test-weston
# weston 10 names its backends by file; later versions also by a short
# name, and may drop the file name one day: try both.
start_weston() { # backend
  weston --backend="$1" --socket="$socket" --idle-time=0 \
    >"$work/weston.log" 2>&1 &
  weston_pid=$!
  local tries=0
  until [[ -S $XDG_RUNTIME_DIR/$socket ]]; do
    kill -0 "$weston_pid" 2>/dev/null || {
      wait "$weston_pid" 2>/dev/null
      weston_pid=
      return 1
    }
    ((tries++ < 400)) || return 1
    sleep 0.05
  done
}
start_weston headless-backend.so || start_weston headless ||
  skip "weston cannot start: $(tail -n 3 "$work/weston.log" | tr '\n' ' ')"
start_xvfb
export WAYLAND_DISPLAY=$socket

notice="the compositor offers no data-control protocol; watching the X clipboard on $DISPLAY, which it mirrors"

cs watch 2>"$work/watch.err" &
watcher=$!
pids+=("$watcher")
for i in 1 2 3; do
  printf 'copied on X, number %d' "$i" >"$work/copy"
  xclip -selection clipboard -i <"$work/copy" >/dev/null 2>&1
  waits_for newest_is "$work/copy" ||
    fail "copy $i on $DISPLAY was not recorded: $(cat "$work/watch.err")"
done
kill -0 "$watcher" 2>/dev/null || fail "watch ended: $(cat "$work/watch.err")"
said=$(grep -cF -- "$notice" "$work/watch.err")
[[ $said -eq 1 ]] ||
  fail "the fallback was said $said times: $(cat "$work/watch.err")"

# The fallback watcher holds the X display's lock: a second watch of the
# same session, and a watch --x11 there, both step aside with success.
for args in "watch" "watch --x11"; do
  # shellcheck disable=SC2086 # args are words on purpose
  timeout 20 "$CLI" --dir "$store" $args 2>"$work/second.err"
  status=$?
  [[ $status -eq 0 ]] || fail "second '$args': exit $status"
  said "already records display $DISPLAY" "$work/second.err" ||
    fail "second '$args' did not step aside: $(cat "$work/second.err")"
done
kill -0 "$watcher" 2>/dev/null || fail "the first watcher ended"
signal_jobs "$watcher"
wait "$watcher"

# Neither data-control nor an X display: watch fails, naming both.
env -u DISPLAY timeout 20 "$CLI" --dir "$store" watch 2>"$work/none.err"
status=$?
[[ $status -eq 1 ]] || fail "without DISPLAY: exit $status, not 1"
said "no data-control protocol" "$work/none.err" && said "DISPLAY" "$work/none.err" ||
  fail "without DISPLAY the message does not say what would work: $(cat "$work/none.err")"

((failures == 0))
