// SPDX-License-Identifier: MIT
// Private declarations of the library interface.
#pragma once

#include <stdlib.h>

#include <yyjson.h>

#include "clipstore.h"

// The object that lists a clip: "id", "ts", "kind", "preview" and "pinned"
// in this order (search results add their "score"); NULL when out of memory.
yyjson_mut_val *clip_listed_object(yyjson_mut_doc *doc, const ClipEntry &ent);

// Formats into a new heap string of exactly the needed size; NULL when the
// formatting fails or the allocation does.
char *dup_printf(const char *fmt, ...) CLIP_PRINTF_LIKE(1, 2);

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
