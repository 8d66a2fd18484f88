// SPDX-License-Identifier: MIT
// Fault injection for one test program: replacements of malloc, calloc,
// realloc and free, and of write, pread, close, rename and fstat, linked
// into that program only. They pass every call through to the C library
// unless a test has armed them, so that only the call under test is
// counted and failed.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// ---- Allocations ----

// Starts counting allocations (malloc, calloc, realloc); the fail_at-th
// one (1-based) returns NULL with ENOMEM. fail_at 0 fails none.
void fault_alloc_arm(long fail_at);
// Stops counting; returns the number of allocations counted since arming.
long fault_alloc_disarm(void);
// 1 when the armed allocation failure has happened since arming.
int fault_alloc_fired(void);

// Leak accounting: between begin and end, every block allocated adds one
// and every block freed takes one away; end returns the balance. Pausing
// leaves out the test's own work in between.
void fault_track_begin(void);
void fault_track_pause(void);
void fault_track_resume(void);
long fault_track_end(void);

// ---- I/O ----

enum FaultIoCall {
  FAULT_IO_WRITE,
  FAULT_IO_CLOSE,
  FAULT_IO_RENAME,
  FAULT_IO_FSTAT,
  FAULT_IO_PREAD,
  FAULT_IO_CALL_COUNT
};

// The nth (1-based) call of the given kind made after arming fails with
// error_number (a failed close still releases the descriptor; a pread
// armed with error_number 0 returns 0, an end of file that comes early).
// Only one fault is armed at a time.
void fault_io_arm(enum FaultIoCall call, int nth, int error_number);
// While armed, every write passes at most max_bytes to the system (0 ends
// the limit): a short write the caller must continue.
void fault_io_limit_writes(long max_bytes);
// The same for pread: a short read the caller must continue.
void fault_io_limit_reads(long max_bytes);
// Disarms; returns 1 when the armed fault happened.
int fault_io_disarm(void);

// The next rename that succeeds is followed, before it returns, by
// action(arg): what another process could do at that moment. The action's
// own renames pass straight through.
void fault_after_rename(void (*action)(void *), void *arg);

// ---- Order of file changes ----

// While on, every rename and unlink is noted as "rename <to>" or
// "unlink <path>" (file names without their directory), one per line.
void fault_journal_begin(void);
// Stops noting; returns the notes (valid until the next begin).
const char *fault_journal_end(void);

#ifdef __cplusplus
}
#endif
