/* SPDX-License-Identifier: MIT
 *
 * What makes a copy recordable, the same on every display: the types a
 * copy is read as and in which order, the password manager's hint, the
 * Latin-1 of STRING, a PNG, and a PRIMARY selection that grows. Each
 * display file speaks its protocol and asks these rules what to do. */
#ifndef CLIPSTORE_COPY_RULES_H
#define CLIPSTORE_COPY_RULES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "cleared_copy.h"

/* The types a watcher looks at: the text types in order of preference,
 * then a PNG image, then the password manager's hint. */
typedef enum CopyType {
  COPY_UTF8_STRING,
  COPY_TEXT_PLAIN_UTF8,
  COPY_TEXT_PLAIN,
  COPY_STRING, /* Latin-1 */
  COPY_TEXT,
  COPY_PNG,
  COPY_HINT,
  COPY_TYPE_COUNT,
} CopyType;

enum { COPY_TEXT_TYPE_COUNT = COPY_PNG };

/* The name of a type, as both displays name it. */
const char *copy_type_name(CopyType type);
/* The type of a name, or -1 for a type no watcher reads. */
int copy_type_of(const char *name);

/* The types to read a copy as, in turn, from the set it offers (bit n:
 * type n offered): every text type offered in order of preference, else
 * a PNG image, else nothing. Their number, at most COPY_TEXT_TYPE_COUNT. */
int preferred_types(unsigned offered, CopyType out[COPY_TEXT_TYPE_COUNT]);

/* Whether a hint that could be read marks a secret: "secret", or nothing
 * at all once the NULs and line breaks some owners end it with are gone.
 * A hint offered but refused or unreadable counts as secret too (the
 * display file skips the copy then): recording what a password manager
 * meant to keep out is the worse mistake. */
bool hint_is_secret(const unsigned char *hint, size_t len);

/* Turns the Latin-1 bytes of a STRING into UTF-8 in a new heap buffer
 * that replaces *bytes (left as it is when all of it is ASCII). False
 * when memory runs out. */
bool latin1_to_utf8(unsigned char **bytes, size_t *len);

/* The last recorded PRIMARY text, its clip and when it was recorded. */
typedef struct PrimaryGrowth {
  unsigned char *text; /* heap, or NULL */
  size_t len;
  int32_t clip_id;
  int64_t recorded_ms;
} PrimaryGrowth;

/* A PRIMARY copy this soon after the previous one that extends it is the
 * same selection growing (a drag, a double then a triple click). */
#define GROWTH_MS 2000

/* The clip a PRIMARY text at now_ms replaces, as the next step of the
 * same selection growing: the previous step's when the text starts or
 * ends with that step's text and is longer, within GROWTH_MS; else 0. */
int32_t grown_step(const PrimaryGrowth *g, const unsigned char *text,
                   size_t len, int64_t now_ms);
/* Notes the recorded PRIMARY text (clip 0: nothing recorded, nothing to
 * grow from). */
void remember_growth(PrimaryGrowth *g, const unsigned char *text, size_t len,
                     int32_t clip_id, int64_t now_ms);
void free_growth(PrimaryGrowth *g);

/* The fingerprints of the secrets skipped lately, in memory only. A keeper
 * of the clipboard (GNOME's Mutter) offers a password manager's copy again,
 * without its hint, once the manager exits: a copy of the same bytes is a
 * secret too, whoever offers it, until the clipboard has held something
 * else for SECRET_OTHER_MS, and SECRET_LONGEST_MS at most. */
#define SECRETS_REMEMBERED 8
#define SECRET_OTHER_MS 5000
#define SECRET_LONGEST_MS 60000
typedef struct SkippedSecrets {
  char fingerprints[SECRETS_REMEMBERED][17];
  int64_t skipped_ms[SECRETS_REMEMBERED];
  int count;
  bool other_held;        /* CLIPBOARD has held other bytes since... */
  int64_t other_since_ms; /* ...this time */
} SkippedSecrets;

/* Notes the bytes of a copy skipped as secret at now_ms. */
void remember_secret(SkippedSecrets *s, const unsigned char *bytes, size_t len,
                     int64_t now_ms);
/* The same for bytes known by their fingerprint (a clip erased as
 * secret). */
void remember_secret_fingerprint(SkippedSecrets *s, const char fingerprint[17],
                                 int64_t now_ms);
/* Whether the bytes are those of a secret skipped lately. A copy of other
 * bytes on CLIPBOARD (clipboard set) starts the time after which the
 * secrets are forgotten. */
bool repeats_secret(SkippedSecrets *s, const unsigned char *bytes, size_t len,
                    bool clipboard, int64_t now_ms);

/* What a watcher remembers of the copies it saw. */
typedef struct CopyMemory {
  PrimaryGrowth growth; /* of PRIMARY's texts */
  SkippedSecrets secrets;
  ClipboardCopies clipboard; /* for a clear that follows a copy */
} CopyMemory;

/* A monotonic clock in milliseconds. */
int64_t monotonic_ms(void);

#endif
