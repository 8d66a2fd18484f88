/* SPDX-License-Identifier: MIT
 *
 * The help: the overview of clipstore --help, and per command its usage,
 * options and an example, all read from the command table. */
#ifndef CLIPSTORE_HELP_H
#define CLIPSTORE_HELP_H

#include "options.h"

/* Writes the overview; EXIT_OK or EXIT_FAIL when the output fails. */
int write_overview(void);
/* Writes the help of command c; the same statuses. */
int write_command_help(const CommandInfo *c);
/* clipstore help [COMMAND]. */
int run_help(const Options *o);

#endif
