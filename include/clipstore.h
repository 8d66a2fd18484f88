/* SPDX-License-Identifier: MIT
 * clipstore: a clipboard-history store.
 *
 * The whole state lives in one directory: the index "clips.json" and one
 * "img_<id>.png" per image clip. Every call runs on the caller's thread;
 * the library takes no locks, so the host must not run two calls at once.
 *
 * Results: int functions return 1 on success and 0 on failure; string
 * functions return a new heap string that the host releases with
 * clip_free_string, or NULL on failure. After a failure, clip_last_error()
 * holds one message (per thread).
 *
 * NULL: a pointer argument may be NULL only where its function says so,
 * and then means what it says there (a NULL label is no label). Anywhere
 * else a NULL argument is refused like any other bad input, never followed:
 * the function fails as documented (0, -1 or NULL) with the message
 * "<argument> is NULL" unless it names another, and a function that
 * returns nothing does nothing.
 *
 * Other processes: every operation on the store (the captures, clip_list,
 * clip_get, clip_get_kind, clip_get_label, clip_get_image, clip_count,
 * clip_pin, clip_delete, clip_wipe, clip_search) first checks
 * that clips.json is still the file this process last loaded or saved
 * (device, inode, size, modification and change time). When another process has
 * saved the store, or the index is gone, the store is loaded again as clip_init
 * would (the directory made again if needed); changes an earlier failed call
 * left unsaved in memory are then dropped, since the disk wins. If that load
 * fails, the call fails with its message and the store is uninitialised.
 *
 * Lock protocol: the library takes no lock itself. Every process using one
 * store directory (the clipstore command among them) serialises whole calls,
 * clip_init included, with flock(2) on the directory itself: open(dir,
 * O_RDONLY | O_DIRECTORY), flock(fd, LOCK_EX), waiting as long as it takes,
 * from before the call until it returns; the lock need not be held while
 * the host writes out a result. Read-only calls take the same exclusive
 * lock, since the check above may reload and write.
 *
 * Files: an image file is removed only after a save that no longer lists
 * it; until then its removal is pending in the library, and a marker
 * "img_<id>.png.gone" records the intent across a crash. The first capture
 * after each load removes image files and temporaries that no index can
 * list (ids from next_id up, and temporaries of unlisted ids) and finishes
 * marked removals. Read-only calls never remove an image file.
 */
#ifndef CLIPSTORE_H
#define CLIPSTORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(CLIPSTORE_BUILDING) && defined(__GNUC__)
#define CLIP_API __attribute__((visibility("default")))
#else
#define CLIP_API
#endif

#if defined(__GNUC__)
#define CLIP_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define CLIP_PRINTF_LIKE(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define CLIP_MAX_UNPINNED 500
#define CLIP_MAX_PINNED 200
#define CLIP_MAX_TEXT_BYTES 1048576
#define CLIP_MAX_IMAGE_BYTES 10485760
#define CLIP_PREVIEW_MAX 120
#define CLIP_DEFAULT_LIMIT 50
#define CLIP_ERR_MAX 512
#define CLIP_DIR_MAX 4096

#define CLIP_KIND_TEXT 0
#define CLIP_KIND_IMAGE 1

/* One clip. The entry owns preview, text and label. The strings of loaded
 * entries lie in the one block the index was read into, shared by them:
 * release such a string with clip_free_string (or all three of an entry
 * with clip_store_free_entry), never with free() itself. A host may put a
 * heap string of its own (malloc) in its place; those are freed the same
 * way. */
typedef struct ClipEntry {
  int32_t id;        /* identifier, from next_id at capture */
  int64_t ts;        /* capture time, seconds since the epoch */
  int32_t kind;      /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
  char *preview;     /* short display text */
  int32_t pinned;    /* 1 when pinned */
  char hash[17];     /* fingerprint: 16 lowercase hex digits, or "" */
  int32_t truncated; /* 1 when the text was cut to CLIP_MAX_TEXT_BYTES */
  char *text;        /* text of a text clip; NULL for images */
  char *label;       /* label of an image clip, or NULL */
} ClipEntry;

/* The store: entries oldest first, owned by the record. */
typedef struct ClipStoreState {
  char store_dir[CLIP_DIR_MAX]; /* directory path, at most 4095 bytes */
  int32_t next_id;              /* id the next clip receives, >= 1 */
  ClipEntry *entries;           /* heap array, oldest at position 0 */
  int32_t entry_count;          /* entries in use */
  int32_t entry_capacity;       /* slots allocated */
  int32_t initialized;          /* 1 after a successful clip_init */
} ClipStoreState;

/* The process-wide store used by the operations below. */
CLIP_API extern ClipStoreState g_store;

/* ---- Frame and initialisation ---- */

/* Opens (creating if needed) the store directory and loads its index.
 * Returns 1, or 0 with a message. */
CLIP_API int clip_init(const char *store_dir);
/* The calling thread's last message, "" when none. Owned by the library;
 * valid until the thread's next call. */
CLIP_API const char *clip_last_error(void);
/* Releases a string returned by the library, or one string of an entry
 * (see ClipEntry); NULL allowed (does nothing). */
CLIP_API void clip_free_string(char *s);
/* Releases the store: its entries and everything the library keeps for the
 * directory, which stays as it is on disk (changes that a failed save left
 * in memory only are dropped, as at exit). The store is then uninitialised
 * (operations fail with "not initialized") until clip_init opens a
 * directory again. Nothing to release does nothing; the error text is
 * left as it is. */
CLIP_API void clip_close(void);
/* The directory of the open store, as clip_init was given it, or NULL when
 * no store is open. Owned by the library; valid until the next clip_init
 * or clip_close. */
CLIP_API const char *clip_loaded_dir(void);
/* Formats a printf-style message into the calling thread's error text
 * (cut to 511 bytes); a NULL fmt empties it. */
CLIP_API void clip_set_error(const char *fmt, ...) CLIP_PRINTF_LIKE(1, 2);
/* Empties the calling thread's error text. */
CLIP_API void clip_clear_error(void);

/* ---- Capturing ---- */

/* Captures a NUL-terminated UTF-8 text. Returns {"id":N,"dedup":0|1}
 * (host frees), or NULL. */
CLIP_API char *clip_push_text(const char *text);
/* Captures png_len bytes of image data with an optional label (NULL
 * allowed: no label). Returns {"id":N} or {"id":N,"dedup":1} (host frees), or
 * NULL. */
CLIP_API char *clip_push_image(const unsigned char *png, int32_t png_len,
                               const char *label);
/* As clip_push_text (same checks, limits and messages), except for a
 * repeat: a text equal byte for byte to any text clip in the history is
 * not added again. That clip (the newest such one) moves to the newest
 * position with the current time, keeping its id, pin and preview, in one
 * save; a failed save leaves the move in memory. A repeat of the newest
 * clip changes nothing, its time included, and saves nothing. Returns
 * {"id":N,"dedup":1} with the repeated clip's id, {"id":N,"dedup":0} for a
 * new clip, or NULL. */
CLIP_API char *clip_push_text_top(const char *text);
/* As clip_push_image, with the same move to the top for an image clip
 * whose file, a regular file, holds exactly these bytes; a clip whose file
 * is missing or differs is no repeat. The moved clip keeps its label and
 * preview (the new label is dropped). Returns {"id":N,"dedup":1} for a
 * repeat, {"id":N} for a new clip, or NULL. */
CLIP_API char *clip_push_image_top(const unsigned char *png, int32_t png_len,
                                   const char *label);

/* ---- Listing and fetching ---- */

/* A JSON array of up to limit clips, newest first, after skipping skip
 * (limit <= 0 means 50). Host frees; NULL on failure. */
CLIP_API char *clip_list(int32_t skip, int32_t limit);
/* A text clip's text, or an image clip's {"image_path":...,"label":...}.
 * Host frees; NULL on failure. */
CLIP_API char *clip_get(int32_t id);

/* The kind of a clip: CLIP_KIND_TEXT or CLIP_KIND_IMAGE, or -1 with
 * "clip id <id> not found" (or another failure's message). */
CLIP_API int32_t clip_get_kind(int32_t id);
/* The label of a clip into *label: a new string (host frees) or NULL when
 * the clip has none (a text clip never has one). 1, or 0 with a message
 * (*label then NULL). */
CLIP_API int clip_get_label(int32_t id, char **label);
/* The bytes of an image clip's file into *bytes (host frees with
 * clip_free_string; one NUL byte follows them) and their number into *len.
 * The file is read only when it is a regular file, never through a
 * symbolic link, and opened without blocking. 1, or 0 with a message
 * (*bytes then NULL): "clip id <id> not found", "clip id <id> is not an
 * image", "cannot read <path>: not a regular file", "cannot read <path>: it
 * is a symbolic link", "cannot read <path>: <reason>", "cannot read <path>:
 * the file is shorter than it was", "out of memory". */
CLIP_API int clip_get_image(int32_t id, unsigned char **bytes, size_t *len);

/* ---- Walking the loaded clips ---- */

/* The number of clips in the store, or -1 with a message. */
CLIP_API int32_t clip_count(void);
/* The clip at a position, 0 the newest and clip_count() - 1 the oldest, for
 * reading only: owned by the library and valid until the next call other
 * than clip_entry_at, clip_image_path, clip_last_error or clip_loaded_dir.
 * These two make no change check of their own (clip_count makes it), so a
 * host that holds the store's lock walks one load from clip_count to its
 * last entry. NULL with "not initialized" or "no clip at position
 * <position>". */
CLIP_API const ClipEntry *clip_entry_at(int32_t position);
/* Writes the path of a loaded image clip's file ("<dir>/img_<id>.png") into
 * out, out_size bytes with its NUL, without a change check (see
 * clip_entry_at). 1, or 0 with a message (out then ""): "not initialized",
 * "clip id <id> not found", "clip id <id> is not an image", "the path of
 * clip id <id> does not fit in <out_size> bytes". */
CLIP_API int clip_image_path(int32_t id, char *out, size_t out_size);

/* ---- Pinning, deleting, wiping ---- */

/* Pins (nonzero) or unpins (0) a clip, at most 200 pinned. 1 or 0. */
CLIP_API int clip_pin(int32_t id, int32_t pinned);
/* Deletes a clip; an image's file goes once the index no longer listing it
 * is saved (at the next successful save if this one fails). 1, or 0: when
 * the save fails (its message), or when the saved index no longer lists
 * the clip but its image file cannot be removed, with "failed to remove
 * img_<id>.png: <reason>" (a later capture removes the file once it can). */
CLIP_API int clip_delete(int32_t id);
/* Saves a fresh empty history (next id 1) over clips.json, then removes the
 * store's other files (images with their temporaries and markers, set-aside
 * and temporary indexes). 1, or 0: when a file cannot be removed, every
 * other one still is and the message is "failed to remove <name>: <reason>"
 * for the first; when the fresh save fails, the history is erased all the
 * same (clips.json is removed, then the other files), memory is empty with
 * next id 1, and the message is the save's; when clips.json cannot be
 * removed either, nothing changes, in memory or on disk, and the message is
 * the save's. */
CLIP_API int clip_wipe(void);

/* ---- Search ---- */

/* Text clips containing query (ASCII case ignored), best first, as a JSON
 * array of at most limit (<= 0 means 50). Host frees; NULL on failure. */
CLIP_API char *clip_search(const char *query, int32_t limit);
/* The same on a given store record; does not clear the error text. A NULL
 * or uninitialised rec fails with "not initialized". */
CLIP_API char *clip_search_impl(const ClipStoreState *rec, const char *query,
                                int32_t limit);

/* ---- Store internals, exported for hosts that manage a record ---- */

/* Checks or creates rec->store_dir (mode 0700). 1 or 0 with a message. */
CLIP_API int clip_store_ensure_dir(const ClipStoreState *rec);
/* Releases an entry's strings (see ClipEntry) and sets them to NULL. */
CLIP_API void clip_store_free_entry(ClipEntry *ent);
/* Frees every entry and the array; next_id becomes 1. No file touched. */
CLIP_API void clip_store_clear(ClipStoreState *rec);
/* Appends ent as the newest entry; its strings move into the store.
 * 1, or 0 with "out of memory" (ent keeps its strings). */
CLIP_API int clip_store_append(ClipStoreState *rec, ClipEntry *ent);
/* First position (oldest first) holding id, or -1. */
CLIP_API int32_t clip_store_find_index(const ClipStoreState *rec, int32_t id);
/* Removes position k, and an image's file at once. 1, or 0 when out of
 * range. For hosts managing their own record: the library's own
 * operations do not use it, since they keep a file until the save that
 * drops it. */
CLIP_API int clip_store_remove_at(ClipStoreState *rec, int32_t k);
/* Removes the oldest unpinned entry with clip_store_remove_at (its image
 * file at once). 1, or 0 when there is none. Not used by the library's
 * own captures either. */
CLIP_API int clip_store_evict_oldest_unpinned(ClipStoreState *rec);
/* Number of pinned entries. */
CLIP_API int32_t clip_store_count_pinned(const ClipStoreState *rec);
/* Number of unpinned entries. */
CLIP_API int32_t clip_store_count_unpinned(const ClipStoreState *rec);
/* A new preview of byte_count bytes of text (caller frees), or NULL. */
CLIP_API char *clip_store_make_preview(const char *text, size_t byte_count);
/* Writes "<dir_path>/img_<id>.png" into out (cut to out_size, nothing
 * written when it is 0); returns out. */
CLIP_API char *clip_store_image_path(const char *dir_path, int32_t id,
                                     char *out, size_t out_size);
/* Writes bytes to path through "<path>.tmp" and a rename. bytes may be NULL
 * when byte_count is 0. 1 or 0; a failure's message ends with the system's
 * reason. */
CLIP_API int clip_store_write_blob(const char *path, const void *bytes,
                                   size_t byte_count);
/* Removes an image file, ignoring failure. 1 (0 only for a NULL dir_path). */
CLIP_API int clip_store_unlink_blob(const char *dir_path, int32_t id);
/* Writes the whole store to clips.json atomically. 1 or 0; a failed write
 * says why, for example "failed to write clips.json.tmp: No space left on
 * device". */
CLIP_API int clip_store_save(const ClipStoreState *rec);
/* Loads clips.json into an emptied record. An index that is read but does
 * not parse or is not acceptable is set aside and a fresh one started (ids
 * above every image file's); a read that fails or ends early fails with
 * "failed to read clips.json: ..." and leaves the file in place. 1/0. */
CLIP_API int clip_store_load(ClipStoreState *rec);

/* ---- Saving for long-lived hosts and fast readers ---- */

/* For a host that saves one store again and again (a clipboard watcher):
 * nonzero keeps each clip's bytes as the last save wrote them, so that the
 * next save serialises only new or changed clips and writes the index in
 * one gathered write, holding about one more index in memory; 0 drops them
 * and saves as before. The file is the same either way. A kept clip is
 * recognised by its id, time, kind, pin, truncation, fingerprint and the
 * addresses of its strings: while keeping, a host that changes a clip
 * through the record replaces its strings (or changes one of those
 * fields) rather than editing them in place. clip_init and clip_close drop
 * what is kept. */
CLIP_API void clip_keep_saved_entries(int keep);
/* For a host that keeps saved entries and has just saved (a watcher
 * between copies): writes the start of the next index ahead into
 * clips.json.tmp, as it will be when the next change adds one clip at the
 * top (evicting as a capture does), and has the system start writing it
 * out. The next save then writes only what differs from that start (the
 * new clip and the closing) before it renames the file into place, so the
 * bytes of clips.json are the same as without it. A file written ahead is
 * used only while clips.json.tmp is still that file, unchanged: another
 * process's save replaces it, and the next save here then writes all of
 * its index. Call it under the same exclusion as a save. 1, also when no
 * entries are kept (nothing is written), or 0 with a message; clips.json
 * is untouched either way. clip_keep_saved_entries(0) removes the file
 * written ahead; a host that ends without doing so leaves it as a stale
 * temporary, which the next save replaces. */
CLIP_API int clip_write_ahead(void);
/* After every later successful save of a record whose store_dir is
 * store_dir (as clip_init was given it), writes a read index to path
 * (through "<path>.tmp", which then swaps names with path and so holds
 * the read index before it, written over at the next save; mode 0600):
 * the identity of the clips.json just saved (device, inode, size,
 * modification and change time) and for each clip its id, kind, pin,
 * time, fingerprint and where its text, preview and label lie in
 * clips.json, with the fingerprints of the preview and label and a text's
 * lines and length in bytes (as ClipTextStart gives them); no text,
 * preview or label. When it cannot be written, path is removed. The path
 * should lie outside the store directory, in a directory only the user
 * can write. NULL for either turns it off. 1, or 0 with "read index path
 * too long" (then off). */
CLIP_API int clip_set_read_index(const char *store_dir, const char *path);
/* Reads the text of clip id of the store in store_dir through the read
 * index at read_index, without loading the store, and without taking the
 * lock (the host holds it as for any call). 1 with *text (host frees) and
 * the fingerprint into hash (17 bytes; NULL allowed) when the read index is
 * the user's own (mode 0600), names the clips.json now in store_dir, lists
 * the clip as a text, and the bytes it points at are a JSON string, read
 * as clip_init would read them, whose text has the listed fingerprint. A
 * long text (64 KiB and more) is listed with a check the save took of its
 * bytes in clips.json and its fingerprint as it wrote them: when the bytes
 * and the listed fingerprint have that check, they are the save's own and
 * are decoded as it wrote them, without recomputing the fingerprint; when
 * they do not, the read fails. Otherwise 0 with a message saying which did
 * not hold; the host then loads the store and reads as usual. Damage in
 * clips.json outside that text goes unnoticed here; the next load finds
 * it. */
CLIP_API int clip_read_indexed_text(const char *store_dir,
                                    const char *read_index, int32_t id,
                                    char **text, char *hash);
/* The clips that clip_list(skip, limit) lists (newest first, after
 * skipping skip, at most limit; none when limit <= 0), read through the
 * read index as clip_read_indexed_text reads a text: a new array of
 * *count entries into *entries with id, time, kind, pin, truncation,
 * fingerprint, preview and an image's label, text NULL (release each with
 * clip_store_free_entry, then the array with clip_free_string). Each
 * preview and label is checked against the fingerprint the read index
 * gives it. 1, or 0 with a message (nothing to release). */
CLIP_API int clip_read_indexed_entries(const char *store_dir,
                                       const char *read_index, int32_t skip,
                                       int32_t limit, ClipEntry **entries,
                                       int32_t *count);

/* What clip_read_indexed_starts tells of a clip beside its entry. */
typedef struct ClipTextStart {
  int64_t lines; /* a text's lines up to its last one that is not blank: the
                  * line breaks ('\n') before its last byte that is not
                  * white space (' ', '\t' to '\r'), plus one; 0 when it
                  * is all white space (as the read index records it) */
  int64_t bytes; /* a text's length in bytes (as the read index records it) */
  int32_t whole; /* 1 when the entry's text is the whole text (always for an
                  * image, whose text is NULL) */
} ClipTextStart;

/* Every clip, newest first, read through the read index as
 * clip_read_indexed_entries reads them, with the start of each text for a
 * host that shows a few characters of each (a picker) without reading the
 * texts whole: a new array of *count entries into *entries (release as
 * clip_read_indexed_entries' entries) and one of as many ClipTextStart into
 * *starts (release with clip_free_string). A text clip's entry holds in
 * text either its whole text, read as clip_read_indexed_text reads it
 * (whole set), or its first bytes, at least head_bytes (and at least
 * CLIP_PREVIEW_MAX) of them and cut at a character, parsed as clip_init
 * would parse them, which give the clip's preview (checked against the
 * preview's fingerprint). Of each text only the bytes of that start are
 * read. lines and bytes are the ones the read index records, counted when
 * the text was saved: they are the one fact taken on the read index's word,
 * which is a file of the user's own (mode 0600, no link) naming clips.json
 * by its identity; a read index that lied could show a wrong count, never a
 * wrong text. Counts that no text of the recorded span could have (a
 * length of 0 for a span that is not empty, as a read index without them
 * has), and counts that differ from a text read whole, refuse the read
 * index. 1, or 0 with a message (nothing to release). */
CLIP_API int clip_read_indexed_starts(const char *store_dir,
                                      const char *read_index,
                                      int32_t head_bytes, ClipEntry **entries,
                                      ClipTextStart **starts, int32_t *count);

/* ---- Fingerprint ---- */

/* FNV-1a 64 of the bytes as 16 lowercase hex digits into out[17]; NULL
 * bytes allowed (hash as empty input). */
CLIP_API void clip_hash_bytes(const void *bytes, uint64_t byte_count,
                              char *out);
/* The same for text; NULL text allowed (hashes as empty input). */
CLIP_API void clip_hash_text(const char *text, uint64_t byte_count, char *out);

#ifdef __cplusplus
}
#endif

#endif /* CLIPSTORE_H */
