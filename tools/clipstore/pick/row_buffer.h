/* SPDX-License-Identifier: MIT
 *
 * A growing byte buffer that the picker's rows are written into, so that a
 * row, and then all of the rows the picker is handed, are made in memory
 * with plain copies instead of a stdio call per piece. Adding reports
 * nothing: a buffer that could not grow remembers it, and taking its bytes
 * then fails. */
#ifndef CLIPSTORE_ROW_BUFFER_H
#define CLIPSTORE_ROW_BUFFER_H

#include <stdbool.h>
#include <stddef.h>
#include <string.h>

typedef struct RowBuffer {
  char *bytes; /* heap, or NULL before the first byte */
  size_t len, room;
  bool out_of_memory;
} RowBuffer;

/* Makes room for more bytes after len (and a NUL); false when out of
 * memory. */
bool row_buffer_grow(RowBuffer *b, size_t more);

static inline void row_buffer_add(RowBuffer *b, const char *bytes, size_t len) {
  if (b->room - b->len <= len && !row_buffer_grow(b, len))
    return;
  memcpy(b->bytes + b->len, bytes, len);
  b->len += len;
}

static inline void row_buffer_add_string(RowBuffer *b, const char *text) {
  row_buffer_add(b, text, strlen(text));
}

static inline void row_buffer_add_char(RowBuffer *b, char c) {
  row_buffer_add(b, &c, 1);
}

/* Adds a number in decimal. */
void row_buffer_add_number(RowBuffer *b, long long value);
/* Adds len bytes of text as they are shown on one line (visible_text.h). */
void row_buffer_add_visible(RowBuffer *b, const char *text, size_t len);
/* The bytes added, NUL-terminated, in a heap string of their own size; the
 * buffer is left empty for the next row. NULL when out of memory. */
char *row_buffer_copy(RowBuffer *b);
/* Hands the bytes over (NUL-terminated, *len set) and leaves the buffer
 * empty; NULL when out of memory. */
char *row_buffer_take(RowBuffer *b, size_t *len);
void row_buffer_free(RowBuffer *b);

#endif
