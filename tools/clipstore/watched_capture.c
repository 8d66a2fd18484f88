/* SPDX-License-Identifier: MIT
 *
 * The pause of recording and the watchers' capture that honours it. The
 * pause is the file "paused" in the store directory: one line holding the
 * time recording resumes (seconds since the epoch), or 0 for a pause that
 * lasts until `clipstore resume`. No file, or a time that has passed,
 * means recording. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "messages.h"
#include "store_ops.h"
#include "watched_capture.h"

#define PAUSE_FILE "paused"

static int pause_path(const char *dir, const char *name, char *out,
                      size_t size) {
  const int n = snprintf(out, size, "%s/%s", dir, name);
  return n > 0 && (size_t)n < size ? EXIT_OK
                                   : fail("store directory path too long");
}

bool recording_paused(const char *dir, time_t *until) {
  char path[PATH_MAX];
  if (until)
    *until = 0;
  if (snprintf(path, sizeof path, "%s/" PAUSE_FILE, dir) >= (int)sizeof path)
    return false;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  char line[32] = {0};
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  char *end = NULL;
  errno = 0;
  const long long resumes = n > 0 ? strtoll(line, &end, 10) : -1;
  /* A file that says nothing readable still stands for a pause: recording
   * what the user wanted left out is the worse mistake. */
  if (n <= 0 || errno != 0 || end == line || resumes < 0)
    return true;
  if (resumes != 0 && resumes <= (long long)time(NULL))
    return false;
  if (until)
    *until = (time_t)resumes;
  return true;
}

int pause_recording(const char *dir, time_t until) {
  char path[PATH_MAX], temporary[PATH_MAX];
  if (pause_path(dir, PAUSE_FILE, path, sizeof path) != EXIT_OK ||
      pause_path(dir, PAUSE_FILE ".tmp", temporary, sizeof temporary) !=
          EXIT_OK)
    return EXIT_FAIL;
  /* Written beside it and renamed over it, so a watcher reads the old
   * state or the new one, never half a line. */
  const int fd = open(
      temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot write %s: %s", temporary, strerror(errno));
  char line[32];
  const int len = snprintf(line, sizeof line, "%lld\n", (long long)until);
  const ssize_t written = write(fd, line, (size_t)len);
  const int err = written < 0 ? errno : ENOSPC;
  if (written != len || close(fd) != 0) {
    if (written != len)
      close(fd);
    unlink(temporary);
    return fail("cannot write %s: %s", temporary,
                strerror(written == len ? errno : err));
  }
  if (rename(temporary, path) != 0) {
    const int rename_error = errno;
    unlink(temporary);
    return fail("cannot write %s: %s", path, strerror(rename_error));
  }
  return EXIT_OK;
}

int resume_recording(const char *dir) {
  char path[PATH_MAX];
  if (pause_path(dir, PAUSE_FILE, path, sizeof path) != EXIT_OK)
    return EXIT_FAIL;
  if (unlink(path) != 0 && errno != ENOENT)
    return fail("cannot remove %s: %s", path, strerror(errno));
  return EXIT_OK;
}

int capture_watched_copy(const char *dir, const unsigned char *bytes,
                         size_t len, const char *label, int32_t *clip_id) {
  if (recording_paused(dir, NULL)) {
    if (clip_id)
      *clip_id = 0;
    return EXIT_OK;
  }
  return capture_clip(dir, bytes, len, label, clip_id);
}
