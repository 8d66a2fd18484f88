// SPDX-License-Identifier: MIT
// Facts of a text read from its escaped form in clips.json (the bytes
// between the quotes of a JSON string) without decoding it whole: where
// the text ends, how many lines it has and how far its first bytes reach.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ClipStringFacts {
  size_t text_end;   // escaped bytes of the text: up to its first NUL
  size_t text_bytes; // bytes of the text once decoded
  int64_t lines;     // line breaks before its last byte that is not white
                     // space, plus one; 0 for a text all white space
  size_t head_end;   // the first escape boundary, at a character, with at
                     // least head_bytes bytes of the text before it (or
                     // text_end)
  size_t head_bytes; // bytes of the text before head_end
};

// Scans the len escaped bytes at raw (raw[-2] and raw[-1] must be
// readable) as far as the head (head_end and head_bytes), checking only
// those. False when they are no JSON string's content: a raw control
// character or quote, an unknown or cut escape, a lone surrogate.
// Multi-byte characters are not checked as UTF-8 here; the bytes that are
// decoded are, by the JSON parser. *ended is true when the text ends
// before its head would (at len or at an escaped NUL): all of out is then
// set; else text_end, text_bytes and lines are not.
bool clip_scan_string_head(const char *raw, size_t len, size_t head_bytes,
                           ClipStringFacts *out, bool *ended);
