// SPDX-License-Identifier: MIT
// What every file of the library may use: the per-thread error text (its
// functions are exported, see clipstore.h), the sizes shared by all,
// formatting and copying into heap strings, and scope guards.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <yyjson.h>

#include "clipstore.h"

// Buffer size for any path in the store: store_dir (at most 4095 bytes), a
// slash and a file name of up to 255 bytes.
#define CLIP_PATH_MAX (CLIP_DIR_MAX + 256)

// The largest identifier; next_id never goes past it.
constexpr int32_t CLIP_LAST_USABLE_ID = 2147483647;

// True when p is not NULL; false with the message "<name> is NULL" when it
// is, the answer to a NULL argument that a function does not allow.
bool clip_arg_given(const void *p, const char *name);

// Sets the error text as clip_set_error does, with the system's reason for
// the error number err appended: "<message>: <reason>".
void clip_set_error_errno(int err, const char *fmt, ...) CLIP_PRINTF_LIKE(2, 3);

// Formats into a new heap string of exactly the needed size; NULL when the
// formatting fails or the allocation does.
char *dup_printf(const char *fmt, ...) CLIP_PRINTF_LIKE(1, 2);

// Copies byte_count bytes into a new NUL-terminated heap string, or NULL.
char *clip_strndup(const char *bytes, size_t byte_count);

// Scope guards that keep failure paths short: each releases its resource
// when the scope ends.
struct FreeGuard {
  void *block;
  ~FreeGuard() {
    free(block);
  }
};

struct MutDocGuard {
  yyjson_mut_doc *doc;
  ~MutDocGuard() {
    yyjson_mut_doc_free(doc);
  }
};
