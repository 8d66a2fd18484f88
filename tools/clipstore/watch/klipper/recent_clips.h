/* SPDX-License-Identifier: MIT
 *
 * What a password tool's call to clear the clipboard manager's history
 * erases. pass and gopass call Klipper's clearClipboardHistory when they
 * take their password off the clipboard (after 45 s by default), meaning
 * "no clipboard manager keeps the password I copied": not the user's whole
 * history, which would lose every clip the user wanted at each password.
 * So a clear erases the copies recorded since shortly before the password
 * could have been copied, and the newest clip whatever its age (the
 * password itself, when the tool kept it on the clipboard longer than
 * that). Pinned clips stay: the user chose to keep them. */
#ifndef CLIPSTORE_RECENT_CLIPS_H
#define CLIPSTORE_RECENT_CLIPS_H

#include <stdbool.h>
#include <stdint.h>

/* How far back a clear of the history reaches, in seconds: past the 45 s
 * that pass and gopass leave a password on the clipboard by default. */
#define RECENT_CLIPS_SECONDS 60

/* Erases, as `clipstore delete` does, the newest clip and, for a clear of
 * the history (whole_history), every clip captured within
 * RECENT_CLIPS_SECONDS before now (seconds since the epoch); pinned clips
 * are left. The number erased, or -1 after a message. */
int erase_recent_clips(const char *dir, bool whole_history, int64_t now);

#endif
