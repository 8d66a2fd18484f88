// SPDX-License-Identifier: MIT
// The last loaded or saved index as the source of unchanged entries' bytes.
//
// The offsets are only hints: a save compares every byte it takes from the
// source with what it would write for the entry as it is now, strings
// included, so an entry a host changed through the record (a new string,
// or bytes edited in place) is never written from a stale copy, and a
// string's bytes are checked as UTF-8 as the writer checks them, whatever
// the file holds. The file's status is checked so that the offsets are
// those of the file this library parsed or wrote, where the bytes
// compared are most likely to match.
#include "clip_index_source.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clip_names.h"
#include "clip_util.h"

namespace {

struct OffsetSlot {
  int32_t id;
  uint64_t offset_plus_one; // 0: an empty slot
};

// Open addressing over a power-of-two number of slots, at most half full.
struct OffsetTable {
  OffsetSlot *slots;
  size_t mask;
};

struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;
};

struct SourceState {
  OffsetTable committed;
  OffsetTable recording;
  char dir[CLIP_DIR_MAX];
  FileStamp stamp;
};

SourceState g_source;

void free_table(OffsetTable *t) {
  free(t->slots);
  *t = OffsetTable{};
}

size_t slot_of(int32_t id, size_t mask) {
  return (static_cast<uint32_t>(id) * 0x9E3779B1u) & mask;
}

FileStamp stamp_of(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_stamp(const FileStamp &a, const FileStamp &b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

} // namespace

void clip_index_offsets_begin(size_t count) {
  free_table(&g_source.recording);
  size_t slots = 16;
  while (slots < 2 * count)
    slots *= 2;
  g_source.recording.slots =
      static_cast<OffsetSlot *>(calloc(slots, sizeof(OffsetSlot)));
  g_source.recording.mask = g_source.recording.slots ? slots - 1 : 0;
}

void clip_index_offsets_note(int32_t id, uint64_t offset) {
  OffsetTable &t = g_source.recording;
  if (!t.slots)
    return;
  for (size_t i = slot_of(id, t.mask);; i = (i + 1) & t.mask) {
    OffsetSlot &slot = t.slots[i];
    if (slot.offset_plus_one == 0) {
      slot = {id, offset + 1};
      return;
    }
    if (slot.id == id)
      return;
  }
}

void clip_index_offsets_commit(const char *dir_path, const struct stat &st) {
  free_table(&g_source.committed);
  g_source.committed = g_source.recording;
  g_source.recording = OffsetTable{};
  const size_t len = strnlen(dir_path, CLIP_DIR_MAX - 1);
  memcpy(g_source.dir, dir_path, len);
  g_source.dir[len] = '\0';
  g_source.stamp = stamp_of(st);
}

void clip_index_offsets_abandon(void) {
  free_table(&g_source.recording);
}

void clip_index_offsets_forget(void) {
  free_table(&g_source.recording);
  free_table(&g_source.committed);
}

bool clip_index_source_open(const char *dir_path, IndexSource *src) {
  *src = IndexSource{-1, 0};
  if (!g_source.committed.slots || strcmp(dir_path, g_source.dir) != 0)
    return false;
  char path[CLIP_PATH_MAX];
  if (!clip_index_file_path(dir_path, CLIP_INDEX, path))
    return false;
  src->fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (src->fd < 0)
    return false;
  // The descriptor stays open even when the file is not the committed
  // one: it is closed with the source.
  struct stat st;
  if (fstat(src->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !same_stamp(stamp_of(st), g_source.stamp))
    return false;
  src->size = static_cast<size_t>(st.st_size);
  return true;
}

int64_t clip_index_source_offset(int32_t id) {
  const OffsetTable &t = g_source.committed;
  if (!t.slots)
    return -1;
  for (size_t i = slot_of(id, t.mask);; i = (i + 1) & t.mask) {
    const OffsetSlot &slot = t.slots[i];
    if (slot.offset_plus_one == 0)
      return -1;
    if (slot.id == id)
      return static_cast<int64_t>(slot.offset_plus_one - 1);
  }
}

void clip_index_source_close(IndexSource *src) {
  if (src->fd >= 0)
    close(src->fd);
  *src = IndexSource{-1, 0};
}
