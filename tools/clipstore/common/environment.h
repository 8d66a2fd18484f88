/* SPDX-License-Identifier: MIT
 *
 * What the programs ask of their surroundings: the environment, this
 * program's own path and the package's other programs found from it, and
 * the directories they make for their files. */
#ifndef CLIPSTORE_ENVIRONMENT_H
#define CLIPSTORE_ENVIRONMENT_H

#include <stdbool.h>
#include <stddef.h>

/* Whether the environment variable is set to something other than "". */
bool env_is_set(const char *name);

/* The user's home directory: $HOME, else the password database's; NULL
 * when neither names one. */
const char *home_dir(void);

/* The user's cache directory, $XDG_CACHE_HOME or ~/.cache ($HOME's), into
 * out; false when neither is an absolute path or it does not fit. */
bool cache_dir(char *out, size_t size);

/* This program's own path (from /proc/self/exe) into out. EXIT_OK or
 * EXIT_FAIL after a message. */
int self_path(char *out, size_t size);

/* Where another program of the package is: beside this program (a build
 * tree), else in from_bin, relative to this program's directory, where
 * the installation puts it. True with its path in out. False when it is
 * in neither place, out then holding this program's directory for the
 * caller's message, or "" after a message when this program's own path
 * is unknown. */
bool find_own_program(const char *program, const char *from_bin, char *out,
                      size_t size);

/* Creates each missing directory on the way to path, and path itself, with
 * mode 0700. True, or false with errno set and, when failed_at is not
 * NULL, the directory that could not be made in it. */
bool make_missing_dirs(const char *path, char *failed_at, size_t size);

#endif
