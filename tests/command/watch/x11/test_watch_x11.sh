#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a real X server: a private Xvfb, copies made with
# xclip and with a selection owner of the tests' own (x_selection_owner),
# each found stored byte for byte with `clipstore get`.
# Exits 77 (skipped) with the reason when Xvfb or xclip cannot be used.
# Usage: test_watch_x11.sh PATH_TO_CLIPSTORE PATH_TO_X_SELECTION_OWNER
set -u
CLI=$(realpath "$1")
OWNER=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/test_preamble.sh"
reap_jobs=1
xvfb_pid=
start_xvfb

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }

copy() { # file [type] [selection]
  xclip -selection "${3:-clipboard}" -t "${2:-UTF8_STRING}" -i <"$1" \
    >/dev/null 2>&1
}
# A fresh text that ends the wait for whatever was copied before it.
marker=0
copy_marker() {
  marker=$((marker + 1))
  printf 'marker %d' "$marker" >"$work/marker"
  copy "$work/marker"
  waits_for newest_is "$work/marker" || fail "marker $marker was not stored"
}

"$CLI" --dir "$store" watch --primary 2>"$work/watch.err" &
watch_pid=$!
pids+=("$watch_pid")

# ---- Texts and an image, each found stored byte for byte ----
printf 'plain ASCII text' >"$work/ascii"
printf 'naïve café ✓ 日本語 🙂' >"$work/utf8"
printf 'line one\r\nline two\r\n' >"$work/crlf"
printf 'trailing newlines\n\n\n' >"$work/trailing"
printf 'caf\xe9 cr\xe8me' >"$work/latin1"
printf 'café crème' >"$work/latin1.utf8"
printf 'ends like a C string\0' >"$work/nul"
printf 'ends like a C string' >"$work/nul.kept"
python3 - "$work/image.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
rows = b"".join(b"\0" + bytes((x * 7 + y) & 255 for x in range(48 * 3)) for y in range(32))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 48, 32, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
# 2 MiB, far past xclip's single-request size: it goes through INCR, and
# the store keeps its first MiB.
head -c $((2 * 1024 * 1024)) /dev/urandom | base64 -w 100 |
  head -c $((2 * 1024 * 1024)) >"$work/big"
head -c $((1024 * 1024)) "$work/big" >"$work/big.kept"

# name, file, target, selection, what the store must hold
cases=(
  "ascii|ascii|UTF8_STRING|clipboard|ascii"
  "multi-byte|utf8|UTF8_STRING|clipboard|utf8"
  "CRLF|crlf|UTF8_STRING|clipboard|crlf"
  "trailing newlines|trailing|UTF8_STRING|clipboard|trailing"
  "text/plain;charset=utf-8|utf8|text/plain;charset=utf-8|clipboard|utf8"
  "Latin-1 STRING|latin1|STRING|clipboard|latin1.utf8"
  "text ending in a NUL|nul|UTF8_STRING|clipboard|nul.kept"
  "PNG image|image.png|image/png|clipboard|image.png"
  "2 MiB text through INCR|big|UTF8_STRING|clipboard|big.kept"
  "PRIMARY with --primary|ascii|UTF8_STRING|primary|ascii"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name file target selection expected <<<"$c"
  copy_marker
  copy "$work/$file" "$target" "$selection"
  waits_for newest_is "$work/$expected" || fail "$name: not stored byte for byte"
done
waits_for said "1 MiB" "$work/watch.err" ||
  fail "no warning for the text cut at 1 MiB"

# ---- Copies that must not be stored ----
printf 'hunter2 from a password manager' >"$work/secret"
printf 'just a hint-bearing copy' >"$work/public"
{ printf '\x89PNG\r\n\x1a\n'; head -c $((11 * 1024 * 1024)) /dev/zero; } \
  >"$work/huge.png"
printf '  \n\t \n' >"$work/blank"

copy_marker
"$OWNER" --hint secret "$(cat "$work/secret")" >"$work/owner.out" &
pids+=($!)
waits_for said "asked x-kde-passwordManagerHint" "$work/owner.out" ||
  fail "the watcher did not ask for the password-manager hint"
copy_marker
[[ -z $(ids_holding "$work/secret") ]] ||
  fail "a copy marked secret by its password-manager hint was stored"

# The hint only hides a copy when it says "secret".
"$OWNER" --hint public "$(cat "$work/public")" >"$work/owner2.out" &
pids+=($!)
waits_for newest_is "$work/public" || fail "a copy with a non-secret hint was not stored"

# A secret's bytes offered again without the hint once its owner exits,
# as a keeper of the clipboard (GNOME's Mutter) does, are skipped too,
# until the clipboard has held something else for a few seconds.
printf 'hunter3, offered again by a keeper' >"$work/reoffered"
"$OWNER" --hint secret "$(cat "$work/reoffered")" >"$work/hinted.out" &
hinted_pid=$!
pids+=("$hinted_pid")
waits_for said "asked UTF8_STRING" "$work/hinted.out" ||
  fail "the watcher did not read the secret copy"
signal_jobs "$hinted_pid"
wait "$hinted_pid" 2>/dev/null
"$OWNER" "$(cat "$work/reoffered")" >"$work/keeper.out" &
pids+=($!)
waits_for said "asked UTF8_STRING" "$work/keeper.out" ||
  fail "the watcher did not read the secret offered again"
copy_marker
[[ -z $(ids_holding "$work/reoffered") ]] ||
  fail "a secret offered again without its hint was stored"
sleep 6
copy "$work/reoffered"
waits_for newest_is "$work/reoffered" ||
  fail "the secret was still skipped long after the clipboard held another copy"

# An owner that refuses TARGETS is still asked for text.
printf 'from an owner without TARGETS' >"$work/no_targets"
"$OWNER" --no-targets "$(cat "$work/no_targets")" >/dev/null &
pids+=($!)
waits_for newest_is "$work/no_targets" || fail "an owner without TARGETS was not read"

copy "$work/huge.png" image/png
waits_for said "more than 10 MiB" "$work/watch.err" ||
  fail "an image over 10 MiB was not reported"
copy "$work/blank"
copy_marker
for f in huge.png blank; do
  [[ -z $(ids_holding "$work/$f") ]] || fail "$f was stored"
done

# ---- An owner that never answers stalls nothing ----
# A newer copy supersedes its pending conversion at once ...
"$OWNER" --silent >"$work/silent.out" &
pids+=($!)
waits_for said "asked TARGETS" "$work/silent.out" ||
  fail "the watcher did not ask the silent owner"
printf 'copied right after a silent owner' >"$work/after_silent"
copy "$work/after_silent"
waits_for newest_is "$work/after_silent" || fail "a silent owner stalled the next copy"
# ... and without one, the watcher gives up on it and goes on.
"$OWNER" --silent >"$work/silent2.out" &
pids+=($!)
waits_for said "did not answer" "$work/watch.err" ||
  fail "the watcher never gave up on a silent owner"
copy_marker

# ---- The newest clip is what the clipboard holds ----
# Answers that come late (the store's lock held by another call, an owner
# slower than the copies after it) belong to the requests they answer: once
# the copies stop, the newest clip is the last copy, whatever came late.
burst() { # name: 8 copies 0.1 s apart, the last one expected on top
  local i
  for i in 1 2 3 4 5 6 7 8; do
    printf '%s copy %d' "$1" "$i" >"$work/burst"
    copy "$work/burst"
    sleep 0.1
  done
}
copy_marker
flock "$store" sleep 3 &
lock_pid=$!
pids+=("$lock_pid")
burst "under the lock"
wait "$lock_pid"
waits_for newest_is "$work/burst" ||
  fail "lock held: the newest clip is '$(cs get "$(cs list --limit 1)")', not the last copy"
# A slow owner's answer arrives after three newer owners took the clipboard,
# the last of them slow too: it is no answer to that owner's request.
printf '<i>html from a slow owner</i>' >"$work/slow_html"
printf 'from the last owner, slow too' >"$work/slow_last"
copy_marker
"$OWNER" --delay 1000 --offer text/html "$work/slow_html" >/dev/null &
pids+=($!)
sleep 0.1
"$OWNER" "quick owner in between" >/dev/null &
pids+=($!)
sleep 0.1
"$OWNER" --silent >/dev/null &
pids+=($!)
sleep 0.1
"$OWNER" --delay 1500 "$(cat "$work/slow_last")" >/dev/null &
pids+=($!)
waits_for newest_is "$work/slow_last" ||
  fail "slow owners: the newest clip is '$(cs get "$(cs list --limit 1)")'"

# A burst of owners, most of them gone before the watcher asks them: many
# requests are never answered, and the last copy still ends on top.
copy_marker
burst_pids=()
for i in $(seq 1 150); do
  "$OWNER" "owner $i of a burst" >/dev/null 2>&1 &
  burst_pids+=($!)
done
pids+=("${burst_pids[@]}")
# Each owner exits once a newer one takes the clipboard: when one is left,
# the burst is over.
burst_settled() {
  local pid alive=0
  for pid in "${burst_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && alive=$((alive + 1))
  done
  ((alive <= 1))
}
waits_for burst_settled || fail "the burst of owners did not settle"
xclip -selection clipboard -o >"$work/burst_last" 2>/dev/null
grep -q 'of a burst' "$work/burst_last" ||
  fail "after the burst the clipboard holds '$(cat "$work/burst_last")'"
waits_for newest_is "$work/burst_last" ||
  fail "burst of owners: the newest clip is '$(cs get "$(cs list --limit 1)")', the clipboard holds '$(cat "$work/burst_last")'"

# ---- Which offer is taken ----
printf 'not UTF-8: \xff\xfe caf\xe9' >"$work/bad_utf8"
printf 'Latin-1 fallback: caf\xe9' >"$work/fallback.latin1"
printf 'Latin-1 fallback: café' >"$work/fallback.latin1.utf8"
printf 'fallback to text/plain;charset=utf-8 ✓' >"$work/fallback.plain_utf8"
printf 'only text/plain ✓' >"$work/only_plain"
printf 'only TEXT' >"$work/only_text"
printf 'PNG in name only' >"$work/fake_png"
printf '<b>only text/html</b>' >"$work/only_html"
# name, owner's offers, what the store must hold ("-": nothing, once the
# owner was asked for the last target named)
offer_cases=(
  "invalid UTF8_STRING, then STRING|UTF8_STRING bad_utf8 STRING fallback.latin1|fallback.latin1.utf8"
  "invalid UTF8_STRING, then text/plain;charset=utf-8|UTF8_STRING bad_utf8 text/plain;charset=utf-8 fallback.plain_utf8|fallback.plain_utf8"
  "text/plain only|text/plain only_plain|only_plain"
  "TEXT only|TEXT only_text|only_text"
  "image/png that is not a PNG|image/png fake_png|-|image/png"
  "text/html only|text/html only_html|-|TARGETS"
  "no text target valid UTF-8|UTF8_STRING bad_utf8 text/plain bad_utf8|-|text/plain"
)
for c in "${offer_cases[@]}"; do
  IFS='|' read -r name offers expected last_asked <<<"$c"
  read -r -a words <<<"$offers"
  args=()
  for ((k = 0; k < ${#words[@]}; k += 2)); do
    args+=(--offer "${words[k]}" "$work/${words[k + 1]}")
  done
  copy_marker
  rm -f "$work/offer.out" # what the previous owner was asked
  "$OWNER" "${args[@]}" >"$work/offer.out" &
  pids+=($!)
  if [[ $expected != - ]]; then
    waits_for newest_is "$work/$expected" || fail "$name: not stored as expected"
  else
    waits_for said "asked $last_asked" "$work/offer.out" ||
      fail "$name: the watcher did not ask for $last_asked"
    copy_marker
    for ((k = 1; k < ${#words[@]}; k += 2)); do
      [[ -z $(ids_holding "$work/${words[k]}") ]] || fail "$name: ${words[k]} was stored"
    done
  fi
done
waits_for said "image/png offered on CLIPBOARD is not a PNG" "$work/watch.err" ||
  fail "an image/png offer that is not a PNG was not reported"

# ---- A PRIMARY selection that grows is one clip ----
# Each step is recorded, then replaced by the next step that extends it
# (at its end, then at its start); CLIPBOARD copies are never merged, nor
# PRIMARY steps further apart than the growth window.
step() { # name selection text: copied and stored
  printf '%s' "$3" >"$work/$1"
  copy "$work/$1" UTF8_STRING "$2"
  waits_for newest_is "$work/$1" || fail "step $1 was not stored"
}
copy_marker
step grow1 primary 'drag'
step grow2 primary 'drag further'
step grow3 primary 'then drag further'
for f in grow1 grow2; do
  [[ -z $(ids_holding "$work/$f") ]] || fail "PRIMARY step $f was kept beside the grown selection"
done
[[ $(ids_holding "$work/grow3" | wc -l) -eq 1 ]] || fail "the grown PRIMARY selection is not one clip"
step clip1 clipboard 'clipboard text'
step clip2 clipboard 'clipboard text, longer'
[[ -n $(ids_holding "$work/clip1") ]] || fail "a CLIPBOARD copy was merged into the next one"
step slow1 primary 'paused'
sleep 2.5
step slow2 primary 'paused, then extended'
[[ -n $(ids_holding "$work/slow1") ]] ||
  fail "PRIMARY steps further apart than the growth window were merged"
# Each step is one save of the index: the grown selection takes its
# previous step's place in the capture's own save.
python3 "$(dirname "${BASH_SOURCE[0]}")/../index_saves.py" "$store" \
  >"$work/saves" &
pids+=($!)
waits_for said ready "$work/saves" || fail "cannot count the index's saves"
step count1 primary 'one'
step count2 primary 'one save'
step count3 primary 'one save a step'
sleep 0.5 # time for a second save of the last step to show
saves=$(grep -c saved "$work/saves")
((saves == 3)) || fail "3 PRIMARY steps took $saves saves of the index"
[[ $(ids_holding "$work/count3" | wc -l) -eq 1 && -z $(ids_holding "$work/count2") ]] ||
  fail "the counted PRIMARY steps are not one clip"

# ---- Repeats ----
# The same copy twice in a row is one clip.
printf 'copied twice in a row' >"$work/twice"
copy "$work/twice"
waits_for newest_is "$work/twice" || fail "first of two copies not stored"
copy "$work/twice"
copy_marker
[[ $(ids_holding "$work/twice" | wc -l) -eq 1 ]] ||
  fail "a copy repeated at once was stored twice"
# A copy repeated after another copy moves its clip to the top: one clip,
# the newest, with the id it had.
printf 'copied again after another' >"$work/again"
copy "$work/again"
waits_for newest_is "$work/again" || fail "first copy of the repeated text not stored"
first_id=$(ids_holding "$work/again")
copy_marker
copy "$work/again"
waits_for newest_is "$work/again" || fail "the repeated copy did not come out on top"
[[ $(ids_holding "$work/again") == "$first_id" ]] ||
  fail "repeat after another copy: $(ids_holding "$work/again" | wc -l) clips"

# ---- Changes from the shell while the watcher runs ----
# Each capture opens the store afresh under the lock, so a delete and a pin
# made meanwhile stay as they are.
printf 'deleted from the shell' >"$work/deleted"
copy "$work/deleted"
waits_for newest_is "$work/deleted" || fail "the text to delete was not stored"
cs delete "$(ids_holding "$work/deleted")" || fail "delete"
pinned=$(ids_holding "$work/ascii" | head -n 1)
cs pin "$pinned" || fail "pin"
copy_marker
[[ -z $(ids_holding "$work/deleted") ]] || fail "a deleted clip came back"
cs list | grep -q "^$pinned"$'\t\\* ' || fail "a pin was undone"

# ---- Ending ----
signal_jobs -TERM "$watch_pid"
wait "$watch_pid"
status=$?
[[ $status -eq 0 ]] || fail "SIGTERM: watch exited $status"
grep -v -e "1 MiB" -e 'more than 10 MiB' -e 'did not answer' -e 'not a PNG' \
  "$work/watch.err" >"$work/unexpected.err"
[[ -s $work/unexpected.err ]] &&
  fail "unexpected messages: $(cat "$work/unexpected.err")"

# SIGINT ends it cleanly too.
"$CLI" --dir "$store" watch 2>"$work/int.err" &
int_pid=$!
pids+=("$int_pid")
copy_marker
signal_jobs -INT "$int_pid"
wait "$int_pid"
status=$?
[[ $status -eq 0 ]] || fail "SIGINT: watch exited $status ($(cat "$work/int.err"))"

# Losing the X server is an error a service manager restarts on.
"$CLI" --dir "$store" watch 2>"$work/lost.err" &
lost_pid=$!
pids+=("$lost_pid")
copy_marker
signal_jobs "$xvfb_pid"
wait "$xvfb_pid" 2>/dev/null
xvfb_pid=
wait "$lost_pid"
status=$?
[[ $status -eq 1 ]] || fail "lost X server: watch exited $status"
grep -q "lost the connection to the X server" "$work/lost.err" ||
  fail "lost X server: message was '$(cat "$work/lost.err")'"

# The same when the server goes between the watcher's last read and its
# next write: the write fails (a server of the test's own that stops
# reading after the handshake), and the watcher must not die of SIGPIPE.
coproc hung_server { exec python3 "$(dirname "$0")/x_server_that_hangs_up.py"; }
# Bash unsets hung_server_PID once the coprocess has exited, which this
# server may do as soon as the watcher has gone.
hung_pid=$hung_server_PID
pids+=("$hung_pid")
read -r -t 20 hung_display <&"${hung_server[0]}" || hung_display=
if [[ -z $hung_display ]]; then
  fail "the X server that hangs up did not start"
else
  DISPLAY=:$hung_display XAUTHORITY=/dev/null "$CLI" --dir "$store" watch \
    2>"$work/hung.err"
  status=$?
  [[ $status -eq 1 ]] || fail "write to a gone X server: watch exited $status"
  grep -q "lost the connection to the X server" "$work/hung.err" ||
    fail "write to a gone X server: message was '$(cat "$work/hung.err")'"
fi
signal_jobs "$hung_pid"
wait "$hung_pid" 2>/dev/null

((failures == 0)) || exit 1
echo "X watcher test passed (display $DISPLAY)"
