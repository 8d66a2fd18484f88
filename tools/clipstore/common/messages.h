/* SPDX-License-Identifier: MIT
 *
 * The command's messages on standard error and its output on standard
 * output. */
#ifndef CLIPSTORE_MESSAGES_H
#define CLIPSTORE_MESSAGES_H

#include <stddef.h>

/* The exit statuses of the command and its watchers. */
enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };
/* clipstore-wayland-watch --probe: the compositor offers no data-control. */
enum { EXIT_NO_DATA_CONTROL = 3 };

/* Prints "clipstore: MESSAGE" on standard error; returns EXIT_FAIL. */
int fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same with the system's reason for the error number err appended
 * ("MESSAGE: REASON"); returns EXIT_FAIL. */
int fail_errno(int err, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* The MESSAGE of the last fail() (cut to 511 bytes), or "". */
const char *last_failure(void);
/* The same plus a pointer to --help; returns EXIT_USAGE. */
int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* While origin is not NULL ("FILE:LINE"), usage_error names it before its
 * message, in place of the pointer to --help: the value at fault came
 * from there, not from the command line. */
void set_usage_origin(const char *origin);
/* Reports clip_last_error(); returns EXIT_FAIL. */
int library_failure(void);
/* Prints "clipstore: warning: MESSAGE" on standard error. */
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The same with the system's reason for err appended. */
void warn_errno(int err, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Writes bytes to standard output and flushes it: EXIT_OK, or EXIT_FAIL
 * with a message when any output of this run failed. */
int write_output(const void *bytes, size_t len);
/* Flushes standard output; EXIT_FAIL with a message when any output of
 * this run failed. */
int finish_output(void);

#endif
