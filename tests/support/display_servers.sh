# SPDX-License-Identifier: MIT
# Display servers for the command's tests, sourced by them: a private Xvfb
# and a headless sway, and the waits the tests make on them. The servers use
# the caller's scratch directory $work and its `skip MESSAGE` (which exits
# 77, or 1 once a check has failed) when they cannot be had; the caller's
# cleanup ends them with stop_display_servers.
source "$(dirname "${BASH_SOURCE[0]}")/jobs.sh"

# True once the command succeeds, within ten seconds.
waits_for() { # command...
  local tries=0
  until "$@"; do
    ((tries++ < 200)) || return 1
    sleep 0.05
  done
}

# Whether the X CLIPBOARD hands out the file's bytes now.
x_clipboard_is() { # file [type]
  xclip -selection clipboard -t "${2:-UTF8_STRING}" -o 2>/dev/null |
    cmp -s - "$1"
}

# True once it does, within ten seconds: on a busy machine a watcher may
# take a while to take over the clipboard of a program that quit.
x_clipboard_holds() { # file [type]
  waits_for x_clipboard_is "$@"
}

# Ends the servers this script started.
stop_display_servers() {
  local pid
  for pid in ${xvfb_pid:-} ${sway_pid:-} ${kwin_bus_pid:-}; do
    signal_jobs "$pid"
    wait "$pid" 2>/dev/null
  done
}

# Starts Xvfb on a free display (it writes the number to a pipe) and
# exports DISPLAY. -noreset: by default the server resets when its last
# client leaves, and a client connecting in that moment (the next xterm of
# a test that closed the previous one) is dropped: "Can't open display".
start_xvfb() {
  command -v Xvfb >/dev/null || skip "Xvfb is not installed"
  command -v xclip >/dev/null || skip "xclip is not installed"
  mkfifo "$work/display"
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 320x240x24 \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local display
  if ! read -r -t 20 display <"$work/display" || [[ -z $display ]]; then
    skip "Xvfb cannot start: $(tail -n 3 "$work/xvfb.log" | tr '\n' ' ')"
  fi
  export DISPLAY=:$display
}

# Makes the system user NAME when it is missing; true once it exists. Tests
# running at once make the same user: useradd checks the name before it
# locks the user database, so two of them would both add it (two uids for
# one name). flock on /etc, a directory that is never replaced, makes the
# check and the addition one step.
ensure_system_user() { # name
  flock /etc sh -c 'id "$1" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$1" 2>/dev/null' sh "$1"
  id "$1" >/dev/null 2>&1
}
# The user a Wayland compositor of the tests runs as, and how to run a
# command as that user. sway refuses to run as root, so as root it is the
# system user clipstore-test (created when missing). Sets sway_user (the
# names are the sway tests', which came first); run_as, the prefix that
# runs a command as that user in a clean environment
# (HOME=$work/sway-home, XDG_RUNTIME_DIR=$work/sway-run). When a directory
# above $CLI is closed to that user (a root-owned checkout), CLI becomes a
# copy of the command, with its library, that the user can run.
prepare_compositor_user() {
  sway_user=$(id -un)
  if [[ $(id -u) -eq 0 ]]; then
    sway_user=clipstore-test
    ensure_system_user "$sway_user" ||
      skip "running as root and cannot create the user $sway_user for the compositor"
  fi
  chmod 755 "$work"
  mkdir -m 700 "$work/sway-run" "$work/sway-home"
  chown "$sway_user:" "$work/sway-run" "$work/sway-home"
  run_as=(env -i "PATH=$PATH" "HOME=$work/sway-home"
    "XDG_RUNTIME_DIR=$work/sway-run")
  if [[ $(id -u) -eq 0 ]]; then
    run_as=(setpriv "--reuid=$sway_user" "--regid=$(id -g "$sway_user")"
      --clear-groups "${run_as[@]}")
  fi
  if ! "${run_as[@]}" test -x "$CLI"; then
    local lib
    lib=$(ldd "$CLI" | awk '$1 == "libclipstore.so.1" { print $3 }')
    mkdir -m 755 "$work/sway-bin"
    cp "$CLI" "$work/sway-bin/clipstore" && { [[ -z $lib ]] || cp "$lib" "$work/sway-bin/"; } ||
      skip "cannot copy $CLI and its library for $sway_user"
    # watch runs the watcher program found beside the command, and the
    # watcher its helper for the session bus.
    local helper
    for helper in clipstore-wayland-watch clipstore-klipper; do
      helper=$(dirname "$CLI")/$helper
      [[ ! -x $helper ]] || cp "$helper" "$work/sway-bin/" ||
        skip "cannot copy $helper for $sway_user"
    done
    CLI=$work/sway-bin/clipstore
    run_as+=("LD_LIBRARY_PATH=$work/sway-bin")
  fi
  "${run_as[@]}" test -x "$CLI" ||
    skip "$sway_user cannot run $CLI (a parent directory is closed to it)"
}

# Waits for the compositor's socket (named as the glob says) in its
# runtime directory and sets socket, its WAYLAND_DISPLAY.
wait_for_socket() { # glob log name
  local tries=0
  until compgen -G "$work/sway-run/$1" >/dev/null; do
    ((tries++ < 200)) ||
      skip "$3 cannot start: $(tail -n 3 "$2" | tr '\n' ' ')"
    sleep 0.05
  done
  socket=$(basename "$(compgen -G "$work/sway-run/$1" | head -n 1)")
}

# Starts a headless sway as prepare_compositor_user says.
start_sway() {
  command -v sway >/dev/null || skip "sway is not installed"
  command -v wl-copy >/dev/null || skip "wl-clipboard is not installed"
  prepare_compositor_user
  printf 'xwayland disable\n' >"$work/sway.conf"
  "${run_as[@]}" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
  sway_pid=$!
  wait_for_socket 'wayland-*[0-9]' "$work/sway.log" sway
}

# Starts KWin on its virtual (headless) output as prepare_compositor_user
# says, with a session bus of its own (the task dbus-run-session does, here
# with both processes the script's jobs, so that stop_display_servers ends
# them: KWin's pid is in sway_pid, the bus's in kwin_bus_pid).
start_kwin() {
  command -v kwin_wayland >/dev/null || skip "kwin_wayland is not installed"
  command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
  command -v wl-copy >/dev/null || skip "wl-clipboard is not installed"
  prepare_compositor_user
  local bus=unix:path=$work/sway-run/bus
  "${run_as[@]}" dbus-daemon --session --nofork --nopidfile "--address=$bus" \
    >"$work/kwin-bus.log" 2>&1 &
  kwin_bus_pid=$!
  wait_for_socket bus "$work/kwin-bus.log" "the session bus"
  "${run_as[@]}" QT_QPA_PLATFORM=offscreen "DBUS_SESSION_BUS_ADDRESS=$bus" \
    kwin_wayland --virtual --no-lockscreen --socket wayland-kwin \
    >"$work/kwin.log" 2>&1 &
  sway_pid=$!
  wait_for_socket wayland-kwin "$work/kwin.log" KWin
}
