/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch`: picks the Wayland or the X11 watcher and hands it the
 * resolved store directory. The X11 watcher is a program of its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "clipstore.h"
#include "watch.h"

/* Where clipstore-x11-watch is: beside this program (a build tree), else
 * where the installation puts it relative to this program's directory. */
static int find_x11_watcher(char *out, size_t size) {
  char self[PATH_MAX];
  if (self_path(self, sizeof self) != EXIT_OK)
    return EXIT_FAIL;
  char *slash = strrchr(self, '/');
  if (slash)
    *slash = '\0';
  const char *const places[] = {"", "/" CLIPSTORE_X11_WATCH_FROM_BIN};
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    const int n =
        snprintf(out, size, "%s%s/clipstore-x11-watch", self, places[i]);
    if (n > 0 && (size_t)n < size && access(out, X_OK) == 0)
      return EXIT_OK;
  }
  return fail("the X11 watcher clipstore-x11-watch is not installed beside "
              "%s or in %s/%s",
              self, self, CLIPSTORE_X11_WATCH_FROM_BIN);
}

/* Runs the X11 watcher in this process's place: the service manager or
 * shell that started `clipstore watch` sees its signals and status. */
static int run_x11_watcher(const char *dir, const Options *o) {
  char path[PATH_MAX];
  if (find_x11_watcher(path, sizeof path) != EXIT_OK)
    return EXIT_FAIL;
  char *argv[8] = {path, (char *)dir};
  int argc = 2;
  if (o->given & OPT_PRIMARY)
    argv[argc++] = "--primary";
  if (o->no_keep)
    argv[argc++] = "--no-keep";
  if (o->ignore_window) {
    argv[argc++] = "--ignore-window";
    argv[argc++] = (char *)o->ignore_window;
  }
  execv(path, argv);
  return fail("cannot run %s: %s", path, strerror(errno));
}

int run_watch(const Options *o) {
  const bool wayland = !(o->given & OPT_X11) && env_is_set("WAYLAND_DISPLAY");
  if (!wayland && !env_is_set("DISPLAY"))
    return fail("no display to watch: neither WAYLAND_DISPLAY nor DISPLAY "
                "is set");
  if (wayland && o->ignore_window)
    return usage_error("--ignore-window works only on X11: Wayland has no "
                       "portable way to know the active window");
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  /* The Wayland handler runs elsewhere (wl-paste's working directory may
   * differ), so it gets the directory as an absolute path. */
  char absolute[PATH_MAX];
  if (!realpath(dir, absolute))
    return fail("cannot resolve store directory %s: %s", dir, strerror(errno));
  const bool primary = (o->given & OPT_PRIMARY) != 0;
  return wayland ? watch_wayland(absolute, primary)
                 : run_x11_watcher(absolute, o);
}
