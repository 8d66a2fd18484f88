/* SPDX-License-Identifier: MIT
 *
 * The lock that keeps a second watcher of a display off a store, and the
 * look at which watchers run that `clipstore status` takes. A lock file
 * holds "PID DISPLAY" of its holder; the lock itself, not the file, says
 * whether the holder still runs, so a watcher that was killed leaves
 * nothing that stops the next one. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "messages.h"
#include "watch_lock.h"

#define LOCK_PREFIX "watcher-"
#define LOCK_SUFFIX ".lock"

/* The display's part of the lock file name: "wayland-" and the socket name,
 * or "x11-" and the X display without its screen (":0.0" is ":0"), each
 * byte other than a letter, digit, '-', '.' or ':' as '_'. */
static void display_key(bool wayland, const char *display, char *out,
                        size_t size) {
  const char *name = display;
  size_t len = strlen(name);
  if (!wayland) {
    const char *colon = strrchr(name, ':');
    const char *dot = colon ? strchr(colon, '.') : NULL;
    if (dot)
      len = (size_t)(dot - name);
  } else if (strrchr(name, '/')) {
    /* An absolute socket path names the same socket as its last part
     * under $XDG_RUNTIME_DIR, which is where compositors put it. */
    name = strrchr(name, '/') + 1;
    len = strlen(name);
  }
  size_t n = (size_t)snprintf(out, size, "%s", wayland ? "wayland-" : "x11-");
  for (size_t i = 0; i < len && n + 1 < size; ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == ':';
    out[n++] = plain ? c : '_';
  }
  out[n] = '\0';
}

/* The holder's "PID DISPLAY" line, "" when unreadable. */
static void read_holder(int fd, char *out, size_t size) {
  const ssize_t n = pread(fd, out, size - 1, 0);
  out[n > 0 ? n : 0] = '\0';
  out[strcspn(out, "\n")] = '\0';
}

/* Takes the exclusive lock without waiting for a watcher that holds it.
 * `clipstore status` holds the shared lock for the moment of its look, and
 * a watcher starting in that moment must not take the look for a running
 * watcher and exit: a busy lock is tried again for about 100 ms, far
 * longer than a look lasts and far shorter than a watcher's life. */
static int lock_unless_held(int fd) {
  const struct timespec pause = {.tv_nsec = 2 * 1000 * 1000};
  for (int tries = 0;; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
      return 0;
    if (errno == EINTR)
      continue;
    if (errno != EWOULDBLOCK || tries == 50)
      return -1;
    nanosleep(&pause, NULL);
  }
}

int claim_watcher(const char *dir, bool wayland, const char *display,
                  int *lock_fd) {
  char key[128], path[PATH_MAX];
  display_key(wayland, display, key, sizeof key);
  if (snprintf(path, sizeof path, "%s/" LOCK_PREFIX "%s" LOCK_SUFFIX, dir,
               key) >= (int)sizeof path) {
    fail("store directory path too long");
    return WATCHER_CLAIM_FAILED;
  }
  /* Without O_CLOEXEC: the lock goes on with the watcher program that this
   * process becomes. */
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fail_errno(errno, "cannot open %s", path);
    return WATCHER_CLAIM_FAILED;
  }
  if (lock_unless_held(fd) != 0) {
    const int err = errno;
    char holder[128];
    read_holder(fd, holder, sizeof holder);
    close(fd);
    if (err != EWOULDBLOCK) {
      fail_errno(err, "cannot lock %s", path);
      return WATCHER_CLAIM_FAILED;
    }
    const int pid = atoi(holder);
    fail("a watcher (pid %d) already records display %s into %s; this one "
         "is not needed and exits",
         pid, display, dir);
    return WATCHER_ALREADY_RUNNING;
  }
  char line[64 + PATH_MAX];
  const int len =
      snprintf(line, sizeof line, "%ld %s\n", (long)getpid(), display);
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, line, (size_t)len, 0) != (ssize_t)len) {
    /* The lock is what counts; the line only names the holder. */
  }
  *lock_fd = fd;
  return WATCHER_CLAIMED;
}

static bool is_lock_name(const char *name) {
  const size_t len = strlen(name), prefix = strlen(LOCK_PREFIX),
               suffix = strlen(LOCK_SUFFIX);
  return len > prefix + suffix && strncmp(name, LOCK_PREFIX, prefix) == 0 &&
         strcmp(name + len - suffix, LOCK_SUFFIX) == 0;
}

/* Whether the lock file's holder runs; its line into holder. */
static bool lock_is_held(const char *dir, const char *name, char *holder,
                         size_t size) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", dir, name) >= (int)sizeof path)
    return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (held)
    read_holder(fd, holder, size);
  close(fd);
  return held;
}

int print_running_watchers(const char *dir, FILE *out) {
  DIR *d = opendir(dir);
  if (!d)
    return fail_errno(errno, "cannot read %s", dir);
  int running = 0;
  struct dirent *e;
  while ((e = readdir(d))) {
    char holder[128];
    if (!is_lock_name(e->d_name) ||
        !lock_is_held(dir, e->d_name, holder, sizeof holder))
      continue;
    char *display = strchr(holder, ' ');
    fprintf(out, "watcher: running on %s (pid %.*s)\n",
            display ? display + 1 : "?", display ? (int)(display - holder) : 1,
            display ? holder : "?");
    ++running;
  }
  closedir(d);
  if (running == 0)
    fputs("watcher: not running\n", out);
  return EXIT_OK;
}
