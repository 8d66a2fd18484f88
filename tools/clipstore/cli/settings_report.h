/* SPDX-License-Identifier: MIT
 *
 * The settings in force, as status shows them: each key of the config
 * file, its value, and where that came from. */
#ifndef CLIPSTORE_SETTINGS_REPORT_H
#define CLIPSTORE_SETTINGS_REPORT_H

#include <stdio.h>

/* Writes "config file: PATH" and one "KEY: VALUE (SOURCE)" line per key
 * (per value of a key that several lines add), the source being the
 * command line, an environment variable, a line of the config file or the
 * default. dir is the store directory in force. Reads what
 * apply_config_file recorded. */
void print_settings(const char *dir, FILE *out);

#endif
