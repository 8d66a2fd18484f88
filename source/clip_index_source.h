// SPDX-License-Identifier: MIT
// The index file that the store last loaded or saved, kept as the source of
// the bytes of entries that a save writes again unchanged: where each
// entry's object starts in it, and the file opened for reading during a
// save.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

// Starts recording where the entries of a file being read or written begin,
// with room for count of them. Nothing is recorded when out of memory (a
// save then escapes every entry, as it does without a source).
void clip_index_offsets_begin(size_t count);
// The object of the entry with this id starts at offset (the first
// occurrence of an id counts).
void clip_index_offsets_note(int32_t id, uint64_t offset);
// The recorded offsets become those of dir_path's clips.json, the file
// whose status st is; what was known of an earlier file is dropped.
void clip_index_offsets_commit(const char *dir_path, const struct stat &st);
// Drops the offsets being recorded; those of the last committed file stay.
void clip_index_offsets_abandon(void);
// Forgets every offset, recorded or committed.
void clip_index_offsets_forget(void);

// The committed file, open for reading (fd -1 when there is none).
struct IndexSource {
  int fd;
  size_t size;
};

// Opens dir_path's clips.json when it is still the committed file (the same
// device, inode, size, modification and change time); false (size 0, and
// fd -1 unless the file was opened) otherwise. Either way the source is
// closed with clip_index_source_close.
bool clip_index_source_open(const char *dir_path, IndexSource *src);
// Where the entry with this id starts in the source, or -1.
int64_t clip_index_source_offset(int32_t id);
// Closes the source. A save does so only after closing the file it wrote,
// so that its own closes come first.
void clip_index_source_close(IndexSource *src);
