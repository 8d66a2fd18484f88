/* SPDX-License-Identifier: MIT
 *
 * The commands on the store (store, list, search, get, pin, unpin, delete,
 * wipe) and the operations they share with the watchers and the picker. */
#ifndef CLIPSTORE_STORE_COMMANDS_H
#define CLIPSTORE_STORE_COMMANDS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "options.h"

/* Opens and locks the store, runs op(ctx), and closes it: op's status, or
 * EXIT_FAIL when the store cannot be opened. */
int with_store(const char *dir, int (*op)(void *ctx), void *ctx);

/* Whether the bytes start with the PNG signature. */
bool is_png(const unsigned char *bytes, size_t len);

/* Captures bytes as `clipstore store` captures its input: nothing for empty
 * or white-space-only text, a PNG image by its signature (label kept with
 * it), other binary data refused, text cut at 1 MiB with a warning.
 * EXIT_OK or EXIT_FAIL after a message. Safe to call again and again from
 * one process. *clip_id (when clip_id is not NULL) is set to the id of the
 * clip that now holds the bytes (new, or an older one moved to the top), or
 * 0 when nothing was recorded. */
int capture_clip(const char *dir, const unsigned char *bytes, size_t len,
                 const char *label, int32_t *clip_id);

/* The lines `clipstore list` prints ("ID<TAB>PREVIEW\n", newest first),
 * from skip on, at most limit lines (0: every clip), in a heap buffer the
 * caller frees. EXIT_OK or EXIT_FAIL. */
int list_clip_lines(const char *dir, int32_t skip, int32_t limit, char **lines,
                    size_t *len);

typedef struct ClipContent {
  unsigned char *bytes; /* heap: a text's bytes or an image file's bytes */
  size_t len;
  int kind; /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
} ClipContent;

/* A clip's content. EXIT_OK or EXIT_FAIL after a message. */
int fetch_clip(const char *dir, int32_t id, ClipContent *out);
void free_clip_content(ClipContent *c);

/* The commands of the table in main.c. */
int run_store(const Options *o);
int run_list(const Options *o);
int run_search(const Options *o);
int run_get(const Options *o);
int run_pin(const Options *o);
int run_unpin(const Options *o);
int run_delete(const Options *o);
int run_wipe(const Options *o);

#endif
