/* SPDX-License-Identifier: MIT
 *
 * The store directory: where it is, creating it, and the lock that every
 * process using it takes around its work on the store. */
#ifndef CLIPSTORE_STORE_DIR_H
#define CLIPSTORE_STORE_DIR_H

#include <stdbool.h>
#include <stddef.h>

/* Picks the store directory (--dir, $CLIPSTORE_DIR, $XDG_DATA_HOME/clipstore
 * or ~/.local/share/clipstore) and creates it when missing, with its
 * missing parents for the default places. A directory owned by another
 * user, or writable by its group or others, is refused. EXIT_OK or
 * EXIT_FAIL after a message. */
int prepare_store_dir(const char *dir_option, char *out, size_t size);
/* Refuses the opened store directory fd (named dir in messages) as
 * prepare_store_dir does. EXIT_OK or EXIT_FAIL after a message. */
int check_store_dir(int fd, const char *dir);

/* A store opened for some work: its directory locked, its index loaded. */
typedef struct StoreSession {
  int lock_fd;    /* the directory, whose flock is held; -1 when closed */
  bool loaded;    /* the library holds the store */
  bool same_name; /* the directory has the name of the last session's */
} StoreSession;

/* Creates dir (its last component only) when missing, refuses it as
 * prepare_store_dir does, waits for the exclusive lock on it and loads the
 * store. The library is given the locked directory itself, by a path
 * through /proc/PID/fd, so the paths it hands out (clip_image_path) lead
 * there while the session lasts, and for a kept store until
 * release_kept_store. EXIT_OK with the lock held in *s until close_store, or
 * EXIT_FAIL after a message (nothing held). */
int open_store(const char *dir, StoreSession *s);
/* open_store in two steps, for a read that may need no load: the lock,
 * then the load (nothing to do for a store kept loaded). Each EXIT_OK, or
 * EXIT_FAIL after a message with nothing held. */
int lock_store(const char *dir, StoreSession *s);
int load_locked_store(StoreSession *s);
/* The read index of a locked store that is not loaded, or NULL (loaded, or
 * no read index to use), and the path the library knows the store by. */
const char *locked_store_read_index(const StoreSession *s);
const char *locked_store_path(void);
/* Releases the lock, and the loaded store unless it is kept. */
void close_store(StoreSession *s);
/* Reports clip_last_error() as library_failure does, with the directory
 * named as the user named it instead of by the path the library was
 * given. Returns EXIT_FAIL. */
int store_failure(void);

/* For a long-lived process that works on one store again and again (a
 * clipboard watcher): from now on close_store keeps the store loaded after
 * a session whose last library call succeeded, while its index (clips.json)
 * is at most max_index_bytes long, and open_store of the same directory
 * takes the lock without loading it again, leaving it to the library's
 * change check to load what another process saved meanwhile. A kept store
 * holds about its index's size in memory between sessions. */
void keep_stores_loaded(long long max_index_bytes);
/* The limit the watchers and pick keep: a larger history is loaded for
 * each copy, so that an idle watcher never sits on hundreds of megabytes. */
#define KEPT_STORE_MAX_BYTES (64LL * 1024 * 1024)
/* Releases a store kept loaded (at the end of such a process), and
 * removes the index it wrote ahead, if any. */
void release_kept_store(void);
/* Under a session's lock, once a watcher's copy is in the store: writes
 * the start of the index the next copy will save ahead (clip_write_ahead),
 * while the watcher waits for that copy, so that its save writes little
 * more than the copy itself. Nothing depends on it: a failure only leaves
 * the next save to write the whole index, and keeps the store loaded. */
void write_next_index_ahead(void);

#endif
