#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a real Wayland compositor: a headless sway of its
# own, copies made with wl-copy and with the test's own copying program
# (several types at once, handed over slowly, or cut by the program's
# death), found stored byte for byte or not at all; the last copy offered
# again when its program goes away, and no more once deleted or wiped; a
# flood of paste requests; the pause; one watcher per display and store.
# sway refuses to run as root: as root, the compositor and the watcher run
# as the system user clipstore-test (created when missing).
# Exits 77 (skipped) with the reason when sway cannot be started.
# Usage: test_watch_wayland.sh PATH_TO_CLIPSTORE PATH_TO_WL_SELECTION_SOURCE
#                              PATH_TO_WL_PASTE_FLOOD
set -u
CLI=$(realpath "$1")
SOURCE=$(realpath "$2")
FLOOD=$(realpath "$3")
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/test_preamble.sh"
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
# The test's own Wayland programs run as the compositor's user too.
if ! "${run_as[@]}" test -x "$SOURCE" || ! "${run_as[@]}" test -x "$FLOOD"; then
  mkdir -m 755 -p "$work/sway-bin"
  cp "$SOURCE" "$FLOOD" "$work/sway-bin/" ||
    skip "cannot copy $SOURCE and $FLOOD for $sway_user"
  SOURCE=$work/sway-bin/$(basename "$SOURCE")
  FLOOD=$work/sway-bin/$(basename "$FLOOD")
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
# Whether the selection holds nothing: wl-paste then lists no type and
# fails (its message differs between versions).
selection_empty() { # [wl-paste option...]
  local types status
  types=$("${on_wayland[@]}" timeout 5 wl-paste --list-types "$@" 2>/dev/null)
  status=$?
  ((status != 0 && status != 124)) && [[ -z $types ]]
}
clipboard_empty() {
  selection_empty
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

# A PRIMARY selection that grows is one clip: each step is recorded, then
# replaced by the next step that extends it (at its end, then at its
# start) in that step's one save of the index. CLIPBOARD copies are never
# merged, nor PRIMARY steps further apart than the growth window.
step() { # name text [wl-copy option...]: copied and stored
  printf '%s' "$2" >"$work/$1"
  copy "$work/$1" "${@:3}"
  waits_for newest_is "$work/$1" || fail "step $1 was not stored"
}
python3 "$(dirname "${BASH_SOURCE[0]}")/../index_saves.py" "$store" \
  >"$work/saves" &
pids+=($!)
waits_for said ready "$work/saves" || fail "cannot count the index's saves"
step grow1 'drag' --primary
step grow2 'drag further' --primary
step grow3 'then drag further' --primary
sleep 0.5 # time for a second save of the last step to show
saves=$(grep -c saved "$work/saves")
((saves == 3)) || fail "3 PRIMARY steps took $saves saves of the index"
for f in grow1 grow2; do
  [[ -z $(ids_holding "$work/$f") ]] ||
    fail "PRIMARY step $f was kept beside the grown selection"
done
[[ $(ids_holding "$work/grow3" | wc -l) -eq 1 ]] ||
  fail "the grown PRIMARY selection is not one clip"
step clip1 'clipboard text'
step clip2 'clipboard text, longer'
[[ -n $(ids_holding "$work/clip1") ]] ||
  fail "a CLIPBOARD copy was merged into the next one"
step slow1 'paused' --primary
sleep 2.5
step slow2 'paused, then extended' --primary
[[ -n $(ids_holding "$work/slow1") ]] ||
  fail "PRIMARY steps further apart than the growth window were merged"

# What is recorded of an offer with several types. Each case is copied by
# the test's own program; once the watcher has asked for what it takes
# from the offer (or, for an offer it takes nothing from, a second later),
# a marker copy follows, and the clip before the marker is the case's
# content, or the previous marker when nothing was recorded.
printf 'hunter2' >"$work/password"
printf 'secret' >"$work/hint-secret"
printf 'secret\n\0' >"$work/hint-secret-ended"
printf 'public' >"$work/hint-public"
: >"$work/empty"
printf '<b>bold</b>' >"$work/html"
printf 'bad \xff\xfe utf-8' >"$work/invalid"
printf 'good utf-8 ünïcode' >"$work/valid"
printf 'caf\xe9 cr\xe8me' >"$work/latin1"
printf 'café crème' >"$work/latin1-as-utf8"
printf 'not a PNG at all' >"$work/fake-png"
printf '  \n\t ' >"$work/blank"
printf 'a text beside an image' >"$work/beside"
printf 'offered with the type the watcher once marked its own with' >"$work/marked"
# name | the types and files offered | what the watcher asks for last | what is stored
cases=(
  "secret hint|text/plain password x-kde-passwordManagerHint hint-secret|x-kde-passwordManagerHint|"
  "secret hint ended by a line break|x-kde-passwordManagerHint hint-secret-ended text/plain;charset=utf-8 password|x-kde-passwordManagerHint|"
  "other hint|text/plain password x-kde-passwordManagerHint hint-public|text/plain|password"
  "empty hint|text/plain password x-kde-passwordManagerHint empty|x-kde-passwordManagerHint|"
  "html only|text/html html||"
  "invalid UTF8_STRING, valid text/plain|UTF8_STRING invalid text/plain valid|text/plain|valid"
  "STRING only, as Latin-1|STRING latin1 text/html html|STRING|latin1-as-utf8"
  "TEXT after an invalid STRING-less offer|text/plain invalid TEXT valid|TEXT|valid"
  "image/png that is no PNG|image/png fake-png|image/png|"
  "text preferred to an image|image/png image.png text/plain;charset=utf-8 beside|text/plain;charset=utf-8|beside"
  "image/png alone|image/png image.png|image/png|image.png"
  "blank text|text/plain blank|text/plain|"
  "a client offering the watcher's old marker type|application/x-clipstore-kept empty text/plain marked|text/plain|marked"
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

# A secret's bytes offered again without the hint once its program exits,
# as a keeper of the clipboard (GNOME's Mutter) does, are skipped too,
# until the clipboard has held something else for a few seconds.
printf 'hunter3, offered again by a keeper' >"$work/reoffered"
: >"$work/source.err"
"${on_wayland[@]}" "$SOURCE" text/plain "$work/reoffered" \
  x-kde-passwordManagerHint "$work/hint-secret" >"$work/source.out" \
  2>"$work/source.err" &
source_pid=$!
pids+=("$source_pid")
waits_for asked_for text/plain || fail "the watcher did not read the secret copy"
signal_jobs "$source_pid"
wait "$source_pid"
: >"$work/source.err"
"${on_wayland[@]}" "$SOURCE" text/plain "$work/reoffered" >"$work/source.out" \
  2>"$work/source.err" &
source_pid=$!
pids+=("$source_pid")
waits_for asked_for text/plain ||
  fail "the watcher did not read the secret offered again"
printf 'after the secret' >"$work/after-secret"
copy "$work/after-secret"
waits_for newest_is "$work/after-secret" || fail "the copy after the secret was not stored"
wait "$source_pid"
[[ -z $(ids_holding "$work/reoffered") ]] ||
  fail "a secret offered again without its hint was stored"
sleep 6
copy "$work/reoffered"
waits_for newest_is "$work/reoffered" ||
  fail "the secret was still skipped long after the clipboard held another copy"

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
  selection_empty --primary
}
waits_for primary_empty || fail "PRIMARY was not emptied"
sleep 1 # time for a wrongly kept PRIMARY to show up
primary_empty || fail "PRIMARY was taken over"
# Another client's copy takes the clipboard from the watcher.
printf 'a newer copy' >"$work/newer"
copy "$work/newer"
waits_for pastes "$work/newer" || fail "a newer copy did not replace the kept one"
waits_for newest_is "$work/newer" || fail "the newer copy was not stored"
# A copy is told from the watcher's own offer by the source the watcher
# made, not by a type any client can offer: one offering the type the
# watcher once marked its offers with is recorded, and it is what is kept
# when its program ends, not an older copy.
printf 'offered with the old marker type, then its program ended' >"$work/marked-kept"
"${on_wayland[@]}" "$SOURCE" application/x-clipstore-kept "$work/empty" \
  text/plain "$work/marked-kept" >"$work/source.out" 2>"$work/source.err" &
copier=$!
pids+=("$copier")
waits_for newest_is "$work/marked-kept" ||
  fail "a copy offering the old marker type was not recorded"
signal_jobs "$copier"
wait "$copier" 2>/dev/null
waits_for pastes "$work/marked-kept" ||
  fail "a copy offering the old marker type was not kept after its program ended"

# Deleting is an erasure: a kept clip that is deleted, or whose store is
# wiped, is handed out no more, nor is a clip that took its id after the
# wipe, and the clipboard empties; the same when it happens before the
# program that copied ends. Each case starts from a wiped store, so that
# the kept clip and a clip stored after the next wipe both get id 1.
# name | kept (erased once kept) or held (while its program runs) | what is done
erasures=(
  "deleted once kept|kept|delete"
  "wiped once kept|kept|wipe"
  "wiped once kept, then another clip stored|kept|wipe store"
  "deleted while its program runs|held|delete"
  "wiped while its program runs, then another clip stored|held|wipe store"
)
printf 'stored after the wipe' >"$work/after-wipe"
erase() { # name, then what is done
  local name=$1 action
  shift
  for action in "$@"; do
    case $action in
    delete) cs delete "$(cs list --limit 1 | cut -f1)" ;;
    wipe) cs wipe ;;
    store) cs store <"$work/after-wipe" ;;
    esac || fail "$name: $action failed"
  done
}
for erasure in "${erasures[@]}"; do
  IFS='|' read -r name when actions <<<"$erasure"
  read -ra steps <<<"$actions"
  cs wipe || fail "$name: the first wipe failed"
  printf 'kept, then %s' "$name" >"$work/erased"
  "${on_wayland[@]}" wl-copy --foreground <"$work/erased" 2>>"$work/wl-copy.log" &
  copier=$!
  waits_for newest_is "$work/erased" || fail "$name: not stored"
  [[ $when == held ]] && erase "$name" "${steps[@]}"
  signal_jobs "$copier"
  wait "$copier" 2>/dev/null
  if [[ $when == kept ]]; then
    waits_for pastes "$work/erased" || fail "$name: not kept"
    erase "$name" "${steps[@]}"
    # The next request already gets nothing.
    pastes "$work/erased" && fail "$name: the erased clip was handed out"
    pastes "$work/after-wipe" && fail "$name: the clip that took its id was handed out"
  fi
  waits_for clipboard_empty || fail "$name: the clipboard was not emptied"
  sleep 1 # time for a wrongly kept clip to show up
  clipboard_empty || fail "$name: the clipboard holds '$("${on_wayland[@]}" wl-paste)'"
done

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

# All the reads of a copy, its hint included, share one deadline, and a
# newer copy ends the reading of an older one: a program that hands over
# its copy a byte at a time holds up neither the next copy nor the
# watcher, and nothing of it is recorded. With a newer copy, that one is
# recorded without the older read running to its deadline; without one,
# the watcher lets go of the slow program at the deadline, and says so.
printf 'handed over one byte at a time, far too slowly' >"$work/trickled"
printf 'public, but one byte at a time' >"$work/hint-trickled"
# name | the types and files offered | what the watcher asks for last | newer copy?
trickles=(
  "a slow text, then a newer copy|text/plain trickled|text/plain|newer"
  "a slow hint, then a newer copy|x-kde-passwordManagerHint hint-trickled text/plain trickled|x-kde-passwordManagerHint|newer"
  "a slow text alone|text/plain trickled|text/plain|"
  "a slow hint alone|x-kde-passwordManagerHint hint-trickled text/plain trickled|x-kde-passwordManagerHint|"
)
timeouts() { grep -c "within 3 seconds" "$work/watch.err"; }
slow=0
for case in "${trickles[@]}"; do
  IFS='|' read -r name offer asked newer <<<"$case"
  read -ra words <<<"$offer"
  args=()
  for ((i = 0; i < ${#words[@]}; i += 2)); do
    args+=("${words[i]}" "$work/${words[i + 1]}")
  done
  before=$(timeouts)
  slow=$((slow + 1))
  # A log of its own: the trickling process of a case outlives it a while.
  log=$work/slow-$slow.err
  "${on_wayland[@]}" "$SOURCE" --trickle 0 500 "${args[@]}" >"$work/source.out" \
    2>"$log" &
  source_pid=$!
  pids+=("$source_pid")
  waits_for grep -qxF "send $asked" "$log" ||
    fail "$name: the watcher never asked for $asked"
  printf 'copied after slow copy %d' "$slow" >"$work/after-slow"
  if [[ -n $newer ]]; then
    copy "$work/after-slow"
    waits_for newest_is "$work/after-slow" || fail "$name: the newer copy was not recorded"
    [[ $(timeouts) -eq $before ]] ||
      fail "$name: the older copy was read until its deadline"
  else
    waits_for grep -q "^reader gone" "$log" ||
      fail "$name: the watcher still reads the slow copy after 10 seconds"
    [[ $(timeouts) -gt $before ]] || fail "$name: the watcher did not say it gave up"
    copy "$work/after-slow"
    waits_for newest_is "$work/after-slow" || fail "$name: the next copy was not recorded"
  fi
  cs list | grep -q "one byte at a time" && fail "$name: the slow copy was recorded"
  wait "$source_pid" # it ends once the next copy takes the clipboard
done

# A copy is recorded only when its program hands it over whole: one that
# dies mid-copy records nothing, and nothing is kept in its place.
python3 -c 'import sys; sys.stdout.write("".join("line %06d of a long copy\n" % i for i in range(36000)))' \
  >"$work/long"
for cut in 1 524288; do
  name="a program that dies after $cut bytes"
  newest=$(cs list --limit 1 | cut -f1)
  : >"$work/source.err"
  exec 3>&2 2>/dev/null # not bash's own word on the killed job
  "${on_wayland[@]}" "$SOURCE" --die-after "$cut" text/plain "$work/long" \
    >"$work/source.out" 2>"$work/source.err" &
  source_pid=$!
  wait "$source_pid"
  exec 2>&3 3>&-
  asked_for text/plain || fail "$name: the watcher never asked for the copy"
  waits_for clipboard_empty || fail "$name: the clipboard was not emptied"
  sleep 1 # time for a wrongly kept clip to show up
  clipboard_empty ||
    fail "$name: the clipboard holds $("${on_wayland[@]}" wl-paste | wc -c) bytes"
  [[ $(cs list --limit 1 | cut -f1) == "$newest" ]] ||
    fail "$name: the cut copy was recorded ($(cs get "$(cs list --limit 1 | cut -f1)" | wc -c) bytes)"
done
# A copy longer than the history keeps is recorded cut at 1 MiB, with a
# warning, also when what comes past the limit is slow.
python3 -c 'import sys; sys.stdout.write("".join("line %07d of a copy past the limit\n" % i for i in range(45000)))' \
  >"$work/huge"
head -c 1048576 "$work/huge" >"$work/huge-kept"
warnings() { grep -c "first MiB" "$work/watch.err"; }
for pace in "at once" "slowly past the limit"; do
  name="a copy past the limit handed over $pace"
  slowly=()
  [[ $pace == slowly* ]] && slowly=(--trickle 1048577 500)
  before=$(warnings)
  "${on_wayland[@]}" "$SOURCE" "${slowly[@]}" text/plain "$work/huge" \
    >"$work/source.out" 2>"$work/source.err" &
  source_pid=$!
  pids+=("$source_pid")
  waits_for newest_is "$work/huge-kept" || fail "$name: its first MiB was not recorded"
  [[ $(warnings) -gt $before ]] || fail "$name: no warning that it was cut"
  printf 'copied after %s' "$name" >"$work/after-huge"
  copy "$work/after-huge"
  waits_for newest_is "$work/after-huge" || fail "$name: the next copy was not recorded"
  wait "$source_pid"
done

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

# A program flooding the watcher with requests for the kept copy, each
# into a pipe it never reads: at most 16 are served at once and the rest
# refused (and the watcher says so), the watcher stays and records the
# next copy, and the helpers serving the kept copy die with the watcher,
# even one killed outright. The kept copy is larger than a pipe holds, so
# that each helper waits on its reader.
python3 -c 'import sys; sys.stdout.write("".join("line %06d of a kept copy\n" % i for i in range(36000)))' \
  >"$work/flooded"
"${on_wayland[@]}" wl-copy --foreground <"$work/flooded" 2>>"$work/wl-copy.log" &
copier=$!
waits_for newest_is "$work/flooded" || fail "flood: the copy was not stored"
signal_jobs "$copier"
wait "$copier" 2>/dev/null
waits_for pastes "$work/flooded" || fail "flood: the copy was not kept"
"${on_wayland[@]}" "$FLOOD" "text/plain;charset=utf-8" 3000 >"$work/flood.out" \
  2>"$work/flood.err" &
flood_pid=$!
pids+=("$flood_pid")
# It gives every request 30 seconds to be answered or refused. The
# watcher's helpers are noted meanwhile.
writers=
for ((tries = 0; tries < 800; ++tries)); do
  writers+=" $(pgrep -P "$watcher_pid")"
  grep -q '^asked' "$work/flood.out" || ! is_running_job "$flood_pid" && break
  sleep 0.05
done
writers=$(tr ' ' '\n' <<<"$writers" | sort -u)
read -r _ asked _ served _ refused <"$work/flood.out" ||
  fail "flood: the flooding program said $(cat "$work/flood.err")"
((${asked:-0} >= 100)) || fail "flood: only ${asked:-0} requests could be made"
((${served:-0} >= 1 && ${served:-0} <= 16)) ||
  fail "flood: ${served:-0} requests served at once"
((${served:-0} + ${refused:-0} == ${asked:-0})) ||
  fail "flood: of $asked requests $served served and $refused refused"
said "pastes of the kept copy are under way" "$work/watch.err" ||
  fail "flood: the watcher did not say it refused requests"
is_running_job "$watcher_pid" || fail "flood: the watcher died"
(($(pgrep -c -P "$watcher_pid") <= 16)) ||
  fail "flood: the watcher has $(pgrep -c -P "$watcher_pid") helpers"
printf 'copied after a flood' >"$work/after-flood"
copy "$work/after-flood"
waits_for newest_is "$work/after-flood" || fail "flood: the next copy was not recorded"
# A helper is a fork of the watcher: its command line names the store.
writers_gone() {
  local pid
  for pid in $writers; do
    [[ $(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) == [^Z] ]] &&
      tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$store" &&
      return 1
  done
  return 0
}
exec 3>&2 2>/dev/null # not bash's own word on the killed job
signal_jobs -KILL "$watcher_pid"
wait "$watcher_pid"
exec 2>&3 3>&-
waits_for writers_gone || fail "flood: helpers outlived the watcher killed outright"
signal_jobs "$flood_pid"
wait "$flood_pid" 2>/dev/null
start_watcher

# Between copies the watcher holds the start of the next index, written
# ahead in clips.json.tmp; a watcher that stops removes it.
[[ -f $store/clips.json.tmp ]] || fail "no index written ahead between copies"
stop_watcher
[[ ! -e $store/clips.json.tmp ]] || fail "the stopped watcher left clips.json.tmp"

# --no-keep: the clipboard stays empty when the program that copied ends.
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
# The messages expected: the deleted clips, asked for once more; the
# slow copies given up; the copies whose program died mid-copy; the texts
# cut at 1 MiB; the flood's refused requests.
expected=(
  "clipstore: clip id [0-9]* not found"
  "clipstore: the copying program did not hand over its copy (.*) within 3 seconds; the copy is skipped"
  "clipstore: the clipboard was emptied before its copy (text/plain) was handed over whole (its program ended?); the copy is skipped"
  "clipstore: warning: text longer than 1 MiB: only its first MiB was kept"
  "clipstore: 16 pastes of the kept copy are under way; more are refused until one ends"
)
grep -qx "${expected[0]}" "$work/watch.err" ||
  fail "no message about the deleted kept clip"
grep -vx "${expected[@]/#/-e}" "$work/watch.err" >"$work/other.err"
[[ -s $work/other.err ]] && fail "unexpected messages: $(cat "$work/other.err")"

((failures == 0)) || exit 1
echo "Wayland watcher test passed (sway as $sway_user, $socket)"
