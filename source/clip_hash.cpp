// SPDX-License-Identifier: MIT
// Content fingerprint: 64-bit FNV-1a written as 16 lowercase hex digits,
// and the quicker fingerprint of the read index's previews and labels.
#include "clip_hash.h"

#include <string.h>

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

// One step of the string fingerprint: a word folded in, then mixed.
uint64_t fold_word(uint64_t hash, uint64_t word) {
  hash = (hash ^ word) * 0xff51afd7ed558ccdULL;
  return hash ^ (hash >> 32);
}

} // namespace

void clip_string_fingerprint(const char *s, size_t len, char *out) {
  // Two lanes of words, each its own chain of multiplications, so that the
  // processor works on both at once.
  uint64_t a = 0x9e3779b97f4a7c15ULL ^ len, b = 0x6a09e667f3bcc909ULL;
  for (; len >= 16; s += 16, len -= 16) {
    uint64_t words[2];
    memcpy(words, s, 16);
    a = fold_word(a, words[0]);
    b = fold_word(b, words[1]);
  }
  if (len >= 8) {
    uint64_t word;
    memcpy(&word, s, 8);
    a = fold_word(a, word);
    s += 8;
    len -= 8;
  }
  if (len > 0) {
    uint64_t word = 0;
    memcpy(&word, s, len);
    b = fold_word(b, word);
  }
  // The lanes joined, then the final mix of MurmurHash3, so that every
  // input bit reaches every output digit.
  uint64_t hash = fold_word(a, b);
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  write_hex64(hash, out);
}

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
