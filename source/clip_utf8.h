// SPDX-License-Identifier: MIT
// Private declarations of the UTF-8 rules: what the index may hold and
// where a text may be cut.
#pragma once

#include <stddef.h>

// Length of the well-formed UTF-8 sequence that starts with the byte at p
// (at most `left` bytes are there), or 0: no overlong forms, no surrogates,
// nothing above U+10FFFF.
size_t clip_utf8_sequence_length(const unsigned char *p, size_t left);

// 1 when the bytes are well-formed UTF-8, as the JSON writer requires.
int clip_utf8_valid(const char *bytes, size_t byte_count);

// The largest cut <= max_len that does not split a UTF-8 character of the
// byte_count bytes (a cut at byte_count or before a lead byte is a boundary).
size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len);
