// SPDX-License-Identifier: MIT
// The start of the next index, written ahead into clips.json.tmp by a
// long-lived host once a save is done (clip_write_ahead in clipstore.h):
// the opening and the clip objects the next save is expected to begin
// with, each followed by its separator. The next save writes only what
// differs from that start (a new clip, the closing) and renames the file
// into place, so a copy is in the store after a write of its own size
// rather than of the whole index. Only the file this process wrote is
// trusted, known by its device, inode, length and times rather than held
// open (so that a save or wipe by another host that removes it frees it),
// and only while the temporary is still that file, unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Notes the file just written ahead and closes it: fd; its opening bytes; and
// for each of its count clip objects the serial of the kept bytes written and
// their length (each was followed by ",\n"). Replaces any file noted before.
void clip_ahead_note(int fd, const char *opening, size_t opening_len,
                     const uint64_t *serials, const size_t *lens,
                     int32_t count);

// Whether the file written ahead is still the temporary at path and holds
// exactly that opening and those clip objects.
bool clip_ahead_holds(const char *path, const char *opening, size_t opening_len,
                      const uint64_t *serials, int32_t count);

// For a save about to write an index that starts with opening and whose
// clip objects carry serials[0..count): how many of its first bytes the
// file written ahead already holds (its opening written over when only
// the next id in it differs), with that file's descriptor moved
// into *fd (positioned and cut at that length, for the rest to be
// written). 0 and *fd -1 when it holds none of them or is no longer the
// temporary at path; the file is then left for clip_ahead_drop.
uint64_t clip_ahead_take(const char *path, const char *opening,
                         size_t opening_len, const uint64_t *serials,
                         int32_t count, int *fd);

// Forgets the file written ahead, if any; with remove, also unlinks it
// when the temporary at path is still that file (only while no other
// process saves: the caller holds the store's exclusion).
void clip_ahead_drop(const char *path, bool remove);
