/* SPDX-License-Identifier: MIT
 *
 * The Wayland clipboard watcher: records every copy into the store
 * directory dir (already resolved and created) until SIGINT or SIGTERM
 * (EXIT_OK), or until it loses its display or its helper process (EXIT_FAIL
 * after a message). */
#ifndef CLIPSTORE_WAYLAND_WATCH_H
#define CLIPSTORE_WAYLAND_WATCH_H

#include <stdbool.h>

#include "secret_rules.h"

/* Watches the clipboard, and PRIMARY too when primary is set, on the
 * Wayland display of $WAYLAND_DISPLAY through the data-control protocol;
 * with keep, offers the clipboard's recorded copy again when the program
 * that copied goes away; a text that the secret rules take for a secret is
 * not recorded. It lives in the program clipstore-wayland-watch,
 * the only one linked with libwayland-client. */
int watch_wayland(const char *dir, bool primary, bool keep,
                  const SecretRules *secrets);

/* Whether the compositor of $WAYLAND_DISPLAY offers data-control under
 * either name: EXIT_OK, after printing on standard output the manager that
 * watch binds there ("ext_data_control_manager_v1 version 1"),
 * EXIT_NO_DATA_CONTROL (GNOME's Mutter, weston), or EXIT_FAIL after a
 * message when the display cannot be reached. It only looks: it records
 * nothing and takes no lock. */
int probe_wayland(void);

/* Prints the interface name of each global the compositor announces, one
 * a line: EXIT_OK, or EXIT_FAIL after a message when the display cannot
 * be reached. */
int print_wayland_globals(void);

#endif
