#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Screenshots of `clipstore pick` in rofi and fzf (in an xterm) on a private
# Xvfb server, and in fuzzel and wofi on a headless sway, with a history of
# texts, a multi-line clip and images with their thumbnails. Saved into docs/
# as pick-rofi.png, pick-fzf.png, pick-fuzzel.png and pick-wofi.png.
# Needs: Xvfb, rofi, fzf, xterm, xdotool, imagemagick (import), sway, fuzzel,
# wofi, grim, wtype (`bash scripts/install-deps --screenshots` installs them).
# Usage: scripts/screenshots.sh PATH_TO_CLIPSTORE [OUTPUT_DIR]
set -eu
CLI=$(realpath "$1")
out=$(realpath "${2:-$(dirname "$0")/../docs}")
work=$(mktemp -d)
xvfb_pid=
sway_pid=
skip() {
  echo "screenshots: $*" >&2
  exit 1
}
source "$(dirname "$0")/../tests/support/display_servers.sh"
cleanup() {
  [[ -n ${picker_pid:-} ]] && kill "$picker_pid" 2>/dev/null
  [[ -n ${keyboard_pid:-} ]] && kill "$keyboard_pid" 2>/dev/null
  stop_display_servers
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY
store=$work/store

# Images to copy: a gradient, a plasma, a screenshot-like picture.
convert -size 640x400 gradient:'#2b5876-#4e4376' "$work/gradient.png"
convert -size 400x400 plasma:fractal -seed 7 "$work/plasma.png"
convert -size 800x500 xc:'#f5f5f5' -fill '#3465a4' -draw 'rectangle 0,0 800,60' \
  -fill '#cc0000' -draw 'circle 400,280 400,200' "$work/shot.png"
fill_store() { # cli...
  "$@" store --label 'gradient' <"$work/gradient.png"
  printf 'git rebase --onto main feature~3 feature' | "$@" store
  printf 'def main():\n    print("hello")\n    return 0\n' | "$@" store
  "$@" store <"$work/plasma.png"
  printf 'https://example.org/docs/getting-started#install' | "$@" store
  printf 'Meeting moved to Thursday,   3 pm.\n\nRoom 4.12' | "$@" store
  "$@" store --label 'bug report' <"$work/shot.png"
  printf 'naïve café — ünïcödé ✓' | "$@" store
  "$@" pin 2
}

window_shown() { xdotool search --onlyvisible --class "$1" >/dev/null; }

# ---- X11: rofi, fzf in an xterm ----
start_xvfb_sized() {
  mkfifo "$work/display"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1000x640x24 \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local display
  read -r -t 20 display <"$work/display" || skip "Xvfb cannot start"
  export DISPLAY=:$display
}
start_xvfb_sized
fill_store "$CLI" --dir "$store"
"$CLI" --dir "$store" pick --print >/dev/null 2>&1 &
picker_pid=$!
waits_for window_shown rofi || skip "rofi never showed"
sleep 1
import -window root "$out/pick-rofi.png"
kill "$picker_pid" 2>/dev/null
wait "$picker_pid" 2>/dev/null || true
xdotool search --class rofi >/dev/null 2>&1 && xdotool key Escape
export SHOT_CLI=$CLI SHOT_STORE=$store
xterm -class shot-fzf -geometry 100x24+0+0 -fa 'DejaVu Sans Mono' -fs 11 \
  -e bash --norc --noprofile -c \
  '"$SHOT_CLI" --dir "$SHOT_STORE" pick --print; sleep 60' &
picker_pid=$!
waits_for window_shown shot-fzf || skip "xterm never showed"
sleep 2
wid=$(xdotool search --onlyvisible --class shot-fzf | head -n 1)
# The image above the newest clip, so that the pane shows a picture.
xdotool windowfocus --sync "$wid" key Up
sleep 2
import -window "$wid" "$out/pick-fzf.png"
kill "$picker_pid"
stop_display_servers
xvfb_pid=

# ---- Wayland: fuzzel, then wofi, on a headless sway ----
start_sway
wstore=$work/sway-home/store
sway_env=("${run_as[@]}" "WAYLAND_DISPLAY=$socket" LANG=C.UTF-8
  "XDG_CACHE_HOME=$work/sway-home/cache")
as_sway_user() { "${sway_env[@]}" "$@"; }
fill_store as_sway_user "$CLI" --dir "$wstore"
# A keyboard for the whole session, so that the Escape which closes a
# picker is not the key that gives it the focus (and is lost).
"${sway_env[@]}" wtype -s 3600000 &
keyboard_pid=$!
# The picker that pick finds on the PATH given, shown for a moment, saved as
# docs/pick-NAME.png, then closed.
shoot_on_wayland() { # name path
  "${sway_env[@]}" "PATH=$2" "$CLI" --dir "$wstore" pick --print >/dev/null 2>&1 &
  picker_pid=$!
  sleep 3
  as_sway_user grim "$work/sway-home/$1.png"
  cp "$work/sway-home/$1.png" "$out/pick-$1.png"
  as_sway_user wtype -k Escape
  waits_for eval '! kill -0 "$picker_pid" 2>/dev/null' || skip "$1 did not close"
  picker_pid=
}
shoot_on_wayland fuzzel "$PATH"
# wofi comes after fuzzel in pick's order: it is shown from a PATH that holds
# it alone.
mkdir -m 755 "$work/wofi-bin"
ln -s "$(command -v wofi)" "$work/wofi-bin/wofi"
shoot_on_wayland wofi "$work/wofi-bin"
echo "screenshots in $out: pick-rofi.png pick-fzf.png pick-fuzzel.png pick-wofi.png"
