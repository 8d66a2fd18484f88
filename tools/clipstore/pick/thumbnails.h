/* SPDX-License-Identifier: MIT
 *
 * The thumbnails of image clips that a picker shows as icons. */
#ifndef CLIPSTORE_THUMBNAILS_H
#define CLIPSTORE_THUMBNAILS_H

#include "pick_rows.h"

/* Sets the icon of each image row whose thumbnail is in the cache or could
 * be made; rows without one keep NULL. */
void attach_thumbnails(const char *store_dir, PickRows *rows);

#endif
