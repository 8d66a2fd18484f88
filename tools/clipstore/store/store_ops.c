/* SPDX-License-Identifier: MIT
 *
 * The operations on a store that the commands, the clipboard watchers and
 * the picker share: capturing bytes, the lines or JSON of list and search,
 * fetching a clip, and pinning, deleting or wiping. Each takes the store
 * directory's lock, loads the store (a watcher's kept store is brought up
 * to date instead), works and releases the lock before its caller writes
 * anything to standard output, so a slow reader of the output never holds
 * other processes up. */
#define _DEFAULT_SOURCE
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "clipstore.h"
#include "expiry.h"
#include "list_lines.h"
#include "messages.h"
#include "png_signature.h"
#include "store_dir.h"
#include "store_ops.h"

/* A heap copy of a library string (which is released), for use after the
 * lock is gone. */
static int take_library_string(char *s, char **out, size_t *len) {
  if (!s)
    return store_failure();
  *len = strlen(s);
  *out = malloc(*len + 1);
  if (*out)
    memcpy(*out, s, *len + 1);
  clip_free_string(s);
  return *out ? EXIT_OK : fail("out of memory");
}

/* The limit handed to the library: 0 means every clip. */
static int32_t library_limit(int32_t limit) {
  return limit > 0 ? limit : INT32_MAX;
}

/* ---- Capturing ---- */

static bool starts_with(const unsigned char *bytes, size_t len,
                        const void *prefix, size_t prefix_len) {
  return len >= prefix_len && memcmp(bytes, prefix, prefix_len) == 0;
}

static bool is_blank(const unsigned char *bytes, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (!strchr(" \t\n\r\v\f", bytes[i]) || bytes[i] == '\0')
      return false;
  return true;
}

/* Image formats other than PNG that are recognised by their signature even
 * when the bytes hold no NUL (a GIF header is plain ASCII). */
static bool is_other_image(const unsigned char *bytes, size_t len) {
  return starts_with(bytes, len, "\xff\xd8\xff", 3) ||
         starts_with(bytes, len, "GIF87a", 6) ||
         starts_with(bytes, len, "GIF89a", 6) ||
         (starts_with(bytes, len, "RIFF", 4) && len >= 12 &&
          memcmp(bytes + 8, "WEBP", 4) == 0);
}

CaptureKind classify_capture(const unsigned char *bytes, size_t len) {
  if (is_png(bytes, len))
    return CAPTURE_IMAGE;
  if (is_blank(bytes, len))
    return CAPTURE_NOTHING;
  if (is_other_image(bytes, len) || memchr(bytes, '\0', len)) {
    fail("input is binary data other than PNG, which is not stored");
    return CAPTURE_REFUSED;
  }
  return CAPTURE_TEXT;
}

/* The id of the clip that holds the bytes of a *_top capture, which leaves
 * that clip the newest: read from the loaded store rather than from the
 * capture's JSON answer. */
static int32_t newest_clip_id(void) {
  const ClipEntry *newest = clip_entry_at(0);
  return newest ? newest->id : 0;
}

/* Pushes a text, setting *id to the clip that holds it. */
static int push_text(const unsigned char *bytes, size_t len, int32_t *id) {
  /* The library cuts at 1 MiB, at a character boundary; one byte past the
   * cap tells it the text was longer. */
  const size_t kept =
      len < CLIP_MAX_TEXT_BYTES + 1 ? len : CLIP_MAX_TEXT_BYTES + 1;
  char *text = malloc(kept + 1);
  if (!text)
    return fail("out of memory");
  memcpy(text, bytes, kept);
  text[kept] = '\0';
  char *result = clip_push_text_top(text);
  free(text);
  if (!result)
    return store_failure();
  clip_free_string(result);
  *id = newest_clip_id();
  if (len > CLIP_MAX_TEXT_BYTES)
    warn("text longer than 1 MiB: only its first MiB was kept");
  return EXIT_OK;
}

/* Pushes an image, setting *id to the clip that holds it. */
static int push_image(const unsigned char *bytes, size_t len, const char *label,
                      int32_t *id) {
  /* Anything past the cap is refused by the library, with its message. */
  const size_t kept =
      len < CLIP_MAX_IMAGE_BYTES + 1 ? len : (size_t)CLIP_MAX_IMAGE_BYTES + 1;
  char *result = clip_push_image_top(bytes, (int32_t)kept, label);
  if (!result)
    return store_failure();
  clip_free_string(result);
  *id = newest_clip_id();
  return EXIT_OK;
}

int capture_classified(const char *dir, const unsigned char *bytes, size_t len,
                       const char *label, CaptureKind kind, int32_t *clip_id) {
  if (clip_id)
    *clip_id = 0;
  /* Blank and refused input touch no store. */
  if (kind == CAPTURE_NOTHING)
    return EXIT_OK;
  if (kind == CAPTURE_REFUSED)
    return EXIT_FAIL;
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  /* Expired clips go before the capture: a copy that repeats one of them
   * becomes a new clip, not one erased as soon as it is recorded. */
  const int expired = erase_due_clips_in_session();
  int32_t id = 0;
  const int status = kind == CAPTURE_IMAGE ? push_image(bytes, len, label, &id)
                                           : push_text(bytes, len, &id);
  if (status == EXIT_OK)
    note_next_due_clip();
  close_store(&s);
  if (clip_id && status == EXIT_OK)
    *clip_id = id;
  return status == EXIT_OK ? expired : status;
}

int capture_clip(const char *dir, const unsigned char *bytes, size_t len,
                 const char *label, int32_t *clip_id) {
  return capture_classified(dir, bytes, len, label,
                            classify_capture(bytes, len), clip_id);
}

/* ---- Listing and searching ---- */

/* The lines of a listing in a heap buffer: of the library's JSON array of
 * search, or (json NULL) of the loaded clips that list shows. */
static int lines_of(const char *json, int32_t skip, int32_t limit, char **out,
                    size_t *len) {
  FILE *f = open_memstream(out, len);
  if (!f)
    return fail("out of memory");
  int status = json ? write_clip_lines(json, strlen(json), f)
                    : write_listed_lines(skip, limit, f);
  if (fclose(f) != 0 && status == EXIT_OK)
    status = fail("out of memory");
  if (status != EXIT_OK) {
    free(*out);
    *out = NULL;
  }
  return status;
}

/* The lines or the JSON array of a listing, under the lock. */
static int read_listing(const char *query, int32_t skip, int32_t limit,
                        bool json, char **out, size_t *len) {
  if (!query && !json)
    return lines_of(NULL, skip, library_limit(limit), out, len);
  char *listed = query ? clip_search(query, library_limit(limit))
                       : clip_list(skip, library_limit(limit));
  if (!listed)
    return store_failure();
  if (json)
    return take_library_string(listed, out, len);
  const int status = lines_of(listed, 0, 0, out, len);
  clip_free_string(listed);
  return status;
}

/* The lines of list read through the store's read index, without loading
 * the store; false (nothing to free) when the read index cannot answer. */
static bool list_indexed(const StoreSession *s, int32_t skip, int32_t limit,
                         char **out, size_t *len) {
  const char *read_index = locked_store_read_index(s);
  ClipEntry *entries = NULL;
  int32_t count = 0;
  if (!read_index ||
      !clip_read_indexed_entries(locked_store_path(), read_index, skip,
                                 library_limit(limit), &entries, &count)) {
    clip_clear_error();
    return false;
  }
  FILE *f = open_memstream(out, len);
  for (int32_t k = 0; f && k < count; ++k)
    write_entry_line(&entries[k], f);
  for (int32_t k = 0; k < count; ++k)
    clip_store_free_entry(&entries[k]);
  clip_free_string((char *)entries);
  if (f && fclose(f) == 0)
    return true;
  free(*out);
  *out = NULL;
  *len = 0;
  return false;
}

int list_clips(const char *dir, const char *query, int32_t skip, int32_t limit,
               bool json, char **out, size_t *len) {
  *out = NULL;
  *len = 0;
  StoreSession s;
  if (lock_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  if (!query && !json && list_indexed(&s, skip, limit, out, len)) {
    close_store(&s);
    return EXIT_OK;
  }
  if (load_locked_store(&s) != EXIT_OK)
    return EXIT_FAIL;
  const int status = read_listing(query, skip, limit, json, out, len);
  close_store(&s);
  return status;
}

int list_clip_lines(const char *dir, int32_t skip, int32_t limit, char **lines,
                    size_t *len) {
  return list_clips(dir, NULL, skip, limit, false, lines, len);
}

/* ---- Fetching ---- */

/* The clip's content, under the lock. */
static int read_clip(int32_t id, ClipContent *out) {
  const int32_t kind = clip_get_kind(id);
  if (kind < 0)
    return store_failure();
  out->kind = kind;
  const int32_t at = clip_store_find_index(&g_store, id);
  if (at >= 0)
    memcpy(out->hash, g_store.entries[at].hash, sizeof out->hash);
  if (kind == CLIP_KIND_IMAGE)
    return clip_get_image(id, &out->bytes, &out->len) ? EXIT_OK
                                                      : store_failure();
  char *text = clip_get(id);
  if (!text)
    return store_failure();
  out->bytes = (unsigned char *)text;
  out->len = strlen(text);
  return EXIT_OK;
}

/* The clip's content read, then the same bytes captured again, under the
 * lock: a repeat, which moves the clip to the top. A move that cannot be
 * saved (a full disk) is reported and the content still handed back: the
 * user asked for the clip, and the history keeps its order. */
static int read_clip_to_top(int32_t id, ClipContent *out) {
  if (read_clip(id, out) != EXIT_OK)
    return EXIT_FAIL;
  int32_t pushed = 0;
  const int moved = out->kind == CLIP_KIND_IMAGE
                        ? push_image(out->bytes, out->len, NULL, &pushed)
                        : push_text(out->bytes, out->len, &pushed);
  if (moved != EXIT_OK)
    warn("clip %d is used all the same, where it stands in the history", id);
  return EXIT_OK;
}

/* A text clip read through the store's read index, without loading the
 * store; false (nothing to free) when the read index cannot answer. */
static bool read_indexed_clip(const StoreSession *s, int32_t id,
                              ClipContent *out) {
  const char *read_index = locked_store_read_index(s);
  char *text = NULL;
  if (!read_index || !clip_read_indexed_text(locked_store_path(), read_index,
                                             id, &text, out->hash)) {
    clip_clear_error();
    return false;
  }
  out->kind = CLIP_KIND_TEXT;
  out->bytes = (unsigned char *)text;
  out->len = strlen(text);
  return true;
}

static int fetch_under_lock(const char *dir, int32_t id, bool to_top,
                            ClipContent *out) {
  *out = (ClipContent){0};
  StoreSession s;
  if (lock_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  if (!to_top && read_indexed_clip(&s, id, out)) {
    close_store(&s);
    return EXIT_OK;
  }
  if (load_locked_store(&s) != EXIT_OK)
    return EXIT_FAIL;
  const int status = to_top ? read_clip_to_top(id, out) : read_clip(id, out);
  close_store(&s);
  if (status != EXIT_OK)
    free_clip_content(out);
  return status;
}

int fetch_clip(const char *dir, int32_t id, ClipContent *out) {
  return fetch_under_lock(dir, id, false, out);
}

int fetch_clip_to_top(const char *dir, int32_t id, ClipContent *out) {
  return fetch_under_lock(dir, id, true, out);
}

void free_clip_content(ClipContent *c) {
  clip_free_string((char *)c->bytes);
  *c = (ClipContent){0};
}

/* ---- Changing ---- */

/* Makes the change, under the lock. */
static int apply_change(ClipChange change, int32_t id) {
  int ok = 0;
  switch (change) {
  case CHANGE_PIN:
  case CHANGE_UNPIN:
    ok = clip_pin(id, change == CHANGE_PIN);
    break;
  case CHANGE_DELETE:
    ok = clip_delete(id);
    break;
  case CHANGE_WIPE:
    ok = clip_wipe();
    break;
  }
  return ok ? EXIT_OK : store_failure();
}

int change_clip(const char *dir, ClipChange change, int32_t id) {
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  const int status = apply_change(change, id);
  close_store(&s);
  return status;
}

/* ---- A watcher's copy ---- */

/* Takes the newest clip out of memory when it is the unpinned text clip
 * id, so that the capture after it saves both changes at once; its id is
 * then below's, the clip that became the newest (0: none). */
static bool take_out_newest(int32_t id, int32_t *below) {
  const int32_t count = clip_count();
  const ClipEntry *newest = count > 0 ? clip_entry_at(0) : NULL;
  if (!newest || newest->id != id || newest->pinned ||
      newest->kind != CLIP_KIND_TEXT)
    return false;
  *below = count > 1 ? clip_entry_at(1)->id : 0;
  return clip_store_remove_at(&g_store, g_store.entry_count - 1) == 1;
}

/* The capture of capture_copy, under the lock. */
static int push_copy(const unsigned char *bytes, size_t len, CaptureKind kind,
                     int32_t replaces, int32_t *id, char fingerprint[17]) {
  int32_t below = 0;
  const bool taken_out = replaces > 0 && take_out_newest(replaces, &below);
  const int status = kind == CAPTURE_IMAGE ? push_image(bytes, len, NULL, id)
                                           : push_text(bytes, len, id);
  if (status != EXIT_OK)
    return status; /* the failed call drops the store from memory */
  /* A repeat of the clip that became the newest saves nothing of its own,
   * so the clip taken out is saved gone here. */
  if (taken_out && *id == below && !clip_store_save(&g_store))
    return store_failure();
  const int32_t at = clip_store_find_index(&g_store, *id);
  if (at >= 0)
    memcpy(fingerprint, g_store.entries[at].hash, 17);
  return EXIT_OK;
}

int capture_copy(const char *dir, const unsigned char *bytes, size_t len,
                 int32_t replaces, int32_t *clip_id, char fingerprint[17]) {
  *clip_id = 0;
  fingerprint[0] = '\0';
  const CaptureKind kind = classify_capture(bytes, len);
  if (kind == CAPTURE_NOTHING)
    return EXIT_OK;
  if (kind == CAPTURE_REFUSED)
    return EXIT_FAIL;
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  const int expired = erase_due_clips_in_session(); /* as capture_classified */
  int32_t id = 0;
  const int status = push_copy(bytes, len, kind, replaces, &id, fingerprint);
  if (status == EXIT_OK) {
    note_next_due_clip();
    write_next_index_ahead();
  }
  close_store(&s);
  if (status == EXIT_OK)
    *clip_id = id;
  else
    fingerprint[0] = '\0';
  return status == EXIT_OK ? expired : status;
}
