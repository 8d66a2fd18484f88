#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A scripted session of the clipstore command on a throwaway store: every
# command is shown after "$ ", then what it printed.
# Usage: demo-session.sh [PATH_TO_CLIPSTORE]
set -euo pipefail
CLI=$(realpath "${1:-build/tools/clipstore}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export CLIPSTORE_DIR=$work/store
clipstore() { "$CLI" "$@"; }

# Shows a command line, runs it, and notes a failing exit status.
show() {
  printf '$ %s\n' "$1"
  local status=0
  eval "$1" 2>&1 || status=$?
  ((status == 0)) || echo "[exit status $status]"
}

{ printf '\x89PNG\r\n\x1a\n'; head -c 1016 /dev/zero; } >logo.png
echo "# store directory: \$CLIPSTORE_DIR = $CLIPSTORE_DIR"
show "printf 'hello world' | clipstore store"
show "printf 'hello world' | clipstore store        # the same again: kept once"
show "printf 'ssh-keygen -t ed25519\n' | clipstore store"
show "printf 'Hello again\nsecond line' | clipstore store"
show "clipstore store --label logo <logo.png"
show "printf 'hunter2' | CLIPBOARD_STATE=sensitive clipstore store   # not kept"
show "clipstore list"
show "clipstore search hello"
show "clipstore get 1"
echo
show "clipstore get \"\$(clipstore list | grep ssh)\"   # a picked line works too"
show "clipstore get 4 | cmp - logo.png && echo 'same bytes as logo.png'"
show "clipstore pin 1"
show "clipstore list"
show "clipstore delete 3"
show "clipstore list --json --limit 2"
show "clipstore get 3"
show "clipstore wipe"
show "clipstore list | wc -l"
