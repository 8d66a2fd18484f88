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

# A 24x16 PNG of one colour.
printf '%b' '\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x18\x00\x00\x00\x10\x08\x02\x00\x00\x00\x83\x46\x28\xc2\x00\x00\x00\x1a\x49\x44\x41\x54\x78\xda\x63\x30\x68\xb8\x40\x15\xc4\x30\x6a\xd0\xa8\x41\xa3\x06\x8d\x1a\x44\x19\x02\x00\x61\x7f\x40\x1f\x69\xc7\x83\x2c\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82' >logo.png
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
show "printf 'ssh-keygen -t ed25519\n' | clipstore store   # copied again: moves to the top"
show "clipstore list"
show "clipstore delete 3"
show "clipstore list --json --limit 2"
show "clipstore get 3"
show "clipstore wipe"
show "clipstore list | wc -l"
