/* SPDX-License-Identifier: MIT
 *
 * The capture of a copy a clipboard watcher saw. */
#include "watched_capture.h"

#include "cli.h"

int capture_watched_copy(const char *dir, const unsigned char *bytes,
                         size_t len, const char *label, int32_t *clip_id) {
  return capture_clip(dir, bytes, len, label, clip_id);
}
