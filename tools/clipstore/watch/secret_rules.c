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

/* Whether the pattern matches the text, piece by piece between its NULs,
 * which glibc's "." does not match: a NUL parts lines as a line break
 * does. */
static bool pattern_matches(const regex_t *re, const unsigned char *text,
                            size_t len) {
  size_t start = 0;
  for (;;) {
    const unsigned char *nul = memchr(text + start, '\0', len - start);
    const size_t end = nul ? (size_t)(nul - text) : len;
    /* REG_STARTEND: the piece needs no NUL at its end. */
    regmatch_t range[1] = {{0, (regoff_t)(end - start)}};
    if (regexec(re, (const char *)text + start, 1, range, REG_STARTEND) == 0)
      return true;
    if (!nul)
      return false;
    start = end + 1;
  }
}

const char *secret_reason(const SecretRules *rules, const unsigned char *text,
                          size_t len, char why[SECRET_REASON_MAX]) {
  const SecretKind kind =
      rules->builtin_off ? SECRET_NONE : find_secret(text, len);
  if (kind != SECRET_NONE) {
    snprintf(why, SECRET_REASON_MAX, "looks like %s", secret_kind_name(kind));
    return why;
  }
  for (int i = 0; i < rules->pattern_count; ++i)
    if (pattern_matches(&rules->patterns[i], text, len)) {
      snprintf(why, SECRET_REASON_MAX, "matches --secret-pattern %d", i + 1);
      return why;
    }
  return NULL;
}

void report_skipped_secret(const char *why) {
  fprintf(stderr, "clipstore: skipped a copy that %s\n", why);
}
