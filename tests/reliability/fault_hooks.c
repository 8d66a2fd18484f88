/* SPDX-License-Identifier: MIT */
// Replacements of the C library's allocation and I/O calls for the fault
// tests. Each forwards to the next definition (the C library's, or a
// sanitizer's or valgrind's when one is in the process), found with
// dlsym(RTLD_NEXT). dlsym itself may allocate while the first lookup runs;
// those few blocks come from a small static arena and are never freed.
#define _GNU_SOURCE
#include "fault_hooks.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

// ---- Lookup of the next definitions ----

static void *(*next_malloc)(size_t);
static void *(*next_calloc)(size_t, size_t);
static void *(*next_realloc)(void *, size_t);
static void (*next_free)(void *);
static ssize_t (*next_write)(int, const void *, size_t);
static ssize_t (*next_pread)(int, void *, size_t, off_t);
static int (*next_close)(int);
static int (*next_rename)(const char *, const char *);
static int (*next_unlink)(const char *);
static int (*next_fstat)(int, struct stat *);

// Set while resolve() runs, so that an allocation made by dlsym comes back through malloc or
// calloc without starting the lookups again.
static int resolving;
#define ARENA_ALIGN 16
static unsigned char arena[16384] __attribute__((aligned(ARENA_ALIGN)));
static size_t arena_used;

// Hands out the next free part of the arena, its offset rounded up to ARENA_ALIGN: with arena_used
// 20 and n 10, the block starts at 32 and arena_used becomes 42.
static void *arena_alloc(size_t n) {
  const size_t start =
      (arena_used + ARENA_ALIGN - 1) / ARENA_ALIGN * ARENA_ALIGN;
  if (start + n > sizeof arena)
    return NULL;
  arena_used = start + n;
  return arena + start;
}

// Tells arena blocks from real ones; the next free and realloc know nothing of the former and must
// not be given them.
static int in_arena(const void *p) {
  const unsigned char *b = p;
  return b >= arena && b < arena + sizeof arena;
}

static void resolve(void) {
  // next_fstat is filled last, so once it is set all the lookups have run. A new lookup belongs
  // before it.
  if (next_fstat || resolving)
    return;
  resolving = 1;
  // free first: a block that a later lookup allocates may be freed by it.
  next_free = (void (*)(void *))dlsym(RTLD_NEXT, "free");
  next_malloc = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
  next_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  next_pread =
      (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  next_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  next_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  next_unlink = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  next_fstat = (int (*)(int, struct stat *))dlsym(RTLD_NEXT, "fstat");
  resolving = 0;
}

// ---- Allocation accounting ----

static int alloc_armed;
static long alloc_count;
static long alloc_fail_at;
static int alloc_fired;

static int tracking;
static long live_blocks;

void fault_alloc_arm(long fail_at) {
  alloc_count = 0;
  alloc_fail_at = fail_at;
  alloc_fired = 0;
  alloc_armed = 1;
}

long fault_alloc_disarm(void) {
  alloc_armed = 0;
  return alloc_count;
}

int fault_alloc_fired(void) {
  return alloc_fired;
}

void fault_track_begin(void) {
  live_blocks = 0;
  tracking = 1;
}

// The balance is kept. A block allocated while tracking must also be freed while tracking, or it
// stays in the balance.
void fault_track_pause(void) {
  tracking = 0;
}

void fault_track_resume(void) {
  tracking = 1;
}

long fault_track_end(void) {
  tracking = 0;
  return live_blocks;
}

// Counts one allocation; 1 when it is the one to fail.
static int allocation_fails(void) {
  if (!alloc_armed)
    return 0;
  // Counted before the comparison, so the count is at least 1 there and fail_at 0 never matches.
  // With fail_at 3 the third call fails and the fourth succeeds again.
  ++alloc_count;
  if (alloc_count != alloc_fail_at)
    return 0;
  alloc_fired = 1;
  errno = ENOMEM;
  return 1;
}

void *malloc(size_t n) {
  resolve();
  // Reached by dlsym's own allocations, which are neither counted nor tracked.
  if (!next_malloc)
    return arena_alloc(n);
  if (allocation_fails())
    return NULL;
  void *p = next_malloc(n);
  if (p && tracking)
    ++live_blocks;
  return p;
}

void *calloc(size_t count, size_t size) {
  resolve();
  if (!next_calloc)
    return arena_alloc(count * size); // the arena is zero already
  if (allocation_fails())
    return NULL;
  void *p = next_calloc(count, size);
  if (p && tracking)
    ++live_blocks;
  return p;
}

void *realloc(void *old, size_t n) {
  resolve();
  // An arena block moves to a new one from malloc, which does the counting and tracking for this
  // call.
  if (old && in_arena(old)) {
    // The arena records no block sizes, so the copy is bounded by the arena's end: for a block at
    // offset 16320 and n 100, 64 bytes are copied.
    const size_t left = (size_t)(arena + sizeof arena - (unsigned char *)old);
    void *p = malloc(n);
    if (p)
      memcpy(p, old, n < left ? n : left);
    return p;
  }
  if (!next_realloc)
    return arena_alloc(n);
  if (allocation_fails())
    return NULL;
  void *p = next_realloc(old, n);
  // Only a change in the number of blocks moves the balance: a resize, or a failure that keeps the
  // old block, leaves it alone.
  if (tracking) {
    if (!old && p)
      ++live_blocks;
    else if (old && n == 0 && !p)
      --live_blocks;
  }
  return p;
}

void free(void *p) {
  if (!p || in_arena(p))
    return;
  resolve();
  if (!next_free)
    return; // only while the first lookup runs, before any real block
  // Blocks allocated before fault_track_begin() count here too, so the balance can go below zero.
  if (tracking)
    --live_blocks;
  next_free(p);
}

// ---- I/O ----

static int io_armed;
static enum FaultIoCall io_call;
static int io_nth;
static int io_error;
static int io_seen;
static int io_fired;
static long io_write_limit;
static long io_read_limit;

void fault_io_arm(enum FaultIoCall call, int nth, int error_number) {
  io_call = call;
  io_nth = nth;
  io_error = error_number;
  io_seen = 0;
  io_fired = 0;
  io_armed = 1;
}

// The limit holds from this call on, armed fault or not; fault_io_arm() leaves it in place and
// fault_io_disarm() clears it.
void fault_io_limit_writes(long max_bytes) {
  io_write_limit = max_bytes;
}

void fault_io_limit_reads(long max_bytes) {
  io_read_limit = max_bytes;
}

int fault_io_disarm(void) {
  io_armed = 0;
  io_write_limit = 0;
  io_read_limit = 0;
  return io_fired;
}

// Counts one call of the kind; 1 when it is the one to fail.
static int io_fails(enum FaultIoCall call) {
  if (!io_armed || call != io_call)
    return 0;
  // Only calls of the armed kind are counted: with nth 2 and FAULT_IO_CLOSE, the first close
  // passes, the second fails and later ones pass again.
  if (++io_seen != io_nth)
    return 0;
  io_fired = 1;
  return 1;
}

ssize_t write(int fd, const void *bytes, size_t count) {
  resolve();
  if (io_fails(FAULT_IO_WRITE)) {
    errno = io_error;
    return -1;
  }
  // With a limit of 7, a write of 5000 bytes passes on 7, and each continuation is a further call
  // that io_fails() counts.
  if (io_write_limit > 0 && count > (size_t)io_write_limit)
    count = (size_t)io_write_limit;
  return next_write(fd, bytes, count);
}

ssize_t pread(int fd, void *bytes, size_t count, off_t offset) {
  resolve();
  if (io_fails(FAULT_IO_PREAD)) {
    if (io_error == 0)
      return 0;
    errno = io_error;
    return -1;
  }
  if (io_read_limit > 0 && count > (size_t)io_read_limit)
    count = (size_t)io_read_limit;
  return next_pread(fd, bytes, count, offset);
}

int close(int fd) {
  resolve();
  if (io_fails(FAULT_IO_CLOSE)) {
    next_close(fd);
    // Set after the real close, which may change errno itself.
    errno = io_error;
    return -1;
  }
  return next_close(fd);
}

// ---- Journal ----

static int journal_on;
static char journal[8192];
static size_t journal_used;

void fault_journal_begin(void) {
  journal_used = 0;
  journal[0] = '\0';
  journal_on = 1;
}

const char *fault_journal_end(void) {
  journal_on = 0;
  return journal;
}

static void note(const char *what, const char *path) {
  if (!journal_on)
    return;
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  const int n = snprintf(journal + journal_used, sizeof journal - journal_used,
                         "%s %s\n", what, name);
  // snprintf's count leaves out the terminator, so the next note starts on it and continues the
  // string. A note that does not fit leaves journal_used alone, and the next is written over its
  // cut-off text.
  if (n > 0 && journal_used + (size_t)n < sizeof journal)
    journal_used += (size_t)n;
}

int unlink(const char *path) {
  resolve();
  // Noted before the call, so an unlink that finds no file is in the journal too.
  note("unlink", path);
  return next_unlink(path);
}

static void (*after_rename_action)(void *);
static void *after_rename_arg;

void fault_after_rename(void (*action)(void *), void *arg) {
  after_rename_action = action;
  after_rename_arg = arg;
}

int rename(const char *from, const char *to) {
  resolve();
  note("rename", to);
  if (io_fails(FAULT_IO_RENAME)) {
    errno = io_error;
    return -1;
  }
  const int r = next_rename(from, to);
  void (*action)(void *) = after_rename_action;
  // A failed rename leaves the action waiting for the next one that succeeds.
  if (r == 0 && action) {
    const int saved = errno;
    // Cleared before the action runs, or a rename inside the action would start it again.
    after_rename_action = NULL;
    action(after_rename_arg);
    errno = saved;
  }
  return r;
}

int fstat(int fd, struct stat *st) {
  resolve();
  // On the injected failure st is left unwritten.
  if (io_fails(FAULT_IO_FSTAT)) {
    errno = io_error;
    return -1;
  }
  return next_fstat(fd, st);
}
