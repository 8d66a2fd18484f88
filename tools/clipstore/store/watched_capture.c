/* SPDX-License-Identifier: MIT
 *
 * The pause of recording and the watchers' capture that honours it. The
 * pause is the file "paused" in the store directory: one line holding the
 * time recording resumes (seconds since the epoch), or 0 for a pause that
 * lasts until `clipstore resume`. No file, or a time that has passed,
 * means recording. The file is reached through the store directory opened
 * and checked as the store is, so a directory exchanged for another under
 * its name is refused here as well. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "messages.h"
#include "store_dir.h"
#include "store_ops.h"
#include "watched_capture.h"

#define PAUSE_FILE "paused"
#define PAUSE_TEMPORARY PAUSE_FILE ".tmp"

/* Opens the store directory and refuses it as the store is refused: its
 * descriptor, or -1 after a message. */
static int open_checked_dir(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fail_errno(errno, "cannot open store directory %s", dir);
    return -1;
  }
  if (check_store_dir(fd, dir) != EXIT_OK) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Whether the pause file of the directory open as dir_fd pauses recording
 * now; *until as recording_paused sets it. */
static bool paused_in(int dir_fd, time_t *until) {
  const int fd = openat(dir_fd, PAUSE_FILE,
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  /* No file is no pause. Anything else that says nothing readable (a link,
   * a file that cannot be opened or read, a line that is no time) still
   * stands for a pause: recording what the user wanted left out is the
   * worse mistake. */
  if (fd < 0)
    return errno != ENOENT;
  char line[32] = {0};
  const ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  char *end = NULL;
  errno = 0;
  const long long resumes = n > 0 ? strtoll(line, &end, 10) : -1;
  if (n <= 0 || errno != 0 || end == line || resumes < 0)
    return true;
  const long long now = (long long)time(NULL);
  if (resumes != 0 && resumes <= now)
    return false;
  /* Later than the longest pause with an end: no time that pause wrote,
   * so a pause until resumed. */
  if (resumes - now > MAX_PAUSE_SECONDS)
    return true;
  if (until)
    *until = (time_t)resumes;
  return true;
}

/* Sets *paused as recording_paused answers. EXIT_OK, or EXIT_FAIL after a
 * message when the directory is refused or cannot be opened (*paused is
 * then true). */
static int read_pause(const char *dir, bool *paused, time_t *until) {
  if (until)
    *until = 0;
  *paused = false;
  const int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  /* No directory holds no pause: the capture makes the directory. */
  if (dir_fd < 0 && errno == ENOENT)
    return EXIT_OK;
  *paused = true;
  if (dir_fd < 0)
    return fail_errno(errno, "cannot open store directory %s", dir);
  const int status = check_store_dir(dir_fd, dir);
  if (status == EXIT_OK)
    *paused = paused_in(dir_fd, until);
  close(dir_fd);
  return status;
}

bool recording_paused(const char *dir, time_t *until) {
  bool paused = true;
  read_pause(dir, &paused, until);
  return paused;
}

/* Writes the pause line as the library writes its files: into a temporary
 * made anew (one left behind, or a link in its place, is removed first)
 * that is renamed over the pause file, so a watcher reads the old state
 * or the new one, never half a line. */
static int write_pause(int dir_fd, const char *dir, time_t until) {
  char line[32];
  const int len = snprintf(line, sizeof line, "%lld\n", (long long)until);
  int fd = -1;
  if (unlinkat(dir_fd, PAUSE_TEMPORARY, 0) == 0 || errno == ENOENT)
    fd = openat(dir_fd, PAUSE_TEMPORARY,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail_errno(errno, "cannot write %s/" PAUSE_TEMPORARY, dir);
  const ssize_t written = write(fd, line, (size_t)len);
  const int write_error = written < 0 ? errno : ENOSPC;
  if (close(fd) != 0 || written != len) {
    const int err = written == len ? errno : write_error;
    unlinkat(dir_fd, PAUSE_TEMPORARY, 0);
    return fail_errno(err, "cannot write %s/" PAUSE_TEMPORARY, dir);
  }
  if (renameat(dir_fd, PAUSE_TEMPORARY, dir_fd, PAUSE_FILE) != 0) {
    const int err = errno;
    unlinkat(dir_fd, PAUSE_TEMPORARY, 0);
    return fail_errno(err, "cannot write %s/" PAUSE_FILE, dir);
  }
  return EXIT_OK;
}

int pause_recording(const char *dir, time_t until) {
  const int dir_fd = open_checked_dir(dir);
  if (dir_fd < 0)
    return EXIT_FAIL;
  const int status = write_pause(dir_fd, dir, until);
  close(dir_fd);
  return status;
}

int resume_recording(const char *dir) {
  const int dir_fd = open_checked_dir(dir);
  if (dir_fd < 0)
    return EXIT_FAIL;
  int status = EXIT_OK;
  if (unlinkat(dir_fd, PAUSE_FILE, 0) != 0 && errno != ENOENT)
    status = fail_errno(errno, "cannot remove %s/" PAUSE_FILE, dir);
  close(dir_fd);
  return status;
}

int capture_watched_copy(const char *dir, const unsigned char *bytes,
                         size_t len, const char *label, int32_t *clip_id) {
  bool paused = true;
  const int status = read_pause(dir, &paused, NULL);
  if (status != EXIT_OK || paused) {
    if (clip_id)
      *clip_id = 0;
    return status;
  }
  return capture_clip(dir, bytes, len, label, clip_id);
}
