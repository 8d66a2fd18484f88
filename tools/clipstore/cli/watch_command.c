/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch`: picks the Wayland or the X11 watcher, makes sure no
 * other watcher records the same display into the same store, and runs
 * the watcher's program (each a program of its own, so that the display
 * libraries load only for it) with the resolved store directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipstore.h"
#include "environment.h"
#include "messages.h"
#include "options.h"
#include "store_dir.h"
#include "watch_command.h"
#include "watch_lock.h"

/* Where the watcher program is: beside this program (a build tree), else
 * where the installation puts it relative to this program's directory. */
static int find_watcher(const char *program, char *out, size_t size) {
  if (find_own_program(program, CLIPSTORE_WATCHERS_FROM_BIN, out, size))
    return EXIT_OK;
  /* out holds this program's directory, or "" after a message. */
  if (!out[0])
    return EXIT_FAIL;
  return fail("the watcher %s is not installed beside %s or in %s/%s", program,
              out, out, CLIPSTORE_WATCHERS_FROM_BIN);
}

/* Runs the watcher program in this process's place: the service manager
 * or shell that started `clipstore watch` sees its signals and status,
 * and it holds the lock taken here. */
static int run_watcher(const char *program, const char *dir, const Options *o) {
  char path[PATH_MAX];
  if (find_watcher(program, path, sizeof path) != EXIT_OK)
    return EXIT_FAIL;
  char *argv[8] = {path, (char *)dir};
  int argc = 2;
  if (o->given & OPT_PRIMARY)
    argv[argc++] = "--primary";
  if (o->given & OPT_NO_KEEP)
    argv[argc++] = "--no-keep";
  if (o->ignore_window) {
    argv[argc++] = "--ignore-window";
    argv[argc++] = (char *)o->ignore_window;
  }
  argv[argc] = NULL;
  execv(path, argv);
  return fail_errno(errno, "cannot run %s", path);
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
  char absolute[PATH_MAX];
  if (!realpath(dir, absolute))
    return fail_errno(errno, "cannot resolve store directory %s", dir);
  int lock_fd = -1;
  /* A second watcher of the same display and store is not a failure: a
   * service manager must not restart it. */
  switch (claim_watcher(absolute, wayland,
                        getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY"),
                        &lock_fd)) {
  case WATCHER_ALREADY_RUNNING:
    return EXIT_OK;
  case WATCHER_CLAIM_FAILED:
    return EXIT_FAIL;
  default:
    break;
  }
  return run_watcher(
      wayland ? "clipstore-wayland-watch" : "clipstore-x11-watch", absolute, o);
}
