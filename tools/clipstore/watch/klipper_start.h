/* SPDX-License-Identifier: MIT
 *
 * The watchers' start and stop of clipstore-klipper (watch/klipper/), the
 * helper that answers password tools' calls to clear the clipboard
 * manager's history. It is found beside the watcher's own program; a
 * watcher without it (not installed) runs as before. */
#ifndef CLIPSTORE_KLIPPER_START_H
#define CLIPSTORE_KLIPPER_START_H

#include <sys/types.h>

/* Starts the helper for the store directory; its process id, or 0 when it
 * could not be started (it is missing, or fork failed). The helper holds
 * no descriptor of the watcher's (its lock included) and no blocked
 * signal. */
pid_t start_klipper_helper(const char *dir);

/* Ends the helper (pid 0: none) and reaps it. */
void stop_klipper_helper(pid_t pid);

#endif
