// The library interface: the process-wide store, the per-thread error text,
// and the exported operations (capture, list, get, pin, delete, wipe).
#include "clip.h"

#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "clip_hash.h"
#include "clip_search.h"
#include "clip_store.h"

extern "C" {
CLIP_API ClipStoreState g_store;
}

namespace {

thread_local char g_err[CLIP_ERR_MAX];

// Frees an entry's strings when the scope ends (append empties them).
struct EntryGuard {
  ClipEntry *entry;
  ~EntryGuard() {
    clip_store_free_entry(entry);
  }
};

// Clears the error text and checks that the store is initialised.
bool begin_call() {
  clip_clear_error();
  if (!g_store.initialized) {
    clip_set_error("not initialized");
    return false;
  }
  return true;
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

// The files of evicted image clips, removed when the scope ends, that is
// after the capture's save: a process that dies in between must not leave
// an index listing an image whose file is gone.
struct EvictedImages {
  int32_t *ids = nullptr;
  int32_t count = 0;
  ~EvictedImages() {
    for (int32_t i = 0; i < count; ++i)
      clip_store_unlink_blob(g_store.store_dir, ids[i]);
    free(ids);
  }
};

// Evicts the oldest unpinned entries until fewer than the cap remain.
bool make_room(EvictedImages *evicted) {
  const int32_t unpinned = clip_store_count_unpinned(&g_store);
  if (unpinned < CLIP_MAX_UNPINNED)
    return true;
  const int32_t excess = unpinned - (CLIP_MAX_UNPINNED - 1);
  evicted->ids = static_cast<int32_t *>(
      malloc(static_cast<size_t>(excess) * sizeof(int32_t)));
  if (!evicted->ids) {
    clip_set_error("out of memory");
    return false;
  }
  if (clip_store_evict_unpinned(&g_store, excess, evicted->ids,
                                &evicted->count) < excess) {
    clip_set_error("cannot evict: no unpinned clips");
    return false;
  }
  return true;
}

// The repeat check, the id check and eviction, shared by both captures.
// True when the capture goes on; otherwise *answer is the repeat's result,
// or NULL after a failure.
bool admit_capture(const char *new_hash, char **answer,
                   EvictedImages *evicted) {
  bool is_repeat;
  *answer = repeat_result(new_hash, &is_repeat);
  if (is_repeat)
    return false;
  return ids_available() && make_room(evicted);
}

// The position of the clip with this id, or -1 with "clip id %d not found".
int32_t find_clip(int32_t id) {
  const int32_t k = clip_store_find_index(&g_store, id);
  if (k < 0)
    clip_set_error("clip id %d not found", id);
  return k;
}

// Starts a new entry with the next id and the current time.
ClipEntry new_entry(int32_t kind, const char *hash) {
  ClipEntry ent;
  memset(&ent, 0, sizeof ent);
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

// A JSON string for clip_get's image object, escaped as the index is but
// with every other byte copied as it is, so it never fails on content; with
// out NULL only measures. Returns the bytes written (or needed).
size_t put_json_string(char *out, const char *s) {
  size_t n = 0;
  auto put = [&](const char *bytes, size_t len) {
    if (out)
      memcpy(out + n, bytes, len);
    n += len;
  };
  put("\"", 1);
  for (const char *p = s; *p; ++p) {
    size_t len;
    const char *escape = clip_json_escape(static_cast<unsigned char>(*p), &len);
    if (escape)
      put(escape, len);
    else
      put(p, 1);
  }
  put("\"", 1);
  return n;
}

// Writes the image object of clip_get into out (NULL measures).
size_t put_image_object(char *out, const char *path, const char *label) {
  static const char kPathKey[] = "{\"image_path\":";
  static const char kLabelKey[] = ",\"label\":";
  size_t n = 0;
  auto put_raw = [&](const char *s, size_t len) {
    if (out)
      memcpy(out + n, s, len);
    n += len;
  };
  put_raw(kPathKey, sizeof kPathKey - 1);
  n += put_json_string(out ? out + n : nullptr, path);
  if (label) {
    put_raw(kLabelKey, sizeof kLabelKey - 1);
    n += put_json_string(out ? out + n : nullptr, label);
  }
  put_raw("}", 1);
  return n;
}

char *image_object(const ClipEntry &ent) {
  char path[CLIP_PATH_MAX];
  clip_store_image_path(g_store.store_dir, ent.id, path, sizeof path);
  const size_t len = put_image_object(nullptr, path, ent.label);
  char *out = static_cast<char *>(malloc(len + 1));
  if (!out)
    return nullptr;
  put_image_object(out, path, ent.label);
  out[len] = '\0';
  return out;
}

bool is_store_file_name(const char *name) {
  if (strcmp(name, "clips.json") == 0 || strcmp(name, "clips.json.tmp") == 0)
    return true;
  if (strncmp(name, "clips.json.corrupt.", 19) == 0)
    return true;
  const char *rest;
  if (clip_image_name_id(name, &rest) < 0)
    return false;
  return strcmp(rest, ".png") == 0 || strcmp(rest, ".png.tmp") == 0;
}

// Removes the files the store creates; everything else stays.
bool remove_store_files() {
  DIR *dir = opendir(g_store.store_dir);
  if (!dir) {
    clip_set_error("opendir failed: %s", strerror(errno));
    return false;
  }
  while (struct dirent *e = readdir(dir)) {
    if (!is_store_file_name(e->d_name))
      continue;
    char path[4608];
    snprintf(path, sizeof path, "%s/%s", g_store.store_dir, e->d_name);
    unlink(path);
  }
  closedir(dir);
  return true;
}

} // namespace

yyjson_mut_val *clip_listed_object(yyjson_mut_doc *doc, const ClipEntry &ent) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  const bool ok =
      obj && yyjson_mut_obj_add_int(doc, obj, "id", ent.id) &&
      yyjson_mut_obj_add_int(doc, obj, "ts", ent.ts) &&
      yyjson_mut_obj_add_str(doc, obj, "kind",
                             ent.kind == CLIP_KIND_IMAGE ? "image" : "text") &&
      yyjson_mut_obj_add_str(doc, obj, "preview",
                             ent.preview ? ent.preview : "") &&
      yyjson_mut_obj_add_bool(doc, obj, "pinned", ent.pinned != 0);
  return ok ? obj : nullptr;
}

char *dup_printf(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int len = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (len < 0)
    return nullptr;
  char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (!out)
    return nullptr;
  va_start(args, fmt);
  vsnprintf(out, static_cast<size_t>(len) + 1, fmt, args);
  va_end(args);
  return out;
}

extern "C" {

CLIP_API void clip_set_error(const char *fmt, ...) {
  char message[CLIP_ERR_MAX];
  va_list args;
  va_start(args, fmt);
  const int len = vsnprintf(message, sizeof message, fmt, args);
  va_end(args);
  if (len < 0)
    message[0] = '\0';
  memcpy(g_err, message, sizeof message);
}

CLIP_API void clip_clear_error(void) {
  g_err[0] = '\0';
}

CLIP_API const char *clip_last_error(void) {
  return g_err[0] ? g_err : "";
}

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
  clip_store_clear(&g_store);
  memset(&g_store, 0, sizeof g_store);
  memcpy(g_store.store_dir, store_dir, dir_len);
  g_store.next_id = 1;
  if (!clip_store_ensure_dir(&g_store) || !clip_store_load(&g_store))
    return 0;
  g_store.initialized = 1;
  return 1;
}

CLIP_API char *clip_push_text(const char *text) {
  if (!begin_call())
    return nullptr;
  if (!text) {
    clip_set_error("text is NULL");
    return nullptr;
  }
  const size_t text_len = strlen(text);
  const bool truncated = text_len > CLIP_MAX_TEXT_BYTES;
  const size_t kept_len = clip_utf8_cut(text, text_len, CLIP_MAX_TEXT_BYTES);
  if (!clip_utf8_valid(text, kept_len)) {
    clip_set_error("text is not valid UTF-8");
    return nullptr;
  }
  char new_hash[CLIP_HASH_LEN + 1];
  clip_hash_text(text, kept_len, new_hash);
  char *answer;
  EvictedImages evicted;
  if (!admit_capture(new_hash, &answer, &evicted))
    return answer;

  ClipEntry ent = new_entry(CLIP_KIND_TEXT, new_hash);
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
  if (!clip_store_save(&g_store))
    return nullptr;
  return result_or_oom(dup_printf("{\"id\":%d,\"dedup\":0}",
                                  g_store.entries[g_store.entry_count - 1].id));
}

CLIP_API char *clip_push_image(const unsigned char *png, int32_t png_len,
                               const char *label) {
  if (!begin_call())
    return nullptr;
  if (!png) {
    clip_set_error("png is NULL");
    return nullptr;
  }
  if (png_len <= 0) {
    clip_set_error("png length must be > 0");
    return nullptr;
  }
  if (png_len > CLIP_MAX_IMAGE_BYTES) {
    clip_set_error("image exceeds 10MB cap");
    return nullptr;
  }
  if (label && !clip_utf8_valid(label, strlen(label))) {
    clip_set_error("label is not valid UTF-8");
    return nullptr;
  }
  char new_hash[CLIP_HASH_LEN + 1];
  clip_hash_bytes(png, static_cast<uint64_t>(png_len), new_hash);
  char *answer;
  EvictedImages evicted;
  if (!admit_capture(new_hash, &answer, &evicted))
    return answer;

  ClipEntry ent = new_entry(CLIP_KIND_IMAGE, new_hash);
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
  clip_store_image_path(g_store.store_dir, ent.id, path, sizeof path);
  if (!clip_store_write_blob(path, png, static_cast<size_t>(png_len)))
    return nullptr;
  if (!clip_store_append(&g_store, &ent)) {
    unlink(path);
    return nullptr;
  }
  if (!clip_store_save(&g_store))
    return nullptr;
  return result_or_oom(
      dup_printf("{\"id\":%d}", g_store.entries[g_store.entry_count - 1].id));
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
    return result_or_oom(image_object(ent));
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
  ent.pinned = pinned ? 1 : 0;
  return clip_store_save(&g_store);
}

CLIP_API int clip_delete(int32_t id) {
  if (!begin_call())
    return 0;
  const int32_t k = find_clip(id);
  if (k < 0)
    return 0;
  // An image's file goes after the save, so that a process dying in
  // between never leaves the index listing an image without its file.
  const bool image = g_store.entries[k].kind == CLIP_KIND_IMAGE;
  clip_store_drop_at(&g_store, k);
  const int saved = clip_store_save(&g_store);
  if (image)
    clip_store_unlink_blob(g_store.store_dir, id);
  return saved;
}

CLIP_API int clip_wipe(void) {
  if (!begin_call())
    return 0;
  if (!remove_store_files())
    return 0;
  clip_store_clear(&g_store);
  g_store.next_id = 1;
  return clip_store_save(&g_store);
}

CLIP_API char *clip_search(const char *query, int32_t limit) {
  clip_clear_error();
  return clip_search_impl(&g_store, query, limit);
}

} // extern "C"
