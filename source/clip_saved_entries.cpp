// SPDX-License-Identifier: MIT
// The saved entries of a long-lived host. Each kept clip object is keyed by
// everything the writer reads from its entry: the id, time, kind, pin,
// truncation flag and fingerprint, and the addresses of its strings (a
// string replaced is another address). An entry whose key differs in any
// of these is serialised anew, so the kept bytes of a pinned, moved or
// replaced entry are never written for it; an entry no longer in the store
// is dropped at the next save.
#include "clip_saved_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "clip_file_write.h"
#include "clip_names.h"
#include "clip_util.h"
#include "clip_written_ahead.h"

namespace {

struct SavedEntry {
  int32_t id, kind, pinned, truncated;
  int64_t ts;
  char hash[17];
  const char *preview, *text, *label;
  char *bytes; // the clip object as written; NULL once taken by a save
  size_t len;
  uint64_t serial;      // tells these bytes from any serialised before or after
  ClipEntrySpans spans; // within bytes
};

struct SavedEntries {
  bool kept;
  SavedEntry *items;
  int32_t count;
};

SavedEntries g_saved;
uint64_t g_last_serial;

bool same_entry(const SavedEntry &s, const ClipEntry &e) {
  return s.bytes && s.id == e.id && s.ts == e.ts && s.kind == e.kind &&
         s.pinned == e.pinned && s.truncated == e.truncated &&
         s.preview == e.preview && s.text == e.text && s.label == e.label &&
         memcmp(s.hash, e.hash, sizeof s.hash) == 0;
}

SavedEntry key_of(const ClipEntry &e) {
  SavedEntry s;
  memset(&s, 0, sizeof s);
  s.id = e.id;
  s.kind = e.kind;
  s.pinned = e.pinned;
  s.truncated = e.truncated;
  s.ts = e.ts;
  memcpy(s.hash, e.hash, sizeof s.hash);
  s.preview = e.preview;
  s.text = e.text;
  s.label = e.label;
  return s;
}

void free_entries(SavedEntry *items, int32_t count) {
  for (int32_t k = 0; k < count; ++k)
    free(items[k].bytes);
  free(items);
}

// The kept entry for e, taken out of the kept ones: first where the last
// match ended (the store keeps its order between saves), else anywhere.
SavedEntry *take_kept(const ClipEntry &e, int32_t *cursor) {
  if (*cursor < g_saved.count && same_entry(g_saved.items[*cursor], e))
    return &g_saved.items[(*cursor)++];
  for (int32_t k = 0; k < g_saved.count; ++k)
    if (same_entry(g_saved.items[k], e)) {
      *cursor = k + 1;
      return &g_saved.items[k];
    }
  return nullptr;
}

enum class Gathered { ok, invalid_utf8, out_of_memory };

// Fills fresh[0..count) with every entry's bytes, kept or serialised anew.
Gathered gather_entries(const ClipStoreState *rec, SavedEntry *fresh) {
  char *scratch = nullptr;
  FreeGuard scratch_guard{nullptr};
  int32_t cursor = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &e = rec->entries[k];
    SavedEntry *kept = take_kept(e, &cursor);
    if (kept) {
      fresh[k] = *kept;
      kept->bytes = nullptr;
      continue;
    }
    if (!scratch) {
      scratch = clip_index_scratch();
      scratch_guard.block = scratch;
      if (!scratch)
        return Gathered::out_of_memory;
    }
    fresh[k] = key_of(e);
    fresh[k].serial = ++g_last_serial;
    const EntryBytesResult r = clip_index_entry_bytes(
        e, scratch, &fresh[k].bytes, &fresh[k].len, &fresh[k].spans);
    if (r != EntryBytesResult::ok)
      return r == EntryBytesResult::invalid_utf8 ? Gathered::invalid_utf8
                                                 : Gathered::out_of_memory;
  }
  return Gathered::ok;
}

// Pieces of one gathered write, written out whenever the batch is full.
struct VectorWriter {
  int fd;
  struct iovec pieces[IOV_MAX < 1024 ? IOV_MAX : 1024];
  int used;
  uint64_t offset; // bytes of the file added so far
  uint64_t skip;   // bytes at the file's start that it holds already
};

bool write_pieces(VectorWriter *w) {
  struct iovec *p = w->pieces;
  int left = w->used;
  w->used = 0;
  while (left > 0) {
    const ssize_t n = writev(w->fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      errno = EIO;
    if (n <= 0)
      return false;
    size_t done = static_cast<size_t>(n);
    while (left > 0 && done >= p->iov_len) {
      done -= p->iov_len;
      ++p;
      --left;
    }
    if (left > 0) {
      p->iov_base = static_cast<char *>(p->iov_base) + done;
      p->iov_len -= done;
    }
  }
  return true;
}

bool add_piece(VectorWriter *w, const char *bytes, size_t len) {
  const int batch = static_cast<int>(sizeof w->pieces / sizeof w->pieces[0]);
  const uint64_t start = w->offset;
  w->offset += len;
  if (w->offset <= w->skip)
    return true;
  const size_t held =
      start < w->skip ? static_cast<size_t>(w->skip - start) : 0;
  if (w->used == batch && !write_pieces(w))
    return false;
  w->pieces[w->used++] = {const_cast<char *>(bytes) + held, len - held};
  return true;
}

// Writes the index of rec from its kept entries into fd.
// A span within an entry's bytes as a span within the file, the entry's
// bytes starting at offset; a string the entry does not have stays {0, 0}.
ClipTextSpan in_file(ClipTextSpan span, uint64_t offset) {
  return span.offset ? ClipTextSpan{offset + span.offset, span.length} : span;
}

bool write_index(VectorWriter &w, const ClipStoreState *rec,
                 ClipEntrySpans *spans, const char *opening,
                 size_t opening_len) {
  if (!add_piece(&w, opening, opening_len))
    return false;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const SavedEntry &s = g_saved.items[k];
    if (spans) {
      spans[k] = s.spans;
      spans[k].text = in_file(s.spans.text, w.offset);
      spans[k].preview = in_file(s.spans.preview, w.offset);
      spans[k].label = in_file(s.spans.label, w.offset);
    }
    size_t end_len;
    const char *end = clip_index_entry_end(k + 1 == rec->entry_count, &end_len);
    if (!add_piece(&w, s.bytes, s.len) || !add_piece(&w, end, end_len))
      return false;
  }
  return write_pieces(&w);
}

// The serial of each kept entry's bytes, in the store's order (free it).
uint64_t *serials_of(const SavedEntry *items, int32_t count) {
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  uint64_t *serials =
      static_cast<uint64_t *>(malloc((n ? n : 1) * sizeof *serials));
  for (size_t k = 0; serials && k < n; ++k)
    serials[k] = items[k].serial;
  return serials;
}

// The temporary to write rec's index into: the file written ahead when it
// starts as this index does (*held of its bytes are then in place), else
// a new one.
int open_temporary(const ClipStoreState *rec, const char *tmp_path,
                   const char *opening, size_t opening_len, uint64_t *held) {
  *held = 0;
  uint64_t *serials = serials_of(g_saved.items, g_saved.count);
  int fd = -1;
  if (serials)
    *held = clip_ahead_take(tmp_path, opening, opening_len, serials,
                            rec->entry_count, &fd);
  free(serials);
  return fd >= 0 ? fd : clip_open_new_file(tmp_path);
}

int write_gathered(const ClipStoreState *rec, ClipEntrySpans *spans) {
  char tmp_path[CLIP_PATH_MAX], path[CLIP_PATH_MAX];
  clip_index_file_path(rec->store_dir, CLIP_INDEX_TMP, tmp_path);
  clip_index_file_path(rec->store_dir, CLIP_INDEX, path);
  char opening[kIndexOpeningMax];
  const size_t opening_len =
      clip_index_opening(rec->next_id, rec->entry_count, opening);
  uint64_t held;
  const int fd = open_temporary(rec, tmp_path, opening, opening_len, &held);
  if (fd < 0) {
    clip_set_error_errno(errno, "failed to open clips.json.tmp");
    return 0;
  }
  VectorWriter w;
  w.fd = fd;
  w.used = 0;
  w.offset = 0;
  w.skip = held;
  if (!write_index(w, rec, spans, opening, opening_len)) {
    const int saved = errno;
    close(fd);
    unlink(tmp_path);
    clip_ahead_drop(nullptr, false);
    clip_set_error_errno(saved, "failed to write clips.json.tmp");
    return 0;
  }
  const int saved = clip_index_finish_file(fd, tmp_path, path);
  // A file written ahead that did not fit was removed by name when the new
  // temporary was made.
  clip_ahead_drop(nullptr, false);
  return saved;
}

} // namespace

bool clip_saved_entries_kept(void) {
  return g_saved.kept;
}

namespace {

void free_kept() {
  free_entries(g_saved.items, g_saved.count);
  g_saved.items = nullptr;
  g_saved.count = 0;
}

} // namespace

void clip_saved_entries_forget(void) {
  free_kept();
  clip_ahead_drop(nullptr, false);
}

int clip_saved_entries_save(const ClipStoreState *rec, ClipEntrySpans *spans) {
  const int32_t count = rec->entry_count > 0 ? rec->entry_count : 0;
  SavedEntry *fresh = static_cast<SavedEntry *>(
      calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof *fresh));
  const Gathered r =
      fresh ? gather_entries(rec, fresh) : Gathered::out_of_memory;
  // Whatever was not taken belongs to entries no longer in the store.
  free_kept();
  if (r != Gathered::ok) {
    if (fresh)
      free_entries(fresh, count);
    if (r == Gathered::invalid_utf8) {
      clip_set_error("failed to serialize clips.json");
      return 0;
    }
    const int saved = clip_index_stream_save(rec, spans);
    clip_ahead_drop(nullptr, false); // removed by name by that save
    return saved;
  }
  g_saved.items = fresh;
  g_saved.count = count;
  return write_gathered(rec, spans);
}

namespace {

// The kept entries that the index will start with once one more clip
// comes: all but the evict oldest unpinned, in the store's order, up to the
// first entry changed since the save. Their positions among the kept ones
// into at, their serials into serials; returns their number.
int32_t plan_ahead(const ClipStoreState *rec, int32_t evict, int32_t *at,
                   uint64_t *serials) {
  int32_t count = 0, evicted = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    const ClipEntry &e = rec->entries[k];
    if (evicted < evict && !e.pinned) {
      ++evicted;
      continue;
    }
    if (k >= g_saved.count || !same_entry(g_saved.items[k], e))
      break;
    at[count] = k;
    serials[count++] = g_saved.items[k].serial;
  }
  return count;
}

// Writes the opening and the planned entries, each with its separator, into
// fd, their lengths into lens; false when a write fails.
bool write_ahead_into(int fd, const char *opening, size_t opening_len,
                      const int32_t *at, int32_t count, size_t *lens) {
  VectorWriter w;
  w.fd = fd;
  w.used = 0;
  w.offset = 0;
  w.skip = 0;
  if (!add_piece(&w, opening, opening_len))
    return false;
  size_t separator_len;
  const char *separator = clip_index_entry_end(false, &separator_len);
  for (int32_t i = 0; i < count; ++i) {
    const SavedEntry &s = g_saved.items[at[i]];
    lens[i] = s.len;
    if (!add_piece(&w, s.bytes, s.len) ||
        !add_piece(&w, separator, separator_len))
      return false;
  }
  return write_pieces(&w);
}

} // namespace

int clip_saved_entries_write_ahead(const ClipStoreState *rec, int32_t evict) {
  if (!g_saved.kept || rec->entry_count <= 0)
    return 1;
  char tmp_path[CLIP_PATH_MAX];
  clip_index_file_path(rec->store_dir, CLIP_INDEX_TMP, tmp_path);
  const size_t n = static_cast<size_t>(rec->entry_count);
  int32_t *at = static_cast<int32_t *>(malloc(n * sizeof *at));
  FreeGuard at_guard{at};
  uint64_t *serials = static_cast<uint64_t *>(malloc(n * sizeof *serials));
  FreeGuard serials_guard{serials};
  size_t *lens = static_cast<size_t *>(malloc(n * sizeof *lens));
  FreeGuard lens_guard{lens};
  if (!at || !serials || !lens) {
    clip_set_error("out of memory");
    return 0;
  }
  char opening[kIndexOpeningMax];
  const size_t opening_len =
      clip_index_opening(rec->next_id + 1, rec->entry_count + 1, opening);
  const int32_t count = plan_ahead(rec, evict, at, serials);
  // Nothing saved since the last time (a copy that repeated the newest
  // clip): the file written then still holds this start.
  if (clip_ahead_holds(tmp_path, opening, opening_len, serials, count))
    return 1;
  clip_ahead_drop(nullptr, false);
  const int fd = clip_open_new_file(tmp_path);
  if (fd < 0) {
    clip_set_error_errno(errno, "failed to open clips.json.tmp");
    return 0;
  }
  if (!write_ahead_into(fd, opening, opening_len, at, count, lens)) {
    const int saved = errno;
    close(fd);
    unlink(tmp_path);
    clip_set_error_errno(saved, "failed to write clips.json.tmp");
    return 0;
  }
  // The bytes go on their way to the disk now, while nothing waits for
  // them, rather than when the rename asks for them (a file system that
  // writes a replacing file's data before the rename, as ext4 does).
  sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  clip_ahead_note(fd, opening, opening_len, serials, lens, count);
  return 1;
}

extern "C" {

CLIP_API void clip_keep_saved_entries(int keep) {
  g_saved.kept = keep != 0;
  if (g_saved.kept)
    return;
  free_kept();
  char tmp_path[CLIP_PATH_MAX];
  const bool named =
      g_store.initialized &&
      clip_index_file_path(g_store.store_dir, CLIP_INDEX_TMP, tmp_path);
  clip_ahead_drop(named ? tmp_path : nullptr, true);
}

} // extern "C"
