// SPDX-License-Identifier: MIT
// Content fingerprint: 64-bit FNV-1a written as 16 lowercase hex digits.
#include "clip_hash.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

void write_hex64(uint64_t value, char *out) {
  static const char digits[] = "0123456789abcdef";
  // Fills from the right because the lowest four bits are the last digit: 0x2f gives 'f', then
  // '2', then fourteen zeros in front.
  for (int i = CLIP_HASH_LEN - 1; i >= 0; --i) {
    out[i] = digits[value & 0xf];
    value >>= 4;
  }
  out[CLIP_HASH_LEN] = '\0';
}

} // namespace

uint64_t clip_fnv1a64(const void *bytes, uint64_t byte_count) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t hash = kFnvOffsetBasis;
  for (uint64_t i = 0; i < byte_count; ++i) {
    // The XOR must come before the multiplication, which wraps modulo 2^64; swapping them gives
    // different fingerprints.
    hash ^= p[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// out needs room for 17 bytes, the NUL included. Null bytes give the same digits as empty input,
// cbf29ce484222325, whatever byte_count says.
extern "C" void clip_hash_bytes(const void *bytes, uint64_t byte_count,
                                char *out) {
  if (!out)
    return;
  write_hex64(bytes ? clip_fnv1a64(bytes, byte_count) : kFnvOffsetBasis, out);
}

extern "C" void clip_hash_text(const char *text, uint64_t byte_count,
                               char *out) {
  clip_hash_bytes(text, text ? byte_count : 0, out);
}
