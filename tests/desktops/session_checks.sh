# SPDX-License-Identifier: MIT
# The checks each desktop's session script makes, sourced by it once its
# compositor runs (WAYLAND_DISPLAY, and DISPLAY where it has an X server,
# exported). The caller sets work (a scratch directory), out (where pictures
# go) and pids (its background processes, ended on exit). Each check prints
# "ok NAME" or "FAIL NAME" with what it saw; finish_checks exits non-zero
# when one failed.
failed=0
store=$HOME/.local/share/clipstore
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

# A copy by wl-copy, by xclip (where DISPLAY is set) and by a GTK 4 window
# are recorded; the GTK copy stays on the clipboard once its window is
# gone; a GTK copy hinted as a password manager's is not recorded.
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

  if [[ -n ${DISPLAY:-} ]]; then
    current="watch records an xclip copy"
    printf 'copied by xclip' | timeout 10 xclip -selection clipboard 2>"$work/xclip.err"
    if waits_for 10 newest_is 'copied by xclip'; then ok; else
      bad "not recorded; xclip: $(cat "$work/xclip.err")"
    fi
  fi

  current="watch records a GTK 4 copy, kept after the program exits"
  python3 "$here/gtk_copy.py" 'copied by a GTK window' "$work/gtk.ready" >"$work/gtk.log" 2>&1 &
  local gtk=$!
  if ! waits_for 20 newest_is 'copied by a GTK window'; then
    bad "not recorded: $(cat "$work/gtk.log")"
  else
    kill "$gtk"
    wait "$gtk" 2>/dev/null
    # The copy is gone with its program unless the watcher took it over.
    sleep 1
    if waits_for 10 wayland_clipboard_is 'copied by a GTK window'; then ok; else
      bad "the clipboard holds '$(timeout 2 wl-paste 2>&1)'"
    fi
  fi

  current="watch skips a GTK 4 copy hinted as a secret"
  python3 "$here/gtk_copy.py" --secret 'hunter2 from a password manager' "$work/secret.ready" \
    >"$work/secret.log" 2>&1 &
  local secret=$!
  waits_for 20 test -s "$work/secret.ready" && waits_for 10 wayland_clipboard_is 'hunter2 from a password manager'
  # A later copy recorded shows the watcher has dealt with the secret.
  printf 'after the secret' | timeout 10 wl-copy
  if ! waits_for 10 newest_is 'after the secret'; then
    bad "the copy after the secret was not recorded"
  elif stored 'hunter2 from a password manager'; then
    bad "the secret was recorded"
  else
    ok
  fi
  kill "$secret" 2>/dev/null
  wait "$secret" 2>/dev/null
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
  import -window "$(tail -n 1 "$work/rofi.win")" "$out/$1-pick.png" 2>"$work/import.err" ||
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
