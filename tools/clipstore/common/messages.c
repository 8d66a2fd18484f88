/* SPDX-License-Identifier: MIT
 *
 * Messages on standard error and checked writes to standard output: every
 * failure to write the output is an exit 1 with a message, never a silent
 * success. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "clipstore.h"
#include "messages.h"

/* The last failure's message, for a command that also shows it elsewhere
 * than on standard error. */
static char g_last_failure[512];

/* Prints prefix, the message and, when reason is not NULL, ": reason". */
static void print_reason(const char *prefix, const char *reason,
                         const char *fmt, va_list args) {
  fputs(prefix, stderr);
  vfprintf(stderr, fmt, args);
  if (reason)
    fprintf(stderr, ": %s", reason);
  fputc('\n', stderr);
}

static void print_message(const char *prefix, const char *fmt, va_list args) {
  print_reason(prefix, NULL, fmt, args);
}

/* Keeps the message, with its reason, as the last failure and prints it. */
static int fail_with(const char *reason, const char *fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(g_last_failure, sizeof g_last_failure, fmt, copy);
  va_end(copy);
  if (reason && n >= 0 && (size_t)n < sizeof g_last_failure)
    snprintf(g_last_failure + n, sizeof g_last_failure - (size_t)n, ": %s",
             reason);
  print_reason("clipstore: ", reason, fmt, args);
  return EXIT_FAIL;
}

int fail(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int status = fail_with(NULL, fmt, args);
  va_end(args);
  return status;
}

int fail_errno(int err, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int status = fail_with(strerror(err), fmt, args);
  va_end(args);
  return status;
}

const char *last_failure(void) {
  return g_last_failure;
}

/* Where the value being checked comes from when it is not the command
 * line: "FILE:LINE", or NULL. */
static const char *g_usage_origin = NULL;

void set_usage_origin(const char *origin) {
  g_usage_origin = origin;
}

int usage_error(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (g_usage_origin)
    fprintf(stderr, "clipstore: %s: ", g_usage_origin);
  print_message(g_usage_origin ? "" : "clipstore: ", fmt, args);
  va_end(args);
  if (!g_usage_origin)
    fputs("Try 'clipstore --help' for more information.\n", stderr);
  return EXIT_USAGE;
}

void warn(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_message("clipstore: warning: ", fmt, args);
  va_end(args);
}

void warn_errno(int err, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_reason("clipstore: warning: ", strerror(err), fmt, args);
  va_end(args);
}

int library_failure(void) {
  return fail("%s", clip_last_error());
}

int finish_output(void) {
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout))
    return errno ? fail_errno(errno, "cannot write output")
                 : fail("cannot write output: write error");
  return EXIT_OK;
}

int write_output(const void *bytes, size_t len) {
  if (len > 0)
    fwrite(bytes, 1, len, stdout);
  return finish_output();
}
