/* SPDX-License-Identifier: MIT
 *
 * Other programs: finding them on $PATH, starting them with chosen standard
 * descriptors, waiting for them with a time limit, and the in-memory files
 * that feed them or take their output. */
#ifndef CLIPSTORE_PROGRAMS_H
#define CLIPSTORE_PROGRAMS_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

/* An in-memory file (close-on-exec) holding bytes, at offset 0; -1 after a
 * message. */
int memory_file(const void *bytes, size_t len);
/* The first max bytes of fd from offset 0, NUL-terminated, in a heap
 * buffer. */
int read_memory_file(int fd, size_t max, char **out, size_t *len);
/* Whether name is an executable regular file in a directory of $PATH. */
bool program_on_path(const char *name);
/* Starts argv[0] (looked up on $PATH) with fds[0..2] as its standard
 * input, output and error (-1: this process's own). Returns 0 or an errno
 * value. */
int start_program(const char *const argv[], const int fds[3], pid_t *pid);
/* Waits for the program to end, at most timeout_ms (< 0: no limit). False
 * when it has not ended. */
bool wait_program(pid_t pid, int timeout_ms, int *wait_status);
/* Kills a program that did not end in time and reaps it. */
void stop_program(pid_t pid);
/* Starts the program as start_program does and waits for it at most
 * timeout_ms, killing it past that. True when it ran and ended in time,
 * with its status in *wait_status. */
bool run_program(const char *const argv[], const int fds[3], int timeout_ms,
                 int *wait_status);

#endif
