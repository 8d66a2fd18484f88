#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clipstore-klipper on a session bus of the test's own, called as pass
# calls it (qdbus, else dbus-send): a clear of the history that erases answers success and
# the clip is gone; one that cannot reach its store answers with an error,
# so the caller is not told the password is gone.
# Exits 77 (skipped) when dbus-daemon, or both qdbus and dbus-send, are
# missing.
# Usage: test_klipper_helper.sh PATH_TO_CLIPSTORE PATH_TO_CLIPSTORE_KLIPPER
set -u
CLI=$(realpath "$1")
HELPER=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
caller=$(command -v qdbus || command -v dbus-send) ||
  skip "neither qdbus nor dbus-send is installed"

dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>"$work/bus.err" &
pids+=($!)
waits_for test -s "$work/bus" ||
  skip "dbus-daemon cannot start: $(cat "$work/bus.err")"
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")

# Calls the method of the helper's object; fails on an error answer.
call() { # interface.method
  case $(basename "$caller") in
  qdbus*) "$caller" org.kde.klipper /klipper "$1" ;;
  *) "$caller" --session --print-reply --dest=org.kde.klipper /klipper "$1" ;;
  esac >"$work/call.out" 2>&1
}
clear_history() {
  call org.kde.klipper.klipper.clearClipboardHistory
}
answering() {
  call org.freedesktop.DBus.Peer.Ping
}
# Starts the helper for the store as a watcher does (this shell is its
# watcher) and waits for its name on the bus.
start_helper() { # dir
  "$HELPER" "$1" "$$" 2>"$work/helper.err" &
  helper_pid=$!
  pids+=("$helper_pid")
  waits_for answering || fail "the helper does not answer: $(cat "$work/helper.err")"
}
stop_helper() {
  kill "$helper_pid" 2>/dev/null
  wait "$helper_pid" 2>/dev/null
  waits_for eval '! answering' || fail "the helper's name stayed on the bus"
}

current="a clear that erases answers success"
store=$work/store
printf 'a password' | "$CLI" --dir "$store" store || fail "store failed"
start_helper "$store"
clear_history || fail "the clear was answered with an error: $(cat "$work/call.out")"
[[ -z $("$CLI" --dir "$store" list) ]] || fail "the clip stayed after the clear"
stop_helper

current="a clear that cannot erase answers with an error"
: >"$work/not-a-directory"
start_helper "$work/not-a-directory"
if clear_history; then
  fail "the failed clear was answered as done"
fi
[[ -s $work/helper.err ]] || fail "the helper said nothing of the failure"
stop_helper

((failures == 0)) || exit 1
echo "PASS"
