/* SPDX-License-Identifier: MIT
 *
 * What makes a copy recordable, for both watchers: see copy_rules.h. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "clipstore.h"
#include "copy_rules.h"

/* Decides what a watcher does with a copy, without touching a display or the store: which types to
   read it as, whether its bytes are a secret's, and which clip a growing PRIMARY text replaces.
   The enum order of CopyType drives the table, the loops and the bit sets of offered types. What
   must last between copies sits in the caller's PrimaryGrowth and SkippedSecrets, which start
   zeroed, and the times passed in must come from one clock. */
static const char *const kTypeNames[COPY_TYPE_COUNT] = {
    [COPY_UTF8_STRING] = "UTF8_STRING",
    [COPY_TEXT_PLAIN_UTF8] = "text/plain;charset=utf-8",
    [COPY_TEXT_PLAIN] = "text/plain",
    [COPY_STRING] = "STRING",
    [COPY_TEXT] = "TEXT",
    [COPY_PNG] = "image/png",
    [COPY_HINT] = "x-kde-passwordManagerHint",
};

const char *copy_type_name(CopyType type) {
  return kTypeNames[type];
}

int copy_type_of(const char *name) {
  for (int i = 0; i < COPY_TYPE_COUNT; ++i)
    if (strcmp(name, kTypeNames[i]) == 0)
      return i;
  return -1;
}

int preferred_types(unsigned offered, CopyType out[COPY_TEXT_TYPE_COUNT]) {
  int count = 0;
  for (int i = 0; i < COPY_TEXT_TYPE_COUNT; ++i)
    if (offered & (1u << i))
      out[count++] = (CopyType)i;
  /* The image counts only when no text type is offered: bits 1, 3 and 5 give
     text/plain;charset=utf-8, then STRING, and no PNG. */
  if (count == 0 && (offered & (1u << COPY_PNG)))
    out[count++] = COPY_PNG;
  return count;
}

bool hint_is_secret(const unsigned char *hint, size_t len) {
  while (len > 0 && (hint[len - 1] == '\0' || hint[len - 1] == '\n'))
    --len;
  return len == 0 || (len == 6 && memcmp(hint, "secret", 6) == 0);
}

bool latin1_to_utf8(unsigned char **bytes, size_t *len) {
  const unsigned char *in = *bytes;
  size_t high = 0;
  for (size_t i = 0; i < *len; ++i)
    high += in[i] >= 0x80;
  if (high == 0)
    return true;
  /* Each byte from 0x80 up becomes two, so this size is exact: 0xE9 turns into 0xC3 0xA9. If the
     allocation fails, the caller still owns the untouched input. */
  unsigned char *out = malloc(*len + high);
  if (!out)
    return false;
  size_t k = 0;
  for (size_t i = 0; i < *len; ++i) {
    if (in[i] < 0x80) {
      out[k++] = in[i];
    } else {
      out[k++] = (unsigned char)(0xc0 | (in[i] >> 6));
      out[k++] = (unsigned char)(0x80 | (in[i] & 0x3f));
    }
  }
  free(*bytes);
  *bytes = out;
  *len = k;
  return true;
}

int32_t grown_step(const PrimaryGrowth *g, const unsigned char *text,
                   size_t len, int64_t now_ms) {
  const size_t n = g->len;
  /* The length test must precede the comparisons below: it keeps both within text, and makes an
     equal or shorter text a new copy. */
  if (!g->text || g->clip_id == 0 || len <= n ||
      now_ms - g->recorded_ms > GROWTH_MS)
    return 0;
  const bool extends =
      memcmp(text, g->text, n) == 0 || memcmp(text + len - n, g->text, n) == 0;
  return extends ? g->clip_id : 0;
}

void remember_growth(PrimaryGrowth *g, const unsigned char *text, size_t len,
                     int32_t clip_id, int64_t now_ms) {
  free_growth(g);
  /* An empty text still gets one byte, so NULL can only mean failure. On either early return g
     stays zeroed and the next text replaces nothing. */
  if (clip_id == 0 || !(g->text = malloc(len ? len : 1)))
    return;
  memcpy(g->text, text, len);
  g->len = len;
  g->clip_id = clip_id;
  g->recorded_ms = now_ms;
}

void free_growth(PrimaryGrowth *g) {
  free(g->text);
  *g = (PrimaryGrowth){0};
}

/* Drops the secrets kept too long, and all of them once the clipboard has
 * held something else long enough. */
static void forget_secrets(SkippedSecrets *s, int64_t now_ms) {
  if (s->other_held && now_ms - s->other_since_ms > SECRET_OTHER_MS) {
    s->count = 0;
    s->other_held = false;
  }
  int kept = 0;
  for (int i = 0; i < s->count; ++i) {
    if (now_ms - s->skipped_ms[i] > SECRET_LONGEST_MS)
      continue;
    /* Survivors slide down in order; source and target are the same slot until one has been
       dropped. */
    memmove(s->fingerprints[kept], s->fingerprints[i], 17);
    s->skipped_ms[kept++] = s->skipped_ms[i];
  }
  s->count = kept;
}

static int secret_at(const SkippedSecrets *s, const char fingerprint[17]) {
  for (int i = 0; i < s->count; ++i)
    if (strcmp(s->fingerprints[i], fingerprint) == 0)
      return i;
  return -1;
}

void remember_secret(SkippedSecrets *s, const unsigned char *bytes, size_t len,
                     int64_t now_ms) {
  char fingerprint[17];
  clip_hash_bytes(bytes, len, fingerprint);
  remember_secret_fingerprint(s, fingerprint, now_ms);
}

void remember_secret_fingerprint(SkippedSecrets *s, const char fingerprint[17],
                                 int64_t now_ms) {
  forget_secrets(s, now_ms);
  int at = secret_at(s, fingerprint);
  if (at < 0 && s->count == SECRETS_REMEMBERED) {
    /* The oldest gives its place. */
    memmove(s->fingerprints, s->fingerprints + 1,
            sizeof s->fingerprints - sizeof s->fingerprints[0]);
    memmove(s->skipped_ms, s->skipped_ms + 1,
            sizeof s->skipped_ms - sizeof s->skipped_ms[0]);
    --s->count;
  }
  if (at < 0) {
    at = s->count++;
    memcpy(s->fingerprints[at], fingerprint, sizeof s->fingerprints[at]);
  }
  s->skipped_ms[at] = now_ms;
  /* The secret is the latest copy again, so the countdown to forgetting starts over with the next
     other copy. */
  s->other_held = false;
}

bool repeats_secret(SkippedSecrets *s, const unsigned char *bytes, size_t len,
                    bool clipboard, int64_t now_ms) {
  forget_secrets(s, now_ms);
  if (s->count == 0)
    return false;
  char fingerprint[17];
  clip_hash_bytes(bytes, len, fingerprint);
  if (secret_at(s, fingerprint) >= 0) {
    /* Only the countdown stops; skipped_ms stays, so repeats do not prolong SECRET_LONGEST_MS. */
    s->other_held = false;
    return true;
  }
  /* Further other copies do not restart the countdown: with the first at 1000 ms, the secrets are
     dropped at the first call after 6000 ms. */
  if (clipboard && !s->other_held) {
    s->other_held = true;
    s->other_since_ms = now_ms;
  }
  return false;
}

int64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
