#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Password tools that take their password off the clipboard themselves, run
# for real beside `clipstore watch` on a private display (x11: Xvfb, where
# they copy with xclip; wayland: a headless sway, where they copy with
# wl-copy) and a session bus of the test's own:
# - keepassxc-cli clip, which copies without the password manager's hint
#   and clears by copying an empty text;
# - pass -c, which asks Klipper's interface on the session bus (through
#   qdbus) to clear the history, then puts the previous clipboard back.
# Each password is recorded while it is on the clipboard, and neither stays
# in the history; the copies made before them do, and (x11) so does a clip
# older than a minute, which pass's clear leaves. Then what an empty copy
# does not erase: (x11) a clip older than a minute, a clip the clipboard no
# longer held, a pinned clip.
# Exits 77 (skipped) with the reason when a tool or the display is missing.
# Usage: test_watch_password_tools.sh x11|wayland PATH_TO_CLIPSTORE
set -u
KIND=$1
CLI=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1

for tool in keepassxc-cli pass gpg gpgconf dbus-daemon; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# pass calls qdbus by its name; Debian 13's Qt 6 package puts it only in
# Qt's own directory, which a user would add to PATH.
if ! command -v qdbus >/dev/null; then
  for qt_bin in /usr/lib/qt6/bin /usr/lib/qt5/bin; do
    [[ -x $qt_bin/qdbus ]] && PATH=$PATH:$qt_bin && break
  done
  command -v qdbus >/dev/null || skip "qdbus is not installed"
fi

xvfb_pid= sway_pid=
case $KIND in
x11)
  start_xvfb
  home=$work/home
  mkdir -m 700 "$home"
  user=(env -u WAYLAND_DISPLAY "HOME=$home" "DISPLAY=$DISPLAY")
  ;;
wayland)
  start_sway
  home=$work/sway-home
  user=("${run_as[@]}" "WAYLAND_DISPLAY=$socket")
  ;;
*)
  echo "usage: test_watch_password_tools.sh x11|wayland PATH_TO_CLIPSTORE" >&2
  exit 2
  ;;
esac
user+=("GNUPGHOME=$home/.gnupg" "PASSWORD_STORE_DIR=$home/.password-store")

"${user[@]}" dbus-daemon --session --nofork --print-address=1 \
  >"$work/bus" 2>"$work/bus.err" &
pids+=($!)
waits_for test -s "$work/bus" ||
  skip "dbus-daemon cannot start: $(cat "$work/bus.err")"
user+=("DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")")
cleanup_more() {
  "${user[@]}" gpgconf --kill gpg-agent 2>/dev/null
}

store=$home/store
cs() { "${user[@]}" "$CLI" --dir "$store" "$@"; }
text() { # name text: a file holding the text
  printf '%s' "$2" >"$work/$1"
}
copy() { # file
  case $KIND in
  x11) "${user[@]}" xclip -selection clipboard -i <"$1" >/dev/null 2>&1 ;;
  wayland) "${user[@]}" wl-copy -t text/plain <"$1" 2>>"$work/wl-copy.log" ;;
  esac
}
copy_in_foreground() { # file: the copying program runs until killed
  case $KIND in
  x11) exec "${user[@]}" xclip -selection clipboard -i -quiet <"$1" >/dev/null 2>&1 ;;
  wayland) exec "${user[@]}" wl-copy --foreground -t text/plain <"$1" ;;
  esac
}
clipboard_is() { # file
  case $KIND in
  x11) "${user[@]}" xclip -selection clipboard -o 2>/dev/null ;;
  wayland) "${user[@]}" timeout 5 wl-paste --no-newline 2>/dev/null ;;
  esac | cmp -s - "$1"
}
stored() { # file: some clip holds it
  [[ -n $(ids_holding "$1") ]]
}
stored_once() { # file
  [[ $(ids_holding "$1" | wc -l) -eq 1 ]]
}
gone() { # file
  ! stored "$1"
}
marker=0
copy_marker() { # a fresh text, recorded: the copies before it are handled
  marker=$((marker + 1))
  text marker "marker $marker"
  copy "$work/marker"
  waits_for newest_is "$work/marker" || fail "marker $marker was not stored"
}

"${user[@]}" "$CLI" --dir "$store" watch 2>"$work/watch.err" &
pids+=($!)
# The watcher's helper answers Klipper's interface once it owns the name.
waits_for "${user[@]}" qdbus org.kde.klipper /klipper >/dev/null 2>&1 ||
  fail "nothing answers org.kde.klipper on the session bus"

text empty ""
# ---- x11: an empty copy a minute after the copy leaves it ----
# (The rule is the same on every display; one wait of a minute is enough.)
if [[ $KIND == x11 ]]; then
  current="a clip older than a minute"
  text old "copied more than a minute before the empty copy"
  copy "$work/old"
  waits_for newest_is "$work/old" || fail "the copy was not stored"
  sleep 62
  copy "$work/empty"
  copy_marker
  stored "$work/old" || fail "an empty copy erased a clip older than a minute"
fi

# ---- keepassxc-cli clip: cleared by an empty copy ----
current="keepassxc-cli"
text before-kp "copied before keepassxc-cli"
text kp-pw "Hunter2-kp-pw"
copy "$work/before-kp"
waits_for newest_is "$work/before-kp" || fail "the copy before was not stored"
printf 'dbpw\ndbpw\n' | "${user[@]}" keepassxc-cli db-create -p \
  "$home/db.kdbx" >/dev/null 2>&1 || skip "keepassxc-cli cannot make a database"
printf 'dbpw\n%s\n%s\n' "Hunter2-kp-pw" "Hunter2-kp-pw" |
  "${user[@]}" keepassxc-cli add -p "$home/db.kdbx" mail >/dev/null 2>&1 ||
  skip "keepassxc-cli cannot add an entry"
printf 'dbpw\n' | "${user[@]}" keepassxc-cli clip "$home/db.kdbx" mail 5 \
  >"$work/kp.out" 2>&1 &
kp_pid=$!
waits_for stored "$work/kp-pw" ||
  fail "the password was not recorded while on the clipboard"
wait "$kp_pid" || fail "keepassxc-cli failed: $(cat "$work/kp.out")"
waits_for gone "$work/kp-pw" || fail "the password stayed after the clear"
stored_once "$work/before-kp" || fail "the copy before it is not kept once"
clipboard_is "$work/kp-pw" && fail "the clipboard still holds the password"

# ---- pass -c: the history cleared on the bus, the clipboard put back ----
current="pass"
"${user[@]}" gpg --batch --passphrase '' --quick-gen-key \
  'clipstore test <clipstore-test@example.invalid>' default default never \
  >/dev/null 2>&1 || skip "gpg cannot make a key"
key=$("${user[@]}" gpg --list-keys --with-colons 2>/dev/null |
  awk -F: '$1 == "fpr" { print $10; exit }')
"${user[@]}" pass init "$key" >/dev/null 2>&1 || skip "pass init failed"
printf 'Hunter2-pass-pw\n' | "${user[@]}" pass insert -e web/site \
  >/dev/null 2>&1 || skip "pass cannot insert a password"
text before-pass "copied before pass"
text pass-pw "Hunter2-pass-pw"
copy "$work/before-pass"
waits_for newest_is "$work/before-pass" || fail "the copy before was not stored"
"${user[@]}" PASSWORD_STORE_CLIP_TIME=4 pass -c web/site >"$work/pass.out" 2>&1 ||
  fail "pass -c failed: $(cat "$work/pass.out")"
waits_for stored "$work/pass-pw" ||
  fail "the password was not recorded while on the clipboard"
waits_for clipboard_is "$work/before-pass" ||
  fail "pass did not put the previous clipboard back"
copy_marker
gone "$work/pass-pw" || fail "the password stayed after pass's clear"
stored_once "$work/before-pass" || fail "the copy before it is not kept once"
[[ $KIND != x11 ]] || stored "$work/old" ||
  fail "a clip older than a minute went with pass's clear"

# ---- What an empty copy leaves ----
current="the copy before the cleared one"
text older "copied, then replaced"
text replaced "replaced, then cleared"
copy "$work/older"
waits_for newest_is "$work/older" || fail "the first copy was not stored"
copy "$work/replaced"
waits_for newest_is "$work/replaced" || fail "the second copy was not stored"
copy "$work/empty"
waits_for gone "$work/replaced" || fail "the copy cleared stayed"
stored "$work/older" || fail "the copy before it went too"
# A second empty copy replaced an empty one, which recorded nothing.
copy "$work/empty"
copy_marker
stored "$work/older" || fail "a second empty copy erased an older clip"

if [[ $KIND == x11 ]]; then
  current="a clipboard left with no owner"
  text unowned "copied, then cleared by xsel"
  copy "$work/unowned"
  waits_for newest_is "$work/unowned" || fail "the copy was not stored"
  "${user[@]}" xsel --clipboard --clear
  waits_for gone "$work/unowned" || fail "the copy cleared stayed"
fi

current="a pinned clip"
text pinned "copied and pinned"
copy "$work/pinned"
waits_for newest_is "$work/pinned" || fail "the copy was not stored"
cs pin "$(ids_holding "$work/pinned")" || fail "cannot pin"
copy "$work/empty"
copy_marker
stored "$work/pinned" || fail "an empty copy erased a pinned clip"

current="the kept clipboard after a clear"
# The copying program goes away and the watcher keeps its copy; a clear on
# the bus erases it, and the clipboard then serves neither it nor an older
# clip.
text kept-pw "Hunter2-kept-pw"
copy_in_foreground "$work/kept-pw" &
owner=$!
pids+=("$owner")
waits_for newest_is "$work/kept-pw" || fail "the copy was not stored"
kill "$owner"
wait "$owner"
waits_for clipboard_is "$work/kept-pw" || fail "the copy was not kept"
"${user[@]}" qdbus org.kde.klipper /klipper \
  org.kde.klipper.klipper.clearClipboardHistory >/dev/null ||
  fail "clearClipboardHistory failed"
gone "$work/kept-pw" || fail "the clear left the copy"
clipboard_is "$work/kept-pw" && fail "the clipboard still serves the copy"
clipboard_is "$work/pinned" && fail "the clipboard serves an older clip"
unset current

# The Wayland watcher says once that the kept clip it asked for is gone.
grep -v -x "clipstore: clip id [0-9]* not found" "$work/watch.err" \
  >"$work/other.err"
[[ -s $work/other.err ]] &&
  fail "the watcher complained: $(cat "$work/other.err")"
exit $((failures > 0))
