/* SPDX-License-Identifier: MIT
 *
 * The watchers' stop signals: open_stop_signals hands back a descriptor
 * that reports SIGTERM, or -1 (after a message) when it cannot, which is
 * what its callers test for; any other number would be polled as if it
 * were the signal descriptor.
 * Usage: test_watch_process */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "watch_process.h"

#include "../../support/c_checks.h"

/* With no descriptor left to open, there is no signal descriptor. */
static void test_no_descriptor_left_is_minus_one(void) {
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  CHECK(lowest_free >= 0);
  close(lowest_free);
  struct rlimit saved;
  CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
  struct rlimit none = saved;
  none.rlim_cur = (rlim_t)lowest_free;
  CHECK(setrlimit(RLIMIT_NOFILE, &none) == 0);
  const int fd = open_stop_signals(0);
  CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);
  CHECK(fd == -1);
  if (fd > STDERR_FILENO)
    close(fd);
}

/* A descriptor that works reports the signal sent to the process. */
static void test_descriptor_reports_sigterm(void) {
  const int fd = open_stop_signals(SIGCHLD);
  CHECK(fd > STDERR_FILENO);
  if (fd < 0)
    return;
  CHECK(raise(SIGTERM) == 0);
  struct signalfd_siginfo info;
  CHECK(read(fd, &info, sizeof info) == (ssize_t)sizeof info);
  CHECK(info.ssi_signo == SIGTERM);
  close(fd);
}

int main(void) {
  test_no_descriptor_left_is_minus_one();
  test_descriptor_reports_sigterm();
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("watch process test passed");
  return 0;
}
