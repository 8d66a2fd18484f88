#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Asks the bash, zsh and fish completions of clipstore what they offer for a
# table of command lines, against two real stores, and compares the words.
# Usage: test_completions.sh CLIPSTORE COMPLETIONS_DIR
set -euo pipefail
cli=$(realpath "$1") comp=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$cli" "$work/bin/clipstore"
export PATH=$work/bin:$PATH
# The default store holds clips 1 to 3; the one named with --dir only 2,
# so an id list shows which store was asked.
export CLIPSTORE_DIR=$work/default
for text in one two three; do printf '%s' "$text" | clipstore store; done
other=$work/other
for text in a 'b: with a colon' c; do printf '%s' "$text" | clipstore --dir "$other" store; done
clipstore --dir "$other" delete 1
clipstore --dir "$other" delete 3
cd "$work"

commands='delete forget get help list pause pick pin resume search status store unpin watch wipe'
# line (completed after its last character) | the words offered
cases=(
  "clipstore |$commands"
  "clipstore --dir $other |$commands"
  "clipstore li|list"
  "clipstore list --|--dir --help --json --limit --skip --version"
  "clipstore search --|--dir --help --json --limit --version"
  "clipstore store --|--detect-secrets --dir --help --label --max-age --no-detect-secrets --secret-pattern --version"
  "clipstore watch --|--dir --help --ignore-window --max-age --no-detect-secrets --no-keep --primary --secret-pattern --version --x11"
  "clipstore forget --|--dir --help --older-than --version"
  "clipstore fo|forget"
  "clipstore pause --|--dir --for --help --version"
  "clipstore status --|--dir --help --version"
  "clipstore pa|pause"
  "clipstore pick --|--delete --dir --help --paste --picker --pin --print --version"
  "clipstore get |1 2 3"
  "clipstore --dir $other pin |2"
  "clipstore unpin --dir $other |2"
  "clipstore --dir=$other delete |2"
  "clipstore help |$commands"
)

# The commands of the overview, and for each the options its usage line
# shows besides the ones every command takes: the completions offer them.
sorted_words() { tr ' ' '\n' | grep -v '^$' | sort -u | tr '\n' ' ' | sed 's/ $//'; }
overview_commands=$(clipstore --help | sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p' | tr '\n' ' ')
[[ $(sorted_words <<<"$overview_commands") == "$commands" ]] ||
  { echo "FAIL: the overview lists [$overview_commands], the completions [$commands]"; exit 1; }
for command in $overview_commands; do
  shown=$(clipstore "$command" --help | sed -n '1s/^Usage: //p' | grep -oE -- '--[a-z0-9-]+' | tr '\n' ' ')
  cases+=("clipstore $command --|$(sorted_words <<<"$shown --dir --help --version")")
done

# Each prints the offered words, one a line.
offered_bash() {
  bash --norc -c '
    source "$1"
    read -ra COMP_WORDS <<<"$2"
    # bash splits an option from its "=value" and keeps a final empty word.
    words=() ; for w in "${COMP_WORDS[@]}"; do
      if [[ $w == --*=* ]]; then words+=("${w%%=*}" = "${w#*=}"); else words+=("$w"); fi
    done
    [[ $2 == *" " ]] && words+=("")
    COMP_WORDS=("${words[@]}") COMP_CWORD=$((${#words[@]} - 1))
    _clipstore
    printf "%s\n" "${COMPREPLY[@]}"' _ "$comp/clipstore.bash" "$1"
}

offered_fish() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' \
    "$comp/clipstore.fish" "$1" | cut -f1
}

# zsh completes only at its line editor: an interactive zsh on a pseudo
# terminal gets the line and a TAB, and reports every match it is offered.
offered_zsh() {
  timeout 20 zsh -f -c '
    zmodload zsh/zpty
    zpty z zsh -f -i
    zpty -w z "PROMPT=; fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
    zpty -w z "bindkey \"^I\" complete-word"
    zpty -w z "compadd() { local -a h; builtin compadd -A h \"\$@\"; print -r -- \"HI\"\"TS:\${(j: :)h}\"; builtin compadd \"\$@\"; }"
    zpty -w z "comppostfuncs=(_end); _end() { print -r -- EN\"\"DED; exit; }"
    zpty -w -n z "$2"$'"'"'\t'"'"'
    while zpty -r z line; do
      [[ $line == *ENDED* ]] && break
      [[ $line == *HITS:* ]] && print -rl -- ${=${${line#*HITS:}%$'"'"'\r'"'"'}}
    done
    zpty -d z' _ "$comp" "$1"
}

passed=0 failed=0
for shell in bash zsh fish; do
  if ! command -v "$shell" >/dev/null; then
    echo "skip: $shell is not installed"
    continue
  fi
  for case in "${cases[@]}"; do
    line=${case%%|*} want=${case#*|}
    got=$("offered_$shell" "$line" 2>/dev/null | tr -d "\r" | grep -v "^[[:space:]]*$" | sort -u | tr "\n" " " || true)
    if [[ ${got% } == "$want" ]]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL $shell: '$line' offers [${got% }], expected [$want]"
    fi
  done
done
echo "completions: $passed passed, $failed failed"
((failed == 0))
