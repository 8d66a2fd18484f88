/* SPDX-License-Identifier: MIT
 *
 * Times a copy until a clipboard watcher has stored it: runs COMMAND (a
 * clipboard writer such as wl-copy, standard input from INPUT) and watches
 * FILE, the watcher's store, until it has changed and then stayed the same
 * for a quiet spell. Prints the nanoseconds from the command's start to
 * the last change seen, so that a store written in several steps (a
 * database's pages, then its header) counts until its last step.
 *
 * Usage: clipstore_copy_timed INPUT FILE -- COMMAND [ARG...]
 * Only COMMAND's own process is waited for; a writer that leaves a process
 * behind to serve the clipboard (wl-copy does) is left running, its
 * standard output /dev/null. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

/* How long the file must stay unchanged after a change. */
#define QUIET_NS 300000000LL
/* How long a copy may take to be stored at all. */
#define GIVE_UP_NS 20000000000LL

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* What tells one version of the file from the next: a rename gives a new
 * inode, a write in place a new size or modification time. */
struct version {
  ino_t ino;
  off_t size;
  struct timespec mtime;
};

static struct version version_of(const char *path) {
  struct version v;
  memset(&v, 0, sizeof v);
  struct stat st;
  if (stat(path, &st) == 0) {
    v.ino = st.st_ino;
    v.size = st.st_size;
    v.mtime = st.st_mtim;
  }
  return v;
}

static int same(const struct version *a, const struct version *b) {
  return a->ino == b->ino && a->size == b->size &&
         a->mtime.tv_sec == b->mtime.tv_sec &&
         a->mtime.tv_nsec == b->mtime.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: clipstore_copy_timed INPUT FILE -- COMMAND "
                    "[ARG...]\n");
    return 2;
  }
  const char *file = argv[2];
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, argv[1], O_RDONLY, 0);
  /* A serving process the writer leaves behind must not hold the
   * caller's output open. */
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  struct version seen = version_of(file);
  pid_t pid;
  const long long start = now_ns();
  const int failed =
      posix_spawnp(&pid, argv[4], &files, NULL, argv + 4, environ);
  posix_spawn_file_actions_destroy(&files);
  if (failed) {
    fprintf(stderr, "clipstore_copy_timed: cannot run %s: %s\n", argv[4],
            strerror(failed));
    return 1;
  }
  long long last_change = 0;
  int status = 0, waited = 0;
  for (;;) {
    const long long now = now_ns();
    const struct version v = version_of(file);
    if (!same(&v, &seen)) {
      seen = v;
      last_change = now;
    }
    if (!waited && waitpid(pid, &status, WNOHANG) == pid)
      waited = 1;
    if (last_change && now - last_change >= QUIET_NS && waited)
      break;
    if (now - start >= GIVE_UP_NS) {
      fprintf(stderr, "clipstore_copy_timed: %s did not change\n", file);
      return 1;
    }
    usleep(50);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "clipstore_copy_timed: %s failed\n", argv[4]);
    return 1;
  }
  printf("%lld\n", last_change - start);
  return 0;
}
