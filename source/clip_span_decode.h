// SPDX-License-Identifier: MIT
// Private declarations of the decoder of a string the index writer wrote.
#pragma once

#include <stddef.h>

#include "clip_span_check.h"

// Bytes of room the decoder needs: the output lies at least this far
// before the input (or apart from it) and has room for this many bytes
// more than the input's length.
constexpr size_t kWrittenStringRoom = 16;

// Decodes the len escaped bytes at in, the content of a JSON string as the
// index writer writes one (clip_index_write.cpp), into out (see
// kWrittenStringRoom); *text_len gets the number of decoded bytes. False as
// soon as the bytes hold an escape the writer does not write for a text,
// or one that stands for a NUL; out then holds no usable text. Only the
// escapes are looked at: the caller has proven the bytes to be the
// writer's own, which are valid UTF-8 with every byte below 0x20, '"' and
// '\\' escaped. When check is given, it takes in all len bytes in order,
// each before it is decoded, also when the decoder refuses them (the caller
// then adds the rest of what the check covers and finishes it).
bool clip_decode_written_string(const char *in, size_t len, char *out,
                                size_t *text_len,
                                ClipSpanCheck *check = nullptr);

// The same one escape at a time, as it runs where the processor has no
// AVX2.
bool clip_decode_written_string_bytewise(const char *in, size_t len, char *out,
                                         size_t *text_len,
                                         ClipSpanCheck *check = nullptr);
