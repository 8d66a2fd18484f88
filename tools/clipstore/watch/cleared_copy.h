/* SPDX-License-Identifier: MIT
 *
 * A copy the clipboard is emptied after: password managers such as
 * keepassxc-cli copy a password without the password-manager hint and, a
 * few seconds later, clear it by copying an empty text. The clip that
 * recorded the password is then erased, as `clipstore delete` erases it,
 * when nothing else was copied or recorded in between and it is recent. */
#ifndef CLIPSTORE_CLEARED_COPY_H
#define CLIPSTORE_CLEARED_COPY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* How recent the clip must be: the longest a password manager is expected
 * to leave a password on the clipboard before it clears it (KeePassXC's
 * default is 10 s, pass's 45 s). */
#define CLEARED_WITHIN_MS 60000

/* A copy on CLIPBOARD, as the watcher saw it. */
typedef struct LatestCopy {
  int32_t clip_id; /* the clip that recorded it; 0: not recorded */
  char fingerprint[17];
  int64_t recorded_ms;
} LatestCopy;

/* The copy CLIPBOARD holds and the one it replaced. */
typedef struct ClipboardCopies {
  LatestCopy held;
  LatestCopy replaced;
} ClipboardCopies;

/* CLIPBOARD has a new owner: the copy it held is the replaced one, and the
 * new copy counts as not recorded until note_clipboard_clip says otherwise
 * (a secret, a copy from a window to ignore, one that could not be read). */
void clipboard_changed(ClipboardCopies *copies);

/* Notes the clip that recorded the copy CLIPBOARD holds now. */
void note_clipboard_clip(ClipboardCopies *copies, int32_t clip_id,
                         const char fingerprint[17], int64_t now_ms);

/* Whether a copy of these bytes empties the clipboard: a text of no bytes
 * at all. */
bool copy_empties_clipboard(bool image, size_t len);

/* The clipboard was emptied at now_ms: erases the clip of the copy the
 * empty one replaced when that copy was recorded within CLEARED_WITHIN_MS
 * and the store still holds its clip, unpinned, as its newest. True when
 * it was erased; its fingerprint is then in erased (the caller remembers it
 * as a secret's). */
bool erase_cleared_copy(const char *dir, ClipboardCopies *copies,
                        int64_t now_ms, char erased[17]);

#endif
