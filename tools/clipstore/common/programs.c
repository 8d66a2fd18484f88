/* SPDX-License-Identifier: MIT
 *
 * Running other programs (pickers, clipboard tools) with fixed argument
 * vectors, and the in-memory files that carry their input and output.
 * Input and output go through memory files rather than pipes: nothing
 * can deadlock on a full pipe, and a tool that forks to keep serving the
 * clipboard holds no pipe that a caller like $(...) would wait on. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "messages.h"
#include "programs.h"

extern char **environ;

static int write_all(int fd, const unsigned char *bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail_errno(errno, "cannot write an in-memory file");
    done += (size_t)n;
  }
  return EXIT_OK;
}

int memory_file(const void *bytes, size_t len) {
  const int fd = memfd_create("clipstore", MFD_CLOEXEC);
  if (fd < 0) {
    fail_errno(errno, "cannot create an in-memory file");
    return -1;
  }
  if (write_all(fd, bytes, len) != EXIT_OK || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int read_memory_file(int fd, size_t max, char **out, size_t *len) {
  *out = malloc(max + 1);
  if (!*out)
    return fail("out of memory");
  size_t done = 0;
  while (done < max) {
    const ssize_t n = pread(fd, *out + done, max - done, (off_t)done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += (size_t)n;
  }
  (*out)[done] = '\0';
  *len = done;
  return EXIT_OK;
}

bool program_on_path(const char *name) {
  /* Without PATH, posix_spawnp searches the same default as execvp. */
  const char *path = getenv("PATH");
  if (!path)
    path = "/bin:/usr/bin";
  char candidate[4096];
  for (const char *p = path;; ++p) {
    const char *end = strchrnul(p, ':');
    const int dir_len = (int)(end - p);
    /* An empty entry means the current directory. */
    const int n = snprintf(candidate, sizeof candidate, "%.*s/%s",
                           dir_len ? dir_len : 1, dir_len ? p : ".", name);
    struct stat st;
    if (n > 0 && (size_t)n < sizeof candidate && stat(candidate, &st) == 0 &&
        S_ISREG(st.st_mode) && access(candidate, X_OK) == 0)
      return true;
    if (*end == '\0')
      return false;
    p = end;
  }
}

/* The signals this process may ignore while a child runs, or may have
 * inherited ignored, go back to their default in the child, and nothing is
 * blocked there. */
static int set_child_signals(posix_spawnattr_t *attr) {
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&none);
  int err = posix_spawnattr_setsigdefault(attr, &defaults);
  if (!err)
    err = posix_spawnattr_setsigmask(attr, &none);
  if (!err)
    err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETSIGMASK);
  return err;
}

static int set_child_fds(posix_spawn_file_actions_t *actions,
                         const int fds[3]) {
  int err = 0;
  for (int target = 0; target < 3 && !err; ++target)
    if (fds[target] >= 0)
      err = posix_spawn_file_actions_adddup2(actions, fds[target], target);
  return err;
}

int start_program(const char *const argv[], const int fds[3], pid_t *pid) {
  /* An ignored SIGCHLD, inherited from whoever started this process, would
   * have the child reaped behind waitpid's back. */
  signal(SIGCHLD, SIG_DFL);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err)
    return err;
  err = posix_spawnattr_init(&attr);
  if (!err) {
    err = set_child_fds(&actions, fds);
    if (!err)
      err = set_child_signals(&attr);
    /* posix_spawnp takes the vector as non-const; it does not change it. */
    if (!err)
      err = posix_spawnp(pid, argv[0], &actions, &attr, (char *const *)argv,
                         environ);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool wait_program(pid_t pid, int timeout_ms, int *status) {
  if (timeout_ms < 0) {
    while (waitpid(pid, status, 0) < 0)
      if (errno != EINTR)
        return false;
    return true;
  }
  enum { kStepMs = 2 };
  for (int waited = 0; waited <= timeout_ms; waited += kStepMs) {
    const pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid)
      return true;
    if (r < 0 && errno != EINTR)
      return false;
    sleep_ms(kStepMs);
  }
  return false;
}

void stop_program(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

bool run_program(const char *const argv[], const int fds[3], int timeout_ms,
                 int *wait_status) {
  pid_t pid;
  if (start_program(argv, fds, &pid) != 0)
    return false;
  if (wait_program(pid, timeout_ms, wait_status))
    return true;
  stop_program(pid);
  return false;
}
