/* SPDX-License-Identifier: MIT
 *
 * Thumbnails of image clips for the pickers that draw pictures. They are
 * kept in the user's cache, $XDG_CACHE_HOME/clipstore/thumbnails/STORE/
 * (else ~/.cache/...; each directory made with mode 0700), STORE being the
 * fingerprint of the store directory's path, in the layout of an icon
 * theme (icons/hicolor/128x128/apps/) below it: fuzzel finds an icon by
 * its name in a theme only, so it is given STORE as a data directory. A
 * thumbnail's name holds its clip's id, fingerprint, and its image file's size
 * and change time, so an id used again, or a file changed behind the store's
 * back, never shows another image: it only misses and is made anew. Files of
 * that directory that belong to no listed clip are removed. Missing thumbnails
 * are made by the helper program clipstore-thumbnail (libpng), run once for all
 * of them, so neither the command nor a capture ever loads an image library.
 * Each directory below the cache root is opened through the one above it,
 * never through a link, and must be the user's own and closed to others, as
 * the store directory must; thumbnails are looked at, written and removed
 * only through the descriptor of the last one. A cache that fails this is
 * named in one warning, and the picker opens without thumbnails. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clipstore.h"
#include "environment.h"
#include "messages.h"
#include "pick_rows.h"
#include "programs.h"
#include "thumbnails.h"

#ifndef CLIPSTORE_HELPERS_FROM_BIN
#define CLIPSTORE_HELPERS_FROM_BIN "../libexec/clipstore"
#endif

/* Pixels of a thumbnail's longer side. */
#define THUMBNAIL_SIZE "128"
/* How long the helper may take for all the missing thumbnails. */
enum { kHelperTimeoutMs = 60000 };

/* Says why the directory name of parent, at path, could not be opened. */
static void refuse_unopened(int parent, const char *name, const char *path) {
  const int err = errno;
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    warn("no thumbnails: %s is a symbolic link; remove it and the next pick "
         "makes the directory anew",
         path);
  else if (err == ENOTDIR)
    warn("no thumbnails: %s is not a directory; remove it and the next pick "
         "makes the directory anew",
         path);
  else
    warn_errno(err, "no thumbnails: cannot open %s", path);
}

/* The store directory's rule: another user who owns a directory of the
 * cache, or anyone who may write in one, could swap a link in for what it
 * holds, and the sweep of stale thumbnails would remove the files the link
 * leads to. */
static bool is_own_directory(int fd, const char *path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    warn_errno(errno, "no thumbnails: cannot open %s", path);
    return false;
  }
  if (st.st_uid != geteuid()) {
    warn("no thumbnails: %s is owned by another user (uid %u); remove it, or "
         "set XDG_CACHE_HOME to a directory of your own",
         path, (unsigned)st.st_uid);
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    warn("no thumbnails: %s is writable by %s (chmod go-w fixes that)", path,
         st.st_mode & S_IWOTH ? "others" : "its group");
    return false;
  }
  return true;
}

/* Opens the directory name of parent, made with mode 0700 when it is
 * missing, without following a link, and checks it; path names it in the
 * warning. -1 after a warning. */
static int open_cache_level(int parent, const char *name, const char *path) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent, name, flags);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
      warn_errno(errno, "no thumbnails: cannot make %s", path);
      return -1;
    }
    fd = openat(parent, name, flags);
  }
  if (fd < 0) {
    refuse_unopened(parent, name, path);
    return -1;
  }
  if (!is_own_directory(fd, path)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Opens the directory name of parent, whose path dir becomes, and closes
 * parent. -1 after a warning. */
static int open_level_below(int parent, const char *name, char *dir,
                            size_t size) {
  const size_t len = strlen(dir);
  const int n = snprintf(dir + len, size - len, "/%s", name);
  int fd = -1;
  if (n > 0 && (size_t)n < size - len)
    fd = open_cache_level(parent, name, dir);
  else
    warn("no thumbnails: the cache's path is too long: %s", dir);
  close(parent);
  return fd;
}

/* Opens the store's thumbnail directory, ROOT/clipstore/thumbnails/STORE/
 * icons/hicolor/128x128/apps, each level through the one above. The cache
 * root (made with its missing parents) is the user's own setting, followed
 * where it leads as the store directory's path is. Sets base to the path
 * of STORE and dir to the thumbnail directory's, for the picker. -1 when
 * there is no cache to use. */
static int open_thumbnail_dir(const char *store_dir, char *base,
                              size_t base_size, char *dir, size_t size) {
  char absolute[PATH_MAX], key[17];
  if (!realpath(store_dir, absolute) || !cache_dir(dir, size))
    return -1;
  clip_hash_text(absolute, strlen(absolute), key);
  if (!make_missing_dirs(dir, NULL, 0)) {
    warn_errno(errno, "no thumbnails: cannot make %s", dir);
    return -1;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    warn_errno(errno, "no thumbnails: cannot open %s", dir);
    return -1;
  }
  const char *const levels[] = {"clipstore", "thumbnails", key,   "icons",
                                "hicolor",   "128x128",    "apps"};
  for (size_t i = 0; i < sizeof levels / sizeof levels[0] && fd >= 0; ++i) {
    fd = open_level_below(fd, levels[i], dir, size);
    if (levels[i] == key)
      snprintf(base, base_size, "%s", dir);
  }
  if (fd < 0)
    base[0] = '\0';
  return fd;
}

static bool find_helper(char *out, size_t size) {
  return find_own_program("clipstore-thumbnail", CLIPSTORE_HELPERS_FROM_BIN,
                          out, size);
}

static char *thumbnail_path(const char *dir, const PickRow *row) {
  char *path = NULL;
  if (asprintf(&path, "%s/%d-%s-%lld-%lld.png", dir, (int)row->id, row->hash,
               row->image_size, row->image_changed_ns) < 0)
    return NULL;
  return path;
}

/* The thumbnail's name in its directory. */
static const char *icon_name(const char *icon) {
  return strrchr(icon, '/') + 1;
}

/* Whether the thumbnail is a regular file of the directory dir_fd. */
static bool has_thumbnail(int dir_fd, const char *icon) {
  struct stat st;
  return fstatat(dir_fd, icon_name(icon), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

/* The picture of the rows that have none, for a picker that sizes each row
 * by its image: "blank-SIZE.png", kept by the sweep below whoever runs it,
 * so that it is made once. Thumbnails' names start with a clip's id. */
#define BLANK_PREFIX "blank-"

static bool is_listed(const PickRows *rows, const char *name) {
  if (strncmp(name, BLANK_PREFIX, strlen(BLANK_PREFIX)) == 0)
    return true;
  for (size_t i = 0; i < rows->count; ++i) {
    const char *icon = rows->rows[i].icon;
    if (icon && strcmp(icon_name(icon), name) == 0)
      return true;
  }
  return false;
}

/* Removes the files of the directory dir_fd that are no listed clip's
 * thumbnail. */
static void remove_others(int dir_fd, const PickRows *rows) {
  /* closedir closes the descriptor it reads. */
  const int read_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR *d = read_fd < 0 ? NULL : fdopendir(read_fd);
  if (!d) {
    if (read_fd >= 0)
      close(read_fd);
    return;
  }
  for (struct dirent *e; (e = readdir(d));)
    if (e->d_name[0] != '.' && !is_listed(rows, e->d_name))
      unlinkat(dir_fd, e->d_name, 0);
  closedir(d);
}

/* Runs the helper for rows[missing[0..count-1]], with the thumbnail
 * directory as its standard input: it writes each thumbnail by its name in
 * that directory, so no path is looked up again between the check and the
 * write. The icons are kept only where it made the file. */
static void make_missing(int dir_fd, PickRows *rows, const size_t *missing,
                         size_t count) {
  char helper[PATH_MAX];
  const char **argv = calloc(2 * count + 3, sizeof *argv);
  if (argv && find_helper(helper, sizeof helper)) {
    argv[0] = helper;
    argv[1] = THUMBNAIL_SIZE;
    for (size_t k = 0; k < count; ++k) {
      argv[2 + 2 * k] = rows->rows[missing[k]].image_path;
      argv[3 + 2 * k] = icon_name(rows->rows[missing[k]].icon);
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int wait_status;
    if (null_fd >= 0)
      run_program(argv, (int[3]){dir_fd, null_fd, null_fd}, kHelperTimeoutMs,
                  &wait_status);
    if (null_fd >= 0)
      close(null_fd);
  }
  free(argv);
  for (size_t k = 0; k < count; ++k) {
    PickRow *row = &rows->rows[missing[k]];
    if (!has_thumbnail(dir_fd, row->icon)) {
      free(row->icon);
      row->icon = NULL;
    }
  }
}

/* Runs the helper to write the blank picture, at path, in the directory
 * dir_fd; true when the file is there. */
static bool make_blank(int dir_fd, const char *size, const char *path) {
  char helper[PATH_MAX];
  if (!find_helper(helper, sizeof helper))
    return false;
  const char *const argv[] = {helper, "--blank", size, icon_name(path), NULL};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  int wait_status;
  if (null_fd >= 0) {
    run_program(argv, (int[3]){dir_fd, null_fd, null_fd}, kHelperTimeoutMs,
                &wait_status);
    close(null_fd);
  }
  return has_thumbnail(dir_fd, path);
}

/* Gives the rows left without an icon the blank picture of the size given,
 * made when it is missing. */
static void attach_blanks(int dir_fd, const char *dir, const char *size,
                          PickRows *rows) {
  char *path = NULL;
  if (asprintf(&path, "%s/" BLANK_PREFIX "%s.png", dir, size) < 0)
    return;
  if (has_thumbnail(dir_fd, path) || make_blank(dir_fd, size, path))
    for (size_t i = 0; i < rows->count; ++i)
      if (!rows->rows[i].icon)
        rows->rows[i].icon = strdup(path);
  free(path);
}

void attach_thumbnails(const char *store_dir, const char *blank_size,
                       PickRows *rows) {
  char dir[PATH_MAX];
  const int dir_fd = open_thumbnail_dir(
      store_dir, rows->icon_base, sizeof rows->icon_base, dir, sizeof dir);
  if (dir_fd < 0)
    return;
  size_t *missing = calloc(rows->count ? rows->count : 1, sizeof *missing);
  if (!missing) {
    close(dir_fd);
    return;
  }
  size_t missing_count = 0;
  for (size_t i = 0; i < rows->count; ++i) {
    PickRow *row = &rows->rows[i];
    if (row->kind != CLIP_KIND_IMAGE || row->image_size < 0)
      continue;
    row->icon = thumbnail_path(dir, row);
    if (row->icon && !has_thumbnail(dir_fd, row->icon))
      missing[missing_count++] = i;
  }
  remove_others(dir_fd, rows);
  if (missing_count > 0)
    make_missing(dir_fd, rows, missing, missing_count);
  if (blank_size)
    attach_blanks(dir_fd, dir, blank_size, rows);
  free(missing);
  close(dir_fd);
}
