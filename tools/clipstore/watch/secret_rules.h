/* SPDX-License-Identifier: MIT
 *
 * Which texts are taken for secrets, as `watch` and `store` are told: the
 * built-in rules of secret_text.h unless --no-detect-secrets turns them
 * off, and the user's own patterns (--secret-pattern ERE, repeatable). A
 * watcher skips such a copy as it skips one its password manager marks. */
#ifndef CLIPSTORE_SECRET_RULES_H
#define CLIPSTORE_SECRET_RULES_H

#include <regex.h>
#include <stdbool.h>
#include <stddef.h>

#include "options.h"

typedef struct SecretRules {
  bool builtin_off; /* --no-detect-secrets */
  int pattern_count;
  regex_t patterns[MAX_SECRET_PATTERNS];
} SecretRules;

/* Checks a --secret-pattern: an extended regular expression, not empty,
 * without back-references. EXIT_OK, or EXIT_USAGE after a message. */
int check_secret_pattern(const char *pattern);

/* Adds a pattern, checked as check_secret_pattern checks it; EXIT_USAGE
 * after a message when it is refused or one pattern too many. A pattern
 * matches anywhere in a text; ^ and $ match at the start and end of each
 * of its lines, and . and [^...] match no line break, so that no match
 * runs across lines (a NUL parts lines too). */
int add_secret_pattern(SecretRules *rules, const char *pattern);

void free_secret_rules(SecretRules *rules);

/* Why the text is taken for a secret, as a message ends it: "looks like a
 * GitHub token", "matches --secret-pattern 2" (its place in the order the
 * patterns were given, never the pattern or the text), or that it could
 * not be matched for want of memory; NULL when it is not. why has room
 * for SECRET_REASON_MAX bytes. */
enum { SECRET_REASON_MAX = 96 };
const char *secret_reason(const SecretRules *rules, const unsigned char *text,
                          size_t len, char why[SECRET_REASON_MAX]);

/* Says on standard error (a watcher's journal) that a copy was skipped and
 * why, as secret_reason put it. */
void report_skipped_secret(const char *why);

#endif
