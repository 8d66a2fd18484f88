/* SPDX-License-Identifier: MIT
 *
 * One watcher per display and store. A watcher holds an flock on the file
 * "watcher-DISPLAY.lock" in the store directory for as long as it runs
 * (across the exec of the program that does the watching), so a second one
 * started for the same display and store, by the systemd unit and by an
 * autostart entry say, sees the first and steps aside. */
#ifndef CLIPSTORE_WATCH_LOCK_H
#define CLIPSTORE_WATCH_LOCK_H

#include <stdbool.h>
#include <stdio.h>

enum { WATCHER_CLAIMED, WATCHER_ALREADY_RUNNING, WATCHER_CLAIM_FAILED };

/* Takes the lock of display (the value of WAYLAND_DISPLAY or DISPLAY) on
 * the store dir. WATCHER_CLAIMED with *lock_fd held (inherited across exec,
 * never closed), WATCHER_ALREADY_RUNNING after a message naming the running
 * watcher, or WATCHER_CLAIM_FAILED after a message. */
int claim_watcher(const char *dir, bool wayland, const char *display,
                  int *lock_fd);

/* Writes "watcher: running on DISPLAY (pid N)" for each watcher that runs
 * on dir, or "watcher: not running". EXIT_OK or EXIT_FAIL after a
 * message. */
int print_running_watchers(const char *dir, FILE *out);

#endif
