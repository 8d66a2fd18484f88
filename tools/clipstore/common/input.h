/* SPDX-License-Identifier: MIT
 *
 * Standard input, read to its end. */
#ifndef CLIPSTORE_INPUT_H
#define CLIPSTORE_INPUT_H

#include <stddef.h>

typedef struct Input {
  unsigned char *bytes; /* heap, NULL when nothing was kept */
  size_t len;           /* bytes kept */
  size_t total;         /* bytes read, kept or not */
} Input;

/* Reads standard input to its end, keeping its first keep_max bytes and
 * discarding the rest (so the writer of a pipe never sees it closed early).
 * A non-blocking descriptor is waited on. EXIT_OK or EXIT_FAIL. */
int read_input(Input *in, size_t keep_max);
void free_input(Input *in);

#endif
