// SPDX-License-Identifier: MIT
// Private declarations of the clip store: entries, previews, image files
// and the index file. The exported functions are in clipstore.h.
#pragma once

#include <stddef.h>

#include "clipstore.h"

// Buffer size for paths built from store_dir (4095 bytes) and a file name.
#define CLIP_PATH_MAX 4160

// The largest identifier; next_id never goes past it.
constexpr int32_t CLIP_LAST_USABLE_ID = 2147483647;

// 1 when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as the JSON writer requires.
int clip_utf8_valid(const char *bytes, size_t byte_count);

// The largest cut <= max_len that does not split a UTF-8 character of the
// byte_count bytes (a cut at byte_count or before a lead byte is a boundary).
size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len);

// Releases an entry's string or a returned string (NULL allowed): a loaded
// string is one user less of the read buffer it lies in, which is freed with
// its last user; any other string is a heap block of its own.
void clip_release_string(char *s);

// Copies byte_count bytes into a new NUL-terminated heap string, or NULL.
char *clip_strndup(const char *bytes, size_t byte_count);

// Evicts the `count` oldest unpinned entries from memory in one pass;
// returns how many were evicted (fewer when fewer are unpinned). Image files
// stay: the evicted images' ids go to image_ids (room for count ids) and
// their number to *image_count, so that the caller removes the files once
// the saved index no longer lists them.
int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count);

// The id of a name "img_<digits><rest>" (ids too large for 32 bits count as
// CLIP_LAST_USABLE_ID) with *rest set after the digits; -1 for other names.
int64_t clip_image_name_id(const char *name, const char **rest);

// The files of an image clip, "img_<id>" with one of these endings: the
// image, its temporary while it is written, its removal marker.
enum ClipImageFile { CLIP_IMAGE_PNG, CLIP_IMAGE_TMP, CLIP_IMAGE_GONE };
constexpr const char *kClipImageEndings[] = {".png", ".png.tmp", ".png.gone"};

// Which of the image files a directory entry's name is, with its id (as
// clip_image_name_id gives it) in *id; -1 for any other name.
int clip_image_file_kind(const char *name, int64_t *id);

// How a JSON string writes the byte c when it cannot stand as it is (a
// control byte, '"' or '\\'): its escape, *len bytes; NULL for any other
// byte.
const char *clip_json_escape(unsigned char c, size_t *len);

// Removes position k from memory only (order kept); no file is touched.
// 1, or 0 when k is out of range.
int clip_store_drop_at(ClipStoreState *rec, int32_t k);
