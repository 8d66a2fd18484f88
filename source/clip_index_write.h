// SPDX-License-Identifier: MIT
// Private declarations of the index writer; the save itself is exported as
// clip_store_save (clipstore.h).
#pragma once

#include <stddef.h>

// How a JSON string writes the byte c when it cannot stand as it is (a
// control byte, '"' or '\\'): its escape, *len bytes; NULL for any other
// byte. The index and the library's JSON answers escape alike.
const char *clip_json_escape(unsigned char c, size_t *len);
