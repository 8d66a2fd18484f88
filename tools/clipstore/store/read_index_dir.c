/* SPDX-License-Identifier: MIT
 *
 * The read index's directory, checked level by level as the thumbnail
 * cache is: a level that another user owns or that others may write could
 * have a link or a file of theirs swapped in for the read index. The
 * library checks the file itself (the user's own, mode 0600) and trusts
 * nothing it says without checking it against clips.json. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment.h"
#include "read_index_dir.h"

/* The directory that holds the read indexes, kept open for the process's
 * life: the path handed to the library leads through it. */
static int g_read_index_dir = -1;

/* $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME or ~/.cache; false when none is
 * an absolute path. *is_cache tells which. */
static bool read_index_root(char *out, size_t size, bool *is_cache) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  *is_cache = !(runtime && runtime[0] == '/');
  if (!*is_cache)
    return snprintf(out, size, "%s", runtime) < (int)size;
  return cache_dir(out, size);
}

/* Opens the root directory; the cache directory and its parents are made
 * when it is missing, as the runtime directory never is. */
static int open_root(const char *root, bool is_cache) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  const int fd = open(root, flags);
  if (fd >= 0 || errno != ENOENT || !is_cache ||
      !make_missing_dirs(root, NULL, 0))
    return fd;
  return open(root, flags);
}

static bool is_own_private_dir(int fd, uid_t euid) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_uid == euid &&
         !(st.st_mode & (S_IWGRP | S_IWOTH));
}

/* Opens the directory name of parent (made 0700 when missing), without
 * following a link, when it is the user's own and nobody else may write
 * it; closes parent. -1 otherwise. */
static int open_level(int parent, const char *name, uid_t euid) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, flags);
  if (fd < 0 && errno == ENOENT &&
      (mkdirat(parent, name, 0700) == 0 || errno == EEXIST))
    fd = openat(parent, name, flags);
  close(parent);
  if (fd >= 0 && !is_own_private_dir(fd, euid)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

static int open_read_index_dir(void) {
  char root[4096];
  bool is_cache = false;
  if (!read_index_root(root, sizeof root, &is_cache))
    return -1;
  int fd = open_root(root, is_cache);
  if (fd < 0)
    return -1;
  const uid_t euid = geteuid();
  const char *const levels[] = {"clipstore", "read-index"};
  for (size_t i = 0; i < sizeof levels / sizeof levels[0] && fd >= 0; ++i)
    fd = open_level(fd, levels[i], euid);
  return fd;
}

bool read_index_path(const struct stat *store, char *out, size_t size) {
  if (g_read_index_dir < 0)
    g_read_index_dir = open_read_index_dir();
  if (g_read_index_dir < 0)
    return false;
  const int n = snprintf(out, size, "/proc/self/fd/%d/%llx-%llx",
                         g_read_index_dir, (unsigned long long)store->st_dev,
                         (unsigned long long)store->st_ino);
  return n > 0 && (size_t)n < size;
}
