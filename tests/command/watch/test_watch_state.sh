#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The state of recording without a display: pause (until resumed or for a
# while), resume, status, an explicit store while paused; then, on a
# private Xvfb server, one X11 watcher per display and store.
# Exits 77 (skipped) after the first part when Xvfb cannot start.
# Usage: test_watch_state.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1
store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }
status_says() { cs status 2>&1 | grep -qx "$1"; }

# Usage errors change nothing, not even a missing store directory.
for args in "pause --for 10" "pause --for 0s" "pause --for 5x" "pause --for=" \
  "pause --for 1h30" "pause --for m" "pause --for 99999999999d" \
  "pause extra" "resume --for 1m" "status --for 1m" "status extra" \
  "store --for 1m" "pause --no-keep" "list --no-keep"; do
  read -ra words <<<"$args"
  cs "${words[@]}" >/dev/null 2>"$work/usage.err"
  status=$?
  [[ $status -eq 2 ]] || fail "'$args': exit $status, expected 2"
  [[ -e $store ]] && fail "'$args' created the store"
done

status_says "recording: on" || fail "a new store is not recording: $(cs status)"
status_says "watcher: not running" || fail "status names a watcher: $(cs status)"

# --for: the pause ends at now + DURATION. The command's clock in whole
# seconds (time(2), the kernel's coarse clock) may still read the second
# before the one date(1) has just read, so "now" starts a second early.
for case in 30s:30 10m:600 1h:3600 2d:172800 1w:604800 2w3d:1468800 1h30m:5400 1m1s:61; do
  duration=${case%%:*} seconds=${case#*:}
  before=$(($(date +%s) - 1))
  cs pause --for "$duration" || fail "pause --for $duration failed"
  after=$(date +%s)
  until=$(cat "$store/paused")
  ((until >= before + seconds && until <= after + seconds)) ||
    fail "pause --for $duration: resumes at $until, expected $((before + seconds))"
  expected=$(date -d "@$until" '+%Y-%m-%d %H:%M:%S %Z')
  status_says "recording: paused until $expected" ||
    fail "pause --for $duration: status was $(cs status)"
done

# Without --for the pause lasts until resume; resume twice is fine.
cs pause || fail "pause failed"
status_says "recording: paused until resumed" || fail "pause: status was $(cs status)"
printf 'typed by the user' | cs store || fail "explicit store while paused failed"
[[ $(cs list) == $'1\ttyped by the user' ]] ||
  fail "an explicit store while paused stored nothing: $(cs list)"
# A store that wl-paste --watch runs (CLIPBOARD_STATE set) is a watcher's.
printf 'from a watcher' | CLIPBOARD_STATE=nil cs store ||
  fail "a watcher's store while paused failed"
cs list | grep -q "from a watcher" && fail "a watcher's store recorded while paused"
cs resume || fail "resume failed"
cs resume || fail "a second resume failed"
status_says "recording: on" || fail "resume: status was $(cs status)"
printf 'from a watcher' | CLIPBOARD_STATE=nil cs store
cs list | grep -q "from a watcher" || fail "a watcher's store after resume stored nothing"

# A pause file that says nothing readable still pauses, until resumed,
# whatever it is; and so does a time further away than the longest pause
# (ten years), which no pause wrote. A watcher's copy is then not recorded.
printf '0\n' >"$work/forever"
printf '1\n' >"$work/past"
far=$(($(date +%s) + 20 * 365 * 24 * 3600))
for case in "garbage|printf garbage >'$store/paused'" \
  "empty file|: >'$store/paused'" \
  "negative time|echo -5 >'$store/paused'" \
  "largest time|echo 9223372036854775807 >'$store/paused'" \
  "time twenty years away|echo $far >'$store/paused'" \
  "link to a pause until resumed|ln -s '$work/forever' '$store/paused'" \
  "link to a pause that ended|ln -s '$work/past' '$store/paused'" \
  "dangling link|ln -s '$work/nothing' '$store/paused'" \
  "directory|mkdir '$store/paused'" \
  "named pipe|mkfifo '$store/paused'"; do
  IFS='|' read -r what make <<<"$case"
  eval "$make"
  status_says "recording: paused until resumed" ||
    fail "pause file, $what: status was $(cs status)"
  printf 'copied while paused: %s' "$what" | CLIPBOARD_STATE=nil cs store
  cs list | grep -qF "copied while paused: $what" &&
    fail "pause file, $what: a watcher's copy was recorded"
  rm -rf "$store/paused"
done
# resume removes a link, not what it leads to.
ln -s "$work/forever" "$store/paused"
cs resume || fail "resume of a pause file that is a link failed"
status_says "recording: on" || fail "resume of a link: status was $(cs status)"
[[ $(cat "$work/forever") == 0 ]] || fail "resume changed the file behind the link"

# pause writes its file anew and renames it into place, as the library
# writes its files: whatever lies at the temporary's name is replaced,
# never written through, and a pipe there does not stall it.
for case in "hard link|ln '$work/precious' '$store/paused.tmp'" \
  "symbolic link|ln -s '$work/precious' '$store/paused.tmp'" \
  "named pipe|mkfifo '$store/paused.tmp'"; do
  IFS='|' read -r what make <<<"$case"
  printf 'precious' >"$work/precious"
  eval "$make"
  timeout 20 "$CLI" --dir "$store" pause 2>"$work/pause.err" ||
    fail "pause over a temporary that is a $what: $(cat "$work/pause.err")"
  status_says "recording: paused until resumed" ||
    fail "pause over a temporary that is a $what: status was $(cs status)"
  [[ $(cat "$work/precious") == precious ]] || fail "pause wrote through a $what"
  [[ -e $store/paused.tmp ]] && fail "pause left its temporary behind ($what)"
  rm -f "$store/paused.tmp"
  cs resume
done

# A short pause ends by itself. It lasts 3 s, not 1 s: a pause of one
# second may already be over when the next command starts (the end is a
# whole second, and a slow start can cross it).
cs pause --for 3s || fail "pause --for 3s failed"
status_says "recording: on" && fail "pause --for 3s was not in force at once"
waits_for status_says "recording: on" || fail "pause --for 3s never ended"

# One X11 watcher per display and store.
start_xvfb
CLI_X11_WATCH=$(dirname "$CLI")/clipstore-x11-watch
[[ -x $CLI_X11_WATCH ]] || skip "no clipstore-x11-watch beside $CLI"
env -u WAYLAND_DISPLAY "$CLI" --dir "$store" watch 2>"$work/first.err" &
first=$!
pids+=("$first")
waits_for status_says "watcher: running on $DISPLAY (pid $first)" ||
  fail "status does not name the X11 watcher: $(cs status)"
# The watcher keeps its store from copy to copy, and at most one
# descriptor of the store directory with it, not one more each copy.
for i in $(seq 1 30); do
  printf 'copy %d' "$i" >"$work/copy"
  xclip -selection clipboard -i <"$work/copy" >/dev/null 2>&1
  waits_for newest_is "$work/copy" || fail "copy $i was not recorded"
done
held=0
for fd in /proc/"$first"/fd/*; do
  [[ $(readlink "$fd") == "$(realpath "$store")" ]] && held=$((held + 1))
done
((held <= 1)) || fail "after 30 copies the watcher holds $held descriptors of the store"
for display in "$DISPLAY" "$DISPLAY.0"; do
  env -u WAYLAND_DISPLAY DISPLAY="$display" timeout 20 "$CLI" --dir "$store" \
    watch 2>"$work/second.err"
  status=$?
  [[ $status -eq 0 ]] || fail "second watcher on $display: exit $status"
  grep -q "a watcher (pid $first) already records display $display" "$work/second.err" ||
    fail "second watcher on $display: message was '$(cat "$work/second.err")'"
done
kill -0 "$first" || fail "the first watcher ended"
# Another store on the same display is another watcher's business.
env -u WAYLAND_DISPLAY "$CLI" --dir "$work/other" watch 2>"$work/other.err" &
other=$!
pids+=("$other")
other_runs() { "$CLI" --dir "$work/other" status | grep -q "pid $other"; }
waits_for other_runs || fail "a watcher of another store did not start: $(cat "$work/other.err")"
signal_jobs "$first" "$other"
wait "$first" "$other"
waits_for status_says "watcher: not running" || fail "status after the end: $(cs status)"

# `status` looks at a watcher's lock by taking it shared for a moment; a
# watcher that starts in that moment still records (it once took the look
# for a running watcher and exited). The look is held here for 60 ms, by
# flock(1) on the same lock file, so the start surely falls inside it.
lock_file=$store/watcher-x11-$DISPLAY.lock
[[ -e $lock_file ]] || fail "no lock file $lock_file"
rm -f "$work/looking"
flock -s "$lock_file" sh -c ": >'$work/looking'; sleep 0.06" &
looker=$!
waits_for test -e "$work/looking" || fail "the look did not start"
env -u WAYLAND_DISPLAY "$CLI" --dir "$store" watch 2>"$work/looked.err" &
watcher=$!
pids+=("$watcher")
wait "$looker"
waits_for status_says "watcher: running on $DISPLAY (pid $watcher)" ||
  fail "a watcher started during a look: $(cat "$work/looked.err")"
signal_jobs "$watcher"
wait "$watcher"

((failures == 0)) || exit 1
echo "watch state test passed"
