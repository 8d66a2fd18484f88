/* SPDX-License-Identifier: MIT
 *
 * A watcher's capture and the clip it keeps: see kept_clip.h. */
#include <string.h>

#include "clipstore.h"
#include "kept_clip.h"
#include "messages.h"
#include "store_dir.h"
#include "watched_capture.h"

void clipboard_emptied(const char *dir, CopyMemory *memory) {
  const int64_t now = monotonic_ms();
  char erased[17];
  if (erase_cleared_copy(dir, &memory->clipboard, now, erased))
    remember_secret_fingerprint(&memory->secrets, erased, now);
}

/* Whether the text looks like a secret or matches the user's patterns:
 * then it is remembered as a secret the password manager marked is, and
 * the log says which rule took it. */
static bool skipped_by_rules(const SecretRules *rules, CopyMemory *memory,
                             const unsigned char *bytes, size_t len,
                             int64_t now) {
  char why[SECRET_REASON_MAX];
  const char *reason = secret_reason(rules, bytes, len, why);
  if (!reason)
    return false;
  report_skipped_secret(reason);
  remember_secret(&memory->secrets, bytes, len, now);
  return true;
}

void record_copy(const char *dir, CopyMemory *memory, const SecretRules *rules,
                 CopySource from, const unsigned char *bytes, size_t len,
                 RecordedClip *out) {
  *out = (RecordedClip){0};
  if (!from.primary && copy_empties_clipboard(from.image, len)) {
    clipboard_emptied(dir, memory);
    return;
  }
  const int64_t now = monotonic_ms();
  PrimaryGrowth *growth = from.primary && !from.image ? &memory->growth : NULL;
  const bool secret =
      (!from.image && skipped_by_rules(rules, memory, bytes, len, now)) ||
      (!from.hinted &&
       repeats_secret(&memory->secrets, bytes, len, !from.primary, now));
  if (!secret && !recording_paused(dir, NULL)) {
    const int32_t replaces = growth ? grown_step(growth, bytes, len, now) : 0;
    capture_copy(dir, bytes, len, replaces, &out->id, out->fingerprint);
  }
  if (growth)
    remember_growth(growth, bytes, len, out->id, now);
  if (!from.primary)
    note_clipboard_clip(&memory->clipboard, out->id, out->fingerprint, now);
}

/* The fingerprint of the clip id as the store holds it now; false when
 * the store holds no such clip. A kept store is only locked and brought up
 * to date, not loaded again. */
static bool stored_fingerprint(const char *dir, int32_t id, char out[17]) {
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return false;
  /* A call of the library brings the loaded store up to date with what
   * other processes saved; the lookup itself does not. */
  int32_t at = -1;
  if (clip_count() < 0)
    library_failure();
  else
    at = clip_store_find_index(&g_store, id);
  if (at >= 0)
    memcpy(out, g_store.entries[at].hash, sizeof g_store.entries[at].hash);
  close_store(&s);
  return at >= 0;
}

bool store_holds(const char *dir, const RecordedClip *clip) {
  char now[17];
  return clip->id > 0 && stored_fingerprint(dir, clip->id, now) &&
         strcmp(now, clip->fingerprint) == 0;
}

bool fetch_recorded(const char *dir, const RecordedClip *clip,
                    ClipContent *out) {
  if (clip->id <= 0 || fetch_clip(dir, clip->id, out) != EXIT_OK)
    return false;
  if (strcmp(out->hash, clip->fingerprint) != 0) {
    free_clip_content(out);
    return false;
  }
  return true;
}
