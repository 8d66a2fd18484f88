#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tests keep to their own directories: the command, run by a shell test
# (after the shared preamble) or by the C tests of the store and of the
# clear rules, leaves nothing in the user's home, runtime or cache
# directory. Each is run with stand-ins for those, which must stay empty.
# First the command alone shows that it does write there (its read index),
# so that an empty stand-in means something. Last, a watcher a shell test
# starts keeps its helper off the user's session bus.
# Usage: test_user_dirs.sh PATH_TO_CLIPSTORE TEST_CLI_CAPTURE TEST_CLEAR_RULES
set -u
CLI=$(realpath "$1")
capture_test=$(realpath "$2")
clear_rules_test=$(realpath "$3")
here=$(dirname "${BASH_SOURCE[0]}")
preamble=$(realpath "$here/../../support/test_preamble.sh")
source "$preamble"

user=$work/user
# Runs the command line with the stand-in user directories, no other XDG
# directory set and no Wayland display (the watcher below watches X).
as_user() {
  rm -rf "$user"
  mkdir -p "$user/home" "$user/cache" "$user/config"
  mkdir -m 700 "$user/runtime"
  env -u XDG_DATA_HOME -u CLIPSTORE_DIR -u WAYLAND_DISPLAY HOME="$user/home" \
    XDG_RUNTIME_DIR="$user/runtime" XDG_CACHE_HOME="$user/cache" \
    XDG_CONFIG_HOME="$user/config" "$@"
}
# What the last as_user left in the stand-ins, one path a line.
left_behind() {
  find "$user" -mindepth 2
}

cat >"$work/shell_test.sh" <<'SH'
set -u
source "$1"
CLI=$2
printf 'a copy' | "$CLI" --dir "$work/store" store &&
  "$CLI" --dir "$work/store" list >/dev/null &&
  "$CLI" --dir "$work/store" get 1 >/dev/null
SH

current="the command alone writes its read index there"
as_user "$CLI" --dir "$work/probe-store" store <<<"a copy" ||
  fail "store failed"
as_user "$CLI" --dir "$work/probe-store" list >/dev/null || fail "list failed"
[[ -n $(left_behind) ]] ||
  fail "nothing written: the checks below could not tell a leak"

mkdir -p "$work/scratch"
cases=(
  "a shell test|bash $work/shell_test.sh $preamble $CLI"
  "the store's C test|$capture_test $work/scratch"
  "the clear rules' C test|$clear_rules_test $work/scratch"
)
for c in "${cases[@]}"; do
  current=${c%%|*}
  read -ra argv <<<"${c#*|}"
  as_user "${argv[@]}" >"$work/out" 2>&1 ||
    fail "it failed: $(tail -n 3 "$work/out")"
  leaks=$(left_behind)
  [[ -z $leaks ]] || fail "it left in the user's directories: $leaks"
done

# A watcher started by a shell test starts the helper that answers
# Klipper's calls; on the user's session bus it would take the name from the
# user's own watcher, and the user's password tool would clear the test's
# store. Without a bus of the test's own it must find none and end at once.
current="a shell test's watcher stays off the user's session bus"
command -v dbus-daemon >/dev/null || skip "dbus-daemon is not installed"
dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>"$work/bus.err" &
pids+=($!)
waits_for test -s "$work/bus" || skip "dbus-daemon cannot start: $(cat "$work/bus.err")"
cat >"$work/watch_test.sh" <<'SH'
set -u
source "$1"
CLI=$2
start_xvfb
"$CLI" --dir "$work/store" watch --no-keep 2>"$work/watch.err" &
watcher=$!
pids+=("$watcher")
printf 'seen' | xclip -selection clipboard
# The copy is recorded once the watcher runs, its helper started before.
waits_for eval '[[ $("$CLI" --dir "$work/store" list 2>/dev/null) == *seen* ]]' ||
  { echo "the watcher recorded nothing: $(cat "$work/watch.err")"; exit 1; }
# An ended helper may wait as a zombie until the watcher ends.
waits_for eval '[[ -z $(ps -o stat= --ppid "$watcher" | grep -v "^Z") ]]' ||
  { echo "the helper stayed: it found a session bus"; exit 1; }
exit 0
SH
as_user env DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$work/bus")" \
  bash "$work/watch_test.sh" "$preamble" "$CLI" >"$work/out" 2>&1
case $? in
0) ;;
77) skip "$(cat "$work/out")" ;;
*) fail "$(tail -n 3 "$work/out")" ;;
esac

((failures == 0)) || exit 1
echo "PASS"
