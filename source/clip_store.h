// SPDX-License-Identifier: MIT
// Private declarations of the clip store: entries, previews and image files.
// The exported functions are in clipstore.h.
#pragma once

#include "clipstore.h"

// Evicts the `count` oldest unpinned entries from memory in one pass;
// returns how many were evicted (fewer when fewer are unpinned). Image files
// stay: the evicted images' ids go to image_ids (room for count ids) and
// their number to *image_count, so that the caller removes the files once
// the saved index no longer lists them.
int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count);

// Removes position k from memory only (order kept); no file is touched.
// 1, or 0 when k is out of range.
int clip_store_drop_at(ClipStoreState *rec, int32_t k);
