// SPDX-License-Identifier: MIT
// Private declarations of the index writer; the save itself is exported as
// clip_store_save (clipstore.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "clipstore.h"

// How a JSON string writes the byte c when it cannot stand as it is (a
// control byte, '"' or '\\'): its escape, *len bytes; NULL for any other
// byte. The index and the library's JSON answers escape alike.
const char *clip_json_escape(unsigned char c, size_t *len);

// Where a string lies among the bytes written: the escaped content of its
// JSON string, between the quotes.
struct ClipTextSpan {
  uint64_t offset;
  uint64_t length;
};

// Where one clip's strings lie ({0, 0} for a string it does not have: an
// image's text, a text clip's or unlabelled image's label), with the
// fingerprints of its preview and label as written, and a text clip's
// lines (as ClipTextStart counts them) and length in bytes, counted as the
// text is written. span_check is the span check (clip_span_check.h) of a
// long text's escaped bytes as written, 0 for none.
struct ClipEntrySpans {
  ClipTextSpan text, preview, label;
  char preview_hash[17], label_hash[17];
  int64_t text_lines;
  int64_t text_bytes;
  uint64_t span_check;
};

// The buffer a save streamed its bytes through, handed on: its first used
// bytes (at most the buffer's size) were written, so that the memory
// behind them is already the process's and costs no page faults to fill
// again. block is NULL when it could not be had; the caller frees it when
// owned (else it is the read buffer's slack).
struct ClipWriteRoom {
  char *block;
  size_t used;
  bool owned;
};

// Writes rec to clips.json, streamed through one buffer into the
// temporary file that is renamed into place. spans is NULL or has room for
// every entry: it receives where each entry's strings lie in the file.
// room, when given, receives the buffer instead of its being freed. 1, or
// 0 with the save's message.
int clip_index_stream_save(const ClipStoreState *rec, ClipEntrySpans *spans,
                           ClipWriteRoom *room = nullptr);

// Closes the written temporary index fd and renames it over path; on
// failure removes it and sets the save's message. 1 or 0.
int clip_index_finish_file(int fd, const char *tmp_path, const char *path);

// Whether every string the index would hold for rec is valid UTF-8.
bool clip_index_strings_valid(const ClipStoreState *rec);

// A scratch buffer for clip_index_entry_bytes (free it), or NULL.
char *clip_index_scratch(void);

enum class EntryBytesResult { ok, invalid_utf8, out_of_memory };

// One clip object as the index writes it, from its opening brace to its
// closing one, in a new heap block *bytes of *len bytes (free it); *spans
// gets where its strings lie in the block.
EntryBytesResult clip_index_entry_bytes(const ClipEntry &ent, char *scratch,
                                        char **bytes, size_t *len,
                                        ClipEntrySpans *spans);

// The index's bytes before its first clip object (or the whole index of no
// clips) into out; returns their number.
constexpr size_t kIndexOpeningMax = 64;
size_t clip_index_opening(int32_t next_id, int32_t entry_count,
                          char out[kIndexOpeningMax]);

// What follows a clip object: a separator, or the end of the index after
// the last; *len bytes.
const char *clip_index_entry_end(bool last, size_t *len);
