// SPDX-License-Identifier: MIT
// Private declarations of the saved entries a long-lived host keeps (see
// clip_keep_saved_entries in clipstore.h): each clip object's bytes as the
// last save wrote them, so that the next save serialises only the new or
// changed entries and writes the index in one gathered write.
#pragma once

#include "clip_index_write.h"
#include "clipstore.h"

// Whether the host asked for saved entries to be kept.
bool clip_saved_entries_kept(void);

// Saves rec as clip_index_stream_save does (same bytes, same messages),
// reusing the kept bytes of every entry that is unchanged since the last
// save and keeping the bytes of this one's. When memory for the kept bytes
// runs out, they are dropped and the save streams as without them.
int clip_saved_entries_save(const ClipStoreState *rec, ClipEntrySpans *spans);

// Drops every kept entry (a load, a wipe, a close: whatever memory held
// no longer stands for what the next save writes).
void clip_saved_entries_forget(void);

// Writes the start of the index rec will have once one clip is added at
// the top and the evict oldest unpinned ones are gone into clips.json.tmp,
// from the kept bytes of the last save, for the next save to finish (see
// clip_written_ahead.h). 1 (also when nothing is kept), or 0 with a
// message; the store's files are untouched either way.
int clip_saved_entries_write_ahead(const ClipStoreState *rec, int32_t evict);
