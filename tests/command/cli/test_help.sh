#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The help of each command against what the parser takes and what the man
# page's SYNOPSIS says: every option a command's usage line shows is taken
# by that command, every option that only other commands show is refused,
# and the SYNOPSIS shows the same usage line.
# Usage: test_help.sh PATH_TO_CLIPSTORE PATH_TO_MAN_PAGE
set -u
CLI=$(realpath "$1")
MAN=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../../support/test_preamble.sh"
export HOME=$work/home
mkdir -p "$HOME"
unset CLIPSTORE_DIR XDG_DATA_HOME CLIPBOARD_STATE DISPLAY WAYLAND_DISPLAY
# A store directory that cannot be made: a command whose arguments pass
# fails there (status 1) without touching anything.
touch "$work/file"
no_store=$work/file/store

current=overview
"$CLI" --help >"$work/overview" 2>&1 || fail "--help exits $?"
"$CLI" help >"$work/help" 2>&1 || fail "help exits $?"
cmp -s "$work/overview" "$work/help" || fail "help and --help differ"
# The overview's command lines: two spaces, the name, its summary.
mapfile -t commands < <(sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p' "$work/overview")
((${#commands[@]} >= 10)) || fail "the overview lists ${#commands[@]} commands"

# The usage line of a command's help, without "Usage: " and the --dir
# that every command takes.
usage_of() { # command
  sed -n '1s/^Usage: //p' "$work/help-$1" | sed 's/ \[--dir DIR\]//'
}
# The options a usage line shows, one a line: "--limit N", "--json",
# "--paste[=KEYS]".
options_in() { # usage line
  grep -oE -- '--[a-z0-9-]+(\[=[A-Z]+\]| [A-Z]+)?' <<<"$1"
}
# A value that passes the parser's check of the option.
value_for() { # value name
  case $1 in
    N) echo 1 ;; DURATION) echo 1m ;; CMD) echo false ;; *) echo x ;;
  esac
}
# Arguments that the command's usage line asks for.
arguments_for() { # command usage line
  case $2 in
    *"$1 QUERY"*) echo q ;; *"$1 ID"* | *"$1 [ID]"*) echo 1 ;;
    *"$1 [COMMAND]"*) echo list ;;
  esac
}
# Runs one command line with no store to be made: status in $status,
# standard error in $err.
run() {
  timeout 20 "$CLI" --dir "$no_store" "$@" </dev/null >/dev/null 2>"$work/err"
  status=$?
  err=$(cat "$work/err")
}

for command in "${commands[@]}"; do
  current="help of $command"
  "$CLI" "$command" --help >"$work/help-$command" 2>&1
  expect_status=$?
  ((expect_status == 0)) || fail "$command --help exits $expect_status"
  "$CLI" help "$command" >"$work/help-by-name" 2>&1 || fail "help $command exits $?"
  cmp -s "$work/help-$command" "$work/help-by-name" || fail "help $command differs from $command --help"
  grep -q "^Usage: clipstore .*$command" "$work/help-$command" || fail "no usage line"
  grep -q '^Options:' "$work/help-$command" || fail "no options"
  grep -A1 '^Example:' "$work/help-$command" | grep -q "clipstore $command" ||
    fail "no example of $command"
  cmp -s "$work/help-$command" "$work/overview" && fail "$command --help prints the overview"
  while read -r option; do
    [[ -n $option ]] || continue
    grep -qE -- "^  ${option//[/\\[}( |$)" "$work/help-$command" ||
      fail "the options do not explain $option"
  done < <(options_in "$(usage_of "$command")")
done

# Every option that a usage line shows passes the parser for its command;
# an option that only other commands show is refused by name.
for command in "${commands[@]}"; do
  usage=$(usage_of "$command")
  read -ra args < <(arguments_for "$command" "$usage")
  mapfile -t own < <(options_in "$usage" | cut -d' ' -f1 | sed 's/\[.*//')
  for other in "${commands[@]}"; do
    while read -r option; do
      [[ -n $option ]] || continue
      name=${option%% *} name=${name%%[*}
      word=("$name")
      [[ $option == *" "* ]] && word+=("$(value_for "${option#* }")")
      current="$command ${word[*]}"
      run "$command" "${args[@]}" "${word[@]}"
      if printf '%s\n' "${own[@]}" | grep -qxF -- "$name"; then
        ((status != 2)) || fail "refused: $err"
      else
        ((status == 2)) || fail "exit status $status, expected 2"
        [[ $err == *"$command"*"$name"* ]] || fail "the refusal does not name $name: $err"
      fi
    done < <(options_in "$(usage_of "$other")")
  done
done

# The SYNOPSIS as man shows it, one usage line a line: the requests that
# alternate fonts join their arguments, the others separate them by
# spaces; a line of one command in braces stands for each of them.
synopsis() {
  python3 - "$MAN" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
section = text.split("\n.SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
for entry in section.split("\n.br\n"):
    words = []
    for line in entry.splitlines():
        line = re.sub(r"\\f[BIRP]", "", line).replace("\\-", "-")
        request, _, rest = line.partition(" ")
        args = [a.strip('"') for a in re.findall(r'"[^"]*"|\S+', rest)]
        if request in (".B", ".I"):
            words.append(" ".join(args))
        elif request in (".BR", ".RB", ".IR", ".RI", ".BI", ".IB"):
            words.append("".join(args))
        else:
            words.append(line)
    usage = " ".join(words).replace(" [--dir DIR]", "")
    braces = re.search(r"\{([a-z|]+)\}", usage)
    for name in braces.group(1).split("|") if braces else [None]:
        print(usage.replace(braces.group(0), name) if name else usage)
EOF
}
current="man page SYNOPSIS"
synopsis >"$work/synopsis" || fail "the SYNOPSIS cannot be read"
for command in "${commands[@]}"; do
  usage=$(usage_of "$command")
  grep -qxF -- "$usage" "$work/synopsis" ||
    fail "no SYNOPSIS line '$usage'; it has: $(grep " $command\( \|$\)" "$work/synopsis")"
done
while read -r line; do
  [[ $line == "clipstore {--help|--version}" ]] && continue
  printf '%s\n' "${commands[@]}" | grep -qxF -- "$(cut -d' ' -f2 <<<"$line")" ||
    fail "the SYNOPSIS line '$line' names no command of the overview"
done <"$work/synopsis"

# help's own argument, and --help after a command that is not one.
# arguments | exit status | what standard error says
cases=(
  "help nosuch|2|unknown command 'nosuch'"
  "help pick list|2|'list'"
  "nosuch --help|2|unknown command 'nosuch'"
  "help --json|2|help does not take --json"
)
for case in "${cases[@]}"; do
  IFS='|' read -r line want said <<<"$case"
  current="clipstore $line"
  read -ra words <<<"$line"
  run "${words[@]}"
  ((status == want)) || fail "exit status $status, expected $want"
  [[ $err == *"$said"* ]] || fail "standard error: $err"
done

# The watcher programs beside the command read their options by the same
# rules: a bad line is a usage error naming every option, a good one goes
# on to look for its display (which there is none of here).
# program arguments | exit status
watcher_cases=(
  "clipstore-x11-watch|2"
  "clipstore-x11-watch $no_store --primary --no-keep --ignore-window x|1"
  "clipstore-x11-watch $no_store --ignore-window|2"
  "clipstore-x11-watch $no_store --primary=1|2"
  "clipstore-x11-watch $no_store --x11|2"
  "clipstore-x11-watch $no_store --max-age 60|1"
  "clipstore-x11-watch $no_store --max-age 0|2"
  "clipstore-x11-watch $no_store --max-age 1h|2"
  "clipstore-wayland-watch $no_store --max-age 60|1"
  "clipstore-wayland-watch $no_store --max-age -5|2"
  "clipstore-wayland-watch|2"
  "clipstore-wayland-watch $no_store --primary --no-keep|1"
  "clipstore-wayland-watch $no_store --ignore-window x|2"
  "clipstore-wayland-watch $no_store extra|2"
)
for case in "${watcher_cases[@]}"; do
  IFS='|' read -r line want <<<"$case"
  current=$line
  read -ra words <<<"$line"
  program=$(dirname "$CLI")/${words[0]}
  [[ -x $program ]] || { fail "no $program"; continue; }
  timeout 20 "$program" "${words[@]:1}" </dev/null >/dev/null 2>"$work/err"
  status=$?
  ((status == want)) || fail "exit status $status, expected $want"
  if ((want == 2)); then
    grep -q "^Usage: ${words[0]} DIR .*--primary.*--no-keep" "$work/err" || fail "usage: $(cat "$work/err")"
  fi
done

((failures == 0)) && echo "help: all passed"
((failures == 0))
