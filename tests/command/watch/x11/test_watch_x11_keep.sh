#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# `clipstore watch` on a private Xvfb keeps the clipboard when the
# application that copied exits: xclip killed after copying, a GTK 3 and a
# Tk program that copy and quit, each read back with `xclip -o`. Only a
# recorded copy is kept, PRIMARY never, and --no-keep keeps nothing; a
# deleted or wiped clip is served no more, and hostile requests stop no
# later copy. --ignore-window, and the hints that hide a copy, too.
# Exits 77 (skipped) with the reason when Xvfb or xclip cannot be used.
# Usage: test_watch_x11_keep.sh CLIPSTORE X_SELECTION_OWNER X_SELECTION_REQUESTOR
set -u
CLI=$(realpath "$1")
OWNER=$(realpath "$2")
REQUESTOR=$(realpath "$3")
source "$(dirname "${BASH_SOURCE[0]}")/../../../support/test_preamble.sh"
reap_jobs=1
xvfb_pid=
start_xvfb

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }
clipboard_targets() {
  xclip -selection clipboard -t TARGETS -o 2>/dev/null
}
# Whether nothing owns CLIPBOARD: xclip finds no owner to ask.
clipboard_is_empty() {
  ! xclip -selection clipboard -t TARGETS -o >/dev/null 2>&1
}

# Copies the file with an xclip in the foreground, waits until the watcher
# stored it (or what the store keeps of it), then kills that xclip: the
# copying application is gone.
copy_and_close() { # file [type] [selection] [stored file]
  xclip -selection "${3:-clipboard}" -t "${2:-UTF8_STRING}" -i -quiet \
    <"$1" >/dev/null 2>&1 &
  local pid=$!
  waits_for newest_is "${4:-$1}" || fail "$1 was not stored"
  signal_jobs "$pid"
  wait "$pid" 2>/dev/null
}
# A PRIMARY copy, stored: the watcher has handled every event before it
# (the X server sends them in order), so what it does with an owner that
# went away is done.
marker=0
sync_watcher() {
  marker=$((marker + 1))
  printf 'sync %d' "$marker" >"$work/sync"
  xclip -selection primary -i <"$work/sync" >/dev/null 2>&1
  waits_for newest_is "$work/sync" || fail "sync copy $marker was not stored"
}

"$CLI" --dir "$store" watch --primary 2>"$work/watch.err" &
pids+=($!)

printf 'kept après la fin' >"$work/latin1"
printf 'kept après la fin' | iconv -f utf-8 -t latin1 >"$work/latin1.string"
printf 'kept: 日本語 ✓' >"$work/wide"
python3 - "$work/image.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
rows = b"".join(b"\0" + bytes((x * 5 + y) & 255 for x in range(40 * 3)) for y in range(24))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40, 24, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
head -c $((2 * 1024 * 1024)) /dev/urandom | base64 -w 100 |
  head -c $((2 * 1024 * 1024)) >"$work/big"
head -c $((1024 * 1024)) "$work/big" >"$work/big.kept"

# ---- A text, on every text target ----
copy_and_close "$work/latin1"
for target in UTF8_STRING TEXT text/plain text/plain\;charset=utf-8; do
  x_clipboard_holds "$work/latin1" "$target" ||
    fail "text kept: $target does not hold the copy"
done
x_clipboard_holds "$work/latin1.string" STRING ||
  fail "text kept: STRING does not hold the copy in Latin-1"
targets=$(clipboard_targets)
for target in TARGETS TIMESTAMP UTF8_STRING STRING TEXT text/plain \
  'text/plain;charset=utf-8'; do
  grep -qxF -- "$target" <<<"$targets" || fail "text kept: TARGETS lacks $target"
done
"$REQUESTOR" TIMESTAMP >"$work/timestamp.out" &
pids+=($!)
waits_for said "got 4 bytes" "$work/timestamp.out" ||
  fail "text kept: TIMESTAMP answered '$(cat "$work/timestamp.out")', not one 32-bit value"
# The serving is no copy: nothing new is stored.
before=$(cs list | wc -l)
sync_watcher
[[ $(ids_holding "$work/latin1" | wc -l) -eq 1 && $(cs list | wc -l) -eq $((before + 1)) ]] ||
  fail "the watcher recorded its own serving of the kept clip"

# A text Latin-1 cannot hold is not offered as STRING.
copy_and_close "$work/wide"
x_clipboard_holds "$work/wide" || fail "wide text kept: UTF8_STRING"
grep -qxF STRING <<<"$(clipboard_targets)" &&
  fail "wide text kept: STRING offered for a text Latin-1 cannot hold"

# ---- An image, and a text larger than one request (INCR) ----
copy_and_close "$work/image.png" image/png
x_clipboard_holds "$work/image.png" image/png || fail "image kept: image/png"
grep -qxF UTF8_STRING <<<"$(clipboard_targets)" &&
  fail "image kept: offered as text"
copy_and_close "$work/big" UTF8_STRING clipboard "$work/big.kept"
x_clipboard_holds "$work/big.kept" ||
  fail "2 MiB text kept: the clipboard does not hold the first MiB"

# ---- A requestor that stops reading stalls no one ----
"$REQUESTOR" UTF8_STRING >"$work/stalled.out" &
stalled=$!
pids+=("$stalled")
waits_for said incr "$work/stalled.out" ||
  fail "stalled requestor: the kept 2 MiB text did not come through INCR"
x_clipboard_holds "$work/big.kept" ||
  fail "stalled requestor: another requestor did not get the kept text"
printf 'copied while a requestor stalls' >"$work/during_stall"
copy_and_close "$work/during_stall"
x_clipboard_holds "$work/during_stall" ||
  fail "stalled requestor: the next copy was not kept"
signal_jobs "$stalled"

# ---- Hostile requests stop no later copy ----
# Each request below is made while a text larger than one request is kept,
# so the watcher may start an INCR transfer for it. Once such a transfer
# would have been given up (3 s), a copy as large, which the watcher reads
# through INCR on its own window, must still be recorded; it is kept in turn
# for the next request.
# name | the requestor's options and target
hostile_cases=(
  "the watcher's own window as requestor|--requestor owner UTF8_STRING"
  "a requestor window that does not exist|--requestor missing UTF8_STRING"
  "MULTIPLE|MULTIPLE"
  "no property|--no-property UTF8_STRING"
  "a requestor that stops reading|UTF8_STRING"
  "a requestor that vanishes mid-transfer|--vanish UTF8_STRING"
)
head -c $((2 * 1024 * 1024)) /dev/urandom | base64 -w 100 |
  head -c $((2 * 1024 * 1024)) >"$work/hostile_noise"
# The text kept for the next request, then recorded after it.
large_copy() { # name file
  { printf 'large copy: %s\n' "$1"; cat "$work/hostile_noise"; } |
    head -c $((2 * 1024 * 1024)) >"$2"
  head -c $((1024 * 1024)) "$2" >"$2.kept"
}
large_copy "before the hostile requests" "$work/large_first"
copy_and_close "$work/large_first" UTF8_STRING clipboard "$work/large_first.kept"
kept_large=$work/large_first.kept
for i in "${!hostile_cases[@]}"; do
  IFS='|' read -r name request <<<"${hostile_cases[i]}"
  x_clipboard_holds "$kept_large" || fail "$name: the large text is not kept before the request"
  read -r -a request_args <<<"$request"
  "$REQUESTOR" "${request_args[@]}" >"$work/hostile.out" 2>&1 &
  hostile_pid=$!
  pids+=("$hostile_pid")
  waits_for test -s "$work/hostile.out" || fail "$name: the request was not made"
  sleep 3.5
  large_copy "after $name" "$work/large$i"
  xclip -selection clipboard -i -quiet <"$work/large$i" >/dev/null 2>&1 &
  large_pid=$!
  waits_for newest_is "$work/large$i.kept" ||
    fail "$name: a large copy made after the request was not recorded"
  signal_jobs "$hostile_pid" "$large_pid"
  wait "$large_pid" 2>/dev/null
  kept_large=$work/large$i.kept
done
x_clipboard_holds "$kept_large" || fail "after the hostile requests the large text is not kept"

# ---- A deleted or wiped clip is served no more ----
# Deleting is an erasure: once the kept clip is deleted, or the store wiped,
# the next request gets nothing and the watcher gives the clipboard up; done
# before the owner exits, nothing is taken over. After a wipe the kept clip's
# id may name a new clip, which is no more served in its place.
# name | erased once the copy is kept or while its owner runs | change
erase_cases=(
  "deleted once kept|kept|delete"
  "wiped once kept|kept|wipe"
  "wiped once kept, its id taken by a new clip|kept|wipe, store"
  "deleted while its owner runs|owner|delete"
  "wiped while its owner runs|owner|wipe"
  "wiped while its owner runs, its id taken by a new clip|owner|wipe, store"
)
erase() { # change id
  case $1 in
  delete) cs delete "$2" ;;
  wipe) cs wipe ;;
  "wipe, store") cs wipe && printf 'stored after the wipe' | cs store ;;
  esac
}
for c in "${erase_cases[@]}"; do
  IFS='|' read -r name when change <<<"$c"
  printf 'to be erased: %s' "$name" >"$work/erased"
  # After a wipe the next clip takes id 1: the copy, then the new clip.
  [[ $change == "wipe, store" ]] && cs wipe
  xclip -selection clipboard -i -quiet <"$work/erased" >/dev/null 2>&1 &
  erased_owner=$!
  waits_for newest_is "$work/erased" || fail "$name: the copy was not stored"
  id=$(ids_holding "$work/erased")
  if [[ $when == kept ]]; then
    signal_jobs "$erased_owner"
    wait "$erased_owner" 2>/dev/null
    x_clipboard_holds "$work/erased" || fail "$name: the copy was not kept"
    erase "$change" "$id" || fail "$name: $change failed"
  else
    erase "$change" "$id" || fail "$name: $change failed"
    signal_jobs "$erased_owner"
    wait "$erased_owner" 2>/dev/null
    sync_watcher
  fi
  xclip -selection clipboard -o >"$work/served" 2>/dev/null
  [[ -s $work/served ]] && fail "$name: the clipboard serves '$(cat "$work/served")'"
  "$REQUESTOR" --owner >"$work/owner.out"
  said "owner none" "$work/owner.out" ||
    fail "$name: the clipboard is still owned: $(cat "$work/owner.out")"
done

# ---- Another copy takes over ----
printf 'a newer copy, owner still running' >"$work/newer"
xclip -selection clipboard -i <"$work/newer" >/dev/null 2>&1
x_clipboard_holds "$work/newer" || fail "a newer copy did not take the clipboard"
waits_for newest_is "$work/newer" || fail "a copy after a kept clip was not stored"

# ---- Only a recorded copy is kept ----
printf 'a recorded copy before' >"$work/before_unrecorded"
printf 'hunter2' >"$work/secret"
printf ' \n\t ' >"$work/blank"
copy_and_close "$work/before_unrecorded"
"$OWNER" --hint secret "$(cat "$work/secret")" >"$work/secret.out" &
secret_pid=$!
pids+=("$secret_pid")
waits_for said "asked x-kde-passwordManagerHint" "$work/secret.out" ||
  fail "the watcher did not ask for the password-manager hint"
signal_jobs "$secret_pid"
wait "$secret_pid" 2>/dev/null
sync_watcher
clipboard_is_empty ||
  fail "after a secret copy's owner exited, the clipboard holds '$(xclip -selection clipboard -o 2>&1)'"
copy_and_close "$work/before_unrecorded"
xclip -selection clipboard -i -quiet <"$work/blank" >/dev/null 2>&1 &
blank_pid=$!
x_clipboard_holds "$work/blank" || fail "the blank copy did not reach the clipboard"
signal_jobs "$blank_pid"
wait "$blank_pid" 2>/dev/null
sync_watcher
clipboard_is_empty ||
  fail "after a blank copy's owner exited, the clipboard holds '$(xclip -selection clipboard -o 2>&1)'"

# ---- A hint that cannot be read counts as a secret ----
# The owner lists x-kde-passwordManagerHint in TARGETS: when it refuses to
# hand it over, never answers, or answers with nothing, the copy is neither
# recorded nor kept. A hint that says something other than "secret" hides
# nothing.
# name | recorded and kept
hint_cases=(
  "empty|no"
  "a line break only|no"
  "refused|no"
  "never answered|no"
  "public|yes"
)
hint_options() { # name: sets hint_args
  case $1 in
  empty) hint_args=(--hint '') ;;
  "a line break only") hint_args=(--hint $'\n') ;;
  refused) hint_args=(--hint public --refuse x-kde-passwordManagerHint) ;;
  "never answered") hint_args=(--hint public --never-answer x-kde-passwordManagerHint) ;;
  public) hint_args=(--hint public) ;;
  esac
}
# Whether the watcher has given up on more owners than the count.
gave_up_more_than() { # count
  (($(grep -c 'did not answer' "$work/watch.err") > $1))
}
for c in "${hint_cases[@]}"; do
  IFS='|' read -r name recorded <<<"$c"
  hint_options "$name"
  printf 'copied with a hint: %s' "$name" >"$work/hinted"
  given_up=$(grep -c 'did not answer' "$work/watch.err")
  rm -f "$work/hinted.out"
  "$OWNER" "${hint_args[@]}" "$(cat "$work/hinted")" >"$work/hinted.out" &
  hinted_pid=$!
  pids+=("$hinted_pid")
  waits_for said "asked x-kde-passwordManagerHint" "$work/hinted.out" ||
    fail "$name hint: the watcher did not ask for it"
  if [[ $name == "never answered" ]]; then
    waits_for gave_up_more_than "$given_up" ||
      fail "$name hint: the watcher did not give up on it"
  elif [[ $recorded == yes ]]; then
    waits_for newest_is "$work/hinted" || fail "$name hint: the copy was not recorded"
  fi
  signal_jobs "$hinted_pid"
  wait "$hinted_pid" 2>/dev/null
  sync_watcher
  if [[ $recorded == yes ]]; then
    x_clipboard_holds "$work/hinted" || fail "$name hint: the copy was not kept"
  else
    [[ -z $(ids_holding "$work/hinted") ]] || fail "$name hint: the copy was recorded"
    clipboard_is_empty ||
      fail "$name hint: the clipboard holds '$(xclip -selection clipboard -o 2>&1)'"
  fi
done

# ---- Nothing is kept while recording is paused ----
printf 'recorded, then paused' >"$work/before_pause"
xclip -selection clipboard -i -quiet <"$work/before_pause" >/dev/null 2>&1 &
paused_owner=$!
waits_for newest_is "$work/before_pause" || fail "the copy before the pause was not stored"
cs pause || fail "pause failed"
signal_jobs "$paused_owner"
wait "$paused_owner" 2>/dev/null
# The watcher still asks a new owner for its copy while paused: once it has
# asked this PRIMARY owner, it has handled the first owner going away.
"$OWNER" --selection PRIMARY 'asked while paused' >"$work/paused_sync.out" &
paused_sync=$!
pids+=("$paused_sync")
waits_for said "asked UTF8_STRING" "$work/paused_sync.out" ||
  fail "the paused watcher did not ask the PRIMARY owner"
signal_jobs "$paused_sync"
wait "$paused_sync" 2>/dev/null
clipboard_is_empty ||
  fail "while paused, the clipboard was kept with '$(xclip -selection clipboard -o 2>&1)'"
newest_is "$work/before_pause" || fail "a copy was recorded while paused"
cs resume || fail "resume failed"

# ---- PRIMARY is never taken over ----
printf 'selected, never kept' >"$work/primary"
copy_and_close "$work/primary" UTF8_STRING primary
printf 'clipboard copy after the PRIMARY one' >"$work/after_primary"
xclip -selection clipboard -i <"$work/after_primary" >/dev/null 2>&1
waits_for newest_is "$work/after_primary" || fail "the copy after PRIMARY was not stored"
xclip -selection primary -t TARGETS -o >/dev/null 2>&1 &&
  fail "PRIMARY was taken over after its owner exited"

# ---- The clipboard manager: SAVE_TARGETS ----
printf 'handed over on exit' >"$work/handover"
xclip -selection clipboard -i <"$work/handover" >/dev/null 2>&1
waits_for newest_is "$work/handover" || fail "the copy to hand over was not stored"
"$REQUESTOR" SAVE_TARGETS CLIPBOARD_MANAGER >"$work/save.out" &
pids+=($!)
waits_for said "got" "$work/save.out" ||
  fail "SAVE_TARGETS of a recorded copy: '$(cat "$work/save.out")'"
"$OWNER" --hint secret "$(cat "$work/secret")" >"$work/secret2.out" &
pids+=($!)
waits_for said "asked x-kde-passwordManagerHint" "$work/secret2.out" ||
  fail "the watcher did not ask the second secret owner for its hint"
"$REQUESTOR" SAVE_TARGETS CLIPBOARD_MANAGER >"$work/save2.out" &
pids+=($!)
waits_for said "refused" "$work/save2.out" ||
  fail "SAVE_TARGETS of a secret copy: '$(cat "$work/save2.out")'"

# ---- Real applications: GTK 3 and Tk copy, then quit ----
# They need the system Python's gi and tkinter modules.
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import gi; gi.require_version("Gtk", "3.0")
from gi.repository import Gtk' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [[ -n $python ]]; then
  cat >"$work/gtk_copy.py" <<'PY'
# Copies a text or an image on CLIPBOARD and quits at once: GTK hands the
# clipboard to the clipboard manager as it leaves its main loop.
import sys
import gi
# Every library at GTK 3's versions: with GTK 4's beside them (as on a GNOME
# desktop), Gdk alone would load 4.0, which GTK 3 cannot take.
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import Gdk, GdkPixbuf, GLib, Gtk
clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if sys.argv[1] == "text":
    clipboard.set_text(open(sys.argv[2], encoding="utf-8").read(), -1)
else:
    clipboard.set_image(GdkPixbuf.Pixbuf.new_from_file(sys.argv[2]))
GLib.idle_add(Gtk.main_quit)
Gtk.main()
PY
  printf 'copied in GTK 3 ✓, then it quit' >"$work/gtk_text"
  "$python" "$work/gtk_copy.py" text "$work/gtk_text" 2>"$work/gtk.err" ||
    fail "the GTK program failed: $(cat "$work/gtk.err")"
  x_clipboard_holds "$work/gtk_text" || fail "GTK text: not kept after the program quit"
  newest_is "$work/gtk_text" || fail "GTK text: not the newest clip"
  "$python" "$work/gtk_copy.py" image "$work/image.png" 2>>"$work/gtk.err" ||
    fail "the GTK program failed: $(cat "$work/gtk.err")"
  # GTK encodes the image afresh: the clipboard holds the stored PNG.
  cs get "$(cs list --limit 1)" >"$work/gtk_stored.png"
  [[ -s $work/gtk_stored.png ]] && x_clipboard_holds "$work/gtk_stored.png" image/png ||
    fail "GTK image: the clipboard does not hold the stored image"
  cs list --limit 1 | grep -q $'\t\\[image 40x24 png ' ||
    fail "GTK image: stored as '$(cs list --limit 1)'"
else
  echo "note: no Python with GTK 3 (python3-gi, gir1.2-gtk-3.0): GTK part not run"
fi

tk_python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import tkinter' 2>/dev/null; then
    tk_python=$candidate
    break
  fi
done
if [[ -n $tk_python ]]; then
  # Tk has no clipboard manager support: it quits once the copy is stored.
  printf 'copied in Tk ✓, then it quit' >"$work/tk_text"
  # It keeps handling events (the watcher's requests among them) until it is
  # told to quit by the file tk.quit.
  "$tk_python" -c '
import os, sys, time, tkinter
root = tkinter.Tk()
root.clipboard_clear()
root.clipboard_append(open(sys.argv[1], encoding="utf-8").read())
while not os.path.exists(sys.argv[2]):
    root.update()
    time.sleep(0.01)
root.destroy()' "$work/tk_text" "$work/tk.quit" 2>"$work/tk.err" &
  tk_pid=$!
  pids+=("$tk_pid")
  waits_for newest_is "$work/tk_text" || fail "Tk text: not stored"
  : >"$work/tk.quit"
  wait "$tk_pid" || fail "the Tk program failed: $(cat "$work/tk.err")"
  x_clipboard_holds "$work/tk_text" || fail "Tk text: not kept after the program quit"
else
  echo "note: no Python with tkinter (python3-tk): Tk part not run"
fi

# ---- --no-keep ----
signal_jobs "${pids[0]}"
wait "${pids[0]}" 2>/dev/null
"$CLI" --dir "$store" watch --primary --no-keep 2>"$work/no_keep.err" &
pids+=($!)
printf 'not kept with --no-keep' >"$work/no_keep"
copy_and_close "$work/no_keep"
sync_watcher
clipboard_is_empty || fail "--no-keep: the clipboard was kept"
# Nor is it the clipboard manager: the X server refuses for want of one.
"$REQUESTOR" SAVE_TARGETS CLIPBOARD_MANAGER >"$work/save3.out" &
pids+=($!)
waits_for said refused "$work/save3.out" ||
  fail "--no-keep: SAVE_TARGETS answered '$(cat "$work/save3.out")'"

# ---- --ignore-window: copies from matching windows ----
signal_jobs "${pids[-2]}"
wait "${pids[-2]}" 2>/dev/null
"$CLI" --dir "$store" watch --primary --ignore-window 'keepass|^private ' \
  2>"$work/ignore.err" &
pids+=($!)
sync_watcher
ignoring_watcher=${pids[-1]}
# class, title, copied text, whether it is recorded (and kept)
# The title is matched as a picker's row shows it (a zero-width space or a
# tab is a space, runs of spaces one, none at the ends), up to 16 KiB of it.
long_path=/home/user/$(printf 'folder-%04d/' $(seq 1 500))
zero_width=$(printf '\xe2\x80\x8b')
window_cases=(
  "KeePassXC|Passwords.kdbx - KeePassXC|copied in a password manager|no"
  "Firefox|Mozilla Firefox - Private Browsing|copied in a browser|yes"
  "Firefox|private notes - Mozilla Firefox|copied in a private window|no"
  "Mousepad|notes.txt - Mousepad|copied in an editor|yes"
  "Vault|${long_path}Passwords.kdbx - KeePassXC|copied under a long title|no"
  "Firefox|${zero_width}private notes - Mozilla Firefox|copied behind a zero-width space|no"
  "Firefox|private${zero_width} notes - Mozilla Firefox|copied beside a zero-width space|no"
  "Firefox|private"$'\t'"notes - Mozilla Firefox|copied beside a tab|no"
  "Mousepad|private-notes.txt - Mousepad|copied in an editor again|yes"
)
for c in "${window_cases[@]}"; do
  IFS='|' read -r class title text recorded <<<"$c"
  printf '%s' "$text" >"$work/window_text"
  # The previous owner's "ready" must not stand for this one's.
  rm -f "$work/window.out"
  "$OWNER" --window "$class" "$title" "$text" >"$work/window.out" &
  owner_pid=$!
  pids+=("$owner_pid")
  waits_for said ready "$work/window.out" || fail "$class: the owner did not start"
  if [[ $recorded == yes ]]; then
    waits_for newest_is "$work/window_text" || fail "$class (${title:0:60}): not recorded"
  fi
  signal_jobs "$owner_pid"
  wait "$owner_pid" 2>/dev/null
  sync_watcher
  if [[ $recorded == yes ]]; then
    x_clipboard_holds "$work/window_text" || fail "$class (${title:0:60}): not kept"
  else
    [[ -z $(ids_holding "$work/window_text") ]] ||
      fail "$class (${title:0:60}): recorded although the window is ignored"
    clipboard_is_empty || fail "$class (${title:0:60}): kept although the window is ignored"
  fi
done
"$CLI" --dir "$store" watch --ignore-window '(' >/dev/null 2>"$work/bad_regex.err"
[[ $? -eq 2 ]] && said "regular expression" "$work/bad_regex.err" ||
  fail "--ignore-window with a broken pattern: $(cat "$work/bad_regex.err")"
# A back-reference may make glibc take minutes over a long title: refused
# before anything starts, by the command and by the watcher program. A
# backslash and a digit that make no back-reference are taken.
# pattern | refused
pattern_cases=(
  '(a*)*\1b|yes'
  'key(pass)\1|yes'
  '(k)(e)(e)(p)(a)(s)(s)(x)(c)\9|yes'
  '[\1]keepass|no'
  'keepass\\1|no'
  '[]\1]x|no'
  '[[:alpha:]\2]|no'
)
for c in "${pattern_cases[@]}"; do
  pattern=${c%|*}
  refused=${c##*|}
  env -u DISPLAY -u WAYLAND_DISPLAY "$CLI" --dir "$store" watch \
    --ignore-window "$pattern" >/dev/null 2>"$work/pattern.err"
  status=$?
  if [[ $refused == yes ]]; then
    [[ $status -eq 2 ]] && said "back-reference" "$work/pattern.err" ||
      fail "--ignore-window '$pattern': exit $status, $(cat "$work/pattern.err")"
  else
    [[ $status -eq 1 ]] && said "no display to watch" "$work/pattern.err" ||
      fail "--ignore-window '$pattern' was refused: $(cat "$work/pattern.err")"
  fi
done
env -u DISPLAY "$(dirname "$CLI")/clipstore-x11-watch" "$store" \
  --ignore-window '(a*)*\1b' >/dev/null 2>"$work/watcher_pattern.err"
[[ $? -eq 2 ]] && said "back-reference" "$work/watcher_pattern.err" ||
  fail "clipstore-x11-watch took a back-reference: $(cat "$work/watcher_pattern.err")"
WAYLAND_DISPLAY=wayland-test "$CLI" --dir "$store" watch --ignore-window keepass \
  >/dev/null 2>"$work/wayland_ignore.err"
[[ $? -eq 2 ]] && said "only on X11" "$work/wayland_ignore.err" ||
  fail "--ignore-window under Wayland: $(cat "$work/wayland_ignore.err")"
[[ -s $work/ignore.err ]] && fail "unexpected messages: $(cat "$work/ignore.err")"

# ---- A watcher busy matching a title ends on SIGTERM ----
# This pattern takes seconds (and some 200 MB) over a title of 16000
# characters. A SIGTERM sent meanwhile ends the watcher by the signal at
# once, rather than waiting in the signalfd until the match is over.
signal_jobs "$ignoring_watcher"
wait "$ignoring_watcher" 2>/dev/null
"$CLI" --dir "$store" watch --primary --ignore-window '(.{1,60}){1,60}b' \
  2>"$work/slow_match.err" &
slow_watcher=$!
pids+=("$slow_watcher")
sync_watcher
rm -f "$work/slow_title.out"
"$OWNER" --window Editor "$(head -c 16000 /dev/zero | tr '\0' a)" 'copied under a slow title' \
  >"$work/slow_title.out" &
pids+=($!)
waits_for said ready "$work/slow_title.out" || fail "slow title: the owner did not start"
sleep 0.5
said "asked TARGETS" "$work/slow_title.out" &&
  fail "slow title: the match was over before the SIGTERM: nothing is shown"
signal_jobs "$slow_watcher"
watcher_ended() { ! is_running_job "$1"; }
waits_for watcher_ended "$slow_watcher" || fail "slow title: the watcher did not end on SIGTERM"
wait "$slow_watcher"
status=$?
[[ $status -eq 143 ]] ||
  fail "slow title: the watcher exited $status, not by SIGTERM while matching"

grep -v -e 'did not answer' -e '1 MiB' "$work/watch.err" >"$work/unexpected.err"
[[ -s $work/unexpected.err ]] && fail "unexpected messages: $(cat "$work/unexpected.err")"

((failures == 0)) || exit 1
echo "X clipboard keeping test passed (display $DISPLAY)"
