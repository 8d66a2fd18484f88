#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The lines of list, search and the picker's messages show no character that
# drives a terminal, breaks the line, reorders text or cannot be seen, while
# get still gives a clip's exact bytes. With the part "xterm", a real xterm
# on a private Xvfb server (LANG=C, where it takes the second byte of a
# UTF-8-encoded C1 control as the control itself) runs `clipstore list` and
# keeps its window title; that part exits 77 (skipped) when Xvfb cannot
# start. Usage: test_visible_lines.sh PATH_TO_CLIPSTORE [xterm]
set -u
CLI=$(realpath "$1")
part=${2:-bytes}
xvfb_pid=
sway_pid=
cleanup_more() {
  [[ -n ${xterm_pid:-} ]] && signal_jobs "$xterm_pid"
}
current=setup
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
export HOME=$work/home
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME CLIPBOARD_STATE DISPLAY WAYLAND_DISPLAY

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }

# Every code point that must not reach a line raw: C0 samples and DEL, every
# C1 control, the bidi controls, the line and paragraph separators, the
# zero-width and invisible format characters.
hidden_code_points() {
  local c
  for c in 01 09 0a 0d 1b 7f; do echo "$c"; done
  for ((c = 0x80; c <= 0x9f; ++c)); do printf '%x\n' "$c"; done
  for c in 61c 200b 200c 200d 200e 200f 2028 2029 202a 202b 202c 202d 202e \
    2060 2061 2062 2063 2064 2066 2067 2068 2069 feff; do echo "$c"; done
}
utf8() { python3 -c 'import sys; sys.stdout.buffer.write(chr(int(sys.argv[1], 16)).encode())' "$1"; }
# A real 2x2 PNG.
make_png() { # path
  python3 - "$1" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
open(sys.argv[1], "wb").write(
    b"\x89PNG\r\n\x1a\n" +
    chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
    chunk(b"IDAT", zlib.compress(b"\0" + b"\x80" * 6 + b"\0" + b"\x40" * 6)) +
    chunk(b"IEND", b""))
PY
}

test_each_hidden_character_is_a_space_in_list_and_search() {
  local cp i=0 expected
  make_png "$work/dot.png"
  while read -r cp; do
    i=$((i + 1))
    rm -rf "$store"
    { printf 'left'; utf8 "$cp"; printf 'right'; } >"$work/text"
    cs store <"$work/text" || fail "U+$cp: store failed"
    printf '1\tleft right\n' >"$work/expected"
    cs list >"$work/list"
    cmp -s "$work/expected" "$work/list" ||
      fail "U+$cp: list wrote $(od -An -tx1 "$work/list")"
    cs search left >"$work/search"
    cmp -s "$work/expected" "$work/search" ||
      fail "U+$cp: search wrote $(od -An -tx1 "$work/search")"
    cs get 1 | cmp -s - "$work/text" || fail "U+$cp: get is not byte-exact"
    # The same character in an image's label.
    cs store --label "$(cat "$work/text")" <"$work/dot.png"
    expected=$'2\t[image 2x2 png '"$(stat -c %s "$work/dot.png")"$' B: left right]'
    [[ $(cs list --limit 1) == "$expected" ]] ||
      fail "U+$cp in a label: list wrote $(cs list --limit 1 | od -An -tx1)"
  done < <(hidden_code_points)
  ((i > 50)) || fail "the table of code points is short: $i"
}

test_visible_text_is_left_alone() {
  # Letters of other scripts, right-to-left text itself, combining marks,
  # emoji and U+00A0 are shown as they are.
  local text='naïve Ελληνικά עברית العربية e\xcc\x81 ✓ 😀 \xc2\xa0nbsp'
  rm -rf "$store"
  printf "$text" | cs store
  [[ $(cs list) == "1"$'\t'"$(printf "$text")" ]] ||
    fail "visible text changed: $(cs list | od -An -c)"
}

test_picker_choice_echoed_as_visible_text() {
  rm -rf "$store"
  printf 'one' | cs store
  # C1 CSI, a right-to-left override, a byte that is not UTF-8, ESC.
  printf 'x\xc2\x9b2J\xe2\x80\xaey\xffz\x1b[0m\n' >"$work/choice"
  PICK_CHOICE=$work/choice cs pick --print --picker 'cat "$PICK_CHOICE"' \
    >"$work/out" 2>"$work/err" </dev/null
  local status=$?
  [[ $status -eq 1 ]] || fail "exit $status, not 1"
  local expected
  # A choice that names no row is searched for in the clips' texts.
  expected=$(printf "clipstore: no clip holds 'x 2J y\xef\xbf\xbdz [0m': choose a row, or type a part of a clip's text")
  [[ $(cat "$work/err") == "$expected" ]] ||
    fail "message: $(od -An -tx1 "$work/err")"
  # The same for the line get reads from standard input.
  cs get <"$work/choice" >"$work/out" 2>"$work/err"
  grep -q $'\xc2\x9b\|\xe2\x80\xae\|\xff\|\x1b' "$work/err" &&
    fail "get echoed raw bytes: $(od -An -tx1 "$work/err")"
  grep -q "not a clip id on standard input: 'x 2J y" "$work/err" ||
    fail "get's message: $(cat "$work/err")"
}

test_choice_holding_nul_names_no_clip() {
  rm -rf "$store"
  local n
  for n in 1 2 3; do printf 'clip %s' "$n" | cs store; done
  local choice
  for choice in '3\0garbage\n' '3\0\n' '3\t\0clip 3\n'; do
    cs pick --print --picker "printf '$choice'" >"$work/out" 2>"$work/err" \
      </dev/null
    local status=$?
    [[ $status -eq 1 ]] || fail "'$choice': exit $status, not 1"
    [[ ! -s $work/out ]] || fail "'$choice' picked '$(cat "$work/out")'"
    grep -q "not a row of the list" "$work/err" ||
      fail "'$choice': message '$(cat "$work/err")'"
  done
}

# ---- A real terminal ----

window_property() { xprop -id "$1" "$2" 2>/dev/null; }
property_is() { [[ $(window_property "$1" "$2") == *"\"$3\"" ]]; }
# Runs the command in a new xterm under LANG=C, titled TITLE; after it, the
# script sets the icon name (a control written raw) to "done", so that once
# the icon name reads so, xterm has taken in all the command wrote.
run_in_xterm() { # title command
  LANG=C LC_ALL=C xterm -class "$1" -T "$1" -n started -e bash --norc --noprofile -c \
    "$2; printf '\\033]1;done\\007'; sleep 60" &
  xterm_pid=$!
  # Found by its class: the command may have changed the title already.
  waits_for xdotool search --class "^$1\$" >"$work/wid" ||
    fail "no xterm window titled $1"
  wid=$(head -n 1 "$work/wid")
  waits_for property_is "$wid" WM_ICON_NAME done ||
    fail "$1: the command never ended"
}

test_xterm_keeps_its_title() {
  local osc=$'\xc2\x9d'"2;retitled by a clip"$'\a'
  # The xterm itself takes these bytes as a title change when written raw:
  # without that, the check below could not fail.
  printf '%s' "$osc" >"$work/raw"
  export VISIBLE_RAW=$work/raw VISIBLE_CLI=$CLI VISIBLE_STORE=$store
  run_in_xterm raw-check 'cat "$VISIBLE_RAW"'
  property_is "$wid" WM_NAME "retitled by a clip" ||
    fail "the raw bytes did not retitle xterm: $(window_property "$wid" WM_NAME)"
  signal_jobs "$xterm_pid"
  rm -rf "$store"
  printf 'web page %s text' "$osc" | cs store
  run_in_xterm list-check '"$VISIBLE_CLI" --dir "$VISIBLE_STORE" list'
  property_is "$wid" WM_NAME list-check ||
    fail "list retitled xterm: $(window_property "$wid" WM_NAME)"
  signal_jobs "$xterm_pid"
  xterm_pid=
}

case $part in
xterm)
  for tool in xterm xdotool xprop; do
    command -v "$tool" >/dev/null || {
      echo "FAIL: $tool is not installed" >&2
      exit 1
    }
  done
  start_xvfb
  tests=test_xterm_keeps_its_title
  ;;
*)
  tests=$(declare -F | awk '{print $3}' | grep '^test_' | grep -v '^test_xterm_')
  ;;
esac
for current in $tests; do
  echo "$current"
  "$current"
done
((failures == 0)) || exit 1
echo "visible line tests ($part) passed"
