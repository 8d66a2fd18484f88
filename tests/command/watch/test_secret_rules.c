/* SPDX-License-Identifier: MIT
 *
 * What the watchers take for a secret: a table of texts in the real
 * formats (tokens made here of random characters, card numbers that pass
 * the Luhn check, private keys that openssl and ssh-keygen make), each
 * beside the near miss that must still be recorded; then the user's own
 * patterns and --no-detect-secrets.
 * Usage: test_secret_rules */
#define _GNU_SOURCE
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "messages.h"
#include "secret_rules.h"
#include "secret_text.h"

static int failures = 0;

#define CHECK(cond, ...)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                                            \
      fputc('\n', stderr);                                                     \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

/* ---- Made-up tokens ---- */

static uint64_t g_random = 0x9e3779b97f4a7c15ull;

static unsigned next_random(void) {
  g_random ^= g_random << 13;
  g_random ^= g_random >> 7;
  g_random ^= g_random << 17;
  return (unsigned)(g_random >> 11);
}

/* Appends n characters drawn from the set to out (NUL-terminated). */
static void append_random(char *out, const char *set, size_t n) {
  const size_t len = strlen(out), kinds = strlen(set);
  for (size_t k = 0; k < n; ++k)
    out[len + k] = set[next_random() % kinds];
  out[len + n] = '\0';
}

static const char kAlnum[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static const char kUpperAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static const char kBase64url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

/* before + prefix + n characters of the set + after, in a new string. */
static char *token(const char *before, const char *prefix, const char *set,
                   size_t n, const char *after) {
  char *out = malloc(strlen(before) + strlen(prefix) + n + strlen(after) + 1);
  if (!out)
    abort();
  strcpy(out, before);
  strcat(out, prefix);
  append_random(out, set, n);
  strcat(out, after);
  return out;
}

/* ---- The table ---- */

typedef struct Case {
  const char *name;
  char *text;
  SecretKind expected;
} Case;

enum { MAX_CASES = 96 };
static Case g_cases[MAX_CASES];
static int g_case_count = 0;

static void add_case(const char *name, char *text, SecretKind expected) {
  if (g_case_count == MAX_CASES)
    abort();
  g_cases[g_case_count++] = (Case){name, text, expected};
}

static char *copy_of(const char *text) {
  char *out = strdup(text);
  if (!out)
    abort();
  return out;
}

static void add_token_cases(void) {
  const SecretKind github = SECRET_GITHUB_TOKEN;
  add_case("ghp_ alone", token("", "ghp_", kAlnum, 36, ""), github);
  add_case("gho_ in an export line",
           token("export GITHUB_TOKEN=", "gho_", kAlnum, 36, "\n"), github);
  add_case("ghu_ quoted", token("token: \"", "ghu_", kAlnum, 36, "\""), github);
  add_case("ghs_ after text", token("use ", "ghs_", kAlnum, 36, " here"),
           github);
  add_case("ghr_ at a line start",
           token("first line\n", "ghr_", kAlnum, 36, ""), github);
  char *pat = token("", "github_pat_", kAlnum, 22, "_");
  char *pat_rest = token(pat, "", kAlnum, 59, "");
  free(pat);
  add_case("github_pat_ fine-grained", pat_rest, github);
  add_case("glpat- GitLab", token("", "glpat-", kBase64url, 20, ""),
           SECRET_GITLAB_TOKEN);
  add_case("AWS's documented example id",
           copy_of("aws_access_key_id = AKIAIOSFODNN7EXAMPLE\n"),
           SECRET_AWS_KEY_ID);
  add_case("ASIA temporary id", token("", "ASIA", kUpperAlnum, 16, ""),
           SECRET_AWS_KEY_ID);
  add_case("xoxb- Slack bot token",
           copy_of("SLACK=xoxb-123456789012-1234567890123-AbCdEfGhIjKlMnOp"),
           SECRET_SLACK_TOKEN);
  add_case("xoxp- Slack user token", token("", "xoxp-", "0123456789", 12, ""),
           SECRET_SLACK_TOKEN);
  add_case("sk_live_ Stripe", token("", "sk_live_", kAlnum, 24, ""),
           SECRET_STRIPE_KEY);
  add_case("rk_live_ Stripe restricted", token("", "rk_live_", kAlnum, 99, ""),
           SECRET_STRIPE_KEY);
  add_case("AIza Google API key", token("key=", "AIza", kBase64url, 35, "&x"),
           SECRET_GOOGLE_API_KEY);
  add_case("npm_ token",
           token("//registry/:_authToken=", "npm_", kAlnum, 36, ""),
           SECRET_NPM_TOKEN);
  add_case("PyPI token", token("", "pypi-AgEIcHlwaS5vcmc", kBase64url, 120, ""),
           SECRET_PYPI_TOKEN);
}

static void add_token_near_misses(void) {
  add_case("ghp_ named in prose",
           copy_of("GitHub tokens start with ghp_ and are 40 long"),
           SECRET_NONE);
  add_case("ghp_ one character short", token("", "ghp_", kAlnum, 35, ""),
           SECRET_NONE);
  add_case("ghp_ one character long", token("", "ghp_", kAlnum, 37, ""),
           SECRET_NONE);
  add_case("ghp_ inside a word", token("xghp_", "", kAlnum, 36, ""),
           SECRET_NONE);
  add_case("ghp_ followed by '_'", token("", "ghp_", kAlnum, 36, "_x"),
           SECRET_NONE);
  add_case("ghx_ no such kind", token("", "ghx_", kAlnum, 36, ""), SECRET_NONE);
  add_case("glpat- too short", token("", "glpat-", kAlnum, 19, ""),
           SECRET_NONE);
  add_case("AKIA too short", token("", "AKIA", kUpperAlnum, 15, ""),
           SECRET_NONE);
  add_case("AKIA with lower case", copy_of("AKIAiosfodnn7example"),
           SECRET_NONE);
  add_case("xoxb- named in prose", copy_of("bot tokens look like xoxb- ..."),
           SECRET_NONE);
  add_case("sk_test_ Stripe test key", token("", "sk_test_", kAlnum, 24, ""),
           SECRET_NONE);
  add_case("sk_live_ too short", token("", "sk_live_", kAlnum, 23, ""),
           SECRET_NONE);
  add_case("AIza too short", token("", "AIza", kBase64url, 34, " "),
           SECRET_NONE);
  add_case("npm_ in a word", token("my_npm_", "", kAlnum, 36, ""), SECRET_NONE);
  add_case("pypi- other macaroon", token("", "pypi-AgEI", kBase64url, 60, ""),
           SECRET_NONE);
}

/* The digits with the Luhn check digit appended, in a new string. */
static char *with_check_digit(const char *digits) {
  const size_t n = strlen(digits);
  int sum = 0;
  for (size_t k = 0; k < n; ++k) {
    /* Doubled: every other digit counting from the check digit. */
    int d = digits[n - 1 - k] - '0';
    if (k % 2 == 0 && (d *= 2) > 9)
      d -= 9;
    sum += d;
  }
  char *out = malloc(n + 2);
  if (!out)
    abort();
  snprintf(out, n + 2, "%s%d", digits, (10 - sum % 10) % 10);
  return out;
}

static void add_card_cases(void) {
  const SecretKind card = SECRET_CARD_NUMBER;
  add_case("test Visa with spaces", copy_of("4111 1111 1111 1111"), card);
  add_case("test Visa with dashes", copy_of("4111-1111-1111-1111"), card);
  add_case("test Visa bare, white space around",
           copy_of(" \t4111111111111111\n"), card);
  add_case("test Mastercard", copy_of("5555 5555 5555 4444"), card);
  add_case("test Amex, 15 digits", copy_of("3782 822463 10005"), card);
  add_case("19 digits", with_check_digit("622202000000000000"), card);
  add_case("16-digit order number failing Luhn", copy_of("4111111111111112"),
           SECRET_NONE);
  add_case("card number in a sentence",
           copy_of("my card is 4111 1111 1111 1111, expires 12/30"),
           SECRET_NONE);
  add_case("Luhn-valid time in milliseconds", with_check_digit("170000000000"),
           SECRET_NONE);
  add_case("20 digits", with_check_digit("4111111111111111111"), SECRET_NONE);
  add_case("12 digits", copy_of("411111111113"), SECRET_NONE);
  add_case("two separators in a row", copy_of("4111  1111 1111 1111"),
           SECRET_NONE);
  add_case("separator first", copy_of("-4111 1111 1111 1111"), SECRET_NONE);
}

static void add_key_header_cases(void) {
  add_case("DSA key header", copy_of("-----BEGIN DSA PRIVATE KEY-----\nMIIB"),
           SECRET_PRIVATE_KEY);
  add_case("PGP private key block",
           copy_of("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF"),
           SECRET_PRIVATE_KEY);
  add_case("certificate", copy_of("-----BEGIN CERTIFICATE-----\nMIIC"),
           SECRET_NONE);
  add_case("private key named in prose",
           copy_of("paste the -----BEGIN part of your PRIVATE KEY here"),
           SECRET_NONE);
  add_case("key header glued to a word",
           copy_of("-----BEGIN XPRIVATE KEY-----"), SECRET_NONE);
}

/* ---- Keys made by the real tools ---- */

static char g_dir[] = "/tmp/test-secret-rules-XXXXXX";

static char *read_all(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return NULL;
  char *out = NULL;
  size_t size = 0;
  FILE *mem = open_memstream(&out, &size);
  char buf[4096];
  size_t n;
  while (mem && (n = fread(buf, 1, sizeof buf, f)) > 0)
    fwrite(buf, 1, n, mem);
  fclose(f);
  if (mem)
    fclose(mem);
  return out;
}

/* Runs the command in the scratch directory, then adds the file it made
 * as a case. */
static void add_made_key(const char *name, const char *command,
                         const char *file, SecretKind expected) {
  char line[1024];
  snprintf(line, sizeof line, "cd '%s' && %s >/dev/null 2>&1", g_dir, command);
  char path[256];
  snprintf(path, sizeof path, "%s/%s", g_dir, file);
  char *text = system(line) == 0 ? read_all(path) : NULL;
  CHECK(text != NULL, "%s: '%s' made no %s", name, command, file);
  if (text)
    add_case(name, text, expected);
}

static void add_made_keys(void) {
  if (!mkdtemp(g_dir)) {
    CHECK(false, "no scratch directory");
    return;
  }
  const SecretKind key = SECRET_PRIVATE_KEY;
  add_made_key("openssl RSA (PKCS#8)",
               "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
               "-out rsa.pem",
               "rsa.pem", key);
  add_made_key("openssl RSA (traditional)",
               "openssl pkey -in rsa.pem -traditional -out rsa-old.pem",
               "rsa-old.pem", key);
  add_made_key("openssl EC (traditional)",
               "openssl genpkey -algorithm EC -pkeyopt "
               "ec_paramgen_curve:P-256 -out ec.pem && "
               "openssl pkey -in ec.pem -traditional -out ec-old.pem",
               "ec-old.pem", key);
  add_made_key("openssl encrypted",
               "openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:x "
               "-out encrypted.pem",
               "encrypted.pem", key);
  add_made_key("ssh-keygen OpenSSH",
               "ssh-keygen -q -t ed25519 -N '' -C test -f id_ed25519",
               "id_ed25519", key);
  add_made_key("openssl public key",
               "openssl pkey -in rsa.pem -pubout -out "
               "rsa.pub.pem",
               "rsa.pub.pem", SECRET_NONE);
  add_made_key("ssh-keygen public key", "true", "id_ed25519.pub", SECRET_NONE);
}

static void remove_made_keys(void) {
  char line[256];
  snprintf(line, sizeof line, "rm -rf '%s'", g_dir);
  CHECK(system(line) == 0, "cannot remove %s", g_dir);
}

static void test_table(void) {
  for (int i = 0; i < g_case_count; ++i) {
    const Case *c = &g_cases[i];
    const SecretKind got =
        find_secret((const unsigned char *)c->text, strlen(c->text));
    CHECK(got == c->expected, "%s: found %s, not %s", c->name,
          secret_kind_name(got), secret_kind_name(c->expected));
  }
}

/* ---- Where the token stands in a long text ---- */

/* Each token is found at every alignment and at both ends of a long text:
 * the scan reads eight bytes at a time and the rest one by one. */
static void test_every_place(void) {
  enum { kProse = 3000 };
  char *prose = malloc(kProse + 1);
  if (!prose)
    abort();
  for (size_t k = 0; k < kProse; ++k)
    prose[k] = "the quick brown fox. And yet\n"[k % 29];
  prose[kProse] = '\0';
  for (int i = 0; i < g_case_count; ++i) {
    const Case *c = &g_cases[i];
    if (c->expected == SECRET_NONE || c->expected == SECRET_CARD_NUMBER)
      continue;
    for (size_t lead = 0; lead < 9; ++lead) {
      const size_t at = kProse - lead, n = strlen(c->text);
      char *text = malloc(at + 1 + n + 1 + lead + 1);
      if (!text)
        abort();
      memcpy(text, prose, at);
      text[at] = ' ';
      memcpy(text + at + 1, c->text, n);
      text[at + 1 + n] = ' ';
      memcpy(text + at + 2 + n, prose, lead);
      const size_t len = at + 2 + n + lead;
      const SecretKind got = find_secret((const unsigned char *)text, len);
      CHECK(got == c->expected, "%s after %zu bytes of prose: found %s",
            c->name, at + 1, secret_kind_name(got));
      /* The same token as the very end of the text. */
      const SecretKind at_end =
          find_secret((const unsigned char *)text, at + 1 + n);
      CHECK(at_end == c->expected, "%s ending the text: found %s", c->name,
            secret_kind_name(at_end));
      free(text);
    }
  }
  const SecretKind plain = find_secret((const unsigned char *)prose, kProse);
  CHECK(plain == SECRET_NONE, "plain prose: found %s", secret_kind_name(plain));
  free(prose);
}

/* ---- The user's patterns ---- */

static const char *reason_for(const SecretRules *rules, const char *text,
                              size_t len, char why[SECRET_REASON_MAX]) {
  return secret_reason(rules, (const unsigned char *)text, len, why);
}

static bool reason_is(const char *reason, const char *expected) {
  return expected ? reason && strcmp(reason, expected) == 0 : !reason;
}

static void test_user_patterns(void) {
  SecretRules rules = {0};
  CHECK(add_secret_pattern(&rules, "hunter[0-9]+") == EXIT_OK, "first");
  CHECK(add_secret_pattern(&rules, "^pin: [0-9]{4}$") == EXIT_OK, "second");
  char *github = token("", "ghp_", kAlnum, 36, "");
  static const char kNul[] = "before a NUL\0then hunter2";
  const struct {
    const char *text;
    size_t len;
    const char *reason;
  } cases[] = {
      {"my password is hunter22", 0, "matches --secret-pattern 1"},
      {"note\npin: 1234\nend", 0, "matches --secret-pattern 2"},
      {"note\npin: 12345\nend", 0, NULL},
      {"a pin: 1234 inside a line", 0, NULL},
      {kNul, sizeof kNul - 1, "matches --secret-pattern 1"},
      {github, 0, "looks like a GitHub token"},
      {"nothing to hide", 0, NULL},
  };
  char why[SECRET_REASON_MAX];
  for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
    const size_t len = cases[k].len ? cases[k].len : strlen(cases[k].text);
    const char *got = reason_for(&rules, cases[k].text, len, why);
    CHECK(reason_is(got, cases[k].reason), "case %zu: '%s', not '%s'", k,
          got ? got : "(none)", cases[k].reason ? cases[k].reason : "(none)");
  }
  /* --no-detect-secrets leaves the user's patterns on. */
  rules.builtin_off = true;
  CHECK(!reason_for(&rules, github, strlen(github), why),
        "a GitHub token taken for a secret with the built-in rules off");
  CHECK(reason_is(reason_for(&rules, "hunter2", 7, why),
                  "matches --secret-pattern 1"),
        "the user's pattern went off with the built-in rules");
  free(github);
  free_secret_rules(&rules);
}

/* No match runs across a line break, and a pattern that glibc would try
 * from every place of a long line still takes one pass. */
static void test_patterns_stay_on_a_line(void) {
  SecretRules rules = {0};
  CHECK(add_secret_pattern(&rules, "a.*z") == EXIT_OK, "a.*z");
  char why[SECRET_REASON_MAX];
  CHECK(!reason_for(&rules, "a\nz", 3, why), "a match ran across lines");
  CHECK(reason_for(&rules, "xx\nabcz", 7, why), "no match on the second line");
  enum { kLong = 1 << 20 };
  char *line = malloc(kLong);
  if (!line)
    abort();
  memset(line, 'a', kLong);
  CHECK(!reason_for(&rules, line, kLong, why), "a line of 'a's matched a.*z");
  line[kLong - 1] = 'z';
  CHECK(reason_for(&rules, line, kLong, why), "a...z did not match a.*z");
  free(line);
  free_secret_rules(&rules);
}

static void test_refused_patterns(void) {
  SecretRules rules = {0};
  const char *const refused[] = {"", "(a)\\1", "(unclosed", "a{2,1}"};
  for (size_t k = 0; k < sizeof refused / sizeof refused[0]; ++k)
    CHECK(add_secret_pattern(&rules, refused[k]) == EXIT_USAGE,
          "'%s' was taken", refused[k]);
  CHECK(rules.pattern_count == 0, "a refused pattern was kept");
  /* A backslash and a digit inside brackets are no back-reference. */
  CHECK(add_secret_pattern(&rules, "[\\1]x") == EXIT_OK, "[\\1]x refused");
  while (rules.pattern_count < MAX_SECRET_PATTERNS)
    if (add_secret_pattern(&rules, "more") != EXIT_OK)
      break;
  CHECK(rules.pattern_count == MAX_SECRET_PATTERNS, "room for %d patterns",
        MAX_SECRET_PATTERNS);
  CHECK(add_secret_pattern(&rules, "one too many") == EXIT_USAGE,
        "a pattern past %d was taken", MAX_SECRET_PATTERNS);
  free_secret_rules(&rules);
}

int main(void) {
  add_token_cases();
  add_token_near_misses();
  add_card_cases();
  add_key_header_cases();
  add_made_keys();
  test_table();
  test_every_place();
  test_user_patterns();
  test_patterns_stay_on_a_line();
  test_refused_patterns();
  remove_made_keys();
  for (int i = 0; i < g_case_count; ++i)
    free(g_cases[i].text);
  if (failures)
    fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
