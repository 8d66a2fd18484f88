#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A headless GNOME Shell on Wayland, and clipstore used in it as a person
# would: run by test_desktops.sh inside its Debian root, as the user, under
# dbus-run-session. GNOME's Mutter offers no data-control, so watch records
# the X clipboard of Xwayland, which Mutter keeps in step with the Wayland
# one; pick opens rofi on Xwayland and puts the clip back with xclip.
# Prints "ok NAME" or "FAIL NAME" (with what was seen) per check, and exits
# non-zero when one failed.
# Usage: gnome_session.sh BUILD_DIR OUT_DIR
set -u
build=$1
tools=$1/tools
out=$2
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$tools:$PATH
export XDG_RUNTIME_DIR=/run/user/$(id -u)
work=$(mktemp -d)
source "$here/session_checks.sh"

gnome-shell --headless --wayland --virtual-monitor 1280x800 >"$work/shell.log" 2>&1 &
shell_pid=$!
pids=("$shell_pid")
# Mutter names the sockets it listens on; Xwayland starts at the first X
# client.
named() { sed -n "s/.*$1.*/\\1/p" "$work/shell.log" | head -n 1; }
waits_for 60 grep -q 'GNOME Shell started' "$work/shell.log" ||
  give_up "GNOME Shell did not start: $(tail -n 5 "$work/shell.log")"
export WAYLAND_DISPLAY DISPLAY XAUTHORITY
WAYLAND_DISPLAY=$(named "Using Wayland display name '\\([^']*\\)'")
DISPLAY=$(named 'Using public X11 display \(:[0-9]*\)')
XAUTHORITY=$(ls -t "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
echo "gnome-shell: $(gnome-shell --version), WAYLAND_DISPLAY=$WAYLAND_DISPLAY DISPLAY=$DISPLAY"

# The seat has no keyboard until a remote desktop session gives it one;
# the overview GNOME opens at start then goes with an Escape.
mkfifo "$work/keys"
python3 "$here/gnome_keyboard.py" "$work/keyboard.ready" <"$work/keys" \
  >"$work/keyboard.log" 2>&1 &
pids+=($!)
exec 7>"$work/keys"
waits_for 30 test -s "$work/keyboard.ready" ||
  give_up "no remote desktop keyboard: $(cat "$work/keyboard.log")"
overview_active() {
  gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive 2>/dev/null |
    grep -q true
}
# An Escape pressed while the overview still opens is lost: pressed again
# until the overview is gone.
overview_closed() {
  overview_active || return 0
  echo "key Escape" >&7
  sleep 0.5
  ! overview_active
}
echo "key Escape" >&7
sleep 0.5
waits_for 30 overview_closed || give_up "the overview stays open"
echo "overview: $(gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
  --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive 2>&1)"
# Ready once a copy on Xwayland reaches the Wayland clipboard.
ready_since=$SECONDS
printf 'the session is ready' | xclip -selection clipboard
waits_for 60 wayland_clipboard_is 'the session is ready' ||
  give_up "an X copy never reached the Wayland clipboard: $(tail -n 5 "$work/shell.log")"
echo "the clipboards are in step after $((SECONDS - ready_since)) s"

check_globals_without "zwlr_data_control_manager_v1 ext_data_control_manager_v1 zwlr_layer_shell_v1 zwp_virtual_keyboard_manager_v1"
report_kept_without_watch
check_watch_records_and_skips
check_x_copies
check_pick_with_rofi gnome
check_paste_refused
finish_checks
