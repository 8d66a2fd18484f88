// SPDX-License-Identifier: MIT
// Private declarations of the index reader with its recovery; the load
// itself is exported as clip_store_load (clipstore.h).
#pragma once

#include "clipstore.h"

// The smallest next_id above every image file's id in dir_path, so that a
// new capture never overwrites an image that a set-aside index still names
// and the sweep of unlisted files never takes one. 0 with a message (and
// errno kept) when the directory cannot be read: guessing 1 would reuse
// those names.
int32_t clip_next_id_above_images(const char *dir_path);
