/* SPDX-License-Identifier: MIT
 *
 * The erasure of clips by age: see expiry.h. A clip's age is counted from
 * the time the index holds for it, the wall clock's seconds at its capture
 * (a repeat that moves a clip to the top stamps it anew). The next due time
 * is noted at each erasure from the store as it then is, so a watcher's
 * loop knows how long it may sleep without reading the store again. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "clipstore.h"
#include "expiry.h"
#include "messages.h"
#include "store_dir.h"
#include "watched_capture.h"

/* How long a watcher waits before it tries an erasure that failed again. */
#define RETRY_MS 60000

static int64_t g_max_age;          /* seconds; 0: clips do not expire */
static int64_t g_next_due_ms = -1; /* wall clock; -1: none due */
static int g_saves_fd = -1;        /* see watch_store_saves */

static bool index_saved(int fd);

static int64_t wall_clock_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static bool expires(const ClipEntry *e, int64_t cutoff) {
  return !e->pinned && e->ts <= cutoff;
}

/* Removes the expired text clips from memory, newest first so that the
 * positions still to look at do not move; their number. A text has no
 * file, so nothing waits for the save here. */
static int32_t drop_expired_texts(int64_t cutoff) {
  int32_t dropped = 0;
  for (int32_t k = g_store.entry_count - 1; k >= 0; --k)
    if (g_store.entries[k].kind == CLIP_KIND_TEXT &&
        expires(&g_store.entries[k], cutoff))
      dropped += clip_store_remove_at(&g_store, k);
  return dropped;
}

/* The id of the oldest expired image clip, or 0. */
static int32_t oldest_expired_image(int64_t cutoff) {
  for (int32_t k = 0; k < g_store.entry_count; ++k)
    if (g_store.entries[k].kind == CLIP_KIND_IMAGE &&
        expires(&g_store.entries[k], cutoff))
      return g_store.entries[k].id;
  return 0;
}

int erase_clips_older_than(int64_t age, int64_t now, int32_t *erased) {
  *erased = 0;
  /* Brings the loaded store up to date with what others saved. */
  if (clip_count() < 0)
    return store_failure();
  const int64_t cutoff = now - age;
  const int32_t texts = drop_expired_texts(cutoff);
  /* Each image goes as delete takes it: its file once the index without
   * it is saved. The first such save carries the texts' removal too. */
  int32_t images = 0;
  for (int32_t id = oldest_expired_image(cutoff); id > 0;
       id = oldest_expired_image(cutoff)) {
    if (!clip_delete(id))
      return store_failure();
    ++images;
  }
  if (texts > 0 && images == 0 && !clip_store_save(&g_store))
    return store_failure();
  *erased = texts + images;
  return EXIT_OK;
}

int forget_clips_older_than(const char *dir, int64_t age, int32_t *erased) {
  *erased = 0;
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  const int status =
      erase_clips_older_than(age, wall_clock_ms() / 1000, erased);
  close_store(&s);
  return status;
}

/* When the first remaining unpinned clip comes due, in wall-clock
 * milliseconds (-1: no unpinned clip). Times far off either way, which
 * only an index written by hand holds, are held within range. */
static int64_t first_due_ms(void) {
  int64_t first = -1;
  for (int32_t k = 0; k < g_store.entry_count; ++k) {
    const ClipEntry *e = &g_store.entries[k];
    if (e->pinned)
      continue;
    int64_t due = e->ts > INT64_MAX / 1000 - g_max_age ? INT64_MAX / 1000
                                                       : e->ts + g_max_age;
    due = due < 0 ? 0 : due * 1000;
    if (first < 0 || due < first)
      first = due;
  }
  return first;
}

void note_next_due_clip(void) {
  if (g_max_age == 0)
    return;
  g_next_due_ms = first_due_ms();
  /* Still under the lock: the saves told of so far are this session's own
   * or were loaded by it, so none needs a look of its own. */
  if (g_saves_fd >= 0)
    index_saved(g_saves_fd);
}

void expire_clips_at_capture(int64_t max_age) {
  g_max_age = max_age > 0 ? max_age : 0;
  g_next_due_ms = -1;
}

/* Under an open session: the erasure of the due clips and the note of the
 * next due time, or of a retry after a failure. */
int erase_due_clips_in_session(void) {
  if (g_max_age == 0)
    return EXIT_OK;
  const int64_t now_ms = wall_clock_ms();
  int32_t erased = 0;
  if (erase_clips_older_than(g_max_age, now_ms / 1000, &erased) != EXIT_OK) {
    g_next_due_ms = now_ms + RETRY_MS;
    return EXIT_FAIL;
  }
  note_next_due_clip();
  return EXIT_OK;
}

bool clips_due(void) {
  return g_max_age > 0 && g_next_due_ms >= 0 &&
         wall_clock_ms() >= g_next_due_ms;
}

int expire_due_clips(const char *dir) {
  if (g_max_age == 0)
    return EXIT_OK;
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK) {
    g_next_due_ms = wall_clock_ms() + RETRY_MS;
    return EXIT_FAIL;
  }
  const int status = erase_due_clips_in_session();
  close_store(&s);
  return status;
}

int expiry_timeout_ms(void) {
  if (g_max_age == 0 || g_next_due_ms < 0)
    return -1;
  const int64_t left = g_next_due_ms - wall_clock_ms();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

int take_max_age_seconds(const char *text, void *unused) {
  (void)unused;
  if (*text < '0' || *text > '9')
    return EXIT_USAGE;
  errno = 0;
  char *end = NULL;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 1 || value > MAX_PAUSE_SECONDS)
    return EXIT_USAGE;
  expire_clips_at_capture(value);
  return EXIT_OK;
}

int watch_store_saves(const char *dir) {
  if (g_max_age == 0)
    return -1;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  /* The library saves the index by renaming a temporary over it. */
  if (fd < 0 || inotify_add_watch(fd, dir, IN_MOVED_TO | IN_ONLYDIR) < 0) {
    warn_errno(errno,
               "cannot follow the saves of %s; clips recorded by "
               "other programs expire at this watcher's next copy",
               dir);
    if (fd >= 0)
      close(fd);
    return -1;
  }
  g_saves_fd = fd;
  return fd;
}

void stop_watching_store_saves(void) {
  if (g_saves_fd >= 0)
    close(g_saves_fd);
  g_saves_fd = -1;
}

/* Whether the events read from fd name the index, reading them all. */
static bool index_saved(int fd) {
  bool saved = false;
  char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  ssize_t n;
  while ((n = read(fd, events, sizeof events)) > 0)
    for (char *at = events; at < events + n;) {
      const struct inotify_event *e = (const struct inotify_event *)at;
      saved = saved || (e->mask & IN_Q_OVERFLOW) ||
              (e->len > 0 && strcmp(e->name, "clips.json") == 0);
      at += sizeof *e + e->len;
    }
  return saved;
}

void on_store_saves(const char *dir, int fd) {
  if (index_saved(fd))
    expire_due_clips(dir);
}
