// SPDX-License-Identifier: MIT
// Private declarations of the store directory's bookkeeping for the
// process-wide store (the record is handed in by the interface): which
// index file memory was loaded from or saved to, image files waiting for
// the save that drops them, and the sweep of files that no index lists.
#pragma once

#include <stdint.h>

#include "clipstore.h"

// The state of the bookkeeping after rec has been loaded (clip_init or a
// reload): nothing pending, memory equal to disk, the identity of
// clips.json noted, and a full sweep due at the next capture.
void clip_files_loaded(const ClipStoreState *rec);

// Forgets everything: nothing pending, no index noted. The state at
// library load; clip_init starts from it.
void clip_files_reset(void);

// 1 when rec's clips.json is still the file last loaded or saved (same
// device, inode, size, modification and change time), or is still missing
// as it was when last noted; 0 when another process replaced or removed
// it, or it was never noted.
int clip_files_current(const ClipStoreState *rec);

// Notes that memory is about to differ from disk: no sweep runs on the
// strength of an earlier save until the next successful one.
void clip_files_changing(void);

// Room for `count` more pending removals, to be filled with image ids and
// handed over with clip_files_pending_commit, so that nothing can fail
// after memory has changed. NULL with "out of memory".
int32_t *clip_files_reserve(int32_t count);
// Adds the first `count` ids written into the reserved room: their image
// files go after the next successful save.
void clip_files_pending_commit(int32_t count);

// Removes whatever a killed or failed capture left under the id a capture
// is about to take: the image, its temporary and a removal marker.
void clip_files_clear_id(const ClipStoreState *rec, int32_t id);

// Saves rec. Before the save, every pending removal gets its marker
// img_<id>.png.gone, so that a process killed after the save leaves an
// intent the sweep carries out; after it, the pending files and their
// markers are removed. A failed save keeps the pending list. 1 or 0.
int clip_files_save(const ClipStoreState *rec);

// When the last successful save could not remove an image file it made
// unlisted (its marker stays for the sweep), sets "failed to remove
// img_<id>.png: <reason>" for the first such file and returns 1; else 0.
int clip_files_report_unremoved(void);

// The sweep of a capture: when one is due and memory equals disk, removes
// every image file and temporary no index can list (ids from next_id up,
// temporaries of unlisted ids) and resolves removal markers. Never fails
// the call: what it cannot do stays due.
void clip_files_sweep_if_due(const ClipStoreState *rec);

// Unlinks every img_<id>.png.gone in dir, keeping the images: used when an
// index is set aside or replaced by a fresh one, since the images it may
// name must survive. 1, or 0 with errno set when the directory cannot be
// read.
int clip_files_drop_markers(const char *dir_path);

// The sweep itself on the given store record, whatever is due: exposed for
// the benchmarks. 1, or 0 when the directory cannot be read.
int clip_files_sweep(const ClipStoreState *rec);
