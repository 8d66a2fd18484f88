/* SPDX-License-Identifier: MIT
 *
 * The pick command: a picker shows the clips, the chosen one goes back on
 * the clipboard (or is printed, pasted, deleted or pinned). */
#ifndef CLIPSTORE_PICK_H
#define CLIPSTORE_PICK_H

#include "options.h"

/* The keys that --paste=KEYS may name; the first is typed without KEYS. */
enum { PASTE_KEYS_COUNT = 3 };
extern const char *const kPasteKeys[PASTE_KEYS_COUNT];

int run_pick(const Options *o);

#endif
