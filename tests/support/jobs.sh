# SPDX-License-Identifier: MIT
# Signals to the script's own background jobs, and only to those still
# running. A job that ended is reaped at once and its pid set free; on a busy
# machine the pids wrap within a test's run, so a kill by a pid that ended
# may reach another test's process. That process may even be a child its
# shell has just forked: bash runs the EXIT trap it inherited there when a
# signal comes before the child has reset its traps, and the other test's
# cleanup then runs in the middle of it. Sourced by the shell tests (through
# test_preamble.sh) and the scripts that start display servers.

# Whether the pid is one of this shell's background jobs, still running.
is_running_job() { # pid
  local job
  for job in $(jobs -rp); do
    [[ $job == "$1" ]] && return 0
  done
  return 1
}

# Sends the signal (TERM by default) to each pid that is a running job.
signal_jobs() { # [-SIGNAL] pid...
  local signal=-TERM pid
  if [[ ${1:-} == -* ]]; then
    signal=$1
    shift
  fi
  for pid in "$@"; do
    is_running_job "$pid" && kill "$signal" "$pid" 2>/dev/null
  done
  return 0
}
