#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Tests of `clipstore pick`: scripted pickers and fzf choosing a clip, the
# choice of picker, cancelled picks, the store left unlocked while the
# picker runs; with the part "x11", the chosen clip put on the CLIPBOARD
# of a private Xvfb server through xclip or xsel, dmenu driven by xdotool
# and --paste into a Tk window; with "wayland", on the clipboard of a
# headless sway through wl-copy, wofi driven by wtype and --paste into a
# GTK window.
# Those parts exit 77 (skipped) with the reason when their display server
# cannot start.
# Usage: test_pick.sh PATH_TO_CLIPSTORE [x11|wayland]
set -u
CLI=$(realpath "$1")
part=${2:-core}
xvfb_pid=
sway_pid=
tmux_socket=pick-test-$$
cleanup_more() {
  tmux -L "$tmux_socket" kill-server 2>/dev/null
}
current=setup
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
export HOME=$work/home
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME CLIPBOARD_STATE DISPLAY WAYLAND_DISPLAY

# The pickers below reach the command and the store through the environment,
# so that no path is pasted into a shell command line.
export PICK_CLI=$CLI PICK_STORE=$work/store PICK_ROWS=$work/rows
store=$PICK_STORE
cs() { "$CLI" --dir "$store" "$@"; }
# Runs pick; status in $status, standard output in $work/out, stderr in $err.
pick() {
  "$CLI" --dir "$store" pick "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  err=$(cat "$work/err")
}
expect_picked() { # what file
  [[ $status -eq 0 ]] || fail "$1: exit $status ($err)"
  [[ -z $err ]] || fail "$1: message '$err'"
  cmp -s "$2" "$work/out" || fail "$1: output differs from $(basename "$2")"
}
expect_cancelled() { # what
  [[ $status -eq 1 ]] || fail "$1: exit $status, not 1"
  [[ -z $err ]] || fail "$1: message '$err'"
  [[ ! -s $work/out ]] || fail "$1: printed '$(cat "$work/out")'"
}
expect_failure() { # what message-part
  [[ $status -eq 1 ]] || fail "$1: exit $status, not 1"
  [[ $err == *"$2"* ]] || fail "$1: message '$err' lacks '$2'"
}

# A real 40x30 RGB PNG; a comment, when given, goes in a tEXt chunk.
make_png() { # path [comment]
  python3 - "$@" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
rows = b"".join(b"\0" + bytes((x * 5 + y * 3) % 256 for x in range(120))
                for y in range(30))
comment = (chunk(b"tEXt", b"Comment\0" + sys.argv[2].encode())
           if len(sys.argv) > 2 else b"")
open(sys.argv[1], "wb").write(
    b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 40, 30, 8, 2, 0, 0, 0)) + comment +
    chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
}

# The history, newest first: crlf, image, cafe, lines, first.
printf 'first copy' >"$work/first"
printf 'two\nlines\n' >"$work/lines"
printf 'naïve café ✓' >"$work/cafe"
make_png "$work/image.png"
printf 'dos\r\nline\r\n' >"$work/crlf"
printf "before the pick" >"$work/sentinel"
fill_store() {
  rm -rf "$store"
  cs store <"$work/first" && cs store <"$work/lines" &&
    cs store <"$work/cafe" && cs store --label shot <"$work/image.png" &&
    cs store <"$work/crlf" || fail "filling the store"
}
fill_store
newest_first=(crlf image.png cafe lines first)

test_scripted_picker_prints_each_clip_byte_for_byte() {
  local n
  for n in 1 2 3 4 5; do
    pick --print --picker "sed -n ${n}p"
    expect_picked "line $n" "$work/${newest_first[n - 1]}"
  done
  # A choice without its line break still names the clip.
  pick --print --picker "sed -n 3p | tr -d '\\n'"
  expect_picked "row without a line break" "$work/cafe"
}

# A --picker command of plain words is started as the shell would start it,
# without the shell; one the shell reads more of, or that names a shell's
# own word, still runs through /bin/sh, with the same choice.
test_plain_picker_commands_start_without_the_shell() {
  local bin=$work/parent-bin
  mkdir -p "$bin"
  cat >"$bin/parent-picker" <<'SH'
#!/bin/sh
# Notes the program that started it, then picks the third row.
cat "/proc/$PPID/comm" >>"$PICK_ROWS.parents"
sed -n 3p
SH
  chmod +x "$bin/parent-picker"
  local cases=(
    'parent-picker' clipstore
    'parent-picker  --unused-flag=1,a:b' clipstore
    'parent-picker | cat' sh
    'PICKED=1 parent-picker' sh
    "parent-picker 'x'" sh
  ) k
  for ((k = 0; k < ${#cases[@]}; k += 2)); do
    rm -f "$PICK_ROWS.parents"
    PATH=$bin:$PATH pick --print --picker "${cases[k]}"
    expect_picked "picker [${cases[k]}]" "$work/cafe"
    [[ $(cat "$PICK_ROWS.parents") == "${cases[k + 1]}" ]] ||
      fail "picker [${cases[k]}] started by '$(cat "$PICK_ROWS.parents")', not ${cases[k + 1]}"
  done
  # exec is the shell's own word, run by the shell: the picker replaces it.
  rm -f "$PICK_ROWS.parents"
  PATH=$bin:$PATH pick --print --picker 'exec parent-picker'
  expect_picked "picker [exec parent-picker]" "$work/cafe"
  rm -f "$PICK_ROWS.parents"
}

test_pick_started_with_sigchld_ignored() {
  # A launcher may hand its ignored SIGCHLD down; the picker's status must
  # still be waited for.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])' "$CLI" --dir "$store" pick --print \
    --picker 'sed -n 3p' >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "SIGCHLD ignored" "$work/cafe"
}

test_fzf_filter_as_the_picker() {
  pick --print --picker "fzf --filter=café"
  expect_picked "fzf --filter=café" "$work/cafe"
  # fzf prints every match, best first: the first line counts.
  pick --print --picker "fzf --filter='two'"
  expect_picked "fzf --filter=two" "$work/lines"
}

# The rows a picker is given: each clip's case, then the row expected.
test_rows_the_picker_receives() {
  local rows_store=$work/rows-store
  rm -rf "$rows_store"
  local long x79 x80
  long=$(printf 'x%.0s' {1..100})
  x79=$(printf 'x%.0s' {1..79}) x80=${x79}x
  # A text shows from its first character that is not white space, as much
  # as fits in 80 characters, its lines joined by " ↵ " (three of them).
  local cases=(
    'plain text|plain text'
    $'def main():\n    print("hello")\n    return 0\n|def main(): ↵ print("hello") ↵ return 0 ⏎ 3 lines'
    $'tabs\t\tand   runs  \r\nof space|tabs and runs ↵ of space ⏎ 2 lines'
    $'\n\n   \n  after blank lines|after blank lines ⏎ 4 lines'
    $'trailing blank lines\n\n \n|trailing blank lines'
    $'blank\n\n \t\n\nlines between|blank ↵ lines between ⏎ 5 lines'
    "$long|$x80…"
    $'{\n  "id": 1,\n  "name": "a name long enough to go past the end of the row",\n  "tags": []\n}|{ ↵ "id": 1, ↵ "name": "a name long enough to go past the end of the row", ↵ "ta…'$' ⏎ 5 lines'
    # The mark counts: a line break after 79 characters leaves no room.
    "$x79"$'\nnext|'"$x79… ⏎ 2 lines"
    "$x80"$'\n|'"$x80"
    "$x80 "$'\nmore|'"$x80… ⏎ 2 lines"
    # U+202E, U+2066, U+200B and U+009B, then U+2028, as UTF-8 bytes (bash
    # writes \u escapes as text when the locale is not UTF-8)
    $'bidi \xe2\x80\xaeevil\xe2\x81\xa6 zero\xe2\x80\x8bwidth \xc2\x9b2J|bidi evil zero width 2J'
    $'line\xe2\x80\xa8separator|line separator'
  )
  local c expected=()
  for c in "${cases[@]}"; do
    printf '%s' "${c%|*}" | "$CLI" --dir "$rows_store" store
    expected=("${c##*|}" "${expected[@]}")
  done
  "$CLI" --dir "$rows_store" store --label 'my shot' <"$work/image.png"
  "$CLI" --dir "$rows_store" pin 1
  expected=("[image 40x30 png $(stat -c %s "$work/image.png") B: my shot]"
    "${expected[@]:0:${#expected[@]}-1}" "★ plain text")
  "$CLI" --dir "$rows_store" pick --print \
    --picker 'cat >"$PICK_ROWS"; exit 1' </dev/null
  printf '%s\n' "${expected[@]}" >"$work/rows.expected"
  cmp -s "$work/rows.expected" "$work/rows" ||
    fail "rows differ: $(diff "$work/rows.expected" "$work/rows")"
  # fzf is handed the rows after their clips' ids, which it does not show.
  local fzf_bin=$work/fzf-bin
  mkdir -p "$fzf_bin"
  printf '#!/bin/sh\ncat >"$PICK_ROWS"; exit 1\n' >"$fzf_bin/fzf"
  chmod +x "$fzf_bin/fzf"
  PATH=$fzf_bin:$PATH script -qec "\"$CLI\" --dir \"$rows_store\" pick --print" \
    /dev/null >/dev/null </dev/null
  local i=0 row
  while IFS= read -r row; do
    [[ $row == "$((${#expected[@]} - i))"$'\t'"${expected[i]}" ]] || fail "fzf row $i: '$row'"
    i=$((i + 1))
  done <"$work/rows"
  ((i == ${#expected[@]})) || fail "fzf got $i rows"
}

# A store of the clips given, oldest first, then "--" and the rows the
# picker must be handed, newest first; each row, chosen by its text, must
# give its own clip. A clip is its text, or "@image COMMENT LABEL" (a PNG
# holding that comment, so that two can differ in their bytes alone, with
# that label), "@pin" (pins the clip before) or "@unreadable" (the clip
# before's image file made bytes that are no PNG, so that its row is its
# stored preview).
expect_rows_told_apart() { # clip... -- row...
  local s=$work/apart-store id=0 comment label
  rm -rf "$s"
  while [[ $1 != -- ]]; do
    case $1 in
    @pin) "$CLI" --dir "$s" pin "$id" ;;
    @unreadable) printf 'no PNG' >"$s/img_$id.png" ;;
    @image\ *)
      read -r _ comment label <<<"$1"
      make_png "$work/apart.png" "$comment"
      "$CLI" --dir "$s" store --label "$label" <"$work/apart.png"
      id=$((id + 1))
      ;;
    *)
      printf '%s' "$1" | "$CLI" --dir "$s" store
      id=$((id + 1))
      ;;
    esac
    shift
  done
  shift
  "$CLI" --dir "$s" pick --print --picker 'cat >"$PICK_ROWS"; exit 1' </dev/null
  printf '%s\n' "$@" >"$work/rows.expected"
  cmp -s "$work/rows.expected" "$work/rows" ||
    fail "rows differ: $(diff "$work/rows.expected" "$work/rows")"
  local n
  for ((n = 1; n <= id; n++)); do
    "$CLI" --dir "$s" pick --print --picker "sed -n ${n}p" \
      >"$work/out" 2>"$work/err" </dev/null
    "$CLI" --dir "$s" get "$((id + 1 - n))" | cmp -s - "$work/out" ||
      fail "row $n, '$(sed -n "${n}p" "$work/rows")', gave '$(cat "$work/out")' $(cat "$work/err")"
  done
}

test_equal_rows_are_told_apart() {
  # A row equal to a newer one ends with two spaces and its clip's id,
  # which no text's row holds (runs of white space show as one space).
  local same='same first line ↵ clip ⏎ 2 lines'
  expect_rows_told_apart $'same first line\nclip' $'same  first line\nclip' \
    $'same first\tline\n clip' "$same #2" "$same  #2" -- \
    "$same #2" "$same #2  #4" "$same" "$same  #2" "$same  #1"
  # Texts that read as the rows an id was added to.
  expect_rows_told_apart $'abc \n\n' 'abc #1 #1 #1 #1' 'abc #1 #1 #1' \
    'abc #1 #1' 'abc #1' 'abc' -- \
    'abc' 'abc #1' 'abc #1 #1' 'abc #1 #1 #1' 'abc #1 #1 #1 #1' 'abc  #1'
  # A pinned clip and a text that starts with the star.
  expect_rows_told_apart 'x' @pin '★ x' -- '★ x' '★ x  #1'
  # Two images whose size and label are the same.
  make_png "$work/apart.png" a
  local image
  image="[image 40x30 png $(stat -c %s "$work/apart.png") B: shot]"
  expect_rows_told_apart '@image a shot' '@image b shot' -- \
    "$image" "$image  #1"
  # An image's stored preview, "[image N bytes: LABEL]", is cut at 127
  # bytes: a label can make it end as a row given an id does, here the id
  # that the older of two texts with the same row is given. Those texts are
  # 123 bytes, and fewer than the 80 characters a row shows of a text.
  local start pad='' n
  start="[image $(stat -c %s "$work/apart.png") bytes: "
  for ((n = 0; n < 45; n++)); do pad+=é; done
  for ((n = ${#start} + 90; n < 123; n++)); do pad+=x; done
  expect_rows_told_apart "$start$pad " "$start$pad" \
    "@image a $pad  #1 and more" @unreadable -- \
    "$start$pad  #1  #3" "$start$pad" "$start$pad  #1"
}

test_position_choices() {
  # picker output | the clip it gives (newest first: crlf image cafe lines
  # first), or the message
  local cases=(
    '0|crlf' '2|cafe' '4|first' '5|not a row' '-1|not a row' '1 |not a row'
    '02|cafe' '|cancelled' 'cafe|not a row' '99999999999999999999|not a row'
  )
  local bin=$work/position-bin c answer want
  mkdir -p "$bin"
  for c in "${cases[@]}"; do
    answer=${c%%|*} want=${c#*|}
    printf '#!/bin/sh\ncat >/dev/null\nprintf "%%s\\n" "$PICK_ANSWER"\n' >"$bin/rofi"
    chmod +x "$bin/rofi"
    PICK_ANSWER=$answer PATH=$bin:$PATH DISPLAY=$fake_x "$CLI" --dir "$store" \
      pick --print >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    case $want in
    cancelled) [[ $status -eq 1 && -z $err ]] || fail "'$answer': exit $status ($err)" ;;
    'not a row') expect_failure "'$answer'" "not a row of the list" ;;
    *) expect_picked "position '$answer'" "$work/$want" ;;
    esac
  done
  # fzf's line names its clip by the id before the TAB, whatever follows
  # (its keys may have reloaded the rows).
  # fzf's line | the clip it gives, or the message
  cases=('3	naïve café ✓|cafe' '1	anything|first' '77	gone|clip id 77 not found'
    '3|not a row' '	3|not a row')
  for c in "${cases[@]}"; do
    answer=${c%%|*} want=${c#*|}
    printf '#!/bin/sh\ncat >/dev/null\nprintf "%%s\\n" "$PICK_ANSWER"\n' >"$bin/fzf"
    chmod +x "$bin/fzf"
    # Standard error stays the terminal, so that fzf is the picker.
    PICK_ANSWER=$answer PATH=$bin:$PATH script -qec \
      "\"$CLI\" --dir \"$store\" pick --print >\"$work/out\"" "$work/tty" \
      </dev/null >/dev/null
    if [[ -e $work/$want ]]; then
      cmp -s "$work/$want" "$work/out" || fail "fzf's '$answer': '$(cat "$work/out" "$work/tty")'"
    else
      grep -q "$want" "$work/tty" || fail "fzf's '$answer': '$(cat "$work/tty")'"
    fi
  done
}

# A PNG of one colour.
make_solid_png() { # path width height rrggbb
  python3 - "$@" <<'PY'
import struct, sys, zlib
path, w, h, rgb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
rows = b"".join(b"\0" + rgb * w for _ in range(h))
open(path, "wb").write(
    b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
    chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
}
# "WIDTH HEIGHT RRGGBB" of a PNG, its centre pixel's colour, as GdkPixbuf
# (which picker toolkits use) decodes it.
png_facts() { # path
  /usr/bin/python3 - "$1" <<'PY'
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
w, h, n = p.get_width(), p.get_height(), p.get_n_channels()
px = p.get_pixels()
o = (h // 2) * p.get_rowstride() + (w // 2) * n
print(w, h, px[o:o + 3].hex())
PY
}
# "WIDTH HEIGHT LOWEST HIGHEST" of a PNG's alpha values.
png_alpha_range() { # path
  /usr/bin/python3 - "$1" <<'PY'
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1])
w, h, n, rs = p.get_width(), p.get_height(), p.get_n_channels(), p.get_rowstride()
px = p.get_pixels()
a = [px[y * rs + x * n + 3] if n == 4 else 255 for y in range(h) for x in range(w)]
print(w, h, min(a), max(a))
PY
}
# The icons of the rows a fake rofi is handed: "ROW|ICON" lines.
rofi_icons() { # store
  local bin=$work/icon-bin
  mkdir -p "$bin"
  printf '#!/bin/sh\ncat >"$PICK_ROWS"; exit 1\n' >"$bin/rofi"
  chmod +x "$bin/rofi"
  PATH=$bin:$PATH DISPLAY=$fake_x XDG_CACHE_HOME=$work/cache "$CLI" --dir "$1" \
    pick --print </dev/null
  tr '\0\037' '||' <"$work/rows" | sed 's/|icon|/|/'
}

test_thumbnails_for_rofi() {
  local s=$work/thumb-store
  rm -rf "$s" "$work/cache"
  make_solid_png "$work/red.png" 640 400 ff0000
  make_solid_png "$work/blue.png" 100 300 0000ff
  make_solid_png "$work/green.png" 64 32 00ff00
  "$CLI" --dir "$s" store --label red <"$work/red.png"
  "$CLI" --dir "$s" store <"$work/blue.png"
  printf 'some text' | "$CLI" --dir "$s" store
  [[ ! -e $work/cache ]] || fail "storing made the cache"
  rofi_icons "$s" >"$work/icons"
  local row icon red_icon
  mapfile -t icons <"$work/icons"
  [[ ${icons[0]} == 'some text' ]] || fail "the text row: '${icons[0]}'"
  # row | expected facts
  local cases=("1|42 128 0000ff" "2|128 80 ff0000")
  local c
  for c in "${cases[@]}"; do
    IFS='|' read -r row icon <<<"${icons[${c%%|*}]}"
    [[ $icon == "$work/cache/clipstore/thumbnails/"*.png ]] ||
      fail "row '$row' has the icon '$icon'"
    [[ $(png_facts "$icon" 2>&1) == "${c#*|}" ]] ||
      fail "thumbnail of '$row': $(png_facts "$icon" 2>&1), not ${c#*|}"
    [[ $(stat -c %a "$icon") == 600 ]] || fail "thumbnail mode $(stat -c %a "$icon")"
  done
  IFS='|' read -r row red_icon <<<"${icons[2]}"
  local d
  for d in "$work/cache" "$work/cache/clipstore" "$work/cache/clipstore/thumbnails" \
    "$(dirname "$red_icon")"; do
    [[ $(stat -c %a "$d") == 700 ]] || fail "$d has mode $(stat -c %a "$d")"
  done
  # Made once: the next pick finds the same files, untouched.
  touch -d '2000-01-01' "$red_icon"
  rofi_icons "$s" >"$work/icons.again"
  cmp -s "$work/icons" "$work/icons.again" || fail "the icons changed"
  [[ $(stat -c %Y "$red_icon") == "$(date -d 2000-01-01 +%s)" ]] ||
    fail "the thumbnail was made again"
  # An image file changed behind the store's back shows its new picture.
  cp "$work/green.png" "$s/img_1.png"
  rofi_icons "$s" >"$work/icons"
  IFS='|' read -r row icon <<<"$(sed -n 3p "$work/icons")"
  [[ $icon != "$red_icon" && $(png_facts "$icon") == "64 32 00ff00" ]] ||
    fail "changed file: icon '$icon' $(png_facts "$icon" 2>&1)"
  [[ ! -e $red_icon ]] || fail "the old thumbnail stayed"
  # Deleted, then the id used again by another image after a wipe.
  "$CLI" --dir "$s" delete 2
  rofi_icons "$s" >"$work/icons"
  [[ $(find "$work/cache" -name '2-*' | wc -l) == 0 ]] ||
    fail "a deleted clip's thumbnail stayed"
  "$CLI" --dir "$s" wipe
  "$CLI" --dir "$s" store <"$work/blue.png"
  "$CLI" --dir "$s" store <"$work/red.png"
  rofi_icons "$s" >"$work/icons"
  mapfile -t icons <"$work/icons"
  IFS='|' read -r row icon <<<"${icons[1]}"
  [[ $(png_facts "$icon") == "42 128 0000ff" ]] ||
    fail "id 1 used again shows $(png_facts "$icon" 2>&1)"
  IFS='|' read -r row icon <<<"${icons[0]}"
  [[ $(png_facts "$icon") == "128 80 ff0000" ]] ||
    fail "id 2 used again shows $(png_facts "$icon" 2>&1)"
  # A link in place of an image file, or a file that is not a PNG, has
  # no thumbnail; the row still shows.
  ln -sf "$work/green.png" "$s/img_1.png"
  printf 'not a png' >"$s/img_2.png"
  rofi_icons "$s" >"$work/icons"
  [[ $(grep -c '|' "$work/icons") == 0 ]] || fail "icons for bad files: $(cat "$work/icons")"
}

# Every path of a tree with its type, owner and mode, and every file's
# checksum: equal before and after when nothing in it was removed or written.
tree_state() { # dir
  (cd "$1" && find . -printf '%p %y %u %m\n' | sort &&
    find . -type f -exec md5sum {} + | sort)
}

# Each directory of the thumbnail cache replaced in turn by a link to the
# user's own files, a directory another user owns, or one that others or
# its group may write: pick names it in one warning, makes no thumbnail,
# writes and removes nothing there, and the picker still opens. The cache
# root is a shared sticky directory, as some desktops set XDG_CACHE_HOME.
test_thumbnail_cache_refuses_planted_directories() {
  local s=$work/plant-store bin=$work/plant-bin cache=$work/plant-cache
  local victim=$work/victim
  rm -rf "$s" "$cache"
  "$CLI" --dir "$s" store --label shot <"$work/image.png"
  printf 'some text' | "$CLI" --dir "$s" store
  printf 'some text' >"$work/plant.newest"
  mkdir -p "$bin"
  printf '#!/bin/sh\ncat >"$PICK_ROWS"\necho 0\n' >"$bin/rofi"
  chmod +x "$bin/rofi"
  plant_pick() {
    PATH=$bin:$PATH DISPLAY=$fake_x XDG_CACHE_HOME=$cache "$CLI" --dir "$s" \
      pick --print >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
  }
  # The levels below the root, as a pick on an empty cache makes them.
  fresh_cache() {
    rm -rf "$cache"
    mkdir -m 1777 "$cache"
    plant_pick
    thumbnail=$(tr '\0\037' '\n\n' <"$work/rows" | grep '\.png$')
  }
  local thumbnail
  fresh_cache
  expect_picked "a clean cache" "$work/plant.newest"
  [[ $thumbnail == "$cache/"*/apps/*.png && -f $thumbnail ]] ||
    fail "no thumbnail in the clean cache: '$thumbnail'"
  local levels=() path=${thumbnail#"$cache/"}
  IFS=/ read -ra levels <<<"${path%/*}"
  ((${#levels[@]} == 7)) || fail "the cache's levels: ${levels[*]}"
  local kinds=(link others-writable group-writable)
  local other=clipstore-test
  if [[ $(id -u) -eq 0 ]] && ensure_system_user "$other"; then
    kinds+=(foreign)
  else
    echo "  (the directories of another user need root: not planted)"
  fi
  local i kind target victim_apps hint before
  for ((i = 0; i < ${#levels[@]}; i++)); do
    for kind in "${kinds[@]}"; do
      fresh_cache
      target=$cache/$(IFS=/ && echo "${levels[*]:0:i+1}")
      # The victim holds what the level held, thumbnails and all, and the
      # user's files beside them and at its top.
      rm -rf "$victim"
      cp -a "$target" "$victim"
      victim_apps=$(dirname "$victim${thumbnail#"$target"}")
      printf 'chapter 1' >"$victim/thesis.tex"
      printf 'secret key' >"$victim_apps/id_ed25519"
      printf 'figures' >"$victim_apps/report.odt"
      rm -rf "$target"
      case $kind in
      link)
        ln -s "$victim" "$target"
        hint="$target is a symbolic link; remove it"
        ;;
      foreign)
        chown -R "$other:" "$victim"
        mv "$victim" "$target"
        hint="$target is owned by another user (uid $(id -u "$other")); remove it"
        ;;
      others-writable)
        chmod 777 "$victim"
        mv "$victim" "$target"
        hint="$target is writable by others (chmod go-w fixes that)"
        ;;
      group-writable)
        chmod 770 "$victim"
        mv "$victim" "$target"
        hint="$target is writable by its group (chmod go-w fixes that)"
        ;;
      esac
      local planted=$victim
      [[ $kind == link ]] || planted=$target
      before=$(tree_state "$planted")
      current="test_thumbnail_cache_refuses_planted_directories: $kind ${levels[i]}"
      plant_pick
      [[ $status -eq 0 ]] || fail "exit $status ($err)"
      cmp -s "$work/plant.newest" "$work/out" || fail "picked '$(cat "$work/out")'"
      [[ $err == "clipstore: warning: no thumbnails: $hint"* && $err != *$'\n'* ]] ||
        fail "message '$err'"
      [[ $(tr '\0\n' '|~' <"$work/rows") == "some text~[image 40x30 png"*"B: shot]~" ]] ||
        fail "rows with icons: $(tr '\0\037' '||' <"$work/rows")"
      [[ $(tree_state "$planted") == "$before" ]] ||
        fail "the planted tree changed: $(diff <(echo "$before") <(tree_state "$planted"))"
    done
  done
  current=test_thumbnail_cache_refuses_planted_directories
  # Done as the warning says, the next pick makes the cache again.
  rm -rf "$target"
  plant_pick
  [[ $status -eq 0 && -z $err ]] || fail "after the removal: exit $status ($err)"
  [[ $(tr '\0\037' '\n\n' <"$work/rows" | grep '\.png$') == "$thumbnail" &&
    -f $thumbnail ]] || fail "no thumbnail after the removal"
}

test_thumbnails_for_fuzzel() {
  # fuzzel finds an icon by its name in an icon theme of its data
  # directories: it is handed the thumbnail's name and the directory.
  local s=$work/fuzzel-store bin=$work/fuzzel-bin
  rm -rf "$s" "$work/cache"
  make_solid_png "$work/red.png" 640 400 ff0000
  "$CLI" --dir "$s" store <"$work/red.png"
  mkdir -p "$bin"
  # It prints the chosen row's text, without its icon.
  printf '#!/bin/sh\nprintf "%%s" "$XDG_DATA_DIRS" >"$PICK_LOG"\ncat >"$PICK_ROWS"\nsed "1!d; s/\\x0.*//" "$PICK_ROWS"\n' >"$bin/fuzzel"
  chmod +x "$bin/fuzzel"
  PATH=$bin:$PATH WAYLAND_DISPLAY=wl-test XDG_CACHE_HOME=$work/cache \
    PICK_LOG=$work/data-dirs XDG_DATA_DIRS=/usr/share \
    "$CLI" --dir "$s" pick --print >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "fuzzel with an icon" "$work/red.png"
  local row name base
  IFS='|' read -r row name <<<"$(tr '\0\037' '||' <"$work/rows" | sed 's/|icon|/|/')"
  base=$(cat "$work/data-dirs")
  [[ $base == "$work/cache/clipstore/thumbnails/"*:/usr/share ]] ||
    fail "fuzzel's XDG_DATA_DIRS: '$base'"
  base=${base%%:*}
  [[ $name != */* && -n $name ]] || fail "icon name '$name'"
  [[ $(png_facts "$base/icons/hicolor/128x128/apps/$name.png" 2>&1) == "128 80 ff0000" ]] ||
    fail "no thumbnail named $name in $base"
}

# wofi is handed each image's thumbnail as "img:PATH:text:", and each other
# row one blank square as large as wofi's images, so that every row is drawn
# one height; no clip's text that it would read as an image or a text field;
# it prints the chosen row, which names its clip.
test_rows_and_choices_for_wofi() {
  local s=$work/wofi-store bin=$work/wofi-bin
  rm -rf "$s" "$work/cache"
  path_with "$bin" cat # and no other picker
  make_solid_png "$work/red.png" 64 32 ff0000
  make_solid_png "$work/blue.png" 20 60 0000ff
  "$CLI" --dir "$s" store --label 'x:img:/etc/passwd' <"$work/red.png"
  printf 'img:%s:text:trap' "$work/red.png" >"$work/trap"
  "$CLI" --dir "$s" store <"$work/trap"
  printf 'a:text:b context: ok' | "$CLI" --dir "$s" store
  "$CLI" --dir "$s" store <"$work/blue.png"
  "$CLI" --dir "$s" pin 4
  # The stand-in records its arguments and rows, then prints line
  # $PICK_LINE of them, or $PICK_ANSWER.
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >"$PICK_LOG"\ncat >"$PICK_ROWS"\n%s\n' \
    'if [ -n "$PICK_LINE" ]; then sed -n "${PICK_LINE}p" "$PICK_ROWS"; else printf "%s\n" "$PICK_ANSWER"; fi' \
    >"$bin/wofi"
  chmod +x "$bin/wofi"
  wofi_pick() { # line answer
    PATH=$bin WAYLAND_DISPLAY=wl-test XDG_CACHE_HOME=$work/cache \
      PICK_LOG=$work/wofi.args PICK_LINE=$1 PICK_ANSWER=$2 \
      "$CLI" --dir "$s" pick --print >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
  }
  wofi_pick 1 ''
  expect_picked "wofi's first row" "$work/blue.png"
  [[ $(cat "$work/wofi.args") == '--dmenu --allow-images --parse-search --insensitive --cache-file=/dev/null --define=image_size=48 --prompt=clipboard history' ]] ||
    fail "wofi's arguments: $(cat "$work/wofi.args")"
  local zw=$'\xe2\x80\x8b' rows=() blue_icon red_icon blank
  mapfile -t rows <"$work/rows"
  blue_icon=${rows[0]#img:} blue_icon=${blue_icon%%:text:*}
  red_icon=${rows[3]#img:} red_icon=${red_icon%%:text:*}
  blank=${rows[1]#img:} blank=${blank%%:text:*}
  local expected=(
    "img:$blue_icon:text: ★ [image 20x60 png $(stat -c %s "$work/blue.png") B]"
    "img:$blank:text: a:text${zw}:b context${zw}: ok"
    "img:$blank:text: img${zw}:$work/red.png:text${zw}:trap"
    "img:$red_icon:text: [image 64x32 png $(stat -c %s "$work/red.png") B: x:img${zw}:/etc/passwd]"
  )
  printf '%s\n' "${expected[@]}" | cmp -s - "$work/rows" ||
    fail "wofi's rows: $(printf '%s\n' "${expected[@]}" | diff - "$work/rows")"
  local c icon
  for c in "$blue_icon|20 60 0000ff" "$red_icon|64 32 ff0000"; do
    icon=${c%|*}
    [[ $icon == "$work/cache/clipstore/thumbnails/"*.png ]] || fail "wofi's icon '$icon'"
    [[ $(png_facts "$icon" 2>&1) == "${c#*|}" ]] ||
      fail "thumbnail $icon: $(png_facts "$icon" 2>&1), not ${c#*|}"
  done
  [[ $(dirname "$blank") == "$(dirname "$red_icon")" ]] ||
    fail "the blank picture $blank is not in the checked thumbnail directory"
  [[ $(png_alpha_range "$blank" 2>&1) == '48 48 0 0' ]] ||
    fail "the blank picture $blank: $(png_alpha_range "$blank" 2>&1), not 48x48 and clear"
  # Made once: a second pick finds it and hands the same file.
  local made
  made=$(stat -c %Y.%i "$blank")
  wofi_pick 1 ''
  [[ $(stat -c %Y.%i "$blank") == "$made" ]] || fail "the blank picture was made anew"
  # line | answer | the clip it gives, or the message
  local cases=(
    "2||a:text:b context: ok"
    "3||$work/trap"
    "4||$work/red.png"
    "|img:$work/red.png:text:trap|not a row"
    "|trap|not a row"
    "|[image 20x60 png $(stat -c %s "$work/blue.png") B]|no clip holds"
  )
  local line answer want
  for c in "${cases[@]}"; do
    IFS='|' read -r line answer want <<<"$c"
    wofi_pick "$line" "$answer"
    if [[ $want == 'not a row' || $want == 'no clip holds' ]]; then
      expect_failure "wofi printing '$answer'" "${want/not a row/not a row of the list}"
    elif [[ -f $want ]]; then
      expect_picked "wofi's row $line" "$want"
    else
      printf '%s' "$want" >"$work/want"
      expect_picked "wofi's row $line" "$work/want"
    fi
  done
}

test_plain_commands_load_no_image_library() {
  ldd "$CLI" | grep -i -e png -e pixbuf && fail "the command links an image library"
  [[ -x $(dirname "$CLI")/clipstore-thumbnail ]] || fail "no thumbnail helper beside the command"
}

test_cancelled_pick_is_silent_exit_1() {
  local picker
  for picker in 'exit 130' 'true' 'cat >/dev/null; exit 1' 'echo' \
    'sed -n 1p; exit 1' 'kill -INT $$'; do
    pick --print --picker "$picker"
    expect_cancelled "picker '$picker'"
  done
  # Ctrl-C on a terminal interrupts the whole foreground process group: the
  # picker ends, the command reports a cancelled pick instead of dying.
  setsid -w "$CLI" --dir "$store" pick --print --picker 'kill -INT 0; sleep 5' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_cancelled "interrupt to the process group"
}

# A line that names no row is searched for in the clips' texts (it may be
# a text typed in the picker); what no clip holds is named.
test_choices_that_name_no_clip() {
  pick --print --picker 'echo hello'
  expect_failure "typed text" "no clip holds 'hello'"
  # A list line or an id is not a row.
  pick --print --picker 'echo 3'
  expect_failure "an id" "no clip holds '3'"
  pick --print --picker 'printf "3\tnaïve café ✓\n"'
  expect_failure "a list line" "no clip holds '3 naïve café ✓'"
  # A row with something after it, or only its start: that start is found,
  # and the same line is not a row of the clips found either.
  pick --print --picker 'printf "naïve café ✓ \n"'
  expect_failure "a row and a space" "no clip holds"
  pick --print --picker 'printf "naïve café\n"'
  expect_failure "the start of a row" "not a row of the list: 'naïve café'"
}

# Clips whose rows do not show a word: one on the second line, one past
# the row's 80 characters; a third holds both words in its row.
make_search_store() { # store
  rm -rf "$1"
  printf 'cd /srv/backup\ntar cf - . | gzip -9 > all.tgz\n' >"$work/gzip-clip"
  printf '%szebrafish\n' "$(printf 'word %.0s' {1..20})" >"$work/zebra-clip"
  printf 'gzip and zebrafish' >"$work/both-clip"
  "$CLI" --dir "$1" store <"$work/gzip-clip"
  "$CLI" --dir "$1" store <"$work/zebra-clip"
  printf 'first copy' | "$CLI" --dir "$1" store
  "$CLI" --dir "$1" store <"$work/both-clip"
}

# A picker that prints a typed text naming no row gets the clips holding
# it, best first, as a second list; its choice there is the clip. The
# stand-in types $PICK_TYPED, then chooses line $PICK_LINE (or that
# the second list.
test_typed_text_is_searched_in_whole_texts() {
  local s=$work/search-store bin=$work/search-bin
  make_search_store "$s"
  local chooser='if [ -e "$PICK_ROWS.1" ]; then cat >"$PICK_ROWS.2"; CHOOSE; else cat >"$PICK_ROWS.1"; printf "%s\n" "$PICK_TYPED"; fi'
  local name
  for name in dmenu wofi bemenu fuzzel; do
    # Each alone on its PATH, beside cat and sed.
    path_with "$bin/$name" cat
    printf '#!/bin/sh\n%s\n' "${chooser/CHOOSE/sed -n "\${PICK_LINE}p" "\$PICK_ROWS.2"}" >"$bin/$name/$name"
    chmod +x "$bin/$name/$name"
  done
  local gzip_row='cd /srv/backup ↵ tar cf - . | gzip -9 > all.tgz ⏎ 2 lines'
  local zebra_row
  zebra_row="$(printf 'word %.0s' {1..15})word…"
  # picker | typed | line chosen | the clip | the second list
  local cases=(
    "dmenu|gzip|2|gzip-clip|gzip and zebrafish;$gzip_row"
    "dmenu|ZEBRAFISH|2|zebra-clip|gzip and zebrafish;$zebra_row"
    "wofi|tar cf|1|gzip-clip|$gzip_row"
    "bemenu|gzip -9|1|gzip-clip|$gzip_row"
    "fuzzel|zebrafish|2|zebra-clip|gzip and zebrafish;$zebra_row"
    "--picker|gzip|2|gzip-clip|gzip and zebrafish;$gzip_row"
  )
  local c picker typed line want second display args on_path
  for c in "${cases[@]}"; do
    IFS='|' read -r picker typed line want second <<<"$c"
    rm -f "$work/rows.1" "$work/rows.2"
    display=WAYLAND_DISPLAY=wl-test args=() on_path=$picker
    [[ $picker == dmenu ]] && display=DISPLAY=$fake_x
    [[ $picker == --picker ]] && on_path=dmenu args=(--picker "$bin/dmenu/dmenu")
    env PATH="$bin/$on_path" "$display" "PICK_TYPED=$typed" \
      PICK_LINE="$line" XDG_CACHE_HOME="$work/cache" \
      "$CLI" --dir "$s" pick --print "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    expect_picked "$picker, '$typed'" "$work/$want"
    # wofi's rows, as it is handed them, carry zero-width spaces.
    tr ';' '\n' <<<"$second" >"$work/second.expected"
    sed 's/\xe2\x80\x8b//g' "$work/rows.2" 2>&1 | cmp -s "$work/second.expected" - ||
      fail "$picker, '$typed': second list $(diff "$work/second.expected" "$work/rows.2" 2>&1)"
  done
  # What no clip holds is named; an empty history is searched for nothing.
  rm -f "$work/rows.1" "$work/rows.2"
  PICK_TYPED='no such words' pick --print --picker "$bin/dmenu/dmenu"
  expect_failure "a text no clip holds" "no clip holds 'no such words'"
  [[ ! -e $work/rows.2 ]] || fail "a second list of no clips was shown"
}

# rofi is handed each text whole beside its row when the row does not
# show all of it, on one line, for its matching.
test_rofi_is_handed_whole_texts() {
  local s=$work/search-store bin=$work/rofi-search-bin
  make_search_store "$s"
  printf 'x\033\037y\nz' | "$CLI" --dir "$s" store
  mkdir -p "$bin"
  printf '#!/bin/sh\ncat >"$PICK_ROWS"; exit 1\n' >"$bin/rofi"
  chmod +x "$bin/rofi"
  PATH=$bin:$PATH DISPLAY=$fake_x "$CLI" --dir "$s" pick --print </dev/null
  local row
  mapfile -t rows < <(tr '\0\037' '||' <"$work/rows")
  local expected=(
    'x y ↵ z ⏎ 2 lines|meta|x y z'
    'gzip and zebrafish'
    'first copy'
    "$(printf 'word %.0s' {1..15})word…|meta|$(printf 'word %.0s' {1..20})zebrafish"
    'cd /srv/backup ↵ tar cf - . | gzip -9 > all.tgz ⏎ 2 lines|meta|cd /srv/backup tar cf - . | gzip -9 > all.tgz'
  )
  for row in "${!expected[@]}"; do
    [[ ${rows[row]-} == "${expected[row]}" ]] ||
      fail "rofi's row $row: '${rows[row]-}', not '${expected[row]}'"
  done
  ((${#rows[@]} == ${#expected[@]})) || fail "rofi got ${#rows[@]} rows"
}

# Started from a key binding, pick has no terminal for its reason: a
# notify-send found on PATH shows it; on a terminal it is left alone.
test_failure_shown_as_a_notification() {
  local bin=$work/notify-bin
  mkdir -p "$bin"
  printf '#!/bin/sh\nprintf "%%s|" "$@" >>"%s"\n' "$work/notified" \
    >"$bin/notify-send"
  chmod +x "$bin/notify-send"
  PATH=$bin:$PATH pick --print --picker 'echo hello'
  expect_failure "typed text" "no clip holds 'hello'"
  grep -qF "clipstore pick|no clip holds 'hello': choose a row, or type a part of a clip's text|" \
    "$work/notified" 2>/dev/null ||
    fail "no notification of the failed pick: '$(cat "$work/notified" 2>&1)'"
  rm -f "$work/notified"
  PATH=$bin:$PATH script -qec "\"$CLI\" --dir \"$store\" pick --print --picker 'echo hello'" \
    /dev/null >/dev/null 2>&1 </dev/null
  [[ ! -e $work/notified ]] || fail "a pick on a terminal notified: $(cat "$work/notified")"
}

test_missing_pickers_are_named() {
  pick --print --picker 'no-such-picker-here'
  expect_failure "missing --picker" "no-such-picker-here"
  [[ $err == *"could not be run"* ]] || fail "missing --picker: '$err'"
  mkdir -p "$work/empty-bin"
  PATH="$work/empty-bin" "$CLI" --dir "$store" pick --print \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "nothing on PATH" "no picker found"
  [[ $err == *"--picker CMD"* ]] || fail "no picker: '$err'"
}

# A fake of each picker logs how it was called and picks the second row:
# by its position for those told to print it, else by its text.
make_fake_pickers() { # dir name...
  local dir=$1 name sed choose
  sed=$(command -v sed)
  shift
  mkdir -p "$dir"
  for name in "$@"; do
    case $name in
    rofi) choose="$sed -n 2p >/dev/null; echo 1" ;;
    # a row's text, without its icon
    fuzzel) choose="$sed '2!d; s/\\x0.*//'" ;;
    *) choose="$sed -n 2p" ;;
    esac
    printf '#!/bin/sh\necho "%s $*" >"$PICK_LOG"\n%s\n' \
      "$name" "$choose" >"$dir/$name"
    chmod +x "$dir/$name"
  done
}

test_first_picker_found_for_the_session() {
  # display variables | pickers on PATH | the expected call
  local cases=(
    "WAYLAND_DISPLAY=wl-test DISPLAY=$fake_x|fuzzel wofi rofi dmenu|fuzzel --dmenu --width=60 --prompt=clipboard history: "
    "DISPLAY=$fake_x|fuzzel wofi rofi bemenu dmenu|rofi -dmenu -i -no-custom -format i -show-icons -theme-str element-icon { size: 2em; } element-text { vertical-align: 0.5; } listview { lines: 10; } -p clipboard history"
    'WAYLAND_DISPLAY=wl-test|wofi bemenu dmenu|wofi --dmenu --allow-images --parse-search --insensitive --cache-file=/dev/null --define=image_size=48 --prompt=clipboard history'
    'WAYLAND_DISPLAY=wl-test|bemenu dmenu|bemenu -l 20 -p clipboard history'
    "DISPLAY=$fake_x|fuzzel wofi dmenu|dmenu -l 20 -p clipboard history"
    'WAYLAND_DISPLAY=wl-test|dmenu|'
    '|fuzzel rofi bemenu dmenu|'
  )
  local c i=0 displays names expected
  for c in "${cases[@]}"; do
    IFS='|' read -r displays names expected <<<"$c"
    i=$((i + 1))
    # shellcheck disable=SC2086 # names is a list of words
    make_fake_pickers "$work/pickers$i" $names
    rm -f "$work/picker.log"
    # shellcheck disable=SC2086 # displays is a list of assignments
    env PATH="$work/pickers$i" PICK_LOG="$work/picker.log" $displays \
      "$CLI" --dir "$store" pick --print >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    if [[ -z $expected ]]; then
      expect_failure "[$displays] with $names" "no picker found"
      [[ ! -e $work/picker.log ]] || fail "[$displays]: ran $(cat "$work/picker.log")"
    else
      expect_picked "[$displays] with $names" "$work/image.png"
      [[ $(cat "$work/picker.log" 2>/dev/null) == "$expected" ]] ||
        fail "[$displays] with $names: ran '$(cat "$work/picker.log" 2>/dev/null)', not '$expected'"
    fi
  done
}

# A picker is not started on a display that does not answer: pick says
# which, and how to go on.
test_dead_display_is_named() {
  local bin=$work/dead-bin
  make_fake_pickers "$bin" rofi dmenu wofi fuzzel
  # display variables | pickers on PATH | the variable named
  local cases=(
    "DISPLAY=$dead_x|rofi|DISPLAY '$dead_x'"
    "DISPLAY=$dead_x|dmenu|DISPLAY '$dead_x'"
    "WAYLAND_DISPLAY=wl-gone|wofi|WAYLAND_DISPLAY 'wl-gone'"
    "WAYLAND_DISPLAY=wl-gone DISPLAY=$fake_x|fuzzel|WAYLAND_DISPLAY 'wl-gone'"
    "WAYLAND_DISPLAY=$work/no-socket|wofi|WAYLAND_DISPLAY '$work/no-socket'"
  )
  local c displays names named
  for c in "${cases[@]}"; do
    IFS='|' read -r displays names named <<<"$c"
    rm -f "$work/picker.log"
    # shellcheck disable=SC2086 # displays is a list of assignments
    env PATH="$bin" PICK_LOG="$work/picker.log" $displays \
      "$CLI" --dir "$store" pick --print >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    expect_failure "[$displays] $names" "no display server answers at $named"
    [[ $err == *"unset ${named%% *}"* ]] || fail "[$displays]: '$err' says nothing to do"
    [[ ! -e $work/picker.log ]] || fail "[$displays]: ran $(cat "$work/picker.log")"
  done
  # rofi, which shows on either, is started when one of them answers.
  rm -f "$bin/wofi" "$bin/fuzzel" "$bin/dmenu"
  env PATH="$bin" PICK_LOG="$work/picker.log" DISPLAY="$fake_x" \
    WAYLAND_DISPLAY=wl-gone "$CLI" --dir "$store" pick --print \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "rofi with a live X display" "$work/image.png"
}

# fzf is chosen on a terminal, shows the previews without their ids; Enter
# picks, Ctrl-C (a key to fzf) cancels.
tmux_run() { # script: runs it in a new terminal
  tmux -L "$tmux_socket" -f /dev/null new-session -d -x 100 -y 20 \
    "env PATH='$PATH' bash --norc --noprofile -c '$1'"
}
screen_has() { tmux -L "$tmux_socket" capture-pane -p | grep -q -- "$1"; }
# Whether the row is the selected one: fzf draws its pointer before it (">"
# or, in newer versions, a bar), and two spaces before any other row.
screen_selects() { # row
  tmux -L "$tmux_socket" capture-pane -p | awk -v row="$1" '
    { at = index($0, row)
      if (at > 2 && substr($0, at - 1, 1) == " " && substr($0, at - 2, 1) != " ")
        found = 1 }
    END { exit !found }'
}
test_fzf_on_a_terminal() {
  command -v tmux >/dev/null || {
    fail "tmux is not installed"
    return
  }
  local key
  for key in Enter C-c; do
    rm -f "$work/tty.out" "$work/tty.rc"
    tmux_run "\"\$PICK_CLI\" --dir \"\$PICK_STORE\" pick --print >$work/tty.out; echo \$? >$work/tty.rc; sleep 30"
    waits_for screen_has "two ↵ lines ⏎ 2 lines" || fail "fzf never showed the list"
    tmux -L "$tmux_socket" capture-pane -p >"$work/screen"
    grep -q '[0-9][[:space:]]\+two ↵' "$work/screen" &&
      fail "fzf shows the positions: $(grep 'two ↵' "$work/screen")"
    grep -q '^clipboard history>' "$work/screen" ||
      fail "fzf's prompt: $(head -n 1 "$work/screen")"
    tmux -L "$tmux_socket" send-keys -l 'café'
    waits_for screen_has "1/1" || fail "fzf did not filter to one clip"
    tmux -L "$tmux_socket" send-keys "$key"
    waits_for test -s "$work/tty.rc" || fail "$key: the pick never ended"
    if [[ $key == Enter ]]; then
      [[ $(cat "$work/tty.rc") == 0 ]] || fail "Enter: exit $(cat "$work/tty.rc")"
      cmp -s "$work/cafe" "$work/tty.out" || fail "Enter: picked '$(cat "$work/tty.out")'"
    else
      [[ $(cat "$work/tty.rc") == 1 ]] || fail "C-c: exit $(cat "$work/tty.rc")"
      [[ ! -s $work/tty.out ]] || fail "C-c: printed '$(cat "$work/tty.out")'"
      screen_has "clipstore:" && fail "C-c: a message on the terminal"
    fi
    tmux -L "$tmux_socket" kill-server 2>/dev/null
  done
}

# fzf's rows come from the store's search as the text is typed: a word on
# a second line or past the row's end finds its clip.
test_fzf_finds_words_it_does_not_show() {
  command -v tmux >/dev/null || {
    fail "tmux is not installed"
    return
  }
  export PICK_SEARCH_STORE=$work/fzf-search-store
  make_search_store "$PICK_SEARCH_STORE"
  local c typed want
  for c in 'gzip -9|gzip-clip' 'word zebrafish|zebra-clip' 'GZIP AND|both-clip'; do
    typed=${c%|*} want=${c#*|}
    rm -f "$work/tty.out" "$work/tty.rc"
    tmux_run "\"\$PICK_CLI\" --dir \"\$PICK_SEARCH_STORE\" pick --print >$work/tty.out; echo \$? >$work/tty.rc; sleep 30"
    waits_for screen_has "first copy" || fail "'$typed': fzf never showed the list"
    tmux -L "$tmux_socket" send-keys -l "$typed"
    waits_for screen_has " 1/1 " || fail "'$typed': fzf did not come to one clip: $(tmux -L "$tmux_socket" capture-pane -p)"
    tmux -L "$tmux_socket" send-keys Enter
    waits_for test -s "$work/tty.rc" || fail "'$typed': the pick never ended"
    [[ $(cat "$work/tty.rc") == 0 ]] || fail "'$typed': exit $(cat "$work/tty.rc")"
    cmp -s "$work/$want" "$work/tty.out" || fail "'$typed': picked '$(cat "$work/tty.out")'"
    tmux -L "$tmux_socket" kill-server 2>/dev/null
  done
}

# fzf's preview pane shows a text whole; its keys pin and delete the
# selected clip and reload the rows without leaving.
test_fzf_preview_and_keys() {
  local s=$work/keys-store
  rm -rf "$s"
  export PICK_KEYS_STORE=$s
  printf 'first copy' | "$CLI" --dir "$s" store
  printf 'def main():\n    print("hello")\n    return 0\n' | "$CLI" --dir "$s" store
  printf 'newest' | "$CLI" --dir "$s" store
  rm -f "$work/tty.out" "$work/tty.rc"
  tmux -L "$tmux_socket" -f /dev/null new-session -d -x 120 -y 20 \
    "env PATH='$PATH' bash --norc --noprofile -c '\"\$PICK_CLI\" --dir \"\$PICK_KEYS_STORE\" pick --print >$work/tty.out; echo \$? >$work/tty.rc; sleep 30'"
  waits_for screen_has "newest" || fail "fzf never showed the list"
  tmux -L "$tmux_socket" send-keys Up
  waits_for screen_has 'print("hello")' || fail "the preview does not show the whole text"
  screen_has 'return 0' || fail "the preview lacks the last line"
  tmux -L "$tmux_socket" send-keys C-p
  waits_for screen_selects '★ def main(): ↵ print("hello") ↵ return 0 ⏎ 3 lines' ||
    fail "ctrl-p: no star on the row"
  [[ $("$CLI" --dir "$s" list | grep -c '^2	\* ') == 1 ]] || fail "ctrl-p did not pin clip 2"
  tmux -L "$tmux_socket" send-keys Up C-d
  waits_for screen_has ' 2/2 ' || fail "ctrl-d: the rows were not reloaded"
  screen_has 'first copy' && fail "ctrl-d: the deleted row is still shown"
  [[ $("$CLI" --dir "$s" list | cut -f1 | tr '\n' ' ') == "3 2 " ]] ||
    fail "ctrl-d did not delete clip 1: $("$CLI" --dir "$s" list)"
  tmux -L "$tmux_socket" send-keys -l newest
  waits_for screen_has ' 1/1 ' || fail "fzf did not filter after the reload"
  tmux -L "$tmux_socket" send-keys Enter
  waits_for test -s "$work/tty.rc" || fail "the pick never ended"
  [[ $(cat "$work/tty.rc") == 0 && $(cat "$work/tty.out") == newest ]] ||
    fail "picked '$(cat "$work/tty.out")', exit $(cat "$work/tty.rc")"
  tmux -L "$tmux_socket" kill-server 2>/dev/null
}

test_fzf_preview_of_an_image() {
  local s=$work/preview-store
  rm -rf "$s"
  "$CLI" --dir "$s" store --label 'my shot' <"$work/image.png"
  printf 'tab\there\nesc \033]2;x\007 end' | "$CLI" --dir "$s" store
  "$CLI" --dir "$s" pick --preview 2 >"$work/preview"
  printf 'tab here\nesc  ]2;x  end\n' | cmp -s - "$work/preview" ||
    fail "text preview: $(od -An -c "$work/preview")"
  # Without chafa on PATH: the image's description.
  path_with "$work/no-chafa-bin"
  PATH=$work/no-chafa-bin "$CLI" --dir "$s" pick --preview 1 >"$work/preview"
  [[ $(cat "$work/preview") == "[image 40x30 png $(stat -c %s "$work/image.png") B: my shot]" ]] ||
    fail "image preview without chafa: $(cat "$work/preview")"
  # With it: the picture drawn, in the pane's size.
  if command -v chafa >/dev/null; then
    FZF_PREVIEW_COLUMNS=20 FZF_PREVIEW_LINES=8 "$CLI" --dir "$s" pick --preview 1 \
      >"$work/preview"
    [[ $(sed -n 1p "$work/preview") == "[image 40x30 png"* ]] ||
      fail "image preview: $(sed -n 1p "$work/preview")"
    (($(wc -l <"$work/preview") >= 3)) && grep -q $'\033\\[' "$work/preview" ||
      fail "chafa drew nothing: $(od -An -c "$work/preview" | head -3)"
  else
    fail "chafa is not installed"
  fi
  "$CLI" --dir "$s" pick --preview 9 >/dev/null 2>"$work/err"
  grep -q "clip id 9 not found" "$work/err" || fail "preview of a missing clip: $(cat "$work/err")"
}

test_pick_delete_and_pin() {
  # Neither needs a clipboard tool nor a display; nothing is printed.
  path_with "$work/act-bin"
  PATH=$work/act-bin "$CLI" --dir "$store" pick --pin --picker 'sed -n 3p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "--pin" /dev/null
  [[ $(cs list | grep '^3	') == $'3\t* naïve café ✓' ]] || fail "--pin: $(cs list | grep '^3	')"
  PATH=$work/act-bin "$CLI" --dir "$store" pick --delete --picker 'sed -n 2p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "--delete" /dev/null
  [[ $(cs list | cut -f1 | tr '\n' ' ') == "5 3 2 1 " ]] ||
    fail "--delete: $(cs list | cut -f1 | tr '\n' ' ')"
  [[ ! -e $store/img_4.png ]] || fail "--delete left the image file"
  PATH=$work/act-bin "$CLI" --dir "$store" pick --delete --picker 'exit 1' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_cancelled "cancelled --delete"
  [[ $(cs list | wc -l) == 4 ]] || fail "a cancelled --delete deleted"
  fill_store
}

test_pick_moves_the_chosen_clip_to_the_top_without_a_watcher() {
  # No watcher runs: pick itself makes the clip it puts on the clipboard
  # the newest, keeping its id, pin and label. A later capture of the same
  # bytes, as a watcher makes when it sees them, saves nothing.
  # row | option | ids afterwards, newest first
  local cases=(
    '3||3 5 4 2 1'
    '2||4 5 3 2 1'
    '1||5 4 3 2 1'
    '5|--pin-first|1 5 4 3 2'
    '3|--print|5 4 3 2 1'
  )
  local bin=$work/top-bin c row option want
  path_with "$bin" cat
  printf '#!/bin/sh\ncat >"$PICK_LOG"\n' >"$bin/xclip"
  chmod +x "$bin/xclip"
  for c in "${cases[@]}"; do
    IFS='|' read -r row option want <<<"$c"
    fill_store
    [[ $option == --pin-first ]] && { cs pin 1 >/dev/null || fail "pin 1"; option=; }
    local id=${want%% *} line saved
    line=$(cs list | grep "^$id	")
    rm -f "$work/top.clip"
    env PATH="$bin" PICK_LOG="$work/top.clip" DISPLAY=:99 "$CLI" --dir "$store" \
      pick $option --picker "sed -n ${row}p" >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    [[ $status -eq 0 && -z $err ]] || fail "row $row $option: exit $status ($err)"
    [[ $(cs list | cut -f1 | tr '\n' ' ') == "$want " ]] ||
      fail "row $row $option: order $(cs list | cut -f1 | tr '\n' ' '), not $want"
    [[ -n $option ]] && continue
    [[ $(cs list | sed -n 1p) == "$line" ]] ||
      fail "row $row: the newest line is '$(cs list | sed -n 1p)', not '$line'"
    saved=$(stat -c '%i %s %Z' "$store/clips.json")
    cs store <"$work/top.clip" || fail "row $row: capture of the clipboard"
    [[ $(stat -c '%i %s %Z' "$store/clips.json") == "$saved" ]] ||
      fail "row $row: capturing the picked clip again saved the store"
  done
  fill_store
  # On a full disk the move cannot be saved: the clip still goes on the
  # clipboard, with a warning, and the history keeps its order.
  local full=$work/full-disk
  mkdir -p "$full"
  if ((EUID == 0)) && mount -t tmpfs -o size=256k tmpfs "$full" 2>/dev/null; then
    "$CLI" --dir "$full/store" store <"$work/first" &&
      "$CLI" --dir "$full/store" store <"$work/cafe" || fail "full disk: filling the store"
    dd if=/dev/zero of="$full/filler" bs=4k 2>/dev/null
    rm -f "$work/top.clip"
    env PATH="$bin" PICK_LOG="$work/top.clip" DISPLAY=:99 "$CLI" --dir "$full/store" \
      pick --picker 'sed -n 2p' >"$work/out" 2>"$work/err" </dev/null
    status=$?
    [[ $status -eq 0 ]] || fail "full disk: exit $status ($(cat "$work/err"))"
    cmp -s "$work/top.clip" "$work/first" || fail "full disk: the clip did not reach the clipboard"
    grep -q "warning" "$work/err" || fail "full disk: no warning ($(cat "$work/err"))"
    [[ $("$CLI" --dir "$full/store" list | cut -f1 | tr '\n' ' ') == "2 1 " ]] ||
      fail "full disk: the order changed"
    umount "$full"
  fi
}

test_paste_tools() {
  # The keys typed, by a stand-in that logs its arguments, after the clip
  # reached a stand-in clipboard tool: display | option | expected call
  local cases=(
    'WAYLAND_DISPLAY=wl-test|--paste|wtype -M shift -k Insert -m shift -p Shift_L'
    'WAYLAND_DISPLAY=wl-test|--paste=ctrl+v|wtype -M ctrl -k v -m ctrl -p Shift_L'
    'WAYLAND_DISPLAY=wl-test|--paste=ctrl+shift+v|wtype -M ctrl -M shift -k v -m shift -m ctrl -p Shift_L'
    'DISPLAY=:99|--paste|xdotool key --clearmodifiers shift+Insert'
    'DISPLAY=:99|--paste=ctrl+v|xdotool key --clearmodifiers ctrl+v'
  )
  local bin=$work/paste-bin c displays option expected name
  path_with "$bin" cat
  for name in wl-copy xclip; do
    printf '#!/bin/sh\ncat >"$PICK_LOG.clip"\n' >"$bin/$name"
    chmod +x "$bin/$name"
  done
  for name in wtype xdotool; do
    printf '#!/bin/sh\n[ -s "$PICK_LOG.clip" ] && echo "%s $*" >"$PICK_LOG"\n' "$name" >"$bin/$name"
    chmod +x "$bin/$name"
  done
  for c in "${cases[@]}"; do
    IFS='|' read -r displays option expected <<<"$c"
    fill_store
    rm -f "$work/paste.log" "$work/paste.log.clip"
    env PATH="$bin" PICK_LOG="$work/paste.log" "$displays" "$CLI" --dir "$store" \
      pick "$option" --picker 'sed -n 3p' >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    expect_picked "$displays $option" /dev/null
    cmp -s "$work/cafe" "$work/paste.log.clip" || fail "$option: the clip did not reach the clipboard first"
    [[ $(cat "$work/paste.log" 2>/dev/null) == "$expected" ]] ||
      fail "$displays $option: typed '$(cat "$work/paste.log" 2>/dev/null)'"
  done
  # Without the typing tool: a message before the picker runs.
  rm "$bin/wtype" "$bin/xdotool"
  for displays in WAYLAND_DISPLAY=wl-test DISPLAY=:99; do
    env PATH="$bin" "$displays" "$CLI" --dir "$store" pick --paste \
      --picker 'touch "$PICK_STORE.picked"; sed -n 1p' >"$work/out" 2>"$work/err" </dev/null
    status=$? err=$(cat "$work/err")
    expect_failure "$displays without its typing tool" "--paste needs"
    [[ $err == *"install wtype"* || $err == *"install xdotool"* ]] || fail "message: $err"
    [[ ! -e $store.picked ]] || fail "the picker ran without a typing tool"
  done
  fill_store
}

test_store_is_not_locked_while_the_picker_runs() {
  # This picker records a copy and deletes a clip itself before it chooses:
  # both wait for the store's lock, which pick must not hold.
  local picker='printf "while picking" | "$PICK_CLI" --dir "$PICK_STORE" store &&
    "$PICK_CLI" --dir "$PICK_STORE" delete 1 && sed -n 1p'
  timeout 20 "$CLI" --dir "$store" pick --print --picker "$picker" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "picker that stores and deletes" "$work/crlf"
  [[ $(cs list --limit 1) == $'6\twhile picking' ]] ||
    fail "the picker's copy is not the newest: $(cs list --limit 1)"
  [[ $(cs list | cut -f1 | tr '\n' ' ') == "6 5 4 3 2 " ]] ||
    fail "clip 1 was not deleted: $(cs list | cut -f1 | tr '\n' ' ')"
  # The chosen clip deleted while the picker ran.
  pick --print --picker 'row=$(sed -n 2p); "$PICK_CLI" --dir "$PICK_STORE" delete 5 && printf "%s\n" "$row"'
  expect_failure "chosen clip deleted meanwhile" "clip id 5 not found"
  fill_store
}

test_image_file_that_is_not_regular() {
  # A FIFO in place of the image file would block a plain open and read
  # (with the store locked); it is refused at once instead.
  rm -f "$store/img_4.png"
  mkfifo "$store/img_4.png"
  timeout 10 "$CLI" --dir "$store" pick --print --picker 'sed -n 2p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "image file replaced by a FIFO" "not a regular file"
  fill_store
}

test_empty_history() {
  "$CLI" --dir "$work/empty-store" pick --print --picker 'sed -n 1p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "empty history" "the history is empty"
}

test_usage_errors() {
  local args
  for args in 'pick extra' 'pick --picker' 'pick --picker=' 'list --print' \
    'get 1 --picker cat' 'pick --paste --print' 'pick --delete --pin' \
    'pick --paste=alt+v' 'pick --delete --print' 'list --paste' 'pick --preview x'; do
    # shellcheck disable=SC2086 # args is a list of words
    cs $args >/dev/null 2>"$work/err" </dev/null
    status=$?
    [[ $status -eq 2 ]] || fail "clipstore $args: exit $status, not 2"
  done
}

# ---- X11 ----

# Waits (two seconds at most) until the clipboard hands out the file's bytes.
set_clipboard() { # file
  xclip -selection clipboard -i <"$1" >/dev/null 2>&1
  x_clipboard_holds "$1" || fail "the clipboard never held $1"
}
# A PATH holding only the named programs (and what the pickers use).
path_with() { # dir program...
  local dir=$1 name
  shift
  mkdir -p "$dir"
  for name in sed "$@"; do ln -sf "$(command -v "$name")" "$dir/$name"; done
}

test_x11_pick_puts_the_clip_on_the_clipboard() {
  set_clipboard "$work/sentinel"
  pick --picker "grep -m 1 -F 'two'"
  expect_picked "text to the clipboard" /dev/null
  x_clipboard_holds "$work/lines" || fail "the clipboard does not hold the text"
  pick --picker "grep -m 1 -F '[image'"
  expect_picked "image to the clipboard" /dev/null
  x_clipboard_holds "$work/image.png" image/png ||
    fail "the clipboard does not hold the image"
  xclip -selection clipboard -t TARGETS -o | grep -qx image/png ||
    fail "image/png is not offered"
}

test_x11_pick_leaves_no_pipe_open() {
  # xclip stays behind to serve the selection: it must hold neither the
  # output nor the error pipe, or a caller like $(...) would wait for it.
  "$CLI" --dir "$store" pick --picker "grep -m 1 -F 'café'" 2>&1 </dev/null |
    {
      timeout 10 cat >"$work/said"
      echo $? >"$work/pipe.rc"
    }
  status=${PIPESTATUS[0]}
  [[ $status -eq 0 ]] || fail "exit $status"
  [[ $(cat "$work/pipe.rc") == 0 ]] || fail "the pipe stayed open after pick"
  [[ ! -s $work/said ]] || fail "pick said '$(cat "$work/said")'"
  x_clipboard_holds "$work/cafe" || fail "the clipboard does not hold the text"
}

test_x11_cancelled_pick_leaves_the_clipboard() {
  local picker
  set_clipboard "$work/sentinel"
  for picker in 'exit 130' 'true'; do
    pick --picker "$picker"
    expect_cancelled "picker '$picker'"
    x_clipboard_holds "$work/sentinel" || fail "'$picker' changed the clipboard"
  done
}

# The real dmenu, found on PATH and driven with key presses through XTEST.
test_x11_dmenu_driven_by_keys() {
  local tool key
  for tool in dmenu xdotool; do
    command -v "$tool" >/dev/null || {
      fail "$tool is not installed"
      return
    }
  done
  path_with "$work/dmenu-bin" dmenu xclip
  for key in Return Escape; do
    set_clipboard "$work/sentinel"
    rm -f "$work/dmenu.rc"
    {
      # Bounded, so that a dmenu that never shows fails instead of hanging.
      timeout 20 env PATH="$work/dmenu-bin" "$CLI" --dir "$store" pick \
        >"$work/out" 2>"$work/err" </dev/null
      echo $? >"$work/dmenu.rc"
    } &
    local pick_pid=$!
    waits_for xdotool search --class dmenu >/dev/null ||
      fail "$key: no dmenu window"
    xdotool type 'naïve'
    xdotool key "$key"
    waits_for test -s "$work/dmenu.rc" || fail "$key: the pick never ended"
    wait "$pick_pid"
    status=$(cat "$work/dmenu.rc") err=$(cat "$work/err")
    if [[ $key == Return ]]; then
      expect_picked "dmenu, Return" /dev/null
      x_clipboard_holds "$work/cafe" || fail "dmenu's choice is not on the clipboard"
    else
      expect_cancelled "dmenu, Escape"
      x_clipboard_holds "$work/sentinel" || fail "Escape changed the clipboard"
    fi
  done
}

# The real rofi, typed into: it matches a word past the end of a row (the
# newest clip holds "zebrafish" but not "word") or on a second line, in
# the whole text it is handed beside the row.
test_x11_rofi_finds_words_it_does_not_show() {
  local tool c typed want
  for tool in rofi xdotool; do
    command -v "$tool" >/dev/null || {
      fail "$tool is not installed"
      return
    }
  done
  local s=$work/rofi-search-store
  make_search_store "$s"
  path_with "$work/rofi-bin" rofi
  for c in 'word zebrafish|zebra-clip' 'all.tgz|gzip-clip'; do
    typed=${c%|*} want=${c#*|}
    rm -f "$work/rofi.rc"
    {
      timeout 20 env PATH="$work/rofi-bin" HOME="$work/home" "$CLI" --dir "$s" \
        pick --print >"$work/out" 2>"$work/err" </dev/null
      echo $? >"$work/rofi.rc"
    } &
    local pick_pid=$!
    waits_for xdotool search --class rofi >/dev/null || fail "'$typed': no rofi window"
    xdotool type "$typed"
    # rofi filters as the keys come: the Return after them chooses.
    sleep 0.5
    xdotool key Return
    waits_for test -s "$work/rofi.rc" || fail "'$typed': the pick never ended"
    wait "$pick_pid"
    status=$(cat "$work/rofi.rc") err=$(cat "$work/err")
    expect_picked "rofi, '$typed'" "$work/$want"
  done
}

# --paste types into a window of the test's own: a Tk text field, which
# pastes the CLIPBOARD on ctrl+v and shift+Insert and writes what it holds
# to a file at every change.
test_x11_paste_into_a_window() {
  local keys
  for keys in shift+Insert ctrl+v; do
    rm -f "$work/typed" "$work/tk.ready"
    /usr/bin/python3 - "$work/typed" "$work/tk.ready" <<'PY' &
import sys, tkinter
root = tkinter.Tk(className="pastetarget")
text = tkinter.Text(root, width=40, height=4)
text.pack()
def changed(_event=None):
    text.edit_modified(False)
    open(sys.argv[1], "w").write(text.get("1.0", "end-1c"))
text.bind("<<Modified>>", changed)
def ready():
    root.focus_force()
    text.focus_set()
    open(sys.argv[2], "w").write("ready")
root.after(200, ready)
root.after(60000, root.destroy)
root.mainloop()
PY
    local tk_pid=$!
    waits_for test -e "$work/tk.ready" || fail "$keys: the Tk window never showed"
    waits_for xdotool search --class pastetarget >/dev/null
    xdotool windowfocus --sync "$(xdotool search --class pastetarget | head -n 1)"
    pick --paste="$keys" --picker "grep -m 1 -F 'café'"
    [[ $status -eq 0 && -z $err ]] || fail "$keys: exit $status ($err)"
    waits_for test -s "$work/typed"
    cmp -s "$work/cafe" "$work/typed" ||
      fail "$keys: the window holds '$(cat "$work/typed" 2>/dev/null)'"
    signal_jobs "$tk_pid"
    wait "$tk_pid" 2>/dev/null
  done
}

test_x11_xsel_without_xclip() {
  path_with "$work/xsel-bin" xsel grep
  set_clipboard "$work/sentinel"
  PATH="$work/xsel-bin" "$CLI" --dir "$store" pick --picker "grep -m 1 -F 'café'" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_picked "text through xsel" /dev/null
  x_clipboard_holds "$work/cafe" || fail "xsel did not put the text there"
  set_clipboard "$work/sentinel"
  PATH="$work/xsel-bin" "$CLI" --dir "$store" pick --picker "grep -m 1 -F '[image'" \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "image through xsel" "install xclip"
  x_clipboard_holds "$work/sentinel" || fail "a refused image changed the clipboard"
}

test_x11_no_clipboard_tool() {
  path_with "$work/no-tool-bin"
  PATH="$work/no-tool-bin" "$CLI" --dir "$store" pick \
    --picker 'touch "$PICK_STORE.picked"; sed -n 1p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "no clipboard tool" "install xclip or xsel"
  [[ ! -e $store.picked ]] || fail "the picker ran without a clipboard tool"
  DISPLAY=:9999 "$CLI" --dir "$store" pick --picker 'sed -n 1p' \
    >"$work/out" 2>"$work/err" </dev/null
  status=$? err=$(cat "$work/err")
  expect_failure "xclip without a display" "xclip failed: Error: Can't open display: :9999"
}

# ---- Wayland ----

# As the test user on the headless sway: runs a command.
on_wayland() { "${run_as[@]}" "WAYLAND_DISPLAY=$socket" "$@"; }
wayland_holds() { # file [type]: within two seconds
  local tries=0
  until on_wayland wl-paste --no-newline ${2:+--type "$2"} 2>/dev/null |
    cmp -s - "$1"; do
    ((tries++ < 100)) || return 1
    sleep 0.02
  done
}
wayland_pick() { # args...
  on_wayland "$CLI" --dir "$wstore" pick "$@" >"$work/out" 2>"$work/err" \
    </dev/null
  status=$? err=$(cat "$work/err")
}

test_wayland_pick_puts_the_clip_on_the_clipboard() {
  # The picks choose by text, as each moves its clip to the top.
  # Text that looks like markup stays text: the type is given, not guessed.
  printf '<html><body>not a page</body></html>\n' >"$work/markup"
  on_wayland "$CLI" --dir "$wstore" store <"$work/markup"
  wayland_pick --picker 'sed -n 1p'
  expect_picked "markup text to the clipboard" /dev/null
  wayland_holds "$work/markup" || fail "the clipboard does not hold the text"
  # wl-copy left to guess offers it as text/html first, and an editor
  # that prefers HTML would paste it as a page.
  on_wayland wl-paste --list-types >"$work/types" 2>&1
  [[ $(head -n 1 "$work/types") == 'text/plain;charset=utf-8' ]] &&
    ! grep -q html "$work/types" ||
    fail "text offered as $(tr '\n' ' ' <"$work/types")"
  wayland_pick --picker "grep -m 1 -F '[image'"
  expect_picked "image to the clipboard" /dev/null
  wayland_holds "$work/image.png" image/png ||
    fail "the clipboard does not hold the image"
  wayland_pick --picker "grep -m 1 -F 'two'"
  expect_picked "multi-line text to the clipboard" /dev/null
  wayland_holds "$work/lines" || fail "the clipboard does not hold the lines"
  # Cancelled: the clipboard keeps the last clip.
  wayland_pick --picker 'exit 130'
  expect_cancelled "cancelled on Wayland"
  wayland_holds "$work/lines" || fail "a cancelled pick changed the clipboard"
  # wl-copy's background process holds no pipe of ours.
  on_wayland "$CLI" --dir "$wstore" pick --picker "grep -m 1 -F 'café'" 2>&1 </dev/null |
    {
      timeout 10 cat >"$work/said"
      echo $? >"$work/pipe.rc"
    }
  [[ $(cat "$work/pipe.rc") == 0 ]] || fail "the pipe stayed open after pick"
  wayland_holds "$work/cafe" || fail "the clipboard does not hold the text"
}

# The tools a test drives the session with; a missing one fails the test.
have_tools() { # name...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      fail "$tool is not installed"
      return 1
    }
  done
}

# --paste types into a window of the test's own: a GTK text view, which
# pastes the clipboard on shift+Insert and ctrl+v and writes what it holds
# to a file at every change. The real wtype types the keys.
test_wayland_paste_into_a_window() {
  have_tools wtype || return
  local c keys row clip typed=$work/sway-home/typed ready=$work/sway-home/gtk.ready
  # keys | the row picked | the clip
  for c in 'shift+Insert|naïve|cafe' 'ctrl+v|two ↵ lines|lines'; do
    IFS='|' read -r keys row clip <<<"$c"
    rm -f "$typed" "$ready"
    # Started without a function between, so that $! is the window's.
    "${run_as[@]}" "WAYLAND_DISPLAY=$socket" /usr/bin/python3 - "$typed" "$ready" <<'PY' &
import os, sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
typed, ready = sys.argv[1], sys.argv[2]
win = Gtk.Window(title="pastetarget")
view = Gtk.TextView()
win.add(view)
def changed(buffer):
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    with open(typed + ".new", "w") as f:
        f.write(text)
    os.rename(typed + ".new", typed)
view.get_buffer().connect("changed", changed)
def focused(_window, _event):
    open(ready, "w").write("ready")
    return False
win.connect("focus-in-event", focused)
win.connect("destroy", Gtk.main_quit)
win.show_all()
GLib.timeout_add(60000, Gtk.main_quit)
Gtk.main()
PY
    local gtk_pid=$!
    waits_for test -e "$ready" || fail "$keys: the GTK window never had the focus"
    wayland_pick --paste="$keys" --picker "grep -m 1 -F '$row'"
    [[ $status -eq 0 && -z $err ]] || fail "$keys: exit $status ($err)"
    waits_for test -s "$typed"
    cmp -s "$work/$clip" "$typed" ||
      fail "$keys: the window holds '$(cat "$typed" 2>/dev/null)'"
    signal_jobs "$gtk_pid"
    wait "$gtk_pid" 2>/dev/null
  done
}

# The colour at the centre of the screen, as "WIDTH HEIGHT RRGGBB".
screen_centre() {
  on_wayland grim "$work/sway-home/screen.png" &&
    png_facts "$work/sway-home/screen.png"
}
centre_is_not() { [[ $(screen_centre 2>/dev/null) != "$1" ]]; }

# The real wofi with thumbnails, driven by the real wtype: a row chosen by
# an image's label gives the image; a text naming a picture as wofi would
# read one is searched as text (wofi leaves image paths out of its
# search), so it was not read as an image; Escape cancels.
test_wayland_wofi_driven_by_keys() {
  have_tools wofi wtype grim || return
  local s=$work/sway-home/wofi-store bin=$work/wofi-bin
  path_with "$bin" wofi
  make_solid_png "$work/red.png" 64 32 ff0000
  make_solid_png "$work/sway-home/picture.png" 64 32 00ff00
  printf 'img:%s:text:trap' "$work/sway-home/picture.png" >"$work/trap"
  on_wayland "$CLI" --dir "$s" store --label 'red square' <"$work/red.png"
  on_wayland "$CLI" --dir "$s" store <"$work/trap"
  on_wayland "$CLI" --dir "$s" store <"$work/cafe"
  local c typed key want before
  # typed | key | the clip, cancelled, or not a row (wofi prints a typed
  # text that matches no row)
  for c in 'red squ|Return|red.png' 'picture.png|Return|trap' 'NAïVE CAF|Return|cafe' \
    'red|Escape|cancelled' 'qqq|Return|not a row'; do
    IFS='|' read -r typed key want <<<"$c"
    before=$(screen_centre)
    rm -f "$work/wofi.rc"
    {
      timeout 30 "${run_as[@]}" "WAYLAND_DISPLAY=$socket" "PATH=$bin" "$CLI" \
        --dir "$s" pick --print >"$work/out" 2>"$work/err" </dev/null
      echo $? >"$work/wofi.rc"
    } &
    local pick_pid=$!
    waits_for centre_is_not "$before" || fail "'$typed': wofi never showed"
    # wofi filters a moment after the last key: Return waits for it.
    on_wayland LANG=C.UTF-8 wtype -s 300 "$typed" -s 600 -k "$key"
    waits_for test -s "$work/wofi.rc" || fail "'$typed': the pick never ended"
    wait "$pick_pid"
    status=$(cat "$work/wofi.rc") err=$(cat "$work/err")
    if [[ $want == cancelled ]]; then
      expect_cancelled "wofi, $key"
    elif [[ $want == 'not a row' ]]; then
      expect_failure "wofi, '$typed' $key" "no clip holds 'qqq'"
    else
      expect_picked "wofi, '$typed' $key" "$work/$want"
    fi
  done
}

# The heights of the rows drawn in a column of the screen, from two
# screenshots taken before and after the selection moved one row down: the
# pixels that changed are the two rows; the first ends where the
# selection's colour (a few pixels below its edge) last shows before, the
# second starts where it first shows after. Prints "FIRST SECOND".
moved_selection_heights() { # before.png after.png x
  /usr/bin/python3 - "$@" <<'PY'
import sys, gi
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf
a, b = (GdkPixbuf.Pixbuf.new_from_file(p) for p in sys.argv[1:3])
x = int(sys.argv[3])
def column(p):
    px, rs, n = p.get_pixels(), p.get_rowstride(), p.get_n_channels()
    return [px[y * rs + x * n:y * rs + x * n + 3] for y in range(p.get_height())]
ca, cb = column(a), column(b)
changed = [y for y in range(len(ca)) if ca[y] != cb[y]]
if not changed:
    sys.exit("nothing changed in column %d" % x)
top, bottom = changed[0], changed[-1]
selected = ca[top + 3]
if cb[bottom - 3] != selected:
    sys.exit("the selection is drawn in two colours")
end = max(y for y in range(top, bottom + 1) if ca[y] == selected)
start = min(y for y in range(top, bottom + 1) if cb[y] == selected)
print(end + 1 - top, bottom + 1 - start)
PY
}

# The real wofi draws every row one height, text rows as tall as rows with
# a picture, whatever the picture's shape: the selection, moved down row by
# row, is as tall on each.
test_wayland_wofi_rows_one_height() {
  have_tools wofi wtype grim || return
  local s=$work/sway-home/height-store bin=$work/height-bin
  path_with "$bin" wofi
  make_solid_png "$work/wide.png" 400 40 ff0000
  make_solid_png "$work/tall.png" 30 300 0000ff
  on_wayland "$CLI" --dir "$s" store <"$work/wide.png"
  printf 'a text between pictures' | on_wayland "$CLI" --dir "$s" store
  on_wayland "$CLI" --dir "$s" store <"$work/tall.png"
  printf 'the newest text' | on_wayland "$CLI" --dir "$s" store
  local before shot=$work/sway-home/rows rc=$work/height.rc
  before=$(screen_centre)
  rm -f "$rc"
  {
    timeout 60 "${run_as[@]}" "WAYLAND_DISPLAY=$socket" "PATH=$bin" "$CLI" \
      --dir "$s" pick --print >"$work/out" 2>"$work/err" </dev/null
    echo $? >"$rc"
  } &
  local pick_pid=$! width i heights
  waits_for centre_is_not "$before" || fail "wofi never showed"
  sleep 1 # wofi draws its rows after its window
  on_wayland grim "$shot-0.png"
  width=$(png_facts "$shot-0.png" | cut -d' ' -f1)
  # wofi is centred, half the screen wide: a column near its right edge,
  # past every row's text.
  for i in 1 2 3; do
    on_wayland wtype -k Down
    sleep 1
    on_wayland grim "$shot-$i.png"
    heights=$(moved_selection_heights "$shot-$((i - 1)).png" "$shot-$i.png" $((width * 73 / 100)) 2>&1)
    read -r first second <<<"$heights"
    [[ -n $first && $first == "$second" ]] ||
      fail "wofi's rows $i and $((i + 1)) are drawn $heights pixels tall"
  done
  on_wayland wtype -k Escape
  waits_for test -s "$rc" || fail "the pick never ended"
  wait "$pick_pid"
}

# The compositor, then the store every Wayland test picks from.
# The real wofi, typed into: a text that matches no row (here a word past
# the end of a row) is searched for, and the clips holding it come as a
# second list, in which Return chooses.
test_wayland_typed_words_found_in_a_second_list() {
  local s=$work/sway-home/second-store bin=$work/second-bin picker real
  printf '%szebrafish\n' "$(printf 'word %.0s' {1..20})" >"$work/zebra-clip"
  printf 'gzip and zebrafish' >"$work/both-clip"
  on_wayland "$CLI" --dir "$s" store <"$work/zebra-clip"
  on_wayland "$CLI" --dir "$s" store <"$work/both-clip"
  for picker in wofi; do
    have_tools "$picker" wtype grim || continue
    # The picker, started through a script that counts its starts.
    real=$(command -v "$picker")
    path_with "$bin"
    printf '#!/bin/sh\necho >>"$PICK_STARTS"\nexec %s "$@"\n' "$real" >"$bin/$picker"
    chmod 755 "$bin" "$bin/$picker"
    local starts=$work/sway-home/starts before
    rm -f "$starts" "$work/second.rc"
    before=$(screen_centre)
    {
      timeout 30 "${run_as[@]}" "WAYLAND_DISPLAY=$socket" "PATH=$bin" \
        LANG=C.UTF-8 "PICK_STARTS=$starts" "$CLI" --dir "$s" pick --print \
        >"$work/out" 2>"$work/err" </dev/null
      echo $? >"$work/second.rc"
    } &
    local pick_pid=$!
    waits_for centre_is_not "$before" || fail "$picker never showed: $(grep -v "info:" "$work/err")"
    # Return after a pause long enough for a busy machine's wofi to have
    # filtered its rows by the text: pressed earlier, it chooses a row.
    on_wayland LANG=C.UTF-8 wtype -s 300 'word zebrafish' -s 1500 -k Return
    waits_for test "$(wc -l <"$starts" 2>/dev/null)" = 2 ||
      fail "$picker: no second list ($(cat "$work/err"))"
    waits_for centre_is_not "$before" || fail "$picker never showed the second list"
    on_wayland wtype -s 600 -k Return
    waits_for test -s "$work/second.rc" || fail "$picker: the pick never ended"
    wait "$pick_pid"
    rm -f "$bin/$picker"
    status=$(cat "$work/second.rc") err=$(cat "$work/err")
    expect_picked "$picker, a word past the row's end" "$work/zebra-clip"
  done
}

start_sway_with_clips() {
  start_sway
  run_as+=("PICK_CLI=$CLI" "PICK_STORE=$work/sway-home/store")
  wstore=$work/sway-home/store
  local f
  for f in first lines cafe; do
    on_wayland "$CLI" --dir "$wstore" store <"$work/$f"
  done
  on_wayland "$CLI" --dir "$wstore" store <"$work/image.png"
  keep_a_keyboard
}

# A headless sway has no keyboard of its own, and wtype adds one only while
# it runs: a window is given the keyboard's focus as the first key arrives,
# and misses that key. A virtual keyboard that stays keeps the seat's
# keyboard, as a desktop's physical one does.
keep_a_keyboard() {
  command -v wtype >/dev/null || return 0
  "${run_as[@]}" "WAYLAND_DISPLAY=$socket" wtype -s 3600000 &
  pids+=($!)
}

# Sockets that answer as a local X display and as the Wayland display
# wl-test would, for the stand-in pickers: pick checks that the display of
# the picker it starts answers. Sets fake_x to that display and dead_x to
# one where nothing answers.
start_fake_displays() {
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$XDG_RUNTIME_DIR"
  python3 - "$XDG_RUNTIME_DIR/wl-test" "$work/fake-displays" <<'PY' &
import os, select, socket, sys

def answers(n):
    for name in ("\0/tmp/.X11-unix/X%d" % n, "/tmp/.X11-unix/X%d" % n):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(name)
            return True
        except OSError:
            pass
        finally:
            s.close()
    return False

wayland = socket.socket(socket.AF_UNIX)
wayland.bind(sys.argv[1])
wayland.listen(16)
x, n = None, 4000 + os.getpid() % 1000
while x is None:
    n += 1
    if answers(n) or os.path.exists("/tmp/.X%d-lock" % n):
        continue
    x = socket.socket(socket.AF_UNIX)
    try:
        x.bind("\0/tmp/.X11-unix/X%d" % n)
    except OSError:
        x = None
dead = n + 1
while answers(dead):
    dead += 1
x.listen(16)
with open(sys.argv[2] + ".tmp", "w") as f:
    print(":%d :%d" % (n, dead), file=f)
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
while True:
    for s in select.select([x, wayland], [], [])[0]:
        s.accept()[0].close()
PY
  pids+=($!)
  waits_for test -s "$work/fake-displays" || fail "the stand-in displays did not start"
  read -r fake_x dead_x <"$work/fake-displays"
}

case $part in
x11)
  start_xvfb
  tests=$(declare -F | awk '{print $3}' | grep '^test_x11_')
  ;;
wayland)
  start_sway_with_clips
  tests=$(declare -F | awk '{print $3}' | grep '^test_wayland_')
  ;;
*)
  start_fake_displays
  tests=$(declare -F | awk '{print $3}' | grep '^test_' |
    grep -v -e '^test_x11_' -e '^test_wayland_')
  ;;
esac
for current in $tests; do
  echo "$current"
  "$current"
done
((failures == 0)) || exit 1
echo "pick tests ($part) passed"
