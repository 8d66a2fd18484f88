/* SPDX-License-Identifier: MIT
 *
 * The clipboard watchers of `clipstore watch`: each records every copy into
 * the store directory dir (already resolved and created) until SIGINT or
 * SIGTERM (EXIT_OK), or until it loses its display or its helper process
 * (EXIT_FAIL after a message). */
#ifndef CLIPSTORE_WATCH_H
#define CLIPSTORE_WATCH_H

#include <stdbool.h>
#include <stddef.h>

#include "cli.h"

/* The `watch` command: Wayland when WAYLAND_DISPLAY is set and --x11 is not
 * given, else X11. */
int run_watch(const Options *o);

/* What the X11 watcher is asked to do besides recording CLIPBOARD. */
typedef struct X11Settings {
  bool primary; /* record PRIMARY too */
  bool no_keep; /* never serve a recorded copy whose owner went away */
  /* Copies made while the active window's class or title matches this
   * extended regular expression (case ignored) are skipped; NULL: none. */
  const char *ignore_window;
} X11Settings;

/* Watches CLIPBOARD, and PRIMARY too when asked, on the X server named by
 * $DISPLAY. It lives in the program clipstore-x11-watch, which `clipstore
 * watch` runs in its place, so that the X libraries load only for the X
 * watcher and not at every start of the command. */
int watch_x11(const char *dir, const X11Settings *settings);

/* Watches the clipboard, and PRIMARY too when primary is set, on the
 * Wayland display of $WAYLAND_DISPLAY through the data-control protocol;
 * with keep, offers the clipboard's recorded copy again when the program
 * that copied goes away. It lives in the program clipstore-wayland-watch,
 * the only one linked with libwayland-client. */
int watch_wayland(const char *dir, bool primary, bool keep);

/* This program's own path (from /proc/self/exe) into out. EXIT_OK or
 * EXIT_FAIL after a message. */
int self_path(char *out, size_t size);

/* Blocks SIGINT and SIGTERM (and the extra signal, when not 0) and returns
 * a signalfd that reports them, or -1 after a message. */
int open_stop_signals(int extra_signal);

#endif
