/* SPDX-License-Identifier: MIT
 *
 * The PNG signature, by which the store, its lines and the watchers tell an
 * image from other bytes. */
#ifndef CLIPSTORE_PNG_SIGNATURE_H
#define CLIPSTORE_PNG_SIGNATURE_H

#include <stdbool.h>
#include <stddef.h>

/* Whether the bytes start with the PNG signature. */
bool is_png(const unsigned char *bytes, size_t len);

#endif
