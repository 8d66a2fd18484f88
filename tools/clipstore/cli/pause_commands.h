/* SPDX-License-Identifier: MIT
 *
 * The pause, resume and status commands. */
#ifndef CLIPSTORE_PAUSE_COMMANDS_H
#define CLIPSTORE_PAUSE_COMMANDS_H

#include <stdbool.h>
#include <stdint.h>

#include "options.h"

/* A duration such as 30s, 10m, 1h, 2d, 1w or 1h30m: whole counts, each
 * with its unit, more than 0 seconds and at most ten years. */
bool parse_duration(const char *text, int64_t *seconds);
int run_pause(const Options *o);
int run_resume(const Options *o);
int run_status(const Options *o);

#endif
