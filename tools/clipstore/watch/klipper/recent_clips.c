/* SPDX-License-Identifier: MIT
 *
 * The clips a clear of the history erases: see recent_clips.h. */
#include <stdlib.h>

#include "clipstore.h"
#include "messages.h"
#include "recent_clips.h"
#include "store_dir.h"
#include "store_ops.h"

/* Whether the clip at the position (0 the newest) goes. A clip stamped
 * after now (the clock was set back since) was not captured in the last
 * minute. */
static bool goes(const ClipEntry *e, int32_t position, bool whole_history,
                 int64_t now) {
  if (e->pinned)
    return false;
  return position == 0 ||
         (whole_history && e->ts <= now && now - e->ts <= RECENT_CLIPS_SECONDS);
}

/* The ids of the clips that go, newest first, from the loaded store, in
 * ids (room for count); their number. */
static int32_t ids_going(int32_t count, bool whole_history, int64_t now,
                         int32_t *ids) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) {
    const ClipEntry *e = clip_entry_at(i);
    if (e && goes(e, i, whole_history, now))
      ids[n++] = e->id;
  }
  return n;
}

/* Deletes the clips in the loaded store; the number deleted, or -1 after
 * a message. */
static int delete_clips(const int32_t *ids, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (clip_delete(ids[i]) != 1) {
      store_failure();
      return -1;
    }
  return (int)count;
}

/* The erasure, under the store's lock. */
static int erase_loaded(bool whole_history, int64_t now) {
  const int32_t count = clip_count();
  if (count < 0) {
    store_failure();
    return -1;
  }
  if (count == 0)
    return 0;
  int32_t *ids = malloc((size_t)count * sizeof *ids);
  if (!ids) {
    fail("out of memory");
    return -1;
  }
  const int erased =
      delete_clips(ids, ids_going(count, whole_history, now, ids));
  free(ids);
  return erased;
}

int erase_recent_clips(const char *dir, bool whole_history, int64_t now) {
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return -1;
  const int erased = erase_loaded(whole_history, now);
  close_store(&s);
  return erased;
}
