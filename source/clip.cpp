// SPDX-License-Identifier: MIT
// The library interface: the process-wide store and the exported
// operations on it (capture, list, get, pin, delete, wipe, search). This is
// the one file that touches g_store; the files below it take a record. The
// directory's bookkeeping in clip_files.cpp is process-wide state of its
// own (g_store's layout is part of the ABI and has no room for it): each
// load, wipe and clip_close here resets it together with g_store.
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
#include "clip_json.h"
#include "clip_names.h"
#include "clip_saved_entries.h"
#include "clip_search.h"
#include "clip_store.h"
#include "clip_strings.h"
#include "clip_utf8.h"
#include "clip_util.h"

extern "C" {
CLIP_API ClipStoreState g_store;
}

namespace {

// Frees an entry's strings when the scope ends (append empties them).
struct EntryGuard {
  ClipEntry *entry;
  ~EntryGuard() {
    clip_store_free_entry(entry);
  }
};

// Resets the store to the directory's files (dir_len bytes of store_dir,
// which may be g_store's own): creates the directory if needed and loads
// its index. Leaves the store uninitialised on failure.
bool load_store(const char *store_dir, size_t dir_len) {
  char dir[CLIP_DIR_MAX];
  memcpy(dir, store_dir, dir_len);
  clip_store_clear(&g_store);
  clip_files_reset();
  clip_saved_entries_forget();
  memset(&g_store, 0, sizeof g_store);
  memcpy(g_store.store_dir, dir, dir_len);
  g_store.next_id = 1;
  if (!clip_store_ensure_dir(&g_store) || !clip_store_load(&g_store))
    return false;
  g_store.initialized = 1;
  clip_files_loaded(&g_store);
  return true;
}

// Another process saved the store (or removed its index) since this one
// last loaded or saved it: load it again, so that nothing it saved is
// overwritten and no id is used twice. What memory held unsaved is dropped.
bool reload_if_changed() {
  return clip_files_current(&g_store) ||
         load_store(g_store.store_dir, strlen(g_store.store_dir));
}

// Clears the error text and checks that the store is initialised, for a
// call that reads what the last load holds.
bool begin_loaded_read() {
  clip_clear_error();
  if (!g_store.initialized) {
    clip_set_error("not initialized");
    return false;
  }
  return true;
}

// Clears the error text, checks that the store is initialised and brings
// it up to date with the directory.
bool begin_call() {
  return begin_loaded_read() && reload_if_changed();
}

char *result_or_oom(char *result) {
  if (!result)
    clip_set_error("out of memory");
  return result;
}

// The answer to a capture that repeats the newest clip, or NULL with no
// message when it is not a repeat (*is_repeat tells which).
char *repeat_result(const char *new_hash, bool *is_repeat) {
  *is_repeat = false;
  if (g_store.entry_count == 0)
    return nullptr;
  const ClipEntry &newest = g_store.entries[g_store.entry_count - 1];
  if (strcmp(newest.hash, new_hash) != 0)
    return nullptr;
  *is_repeat = true;
  return result_or_oom(dup_printf("{\"id\":%d,\"dedup\":1}", newest.id));
}

bool ids_available() {
  if (g_store.next_id >= CLIP_LAST_USABLE_ID) {
    clip_set_error("clip ids exhausted");
    return false;
  }
  return true;
}

// Evicts the oldest unpinned entries until fewer than the cap remain. The
// evicted images' files go after the save that no longer lists them.
bool make_room() {
  const int32_t unpinned = clip_store_count_unpinned(&g_store);
  if (unpinned < CLIP_MAX_UNPINNED)
    return true;
  const int32_t excess = unpinned - (CLIP_MAX_UNPINNED - 1);
  int32_t *image_ids = clip_files_reserve(excess);
  if (!image_ids)
    return false;
  int32_t image_count = 0;
  const int32_t evicted =
      clip_store_evict_unpinned(&g_store, excess, image_ids, &image_count);
  clip_files_pending_commit(image_count);
  if (evicted < excess) {
    clip_set_error("cannot evict: no unpinned clips");
    return false;
  }
  return true;
}

// The repeat check of clip_push_text and clip_push_image: true when the
// capture repeats the newest clip, with *answer its result (NULL when out of
// memory). A repeat sweeps the directory when that is due.
bool repeats_newest(const char *new_hash, char **answer) {
  bool is_repeat;
  *answer = repeat_result(new_hash, &is_repeat);
  if (is_repeat)
    clip_files_sweep_if_due(&g_store);
  return is_repeat;
}

// The save that ends a capture, then the sweep when one is due.
bool save_capture() {
  if (!clip_files_save(&g_store))
    return false;
  clip_files_sweep_if_due(&g_store);
  return true;
}

// The position of the clip with this id, or -1 with "clip id %d not found".
int32_t find_clip(int32_t id) {
  const int32_t k = clip_store_find_index(&g_store, id);
  if (k < 0)
    clip_set_error("clip id %d not found", id);
  return k;
}

// The position of the image clip with this id, or -1 with a message.
int32_t find_image(int32_t id) {
  const int32_t k = find_clip(id);
  if (k >= 0 && g_store.entries[k].kind != CLIP_KIND_IMAGE) {
    clip_set_error("clip id %d is not an image", id);
    return -1;
  }
  return k;
}

// Starts a new entry with the next id and the current time. Whatever a
// killed or failed capture left under that id goes first, so that the id
// never names a file with other content.
ClipEntry new_entry(int32_t kind, const char *hash) {
  ClipEntry ent;
  memset(&ent, 0, sizeof ent);
  clip_files_clear_id(&g_store, g_store.next_id);
  ent.id = g_store.next_id++;
  ent.ts = static_cast<int64_t>(time(nullptr));
  ent.kind = kind;
  memcpy(ent.hash, hash, sizeof ent.hash);
  return ent;
}

char *image_preview(int32_t png_len, const char *label) {
  const bool has_label = label && *label;
  char *full = dup_printf("[image %d bytes%s%s]", png_len,
                          has_label ? ": " : "", has_label ? label : "");
  if (!full)
    return nullptr;
  const size_t len = strlen(full);
  full[clip_utf8_cut(full, len, 127)] = '\0';
  return full;
}

// Writes an index of no clips and next_id 1 over clips.json, leaving the
// store in memory as it is.
bool save_fresh_index() {
  ClipStoreState fresh;
  memset(&fresh, 0, sizeof fresh);
  memcpy(fresh.store_dir, g_store.store_dir, sizeof fresh.store_dir);
  fresh.next_id = 1;
  return clip_store_save(&fresh) == 1;
}

// Removes the store's files other than the index; everything else stays.
// Tries every one; false with a message naming the first that stayed.
bool remove_store_files() {
  DIR *dir = opendir(g_store.store_dir);
  if (!dir) {
    clip_set_error_errno(errno, "opendir failed");
    return false;
  }
  bool all_removed = true;
  while (struct dirent *e = readdir(dir)) {
    char path[CLIP_PATH_MAX];
    if (!clip_is_store_file_name(e->d_name) ||
        !clip_dir_file_path(g_store.store_dir, e->d_name, path))
      continue;
    // A directory that happens to bear such a name holds nothing the
    // store wrote: it stays, as other subdirectories do.
    if (unlink(path) == 0 || errno == ENOENT || errno == EISDIR || !all_removed)
      continue;
    clip_set_error_errno(errno, "failed to remove %s", e->d_name);
    all_removed = false;
  }
  closedir(dir);
  return all_removed;
}

// Removes clips.json; true when it is gone.
bool remove_index() {
  char path[CLIP_PATH_MAX];
  return clip_index_file_path(g_store.store_dir, CLIP_INDEX, path) &&
         (unlink(path) == 0 || errno == ENOENT);
}

// Empties the store in memory (next id 1) and removes the store's files
// other than the index; false with a message when one stays.
bool clear_and_remove_files() {
  clip_store_clear(&g_store);
  g_store.next_id = 1;
  clip_files_loaded(&g_store);
  return remove_store_files();
}

} // namespace

extern "C" {

CLIP_API void clip_free_string(char *s) {
  clip_release_string(s);
}

CLIP_API int clip_init(const char *store_dir) {
  clip_clear_error();
  if (!store_dir) {
    clip_set_error("store_dir is NULL");
    return 0;
  }
  if (!*store_dir) {
    clip_set_error("store_dir is empty");
    return 0;
  }
  const size_t dir_len = strlen(store_dir);
  if (dir_len >= CLIP_DIR_MAX) {
    clip_set_error("store_dir is too long");
    return 0;
  }
  return load_store(store_dir, dir_len) ? 1 : 0;
}

} // extern "C"

// ---- Captures ----

namespace {

// What a capture holds: the kept bytes of a text or the bytes of an image.
struct Content {
  int32_t kind;
  const char *bytes;
  size_t len;
};

// Whether the regular file at path holds exactly these bytes. A missing
// file, a link, any other kind of file or a failed read is no match. The
// file is compared block by block, never read whole.
bool file_holds(const char *path, const char *bytes, size_t len) {
  int fd;
  size_t size = 0;
  if (clip_open_image_file(path, &fd, &size) != ImageOpen::ok)
    return false;
  bool same = size == len;
  char block[16384];
  size_t done = 0;
  // Read to the end: a file that grew since fstat is no match either.
  while (same) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      same = n == 0 && done == len;
      break;
    }
    const size_t got = static_cast<size_t>(n);
    same = got <= len - done && memcmp(block, bytes + done, got) == 0;
    done += got;
  }
  close(fd);
  return same;
}

// Whether the clip holds exactly this content: a text clip its text, an
// image clip its file's bytes. A text never matches an image.
bool holds_content(const ClipEntry &ent, const Content &content) {
  if (ent.kind != content.kind)
    return false;
  if (ent.kind == CLIP_KIND_TEXT) {
    const char *text = ent.text ? ent.text : "";
    return strnlen(text, content.len + 1) == content.len &&
           memcmp(text, content.bytes, content.len) == 0;
  }
  char path[CLIP_PATH_MAX];
  clip_image_file_path(g_store.store_dir, ent.id, CLIP_IMAGE_PNG, path,
                       sizeof path);
  return file_holds(path, content.bytes, content.len);
}

// The newest position whose clip holds exactly this content, or -1. The
// fingerprint only picks the candidates that are compared.
int32_t find_same_content(const Content &content, const char *hash) {
  for (int32_t k = g_store.entry_count - 1; k >= 0; --k) {
    const ClipEntry &ent = g_store.entries[k];
    if (strcmp(ent.hash, hash) == 0 && holds_content(ent, content))
      return k;
  }
  return -1;
}

// Moves position k to the newest position; the others keep their order.
void move_to_newest(int32_t k) {
  const ClipEntry moved = g_store.entries[k];
  memmove(&g_store.entries[k], &g_store.entries[k + 1],
          static_cast<size_t>(g_store.entry_count - k - 1) * sizeof(ClipEntry));
  g_store.entries[g_store.entry_count - 1] = moved;
}

// The answer to a capture that repeats the clip at position k: the clip
// becomes the newest, stamped with the current time, and one save writes
// the new order. The newest clip itself stays as it is, time included, so
// that a host seeing the same clipboard again writes nothing.
char *bring_to_top(int32_t k) {
  const int32_t newest = g_store.entry_count - 1;
  const int32_t id = g_store.entries[k].id;
  if (k != newest) {
    clip_files_changing();
    move_to_newest(k);
    g_store.entries[newest].ts = static_cast<int64_t>(time(nullptr));
    if (!save_capture())
      return nullptr;
  } else {
    clip_files_sweep_if_due(&g_store);
  }
  return result_or_oom(dup_printf("{\"id\":%d,\"dedup\":1}", id));
}

// The input checks of clip_push_text: true with the kept length and
// whether the text was cut, or false with a message.
bool accept_text(const char *text, size_t *kept_len, bool *truncated) {
  if (!text) {
    clip_set_error("text is NULL");
    return false;
  }
  const size_t text_len = strlen(text);
  *truncated = text_len > CLIP_MAX_TEXT_BYTES;
  *kept_len = clip_utf8_cut(text, text_len, CLIP_MAX_TEXT_BYTES);
  if (!clip_utf8_valid(text, *kept_len)) {
    clip_set_error("text is not valid UTF-8");
    return false;
  }
  return true;
}

// The input checks of clip_push_image: true, or false with a message.
bool accept_image(const unsigned char *png, int32_t png_len,
                  const char *label) {
  if (!png) {
    clip_set_error("png is NULL");
    return false;
  }
  if (png_len <= 0) {
    clip_set_error("png length must be > 0");
    return false;
  }
  if (png_len > CLIP_MAX_IMAGE_BYTES) {
    clip_set_error("image exceeds 10MB cap");
    return false;
  }
  if (label && !clip_utf8_valid(label, strlen(label))) {
    clip_set_error("label is not valid UTF-8");
    return false;
  }
  return true;
}

// Adds a new text clip: eviction, the entry, one save.
char *add_text_clip(const char *text, size_t kept_len, bool truncated,
                    const char *hash) {
  if (!ids_available() || !make_room())
    return nullptr;
  ClipEntry ent = new_entry(CLIP_KIND_TEXT, hash);
  EntryGuard guard{&ent};
  ent.truncated = truncated ? 1 : 0;
  ent.text = clip_strndup(text, kept_len);
  if (!ent.text)
    return result_or_oom(nullptr);
  ent.preview = clip_store_make_preview(text, kept_len);
  if (!ent.preview)
    return result_or_oom(nullptr);
  if (!clip_store_append(&g_store, &ent))
    return nullptr;
  if (!save_capture())
    return nullptr;
  return result_or_oom(dup_printf("{\"id\":%d,\"dedup\":0}",
                                  g_store.entries[g_store.entry_count - 1].id));
}

// Adds a new image clip: eviction, its file, the entry, one save.
char *add_image_clip(const unsigned char *png, int32_t png_len,
                     const char *label, const char *hash) {
  if (!ids_available() || !make_room())
    return nullptr;
  ClipEntry ent = new_entry(CLIP_KIND_IMAGE, hash);
  EntryGuard guard{&ent};
  if (label) {
    ent.label = clip_strndup(label, strlen(label));
    if (!ent.label)
      return result_or_oom(nullptr);
  }
  ent.preview = image_preview(png_len, label);
  if (!ent.preview)
    return result_or_oom(nullptr);
  char path[CLIP_PATH_MAX];
  clip_image_file_path(g_store.store_dir, ent.id, CLIP_IMAGE_PNG, path,
                       sizeof path);
  if (!clip_store_write_blob(path, png, static_cast<size_t>(png_len)))
    return nullptr;
  if (!clip_store_append(&g_store, &ent)) {
    unlink(path);
    return nullptr;
  }
  if (!save_capture())
    return nullptr;
  return result_or_oom(
      dup_printf("{\"id\":%d}", g_store.entries[g_store.entry_count - 1].id));
}

// Which earlier clip a capture counts as repeated: only the newest, by
// fingerprint (clip_push_text, clip_push_image), or any clip with the same
// bytes, which then moves to the top (the _top captures).
enum class Repeat { of_newest, of_any };

// True when the capture repeats a clip under the rule, with *answer its
// result (NULL after a failure); false when the content is new.
bool answer_repeat(const Content &content, const char *hash, Repeat repeat,
                   char **answer) {
  if (repeat == Repeat::of_newest)
    return repeats_newest(hash, answer);
  const int32_t k = find_same_content(content, hash);
  if (k < 0)
    return false;
  *answer = bring_to_top(k);
  return true;
}

char *capture_text(const char *text, Repeat repeat) {
  if (!begin_call())
    return nullptr;
  size_t kept_len;
  bool truncated;
  if (!accept_text(text, &kept_len, &truncated))
    return nullptr;
  char new_hash[CLIP_HASH_LEN + 1];
  clip_hash_text(text, kept_len, new_hash);
  char *answer;
  if (answer_repeat({CLIP_KIND_TEXT, text, kept_len}, new_hash, repeat,
                    &answer))
    return answer;
  return add_text_clip(text, kept_len, truncated, new_hash);
}

char *capture_image(const unsigned char *png, int32_t png_len,
                    const char *label, Repeat repeat) {
  if (!begin_call())
    return nullptr;
  if (!accept_image(png, png_len, label))
    return nullptr;
  char new_hash[CLIP_HASH_LEN + 1];
  clip_hash_bytes(png, static_cast<uint64_t>(png_len), new_hash);
  const Content content = {CLIP_KIND_IMAGE, reinterpret_cast<const char *>(png),
                           static_cast<size_t>(png_len)};
  char *answer;
  if (answer_repeat(content, new_hash, repeat, &answer))
    return answer;
  return add_image_clip(png, png_len, label, new_hash);
}

} // namespace

extern "C" {

CLIP_API char *clip_push_text(const char *text) {
  return capture_text(text, Repeat::of_newest);
}

CLIP_API char *clip_push_image(const unsigned char *png, int32_t png_len,
                               const char *label) {
  return capture_image(png, png_len, label, Repeat::of_newest);
}

CLIP_API char *clip_push_text_top(const char *text) {
  return capture_text(text, Repeat::of_any);
}

CLIP_API char *clip_push_image_top(const unsigned char *png, int32_t png_len,
                                   const char *label) {
  return capture_image(png, png_len, label, Repeat::of_any);
}

CLIP_API char *clip_list(int32_t skip, int32_t limit) {
  if (!begin_call())
    return nullptr;
  if (skip < 0)
    skip = 0;
  if (limit <= 0)
    limit = CLIP_DEFAULT_LIMIT;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  MutDocGuard doc_guard{doc};
  yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
  if (!arr)
    return result_or_oom(nullptr);
  yyjson_mut_doc_set_root(doc, arr);
  int32_t listed = 0;
  for (int32_t k = g_store.entry_count - 1 - skip; k >= 0 && listed < limit;
       --k, ++listed) {
    yyjson_mut_val *obj = clip_listed_object(doc, g_store.entries[k]);
    if (!obj || !yyjson_mut_arr_append(arr, obj))
      return result_or_oom(nullptr);
  }
  char *json = yyjson_mut_write(doc, 0, nullptr);
  if (!json)
    clip_set_error("failed to serialize list");
  return json;
}

CLIP_API char *clip_get(int32_t id) {
  if (!begin_call())
    return nullptr;
  const int32_t k = find_clip(id);
  if (k < 0)
    return nullptr;
  const ClipEntry &ent = g_store.entries[k];
  if (ent.kind != CLIP_KIND_TEXT)
    return result_or_oom(clip_image_object(g_store.store_dir, ent));
  const char *text = ent.text ? ent.text : "";
  return result_or_oom(clip_strndup(text, strlen(text)));
}

CLIP_API int clip_pin(int32_t id, int32_t pinned) {
  if (!begin_call())
    return 0;
  const int32_t k = find_clip(id);
  if (k < 0)
    return 0;
  ClipEntry &ent = g_store.entries[k];
  if (pinned && !ent.pinned &&
      clip_store_count_pinned(&g_store) >= CLIP_MAX_PINNED) {
    clip_set_error("pinned cap reached (%d)", CLIP_MAX_PINNED);
    return 0;
  }
  clip_files_changing();
  ent.pinned = pinned ? 1 : 0;
  return clip_files_save(&g_store);
}

CLIP_API int clip_delete(int32_t id) {
  if (!begin_call())
    return 0;
  const int32_t k = find_clip(id);
  if (k < 0)
    return 0;
  // An image's file goes after the save that no longer lists it.
  int32_t *pending = clip_files_reserve(1);
  if (!pending)
    return 0;
  if (g_store.entries[k].kind == CLIP_KIND_IMAGE) {
    pending[0] = id;
    clip_files_pending_commit(1);
  }
  clip_store_drop_at(&g_store, k);
  // Deleting is erasing: an image file that stays on disk fails the call,
  // although the index no longer lists the clip (the sweep removes the
  // file once it can).
  return clip_files_save(&g_store) && !clip_files_report_unremoved() ? 1 : 0;
}

// The fresh index is saved first, then the other files go: a process
// killed part-way leaves the old history whole or an index that lists
// nothing, and any image left behind has an id the next capture's sweep
// removes (as does running wipe again). When the fresh index cannot be
// saved, the user's erasure still happens: clips.json itself goes first
// (no index is a history of nothing), then the other files, and the call
// fails with the save's message. An index that cannot be removed either
// leaves everything as it was, in memory and on disk: emptied memory would
// hand out ids the index still lists, and their files would go.
CLIP_API int clip_wipe(void) {
  if (!begin_call())
    return 0;
  if (save_fresh_index())
    return clear_and_remove_files() ? 1 : 0;
  char save_error[CLIP_ERR_MAX];
  snprintf(save_error, sizeof save_error, "%s", clip_last_error());
  if (remove_index())
    clear_and_remove_files();
  clip_set_error("%s", save_error);
  return 0;
}

CLIP_API void clip_close(void) {
  clip_store_clear(&g_store);
  clip_files_reset();
  clip_saved_entries_forget();
  memset(&g_store, 0, sizeof g_store);
}

CLIP_API const char *clip_loaded_dir(void) {
  return g_store.initialized ? g_store.store_dir : nullptr;
}

CLIP_API int32_t clip_get_kind(int32_t id) {
  if (!begin_call())
    return -1;
  const int32_t k = find_clip(id);
  return k < 0 ? -1 : g_store.entries[k].kind;
}

CLIP_API int clip_get_label(int32_t id, char **label) {
  if (label)
    *label = nullptr;
  if (!begin_call() || !clip_arg_given(label, "label"))
    return 0;
  const int32_t k = find_clip(id);
  if (k < 0)
    return 0;
  const ClipEntry &ent = g_store.entries[k];
  if (ent.kind != CLIP_KIND_IMAGE || !ent.label)
    return 1;
  *label = result_or_oom(clip_strndup(ent.label, strlen(ent.label)));
  return *label ? 1 : 0;
}

CLIP_API int clip_get_image(int32_t id, unsigned char **bytes, size_t *len) {
  if (bytes)
    *bytes = nullptr;
  if (len)
    *len = 0;
  if (!begin_call() || !clip_arg_given(bytes, "bytes") ||
      !clip_arg_given(len, "len") || find_image(id) < 0)
    return 0;
  char path[CLIP_PATH_MAX];
  clip_image_file_path(g_store.store_dir, id, CLIP_IMAGE_PNG, path,
                       sizeof path);
  return clip_read_image_file(path, bytes, len);
}

CLIP_API int32_t clip_count(void) {
  return begin_call() ? g_store.entry_count : -1;
}

CLIP_API const ClipEntry *clip_entry_at(int32_t position) {
  if (!begin_loaded_read())
    return nullptr;
  if (position < 0 || position >= g_store.entry_count) {
    clip_set_error("no clip at position %d", position);
    return nullptr;
  }
  return &g_store.entries[g_store.entry_count - 1 - position];
}

CLIP_API int clip_image_path(int32_t id, char *out, size_t out_size) {
  if (out && out_size > 0)
    out[0] = '\0';
  if (!begin_loaded_read() || !clip_arg_given(out, "out") || find_image(id) < 0)
    return 0;
  if (!clip_image_file_path(g_store.store_dir, id, CLIP_IMAGE_PNG, out,
                            out_size)) {
    if (out_size > 0)
      out[0] = '\0';
    clip_set_error("the path of clip id %d does not fit in %zu bytes", id,
                   out_size);
    return 0;
  }
  return 1;
}

CLIP_API int clip_write_ahead(void) {
  if (!begin_call())
    return 0;
  // As make_room will evict when the next clip comes.
  const int32_t unpinned = clip_store_count_unpinned(&g_store);
  const int32_t evict =
      unpinned < CLIP_MAX_UNPINNED ? 0 : unpinned - (CLIP_MAX_UNPINNED - 1);
  return clip_saved_entries_write_ahead(&g_store, evict);
}

CLIP_API char *clip_search(const char *query, int32_t limit) {
  clip_clear_error();
  if (g_store.initialized && !reload_if_changed())
    return nullptr;
  return clip_search_impl(&g_store, query, limit);
}

} // extern "C"
