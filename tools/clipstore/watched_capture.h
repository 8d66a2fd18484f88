/* SPDX-License-Identifier: MIT
 *
 * The capture of a copy a clipboard watcher saw. */
#ifndef CLIPSTORE_WATCHED_CAPTURE_H
#define CLIPSTORE_WATCHED_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

/* Captures a watched copy as capture_clip does (clip_id included). */
int capture_watched_copy(const char *dir, const unsigned char *bytes,
                         size_t len, const char *label, int32_t *clip_id);

#endif
