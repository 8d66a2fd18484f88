// SPDX-License-Identifier: MIT
// The store directory's bookkeeping for the process-wide store: the
// identity of the index file memory matches, the image files whose removal
// waits for a save, their removal markers, and the sweep of files that no
// index can list.
#include "clip_files.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "clip_file_write.h"
#include "clip_names.h"
#include "clip_util.h"

namespace {

// What tells one clips.json from another: a save renames a new file over
// it, so the inode changes; an edit in place changes size or times.
struct IndexStamp {
  bool known;
  bool absent; // clips.json is missing
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;
};

struct FilesState {
  IndexStamp stamp;
  int32_t *pending; // image ids whose files go after the next save
  int32_t pending_count;
  int32_t pending_capacity;
  bool sweep_due;   // a full sweep runs at the next capture
  bool dirty;       // memory has changed since it last equalled disk
  bool save_failed; // a save failed since the last successful one
  // The first image the last successful save could not remove (0: none)
  // and the errno of that removal.
  int32_t unremoved_id;
  int unremoved_errno;
};

FilesState g_files;

enum class ImageName { none, image, temporary, marker };

// The kind and id of a name the store gives image files (see
// clip_written_image_file_kind; ids too large for 32 bits count as the
// largest id, which no clip holds). Any other name is none.
ImageName image_name(const char *name, int32_t *id) {
  int64_t parsed;
  const int kind = clip_written_image_file_kind(name, &parsed);
  if (kind < 0)
    return ImageName::none;
  *id = static_cast<int32_t>(parsed);
  static constexpr ImageName kNames[] = {ImageName::image, ImageName::temporary,
                                         ImageName::marker};
  return kNames[kind];
}

// Removes a file; true when it is gone (a missing file counts as gone).
bool remove_file(const char *path) {
  return unlink(path) == 0 || errno == ENOENT;
}

// Removes one of an image's files; false with errno set when it stays.
bool remove_image_file(const char *dir_path, int32_t id, ClipImageFile file) {
  char path[CLIP_PATH_MAX];
  if (clip_image_file_path(dir_path, id, file, path, sizeof path))
    return remove_file(path);
  errno = ENAMETOOLONG;
  return false;
}

IndexStamp index_stamp(const char *dir_path) {
  IndexStamp stamp;
  memset(&stamp, 0, sizeof stamp);
  char path[CLIP_PATH_MAX];
  struct stat st;
  if (!clip_index_file_path(dir_path, CLIP_INDEX, path))
    return stamp;
  if (stat(path, &st) != 0) {
    stamp.absent = errno == ENOENT;
    return stamp;
  }
  stamp.known = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  stamp.changed = st.st_ctim;
  return stamp;
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A missing index equals a missing index: the state a wipe whose fresh
// save failed leaves, with memory holding its empty history.
bool same_stamp(const IndexStamp &a, const IndexStamp &b) {
  if (a.absent && b.absent)
    return true;
  return a.known && b.known && a.device == b.device && a.inode == b.inode &&
         a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

// Creates the empty marker of a pending removal anew (never through a
// link planted at its name). 0, or the errno of the failure.
int create_marker(const char *dir_path, int32_t id) {
  char path[CLIP_PATH_MAX];
  if (!clip_image_file_path(dir_path, id, CLIP_IMAGE_GONE, path, sizeof path))
    return ENAMETOOLONG;
  const int fd = clip_open_new_file(path);
  if (fd < 0)
    return errno;
  close(fd);
  return 0;
}

bool mark_pending(const char *dir_path) {
  for (int32_t i = 0; i < g_files.pending_count; ++i) {
    const int error = create_marker(dir_path, g_files.pending[i]);
    if (error != 0) {
      clip_set_error_errno(error, "failed to mark img_%d.png for removal",
                           g_files.pending[i]);
      return false;
    }
  }
  return true;
}

// After the save that no longer lists them: each image, then its marker.
// A marker whose image could not be removed stays for the sweep, and the
// first such image is noted for clip_files_report_unremoved.
void remove_pending(const char *dir_path) {
  g_files.unremoved_id = 0;
  for (int32_t i = 0; i < g_files.pending_count; ++i) {
    const int32_t id = g_files.pending[i];
    if (remove_image_file(dir_path, id, CLIP_IMAGE_PNG)) {
      remove_image_file(dir_path, id, CLIP_IMAGE_GONE);
      continue;
    }
    g_files.sweep_due = true;
    if (g_files.unremoved_id == 0) {
      g_files.unremoved_id = id;
      g_files.unremoved_errno = errno;
    }
  }
  // The list is empty again: its block goes too, so that a host that
  // releases the store at exit leaves nothing allocated.
  free(g_files.pending);
  g_files.pending = nullptr;
  g_files.pending_count = 0;
  g_files.pending_capacity = 0;
}

// Whether the store lists id. Entries are in capture order, so their ids
// normally rise and a binary search finds it; a hand-made index may hold
// them in any order.
bool is_listed(const ClipStoreState *rec, int32_t id, bool ids_rise) {
  if (!ids_rise)
    return clip_store_find_index(rec, id) >= 0;
  int32_t lo = 0, hi = rec->entry_count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (rec->entries[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < rec->entry_count && rec->entries[lo].id == id;
}

bool ids_rise(const ClipStoreState *rec) {
  for (int32_t k = 1; k < rec->entry_count; ++k)
    if (rec->entries[k - 1].id >= rec->entries[k].id)
      return false;
  return true;
}

// What the sweep does with one image-file name of the directory.
void sweep_name(const ClipStoreState *rec, const char *name, ImageName kind,
                int32_t id, bool rising) {
  char path[CLIP_PATH_MAX];
  if (!clip_dir_file_path(rec->store_dir, name, path))
    return;
  // No index lists an id from next_id up: a killed or failed capture left
  // the file.
  if (id >= rec->next_id) {
    remove_file(path);
    return;
  }
  const bool listed = is_listed(rec, id, rising);
  if (kind == ImageName::temporary && !listed) {
    remove_file(path);
  } else if (kind == ImageName::marker) {
    // A removal whose save succeeded but whose process died before the
    // image went: finish it. A listed id's marker is left from a save
    // that failed: the image stays.
    if (listed || remove_image_file(rec->store_dir, id, CLIP_IMAGE_PNG))
      remove_file(path);
  }
}

} // namespace

void clip_files_reset(void) {
  free(g_files.pending);
  memset(&g_files, 0, sizeof g_files);
}

void clip_files_loaded(const ClipStoreState *rec) {
  g_files.pending_count = 0;
  g_files.sweep_due = true;
  g_files.dirty = false;
  g_files.save_failed = false;
  g_files.unremoved_id = 0;
  g_files.stamp = index_stamp(rec->store_dir);
}

int clip_files_current(const ClipStoreState *rec) {
  return same_stamp(g_files.stamp, index_stamp(rec->store_dir)) ? 1 : 0;
}

void clip_files_changing(void) {
  g_files.dirty = true;
}

int32_t *clip_files_reserve(int32_t count) {
  g_files.dirty = true;
  const int64_t needed = static_cast<int64_t>(g_files.pending_count) + count;
  if (needed > g_files.pending_capacity) {
    const int64_t capacity = needed < 16 ? 16 : needed * 2;
    if (capacity > INT32_MAX) {
      clip_set_error("out of memory");
      return nullptr;
    }
    void *grown = realloc(g_files.pending,
                          static_cast<size_t>(capacity) * sizeof(int32_t));
    if (!grown) {
      clip_set_error("out of memory");
      return nullptr;
    }
    g_files.pending = static_cast<int32_t *>(grown);
    g_files.pending_capacity = static_cast<int32_t>(capacity);
  }
  return g_files.pending + g_files.pending_count;
}

void clip_files_pending_commit(int32_t count) {
  g_files.pending_count += count;
}

void clip_files_clear_id(const ClipStoreState *rec, int32_t id) {
  g_files.dirty = true;
  for (const ClipImageFile file :
       {CLIP_IMAGE_PNG, CLIP_IMAGE_TMP, CLIP_IMAGE_GONE})
    remove_image_file(rec->store_dir, id, file);
}

int clip_files_save(const ClipStoreState *rec) {
  if (!mark_pending(rec->store_dir) || !clip_store_save(rec)) {
    g_files.save_failed = true;
    return 0;
  }
  g_files.stamp = index_stamp(rec->store_dir);
  remove_pending(rec->store_dir);
  if (g_files.save_failed)
    g_files.sweep_due = true;
  g_files.save_failed = false;
  g_files.dirty = false;
  return 1;
}

int clip_files_report_unremoved(void) {
  if (g_files.unremoved_id == 0)
    return 0;
  clip_set_error_errno(g_files.unremoved_errno, "failed to remove img_%d.png",
                       g_files.unremoved_id);
  return 1;
}

void clip_files_sweep_if_due(const ClipStoreState *rec) {
  if (!g_files.sweep_due || g_files.dirty)
    return;
  if (clip_files_sweep(rec))
    g_files.sweep_due = false;
}

int clip_files_sweep(const ClipStoreState *rec) {
  DIR *dir = opendir(rec->store_dir);
  if (!dir)
    return 0;
  const bool rising = ids_rise(rec);
  while (struct dirent *e = readdir(dir)) {
    int32_t id;
    const ImageName kind = image_name(e->d_name, &id);
    if (kind != ImageName::none)
      sweep_name(rec, e->d_name, kind, id, rising);
  }
  closedir(dir);
  return 1;
}

int clip_files_drop_markers(const char *dir_path) {
  DIR *dir = opendir(dir_path);
  if (!dir)
    return 0;
  while (struct dirent *e = readdir(dir)) {
    int32_t id;
    if (image_name(e->d_name, &id) == ImageName::marker)
      remove_image_file(dir_path, id, CLIP_IMAGE_GONE);
  }
  closedir(dir);
  return 1;
}
