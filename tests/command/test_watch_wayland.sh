#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a real Wayland compositor: a headless sway of its
# own, copies made with wl-copy and with the test's own copying program
# (several types at once), found stored byte for byte or not at all; the
# last copy offered again when its program goes away; the pause; one
# watcher per display and store.
# sway refuses to run as root: as root, the compositor and the watcher run
# as the system user clipstore-test (created when missing).
# Exits 77 (skipped) with the reason when sway cannot be started.
# Usage: test_watch_wayland.sh PATH_TO_CLIPSTORE PATH_TO_WL_SELECTION_SOURCE
set -u
CLI=$(realpath "$1")
SOURCE=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../support/test_preamble.sh"
reap_jobs=1
chmod 755 "$work"
sway_pid=

# Without any display it says so, and leaves the store alone.
env -u WAYLAND_DISPLAY -u DISPLAY "$CLI" --dir "$work/unused" watch \
  2>"$work/nodisplay.err"
status=$?
[[ $status -eq 1 ]] || fail "without a display: exit $status"
grep -q "no display to watch" "$work/nodisplay.err" ||
  fail "without a display: message was '$(cat "$work/nodisplay.err")'"
[[ -e $work/unused ]] && fail "without a display: the store was created"

start_sway
# The copying program runs as the compositor's user too.
if ! "${run_as[@]}" test -x "$SOURCE"; then
  mkdir -m 755 -p "$work/sway-bin"
  cp "$SOURCE" "$work/sway-bin/" || skip "cannot copy $SOURCE for $sway_user"
  SOURCE=$work/sway-bin/$(basename "$SOURCE")
fi
mkdir -m 700 "$work/store"
chown "$sway_user:" "$work/store"
on_wayland=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")

store=$work/store
cs() { "${on_wayland[@]}" "$CLI" --dir "$store" "$@"; }
second_newest_is() { # file
  cs get "$(cs list --skip 1 --limit 1 2>/dev/null)" 2>/dev/null |
    cmp -s - "$1"
}
clip_count() { cs list 2>/dev/null | wc -l; }
pastes() { # file [wl-paste option...]: the clipboard holds the file's bytes
  local file=$1
  shift
  "${on_wayland[@]}" timeout 5 wl-paste --no-newline "$@" 2>/dev/null |
    cmp -s - "$file"
}
clipboard_empty() {
  "${on_wayland[@]}" timeout 5 wl-paste 2>&1 | grep -q "No selection"
}
copy() { # file [wl-copy option...]
  local file=$1
  shift
  "${on_wayland[@]}" wl-copy "$@" <"$file" 2>>"$work/wl-copy.log"
}
watcher_pid=
start_watcher() { # watch option...
  "${on_wayland[@]}" "$CLI" --dir "$store" watch "$@" 2>>"$work/watch.err" &
  watcher_pid=$!
  pids+=("$watcher_pid")
  # Ready once a copy made after its start is stored.
  printf 'watcher started %s' "$RANDOM$RANDOM" >"$work/started"
  copy "$work/started"
  waits_for newest_is "$work/started" || fail "watch $* did not start"
}
stop_watcher() {
  signal_jobs -TERM "$watcher_pid"
  wait "$watcher_pid"
  local status=$?
  [[ $status -eq 0 ]] || fail "SIGTERM: watch exited $status"
}

start_watcher --primary

# Copies of wl-copy: a text, an image, PRIMARY.
printf 'copied on Wayland: naïve café\r\nwith a second line\n' >"$work/text"
python3 -c 'import sys; sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40)' \
  >"$work/image.png"
copy "$work/text"
waits_for newest_is "$work/text" || fail "the wl-copy text was not stored"
copy "$work/image.png" --type image/png
waits_for newest_is "$work/image.png" || fail "the wl-copy image was not stored"
printf 'selected with the mouse' >"$work/primary"
copy "$work/primary" --primary
waits_for newest_is "$work/primary" || fail "the PRIMARY text was not stored"

# What is recorded of an offer with several types. Each case is copied by
# the test's own program; once the watcher has asked for what it takes
# from the offer (or, for an offer it takes nothing from, a second later),
# a marker copy follows, and the clip before the marker is the case's
# content, or the previous marker when nothing was recorded.
printf 'hunter2' >"$work/password"
printf 'secret' >"$work/hint-secret"
printf 'secret\n\0' >"$work/hint-secret-ended"
printf 'public' >"$work/hint-public"
printf '<b>bold</b>' >"$work/html"
printf 'bad \xff\xfe utf-8' >"$work/invalid"
printf 'good utf-8 ünïcode' >"$work/valid"
printf 'caf\xe9 cr\xe8me' >"$work/latin1"
printf 'café crème' >"$work/latin1-as-utf8"
printf 'not a PNG at all' >"$work/fake-png"
printf '  \n\t ' >"$work/blank"
printf 'a text beside an image' >"$work/beside"
# name | the types and files offered | what the watcher asks for last | what is stored
cases=(
  "secret hint|text/plain password x-kde-passwordManagerHint hint-secret|x-kde-passwordManagerHint|"
  "secret hint ended by a line break|x-kde-passwordManagerHint hint-secret-ended text/plain;charset=utf-8 password|x-kde-passwordManagerHint|"
  "other hint|text/plain password x-kde-passwordManagerHint hint-public|text/plain|password"
  "html only|text/html html||"
  "invalid UTF8_STRING, valid text/plain|UTF8_STRING invalid text/plain valid|text/plain|valid"
  "STRING only, as Latin-1|STRING latin1 text/html html|STRING|latin1-as-utf8"
  "TEXT after an invalid STRING-less offer|text/plain invalid TEXT valid|TEXT|valid"
  "image/png that is no PNG|image/png fake-png|image/png|"
  "text preferred to an image|image/png image.png text/plain;charset=utf-8 beside|text/plain;charset=utf-8|beside"
  "image/png alone|image/png image.png|image/png|image.png"
  "blank text|text/plain blank|text/plain|"
)
marker=0
printf 'marker %d' "$marker" >"$work/marker-$marker"
copy "$work/marker-$marker"
waits_for newest_is "$work/marker-$marker" || fail "the first marker was not stored"
asked_for() { grep -qxF "send $1" "$work/source.err"; }
for case in "${cases[@]}"; do
  IFS='|' read -r name offer asked stored <<<"$case"
  read -ra words <<<"$offer"
  args=()
  for ((i = 0; i < ${#words[@]}; i += 2)); do
    args+=("${words[i]}" "$work/${words[i + 1]}")
  done
  : >"$work/source.err"
  "${on_wayland[@]}" "$SOURCE" "${args[@]}" >"$work/source.out" \
    2>"$work/source.err" &
  source_pid=$!
  pids+=("$source_pid")
  waits_for grep -qx ready "$work/source.out" || fail "$name: the source did not start"
  if [[ -n $asked ]]; then
    waits_for asked_for "$asked" ||
      fail "$name: the watcher never asked for $asked ($(tr '\n' ' ' <"$work/source.err"))"
  else
    sleep 1
    [[ -s $work/source.err ]] &&
      fail "$name: the watcher asked for $(tr '\n' ' ' <"$work/source.err")"
  fi
  previous=$marker
  marker=$((marker + 1))
  printf 'marker %d' "$marker" >"$work/marker-$marker"
  copy "$work/marker-$marker"
  waits_for newest_is "$work/marker-$marker" || fail "$name: marker not stored"
  expected=$work/${stored:-marker-$previous}
  second_newest_is "$expected" ||
    fail "$name: stored '$(cs list --skip 1 --limit 1)', expected $(basename "$expected")"
  wait "$source_pid" # it ends once the marker takes the clipboard
done

# The copy outlives its program: wl-copy --foreground killed, its text is
# on the clipboard again, served by the watcher and not recorded again.
keep_case() { # file [wl-copy option...]
  local file=$1
  shift
  "${on_wayland[@]}" wl-copy --foreground "$@" <"$file" 2>>"$work/wl-copy.log" &
  local copier=$!
  waits_for newest_is "$file" || fail "keep $(basename "$file"): not stored"
  local count
  count=$(clip_count)
  signal_jobs "$copier"
  wait "$copier" 2>/dev/null
  waits_for pastes "$file" "$@" ||
    fail "keep $(basename "$file"): the clipboard does not hold it after its program ended"
  [[ $(clip_count) -eq $count ]] ||
    fail "keep $(basename "$file"): serving it was recorded as a copy"
  newest_is "$file" || fail "keep $(basename "$file"): not the newest clip any more"
}
printf 'kept after its program ended' >"$work/kept-text"
keep_case "$work/kept-text"
keep_case "$work/image.png" --type image/png
# A requestor that stops reading holds up neither other requestors nor
# the recording of the next copy.
python3 -c 'import sys; sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 8192)' \
  >"$work/big.png"
keep_case "$work/big.png" --type image/png
# (It ends by itself: when sleep does, wl-paste and the watcher's writer
# find the pipe closed.)
"${on_wayland[@]}" sh -c 'wl-paste --type image/png | sleep 15' 2>/dev/null &
sleep 1 # it asks first
pastes "$work/big.png" --type image/png ||
  fail "a stalled requestor held up another"
# PRIMARY is recorded but never taken over.
printf 'primary of a program that ends' >"$work/primary-gone"
"${on_wayland[@]}" wl-copy --primary --foreground <"$work/primary-gone" \
  2>>"$work/wl-copy.log" &
copier=$!
waits_for newest_is "$work/primary-gone" || fail "the PRIMARY copy was not stored"
signal_jobs "$copier"
wait "$copier" 2>/dev/null
primary_empty() {
  "${on_wayland[@]}" timeout 5 wl-paste --primary 2>&1 | grep -q "No selection"
}
waits_for primary_empty || fail "PRIMARY was not emptied"
sleep 1 # time for a wrongly kept PRIMARY to show up
primary_empty || fail "PRIMARY was taken over"
# Another client's copy takes the clipboard from the watcher.
printf 'a newer copy' >"$work/newer"
copy "$work/newer"
waits_for pastes "$work/newer" || fail "a newer copy did not replace the kept one"
waits_for newest_is "$work/newer" || fail "the newer copy was not stored"
# A kept clip deleted since is handed out no more: the clipboard empties.
printf 'kept, then deleted' >"$work/deleted"
keep_case "$work/deleted"
cs delete "$(cs list --limit 1)" || fail "delete of the kept clip failed"
waits_for clipboard_empty || fail "a deleted kept clip is still on the clipboard"

# Only the copy that went away is offered again: a secret, a copy made
# while paused, and a blank copy leave the clipboard empty, never holding
# an older clip.
not_kept() { # name, then the copying program's arguments
  local name=$1
  shift
  : >"$work/source.err"
  "${on_wayland[@]}" "$SOURCE" "$@" >"$work/source.out" 2>"$work/source.err" &
  local copier=$!
  waits_for grep -qx ready "$work/source.out" || fail "$name: the source did not start"
  waits_for grep -q '^send' "$work/source.err" || fail "$name: nothing was asked for"
  signal_jobs "$copier"
  wait "$copier" 2>/dev/null
  waits_for clipboard_empty || fail "$name: the clipboard was not emptied"
  sleep 1 # time for a wrongly kept clip to show up
  clipboard_empty || fail "$name: the clipboard holds '$("${on_wayland[@]}" wl-paste)'"
}
printf 'sw0rdfish' >"$work/kept-out"
not_kept "a secret" text/plain "$work/kept-out" \
  x-kde-passwordManagerHint "$work/hint-secret"
not_kept "a blank copy" text/plain "$work/blank"
cs pause || fail "pause failed"
not_kept "a copy while paused" text/plain "$work/kept-out"
cs resume || fail "resume failed"
cs list | grep -q sw0rdfish && fail "a secret or paused copy was stored"

# The status names the running watcher; a second watcher of the same
# display and store exits at once, with status 0 and a message.
cs status >"$work/status" || fail "status failed"
grep -qx "recording: on" "$work/status" || fail "status: $(cat "$work/status")"
grep -qx "watcher: running on $socket (pid $watcher_pid)" "$work/status" ||
  fail "status does not name the watcher: $(cat "$work/status")"
"${on_wayland[@]}" timeout 20 "$CLI" --dir "$store" watch 2>"$work/second.err"
status=$?
[[ $status -eq 0 ]] || fail "second watcher: exit $status"
grep -q "already records display $socket" "$work/second.err" ||
  fail "second watcher: message was '$(cat "$work/second.err")'"

# A pause holds across a restart of the watcher; an explicit store still
# stores; resume records again.
cs pause || fail "pause failed"
stop_watcher
"${on_wayland[@]}" "$CLI" --dir "$store" watch 2>>"$work/watch.err" &
watcher_pid=$!
pids+=("$watcher_pid")
status_has_watcher() { cs status | grep -qx "watcher: running on $socket (pid $watcher_pid)"; }
waits_for status_has_watcher || fail "the restarted watcher is not running"
printf 'copied while paused' >"$work/paused-copy"
: >"$work/source.err"
"${on_wayland[@]}" "$SOURCE" text/plain "$work/paused-copy" >"$work/source.out" \
  2>"$work/source.err" &
source_pid=$!
pids+=("$source_pid")
waits_for asked_for text/plain || fail "paused: the watcher never looked at the copy"
printf 'stored by hand while paused' >"$work/by-hand"
cs store <"$work/by-hand" || fail "an explicit store while paused failed"
newest_is "$work/by-hand" || fail "an explicit store while paused stored nothing"
cs list | grep -q "copied while paused" && fail "a copy was recorded while paused"
cs resume || fail "resume failed"
printf 'copied after resume' >"$work/resumed"
copy "$work/resumed"
waits_for newest_is "$work/resumed" || fail "nothing recorded after resume"
wait "$source_pid"

# A pause --for ends by itself: the first copy after it is recorded.
cs pause --for 3s || fail "pause --for 3s failed"
printf 'copied during a short pause' >"$work/short-pause"
: >"$work/source.err"
"${on_wayland[@]}" "$SOURCE" text/plain "$work/short-pause" >"$work/source.out" \
  2>"$work/source.err" &
source_pid=$!
pids+=("$source_pid")
waits_for asked_for text/plain || fail "short pause: the watcher never looked at the copy"
recording_on() { cs status | grep -qx "recording: on"; }
waits_for recording_on || fail "pause --for 3s never ended"
cs list | grep -q "copied during a short pause" &&
  fail "a copy during pause --for was recorded"
printf 'copied after a short pause' >"$work/after-pause"
copy "$work/after-pause"
waits_for newest_is "$work/after-pause" || fail "nothing recorded after pause --for ended"
wait "$source_pid"

# --no-keep: the clipboard stays empty when the program that copied ends.
stop_watcher
start_watcher --no-keep
printf 'not kept with --no-keep' >"$work/no-keep"
"${on_wayland[@]}" wl-copy --foreground <"$work/no-keep" 2>>"$work/wl-copy.log" &
copier=$!
waits_for newest_is "$work/no-keep" || fail "--no-keep: the copy was not stored"
signal_jobs "$copier"
wait "$copier" 2>/dev/null
waits_for clipboard_empty || fail "--no-keep: the clipboard was not emptied"
sleep 1
clipboard_empty || fail "--no-keep: the copy was offered again"

# A watcher killed outright leaves its lock to the next one.
exec 3>&2 2>/dev/null # not bash's own word on the killed job
signal_jobs -KILL "$watcher_pid"
wait "$watcher_pid"
exec 2>&3 3>&-
start_watcher
stop_watcher
# The one message expected: the deleted clip, asked for once more.
grep -qx "clipstore: clip id [0-9]* not found" "$work/watch.err" ||
  fail "no message about the deleted kept clip"
grep -vx "clipstore: clip id [0-9]* not found" "$work/watch.err" >"$work/other.err"
[[ -s $work/other.err ]] && fail "unexpected messages: $(cat "$work/other.err")"

((failures == 0)) || exit 1
echo "Wayland watcher test passed (sway as $sway_user, $socket)"
