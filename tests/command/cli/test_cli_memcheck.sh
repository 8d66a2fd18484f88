#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every command of clipstore once under valgrind: no invalid access,
# no leak. Exits 77 (skipped) when valgrind is missing.
# Usage: test_cli_memcheck.sh PATH_TO_CLIPSTORE
set -u
CLI=$(realpath "$1")
command -v valgrind >/dev/null || { echo "SKIP: valgrind is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config-home
{ printf '\x89PNG\r\n\x1a\n'; head -c 500 /dev/urandom; } >"$work/shot.png"
printf 'some text\n' >"$work/text"
failures=0
check() { # input expected-status args...
  local input=$1 expected=$2 status
  shift 2
  valgrind -q --leak-check=full --errors-for-leak-kinds=all --error-exitcode=99 \
    "$CLI" --dir "$work/store" "$@" <"$input" >/dev/null 2>"$work/log"
  status=$?
  if ((status != expected)); then
    echo "FAIL: clipstore $* exited $status, expected $expected" >&2
    cat "$work/log" >&2
    failures=$((failures + 1))
  fi
}
check "$work/text" 0 store
printf 'GIF89a\0' >"$work/gif"
check "$work/gif" 1 store
check "$work/shot.png" 0 store --label shot
check /dev/null 0 list
check /dev/null 0 list --json --skip 1
check /dev/null 0 get 1
check /dev/null 0 get 2
printf '2\t[image 508 bytes: shot]\n' >"$work/line"
check "$work/line" 0 get
check "$work/text" 2 get
check /dev/null 0 search text
check /dev/null 0 pin 1
check /dev/null 0 unpin 1
check /dev/null 1 get 99
check /dev/null 2 get nine
check /dev/null 0 pick --print --picker 'sed -n 2p'
check /dev/null 1 pick --print --picker 'exit 130'
check /dev/null 1 pick --print --picker 'echo not-a-line'
mkdir -p "$XDG_CONFIG_HOME/clipstore"
printf '# settings\nprimary = yes\nkeep = no\npicker = sed -n 1p\npaste = ctrl+v\n' \
  >"$XDG_CONFIG_HOME/clipstore/config"
chmod 600 "$XDG_CONFIG_HOME/clipstore/config"
check /dev/null 0 status
check /dev/null 0 pick --print
printf 'primary = yes\nprimay = no\n' >"$XDG_CONFIG_HOME/clipstore/config"
check /dev/null 2 list
rm "$XDG_CONFIG_HOME/clipstore/config"
check /dev/null 0 delete 2
check "$work/shot.png" 0 store --label again
sleep 1.1 # a text and an image a second old, erased before the capture
check "$work/text" 0 store --max-age 1s
sleep 1.1 # and that capture erased in turn
check /dev/null 0 forget --older-than 1s
check /dev/null 0 wipe
((failures == 0)) || exit 1
echo "no memory errors or leaks"
