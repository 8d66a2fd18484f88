/* SPDX-License-Identifier: MIT
 *
 * The picker's row buffer (row_buffer.h). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "row_buffer.h"
#include "visible_text.h"

/* Doubles the storage behind the inline adders and turns what they collected into C strings.
   Growth leaves room above len for a final NUL; a failure sets a flag that makes copy or take
   return NULL once, then clears. */
bool row_buffer_grow(RowBuffer *b, size_t more) {
  if (b->out_of_memory)
    return false;
  size_t room = b->room ? b->room : 256;
  /* With len 250 and more 10, 256 leaves only 6, so room becomes 512; equality grows too, for the
     NUL. */
  while (room - b->len <= more) {
    if (room > SIZE_MAX / 2) {
      b->out_of_memory = true;
      return false;
    }
    room *= 2;
  }
  char *bytes = realloc(b->bytes, room);
  if (!bytes) {
    b->out_of_memory = true;
    return false;
  }
  b->bytes = bytes;
  b->room = room;
  return true;
}

void row_buffer_add_number(RowBuffer *b, long long value) {
  char digits[24];
  const int n = snprintf(digits, sizeof digits, "%lld", value);
  row_buffer_add(b, digits, (size_t)n);
}

void row_buffer_add_visible(RowBuffer *b, const char *text, size_t len) {
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    i += next_visible(text + i, len - i, &shown, &shown_len);
    row_buffer_add(b, shown, shown_len);
  }
}

char *row_buffer_copy(RowBuffer *b) {
  char *copy = b->out_of_memory ? NULL : malloc(b->len + 1);
  if (copy) {
    if (b->len)
      memcpy(copy, b->bytes, b->len);
    copy[b->len] = '\0';
  }
  /* The allocation stays, so the next row reuses it. */
  b->len = 0;
  b->out_of_memory = false;
  return copy;
}

char *row_buffer_take(RowBuffer *b, size_t *len) {
  /* An untouched buffer gets storage here, so an empty result is "" and NULL means out of memory. */
  if (!b->out_of_memory && !b->bytes)
    row_buffer_grow(b, 0);
  char *bytes = b->out_of_memory ? NULL : b->bytes;
  if (bytes) {
    bytes[b->len] = '\0';
    *len = b->len;
  } else {
    /* A failed realloc leaves the old block allocated, still owned here. */
    free(b->bytes);
  }
  *b = (RowBuffer){0};
  return bytes;
}

void row_buffer_free(RowBuffer *b) {
  free(b->bytes);
  *b = (RowBuffer){0};
}
