// SPDX-License-Identifier: MIT
// The start of the next index, written ahead: see clip_written_ahead.h.
#include "clip_written_ahead.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "clip_index_write.h"

namespace {

// The file is known by its identity, not held open: a save by another
// host, or a wipe, that removes the temporary frees its bytes at once, so
// a clip erased there stays in no file of this process's.
struct WrittenAhead {
  bool noted = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {}, ctime = {};
  uint64_t bytes = 0; // the file's length as written
  char opening[kIndexOpeningMax];
  size_t opening_len = 0;
  uint64_t *serials = nullptr;
  size_t *lens = nullptr;
  int32_t count = 0;
};

WrittenAhead g_ahead;

void forget_ahead() {
  free(g_ahead.serials);
  free(g_ahead.lens);
  g_ahead = WrittenAhead{};
}

bool same_time(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether st is the file written ahead, as it was written: no other save
// has removed, replaced or changed it since.
bool is_ours(const struct stat &st) {
  return g_ahead.noted && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         st.st_dev == g_ahead.dev && st.st_ino == g_ahead.ino &&
         static_cast<uint64_t>(st.st_size) == g_ahead.bytes &&
         same_time(st.st_mtim, g_ahead.mtime) &&
         same_time(st.st_ctim, g_ahead.ctime);
}

// The temporary at path open for writing when it is still the file
// written ahead, else -1.
int open_if_ours(const char *path) {
  if (!g_ahead.noted || !path)
    return -1;
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !is_ours(st))) {
    close(fd);
    return -1;
  }
  return fd;
}

bool still_ours(const char *path) {
  struct stat st;
  return path && lstat(path, &st) == 0 && is_ours(st);
}

} // namespace

void clip_ahead_note(int fd, const char *opening, size_t opening_len,
                     const uint64_t *serials, const size_t *lens,
                     int32_t count) {
  clip_ahead_drop(nullptr, false);
  struct stat st;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  uint64_t *kept_serials =
      static_cast<uint64_t *>(malloc((n ? n : 1) * sizeof *serials));
  size_t *kept_lens = static_cast<size_t *>(malloc((n ? n : 1) * sizeof *lens));
  const bool known = fstat(fd, &st) == 0;
  close(fd);
  if (!kept_serials || !kept_lens || !known ||
      opening_len > sizeof g_ahead.opening) {
    // Nothing to remember it by: the file stays a stale temporary, which
    // the next save replaces.
    free(kept_serials);
    free(kept_lens);
    return;
  }
  memcpy(kept_serials, serials, n * sizeof *serials);
  memcpy(kept_lens, lens, n * sizeof *lens);
  g_ahead.noted = true;
  g_ahead.dev = st.st_dev;
  g_ahead.ino = st.st_ino;
  g_ahead.mtime = st.st_mtim;
  g_ahead.ctime = st.st_ctim;
  g_ahead.bytes = static_cast<uint64_t>(st.st_size);
  memcpy(g_ahead.opening, opening, opening_len);
  g_ahead.opening_len = opening_len;
  g_ahead.serials = kept_serials;
  g_ahead.lens = kept_lens;
  g_ahead.count = count;
}

bool clip_ahead_holds(const char *path, const char *opening, size_t opening_len,
                      const uint64_t *serials, int32_t count) {
  return count == g_ahead.count && opening_len == g_ahead.opening_len &&
         memcmp(opening, g_ahead.opening, opening_len) == 0 &&
         (count == 0 ||
          memcmp(serials, g_ahead.serials,
                 static_cast<size_t>(count) * sizeof *serials) == 0) &&
         still_ours(path);
}

uint64_t clip_ahead_take(const char *path, const char *opening,
                         size_t opening_len, const uint64_t *serials,
                         int32_t count, int *fd) {
  *fd = -1;
  if (opening_len != g_ahead.opening_len)
    return 0;
  int32_t same = 0;
  uint64_t held = opening_len;
  while (same < count && same < g_ahead.count &&
         serials[same] == g_ahead.serials[same]) {
    held += g_ahead.lens[same] + 2;
    ++same;
  }
  if (same == 0)
    return 0;
  const int ahead_fd = open_if_ours(path);
  if (ahead_fd < 0)
    return 0;
  // The index's last clip object is followed by the closing, not by the
  // separator written ahead after it.
  if (same == count)
    held -= 2;
  // A change that adds no clip (a pin, a delete, a move to the top) keeps
  // the next id: the opening, of the same length, is written over.
  const bool reopened = memcmp(opening, g_ahead.opening, opening_len) == 0 ||
                        pwrite(ahead_fd, opening, opening_len, 0) ==
                            static_cast<ssize_t>(opening_len);
  if (!reopened ||
      (held < g_ahead.bytes &&
       ftruncate(ahead_fd, static_cast<off_t>(held)) != 0) ||
      lseek(ahead_fd, static_cast<off_t>(held), SEEK_SET) < 0) {
    // Whatever the file holds now, it is no longer what was noted.
    close(ahead_fd);
    forget_ahead();
    return 0;
  }
  *fd = ahead_fd;
  forget_ahead();
  return held;
}

void clip_ahead_drop(const char *path, bool remove) {
  if (remove && still_ours(path))
    unlink(path);
  forget_ahead();
}
