/* SPDX-License-Identifier: MIT
 *
 * The rows a picker shows, one per clip, newest first. */
#ifndef CLIPSTORE_PICK_ROWS_H
#define CLIPSTORE_PICK_ROWS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct PickRow {
  int32_t id;
  int32_t kind;  /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
  char hash[17]; /* the clip's fingerprint */
  char *text;    /* heap: the row as shown, unique among the rows */
  /* An image's file when the rows were listed: its path (heap), its size
   * (-1 when it is not a regular file) and change time. */
  char *image_path;
  long long image_size, image_changed_ns;
  char *icon; /* heap: the path of its thumbnail, or NULL */
  /* heap: a text's whole text on one line, when asked for, or NULL */
  char *search_text;
} PickRow;

typedef struct PickRows {
  PickRow *rows; /* newest first */
  size_t count;
  /* The directory whose icons/hicolor/128x128/apps holds the thumbnails,
   * or "". */
  char icon_base[4096];
} PickRows;

/* The picker's rows of every clip, newest first, with each text's
 * search_text when search_text is set. EXIT_OK or EXIT_FAIL. */
int list_pick_rows(const char *dir, bool search_text, PickRows *rows);
/* The rows of the text clips holding query, best first, as the search
 * command finds them. EXIT_OK or EXIT_FAIL. */
int list_found_rows(const char *dir, const char *query, PickRows *rows);
void free_pick_rows(PickRows *rows);
/* The index of the row whose text is exactly these len bytes. */
bool find_row(const PickRows *rows, const char *text, size_t len,
              size_t *index);

#endif
