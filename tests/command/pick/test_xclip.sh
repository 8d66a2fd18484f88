#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The clipstore command on a real X clipboard: a private Xvfb server, xclip
# to put texts and a PNG on the clipboard and read them back.
# Exits 77 (skipped) with the reason when Xvfb or xclip cannot be used.
# Usage: test_xclip.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
xvfb_pid=
start_xvfb

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }

# Puts a file on the clipboard; xclip keeps serving it in the background.
set_clipboard() { # file [type]
  xclip -selection clipboard -t "${2:-UTF8_STRING}" -i <"$1" >/dev/null 2>&1
  x_clipboard_holds "$@" || fail "clipboard never held $1"
}

printf 'first copy' >"$work/t1"
printf 'second copy\nwith two lines\n' >"$work/t2"
printf 'third: naïve café ✓' >"$work/t3"
{ printf '\x89PNG\r\n\x1a\n'; head -c 3000 /dev/urandom; } >"$work/shot.png"

for f in "$work/t1" "$work/t2" "$work/t3"; do
  set_clipboard "$f"
  xclip -o -selection clipboard | cs store || fail "store from the clipboard"
done
set_clipboard "$work/shot.png" image/png
xclip -o -selection clipboard -t image/png | cs store --label "from X" ||
  fail "store of the image from the clipboard"

expected=$'4\t[image 3008 bytes: from X]\n3\tthird: naïve café ✓\n2\tsecond copy with two lines \n1\tfirst copy'
[[ $(cs list) == "$expected" ]] || fail "history: $(cs list)"

# Restore older clips to the clipboard and read them back.
cs get 2 | xclip -i -selection clipboard >/dev/null 2>&1
x_clipboard_holds "$work/t2" || fail "restored text differs"
cs get "$(cs list | grep -m1 image)" |
  xclip -i -selection clipboard -t image/png >/dev/null 2>&1
x_clipboard_holds "$work/shot.png" image/png || fail "restored image differs"

((failures == 0)) || exit 1
echo "X clipboard test passed (display $DISPLAY)"
