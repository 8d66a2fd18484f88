/* SPDX-License-Identifier: MIT
 *
 * Runs one command as a child process and prints its wall time in
 * nanoseconds, its peak resident size in KiB (getrusage of the child, from
 * wait4) and its exit status: "<ns> <kib> <status>". The comparison script
 * times every call through it, so that the shell's own work between calls is
 * not counted for either side.
 *
 * Usage: clipstore_run_timed [--in FILE] [--out FILE] -- COMMAND [ARG...]
 * Standard input comes from FILE (else /dev/null), standard output goes to
 * FILE (else /dev/null); standard error is the caller's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int usage(const char *self) {
  fprintf(stderr, "usage: %s [--in FILE] [--out FILE] -- COMMAND [ARG...]\n",
          self);
  return 2;
}

int main(int argc, char **argv) {
  const char *in = "/dev/null", *out = "/dev/null";
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc)
      return usage(argv[0]);
    if (strcmp(argv[i], "--in") == 0)
      in = argv[i + 1];
    else if (strcmp(argv[i], "--out") == 0)
      out = argv[i + 1];
    else
      return usage(argv[0]);
  }
  if (i + 1 >= argc)
    return usage(argv[0]);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, in, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, out, O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  const long long start = now_ns();
  const int failed =
      posix_spawnp(&pid, argv[i + 1], &files, NULL, argv + i + 1, environ);
  if (failed) {
    fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[i + 1],
            strerror(failed));
    return 1;
  }
  int status;
  struct rusage usage_of_child;
  if (wait4(pid, &status, 0, &usage_of_child) != pid) {
    perror("wait4");
    return 1;
  }
  const long long elapsed = now_ns() - start;
  posix_spawn_file_actions_destroy(&files);
  printf("%lld %ld %d\n", elapsed, usage_of_child.ru_maxrss,
         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
