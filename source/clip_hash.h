// SPDX-License-Identifier: MIT
// Private declarations of the content fingerprint.
#pragma once

#include <stdint.h>

#include "clipstore.h"

// Length of a fingerprint text without its NUL.
#define CLIP_HASH_LEN 16

// The raw FNV-1a 64-bit hash of the bytes.
uint64_t clip_fnv1a64(const void *bytes, uint64_t byte_count);
