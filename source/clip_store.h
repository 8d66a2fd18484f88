// SPDX-License-Identifier: MIT
// Private declarations of the clip store: entries, previews and image files.
// The exported functions are in clipstore.h.
#pragma once

#include <stddef.h>

#include "clipstore.h"

// Evicts the `count` oldest unpinned entries from memory in one pass;
// returns how many were evicted (fewer when fewer are unpinned). Image files
// stay: the evicted images' ids go to image_ids (room for count ids) and
// their number to *image_count, so that the caller removes the files once
// the saved index no longer lists them.
int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count);

// How opening an image file for reading turned out.
enum class ImageOpen { ok, failed, not_regular, symbolic_link };

// Opens path for reading under the rules of every image read: a regular
// file, never through a symbolic link, opened without blocking (a FIFO
// would stall the caller, who holds the store's lock, and a device gives
// endless or no bytes). ok with the descriptor in *fd and the file's size in
// *size; failed with errno set; not_regular for anything else, a link
// included.
ImageOpen clip_open_image_file(const char *path, int *fd, size_t *size);

// Reads the whole image file at path under those rules into a new heap
// block with one NUL byte after the data: 1 with *bytes and *len, or 0 with
// "cannot read <path>: <reason>".
int clip_read_image_file(const char *path, unsigned char **bytes, size_t *len);

// Removes position k from memory only (order kept); no file is touched.
// 1, or 0 when k is out of range.
int clip_store_drop_at(ClipStoreState *rec, int32_t k);
