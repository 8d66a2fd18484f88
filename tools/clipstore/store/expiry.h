/* SPDX-License-Identifier: MIT
 *
 * The history forgets on schedule: unpinned clips that reach a maximum age
 * are erased as `clipstore delete` erases them (an image's file too), by
 * `clipstore forget --older-than` at once, and by a process that sets a
 * maximum age (watch --max-age, store --max-age) at each of its captures.
 * A watcher also erases when it starts and when the next clip comes due:
 * its loop waits at most expiry_timeout_ms, so an idle watcher wakes once
 * per clip that comes due, and for the saves of the store that another
 * program makes (watch_store_saves), never otherwise. Pinned clips never
 * expire. */
#ifndef CLIPSTORE_EXPIRY_H
#define CLIPSTORE_EXPIRY_H

#include <stdbool.h>
#include <stdint.h>

/* Under an open store session: erases every unpinned clip whose age at
 * now (seconds since the epoch) is age seconds or more, in one save
 * besides the deletion of each image clip. *erased is their number.
 * EXIT_OK or EXIT_FAIL after a message. */
int erase_clips_older_than(int64_t age, int64_t now, int32_t *erased);

/* `clipstore forget --older-than`: erase_clips_older_than on dir, now, in
 * a session of its own. */
int forget_clips_older_than(const char *dir, int64_t age, int32_t *erased);

/* From now on each capture of this process (capture_clip, capture_copy)
 * erases the clips max_age seconds old or older in its own lock, and notes
 * when the next one comes due; 0 turns that off (the default). */
void expire_clips_at_capture(int64_t max_age);

/* For the captures of store_ops.c, in their open session, when a maximum
 * age is set: the erasure of the due clips, made before the capture, with
 * the note of when the next comes due (EXIT_OK or EXIT_FAIL after a
 * message), and that note made again after the capture. */
int erase_due_clips_in_session(void);
void note_next_due_clip(void);

/* Whether a maximum age is set and a clip has come due since the last
 * erasure this process made. */
bool clips_due(void);

/* Erases the clips that are due in a session of its own on dir (nothing
 * without a maximum age). A watcher calls it as it starts and whenever
 * clips_due says so. EXIT_OK or EXIT_FAIL after a message; after a failure
 * the next try comes a minute later, not at once. */
int expire_due_clips(const char *dir);

/* Milliseconds from now until the next clip comes due (0 when one is due),
 * or -1 when none will: no maximum age, or no unpinned clip seen at the
 * last erasure. A poll timeout. */
int expiry_timeout_ms(void);

/* For a watcher with a maximum age: a descriptor that turns readable when
 * another process saves the store's index, so that a clip it recorded (or
 * unpinned) comes due in time as well (this process's own saves are taken
 * off it as they are made). -1 without a maximum age, or after a warning
 * when it cannot be had (clips then come due by what this process saw).
 * stop_watching_store_saves closes it. */
int watch_store_saves(const char *dir);
void stop_watching_store_saves(void);
/* After that descriptor turned readable: reads what it says and, when the
 * index was saved, erases the due clips and notes the next due time. */
void on_store_saves(const char *dir, int fd);

/* The --max-age SECONDS of a watcher program's command line, as an option
 * row takes it: a count of seconds from 1 up to MAX_PAUSE_SECONDS
 * (watched_capture.h), as `clipstore watch` passes it on, given to
 * expire_clips_at_capture. EXIT_USAGE for anything else; unused is not
 * read. */
int take_max_age_seconds(const char *text, void *unused);

#endif
