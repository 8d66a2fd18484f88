#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# pick on a Wayland compositor that offers neither a layer-shell, nor a
# virtual keyboard, nor data-control (a headless weston; GNOME's Mutter
# offers none of them either) beside a private Xvfb standing for its
# Xwayland: the Wayland pickers (wofi, fuzzel) are passed over for rofi on
# the X display, the clip goes back through xclip rather than wl-copy, and
# --paste is refused before any picker opens, saying what works instead.
# Exits 77 (skipped) with the reason when weston, Xvfb, rofi or xdotool
# cannot be used.
# Usage: test_pick_no_layer_shell.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1
weston_pid=
cleanup_more() {
  if [[ -n $weston_pid ]]; then
    signal_jobs "$weston_pid"
    wait "$weston_pid" 2>/dev/null
  fi
}

store=$work/store
cs() { "$CLI" --dir "$store" "$@"; }

for tool in weston rofi xdotool wofi; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
socket=clipstore-test-weston
# weston 10 names its backends by file, later versions by a short name.
start_weston() { # backend
  weston --backend="$1" --socket="$socket" --idle-time=0 \
    >"$work/weston.log" 2>&1 &
  weston_pid=$!
  local tries=0
  until [[ -S $XDG_RUNTIME_DIR/$socket ]]; do
    kill -0 "$weston_pid" 2>/dev/null || {
      wait "$weston_pid" 2>/dev/null
      weston_pid=
      return 1
    }
    ((tries++ < 400)) || return 1
    sleep 0.05
  done
}
start_weston headless-backend.so || start_weston headless ||
  skip "weston cannot start: $(tail -n 3 "$work/weston.log" | tr '\n' ' ')"
start_xvfb
export WAYLAND_DISPLAY=$socket

# The compositor is what this test assumes it is.
current="the globals weston announces"
"$(dirname "$CLI")/clipstore-wayland-watch" --globals >"$work/globals" ||
  fail "--globals failed"
grep -qx wl_compositor "$work/globals" || fail "wl_compositor is not listed: $(cat "$work/globals")"
for absent in zwlr_layer_shell_v1 zwp_virtual_keyboard_manager_v1 zwlr_data_control_manager_v1; do
  ! grep -qx "$absent" "$work/globals" || skip "this weston offers $absent"
done
[[ $(sort "$work/globals" | uniq -d) == "" ]] || fail "a global is listed twice"

for text in 'the older clip' 'the newest clip'; do
  printf '%s' "$text" | cs store
done
printf 'the older clip' >"$work/older"

# PATH with the named programs, each through a wrapper that notes its run
# in $work/ran.
path_of() { # dir program...
  local dir=$1 name
  shift
  mkdir -p "$dir"
  for name in sh sed cat "$@"; do
    command -v "$name" >/dev/null || continue
    printf '#!/bin/sh\necho %s >>"%s/ran"\nexec "%s" "$@"\n' \
      "$name" "$work" "$(command -v "$name")" >"$dir/$name"
    chmod +x "$dir/$name"
  done
}
ran() { grep -qsx "$1" "$work/ran"; }

current="rofi on the X display, the clip back through xclip"
path_of "$work/all" wofi fuzzel bemenu rofi dmenu wl-copy xclip
: >"$work/ran"
{
  timeout 30 env PATH="$work/all" "$CLI" --dir "$store" pick \
    >"$work/pick.out" 2>"$work/pick.err" </dev/null
  echo $? >"$work/pick.rc"
} &
pick_pid=$!
waits_for xdotool search --class rofi >/dev/null || fail "no rofi window on $DISPLAY"
xdotool key Down
sleep 0.3
xdotool key Return
waits_for test -s "$work/pick.rc" || fail "the pick never ended"
wait "$pick_pid"
[[ $(cat "$work/pick.rc") == 0 ]] ||
  fail "exit $(cat "$work/pick.rc"): $(cat "$work/pick.err")"
x_clipboard_holds "$work/older" || fail "the X clipboard does not hold the chosen clip"
for unused in wofi fuzzel wl-copy; do
  ! ran "$unused" || fail "$unused was run"
done
ran xclip || fail "xclip was not run"
newest_is "$work/older" || fail "the chosen clip is not the newest"

current="only Wayland pickers: refused, naming what opens here"
path_of "$work/wayland-only" wofi fuzzel xclip
# bemenu draws on Wayland whenever WAYLAND_DISPLAY is set: DISPLAY does not
# make it one that opens here. (A stand-in: bemenu is seldom installed.)
printf '#!/bin/sh\necho bemenu >>"%s/ran"\nexit 1\n' "$work" >"$work/wayland-only/bemenu"
chmod +x "$work/wayland-only/bemenu"
: >"$work/ran"
timeout 30 env PATH="$work/wayland-only" "$CLI" --dir "$store" pick \
  >/dev/null 2>"$work/err" </dev/null
status=$?
[[ $status == 1 ]] || fail "exit $status, not 1"
for word in zwlr_layer_shell_v1 rofi fzf; do
  said "$word" "$work/err" || fail "the message does not name $word: $(cat "$work/err")"
done
! ran wofi && ! ran fuzzel && ! ran bemenu || fail "a Wayland picker was run"

current="--paste: refused before the picker opens"
path_of "$work/paste" rofi xclip wtype xdotool
: >"$work/ran"
timeout 30 env PATH="$work/paste" "$CLI" --dir "$store" pick --paste \
  >/dev/null 2>"$work/err" </dev/null
status=$?
[[ $status == 1 ]] || fail "exit $status, not 1"
for word in zwp_virtual_keyboard_manager_v1 ctrl+v; do
  said "$word" "$work/err" || fail "the message does not name $word: $(cat "$work/err")"
done
for unused in rofi wtype xdotool; do
  ! ran "$unused" || fail "$unused was run"
done

((failures == 0))
