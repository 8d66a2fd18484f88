// SPDX-License-Identifier: MIT
// UTF-8 rules: well-formed sequences and cuts at character boundaries.
#include "clip_utf8.h"

#include <stdint.h>
#include <string.h>

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

} // namespace

size_t clip_utf8_sequence_length(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0)
      lo = 0xA0; // overlong
    else if (c == 0xED)
      hi = 0x9F; // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0)
      lo = 0x90; // overlong
    else if (c == 0xF4)
      hi = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < len; ++i)
    if (!is_continuation(p[i]))
      return 0;
  return len;
}

int clip_utf8_valid(const char *bytes, size_t byte_count) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < byte_count) {
    // Plain ASCII is the common case: check eight bytes at a time.
    while (i + 8 <= byte_count) {
      uint64_t word;
      memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL)
        break;
      i += 8;
    }
    if (i >= byte_count)
      break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = clip_utf8_sequence_length(p + i, byte_count - i);
    if (len == 0)
      return 0;
    i += len;
  }
  return 1;
}

size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len) {
  if (max_len >= byte_count)
    return byte_count;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t cut = max_len;
  // A character is at most four bytes: move back at most three.
  while (cut > 0 && max_len - cut < 3 && is_continuation(p[cut]))
    --cut;
  return is_continuation(p[cut]) ? max_len : cut;
}
