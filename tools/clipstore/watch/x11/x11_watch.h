/* SPDX-License-Identifier: MIT
 *
 * The X11 clipboard watcher: records every copy into the store directory
 * dir (already resolved and created) until SIGINT or SIGTERM (EXIT_OK), or
 * until it loses its display (EXIT_FAIL after a message). */
#ifndef CLIPSTORE_X11_WATCH_H
#define CLIPSTORE_X11_WATCH_H

#include <stdbool.h>

#include "secret_rules.h"

/* What the X11 watcher is asked to do besides recording CLIPBOARD. */
typedef struct X11Settings {
  bool primary; /* record PRIMARY too */
  bool no_keep; /* never serve a recorded copy whose owner went away */
  /* Copies made while the active window's class or title matches this
   * extended regular expression (case ignored) are skipped; NULL: none. */
  const char *ignore_window;
  /* What makes a text a secret, which is never recorded. */
  const SecretRules *secrets;
} X11Settings;

/* Watches CLIPBOARD, and PRIMARY too when asked, on the X server named by
 * $DISPLAY. It lives in the program clipstore-x11-watch, which `clipstore
 * watch` runs in its place, so that the X libraries load only for the X
 * watcher and not at every start of the command. */
int watch_x11(const char *dir, const X11Settings *settings);

#endif
