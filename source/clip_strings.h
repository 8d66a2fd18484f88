// SPDX-License-Identifier: MIT
// Private declarations of the shared read buffer: a loaded entry's strings
// point into the one block the index was read into, which counts them.
#pragma once

#include <stddef.h>

// Releases an entry's string or a returned string (NULL allowed): a loaded
// string is one user less of the read buffer it lies in, which is freed with
// its last user; any other string is a heap block of its own.
void clip_release_string(char *s);

// A buffer of size bytes for the index, or NULL: a heap block when small, a
// mapping with its pages populated (or of huge pages) when large.
char *clip_read_buffer(size_t size);

// Releases a buffer from clip_read_buffer that was never shared (NULL
// allowed); size as it was asked for.
void clip_release_read_buffer(char *buffer, size_t size);

// Makes the size bytes at buffer (from clip_read_buffer) a shared block
// whose one user is the caller; false when out of memory.
bool clip_share_block(char *buffer, size_t size);

// One more user of the shared block that s lies in; returns s.
char *clip_share_string(char *s);

// Releases the loader's own use of a shared block when the scope ends.
struct SharedBlockGuard {
  char *begin;
  ~SharedBlockGuard() {
    clip_release_string(begin);
  }
};
