/* SPDX-License-Identifier: MIT
 *
 * The pattern of `watch --ignore-window`, checked by the command before it
 * starts the X11 watcher and compiled by the watcher, and the rule that
 * every pattern a user gives follows. */
#ifndef CLIPSTORE_WINDOW_PATTERN_H
#define CLIPSTORE_WINDOW_PATTERN_H

#include <regex.h>

/* Compiles the extended regular expression given to the option (named in
 * the messages) with the regcomp flags into re, which the caller frees with
 * regfree: EXIT_OK, or EXIT_USAGE after a message when it is not a regular
 * expression or uses a back-reference (nothing to free then). */
int compile_user_pattern(const char *option, const char *pattern, int flags,
                         regex_t *re);

/* Compiles the pattern as the watcher matches it (extended, case ignored)
 * into re, which the caller frees with regfree: EXIT_OK, or EXIT_USAGE
 * after a message when it is not a regular expression or uses a
 * back-reference (nothing to free then). */
int compile_window_pattern(const char *pattern, regex_t *re);

#endif
