// SPDX-License-Identifier: MIT
// The save of the index: streamed, or gathered from the saved entries a
// long-lived host keeps, then the read index for a host that asked for one.
#include <stdlib.h>

#include "clip_index_write.h"
#include "clip_read_index.h"
#include "clip_saved_entries.h"
#include "clip_util.h"

extern "C" {

CLIP_API int clip_store_save(const ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  // Where the texts lie is only noted for a read index; without room for
  // it (out of memory) the save goes on and the read index is removed.
  const bool wants_spans = clip_read_index_wanted(rec);
  const size_t count = rec->entry_count > 0 ? rec->entry_count : 0;
  ClipEntrySpans *spans = wants_spans ? static_cast<ClipEntrySpans *>(calloc(
                                            count ? count : 1, sizeof *spans))
                                      : nullptr;
  FreeGuard spans_guard{spans};
  ClipWriteRoom room{nullptr, 0, false};
  const int saved =
      clip_saved_entries_kept()
          ? clip_saved_entries_save(rec, spans)
          : clip_index_stream_save(rec, spans, wants_spans ? &room : nullptr);
  FreeGuard room_guard{room.owned ? room.block : nullptr};
  if (wants_spans)
    clip_read_index_after_save(rec, saved, spans, room);
  return saved;
}

} // extern "C"
