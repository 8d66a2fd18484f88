# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The checks each desktop's session script makes, sourced by it once its
# compositor runs (WAYLAND_DISPLAY, and DISPLAY where it has an X server,
# exported). The caller sets work (a scratch directory), out (where pictures
# go) and pids (its background processes, ended on exit). Each check prints
# "ok NAME" or "FAIL NAME" with what it saw; finish_checks exits non-zero
# when one failed.
failed=0
cs() { clipstore "$@"; }

on_exit() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap on_exit EXIT

# True once the command succeeds, within SECONDS.
waits_for() { # seconds command...
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}
give_up() {
  echo "FAIL the session: $*"
  exit 1
}
ok() { echo "ok   $current"; }
bad() {
  echo "FAIL $current: $*"
  failed=$((failed + 1))
}
finish_checks() {
  ((failed == 0))
}

newest_is() { # text
  [[ $(cs get "$(cs list --limit 1 2>/dev/null)" 2>/dev/null) == "$1" ]]
}
stored() { # text
  local id
  for id in $(cs list | cut -f1); do
    [[ $(cs get "$id") == "$1" ]] && return 0
  done
  return 1
}
wayland_clipboard_is() { # text
  [[ $(timeout 2 wl-paste --no-newline 2>/dev/null) == "$1" ]]
}

check_globals_without() { # "INTERFACE..."
  current="the compositor offers none of: $1"
  clipstore-wayland-watch --globals >"$work/globals" || { bad "--globals failed"; return; }
  local name seen=""
  for name in $1; do
    grep -qx "$name" "$work/globals" && seen+=" $name"
  done
  if [[ -z $seen ]]; then ok; else bad "it offers$seen"; fi
}

check_globals_with() { # "INTERFACE..."
  current="the compositor offers: $1"
  clipstore-wayland-watch --globals >"$work/globals" || { bad "--globals failed"; return; }
  local name missing=""
  for name in $1; do
    grep -qx "$name" "$work/globals" || missing+=" $name"
  done
  if [[ -z $missing ]]; then ok; else bad "it lacks$missing"; fi
}

# Starts a copier that copies TEXT (with --secret, hinted as a password
# manager's) and runs until killed; its pid in copier_pid. On a compositor
# with data-control, the tests' own data-control client (a window would
# need the focus, which a headless seat gives no one); else a GTK 4 window,
# which the compositor focuses as it opens.
start_copier() { # [--secret] TEXT
  local secret=0
  [[ $1 == --secret ]] && secret=1 && shift
  if grep -qx zwlr_data_control_manager_v1 "$work/globals"; then
    printf '%s' "$1" >"$work/copied"
    printf 'secret' >"$work/hint"
    local args=(text/plain\;charset=utf-8 "$work/copied")
    ((secret)) && args+=(x-kde-passwordManagerHint "$work/hint")
    "$build/wl_selection_source" "${args[@]}" >"$work/copier.log" 2>&1 &
  else
    local args=("$1" "$work/copier.ready")
    ((secret)) && args=(--secret "${args[@]}")
    python3 "$here/gtk_copy.py" "${args[@]}" >"$work/copier.log" 2>&1 &
  fi
  copier_pid=$!
}

# Says whether the compositor itself keeps a copy once its program exits,
# before any watcher runs (Mutter does, for text): not a check, a fact for
# the table of desktops.
report_kept_without_watch() {
  start_copier 'copied with no watcher'
  # The first GTK program in a new root takes a while (font caches).
  if ! waits_for 60 wayland_clipboard_is 'copied with no watcher'; then
    echo "info: the copy with no watcher never reached the clipboard: $(cat "$work/copier.log")"
    kill "$copier_pid"
    wait "$copier_pid" 2>/dev/null
    return
  fi
  kill "$copier_pid"
  wait "$copier_pid" 2>/dev/null
  sleep 1
  if wayland_clipboard_is 'copied with no watcher'; then
    echo "info: with no watcher, the compositor kept a copy after its program exited"
  else
    echo "info: with no watcher, a copy was gone once its program exited"
  fi
}

# A copy by wl-copy, by xclip (where DISPLAY is set) and by a copying
# program (start_copier) are recorded; that copy stays on the clipboard
# once its program is gone; a copy hinted as a password manager's is not
# recorded.
check_watch_records_and_skips() {
  current="watch starts"
  clipstore watch 2>"$work/watch.err" &
  watcher=$!
  pids+=("$watcher")
  sleep 1
  if kill -0 "$watcher" 2>/dev/null; then ok; else bad "$(cat "$work/watch.err")"; fi

  current="watch records a wl-copy copy"
  printf 'copied by wl-copy' | timeout 10 wl-copy 2>"$work/wl-copy.err"
  if waits_for 10 newest_is 'copied by wl-copy'; then ok; else
    bad "not recorded; wl-copy: $(cat "$work/wl-copy.err"); watch: $(cat "$work/watch.err")"
  fi

  # Where watch records the X clipboard (no data-control). wlroots hands an
  # X copy on to Wayland only from a focused X window, which xclip has not.
  if [[ -n ${DISPLAY:-} ]] && ! grep -qx zwlr_data_control_manager_v1 "$work/globals"; then
    current="watch records an xclip copy"
    printf 'copied by xclip' | timeout 10 xclip -selection clipboard 2>"$work/xclip.err"
    if waits_for 10 newest_is 'copied by xclip'; then ok; else
      bad "not recorded; xclip: $(cat "$work/xclip.err")"
    fi
  fi

  current="watch records a program's copy, kept after the program exits"
  start_copier 'copied by a program'
  if ! waits_for 20 newest_is 'copied by a program'; then
    bad "not recorded: $(cat "$work/copier.log")"
  else
    kill "$copier_pid"
    wait "$copier_pid" 2>/dev/null
    # The copy is gone with its program unless someone took it over.
    sleep 1
    if waits_for 10 wayland_clipboard_is 'copied by a program'; then ok; else
      bad "the clipboard holds '$(timeout 2 wl-paste 2>&1)'"
    fi
  fi

  # Mutter keeps the secret's text once its program exits and offers it
  # again, without the hint: that copy must not be recorded either.
  current="watch skips a copy hinted as a secret, and its text once its program exits"
  start_copier --secret 'hunter2 from a password manager'
  local secret=$copier_pid
  waits_for 20 wayland_clipboard_is 'hunter2 from a password manager'
  kill "$secret" 2>/dev/null
  wait "$secret" 2>/dev/null
  sleep 1
  # A later copy recorded shows the watcher has dealt with the secret.
  printf 'after the secret' | timeout 10 wl-copy
  if ! waits_for 10 newest_is 'after the secret'; then
    bad "the copy after the secret was not recorded"
  elif stored 'hunter2 from a password manager'; then
    bad "the secret was recorded"
  else
    ok
  fi
}

# Copies by X programs on the compositor's Xwayland: xclip's copy stays
# on both clipboards once xclip is gone; a copy hinted as a secret (by the
# tests' own X selection owner) is not recorded, nor its text afterwards.
check_x_copies() {
  current="an xclip copy on Xwayland, kept after xclip exits"
  printf 'copied by xclip, which then exits' |
    xclip -selection clipboard -loops 1000 >/dev/null 2>&1 &
  local xclip=$!
  if ! waits_for 10 newest_is 'copied by xclip, which then exits'; then
    bad "not recorded"
  else
    kill "$xclip"
    wait "$xclip" 2>/dev/null
    sleep 1
    if waits_for 10 wayland_clipboard_is 'copied by xclip, which then exits' &&
      [[ $(timeout 2 xclip -o -selection clipboard) == 'copied by xclip, which then exits' ]]; then
      ok
    else
      bad "the clipboards hold '$(timeout 2 wl-paste 2>&1)' and '$(timeout 2 xclip -o -selection clipboard 2>&1)'"
    fi
  fi

  current="an X copy hinted as a secret is skipped, and its text once its program exits"
  "$build/x_selection_owner" --hint secret 'hunter3 from an X password manager' \
    >"$work/owner.out" 2>&1 &
  local owner=$!
  waits_for 10 grep -qx ready "$work/owner.out"
  waits_for 10 wayland_clipboard_is 'hunter3 from an X password manager'
  kill "$owner"
  wait "$owner" 2>/dev/null
  sleep 1
  printf 'after the X secret' | timeout 10 xclip -selection clipboard
  if ! waits_for 10 newest_is 'after the X secret'; then
    bad "the copy after the secret was not recorded"
  elif stored 'hunter3 from an X password manager'; then
    bad "the secret was recorded"
  else
    ok
  fi
}

# pick with the pickers a user may have: the one that opens here is shown
# on DISPLAY (rofi) and chosen with xdotool's keys; the chosen clip is then
# on the Wayland clipboard and the newest in the history.
check_pick_with_rofi() { # name for the picture
  current="pick opens rofi and puts the chosen clip back"
  printf 'first to pick' | cs store
  printf 'second to pick' | cs store
  rm -f "$work/pick.rc"
  { clipstore pick >"$work/pick.out" 2>"$work/pick.err" </dev/null; echo $? >"$work/pick.rc"; } &
  if ! waits_for 20 xdotool search --class rofi >"$work/rofi.win"; then
    bad "no rofi window: $(cat "$work/pick.err")"
    return
  fi
  # The picture of the picker, once it has drawn its rows.
  sleep 1
  import -window "$(tail -n 1 "$work/rofi.win")" "$out/pick-$1.png" 2>"$work/import.err" ||
    echo "     (no picture: $(cat "$work/import.err"))"
  xdotool key Down
  sleep 0.3
  xdotool key Return
  if ! waits_for 20 test -s "$work/pick.rc"; then
    bad "the pick never ended"
  elif [[ $(cat "$work/pick.rc") != 0 ]]; then
    bad "exit $(cat "$work/pick.rc"): $(cat "$work/pick.err")"
  elif ! waits_for 10 wayland_clipboard_is 'first to pick'; then
    bad "the Wayland clipboard holds '$(timeout 2 wl-paste 2>&1)'"
  elif ! newest_is 'first to pick'; then
    bad "the chosen clip is not the newest"
  else
    ok
  fi
}

# pick --paste with a picker that chooses by itself: the chosen clip is
# typed into the window that has the focus (a GTK 3 text field, the only
# window) by the paste keys.
# Whether sway's focused window has the title.
sway_focused() { # title
  swaymsg -t get_tree 2>/dev/null | python3 -c '
import json, sys
def focused(node):
    if node.get("focused"):
        return node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        found = focused(child)
        if found:
            return found
node = focused(json.load(sys.stdin))
sys.exit(0 if node and node.get("name") == sys.argv[1] else 1)' "$1"
}

check_paste_types() {
  current="pick --paste types the clip into the focused window"
  printf 'pasted by pick' | cs store
  printf 'newer than the pasted clip' | cs store
  # A headless seat has no keyboard of its own, and a window learns of one
  # only after the compositor tells it: a keyboard wtype brings just before
  # its keys could come too soon for it. A virtual keyboard held for the
  # whole check (wtype waiting, then releasing a modifier it never pressed)
  # gives the seat one first.
  wtype -s 60000 -m shift >/dev/null 2>&1 &
  local keyboard=$!
  python3 "$here/gtk_paste_target.py" "$work/typed" "$work/target.ready" >"$work/target.log" 2>&1 &
  local target=$!
  if ! waits_for 20 test -s "$work/target.ready"; then
    bad "the window never had the focus: $(cat "$work/target.log")"
  elif [[ -n ${SWAYSOCK:-} ]] && ! waits_for 20 sway_focused pastetarget; then
    bad "sway never focused the window"
  elif ! clipstore pick --paste --picker "grep -m 1 -Fx 'pasted by pick'" \
    >/dev/null 2>"$work/paste.err" </dev/null; then
    bad "$(cat "$work/paste.err")"
  elif ! waits_for 10 test -s "$work/typed" || [[ $(cat "$work/typed") != 'pasted by pick' ]]; then
    bad "the window holds '$(cat "$work/typed" 2>/dev/null)': $(grep -v a11y "$work/target.log")"
  else
    ok
  fi
  kill "$target" "$keyboard"
  wait "$target" "$keyboard" 2>/dev/null
}

check_paste_refused() {
  current="pick --paste is refused, saying what works"
  if clipstore pick --paste >/dev/null 2>"$work/paste.err" </dev/null; then
    bad "it ran"
  elif grep -q 'ctrl+v' "$work/paste.err"; then
    ok
  else
    bad "$(cat "$work/paste.err")"
  fi
}
