// SPDX-License-Identifier: MIT
// The per-thread error text and the heap-string helpers.
#include "clip_util.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// An empty string stands for no error, which is how each thread starts.
thread_local char g_err[CLIP_ERR_MAX];

} // namespace

bool clip_arg_given(const void *p, const char *name) {
  if (p)
    return true;
  clip_set_error("%s is NULL", name);
  return false;
}

void clip_set_error_errno(int err, const char *fmt, ...) {
  char message[CLIP_ERR_MAX];
  va_list args;
  va_start(args, fmt);
  const int len = vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  if (len < 0)
    message[0] = '\0';
  // The formatted message goes in as an argument, so a percent sign in it is not read as a format
  // again.
  clip_set_error("%s: %s", message, strerror(err));
}

char *dup_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // Measures only: for "%d" with 42 it returns 2, so 3 bytes are allocated.
  const int len = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (len < 0)
    return nullptr;
  char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (!out)
    return nullptr;
  // The measuring pass used up args, so they are started afresh.
  va_start(args, fmt);
  vsnprintf(out, static_cast<size_t>(len) + 1, fmt, args);
  va_end(args);
  return out;
}

char *clip_strndup(const char *bytes, size_t byte_count) {
  char *out = static_cast<char *>(malloc(byte_count + 1));
  if (!out)
    return nullptr;
  memcpy(out, bytes, byte_count);
  // Zero bytes still give a block of their own, holding "".
  out[byte_count] = '\0';
  return out;
}

extern "C" {

CLIP_API void clip_set_error(const char *fmt, ...) {
  if (!fmt) {
    clip_clear_error();
    return;
  }
  // Formatted aside first, since an argument may be clip_last_error()'s own pointer into g_err.
  char message[CLIP_ERR_MAX];
  va_list args;
  va_start(args, fmt);
  const int len = vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  if (len < 0)
    message[0] = '\0';
  memcpy(g_err, message, sizeof message);
}

CLIP_API void clip_clear_error(void) {
  g_err[0] = '\0';
}

// The next error set or cleared on this thread changes the text behind the pointer.
CLIP_API const char *clip_last_error(void) {
  return g_err[0] ? g_err : "";
}

} // extern "C"
