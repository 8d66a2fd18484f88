/* SPDX-License-Identifier: MIT
 *
 * Which texts are taken for secrets: see secret_rules.h.
 *
 * glibc tries an unanchored pattern from each place where a match could
 * start, and a pattern such as "a.*z" then reads the rest of the line again
 * from every 'a': a single line of a megabyte takes minutes. Each pattern is
 * therefore compiled as "^.*(PATTERN)", which glibc runs once from the
 * start of each line, in time that grows with the text only. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "messages.h"
#include "secret_rules.h"
#include "secret_text.h"
#include "window_pattern.h"

#define PATTERN_FLAGS (REG_NEWLINE | REG_NOSUB)

int check_secret_pattern(const char *pattern) {
  if (!*pattern)
    return usage_error("--secret-pattern needs a regular expression, not an "
                       "empty one, which every copy would match");
  regex_t re;
  const int status =
      compile_user_pattern("--secret-pattern", pattern, PATTERN_FLAGS, &re);
  if (status == EXIT_OK)
    regfree(&re);
  return status;
}

/* Compiles the checked pattern as it is matched, in re. */
static int compile_anchored(const char *pattern, regex_t *re) {
  const size_t len = strlen(pattern);
  char *anchored = malloc(len + sizeof "^.*()");
  if (!anchored)
    return fail("out of memory");
  snprintf(anchored, len + sizeof "^.*()", "^.*(%s)", pattern);
  const int compiled = regcomp(re, anchored, REG_EXTENDED | PATTERN_FLAGS);
  free(anchored);
  /* A pattern that is whole alone but not inside a group (one that
   * starts with '*', which glibc takes as itself) is matched as it is. */
  if (compiled == 0)
    return EXIT_OK;
  return compile_user_pattern("--secret-pattern", pattern, PATTERN_FLAGS, re);
}

int add_secret_pattern(SecretRules *rules, const char *pattern) {
  if (rules->pattern_count == MAX_SECRET_PATTERNS)
    return usage_error("--secret-pattern may be given %d times at most",
                       MAX_SECRET_PATTERNS);
  const int status = check_secret_pattern(pattern);
  if (status != EXIT_OK)
    return status;
  if (compile_anchored(pattern, &rules->patterns[rules->pattern_count]) !=
      EXIT_OK)
    return EXIT_FAIL;
  ++rules->pattern_count;
  return EXIT_OK;
}

void free_secret_rules(SecretRules *rules) {
  for (int i = 0; i < rules->pattern_count; ++i)
    regfree(&rules->patterns[i]);
  rules->pattern_count = 0;
}

/* Whether the pattern matches the text, whose copy ends with a NUL, piece
 * by piece between its NULs, which glibc's "." does not match: a NUL
 * parts lines as a line break does. Each piece is a C string of its own
 * (REG_STARTEND would do without the copy, but AddressSanitizer's
 * regexec reads up to a NUL all the same). */
static bool pattern_matches(const regex_t *re, const char *text, size_t len) {
  for (size_t start = 0; start <= len; start += strlen(text + start) + 1)
    if (regexec(re, text + start, 0, NULL, 0) == 0)
      return true;
  return false;
}

/* The first of the user's patterns that matches the text: its number from
 * 1, 0 for none, or -1 when memory ran out. */
static int matching_pattern(const SecretRules *rules, const unsigned char *text,
                            size_t len) {
  if (rules->pattern_count == 0)
    return 0;
  char *copy = malloc(len + 1);
  if (!copy)
    return -1;
  memcpy(copy, text, len);
  copy[len] = '\0';
  int found = 0;
  for (int i = 0; i < rules->pattern_count && !found; ++i)
    if (pattern_matches(&rules->patterns[i], copy, len))
      found = i + 1;
  free(copy);
  return found;
}

const char *secret_reason(const SecretRules *rules, const unsigned char *text,
                          size_t len, char why[SECRET_REASON_MAX]) {
  const SecretKind kind =
      rules->builtin_off ? SECRET_NONE : find_secret(text, len);
  if (kind != SECRET_NONE) {
    snprintf(why, SECRET_REASON_MAX, "looks like %s", secret_kind_name(kind));
    return why;
  }
  const int pattern = matching_pattern(rules, text, len);
  /* A text that could not be checked is taken for a secret: recording
   * what the user meant to keep out is the worse mistake. */
  if (pattern < 0)
    snprintf(why, SECRET_REASON_MAX,
             "could not be matched against --secret-pattern: out of memory");
  else if (pattern > 0)
    snprintf(why, SECRET_REASON_MAX, "matches --secret-pattern %d", pattern);
  return pattern != 0 ? why : NULL;
}

void report_skipped_secret(const char *why) {
  fprintf(stderr, "clipstore: skipped a copy that %s\n", why);
}
