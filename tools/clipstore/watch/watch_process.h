/* SPDX-License-Identifier: MIT
 *
 * What the watcher programs need of their own process: the signals that
 * stop it. */
#ifndef CLIPSTORE_WATCH_PROCESS_H
#define CLIPSTORE_WATCH_PROCESS_H

#include <stddef.h>

/* Blocks SIGINT and SIGTERM (and the extra signal, when not 0) and returns
 * a signalfd that reports them, or -1 after a message. */
int open_stop_signals(int extra_signal);

#endif
