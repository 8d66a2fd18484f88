/* SPDX-License-Identifier: MIT
 *
 * The watch command, which runs the clipboard watcher of the session. */
#ifndef CLIPSTORE_WATCH_COMMAND_H
#define CLIPSTORE_WATCH_COMMAND_H

#include "options.h"

/* The `watch` command: Wayland when WAYLAND_DISPLAY is set and --x11 is not
 * given, else X11. */
int run_watch(const Options *o);

#endif
