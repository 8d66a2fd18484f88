/* SPDX-License-Identifier: MIT
 *
 * Starting and stopping clipstore-klipper: see klipper_start.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "klipper_start.h"

/* Starts the helper from the watcher's own directory as a forked child and later ends it, the
   process id being all that links the two calls. */
#define KLIPPER_HELPER "clipstore-klipper"

/* The helper beside this program, in out; false when there is none. */
static bool find_helper(char *out, size_t size) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return false;
  self[n] = '\0';
  char *slash = strrchr(self, '/');
  if (!slash)
    return false;
  *slash = '\0';
  const int len = snprintf(out, size, "%s/" KLIPPER_HELPER, self);
  return len > 0 && (size_t)len < size && access(out, X_OK) == 0;
}

pid_t start_klipper_helper(const char *dir) {
  char path[PATH_MAX];
  if (!find_helper(path, sizeof path))
    return 0;
  char watcher[24];
  snprintf(watcher, sizeof watcher, "%ld", (long)getpid());
  const pid_t pid = fork();
  if (pid != 0)
    return pid > 0 ? pid : 0;
  /* The mask survives exec: with SIGTERM still blocked, stop_klipper_helper's signal would stay
     pending and its waitpid would not return. */
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  close_range(3, ~0u, 0);
  execl(path, path, dir, watcher, (char *)NULL);
  _exit(127);
}

void stop_klipper_helper(pid_t pid) {
  /* kill with pid 0 would signal the watcher's whole process group, so the "not started" value
     must stop here. */
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR)
    ;
}
