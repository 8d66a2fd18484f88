/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch`: picks the Wayland or the X11 watcher and hands it the
 * resolved store directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>

#include "cli.h"
#include "clipstore.h"
#include "watch.h"

int open_stop_signals(int extra_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (extra_signal)
    sigaddset(&set, extra_signal);
  if (sigprocmask(SIG_BLOCK, &set, NULL) != 0)
    return fail("cannot block signals: %s", strerror(errno));
  const int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0)
    return fail("cannot watch signals: %s", strerror(errno));
  return fd;
}

static bool is_set(const char *name) {
  const char *value = getenv(name);
  return value && *value;
}

int run_watch(const Options *o) {
  const bool wayland = !(o->given & OPT_X11) && is_set("WAYLAND_DISPLAY");
  if (!wayland && !is_set("DISPLAY"))
    return fail("no display to watch: neither WAYLAND_DISPLAY nor DISPLAY "
                "is set");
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
                 : watch_x11(absolute, primary);
}
