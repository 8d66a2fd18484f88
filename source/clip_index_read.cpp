// SPDX-License-Identifier: MIT
// The index reader: clips.json parsed in place in one shared read buffer,
// and the recovery of an index that is missing, empty or not acceptable.
#include "clip_index_read.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "clip_files.h"
#include "clip_hash.h"
#include "clip_names.h"
#include "clip_strings.h"
#include "clip_utf8.h"
#include "clip_util.h"

namespace {

// The id of "img_<digits>.png" and of its temporary and removal marker,
// or -1 for any other name.
int64_t image_file_id(const char *name) {
  int64_t id;
  return clip_image_file_kind(name, &id) >= 0 ? id : -1;
}

// The message of a directory that cannot be opened for listing; errno is
// kept.
void set_opendir_error(int error) {
  if (error == ENOMEM)
    clip_set_error("out of memory");
  else
    clip_set_error_errno(error, "opendir failed");
  errno = error;
}

enum class EntryResult { ok, unacceptable, out_of_memory };

yyjson_val *member(yyjson_val *obj, const char *key) {
  return yyjson_obj_getn(obj, key, strlen(key));
}

// A JSON integer (signed or unsigned 64-bit) taken as its low 32 bits.
int32_t low_32_bits(yyjson_val *v) {
  return static_cast<int32_t>(static_cast<uint32_t>(yyjson_get_uint(v)));
}

// "pinned" and "truncated": a boolean, or an integer nonzero in 32 bits.
int32_t read_flag(yyjson_val *v) {
  if (yyjson_is_bool(v))
    return yyjson_get_bool(v) ? 1 : 0;
  if (yyjson_is_int(v))
    return low_32_bits(v) != 0 ? 1 : 0;
  return 0;
}

// The buffer an index was parsed in place in: where its strings are, and a
// zero byte past the parser's padding that stands for a missing string.
struct ParsedBuffer {
  const char *begin;
  const char *end;
  char *empty;
};

// A string value up to its first NUL byte for an entry: the parsed bytes
// themselves when they lie in the buffer and end with a NUL there (one more
// user of the shared block), else a heap copy; NULL when out of memory.
char *entry_string(yyjson_val *v, const ParsedBuffer &in) {
  char *s = const_cast<char *>(unsafe_yyjson_get_str(v));
  const size_t len = unsafe_yyjson_get_len(v);
  const uintptr_t at = reinterpret_cast<uintptr_t>(s);
  const bool in_buffer = at >= reinterpret_cast<uintptr_t>(in.begin) &&
                         len < reinterpret_cast<uintptr_t>(in.end) - at;
  if (in_buffer && s[len] == '\0')
    return clip_share_string(s);
  return clip_strndup(s, strnlen(s, len));
}

// A string member, or "" when the member is missing or not a string.
char *entry_string_or_empty(yyjson_val *v, const ParsedBuffer &in) {
  return yyjson_is_str(v) ? entry_string(v, in) : clip_share_string(in.empty);
}

// The members of a clip object that the reader uses: for each key its
// first occurrence, or null when the key does not occur.
struct ClipMembers {
  yyjson_val *id, *ts, *kind, *preview, *pinned, *hash, *truncated, *label,
      *text;
};

// The slot of a key (exact length and bytes), or null for another key.
yyjson_val **member_slot(ClipMembers *m, const char *key, size_t len) {
  switch (len) {
  case 2:
    return memcmp(key, "id", 2) == 0   ? &m->id
           : memcmp(key, "ts", 2) == 0 ? &m->ts
                                       : nullptr;
  case 4:
    return memcmp(key, "kind", 4) == 0   ? &m->kind
           : memcmp(key, "hash", 4) == 0 ? &m->hash
           : memcmp(key, "text", 4) == 0 ? &m->text
                                         : nullptr;
  case 5:
    return memcmp(key, "label", 5) == 0 ? &m->label : nullptr;
  case 6:
    return memcmp(key, "pinned", 6) == 0 ? &m->pinned : nullptr;
  case 7:
    return memcmp(key, "preview", 7) == 0 ? &m->preview : nullptr;
  case 9:
    return memcmp(key, "truncated", 9) == 0 ? &m->truncated : nullptr;
  default:
    return nullptr;
  }
}

// One pass over the object instead of a scan of it per key looked up.
void find_members(yyjson_val *obj, ClipMembers *m) {
  memset(m, 0, sizeof *m);
  yyjson_obj_iter iter = yyjson_obj_iter_with(obj);
  while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
    yyjson_val **slot =
        member_slot(m, unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key));
    if (slot && !*slot)
      *slot = yyjson_obj_iter_get_val(key);
  }
}

EntryResult read_entry(yyjson_val *obj, const ParsedBuffer &in,
                       ClipEntry *ent) {
  memset(ent, 0, sizeof *ent);
  ClipMembers m;
  find_members(obj, &m);
  if (!yyjson_is_int(m.id))
    return EntryResult::unacceptable;
  ent->id = low_32_bits(m.id);
  if (yyjson_is_int(m.ts))
    ent->ts = static_cast<int64_t>(yyjson_get_uint(m.ts));
  if (yyjson_equals_str(m.kind, "text"))
    ent->kind = CLIP_KIND_TEXT;
  else if (yyjson_equals_str(m.kind, "image"))
    ent->kind = CLIP_KIND_IMAGE;
  else
    return EntryResult::unacceptable;
  ent->pinned = read_flag(m.pinned);
  ent->truncated = read_flag(m.truncated);
  if (yyjson_is_str(m.hash)) {
    const char *h = yyjson_get_str(m.hash);
    // Cut at 16 bytes, but never inside a character: the writer refuses
    // broken UTF-8, and one such hash would make every later save fail.
    const size_t len =
        clip_utf8_cut(h, strnlen(h, CLIP_HASH_LEN + 1), CLIP_HASH_LEN);
    memcpy(ent->hash, h, len);
    ent->hash[len] = '\0';
  }
  ent->preview = entry_string_or_empty(m.preview, in);
  if (!ent->preview)
    return EntryResult::out_of_memory;
  if (ent->kind == CLIP_KIND_IMAGE) {
    if (yyjson_is_str(m.label)) {
      ent->label = entry_string(m.label, in);
      if (!ent->label)
        return EntryResult::out_of_memory;
    }
  } else {
    ent->text = entry_string_or_empty(m.text, in);
    if (!ent->text)
      return EntryResult::out_of_memory;
  }
  return EntryResult::ok;
}

// Fills the store from a parsed document. The store is left empty unless
// the result is ok.
EntryResult read_index(ClipStoreState *rec, yyjson_val *root,
                       const ParsedBuffer &in) {
  if (!yyjson_is_obj(root))
    return EntryResult::unacceptable;
  yyjson_val *next_id = member(root, "next_id");
  int32_t loaded_next = yyjson_is_int(next_id) ? low_32_bits(next_id) : 1;
  yyjson_val *clips = member(root, "clips");
  if (!yyjson_is_arr(clips))
    return EntryResult::unacceptable;
  int64_t highest_id = 0;
  size_t idx, max;
  yyjson_val *item;
  yyjson_arr_foreach(clips, idx, max, item) {
    if (!yyjson_is_obj(item))
      continue;
    ClipEntry ent;
    EntryResult r = read_entry(item, in, &ent);
    if (r == EntryResult::ok && !clip_store_append(rec, &ent))
      r = EntryResult::out_of_memory;
    if (r != EntryResult::ok) {
      clip_store_free_entry(&ent);
      clip_store_clear(rec);
      return r;
    }
    if (ent.id > highest_id)
      highest_id = ent.id;
  }
  // Ids are never reused: the next one is above every loaded id.
  if (loaded_next <= highest_id)
    loaded_next = highest_id >= CLIP_LAST_USABLE_ID
                      ? CLIP_LAST_USABLE_ID
                      : static_cast<int32_t>(highest_id + 1);
  rec->next_id = loaded_next < 1 ? 1 : loaded_next;
  return EntryResult::ok;
}

// Moves clips.json to the first free clips.json.corrupt.<t>[.<n>] name.
bool set_aside_index(const ClipStoreState *rec) {
  char path[CLIP_PATH_MAX], aside[CLIP_PATH_MAX];
  clip_index_file_path(rec->store_dir, CLIP_INDEX, path);
  const long now = static_cast<long>(time(nullptr));
  bool fits = clip_set_aside_path(rec->store_dir, now, 0, aside);
  struct stat st;
  for (unsigned n = 1; fits && lstat(aside, &st) == 0; ++n)
    fits = clip_set_aside_path(rec->store_dir, now, n, aside);
  if (!fits || rename(path, aside) != 0) {
    clip_set_error_errno(fits ? errno : ENAMETOOLONG,
                         "failed to set aside clips.json");
    return false;
  }
  return true;
}

int load_corrupt(ClipStoreState *rec) {
  // Everything that can fail without touching a file comes first.
  const int32_t next_id = clip_next_id_above_images(rec->store_dir);
  if (next_id == 0)
    return 0;
  if (!set_aside_index(rec))
    return 0;
  // The set-aside index may list images marked for removal: they stay.
  // Unless every marker is gone, a later sweep could remove such an image.
  if (!clip_files_drop_markers(rec->store_dir)) {
    set_opendir_error(errno);
    return 0;
  }
  clip_store_clear(rec);
  rec->next_id = next_id;
  clip_clear_error();
  if (!clip_store_save(rec)) {
    clip_set_error("corrupt index recovered but save failed");
    return 0;
  }
  return 1;
}

// A fresh index starts above any image file left in the directory (by a
// recovery that died or failed after setting the index aside), so that no
// image name is reused; in a new directory that is id 1. A directory that
// can be written but not listed starts at 1 too: only a lack of memory
// stops the load.
int load_fresh(ClipStoreState *rec) {
  int32_t next_id = clip_next_id_above_images(rec->store_dir);
  if (next_id == 0) {
    if (errno == ENOMEM)
      return 0;
    clip_clear_error();
    next_id = 1;
  }
  // No index says which marked images were dropped: they all stay. (A
  // directory that cannot be listed cannot be swept either.)
  if (!clip_files_drop_markers(rec->store_dir) && errno == ENOMEM) {
    clip_set_error("out of memory");
    return 0;
  }
  rec->next_id = next_id;
  rec->entry_count = 0;
  return clip_store_save(rec);
}

// Reads the first byte_count bytes of the index from fd, continuing short and
// interrupted reads. False with a message when a read fails or the file
// ends early: what was read is not the index, and must not be taken for a
// damaged one.
bool read_index_bytes(int fd, char *buffer, size_t byte_count) {
  size_t got = 0;
  while (got < byte_count) {
    const ssize_t n =
        pread(fd, buffer + got, byte_count - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      clip_set_error_errno(errno, "failed to read clips.json");
      return false;
    }
    if (n == 0) {
      clip_set_error("failed to read clips.json: "
                     "file changed size while being read");
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// Opens clips.json for reading, with its size in *size; -1 with errno set.
// A directory or other non-regular file is refused rather than read (or,
// for a FIFO, waited on).
int open_index(const char *path, size_t *size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return -1;
  struct stat st;
  const bool stat_failed = fstat(fd, &st) != 0;
  if (stat_failed || !S_ISREG(st.st_mode)) {
    const int saved = stat_failed           ? errno
                      : S_ISDIR(st.st_mode) ? EISDIR
                                            : EINVAL;
    close(fd);
    errno = saved;
    return -1;
  }
  *size = static_cast<size_t>(st.st_size);
  return fd;
}

// Closes a descriptor when the scope ends, unless it was closed (-1).
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0)
      close(fd);
  }
};

// Parses the size bytes read into buffer (a shared block of size +
// YYJSON_PADDING_SIZE + 1 bytes) and fills the store from them; an index
// that does not parse or is not acceptable is recovered from.
int parse_index(ClipStoreState *rec, char *buffer, size_t size) {
  // Parsed in place, which needs a few bytes of zero padding after the data
  // (the rest needs no clearing), and one more zero byte for the entries'
  // missing strings.
  memset(buffer + size, 0, YYJSON_PADDING_SIZE + 1);
  const ParsedBuffer parsed{buffer, buffer + size + YYJSON_PADDING_SIZE,
                            buffer + size + YYJSON_PADDING_SIZE};
  yyjson_read_err err;
  yyjson_doc *doc =
      yyjson_read_opts(buffer, size, YYJSON_READ_INSITU, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      clip_set_error("out of memory");
      return 0;
    }
    return load_corrupt(rec);
  }
  const EntryResult r = read_index(rec, yyjson_doc_get_root(doc), parsed);
  yyjson_doc_free(doc);
  if (r == EntryResult::out_of_memory) {
    // The file may be fine: keep it untouched rather than set it aside.
    clip_set_error("out of memory");
    return 0;
  }
  return r == EntryResult::ok ? 1 : load_corrupt(rec);
}

} // namespace

int32_t clip_next_id_above_images(const char *dir_path) {
  DIR *dir = opendir(dir_path);
  if (!dir) {
    set_opendir_error(errno);
    return 0;
  }
  int64_t highest = 0;
  while (struct dirent *e = readdir(dir)) {
    const int64_t id = image_file_id(e->d_name);
    if (id > highest)
      highest = id;
  }
  closedir(dir);
  return highest >= CLIP_LAST_USABLE_ID ? CLIP_LAST_USABLE_ID
                                        : static_cast<int32_t>(highest + 1);
}

extern "C" {

CLIP_API int clip_store_load(ClipStoreState *rec) {
  if (!clip_arg_given(rec, "rec"))
    return 0;
  char path[CLIP_PATH_MAX];
  clip_index_file_path(rec->store_dir, CLIP_INDEX, path);
  size_t size = 0;
  const int fd = open_index(path, &size);
  if (fd < 0) {
    if (errno == ENOENT)
      return load_fresh(rec);
    if (errno == ENOMEM) {
      clip_set_error("out of memory");
      return 0;
    }
    clip_set_error_errno(errno, "failed to open clips.json");
    return 0;
  }
  FdGuard fd_guard{fd};
  if (size == 0)
    return load_fresh(rec);
  // The loaded entries' strings stay in this buffer.
  const size_t block_size = size + YYJSON_PADDING_SIZE + 1;
  char *buffer = clip_read_buffer(block_size);
  if (!buffer || !clip_share_block(buffer, block_size)) {
    clip_release_read_buffer(buffer, block_size);
    clip_set_error("out of memory");
    return 0;
  }
  SharedBlockGuard buffer_guard{buffer};
  if (!read_index_bytes(fd, buffer, size))
    return 0;
  close(fd);
  fd_guard.fd = -1;
  return parse_index(rec, buffer, size);
}

} // extern "C"
