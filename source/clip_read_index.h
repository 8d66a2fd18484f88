// SPDX-License-Identifier: MIT
// Private declarations of the read index (see clip_set_read_index in
// clipstore.h): a small file beside the store, written after each save for
// a host that asks for it, that says where each clip's text lies in the
// clips.json just saved, so that a later process can read one clip without
// loading the whole index.
#pragma once

#include "clip_index_write.h"
#include "clipstore.h"

// Whether a save of rec is to be followed by a read index.
bool clip_read_index_wanted(const ClipStoreState *rec);

// After a save of rec that the caller wanted a read index for: writes it
// when the save succeeded with spans noted; removes it when the save
// succeeded without them. A failed save leaves it as it is: clips.json is
// still the file it describes. The read index is built in room when it
// fits in the room's used bytes (room.block may be NULL). Never changes
// the error text.
void clip_read_index_after_save(const ClipStoreState *rec, int saved,
                                const ClipEntrySpans *spans,
                                ClipWriteRoom room);
