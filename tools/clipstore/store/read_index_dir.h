/* SPDX-License-Identifier: MIT
 *
 * Where the library writes the read index of a store: a file of the
 * user's own outside the store directory, in the runtime directory
 * ($XDG_RUNTIME_DIR) or else the cache directory, under
 * clipstore/read-index/, named by the store directory's device and inode
 * so that two stores never share one. */
#ifndef CLIPSTORE_READ_INDEX_DIR_H
#define CLIPSTORE_READ_INDEX_DIR_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/stat.h>

/* Writes into out the path (through /proc/self/fd, to a directory this
 * process holds open) of the read index of the store directory whose
 * status is store. False when there is no directory to use: none is set, one
 * level is missing and cannot be made, is a link, is another user's or may
 * be written by others. Says nothing: without a read index, reads load the
 * store as they always did. */
bool read_index_path(const struct stat *store, char *out, size_t size);

#endif
