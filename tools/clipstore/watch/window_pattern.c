/* SPDX-License-Identifier: MIT
 *
 * The patterns a user gives (--ignore-window, --secret-pattern). glibc
 * matches an extended regular expression with a back-reference by trying
 * the ways to split the text, which for "(a*)*\1b" and a text of 400
 * characters takes a minute. Such a pattern is refused when the command
 * starts, rather than stall the recording of every copy later. */
#define _GNU_SOURCE
#include <stdbool.h>

#include "messages.h"
#include "window_pattern.h"

/* The end of the bracket expression whose '[' comes just before p: its
 * ']', or the NUL ending an unterminated one. A ']' first in the list is
 * one of its characters, and "[:", "[." and "[=" open a class, a collating
 * symbol or an equivalence class that ends at ":]", ".]" or "=]". */
static const char *bracket_end(const char *p) {
  if (*p == '^')
    ++p;
  if (*p == ']')
    ++p;
  while (*p && *p != ']') {
    if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      const char close = p[1];
      p += 2;
      while (*p && !(p[0] == close && p[1] == ']'))
        ++p;
      if (*p)
        p += 2;
    } else {
      ++p;
    }
  }
  return p;
}

/* Whether the pattern holds \1 to \9 outside a bracket expression, where a
 * backslash stands for itself. */
static bool uses_back_reference(const char *pattern) {
  for (const char *p = pattern; *p; ++p) {
    if (*p == '\\') {
      if (p[1] >= '1' && p[1] <= '9')
        return true;
      if (p[1])
        ++p;
    } else if (*p == '[') {
      p = bracket_end(p + 1);
      if (!*p)
        break;
    }
  }
  return false;
}

int compile_user_pattern(const char *option, const char *pattern, int flags,
                         regex_t *re) {
  if (regcomp(re, pattern, REG_EXTENDED | flags) != 0)
    return usage_error("%s needs a regular expression, not '%s'", option,
                       pattern);
  if (!uses_back_reference(pattern))
    return EXIT_OK;
  regfree(re);
  return usage_error("%s: '%s' uses a back-reference (\\1 to \\9), whose "
                     "matching can take minutes on a long text; write the "
                     "pattern without one",
                     option, pattern);
}

int compile_window_pattern(const char *pattern, regex_t *re) {
  return compile_user_pattern("--ignore-window", pattern, REG_ICASE | REG_NOSUB,
                              re);
}
