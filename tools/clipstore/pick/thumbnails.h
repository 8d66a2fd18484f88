/* SPDX-License-Identifier: MIT
 *
 * The thumbnails of image clips that a picker shows as icons. */
#ifndef CLIPSTORE_THUMBNAILS_H
#define CLIPSTORE_THUMBNAILS_H

#include "pick_rows.h"

/* Sets the icon of each image row whose thumbnail is in the cache or could
 * be made. With a blank_size (pixels, as a number), the other rows are
 * given a transparent square picture of that size; else they keep NULL. */
void attach_thumbnails(const char *store_dir, const char *blank_size,
                       PickRows *rows);

#endif
