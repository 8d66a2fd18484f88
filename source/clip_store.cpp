// The clip store: the in-memory entry array, previews, image files, the
// directory check, and the index file with its writer, reader and recovery.
#include "clip_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "clip.h"
#include "clip_hash.h"

namespace {

constexpr int32_t kInitialCapacity = 64;
constexpr int32_t kLastUsableId = 2147483647;
constexpr size_t kPreviewKept = CLIP_PREVIEW_MAX - 3;

// ---- UTF-8 ----

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed sequence at p (at most `left` bytes), or 0.
size_t utf8_sequence_length(const unsigned char *p, size_t left) {
  const unsigned char c = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0)
      lo = 0xA0; // overlong
    else if (c == 0xED)
      hi = 0x9F; // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0)
      lo = 0x90; // overlong
    else if (c == 0xF4)
      hi = 0x8F; // above U+10FFFF
  } else {
    return 0;
  }
  if (left < len || p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < len; ++i)
    if (!is_continuation(p[i]))
      return 0;
  return len;
}

// ---- Files ----

enum class WriteResult { ok, open_failed, write_failed, close_failed };

// Creates or truncates path with mode 0600 and writes the bytes into it.
// On failure after opening, the file is removed; errno tells the cause.
WriteResult write_new_file(const char *path, const void *bytes,
                           size_t byte_count) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return WriteResult::open_failed;
  // A file left by an earlier writer keeps its old mode under O_TRUNC.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077))
    fchmod(fd, 0600);
  const char *p = static_cast<const char *>(bytes);
  size_t left = byte_count;
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int saved = errno;
      close(fd);
      unlink(path);
      errno = saved;
      return WriteResult::write_failed;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(path);
    errno = saved;
    return WriteResult::close_failed;
  }
  return WriteResult::ok;
}

// Renames tmp_path over path; on failure removes tmp_path, keeping errno.
bool replace_file(const char *tmp_path, const char *path) {
  if (rename(tmp_path, path) == 0)
    return true;
  const int saved = errno;
  unlink(tmp_path);
  errno = saved;
  return false;
}

void index_path(const ClipStoreState *rec, const char *suffix, char *out) {
  snprintf(out, CLIP_PATH_MAX, "%s/clips.json%s", rec->store_dir, suffix);
}

// The id of "img_<digits>.png", or -1 for any other name. Ids too large
// for 32 bits count as the largest id.
int64_t image_file_id(const char *name) {
  if (strncmp(name, "img_", 4) != 0)
    return -1;
  const char *p = name + 4;
  int64_t id = 0;
  const char *digits = p;
  for (; *p >= '0' && *p <= '9'; ++p)
    id = id > kLastUsableId ? id : id * 10 + (*p - '0');
  if (p == digits || strcmp(p, ".png") != 0)
    return -1;
  return id > kLastUsableId ? kLastUsableId : id;
}

// The smallest next_id above every image file's id in the directory, so a
// new capture never overwrites an image that a set-aside index still names.
// 0 with a message when the directory cannot be read: guessing 1 would
// reuse those names.
int32_t next_id_above_images(const char *dir_path) {
  DIR *dir = opendir(dir_path);
  if (!dir) {
    if (errno == ENOMEM)
      clip_set_error("out of memory");
    else
      clip_set_error("opendir failed: %s", strerror(errno));
    return 0;
  }
  int64_t highest = 0;
  while (struct dirent *e = readdir(dir)) {
    const int64_t id = image_file_id(e->d_name);
    if (id > highest)
      highest = id;
  }
  closedir(dir);
  return highest >= kLastUsableId ? kLastUsableId
                                  : static_cast<int32_t>(highest + 1);
}

// ---- Index writer ----

// Adds one clip object; strings are referenced, not copied: the document
// lives only for the save and the entries do not change meanwhile.
bool add_entry_object(yyjson_mut_doc *doc, yyjson_mut_val *clips,
                      const ClipEntry &ent) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  const bool image = ent.kind == CLIP_KIND_IMAGE;
  bool ok =
      obj && yyjson_mut_obj_add_int(doc, obj, "id", ent.id) &&
      yyjson_mut_obj_add_int(doc, obj, "ts", ent.ts) &&
      yyjson_mut_obj_add_str(doc, obj, "kind", image ? "image" : "text") &&
      yyjson_mut_obj_add_str(doc, obj, "preview",
                             ent.preview ? ent.preview : "") &&
      yyjson_mut_obj_add_bool(doc, obj, "pinned", ent.pinned != 0) &&
      yyjson_mut_obj_add_str(doc, obj, "hash", ent.hash) &&
      yyjson_mut_obj_add_bool(doc, obj, "truncated", ent.truncated != 0);
  if (ok && image && ent.label)
    ok = yyjson_mut_obj_add_str(doc, obj, "label", ent.label);
  if (ok && !image)
    ok = yyjson_mut_obj_add_str(doc, obj, "text", ent.text ? ent.text : "");
  return ok && yyjson_mut_arr_append(clips, obj);
}

yyjson_mut_doc *build_index_document(const ClipStoreState *rec) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc)
    return nullptr;
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_val *clips = yyjson_mut_arr(doc);
  bool ok = root && clips &&
            yyjson_mut_obj_add_int(doc, root, "next_id", rec->next_id) &&
            yyjson_mut_obj_add_val(doc, root, "clips", clips);
  for (int32_t k = 0; ok && k < rec->entry_count; ++k)
    ok = add_entry_object(doc, clips, rec->entries[k]);
  if (!ok) {
    yyjson_mut_doc_free(doc);
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc, root);
  return doc;
}

// ---- Index reader ----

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

// A copy of a string value up to its first NUL byte, or NULL.
char *copy_string(yyjson_val *v) {
  const char *s = yyjson_get_str(v);
  return clip_strndup(s, strlen(s));
}

EntryResult read_entry(yyjson_val *obj, ClipEntry *ent) {
  memset(ent, 0, sizeof *ent);
  yyjson_val *id = member(obj, "id");
  if (!yyjson_is_int(id))
    return EntryResult::unacceptable;
  ent->id = low_32_bits(id);
  yyjson_val *ts = member(obj, "ts");
  if (yyjson_is_int(ts))
    ent->ts = static_cast<int64_t>(yyjson_get_uint(ts));
  yyjson_val *kind = member(obj, "kind");
  if (yyjson_equals_str(kind, "text"))
    ent->kind = CLIP_KIND_TEXT;
  else if (yyjson_equals_str(kind, "image"))
    ent->kind = CLIP_KIND_IMAGE;
  else
    return EntryResult::unacceptable;
  ent->pinned = read_flag(member(obj, "pinned"));
  ent->truncated = read_flag(member(obj, "truncated"));
  yyjson_val *hash = member(obj, "hash");
  if (yyjson_is_str(hash)) {
    const char *h = yyjson_get_str(hash);
    // Cut at 16 bytes, but never inside a character: the writer refuses
    // broken UTF-8, and one such hash would make every later save fail.
    const size_t len =
        clip_utf8_cut(h, strnlen(h, CLIP_HASH_LEN + 1), CLIP_HASH_LEN);
    memcpy(ent->hash, h, len);
    ent->hash[len] = '\0';
  }
  yyjson_val *preview = member(obj, "preview");
  ent->preview =
      yyjson_is_str(preview) ? copy_string(preview) : clip_strndup("", 0);
  if (!ent->preview)
    return EntryResult::out_of_memory;
  if (ent->kind == CLIP_KIND_IMAGE) {
    yyjson_val *label = member(obj, "label");
    if (yyjson_is_str(label)) {
      ent->label = copy_string(label);
      if (!ent->label)
        return EntryResult::out_of_memory;
    }
  } else {
    yyjson_val *text = member(obj, "text");
    ent->text = yyjson_is_str(text) ? copy_string(text) : clip_strndup("", 0);
    if (!ent->text)
      return EntryResult::out_of_memory;
  }
  return EntryResult::ok;
}

// Fills the store from a parsed document. The store is left empty unless
// the result is ok.
EntryResult read_index(ClipStoreState *rec, yyjson_val *root) {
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
    EntryResult r = read_entry(item, &ent);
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
    loaded_next = highest_id >= kLastUsableId
                      ? kLastUsableId
                      : static_cast<int32_t>(highest_id + 1);
  rec->next_id = loaded_next < 1 ? 1 : loaded_next;
  return EntryResult::ok;
}

// Moves clips.json to the first free clips.json.corrupt.<t>[.<n>] name.
bool set_aside_index(const ClipStoreState *rec) {
  char path[CLIP_PATH_MAX];
  index_path(rec, "", path);
  const long now = static_cast<long>(time(nullptr));
  char aside[CLIP_PATH_MAX + 32];
  snprintf(aside, sizeof aside, "%s.corrupt.%ld", path, now);
  struct stat st;
  for (unsigned n = 1; lstat(aside, &st) == 0; ++n)
    snprintf(aside, sizeof aside, "%s.corrupt.%ld.%u", path, now, n);
  if (strlen(aside) >= CLIP_PATH_MAX || rename(path, aside) != 0) {
    clip_set_error(
        "failed to set aside clips.json: %s",
        strerror(strlen(aside) >= CLIP_PATH_MAX ? ENAMETOOLONG : errno));
    return false;
  }
  return true;
}

int load_corrupt(ClipStoreState *rec) {
  // Everything that can fail without touching a file comes first.
  const int32_t next_id = next_id_above_images(rec->store_dir);
  if (next_id == 0)
    return 0;
  if (!set_aside_index(rec))
    return 0;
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
// image name is reused; in a new directory that is id 1.
int load_fresh(ClipStoreState *rec) {
  const int32_t next_id = next_id_above_images(rec->store_dir);
  if (next_id == 0)
    return 0;
  rec->next_id = next_id;
  rec->entry_count = 0;
  return clip_store_save(rec);
}

// Closes a stdio file when the scope ends.
struct FileGuard {
  FILE *file;
  ~FileGuard() {
    if (file)
      fclose(file);
  }
};

// Opens clips.json for reading; a directory or other non-regular file is
// refused rather than read (or, for a FIFO, waited on).
FILE *open_index(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int saved = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = saved;
    return nullptr;
  }
  FILE *file = fdopen(fd, "rb");
  if (!file) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return file;
}

} // namespace

// ---- Internal helpers ----

int32_t clip_store_evict_unpinned(ClipStoreState *rec, int32_t count,
                                  int32_t *image_ids, int32_t *image_count) {
  // One compacting pass, so that a store loaded far over the cap does not
  // cost one shift of the whole array per evicted entry.
  int32_t evicted = 0, kept = 0, images = 0;
  for (int32_t k = 0; k < rec->entry_count; ++k) {
    ClipEntry *ent = &rec->entries[k];
    if (evicted < count && !ent->pinned) {
      if (ent->kind == CLIP_KIND_IMAGE && image_ids)
        image_ids[images++] = ent->id;
      else if (ent->kind == CLIP_KIND_IMAGE)
        clip_store_unlink_blob(rec->store_dir, ent->id);
      clip_store_free_entry(ent);
      ++evicted;
    } else {
      rec->entries[kept++] = *ent;
    }
  }
  rec->entry_count = kept;
  if (image_count)
    *image_count = images;
  return evicted;
}

int clip_store_drop_at(ClipStoreState *rec, int32_t k) {
  if (!rec || k < 0 || k >= rec->entry_count)
    return 0;
  ClipEntry *ent = &rec->entries[k];
  clip_store_free_entry(ent);
  memmove(ent, ent + 1,
          static_cast<size_t>(rec->entry_count - k - 1) * sizeof(ClipEntry));
  --rec->entry_count;
  return 1;
}

int clip_utf8_valid(const char *bytes, size_t byte_count) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t i = 0;
  while (i < byte_count) {
    // Plain ASCII is the common case: check eight bytes at a time.
    while (i + 8 <= byte_count) {
      uint64_t word;
      memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ULL)
        break;
      i += 8;
    }
    if (i >= byte_count)
      break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, byte_count - i);
    if (len == 0)
      return 0;
    i += len;
  }
  return 1;
}

size_t clip_utf8_cut(const char *bytes, size_t byte_count, size_t max_len) {
  if (max_len >= byte_count)
    return byte_count;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes);
  size_t cut = max_len;
  // A character is at most four bytes: move back at most three.
  while (cut > 0 && max_len - cut < 3 && is_continuation(p[cut]))
    --cut;
  return is_continuation(p[cut]) ? max_len : cut;
}

char *clip_strndup(const char *bytes, size_t byte_count) {
  char *out = static_cast<char *>(malloc(byte_count + 1));
  if (!out)
    return nullptr;
  memcpy(out, bytes, byte_count);
  out[byte_count] = '\0';
  return out;
}

extern "C" {

// ---- Directory ----

CLIP_API int clip_store_ensure_dir(const ClipStoreState *rec) {
  if (!rec || !rec->store_dir[0]) {
    clip_set_error("store_dir is empty");
    return 0;
  }
  struct stat st;
  if (stat(rec->store_dir, &st) != 0) {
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
  free(ent->preview);
  free(ent->text);
  free(ent->label);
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
  rec->entries = nullptr;
  rec->entry_count = 0;
  rec->entry_capacity = 0;
  rec->next_id = 1;
}

CLIP_API int clip_store_append(ClipStoreState *rec, ClipEntry *ent) {
  if (rec->entry_count >= rec->entry_capacity) {
    const int32_t old_capacity = rec->entry_capacity;
    if (old_capacity > INT32_MAX / 2) {
      clip_set_error("out of memory");
      return 0;
    }
    const int32_t capacity =
        old_capacity == 0 ? kInitialCapacity : old_capacity * 2;
    void *grown = realloc(rec->entries,
                          static_cast<size_t>(capacity) * sizeof(ClipEntry));
    if (!grown) {
      clip_set_error("out of memory");
      return 0;
    }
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
  if (!rec)
    return -1;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (rec->entries[k].id == id)
      return k;
  return -1;
}

CLIP_API int clip_store_remove_at(ClipStoreState *rec, int32_t k) {
  if (!rec || k < 0 || k >= rec->entry_count)
    return 0;
  if (rec->entries[k].kind == CLIP_KIND_IMAGE)
    clip_store_unlink_blob(rec->store_dir, rec->entries[k].id);
  return clip_store_drop_at(rec, k);
}

CLIP_API int clip_store_evict_oldest_unpinned(ClipStoreState *rec) {
  if (!rec)
    return 0;
  for (int32_t k = 0; k < rec->entry_count; ++k)
    if (!rec->entries[k].pinned)
      return clip_store_remove_at(rec, k);
  return 0;
}

CLIP_API int32_t clip_store_count_pinned(const ClipStoreState *rec) {
  int32_t pinned = 0;
  for (int32_t k = 0; rec && k < rec->entry_count; ++k)
    if (rec->entries[k].pinned)
      ++pinned;
  return pinned;
}

CLIP_API int32_t clip_store_count_unpinned(const ClipStoreState *rec) {
  return rec ? rec->entry_count - clip_store_count_pinned(rec) : 0;
}

// ---- Previews ----

CLIP_API char *clip_store_make_preview(const char *text, size_t byte_count) {
  const bool cut = byte_count > CLIP_PREVIEW_MAX;
  const size_t kept =
      cut ? clip_utf8_cut(text, byte_count, kPreviewKept) : byte_count;
  char *out = static_cast<char *>(malloc(CLIP_PREVIEW_MAX + 4));
  if (!out)
    return nullptr;
  for (size_t i = 0; i < kept; ++i) {
    const char c = text[i];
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
  if (out && out_size > 0)
    snprintf(out, out_size, "%s/img_%d.png", dir_path, id);
  return out;
}

CLIP_API int clip_store_write_blob(const char *path, const void *bytes,
                                   size_t byte_count) {
  char tmp_path[CLIP_PATH_MAX];
  snprintf(tmp_path, sizeof tmp_path, "%s.tmp", path);
  switch (write_new_file(tmp_path, bytes, byte_count)) {
  case WriteResult::open_failed:
    clip_set_error("failed to open blob tmp: %s", strerror(errno));
    return 0;
  case WriteResult::write_failed:
    clip_set_error("short write on blob");
    return 0;
  case WriteResult::close_failed:
    clip_set_error("failed to flush blob");
    return 0;
  case WriteResult::ok:
    break;
  }
  if (!replace_file(tmp_path, path)) {
    clip_set_error("rename blob failed: %s", strerror(errno));
    return 0;
  }
  return 1;
}

CLIP_API int clip_store_unlink_blob(const char *dir_path, int32_t id) {
  char path[CLIP_UNLINK_PATH_MAX];
  clip_store_image_path(dir_path, id, path, sizeof path);
  unlink(path);
  return 1;
}

// ---- Index file ----

CLIP_API int clip_store_save(const ClipStoreState *rec) {
  yyjson_mut_doc *doc = build_index_document(rec);
  MutDocGuard doc_guard{doc};
  if (!doc) {
    clip_set_error("out of memory");
    return 0;
  }
  size_t len = 0;
  yyjson_write_err err;
  char *json =
      yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY, nullptr, &len, &err);
  FreeGuard json_guard{json};
  if (!json) {
    if (err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
      clip_set_error("out of memory");
    else
      clip_set_error("failed to serialize clips.json");
    return 0;
  }
  char tmp_path[CLIP_PATH_MAX], path[CLIP_PATH_MAX];
  index_path(rec, ".tmp", tmp_path);
  index_path(rec, "", path);
  switch (write_new_file(tmp_path, json, len)) {
  case WriteResult::open_failed:
    clip_set_error("failed to open clips.json.tmp: %s", strerror(errno));
    return 0;
  case WriteResult::write_failed:
    clip_set_error("failed to write clips.json.tmp");
    return 0;
  case WriteResult::close_failed:
    clip_set_error("failed to close clips.json.tmp");
    return 0;
  case WriteResult::ok:
    break;
  }
  if (!replace_file(tmp_path, path)) {
    clip_set_error("atomic rename failed: %s", strerror(errno));
    return 0;
  }
  return 1;
}

CLIP_API int clip_store_load(ClipStoreState *rec) {
  char path[CLIP_PATH_MAX];
  index_path(rec, "", path);
  FILE *file = open_index(path);
  if (!file) {
    if (errno == ENOENT)
      return load_fresh(rec);
    if (errno == ENOMEM) {
      clip_set_error("out of memory");
      return 0;
    }
    clip_set_error("failed to open clips.json: %s", strerror(errno));
    return 0;
  }
  FileGuard file_guard{file};
  if (fseek(file, 0, SEEK_END) != 0) {
    clip_set_error("fseek failed on clips.json");
    return 0;
  }
  const long size = ftell(file);
  if (size < 0) {
    clip_set_error("ftell failed on clips.json");
    return 0;
  }
  rewind(file);
  if (size == 0)
    return load_fresh(rec);
  // Parsed in place, which needs a few bytes of zero padding after the data.
  char *buffer = static_cast<char *>(
      calloc(static_cast<size_t>(size) + YYJSON_PADDING_SIZE, 1));
  FreeGuard buffer_guard{buffer};
  if (!buffer) {
    clip_set_error("out of memory");
    return 0;
  }
  const size_t got = fread(buffer, 1, static_cast<size_t>(size), file);
  fclose(file);
  file_guard.file = nullptr;
  yyjson_read_err err;
  yyjson_doc *doc =
      yyjson_read_opts(buffer, got, YYJSON_READ_INSITU, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) {
      clip_set_error("out of memory");
      return 0;
    }
    return load_corrupt(rec);
  }
  const EntryResult r = read_index(rec, yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  if (r == EntryResult::out_of_memory) {
    // The file may be fine: keep it untouched rather than set it aside.
    clip_set_error("out of memory");
    return 0;
  }
  return r == EntryResult::ok ? 1 : load_corrupt(rec);
}

} // extern "C"
