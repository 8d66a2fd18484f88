# SPDX-License-Identifier: MIT
# Shared by the command's shell tests that run each of their test_*
# functions on a fresh store, sourced after the script has set $WORK (its
# work directory), failures (the count of failed checks) and fail.

# The read index of the store directory store, in $XDG_RUNTIME_DIR.
read_index_of() { # store
  local dev ino
  read -r dev ino < <(stat -c '%d %i' "$1")
  printf '%s/clipstore/read-index/%x-%x' "$XDG_RUNTIME_DIR" "$dev" "$ino"
}

# Runs every test_* function of the script, each with $current its name and
# $STORE a new empty directory under $WORK, printing "ok" or "FAIL" for
# each; exits 1 when a check failed.
run_store_tests() {
  local tests before
  tests=$(declare -F | awk '{print $3}' | grep '^test_')
  for current in $tests; do
    STORE=$(mktemp -d "$WORK/store.XXXXXX")
    before=$failures
    "$current"
    ((failures == before)) && echo "ok   $current" || echo "FAIL $current"
  done
  ((failures == 0)) || {
    echo "$failures failure(s)" >&2
    exit 1
  }
}
