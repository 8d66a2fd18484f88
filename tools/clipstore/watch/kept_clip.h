/* SPDX-License-Identifier: MIT
 *
 * The capture of a watcher's copy and the clip it leaves to keep: the id
 * and fingerprint of the clip that recorded a selection's current copy, so
 * that the clipboard served once its owner is gone is that clip and no
 * other, and stops being served once the clip is deleted or wiped. */
#ifndef CLIPSTORE_KEPT_CLIP_H
#define CLIPSTORE_KEPT_CLIP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "copy_rules.h"
#include "secret_rules.h"
#include "store_ops.h"

/* The clip that recorded a copy, as the store held it then; id 0 when the
 * copy was not recorded. */
typedef struct RecordedClip {
  int32_t id;
  char fingerprint[17];
} RecordedClip;

/* Where a copy comes from and what it is. */
typedef struct CopySource {
  bool primary; /* PRIMARY, else CLIPBOARD */
  bool image;
  bool hinted; /* with a password-manager hint that says it is no secret */
} CopySource;

/* Records a copy read whole, as `clipstore store` would, unless recording
 * is paused, it is a text that the rules take for a secret (then skipped
 * and remembered as a hinted secret is, and said on standard error) or,
 * offered without a hint, its bytes are those of a secret skipped lately.
 * A PRIMARY text that grows the previous step takes its clip's place (in
 * the same save), and is remembered for the next step. *out is the clip
 * that holds the copy. An empty text on CLIPBOARD records nothing and
 * empties the clipboard (clipboard_emptied). */
void record_copy(const char *dir, CopyMemory *memory, const SecretRules *rules,
                 CopySource from, const unsigned char *bytes, size_t len,
                 RecordedClip *out);

/* CLIPBOARD was emptied (an empty text copied, or no owner set): the copy
 * it held is erased as cleared_copy.h says, and its bytes are a secret's
 * from then on. */
void clipboard_emptied(const char *dir, CopyMemory *memory);

/* Whether the store still holds the recorded clip with its fingerprint: a
 * deleted clip is gone, and after a wipe its id may name a later clip. */
bool store_holds(const char *dir, const RecordedClip *clip);

/* The recorded clip's content as the store holds it now. False (nothing
 * to free) when the store no longer holds that clip: a missing id is
 * reported as fetch_clip reports it (store_holds asks silently), a clip of
 * another fingerprint is not. */
bool fetch_recorded(const char *dir, const RecordedClip *clip,
                    ClipContent *out);

#endif
