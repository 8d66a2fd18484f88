/* SPDX-License-Identifier: MIT
 *
 * The store directory: where it is, creating it, and the lock that every
 * process using it takes. The lock is an exclusive flock on the directory
 * itself, waited for without a time limit and held while the store is
 * loaded and used, so a watcher storing while a picker deletes, or a burst
 * of copies, loses nothing. A directory another user owns, or that group
 * or others can write, is refused. The library is handed the directory
 * that was checked and locked, through its descriptor, not its name:
 * whoever can write the directory's parent could otherwise exchange it for
 * another one between the check and the library's use. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clipstore.h"
#include "environment.h"
#include "messages.h"
#include "read_index_dir.h"
#include "store_dir.h"

/* Writes "a" or "a/b" into out; fails when it does not fit. */
static int join_path(char *out, size_t size, const char *a, const char *b) {
  const int n =
      b ? snprintf(out, size, "%s/%s", a, b) : snprintf(out, size, "%s", a);
  if (n < 0 || (size_t)n >= size)
    return fail("store directory path is too long");
  return EXIT_OK;
}

/* Picks the store directory; *is_default tells whether it is the XDG
 * default, whose missing parents are created too. */
static int resolve_dir(const char *dir_option, char *out, size_t size,
                       bool *is_default) {
  *is_default = false;
  if (dir_option || env_is_set("CLIPSTORE_DIR"))
    return join_path(out, size,
                     dir_option ? dir_option : getenv("CLIPSTORE_DIR"), NULL);
  *is_default = true;
  const char *data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/')
    return join_path(out, size, data, "clipstore");
  const char *home = home_dir();
  if (!home)
    return fail("no store directory: set --dir, CLIPSTORE_DIR or HOME");
  return join_path(out, size, home, ".local/share/clipstore");
}

/* Creates the directory, and its missing parents when parents is set. */
static int make_store_dir(const char *path, bool parents) {
  char failed[CLIP_DIR_MAX];
  snprintf(failed, sizeof failed, "%s", path);
  const bool made = parents ? make_missing_dirs(path, failed, sizeof failed)
                            : mkdir(path, 0700) == 0 || errno == EEXIST;
  return made ? EXIT_OK
              : fail("mkdir failed: %s (%s)", failed, strerror(errno));
}

/* Opens the directory itself; -1 after a message. */
static int open_dir(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    fail_errno(errno, "cannot open store directory %s", dir);
  return fd;
}

/* Refuses a directory that someone else could fill, as ssh refuses such
 * files: another user who owns it, or anyone who may write it, can plant
 * an index the history would show, swap image files, and hold its lock
 * for as long as they like. The opened directory is checked, not its name,
 * and that descriptor is what is used afterwards. The directory's status
 * goes into *st, for the checks that follow to use. */
static int check_opened_dir(int fd, const char *dir, struct stat *st) {
  if (fstat(fd, st) != 0)
    return fail_errno(errno, "cannot open store directory %s", dir);
  if (st->st_uid != geteuid())
    return fail("store directory %s is owned by another user (uid %u)", dir,
                (unsigned)st->st_uid);
  if (st->st_mode & S_IWOTH)
    return fail("store directory %s is writable by others (chmod go-w "
                "fixes that)",
                dir);
  if (st->st_mode & S_IWGRP)
    return fail("store directory %s is writable by its group (chmod go-w "
                "fixes that)",
                dir);
  return EXIT_OK;
}

int check_store_dir(int fd, const char *dir) {
  struct stat st;
  return check_opened_dir(fd, dir, &st);
}

/* Whether path leads to the directory whose status is opened (a
 * descriptor's directory stays the same one while it is open). */
static bool leads_to(const char *path, const struct stat *opened) {
  struct stat named;
  return stat(path, &named) == 0 && named.st_dev == opened->st_dev &&
         named.st_ino == opened->st_ino;
}

int prepare_store_dir(const char *dir_option, char *out, size_t size) {
  bool is_default = false;
  if (resolve_dir(dir_option, out, size, &is_default) != EXIT_OK)
    return EXIT_FAIL;
  if (make_store_dir(out, is_default) != EXIT_OK)
    return EXIT_FAIL;
  /* Checked here too so that a watcher refuses the directory when it
   * starts, not at the first copy. */
  const int fd = open_dir(out);
  if (fd < 0)
    return EXIT_FAIL;
  const int status = check_store_dir(fd, out);
  close(fd);
  return status;
}

/* Opens and checks the directory, then waits for an exclusive lock on it.
 * The check comes first: the owner of a foreign directory would otherwise
 * decide how long this waits before being refused. A name that no longer
 * leads to the locked directory once the lock is held is refused too: the
 * directory the user named was moved or replaced meanwhile. Returns the
 * descriptor (closing it releases the lock), or -1 after a message. */
static int lock_dir(const char *dir, struct stat *st) {
  const int fd = open_dir(dir);
  if (fd < 0)
    return -1;
  if (check_opened_dir(fd, dir, st) != EXIT_OK) {
    close(fd);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail_errno(errno, "cannot lock store directory %s", dir);
      close(fd);
      return -1;
    }
  }
  if (!leads_to(dir, st)) {
    fail("store directory %s was replaced while it was opened", dir);
    close(fd);
    return -1;
  }
  return fd;
}

/* Set in a long-lived process (a watcher), which keeps its store loaded
 * from one session to the next while its index is at most
 * g_keep_max_bytes long. */
static bool g_keep_loaded = false;
static long long g_keep_max_bytes = 0;

/* The directory of the session under way, or of the store kept loaded:
 * its descriptor, which holds the lock during a session; the path through
 * /proc that leads the library to it; the name the user gave it. A process
 * that keeps its store loaded keeps the descriptor between sessions, and
 * each session's takes its number, so the path stays the same and the
 * kept store is recognised by it. */
static int g_dir_fd = -1;
static struct stat g_dir_stat; /* of g_dir_fd's directory */
static char g_dir_path[64];
static char g_dir_name[CLIP_DIR_MAX];
/* The read index of the session's store, "" when there is none to use. */
static char g_read_index[128];

void keep_stores_loaded(long long max_index_bytes) {
  g_keep_loaded = true;
  g_keep_max_bytes = max_index_bytes;
}

static void close_dir(void) {
  if (g_dir_fd >= 0)
    close(g_dir_fd);
  g_dir_fd = -1;
}

/* Whether this process wrote an index ahead since it last released its
 * store. */
static bool g_wrote_ahead = false;

void write_next_index_ahead(void) {
  g_wrote_ahead = true;
  if (!clip_write_ahead())
    clip_clear_error();
}

void release_kept_store(void) {
  /* The index written ahead goes with the process that wrote it, removed
   * under the lock as a save would. */
  if (g_wrote_ahead && g_dir_fd >= 0 && flock(g_dir_fd, LOCK_EX) == 0) {
    clip_keep_saved_entries(0);
    flock(g_dir_fd, LOCK_UN);
  }
  g_wrote_ahead = false;
  clip_close();
  close_dir();
}

/* Makes the locked descriptor fd the session's directory, under the number
 * of the one kept from the last session when there is one. EXIT_OK, or
 * EXIT_FAIL after a message (fd closed). */
static int adopt_dir(int fd, const char *dir) {
  if (g_dir_fd < 0) {
    g_dir_fd = fd;
    return EXIT_OK;
  }
  const int moved = dup3(fd, g_dir_fd, O_CLOEXEC);
  const int err = errno;
  close(fd);
  if (moved < 0)
    return fail_errno(err, "cannot lock store directory %s", dir);
  return EXIT_OK;
}

/* Sets g_dir_path to a path through /proc that leads to g_dir_fd: by this
 * process's id when that works, so that a program it starts (the
 * thumbnail helper) can read an image file by the path the library gives
 * out, else through /proc/self. */
static int find_dir_path(const char *dir) {
  snprintf(g_dir_path, sizeof g_dir_path, "/proc/%ld/fd/%d", (long)getpid(),
           g_dir_fd);
  if (leads_to(g_dir_path, &g_dir_stat))
    return EXIT_OK;
  snprintf(g_dir_path, sizeof g_dir_path, "/proc/self/fd/%d", g_dir_fd);
  if (leads_to(g_dir_path, &g_dir_stat))
    return EXIT_OK;
  g_dir_path[0] = '\0';
  return fail("cannot reach store directory %s through its descriptor in "
              "/proc/self/fd: is /proc mounted?",
              dir);
}

int store_failure(void) {
  /* The library names a file by the path it was given; the user knows the
   * directory by the name they gave it. */
  const char *message = clip_last_error();
  const size_t path_len = strlen(g_dir_path);
  const char *at = path_len ? strstr(message, g_dir_path) : NULL;
  /* The path ends where a '/', a ' ' or the message's end follows. */
  if (!at || !strchr("/ ", at[path_len]))
    return fail("%s", message);
  return fail("%.*s%s%s", (int)(at - message), message, g_dir_name,
              at + path_len);
}

/* Whether this process holds the store of dir loaded from an earlier
 * session, which was given the same path. */
static bool holds_loaded(bool same_name) {
  const char *loaded = clip_loaded_dir();
  return g_keep_loaded && same_name && loaded &&
         strcmp(loaded, g_dir_path) == 0;
}

/* Whether the index under the lock is longer than a kept store may be (or
 * cannot be measured). */
static bool too_big_to_keep(const StoreSession *s) {
  struct stat st;
  return s->lock_fd < 0 ||
         fstatat(s->lock_fd, "clips.json", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         (long long)st.st_size > g_keep_max_bytes;
}

/* Every save of this store writes its read index; a store that stays
 * loaded keeps its clips' saved bytes too (about one more index in
 * memory), so that its next save writes only what changed. */
static void choose_save_helpers(const StoreSession *s) {
  if (!read_index_path(&g_dir_stat, g_read_index, sizeof g_read_index))
    g_read_index[0] = '\0';
  clip_set_read_index(g_read_index[0] ? g_dir_path : NULL, g_read_index);
  clip_keep_saved_entries(g_keep_loaded && !too_big_to_keep(s));
}

int lock_store(const char *dir, StoreSession *s) {
  s->lock_fd = -1;
  s->loaded = false;
  if (make_store_dir(dir, false) != EXIT_OK)
    return EXIT_FAIL;
  struct stat st;
  const int fd = lock_dir(dir, &st);
  if (fd < 0 || adopt_dir(fd, dir) != EXIT_OK)
    return EXIT_FAIL;
  g_dir_stat = st;
  s->lock_fd = g_dir_fd;
  s->same_name = strcmp(g_dir_name, dir) == 0;
  snprintf(g_dir_name, sizeof g_dir_name, "%s", dir);
  if (find_dir_path(dir) != EXIT_OK) {
    close_store(s);
    return EXIT_FAIL;
  }
  choose_save_helpers(s);
  /* A store kept loaded needs no load: the library's first call checks
   * that clips.json is still the file this process last loaded or saved,
   * and loads it again when another process has saved since (or when this
   * is another directory under the same name). */
  s->loaded = holds_loaded(s->same_name);
  return EXIT_OK;
}

int load_locked_store(StoreSession *s) {
  if (s->loaded)
    return EXIT_OK;
  if (!clip_init(g_dir_path)) {
    store_failure();
    close_store(s);
    return EXIT_FAIL;
  }
  s->loaded = true;
  return EXIT_OK;
}

int open_store(const char *dir, StoreSession *s) {
  if (lock_store(dir, s) != EXIT_OK)
    return EXIT_FAIL;
  return load_locked_store(s);
}

const char *locked_store_read_index(const StoreSession *s) {
  return s->loaded || !g_read_index[0] ? NULL : g_read_index;
}

const char *locked_store_path(void) {
  return g_dir_path;
}

void close_store(StoreSession *s) {
  /* The library keeps its entries until the next clip_init; releasing them
   * keeps a caller from holding a stale copy, and a leak checker sees a
   * clean exit. A kept store stays loaded unless the last call failed:
   * memory may then hold a change that a failed save left off the disk,
   * which a fresh load drops, as it always did. */
  if (!g_keep_loaded || clip_last_error()[0] != '\0' || too_big_to_keep(s))
    clip_close();
  /* A kept descriptor is only unlocked: its number names the next
   * session's directory. */
  if (s->lock_fd >= 0 && (!g_keep_loaded || flock(s->lock_fd, LOCK_UN) != 0))
    close_dir();
  s->lock_fd = -1;
}
