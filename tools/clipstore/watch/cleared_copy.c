/* SPDX-License-Identifier: MIT
 *
 * The erasure of a copy the clipboard is emptied after: see cleared_copy.h. */
#include <string.h>

#include "cleared_copy.h"
#include "clipstore.h"
#include "messages.h"
#include "store_dir.h"
#include "store_ops.h"

void clipboard_changed(ClipboardCopies *copies) {
  copies->replaced = copies->held;
  copies->held = (LatestCopy){0};
}

void note_clipboard_clip(ClipboardCopies *copies, int32_t clip_id,
                         const char fingerprint[17], int64_t now_ms) {
  copies->held = (LatestCopy){.clip_id = clip_id, .recorded_ms = now_ms};
  if (clip_id > 0)
    memcpy(copies->held.fingerprint, fingerprint,
           sizeof copies->held.fingerprint);
}

bool copy_empties_clipboard(bool image, size_t len) {
  return !image && len == 0;
}

/* Whether the newest clip of the loaded store is the copy's clip, as it
 * was recorded, and not pinned. */
static bool newest_is_latest(const LatestCopy *latest) {
  if (clip_count() <= 0)
    return false;
  const ClipEntry *newest = clip_entry_at(0);
  return newest && newest->id == latest->clip_id && !newest->pinned &&
         strcmp(newest->hash, latest->fingerprint) == 0;
}

bool erase_cleared_copy(const char *dir, ClipboardCopies *copies,
                        int64_t now_ms, char erased[17]) {
  const LatestCopy was = copies->replaced;
  copies->replaced = (LatestCopy){0};
  if (was.clip_id <= 0 || now_ms - was.recorded_ms > CLEARED_WITHIN_MS)
    return false;
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return false;
  bool done = false;
  if (newest_is_latest(&was)) {
    done = clip_delete(was.clip_id) == 1;
    if (!done)
      store_failure();
  }
  close_store(&s);
  if (done)
    memcpy(erased, was.fingerprint, sizeof was.fingerprint);
  return done;
}
