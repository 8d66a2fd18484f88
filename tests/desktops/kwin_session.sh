#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A virtual KWin (Plasma's compositor) and clipstore used in it: run by
# test_desktops.sh inside its Debian root, as the user, under
# dbus-run-session. KWin offers data-control, so watch records on Wayland
# itself; it offers no virtual keyboard, so --paste is refused. Prints
# "ok NAME" or "FAIL NAME" per check, and exits non-zero when one failed.
# Usage: kwin_session.sh BUILD_DIR OUT_DIR
set -u
build=$1
tools=$1/tools
out=$2
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$tools:$PATH
export XDG_RUNTIME_DIR=/run/user/$(id -u)
work=$(mktemp -d)
source "$here/session_checks.sh"

export WAYLAND_DISPLAY=wayland-kwin-test
unset DISPLAY
kwin_wayland --virtual --socket "$WAYLAND_DISPLAY" --width 1280 --height 800 \
  >"$work/kwin.log" 2>&1 &
pids=($!)
waits_for 30 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ||
  give_up "KWin did not start: $(tail -n 5 "$work/kwin.log")"
echo "kwin: $(kwin_wayland --version), WAYLAND_DISPLAY=$WAYLAND_DISPLAY"

check_globals_with "zwlr_data_control_manager_v1 zwlr_layer_shell_v1"
check_globals_without "zwp_virtual_keyboard_manager_v1"
report_kept_without_watch
check_watch_records_and_skips
check_paste_refused
finish_checks
