#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch --max-age` on a real display, a private Xvfb (copies by
# xclip) or a headless sway (copies by wl-copy): clips of chosen ages (their
# capture times in the index set in the past) erased when the watcher
# starts and at a copy it records, pins kept; an idle watcher erasing a
# clip when it comes due, without any copy, be it its own clip or one that
# another program stored, and never waking otherwise (the times it was
# scheduled, from /proc/PID/status, do not change while it sits idle with
# nothing due soon, or without --max-age); on Wayland, the same erasure by
# the store that wl-paste --watch runs.
# Exits 77 (skipped) with the reason when the display server cannot start.
# Usage: test_watch_expiry.sh x11|wayland PATH_TO_CLIPSTORE
set -u
display=$1
CLI=$(realpath "$2")
here=$(dirname "${BASH_SOURCE[0]}")
source "$here/../../support/test_preamble.sh"
reap_jobs=1
AGE_CLIPS=$(realpath "$here/../../support/age_clips.py")
store=$work/store

if [[ $display == x11 ]]; then
  xvfb_pid=
  start_xvfb
  on_display=(env)
  mkdir -m 700 "$store"
  copy() { # text
    printf '%s' "$1" | xclip -selection clipboard -i >/dev/null 2>&1
  }
else
  sway_pid=
  start_sway
  on_display=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")
  mkdir -m 700 "$store"
  chown "$sway_user:" "$store"
  if ! "${on_display[@]}" test -r "$AGE_CLIPS"; then
    mkdir -m 755 -p "$work/sway-bin"
    cp "$AGE_CLIPS" "$work/sway-bin/" || skip "cannot copy age_clips.py for $sway_user"
    AGE_CLIPS=$work/sway-bin/age_clips.py
  fi
  copy() { # text
    printf '%s' "$1" | "${on_display[@]}" wl-copy 2>>"$work/wl-copy.log"
  }
fi
# The store's files are its user's: they are changed as that user.
cs() { "${on_display[@]}" "$CLI" --dir "$store" "$@"; }
age_clips() {
  "${on_display[@]}" python3 "$AGE_CLIPS" "$store" "$@" || fail "cannot age clips $*"
}
ids() { cs list 2>/dev/null | cut -f1 | sort -n | tr '\n' ' ' | sed 's/ $//'; }
ids_are() { [[ $(ids) == "$1" ]]; }
none_listed() { # id...
  local listed=" $(ids) " id
  for id in "$@"; do [[ $listed != *" $id "* ]] || return 1; done
}
newest_text_is() { [[ $(cs get "$(cs list --limit 1 2>/dev/null)" 2>/dev/null) == "$1" ]]; }
# The capture time of the clip id in the index.
clip_time() { # id
  python3 -c 'import json, sys
for c in json.load(open(sys.argv[1]))["clips"]:
    if c["id"] == int(sys.argv[2]): print(c["ts"])' "$store/clips.json" "$1"
}
# How many times the process has been scheduled, voluntarily or not: an
# idle process blocked in poll adds nothing.
times_scheduled() { # pid
  awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n }' \
    "/proc/$1/status"
}
# True when the watcher is not scheduled once in the next three seconds,
# after a second for what it was doing to end.
stays_asleep() { # what
  sleep 1
  local before after
  before=$(times_scheduled "$watcher_pid")
  sleep 3
  after=$(times_scheduled "$watcher_pid")
  ((after == before)) || fail "$1: the idle watcher woke $((after - before)) times in 3 s"
}

watcher_pid=
start_watcher() { # watch option...
  "${on_display[@]}" "$CLI" --dir "$store" watch "$@" 2>>"$work/watch.err" &
  watcher_pid=$!
  pids+=("$watcher_pid")
}
stop_watcher() {
  signal_jobs -TERM "$watcher_pid"
  wait "$watcher_pid"
  local status=$?
  ((status == 0)) || fail "SIGTERM: watch exited $status"
}
# Copies the text and waits until it is the newest clip.
copied() { # text
  copy "$1"
  waits_for newest_text_is "$1" || fail "the copy '$1' was not recorded"
}

# ---- At the start: the clips of that age go, a pin stays ----
current="at the start"
for text in 'old' 'old and pinned' 'young'; do
  printf '%s' "$text" | cs store
done
cs pin 2
age_clips 1=7200 2=7200 3=600
start_watcher --max-age 1h
waits_for ids_are "2 3" || fail "left clips [$(ids)], expected [2 3]"
copied 'first copy'

# ---- At a copy: a clip of that age goes before the copy is stored ----
# The clip is made old in place, where no save of the store tells the
# watcher of it: by the watcher's last look at the store it is not due,
# so it is the copy, which loads the store again, that erases it.
current="at a copy"
age_clips --in-place 3=3601
copied 'second copy'
ids_are "2 4 5" || fail "left clips [$(ids)] once the copy was stored, expected [2 4 5]"

# ---- Nothing due for an hour: the idle watcher sleeps ----
current="max-age set, nothing due for a long time"
stays_asleep "$current"
stop_watcher

# ---- Without --max-age the idle watcher sleeps too, and erases nothing ----
current="no max-age"
age_clips 4=$((400 * 86400))
start_watcher
copied 'third copy'
stays_asleep "$current"
ids_are "2 4 5 6" || fail "without --max-age clips went: [$(ids)]"
stop_watcher

# ---- A clip coming due wakes the idle watcher, which erases it ----
current="a clip comes due"
start_watcher --max-age 3s
# On X the watcher records what the clipboard holds as it starts: a new
# clip, since the old one of the same text went first.
waits_for none_listed 4 5 6 || fail "at the start with 3s: left clips [$(ids)]"
copied 'due in 3 s'
id=$(cs list --limit 1 | cut -f1)
captured=$(clip_time "$id")
waits_for ids_are "2" || fail "the clip was not erased when it came due: [$(ids)]"
gone_at=$(date +%s)
((gone_at >= captured + 3)) ||
  fail "erased at $gone_at, before it was 3 s old (captured at $captured)"
((gone_at <= captured + 8)) ||
  fail "erased at $gone_at, long after it came due (captured at $captured)"
# Only the pin is left: nothing will come due, and the watcher sleeps.
current="only a pin left"
stays_asleep "$current"
[[ $(cs get 2) == 'old and pinned' ]] || fail "the pinned clip changed"

# A clip that another program stores comes due for the idle watcher too.
current="a clip stored by hand comes due"
printf 'typed by hand' | cs store
id=$(cs list --limit 1 | cut -f1)
captured=$(clip_time "$id")
waits_for ids_are "2" || fail "the clip stored by hand was not erased: [$(ids)]"
gone_at=$(date +%s)
((gone_at >= captured + 3)) ||
  fail "erased at $gone_at, before it was 3 s old (captured at $captured)"
stop_watcher

# On Wayland a store that wl-paste --watch runs for each copy erases the
# clips of that age as the watcher does.
if [[ $display == wayland ]]; then
  current="wl-paste --watch clipstore store --max-age"
  printf 'old, stored by hand' | cs store
  old=$(cs list --limit 1 | cut -f1)
  age_clips "$old=7200"
  "${on_display[@]}" wl-paste --watch "$CLI" --dir "$store" store --max-age 1h \
    2>>"$work/wl-paste.err" &
  pids+=($!)
  copied 'through wl-paste'
  none_listed "$old" || fail "the old clip is left: [$(ids)]"
  [[ $(cs get 2) == 'old and pinned' ]] || fail "the pinned clip went"
fi

[[ ! -s $work/watch.err ]] || fail "the watcher said: $(cat "$work/watch.err")"
((failures == 0)) && echo "watch --max-age on $display: all passed"
((failures == 0))
