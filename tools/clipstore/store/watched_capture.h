/* SPDX-License-Identifier: MIT
 *
 * What a watcher does with a copy: it records it unless recording is
 * paused. The pause is a file in the store directory, read at each copy,
 * so every watcher of the store sees a pause or a resume at its next copy
 * and across its own restarts, with nothing polled in between. */
#ifndef CLIPSTORE_WATCHED_CAPTURE_H
#define CLIPSTORE_WATCHED_CAPTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

/* The longest pause with an end: ten years, far below any time_t limit. */
#define MAX_PAUSE_SECONDS (10LL * 366 * 24 * 3600)

/* capture_clip for a watcher's copy: while recording is paused it records
 * nothing (*clip_id 0) and returns EXIT_OK; a store directory refused as
 * open_store refuses it records nothing either (EXIT_FAIL after a
 * message). */
int capture_watched_copy(const char *dir, const unsigned char *bytes,
                         size_t len, const char *label, int32_t *clip_id);

/* Whether recording into dir is paused now. *until (when not NULL) is set
 * to the time it resumes by itself, or 0 when it waits for a resume. A
 * pause whose time has passed is no pause, and neither is a missing
 * directory. A pause file that cannot be read (a link, a line that is no
 * time) is a pause until resumed, as is a time further away than
 * MAX_PAUSE_SECONDS; a directory refused as open_store refuses it counts
 * as paused, after a message. */
bool recording_paused(const char *dir, time_t *until);

/* Pauses recording until the given time (0: until resumed), or resumes it.
 * EXIT_OK or EXIT_FAIL after a message. */
int pause_recording(const char *dir, time_t until);
int resume_recording(const char *dir);

#endif
