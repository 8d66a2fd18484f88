#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A headless sway with its Xwayland, and clipstore used in it: run by
# test_desktops.sh inside its Debian root, as the user, under
# dbus-run-session. sway offers data-control, a layer-shell and a virtual
# keyboard; pick opens rofi on its Xwayland (the root has no Wayland
# picker) and puts the clip back with wl-copy, and --paste types with
# wtype. Prints "ok NAME" or
# "FAIL NAME" per check, and exits non-zero when one failed.
# Usage: sway_session.sh BUILD_DIR OUT_DIR
set -u
build=$1
tools=$1/tools
out=$2
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$tools:$PATH
export XDG_RUNTIME_DIR=/run/user/$(id -u)
work=$(mktemp -d)
source "$here/session_checks.sh"

# sway hands the programs it starts its WAYLAND_DISPLAY and DISPLAY.
printf 'exec env > %s/sway.env.part && mv %s/sway.env.part %s/sway.env\n' \
  "$work" "$work" "$work" >"$work/sway.conf"
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 sway -c "$work/sway.conf" \
  >"$work/sway.log" 2>&1 &
pids=($!)
waits_for 30 test -s "$work/sway.env" ||
  give_up "sway did not start: $(tail -n 5 "$work/sway.log")"
export WAYLAND_DISPLAY DISPLAY SWAYSOCK
SWAYSOCK=$(sed -n 's/^SWAYSOCK=//p' "$work/sway.env")
WAYLAND_DISPLAY=$(sed -n 's/^WAYLAND_DISPLAY=//p' "$work/sway.env")
DISPLAY=$(sed -n 's/^DISPLAY=//p' "$work/sway.env")
echo "sway: $(sway --version), WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=$DISPLAY"

check_globals_with "zwlr_data_control_manager_v1 zwlr_layer_shell_v1 zwp_virtual_keyboard_manager_v1"
report_kept_without_watch
check_watch_records_and_skips
check_paste_types
[[ -z $DISPLAY ]] || check_pick_with_rofi sway
finish_checks
