// SPDX-License-Identifier: MIT
// The clip store: the in-memory entry array, previews, image files and the
// directory check.
#include "clip_store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clip_file_write.h"
#include "clip_names.h"
#include "clip_strings.h"
#include "clip_utf8.h"
#include "clip_util.h"

namespace {

constexpr int32_t kInitialCapacity = 64;
// Room for the three dots that clip_store_make_preview adds, so a shortened preview, dots
// included, stays within CLIP_PREVIEW_MAX bytes.
constexpr size_t kPreviewKept = CLIP_PREVIEW_MAX - 3;

// Reads exactly len bytes from fd into dest, continuing short and
// interrupted reads; false with a message naming path.
bool read_exactly(int fd, const char *path, unsigned char *dest, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = read(fd, dest + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      clip_set_error_errno(errno, "cannot read %s", path);
      return false;
    }
    // Zero from read is end of file: the file lost bytes after its size was taken. Without this
    // exit the loop would never end, as done would stop growing.
    if (n == 0) {
      clip_set_error("cannot read %s: the file is shorter than it was", path);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace

ImageOpen clip_open_image_file(const char *path, int *fd, size_t *size) {
  *fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // With O_NOFOLLOW, open fails with ELOOP when the last part of path is a symbolic link, which
  // gives that case its own result.
  if (*fd < 0)
    return errno == ELOOP ? ImageOpen::symbolic_link : ImageOpen::failed;
  struct stat st;
  // Asks the descriptor, not the path, so that type and size belong to the file that was opened
  // even if the path has been replaced since.
  const bool stat_failed = fstat(*fd, &st) != 0;
  if (stat_failed || !S_ISREG(st.st_mode)) {
    // close may change errno, and callers report the errno of the failed fstat.
    const int saved = errno;
    close(*fd);
    *fd = -1;
    errno = saved;
    return stat_failed ? ImageOpen::failed : ImageOpen::not_regular;
  }
  *size = static_cast<size_t>(st.st_size);
  return ImageOpen::ok;
}

int clip_read_image_file(const char *path, unsigned char **bytes, size_t *len) {
  int fd;
  size_t size = 0;
  switch (clip_open_image_file(path, &fd, &size)) {
  case ImageOpen::failed:
    clip_set_error_errno(errno, "cannot read %s", path);
    return 0;
  case ImageOpen::not_regular:
    clip_set_error("cannot read %s: not a regular file", path);
    return 0;
  case ImageOpen::symbolic_link:
    clip_set_error("cannot read %s: it is a symbolic link", path);
    return 0;
  case ImageOpen::ok:
    break;
  }
  // The extra byte holds the NUL and also keeps the request above zero for an empty file, where
  // malloc(0) may return null and look like a failure.
  unsigned char *block = static_cast<unsigned char *>(malloc(size + 1));
  const bool read = block && read_exactly(fd, path, block, size);
  close(fd);
  // Only a failed allocation is reported here; when reading failed, read_exactly has already set
  // its own message.
  if (!block)
    clip_set_error("out of memory");
  if (!read) {
    free(block);
    return 0;
  }
  block[size] = '\0';
  *bytes = block;
  *len = size;
  return 1;
}

// Walks from index 0, the oldest entry, since clip_store_append adds at the end. With A, P
// (pinned), B, C and a count of 2, A and B are freed, P and C move to positions 0 and 1, and 2 is
// returned.
int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count) {
  // One compacting pass, so that a store loaded far over the cap does not
  // cost one shift of the whole array per evicted entry.
  int32_t evicted = 0, kept = 0, images = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    ClipEntry *ent = &rec->entries[k];
    if (evicted < count && !ent->pinned) {
      if (ent->kind == CLIP_KIND_IMAGE)
        image_ids[images++] = ent->id;
      clip_store_free_entry(ent);
      ++evicted;
    } else {
      // kept never exceeds k, so this overwrites only slots already dealt with. The copy carries
      // the string pointers along; the old slots behind the new entry_count still hold them and
      // must not be freed.
      rec->entries[kept++] = *ent;
    }
  }
  rec->entry_count = kept;
  *image_count = images;
  return evicted;
}

int clip_store_drop_at(ClipStoreState *rec, int32_t k) {
  if (!rec || k < 0 || k >= rec->entry_count)
    return 0;
  ClipEntry *ent = &rec->entries[k];
  clip_store_free_entry(ent);
  // Closes the gap with a plain byte move, so the strings change slots without being copied. With
  // 5 entries and k = 1, 3 entries move; for the last entry the size is 0.
  memmove(ent, ent + 1,
          static_cast<size_t>(rec->entry_count - k - 1) * sizeof(ClipEntry));
  --rec->entry_count;
  return 1;
}

extern "C" {

// ---- Directory ----

CLIP_API int clip_store_ensure_dir(const ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  if (!rec->store_dir[0]) {
    clip_set_error("store_dir is empty");
    return 0;
  }
  struct stat st;
  if (stat(rec->store_dir, &st) != 0) {
    // Only the last directory of the path is created, open to its owner alone; a missing parent
    // ends in the error below. EEXIST counts as success because something else may have created
    // the path after the stat.
    if (mkdir(rec->store_dir, 0700) == 0 || errno == EEXIST)
      return 1;
    clip_set_error("mkdir failed: %s (%s)", rec->store_dir, strerror(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    clip_set_error("store_dir is not a directory: %s", rec->store_dir);
    return 0;
  }
  return 1;
}

// ---- Entries ----

CLIP_API void clip_store_free_entry(ClipEntry *ent) {
  if (!ent)
    return;
  clip_release_string(ent->preview);
  clip_release_string(ent->text);
  clip_release_string(ent->label);
  // The struct itself lives on in the array or with the caller, so it must not keep pointers to
  // released strings.
  ent->preview = nullptr;
  ent->text = nullptr;
  ent->label = nullptr;
}

CLIP_API void clip_store_clear(ClipStoreState *rec) {
  if (!rec)
    return;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    clip_store_free_entry(&rec->entries[k]);
  free(rec->entries);
  // A null array with zero capacity is the state from which clip_store_append can start again, as
  // realloc of null allocates afresh.
  rec->entries = nullptr;
  rec->entry_count = 0;
  rec->entry_capacity = 0;
  rec->next_id = 1;
}

// On success the store takes over the three strings and clears them in ent, so the caller's later
// clip_store_free_entry cannot release them. On failure ent is unchanged and the caller still owns
// them.
CLIP_API int clip_store_append(ClipStoreState *rec, ClipEntry *ent) {
  if (!clip_arg_given(rec, "rec") || !clip_arg_given(ent, "ent"))
    return 0;
  if (rec->entry_count >= rec->entry_capacity) {
    const int32_t old_capacity = rec->entry_capacity;
    // Checked before doubling, which would overflow int32_t: from 64 the capacity can double up to
    // 1073741824, and the next doubling is refused.
    if (old_capacity > INT32_MAX / 2) {
      clip_set_error("out of memory");
      return 0;
    }
    const int32_t capacity =
        old_capacity == 0 ? kInitialCapacity : old_capacity * 2;
    void *grown = realloc(rec->entries,
                          static_cast<size_t>(capacity) * sizeof(ClipEntry));
    // A failed realloc leaves the old block valid, and rec still points to it, so the store stays
    // usable.
    if (!grown) {
      clip_set_error("out of memory");
      return 0;
    }
    // The array may have moved: pointers to entries obtained before an append may no longer be
    // valid.
    rec->entries = static_cast<ClipEntry *>(grown);
    rec->entry_capacity = capacity;
  }
  rec->entries[rec->entry_count++] = *ent;
  ent->preview = nullptr;
  ent->text = nullptr;
  ent->label = nullptr;
  return 1;
}

CLIP_API int32_t clip_store_find_index(const ClipStoreState *rec, int32_t id) {
  if (!clip_arg_given(rec, "rec"))
    return -1;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (rec->entries[k].id == id)
      return k;
  return -1;
}

CLIP_API int clip_store_remove_at(ClipStoreState *rec, int32_t k) {
  if (!clip_arg_given(rec, "rec") || k < 0 || k >= rec->entry_count)
    return 0;
  // The image file goes first, because its name needs the id that clip_store_drop_at discards with
  // the entry. The result of the unlinking does not stop the removal.
  if (rec->entries[k].kind == CLIP_KIND_IMAGE)
    clip_store_unlink_blob(rec->store_dir, rec->entries[k].id);
  return clip_store_drop_at(rec, k);
}

CLIP_API int clip_store_evict_oldest_unpinned(ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (!rec->entries[k].pinned)
      return clip_store_remove_at(rec, k);
  return 0;
}

CLIP_API int32_t clip_store_count_pinned(const ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  int32_t pinned = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (rec->entries[k].pinned)
      ++pinned;
  return pinned;
}

CLIP_API int32_t clip_store_count_unpinned(const ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  return rec->entry_count - clip_store_count_pinned(rec);
}

// ---- Previews ----

CLIP_API char *clip_store_make_preview(const char *text, size_t byte_count) {
  if (!clip_arg_given(text, "text"))
    return nullptr;
  const bool cut = byte_count > CLIP_PREVIEW_MAX;
  const size_t kept =
      cut ? clip_utf8_cut(text, byte_count, kPreviewKept) : byte_count;
  // One size fits both cases: an uncut text has at most CLIP_PREVIEW_MAX bytes, and the NUL still
  // fits after it.
  char *out = static_cast<char *>(malloc(CLIP_PREVIEW_MAX + 4));
  if (!out)
    return nullptr;
  for (size_t i = 0; i < kept; ++i) {
    const char c = text[i];
    // Replaces byte for byte, so the length stays the same and "\r\n" becomes two spaces.
    out[i] = (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  size_t len = kept;
  if (cut) {
    memcpy(out + len, "...", 3);
    len += 3;
  }
  out[len] = '\0';
  return out;
}

// ---- Image files ----

CLIP_API char *clip_store_image_path(const char *dir_path, int32_t id,
                                     char *out, size_t out_size) {
  if (!clip_arg_given(dir_path, "dir_path") || !clip_arg_given(out, "out"))
    return nullptr;
  if (out_size > 0)
    clip_image_file_path(dir_path, id, CLIP_IMAGE_PNG, out, out_size);
  return out;
}

CLIP_API int clip_store_write_blob(const char *path, const void *bytes,
                                   size_t byte_count) {
  if (!clip_arg_given(path, "path") ||
      (byte_count > 0 && !clip_arg_given(bytes, "bytes")))
    return 0;
  char tmp_path[CLIP_PATH_MAX];
  // The bytes go to a neighbouring name first, and path is replaced only after they were written
  // and closed without error, so a failed write leaves the earlier image in place.
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", path);
  switch (clip_write_new_file(tmp_path, bytes, byte_count)) {
  case WriteResult::open_failed:
    clip_set_error_errno(errno, "failed to open blob tmp");
    return 0;
  case WriteResult::write_failed:
    clip_set_error_errno(errno, "short write on blob");
    return 0;
  case WriteResult::close_failed:
    clip_set_error_errno(errno, "failed to flush blob");
    return 0;
  case WriteResult::ok:
    break;
  }
  if (!clip_replace_file(tmp_path, path)) {
    clip_set_error_errno(errno, "rename blob failed");
    return 0;
  }
  return 1;
}

CLIP_API int clip_store_unlink_blob(const char *dir_path, int32_t id) {
  if (!clip_arg_given(dir_path, "dir_path"))
    return 0;
  // A path cut short by the buffer would name another file: leave it.
  char path[CLIP_PATH_MAX];
  if (clip_image_file_path(dir_path, id, CLIP_IMAGE_PNG, path, sizeof path))
    unlink(path);
  // Also 1 when the file was already gone or could not be removed; 0 means only that dir_path was
  // missing.
  return 1;
}

} // extern "C"
