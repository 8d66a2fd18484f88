// Private declarations of the clip store: entries, previews, image files
// and the index file. The exported functions are in clipstore.h.
#pragma once

#include <stddef.h>

#include "clipstore.h"

// Buffer size for paths built from store_dir (4095 bytes) and a file name.
#define CLIP_PATH_MAX 4160

// 1 when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as the JSON writer requires.
int clip_utf8_valid(const char *bytes, size_t byte_count);

// The largest cut <= max_len that does not split a UTF-8 character of the
// byte_count bytes (a cut at byte_count or before a lead byte is a boundary).
size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len);

// Copies byte_count bytes into a new NUL-terminated heap string, or NULL.
char *clip_strndup(const char *bytes, size_t byte_count);

// Evicts the `count` oldest unpinned entries (and their image files) in one
// pass; returns how many were evicted (fewer when fewer are unpinned).
// With image_ids (room for count ids) the image files stay: the evicted
// images' ids go there and their number to *image_count, so that the
// caller removes the files once the saved index no longer lists them.
int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids = nullptr,
                                  int32_t *image_count = nullptr);

// Removes position k from memory only (order kept); no file is touched.
// 1, or 0 when k is out of range.
int clip_store_drop_at(ClipStoreState *rec, int32_t k);
