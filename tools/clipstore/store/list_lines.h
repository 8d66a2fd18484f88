/* SPDX-License-Identifier: MIT
 *
 * The "ID<TAB>PREVIEW" lines of list and search, the description of an
 * image clip's file, and the clip id at the start of such a line. */
#ifndef CLIPSTORE_LIST_LINES_H
#define CLIPSTORE_LIST_LINES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "clipstore.h"

/* A clip id: digits, then the end, a TAB (a line of list output) or a
 * final line break. */
bool parse_clip_id(const char *text, int32_t *out);

/* Writes the description of the loaded image clip's file
 * ("[image WxH png SIZE: label]", label NULL or "" for none) into out;
 * false when the file is not a readable PNG. Under the store's lock. */
bool describe_image(int32_t id, const char *label, char *out, size_t size);
/* The same with the clip's own label. */
bool describe_image_clip(int32_t id, char *out, size_t size);

/* Writes one line per clip of a JSON array from clip_list or clip_search
 * to out, under the store's lock (an image's line reads its file). */
int write_clip_lines(const char *json, size_t len, FILE *out);
/* Writes the lines of the loaded clips from position skip on (0 the
 * newest), at most limit of them, as write_clip_lines writes those of
 * clip_list(skip, limit). Under the store's lock. EXIT_OK or EXIT_FAIL
 * after a message. */
int write_listed_lines(int32_t skip, int32_t limit, FILE *out);
/* The line of one clip, as list shows it. */
void write_entry_line(const ClipEntry *e, FILE *out);

#endif
