/* SPDX-License-Identifier: MIT
 *
 * The operations on a store that the commands, the clipboard watchers and
 * the picker share. Each locks the store directory, loads the store (see
 * keep_stores_loaded), works and releases the lock. */
#ifndef CLIPSTORE_STORE_OPS_H
#define CLIPSTORE_STORE_OPS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* What a capture keeps of some bytes. */
typedef enum CaptureKind {
  CAPTURE_NOTHING, /* empty or only white space: kept silently */
  CAPTURE_REFUSED, /* a message was printed */
  CAPTURE_TEXT,
  CAPTURE_IMAGE,
} CaptureKind;

/* Classifies bytes as capture_clip does: a PNG image by its signature,
 * nothing for empty or white-space-only text, other binary data refused
 * (with a message), else text. */
CaptureKind classify_capture(const unsigned char *bytes, size_t len);

/* Captures bytes as `clipstore store` captures its input: nothing for empty
 * or white-space-only text, a PNG image by its signature (label kept with
 * it), other binary data refused, text cut at 1 MiB with a warning.
 * EXIT_OK or EXIT_FAIL after a message. Safe to call again and again from
 * one process. *clip_id (when clip_id is not NULL) is set to the id of the
 * clip that now holds the bytes (new, or an older one moved to the top), or
 * 0 when nothing was recorded. */
int capture_clip(const char *dir, const unsigned char *bytes, size_t len,
                 const char *label, int32_t *clip_id);
/* The same for bytes that classify_capture has classified as kind. */
int capture_classified(const char *dir, const unsigned char *bytes, size_t len,
                       const char *label, CaptureKind kind, int32_t *clip_id);

/* The clips of list (query NULL) or search (query), from skip on (list
 * only), at most limit (0: every clip), newest or best first: as the
 * library's JSON array when json is set, else as the lines `clipstore list`
 * prints ("ID<TAB>PREVIEW\n"). In a heap buffer the caller frees. EXIT_OK
 * or EXIT_FAIL after a message. */
int list_clips(const char *dir, const char *query, int32_t skip, int32_t limit,
               bool json, char **out, size_t *len);
/* The lines of list_clips for list. */
int list_clip_lines(const char *dir, int32_t skip, int32_t limit, char **lines,
                    size_t *len);

typedef struct ClipContent {
  unsigned char *bytes; /* heap: a text's bytes or an image file's bytes */
  size_t len;
  int kind;      /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
  char hash[17]; /* the clip's fingerprint as the store holds it, or "" */
} ClipContent;

/* A clip's content. EXIT_OK or EXIT_FAIL after a message. The fingerprint
 * tells a clip from a later one that took the same id after a wipe. */
int fetch_clip(const char *dir, int32_t id, ClipContent *out);
/* The same, and the clip moved to the top of the history by one capture of
 * its bytes (a repeat: it keeps its id, pin and label), in the same lock.
 * The picker calls it for the clip it puts on the clipboard, so the clip
 * moves without a watcher, and a watcher's sight of the same bytes is a
 * repeat of the newest clip, which saves nothing. A move that cannot be
 * saved is reported (the library's message, then a warning) and the content
 * is handed back all the same. */
int fetch_clip_to_top(const char *dir, int32_t id, ClipContent *out);
void free_clip_content(ClipContent *c);

typedef enum ClipChange {
  CHANGE_PIN,
  CHANGE_UNPIN,
  CHANGE_DELETE,
  CHANGE_WIPE, /* every clip: the id is not used */
} ClipChange;

/* Pins, unpins or deletes the clip id, or wipes the store. EXIT_OK or
 * EXIT_FAIL after a message. */
int change_clip(const char *dir, ClipChange change, int32_t id);

/* Captures a watcher's copy as capture_clip does (no label), under one
 * lock and in one save, and sets *clip_id to its clip (0 when nothing was
 * recorded) and fingerprint to that clip's as the store holds it ("" when
 * none). When replaces is not 0 and is the newest clip, an unpinned text,
 * the copy takes that clip's place: the next step of a PRIMARY selection
 * that grows. EXIT_OK or EXIT_FAIL after a message. */
int capture_copy(const char *dir, const unsigned char *bytes, size_t len,
                 int32_t replaces, int32_t *clip_id, char fingerprint[17]);

#endif
