// SPDX-License-Identifier: MIT
// Private declarations of the file writing that the index and the image
// files share: a file created anew, written whole, renamed into place.
#pragma once

#include <stddef.h>

enum class WriteResult { ok, open_failed, write_failed, close_failed };

// Creates path anew with mode 0600 for writing; -1 with errno set. A file
// left there by a crashed writer is removed first, and so is a symbolic
// link: writing through one would overwrite its target outside the store
// and then rename the link itself over the destination.
int clip_open_new_file(const char *path);

// Writes all the bytes to fd, continuing short and interrupted writes.
// False with errno set (EIO for a write that wrote nothing and said no
// more).
bool clip_write_all(int fd, const char *p, size_t left);

// Creates or truncates path with mode 0600 and writes the bytes into it.
// On failure after opening, the file is removed; errno tells the cause.
WriteResult clip_write_new_file(const char *path, const void *bytes,
                                size_t byte_count);

// Renames tmp_path over path; on failure removes tmp_path, keeping errno.
bool clip_replace_file(const char *tmp_path, const char *path);

// Puts tmp_path in path's place for a file that need not outlive a crash
// (one rebuilt at the next save): the two swap names, so that the old file
// stays at tmp_path, or tmp_path is renamed to path when nothing is there
// (or the file system cannot swap). A rename over a file makes ext4 write
// the new file's blocks out before it returns, its guard for files
// replaced without fsync; a swap does not. A reader finds the old file or
// the new one at path, never none. On failure removes tmp_path, keeping
// errno.
bool clip_swap_file(const char *tmp_path, const char *path);
