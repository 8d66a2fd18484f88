// SPDX-License-Identifier: MIT
// Private declarations of the index writer; the save itself is exported as
// clip_store_save (clipstore.h).
#pragma once

#include <stddef.h>

#include "clipstore.h"

// How a JSON string writes the byte c when it cannot stand as it is (a
// control byte, '"' or '\\'): its escape, *len bytes; NULL for any other
// byte. The index and the library's JSON answers escape alike.
const char *clip_json_escape(unsigned char c, size_t *len);

// Where the characters of an entry's preview begin in its object as the
// writer writes it: the bytes of the object before them.
size_t clip_index_preview_start(const ClipEntry &ent);
