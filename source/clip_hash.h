// SPDX-License-Identifier: MIT
// Private declarations of the content fingerprint.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clipstore.h"

// Length of a fingerprint text without its NUL.
#define CLIP_HASH_LEN 16

// The raw FNV-1a 64-bit hash of the bytes.
uint64_t clip_fnv1a64(const void *bytes, uint64_t byte_count);

// A fingerprint of a string that the read index records beside where the
// string lies (a preview or a label), in CLIP_HASH_LEN hex digits and a
// NUL: its bytes taken eight at a time, several times quicker than FNV-1a
// over a store's previews, which every save fingerprints again. It only
// tells whether the bytes found at that place are the ones written there;
// the clips' own fingerprints stay FNV-1a.
void clip_string_fingerprint(const char *s, size_t len, char *out);
