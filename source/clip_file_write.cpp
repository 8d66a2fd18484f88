// SPDX-License-Identifier: MIT
// Writing a file anew and renaming it into place.
#include "clip_file_write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int clip_open_new_file(const char *path) {
  if (unlink(path) != 0 && errno != ENOENT)
    return -1;
  // O_EXCL makes the open fail with EEXIST if another process recreates the name after the unlink,
  // so the descriptor always belongs to a file created here.
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool clip_write_all(int fd, const char *p, size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    // A write that returns 0 sets no errno, so without this the caller would report a stale cause.
    if (n == 0)
      errno = EIO;
    if (n <= 0)
      return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

WriteResult clip_write_new_file(const char *path, const void *bytes,
                                size_t byte_count) {
  const int fd = clip_open_new_file(path);
  if (fd < 0)
    return WriteResult::open_failed;
  if (!clip_write_all(fd, static_cast<const char *>(bytes), byte_count)) {
    // close and unlink can both overwrite errno, so the cause of the failed write is kept across
    // them.
    const int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
    return WriteResult::write_failed;
  }
  // Some file systems report a delayed write error only here, so the file does not count as
  // written until close succeeds.
  if (close(fd) != 0) {
    const int saved = errno;
    unlink(path);
    errno = saved;
    return WriteResult::close_failed;
  }
  return WriteResult::ok;
}

bool clip_swap_file(const char *tmp_path, const char *path) {
  if (renameat2(AT_FDCWD, tmp_path, AT_FDCWD, path, RENAME_EXCHANGE) == 0)
    return true;
  // Nothing at path yet (ENOENT: a rename then replaces nothing either), or
  // a file system that cannot exchange (EINVAL).
  return clip_replace_file(tmp_path, path);
}

bool clip_replace_file(const char *tmp_path, const char *path) {
  if (rename(tmp_path, path) == 0)
    return true;
  const int saved = errno;
  unlink(tmp_path);
  errno = saved;
  return false;
}
