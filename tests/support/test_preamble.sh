# SPDX-License-Identifier: MIT
# The start shared by the shell tests, sourced right after `set -u`:
# a private work directory ($work) removed on exit, holding the config
# file's place ($XDG_CONFIG_HOME) and the cache and runtime directories
# ($XDG_CACHE_HOME, $XDG_RUNTIME_DIR), the display servers' helpers
# (display_servers.sh), skip and fail.
# On exit the cleanup first calls cleanup_more when the script defines it,
# then ends the processes listed in pids that still run (signal_jobs),
# stops the display servers, waits for every background job when the
# script set reap_jobs=1 (only scripts whose every background job ends once
# killed), and removes $work.
# skip prints its reason and exits 77, or 1 when a check already failed.
# fail prints "FAIL [$current]: ..." when the script names its current
# check in $current, "FAIL: ..." otherwise, and counts the failure.
work=$(mktemp -d)
# The user's own config file must not steer the command under test, and
# what the command keeps outside the store (read indexes, thumbnails) must
# not land in the user's runtime or cache directory.
export XDG_CONFIG_HOME=$work/config-home
export XDG_CACHE_HOME=$work/cache-home XDG_RUNTIME_DIR=$work/user-runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
# A test that wants a session bus starts its own: on the user's, a watcher's
# helper would answer the user's password tools for the test's store.
unset DBUS_SESSION_BUS_ADDRESS
pids=()
reap_jobs=0
failures=0
cleanup() {
  # A child the shell has forked runs this trap too when a signal comes
  # before it has reset its traps (jobs.sh): it must not end the test.
  [[ $BASHPID == "$$" ]] || return 0
  if declare -F cleanup_more >/dev/null; then cleanup_more; fi
  signal_jobs "${pids[@]}"
  stop_display_servers
  if ((reap_jobs)); then wait 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
skip() { # the checks made before the skip still count
  echo "SKIP: $*"
  ((failures == 0)) || exit 1
  exit 77
}
# Checks of the history, through the calling script's own `cs` (the
# command on its store).
# Whether the newest clip holds the file's bytes.
newest_is() { # file
  cs get "$(cs list --limit 1 2>/dev/null)" 2>/dev/null | cmp -s - "$1"
}
# Whether the log holds the text.
said() { # text log
  grep -qsF -- "$1" "$2"
}
# Every stored clip whose content equals the file's bytes, one id a line.
ids_holding() { # file
  local id
  for id in $(cs list | cut -f1); do
    cs get "$id" | cmp -s - "$1" && echo "$id"
  done
}
fail() {
  if [[ -v current ]]; then
    echo "FAIL [$current]: $*" >&2
  else
    echo "FAIL: $*" >&2
  fi
  failures=$((failures + 1))
}
source "$(dirname "${BASH_SOURCE[0]}")/display_servers.sh"
