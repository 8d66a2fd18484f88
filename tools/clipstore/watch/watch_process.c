/* SPDX-License-Identifier: MIT
 *
 * What both watchers need of their process: the signals that stop them. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "messages.h"
#include "watch_process.h"

int open_stop_signals(int extra_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (extra_signal)
    sigaddset(&set, extra_signal);
  if (sigprocmask(SIG_BLOCK, &set, NULL) != 0) {
    fail_errno(errno, "cannot block signals");
    return -1;
  }
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0)
    fail_errno(errno, "cannot watch signals");
  return fd;
}
