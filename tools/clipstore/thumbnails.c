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
 * of them, so neither the command nor a capture ever loads an image library. */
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
#include "messages.h"
#include "pick_rows.h"
#include "spawn.h"
#include "thumbnails.h"
#include "watch_process.h"

#ifndef CLIPSTORE_HELPERS_FROM_BIN
#define CLIPSTORE_HELPERS_FROM_BIN "../libexec/clipstore"
#endif

/* Pixels of a thumbnail's longer side. */
#define THUMBNAIL_SIZE "128"
/* How long the helper may take for all the missing thumbnails. */
enum { kHelperTimeoutMs = 60000 };

/* Creates each missing directory of path (mode 0700). */
static bool make_directories(char *path) {
  for (char *p = path + 1;; ++p) {
    const bool last = *p == '\0';
    if (*p == '/' || last) {
      const char saved = *p;
      *p = '\0';
      const bool ok = mkdir(path, 0700) == 0 || errno == EEXIST;
      *p = saved;
      if (!ok)
        return false;
    }
    if (last)
      return true;
  }
}

#define THEME_DIR "icons/hicolor/128x128/apps"

static bool thumbnail_dir(const char *store_dir, char *base, char *out,
                          size_t size) {
  char absolute[PATH_MAX];
  if (!realpath(store_dir, absolute))
    return false;
  char key[17];
  clip_hash_text(absolute, strlen(absolute), key);
  const char *cache = getenv("XDG_CACHE_HOME");
  const char *home = getenv("HOME");
  int n;
  if (cache && cache[0] == '/')
    n = snprintf(base, size, "%s/clipstore/thumbnails/%s", cache, key);
  else if (home && home[0] == '/')
    n = snprintf(base, size, "%s/.cache/clipstore/thumbnails/%s", home, key);
  else
    return false;
  if (n <= 0 || (size_t)n >= size)
    return false;
  n = snprintf(out, size, "%s/" THEME_DIR, base);
  return n > 0 && (size_t)n < size && make_directories(out);
}

static bool find_helper(char *out, size_t size) {
  char self[PATH_MAX];
  if (self_path(self, sizeof self) != EXIT_OK)
    return false;
  char *slash = strrchr(self, '/');
  if (slash)
    *slash = '\0';
  const char *const places[] = {"", "/" CLIPSTORE_HELPERS_FROM_BIN};
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    const int n =
        snprintf(out, size, "%s%s/clipstore-thumbnail", self, places[i]);
    if (n > 0 && (size_t)n < size && access(out, X_OK) == 0)
      return true;
  }
  return false;
}

static char *thumbnail_path(const char *dir, const PickRow *row) {
  char *path = NULL;
  if (asprintf(&path, "%s/%d-%s-%lld-%lld.png", dir, (int)row->id, row->hash,
               row->image_size, row->image_changed_ns) < 0)
    return NULL;
  return path;
}

static bool is_regular_file(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static bool is_listed(const PickRows *rows, const char *name) {
  for (size_t i = 0; i < rows->count; ++i) {
    const char *icon = rows->rows[i].icon;
    const char *base = icon ? strrchr(icon, '/') : NULL;
    if (base && strcmp(base + 1, name) == 0)
      return true;
  }
  return false;
}

/* Removes the files of dir that are no listed clip's thumbnail. */
static void remove_others(const char *dir, const PickRows *rows) {
  DIR *d = opendir(dir);
  if (!d)
    return;
  for (struct dirent *e; (e = readdir(d));)
    if (e->d_name[0] != '.' && !is_listed(rows, e->d_name))
      unlinkat(dirfd(d), e->d_name, 0);
  closedir(d);
}

/* Runs the helper for rows[missing[0..count-1]]; their icons are kept
 * only where it made the file. */
static void make_missing(PickRows *rows, const size_t *missing, size_t count) {
  char helper[PATH_MAX];
  const char **argv = calloc(2 * count + 3, sizeof *argv);
  if (argv && find_helper(helper, sizeof helper)) {
    argv[0] = helper;
    argv[1] = THUMBNAIL_SIZE;
    for (size_t k = 0; k < count; ++k) {
      argv[2 + 2 * k] = rows->rows[missing[k]].image_path;
      argv[3 + 2 * k] = rows->rows[missing[k]].icon;
    }
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int wait_status;
    if (null_fd >= 0)
      run_program(argv, (int[3]){null_fd, null_fd, null_fd}, kHelperTimeoutMs,
                  &wait_status);
    if (null_fd >= 0)
      close(null_fd);
  }
  free(argv);
  for (size_t k = 0; k < count; ++k) {
    PickRow *row = &rows->rows[missing[k]];
    if (!is_regular_file(row->icon)) {
      free(row->icon);
      row->icon = NULL;
    }
  }
}

void attach_thumbnails(const char *store_dir, PickRows *rows) {
  char dir[PATH_MAX];
  if (!thumbnail_dir(store_dir, rows->icon_base, dir, sizeof dir))
    return;
  size_t *missing = calloc(rows->count ? rows->count : 1, sizeof *missing);
  if (!missing)
    return;
  size_t missing_count = 0;
  for (size_t i = 0; i < rows->count; ++i) {
    PickRow *row = &rows->rows[i];
    if (row->kind != CLIP_KIND_IMAGE || row->image_size < 0)
      continue;
    row->icon = thumbnail_path(dir, row);
    if (row->icon && !is_regular_file(row->icon))
      missing[missing_count++] = i;
  }
  remove_others(dir, rows);
  if (missing_count > 0)
    make_missing(rows, missing, missing_count);
  free(missing);
}
