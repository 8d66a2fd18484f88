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

// size bytes of a shared block's mapping of huge pages beyond the bytes it
// holds, which no string points into: memory this process already has (a
// huge page is zeroed whole when it is first touched), for a save to
// stream through instead of a new buffer that would fault in a page per
// 4 KiB. Good while the block's strings are held (during a save of the
// store they belong to); NULL when no block has that much to spare.
char *clip_read_buffer_slack(size_t size);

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
