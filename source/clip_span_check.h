// SPDX-License-Identifier: MIT
// Private declarations of the span check: a fast 64-bit fingerprint of the
// escaped bytes of a long string as the index writer wrote them. The read
// index keeps it beside a long text's span, so that a read proves the span
// unchanged at memory speed, where the text's own fingerprint (FNV-1a, one
// multiplication per byte) would take longer than the rest of the read.
// Never 0, which the read index uses for "no span check".
#pragma once

#include <stddef.h>
#include <stdint.h>

// A text's span check covers its escaped bytes and then its fingerprint
// as the entry holds it: a read that finds the span unchanged also finds
// the fingerprint it was written with.
//
// Texts of at least this many bytes get a span check when their span is
// noted; shorter ones are checked by their fingerprint alone.
constexpr size_t kSpanCheckMinBytes = 64 * 1024;

constexpr size_t kSpanCheckStripe = 64;

// The check of a string being written, fed its bytes in pieces of any size.
struct ClipSpanCheck {
  uint64_t acc[8];
  unsigned char pending[kSpanCheckStripe]; // bytes short of a whole stripe
  size_t pending_len;
  uint64_t stripes; // whole stripes taken in so far
  uint64_t total;   // bytes taken in so far
};

void clip_span_check_start(ClipSpanCheck *c);
void clip_span_check_add(ClipSpanCheck *c, const void *bytes, size_t len);
uint64_t clip_span_check_finish(const ClipSpanCheck *c);

// Takes in a fingerprint text: its digits up to a NUL or the 16th, then
// zeros up to 16 bytes.
void clip_span_check_add_fingerprint(ClipSpanCheck *c, const char *hash);

// The check of len bytes in one call.
uint64_t clip_span_check_of(const void *bytes, size_t len);

// The check of a text's len escaped bytes and its fingerprint hash.
uint64_t clip_span_check_of_text(const void *bytes, size_t len,
                                 const char *hash);
