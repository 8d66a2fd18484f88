// SPDX-License-Identifier: MIT
// The read index. The file is a header naming the clips.json it describes
// by its identity (device, inode, size, modification and change time in
// nanoseconds, taken after the rename) and one fixed record per clip: id,
// kind, pin, time, fingerprint and where the escaped text lies in that
// clips.json. It holds no text, preview or label.
//
// A read through it trusts nothing it says: clips.json must still have that
// identity, the span must lie inside it, its bytes are parsed as a JSON
// string by the same parser and rules as a full load (UTF-8, escapes, a
// text used up to its first NUL), and the text must have the recorded
// fingerprint. What the read does not see is damage elsewhere in
// clips.json; the next call that loads the store finds that as always.
#include "clip_read_index.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "clip_file_write.h"
#include "clip_hash.h"
#include "clip_names.h"
#include "clip_util.h"

namespace {

constexpr char kMagic[8] = {'c', 'l', 'i', 'p', 'r', 'i', 'x', '1'};

struct IndexIdentity {
  uint64_t dev, ino, size;
  int64_t mtime_ns, ctime_ns;
};

struct ReadIndexHead {
  char magic[8];
  uint32_t record_bytes;
  int32_t count;
  IndexIdentity identity;
};

struct ReadIndexRecord {
  int32_t id, kind, pinned, truncated;
  int64_t ts;
  char hash[16];
  uint64_t offset, length;
};

struct ReadIndexTarget {
  bool on;
  char store_dir[CLIP_DIR_MAX];
  char path[CLIP_PATH_MAX];
};

ReadIndexTarget g_target;

IndexIdentity identity_of(const struct stat &st) {
  IndexIdentity id;
  memset(&id, 0, sizeof id);
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

bool same_identity(const IndexIdentity &a, const IndexIdentity &b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// The head and records of rec's read index in one new heap block, or NULL.
char *build_read_index(const ClipStoreState *rec, const ClipTextSpan *spans,
                       const IndexIdentity &identity, size_t *len) {
  const size_t count = rec->entry_count > 0 ? rec->entry_count : 0;
  *len = sizeof(ReadIndexHead) + count * sizeof(ReadIndexRecord);
  char *block = static_cast<char *>(calloc(1, *len));
  if (!block)
    return nullptr;
  ReadIndexHead head;
  memset(&head, 0, sizeof head);
  memcpy(head.magic, kMagic, sizeof kMagic);
  head.record_bytes = sizeof(ReadIndexRecord);
  head.count = static_cast<int32_t>(count);
  head.identity = identity;
  memcpy(block, &head, sizeof head);
  for (size_t k = 0; k < count; ++k) {
    const ClipEntry &e = rec->entries[k];
    ReadIndexRecord r;
    memset(&r, 0, sizeof r);
    r.id = e.id;
    r.kind = e.kind;
    r.pinned = e.pinned;
    r.truncated = e.truncated;
    r.ts = e.ts;
    memcpy(r.hash, e.hash, sizeof r.hash);
    r.offset = spans[k].offset;
    r.length = spans[k].length;
    memcpy(block + sizeof head + k * sizeof r, &r, sizeof r);
  }
  return block;
}

// Writes the block to the read index through a temporary and a rename.
bool write_read_index(const char *block, size_t len) {
  char tmp_path[CLIP_PATH_MAX + 8];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", g_target.path);
  const int fd = clip_open_new_file(tmp_path);
  if (fd < 0)
    return false;
  const bool written = fchmod(fd, 0600) == 0 && clip_write_all(fd, block, len);
  if (close(fd) != 0 || !written) {
    unlink(tmp_path);
    return false;
  }
  return clip_replace_file(tmp_path, g_target.path);
}

// Reads the whole read index at path, checked as a file of the user's own
// that nobody else may change, into a new heap block; NULL with a message.
char *read_checked_file(const char *path, size_t *len) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    clip_set_error_errno(errno, "no read index");
    return nullptr;
  }
  struct stat st;
  char *block = nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 0777) != 0600 || st.st_size < (off_t)sizeof(ReadIndexHead))
    clip_set_error("read index is not usable");
  else if (!(block = static_cast<char *>(malloc(st.st_size))))
    clip_set_error("out of memory");
  else if (pread(fd, block, st.st_size, 0) != st.st_size) {
    clip_set_error("read index is not usable");
    free(block);
    block = nullptr;
  }
  close(fd);
  *len = block ? static_cast<size_t>(st.st_size) : 0;
  return block;
}

// The record of id in a read index of len bytes; NULL with a message when
// the file is not one or has no such clip.
bool find_record(const char *block, size_t len, int32_t id, ReadIndexHead *head,
                 ReadIndexRecord *out) {
  memcpy(head, block, sizeof *head);
  const size_t records = len - sizeof *head;
  if (memcmp(head->magic, kMagic, sizeof kMagic) != 0 ||
      head->record_bytes != sizeof *out || head->count < 0 ||
      records != static_cast<size_t>(head->count) * sizeof *out) {
    clip_set_error("read index is not usable");
    return false;
  }
  // Newest last, as in the store: the same clip id is found first there.
  for (int32_t k = head->count - 1; k >= 0; --k) {
    memcpy(out, block + sizeof *head + k * sizeof *out, sizeof *out);
    if (out->id == id)
      return true;
  }
  clip_set_error("clip id %d is not in the read index", id);
  return false;
}

// The bytes of the span of clips.json (fd, size bytes long) parsed as the
// content of a JSON string, cut at its first NUL, in a new heap string.
char *read_span(int fd, uint64_t size, const ReadIndexRecord &r,
                size_t *text_len) {
  if (r.offset > size || r.length > size - r.offset) {
    clip_set_error("read index points outside clips.json");
    return nullptr;
  }
  const size_t len = static_cast<size_t>(r.length);
  char *buffer = static_cast<char *>(malloc(len + 2 + YYJSON_PADDING_SIZE));
  if (!buffer) {
    clip_set_error("out of memory");
    return nullptr;
  }
  buffer[0] = '"';
  size_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd, buffer + 1 + got, len - got,
                            static_cast<off_t>(r.offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      free(buffer);
      clip_set_error("failed to read clips.json");
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  buffer[1 + len] = '"';
  memset(buffer + 2 + len, 0, YYJSON_PADDING_SIZE);
  yyjson_doc *doc =
      yyjson_read_opts(buffer, len + 2, YYJSON_READ_INSITU, nullptr, nullptr);
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_str(root)) {
    yyjson_doc_free(doc);
    free(buffer);
    clip_set_error("read index points at no text");
    return nullptr;
  }
  const char *s = yyjson_get_str(root);
  *text_len = strnlen(s, yyjson_get_len(root));
  memmove(buffer, s, *text_len);
  buffer[*text_len] = '\0';
  yyjson_doc_free(doc);
  return buffer;
}

// Opens dir's clips.json when it is still the file the read index names.
int open_described_index(const char *store_dir, const IndexIdentity &named) {
  char path[CLIP_PATH_MAX];
  if (!clip_index_file_path(store_dir, CLIP_INDEX, path)) {
    clip_set_error("no read index");
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !same_identity(identity_of(st), named)) {
    if (fd >= 0)
      close(fd);
    clip_set_error("read index is stale");
    return -1;
  }
  return fd;
}

} // namespace

bool clip_read_index_wanted(const ClipStoreState *rec) {
  return g_target.on && strcmp(rec->store_dir, g_target.store_dir) == 0;
}

void clip_read_index_after_save(const ClipStoreState *rec, int saved,
                                const ClipTextSpan *spans) {
  if (!saved)
    return;
  char index_path[CLIP_PATH_MAX];
  struct stat st;
  size_t len = 0;
  char *block = nullptr;
  if (spans && clip_index_file_path(rec->store_dir, CLIP_INDEX, index_path) &&
      stat(index_path, &st) == 0)
    block = build_read_index(rec, spans, identity_of(st), &len);
  if (!block || !write_read_index(block, len))
    unlink(g_target.path);
  free(block);
}

extern "C" {

CLIP_API int clip_set_read_index(const char *store_dir, const char *path) {
  clip_clear_error();
  g_target.on = false;
  if (!store_dir || !path)
    return 1;
  const size_t dir_len = strlen(store_dir), path_len = strlen(path);
  if (dir_len >= sizeof g_target.store_dir ||
      path_len >= sizeof g_target.path) {
    clip_set_error("read index path too long");
    return 0;
  }
  memcpy(g_target.store_dir, store_dir, dir_len + 1);
  memcpy(g_target.path, path, path_len + 1);
  g_target.on = true;
  return 1;
}

CLIP_API int clip_read_indexed_text(const char *store_dir,
                                    const char *read_index, int32_t id,
                                    char **text, char *hash) {
  clip_clear_error();
  if (text)
    *text = nullptr;
  if (!clip_arg_given(store_dir, "store_dir") ||
      !clip_arg_given(read_index, "read_index") ||
      !clip_arg_given(text, "text"))
    return 0;
  size_t len;
  char *block = read_checked_file(read_index, &len);
  if (!block)
    return 0;
  FreeGuard block_guard{block};
  ReadIndexHead head;
  ReadIndexRecord r;
  if (!find_record(block, len, id, &head, &r))
    return 0;
  if (r.kind != CLIP_KIND_TEXT) {
    clip_set_error("clip id %d is not a text", id);
    return 0;
  }
  const int fd = open_described_index(store_dir, head.identity);
  if (fd < 0)
    return 0;
  size_t text_len = 0;
  char *found = read_span(fd, head.identity.size, r, &text_len);
  close(fd);
  if (!found)
    return 0;
  char fingerprint[CLIP_HASH_LEN + 1];
  clip_hash_text(found, text_len, fingerprint);
  if (memcmp(fingerprint, r.hash, CLIP_HASH_LEN) != 0) {
    free(found);
    clip_set_error("clip id %d does not match the read index", id);
    return 0;
  }
  if (hash) {
    memcpy(hash, r.hash, CLIP_HASH_LEN);
    hash[CLIP_HASH_LEN] = '\0';
  }
  *text = found;
  return 1;
}

} // extern "C"
