/* SPDX-License-Identifier: MIT
 *
 * Texts that look like secrets: see secret_text.h.
 *
 * Every private key line and every token holds a '-' or a '_' at a fixed
 * place from its start, or starts with 'A' (AWS and Google). The scan
 * looks for those three bytes 32 at a time and checks the few bytes
 * around each one it finds, so its cost grows with the text and never
 * with what the text repeats: no check reads more than a hundred bytes. */
#include <stdbool.h>
#include <stdint.h>
#include <string.h>

#include "secret_text.h"

/* ---- Characters ---- */

typedef bool (*CharClass)(unsigned char c);

static bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

static bool is_upper_or_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || is_digit(c);
}

static bool is_alnum(unsigned char c) {
  return is_upper_or_digit(c) || (c >= 'a' && c <= 'z');
}

static bool is_word(unsigned char c) {
  return is_alnum(c) || c == '_';
}

/* The characters of URL-safe base64: letters, digits, '_' and '-'. */
static bool is_base64url(unsigned char c) {
  return is_word(c) || c == '-';
}

static bool is_alnum_or_dash(unsigned char c) {
  return is_alnum(c) || c == '-';
}

static bool is_blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

/* ---- Tokens ---- */

/* The shape of a token's body after its prefix: at least `least`
 * characters of the class; with `exact`, exactly that many, and then no
 * character of the class `stop` (the token's own) right after them. */
typedef struct Body {
  CharClass in;
  size_t least;
  bool exact;
  CharClass stop;
} Body;

static bool body_fits(const unsigned char *p, const unsigned char *end,
                      Body body) {
  if ((size_t)(end - p) < body.least)
    return false;
  for (size_t k = 0; k < body.least; ++k)
    if (!body.in(p[k]))
      return false;
  return !body.exact || p + body.least == end || !body.stop(p[body.least]);
}

/* Whether the text holds the prefix `back` bytes before p, as the
 * beginning of a word, followed by a body of the given shape. */
static bool token_at(const unsigned char *text, const unsigned char *end,
                     const unsigned char *p, size_t back, const char *prefix,
                     Body body) {
  const size_t n = strlen(prefix);
  if ((size_t)(p - text) < back)
    return false;
  const unsigned char *start = p - back;
  if ((size_t)(end - start) < n || memcmp(start, prefix, n) != 0)
    return false;
  if (start > text && is_word(start[-1]))
    return false;
  return body_fits(start + n, end, body);
}

static const Body kExact36 = {is_alnum, 36, true, is_word};

/* A token whose '_' is the byte at p. */
static SecretKind token_at_underscore(const unsigned char *text,
                                      const unsigned char *end,
                                      const unsigned char *p) {
  static const char *const kGithubPrefixes[] = {"ghp_", "gho_", "ghu_", "ghs_",
                                                "ghr_"};
  for (size_t k = 0; k < sizeof kGithubPrefixes / sizeof *kGithubPrefixes; ++k)
    if (token_at(text, end, p, 3, kGithubPrefixes[k], kExact36))
      return SECRET_GITHUB_TOKEN;
  if (token_at(text, end, p, 6, "github_pat_",
               (Body){is_word, 82, true, is_word}))
    return SECRET_GITHUB_TOKEN;
  const Body stripe = {is_alnum, 24, false, NULL};
  if (token_at(text, end, p, 2, "sk_live_", stripe) ||
      token_at(text, end, p, 2, "rk_live_", stripe))
    return SECRET_STRIPE_KEY;
  if (token_at(text, end, p, 3, "npm_", kExact36))
    return SECRET_NPM_TOKEN;
  return SECRET_NONE;
}

/* The first line of a private key block, starting at p: "-----BEGIN ",
 * capitals, digits and spaces ending in "PRIVATE KEY" or "PRIVATE KEY
 * BLOCK" (alone or after a space), then "-----". */
static bool private_key_at(const unsigned char *p, const unsigned char *end) {
  static const char kBegin[] = "-----BEGIN ";
  const size_t begin_len = sizeof kBegin - 1;
  if ((size_t)(end - p) < begin_len || memcmp(p, kBegin, begin_len) != 0)
    return false;
  const unsigned char *label = p + begin_len;
  size_t n = 0;
  /* No kind of key has a label of more than a few words. */
  while (n < 48 && label + n < end &&
         (is_upper_or_digit(label[n]) || label[n] == ' '))
    ++n;
  if ((size_t)(end - label) < n + 5 || memcmp(label + n, "-----", 5) != 0)
    return false;
  static const char *const kEndings[] = {"PRIVATE KEY", "PRIVATE KEY BLOCK"};
  for (size_t k = 0; k < 2; ++k) {
    const size_t m = strlen(kEndings[k]);
    if (n >= m && memcmp(label + n - m, kEndings[k], m) == 0 &&
        (n == m || label[n - m - 1] == ' '))
      return true;
  }
  return false;
}

/* A private key line or a token whose '-' is the byte at p. */
static SecretKind secret_at_dash(const unsigned char *text,
                                 const unsigned char *end,
                                 const unsigned char *p) {
  if (private_key_at(p, end))
    return SECRET_PRIVATE_KEY;
  if (token_at(text, end, p, 5, "glpat-",
               (Body){is_base64url, 20, false, NULL}))
    return SECRET_GITLAB_TOKEN;
  static const char kSlackKinds[] = "abprs";
  if (p - text >= 4 && memchr(kSlackKinds, p[-1], sizeof kSlackKinds - 1)) {
    const char prefix[] = {'x', 'o', 'x', (char)p[-1], '-', '\0'};
    if (token_at(text, end, p, 4, prefix,
                 (Body){is_alnum_or_dash, 10, false, NULL}))
      return SECRET_SLACK_TOKEN;
  }
  if (token_at(text, end, p, 4, "pypi-AgEIcHlwaS5vcmc",
               (Body){is_base64url, 16, false, NULL}))
    return SECRET_PYPI_TOKEN;
  return SECRET_NONE;
}

/* A token that starts with the 'A' at p. */
static SecretKind token_at_capital_a(const unsigned char *text,
                                     const unsigned char *end,
                                     const unsigned char *p) {
  const Body aws = {is_upper_or_digit, 16, true, is_word};
  if (token_at(text, end, p, 0, "AKIA", aws) ||
      token_at(text, end, p, 0, "ASIA", aws))
    return SECRET_AWS_KEY_ID;
  if (token_at(text, end, p, 0, "AIza",
               (Body){is_base64url, 35, true, is_base64url}))
    return SECRET_GOOGLE_API_KEY;
  return SECRET_NONE;
}

static SecretKind secret_at(const unsigned char *text, const unsigned char *end,
                            const unsigned char *p) {
  switch (*p) {
  case '_':
    return token_at_underscore(text, end, p);
  case '-':
    return secret_at_dash(text, end, p);
  case 'A':
    return token_at_capital_a(text, end, p);
  default:
    return SECRET_NONE;
  }
}

/* Sixteen bytes at a time, in the vector registers that every target of
 * GCC and Clang has (SSE2, NEON) or emulates. */
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));

/* Which of the 32 bytes at p are '_', '-' or 'A': word w of *hits is not 0
 * when one of the bytes p[8 * w] to p[8 * w + 7] is. */
static bool block_hits(const unsigned char *p, uint64_t hits[4]) {
  Bytes16 a, b;
  memcpy(&a, p, sizeof a);
  memcpy(&b, p + 16, sizeof b);
  const Mask16 in_a = (a == '_') | (a == '-') | (a == 'A');
  const Mask16 in_b = (b == '_') | (b == '-') | (b == 'A');
  memcpy(hits, &in_a, sizeof in_a);
  memcpy(hits + 2, &in_b, sizeof in_b);
  return (hits[0] | hits[1] | hits[2] | hits[3]) != 0;
}

static SecretKind secret_in(const unsigned char *text, const unsigned char *end,
                            const unsigned char *from,
                            const unsigned char *to) {
  for (const unsigned char *p = from; p < to; ++p) {
    const SecretKind kind = secret_at(text, end, p);
    if (kind != SECRET_NONE)
      return kind;
  }
  return SECRET_NONE;
}

static SecretKind find_token_or_key(const unsigned char *text, size_t len) {
  const unsigned char *const end = text + len;
  const unsigned char *p = text;
  uint64_t hits[4];
  for (; end - p >= 32; p += 32) {
    if (!block_hits(p, hits))
      continue;
    for (int w = 0; w < 4; ++w) {
      const SecretKind kind =
          hits[w] ? secret_in(text, end, p + 8 * w, p + 8 * w + 8)
                  : SECRET_NONE;
      if (kind != SECRET_NONE)
        return kind;
    }
  }
  return secret_in(text, end, p, end);
}

/* ---- Card numbers ---- */

static bool passes_luhn(const unsigned char *digits, int count) {
  int sum = 0;
  for (int k = 0; k < count; ++k) {
    int d = digits[count - 1 - k];
    if (k % 2 == 1 && (d *= 2) > 9)
      d -= 9;
    sum += d;
  }
  return sum % 10 == 0;
}

static bool is_card_number(const unsigned char *text, size_t len) {
  while (len > 0 && is_blank(text[0]))
    ++text, --len;
  while (len > 0 && is_blank(text[len - 1]))
    --len;
  /* 19 digits and a separator between each two at most. */
  if (len < 13 || len > 19 + 18)
    return false;
  unsigned char digits[19];
  int count = 0;
  bool after_separator = true; /* none may come first */
  for (size_t k = 0; k < len; ++k) {
    const unsigned char c = text[k];
    if (is_digit(c)) {
      if (count == 19)
        return false;
      digits[count++] = (unsigned char)(c - '0');
      after_separator = false;
    } else if ((c == ' ' || c == '-') && !after_separator) {
      after_separator = true;
    } else {
      return false;
    }
  }
  return !after_separator && count >= 13 && digits[0] >= 2 && digits[0] <= 6 &&
         passes_luhn(digits, count);
}

/* ---- The whole text ---- */

SecretKind find_secret(const unsigned char *text, size_t len) {
  if (is_card_number(text, len))
    return SECRET_CARD_NUMBER;
  return find_token_or_key(text, len);
}

const char *secret_kind_name(SecretKind kind) {
  static const char *const kNames[] = {
      [SECRET_NONE] = "nothing secret",
      [SECRET_PRIVATE_KEY] = "a private key",
      [SECRET_GITHUB_TOKEN] = "a GitHub token",
      [SECRET_GITLAB_TOKEN] = "a GitLab token",
      [SECRET_AWS_KEY_ID] = "an AWS access key id",
      [SECRET_SLACK_TOKEN] = "a Slack token",
      [SECRET_STRIPE_KEY] = "a Stripe secret key",
      [SECRET_GOOGLE_API_KEY] = "a Google API key",
      [SECRET_NPM_TOKEN] = "an npm token",
      [SECRET_PYPI_TOKEN] = "a PyPI token",
      [SECRET_CARD_NUMBER] = "a card number",
  };
  return kNames[kind];
}
