#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The config file: each key taking effect (through status, the store
# chosen, the picker run and the watcher's own arguments), flags and the
# environment overriding it, its syntax, its errors named by file and
# line, where it is looked for, which files are refused, and watch not
# starting on a faulty one. The last part runs a watcher on a private
# Xvfb server and exits 77 (skipped) when Xvfb cannot start.
# Usage: test_config.sh PATH_TO_CLIPSTORE PATH_TO_EXAMPLE_CONFIG
set -u
CLI=$(realpath "$1")
EXAMPLE=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
reap_jobs=1
export HOME=$work/home
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME XDG_CONFIG_HOME CLIPBOARD_STATE DISPLAY \
  WAYLAND_DISPLAY
export XDG_CONFIG_HOME=$work/config-home
config=$XDG_CONFIG_HOME/clipstore/config
store=$work/store
mkdir -p "$(dirname "$config")"

# Writes the config file from printf's format and arguments.
write_config() { # format [args...]
  # shellcheck disable=SC2059
  printf -- "$@" >"$config"
  chmod 600 "$config"
}
# Runs the command: status in $status, output in $out, messages in $err.
run() {
  "$CLI" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
status_line() { # line [args before status...]
  local line=$1
  shift
  run "$@" --dir "$store" status
  grep -qxF -- "$line" <<<"$out"
}

current="a key and the status line it gives"
# content|the line status shows. Each line of a case is read on its own;
# comments, blank lines and blanks around the key and value count for
# nothing but the line numbers.
cases=(
  'primary = yes@@primary: yes (config file line 1)'
  'primary = no@@primary: no (config file line 1)'
  'primary=TRUE@@primary: yes (config file line 1)'
  '@@primary: no (default)'
  'keep = no@@keep: no (config file line 1)'
  'keep = off@@keep: no (config file line 1)'
  'keep = yes@@keep: yes (config file line 1)'
  '@@keep: yes (default)'
  'ignore-window = ^(keepassxc|pass)$@@ignore-window: ^(keepassxc|pass)$ (config file line 1)'
  'ignore-window = a = b # c@@ignore-window: a = b # c (config file line 1)'
  'picker = rofi -dmenu -i@@picker: rofi -dmenu -i (config file line 1)'
  'paste = ctrl+v@@paste: ctrl+v (config file line 1)'
  'paste = yes@@paste: yes (config file line 1)'
  'paste = no@@paste: no (config file line 1)'
  "# a comment\n\n   \n\t primary\t=\tyes  \t\n@@primary: yes (config file line 4)"
  "  # primary = yes\nkeep = no\r\n@@primary: no (default)"
  "keep = no\r\n@@keep: no (config file line 1)"
  "primary = On\n@@primary: yes (config file line 1)"
)
for case in "${cases[@]}"; do
  content=${case%%@@*} line=${case#*@@}
  current="config [$content]"
  write_config "$content"
  status_line "$line" || fail "status does not say [$line]: $out $err"
done

current="dir chooses the store"
write_config 'dir = %s\n' "$work/chosen"
printf 'into the chosen store' | "$CLI" store || fail "store failed"
[[ $("$CLI" --dir "$work/chosen" list) == $'1\tinto the chosen store' ]] ||
  fail "the clip is not in the store that dir names"
[[ -e $HOME/.local/share/clipstore ]] && fail "the default store was made"
run status
grep -qxF "dir: $work/chosen (config file line 1)" <<<"$out" ||
  fail "status: $out"
write_config 'dir = ~/clips\n'
printf 'at home' | "$CLI" store || fail "store into ~/clips failed"
[[ $("$CLI" --dir "$HOME/clips" list) == $'1\tat home' ]] ||
  fail "~/ does not lead to the home directory"

current="flags and the environment override the file"
write_config 'dir = %s\n' "$work/chosen"
run --dir "$work/flag" status
grep -qxF "dir: $work/flag (command line)" <<<"$out" || fail "--dir: $out"
printf 'by flag' | "$CLI" --dir "$work/flag" store
[[ $("$CLI" --dir "$work/flag" list) == $'1\tby flag' ]] || fail "--dir was not used"
run list
[[ $out == $'1\tinto the chosen store' ]] || fail "--dir changed the file's store"
CLIPSTORE_DIR=$work/env run status
grep -qxF "dir: $work/env (environment CLIPSTORE_DIR)" <<<"$out" ||
  fail "CLIPSTORE_DIR: $out"
printf 'by environment' | CLIPSTORE_DIR=$work/env "$CLI" store
[[ $("$CLI" --dir "$work/env" list) == $'1\tby environment' ]] ||
  fail "CLIPSTORE_DIR was not used"
CLIPSTORE_DIR=$work/env run --dir "$work/flag" status
grep -qxF "dir: $work/flag (command line)" <<<"$out" ||
  fail "--dir and CLIPSTORE_DIR: $out"
# The picker of the file runs unless --picker names another; the file's
# paste gives way to --print, which shares its group.
printf 'first' | "$CLI" --dir "$store" store
printf 'second' | "$CLI" --dir "$store" store
write_config 'picker = sed -n 2p\npaste = ctrl+v\n'
run --dir "$store" pick --print
[[ $status -eq 0 && $out == first ]] ||
  fail "the file's picker: exit $status, printed [$out] $err"
run --dir "$store" pick --print --picker 'sed -n 1p'
[[ $status -eq 0 && $out == second ]] ||
  fail "--picker: exit $status, printed [$out] $err"

current="the watcher's arguments, with no display"
# watch checks the file before it looks for a display.
write_config 'ignore-window = keepassxc\n'
run --dir "$store" watch
[[ $status -eq 1 && $err == *"no display to watch"* ]] ||
  fail "a good file: exit $status, $err"
# Under Wayland the pattern is refused, by the line that gave it (the check
# comes before any compositor is asked).
write_config '# only on X11\nignore-window = keepassxc\n'
WAYLAND_DISPLAY=wayland-none run --dir "$store" watch
[[ $status -eq 2 && $err == "clipstore: $config:2: --ignore-window works only on X11"* ]] ||
  fail "ignore-window under Wayland: exit $status, $err"

current="errors name the file and the line"
# content|what the message says after "FILE:LINE: "|LINE
errors=(
  'primay = yes|unknown key '\''primay'\''|1'
  "# the first line\n\nprimary = maybe|primary takes yes or no, not 'maybe'|3"
  'keep = 1|keep takes yes or no|1'
  'primary|not a '\''key = value'\'' line: '\''primary'\''|1'
  '= yes|unknown key '\'''\''|1'
  'ignore-window = (|--ignore-window needs a regular expression|1'
  'ignore-window = (a*)*\\1b|back-reference|1'
  'dir = relative/store|dir needs an absolute path or one starting with ~/|1'
  'dir = ~other/store|dir needs an absolute path|1'
  'dir =|--dir needs a directory|1'
  'picker =   |--picker needs a command|1'
  'paste = alt+v|--paste takes|1'
  "dir = /a\nkeep = no\ndir = /b|dir is already set on line 1|3"
  'json = yes|unknown key '\''json'\''|1'
  '--primary = yes|unknown key '\''--primary'\''|1'
  "keep = no\nprimary = yes\0\n|the line holds a NUL byte|2"
)
for case in "${errors[@]}"; do
  IFS='|' read -r content message line <<<"$case"
  current="error [$content]"
  write_config "$content"
  for command in status list store watch "pick --print"; do
    read -ra words <<<"$command"
    run --dir "$work/untouched" "${words[@]}"
    [[ $status -eq 2 ]] || fail "$command: exit $status, expected 2 ($err)"
    [[ $err == "clipstore: $config:$line: "*"$message"* ]] ||
      fail "$command: message was [$err]"
    [[ -e $work/untouched ]] && fail "$command made the store directory"
  done
done
# help and --version need no settings.
run help
[[ $status -eq 0 ]] || fail "help with a faulty file: exit $status"
run --version
[[ $status -eq 0 ]] || fail "--version with a faulty file: exit $status"

current="where the file is looked for"
write_config 'primary = yes\n'
mkdir -p "$HOME/.config/clipstore"
printf 'keep = no\n' >"$HOME/.config/clipstore/config"
chmod 600 "$HOME/.config/clipstore/config"
# XDG_CONFIG_HOME unset, empty or relative: ~/.config.
for setting in "-u XDG_CONFIG_HOME" "XDG_CONFIG_HOME=" "XDG_CONFIG_HOME=config-home"; do
  read -ra words <<<"$setting"
  (cd "$work" && env "${words[@]}" "$CLI" --dir "$store" status) >"$work/out"
  grep -qxF "config file: $HOME/.config/clipstore/config" "$work/out" &&
    grep -qxF "keep: no (config file line 1)" "$work/out" &&
    grep -qxF "primary: no (default)" "$work/out" ||
    fail "$setting: $(cat "$work/out")"
done
run --dir "$store" status
grep -qxF "config file: $config" <<<"$out" && grep -qxF "keep: yes (default)" <<<"$out" ||
  fail "XDG_CONFIG_HOME set: $out"
# No HOME and no XDG_CONFIG_HOME: no file, no error (the password
# database may still give a home directory).
env -u HOME -u XDG_CONFIG_HOME "$CLI" --dir "$store" status >"$work/out" 2>&1 ||
  fail "no HOME: $(cat "$work/out")"
# A missing file is no error.
rm "$config"
run --dir "$store" status
[[ $status -eq 0 ]] || fail "a missing file: exit $status, $err"
grep -qxF "config file: $config (not found)" <<<"$out" || fail "a missing file: $out"
run --dir "$store" list
[[ $status -eq 0 && -z $err ]] || fail "list with a missing file: exit $status, $err"

current="files that are refused"
# what|how it is made|what the message says
refused=(
  "writable by its group|chmod 620 '$config'|is writable by its group (chmod go-w"
  "writable by others|chmod 602 '$config'|is writable by others (chmod go-w"
  "a directory|rm '$config'; mkdir '$config'|is not a regular file"
  "a named pipe|rm '$config'; mkfifo -m 600 '$config'|is not a regular file"
  "too long|head -c 70000 /dev/zero >'$config'|longer than 64 KiB"
  "under a file|rm -r '$XDG_CONFIG_HOME'; touch '$XDG_CONFIG_HOME'|cannot read config file"
)
if ((EUID == 0)); then
  refused+=("owned by another user|chown 4242 '$config'|is owned by another user (uid 4242)")
else
  refused+=("unreadable|chmod 200 '$config'|cannot read config file $config: Permission denied")
fi
for case in "${refused[@]}"; do
  IFS='|' read -r what make message <<<"$case"
  current="refused: $what"
  rm -rf "$XDG_CONFIG_HOME"
  mkdir -p "$(dirname "$config")"
  write_config 'primary = yes\n'
  eval "$make"
  run --dir "$work/untouched" list
  [[ $status -eq 1 ]] || fail "exit $status, expected 1 ($err)"
  [[ $err == *"$message"* ]] || fail "message was [$err]"
  [[ -e $work/untouched ]] && fail "the store directory was made"
done
rm -rf "$XDG_CONFIG_HOME"
mkdir -p "$(dirname "$config")"

current="a link to the user's own file is read"
printf 'primary = yes\n' >"$work/dotfile"
chmod 600 "$work/dotfile"
ln -s "$work/dotfile" "$config"
status_line "primary: yes (config file line 1)" || fail "status: $out $err"
rm "$config"

current="the keys of the secret rules and the maximum age"
# Each reaches status with a value its option takes.
for case in "detect-secrets|no|detect-secrets: no" \
  "secret-pattern|^sk-|secret-pattern: ^sk-" \
  "max-age|30d|max-age: 30d" "max-age|off|max-age: off"; do
  IFS='|' read -r key value line <<<"$case"
  write_config '%s = %s\n' "$key" "$value"
  run --dir "$store" status
  grep -qxF "$line (config file line 1)" <<<"$out" || fail "$key: $out $err"
done
# secret-pattern is the key that several lines add to.
write_config 'secret-pattern = ^a\nsecret-pattern = ^b\n'
status_line "secret-pattern: ^b (config file line 2)" &&
  grep -qxF "secret-pattern: ^a (config file line 1)" <<<"$out" ||
  fail "two secret-pattern lines: $out $err"

current="the example file"
# As shipped, every setting commented out: the defaults.
cp "$EXAMPLE" "$config"
chmod 600 "$config"
run --dir "$store" status
[[ $status -eq 0 ]] || fail "as shipped: exit $status, $err"
grep -q "(config file line" <<<"$out" && fail "as shipped, it sets something: $out"
# Each of its settings taken in, those of the keys this build knows (the
# keys status lists).
known_keys=$(sed -En 's/^([a-z-]+): .* \((default|command line)\)$/\1/p' <<<"$out")
grep -E "^# ($(paste -sd '|' <<<"$known_keys")) = " "$EXAMPLE" | sed 's/^# //' >"$config"
for key in $known_keys; do
  grep -q "^$key = " "$config" || fail "the example shows no $key"
done
run --dir "$store" status
[[ $status -eq 0 ]] || fail "every setting in: exit $status, $err"
while IFS= read -r setting; do
  key=${setting%% = *}
  grep -qF "$key: " <<<"$out" || fail "status does not show $key: $out"
done <"$config"

current="the watcher's arguments"
start_xvfb
write_config 'primary = yes\nkeep = no\nignore-window = ^keepassxc$\n'
# Prints the watcher's arguments after its program, one a line, once it
# has replaced clipstore watch (the same process).
watcher_arguments() { # pid
  local program
  program=$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1)
  [[ $program == */clipstore-x11-watch ]] || return 1
  tr '\0' '\n' <"/proc/$1/cmdline" | tail -n +3
}
# arguments of clipstore watch|the watcher's arguments after the store
for case in "|--primary --no-keep --ignore-window ^keepassxc$" \
  "--ignore-window ^pass$|--primary --no-keep --ignore-window ^pass$" \
  "--no-keep --primary|--primary --no-keep --ignore-window ^keepassxc$"; do
  IFS='|' read -r flags expected <<<"$case"
  read -ra words <<<"$flags"
  "$CLI" --dir "$store" watch "${words[@]}" 2>"$work/watch.err" &
  watcher=$!
  pids+=("$watcher")
  waits_for watcher_arguments "$watcher" >/dev/null ||
    fail "[$flags]: the watcher did not start: $(cat "$work/watch.err")"
  got=$(watcher_arguments "$watcher" | paste -sd ' ')
  [[ $got == "$expected" ]] || fail "[$flags]: the watcher got [$got], expected [$expected]"
  signal_jobs "$watcher"
  wait "$watcher"
done
write_config 'keep = yes\nprimary = no\n'
"$CLI" --dir "$store" watch 2>"$work/watch.err" &
watcher=$!
pids+=("$watcher")
waits_for watcher_arguments "$watcher" >/dev/null ||
  fail "keep = yes: the watcher did not start: $(cat "$work/watch.err")"
got=$(watcher_arguments "$watcher" | paste -sd ' ')
[[ -z $got ]] || fail "keep = yes, primary = no: the watcher got [$got]"
signal_jobs "$watcher"
wait "$watcher"
# A faulty file stops watch before it watches anything.
write_config 'primary = yes\nkeep = sometimes\n'
run --dir "$store" watch
[[ $status -eq 2 && $err == "clipstore: $config:2: keep takes yes or no, not 'sometimes'" ]] ||
  fail "watch on a faulty file: exit $status, $err"
run --dir "$store" status
[[ $status -eq 2 && $err == "clipstore: $config:2: "* ]] ||
  fail "status on a faulty file: exit $status, $err"

((failures == 0)) || exit 1
echo "config file: all checks passed"
