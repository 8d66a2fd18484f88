// SPDX-License-Identifier: MIT
// The start of the next index, written ahead: see clip_written_ahead.h.
#include "clip_written_ahead.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clip_index_write.h"

namespace {

struct WrittenAhead {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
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

// Whether the temporary at path is still the file written ahead, as long
// as it was written: no other save has removed or replaced it since.
bool still_ours(const char *path) {
  struct stat held, named;
  return g_ahead.fd >= 0 && fstat(g_ahead.fd, &held) == 0 &&
         held.st_nlink == 1 &&
         static_cast<uint64_t>(held.st_size) == g_ahead.bytes &&
         lstat(path, &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino && held.st_dev == g_ahead.dev &&
         held.st_ino == g_ahead.ino;
}

} // namespace

void clip_ahead_note(int fd, const char *path, const char *opening,
                     size_t opening_len, const uint64_t *serials,
                     const size_t *lens, int32_t count) {
  clip_ahead_drop(path, false);
  struct stat st;
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  uint64_t *kept_serials =
      static_cast<uint64_t *>(malloc((n ? n : 1) * sizeof *serials));
  size_t *kept_lens = static_cast<size_t *>(malloc((n ? n : 1) * sizeof *lens));
  if (!kept_serials || !kept_lens || fstat(fd, &st) != 0 ||
      opening_len > sizeof g_ahead.opening) {
    // Nothing to remember it by: the file stays a stale temporary, which
    // the next save replaces.
    free(kept_serials);
    free(kept_lens);
    close(fd);
    return;
  }
  memcpy(kept_serials, serials, n * sizeof *serials);
  memcpy(kept_lens, lens, n * sizeof *lens);
  g_ahead.fd = fd;
  g_ahead.dev = st.st_dev;
  g_ahead.ino = st.st_ino;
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
  if (!still_ours(path) || opening_len != g_ahead.opening_len)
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
  // The index's last clip object is followed by the closing, not by the
  // separator written ahead after it.
  if (same == count)
    held -= 2;
  // A change that adds no clip (a pin, a delete, a move to the top) keeps
  // the next id: the opening, of the same length, is written over.
  const bool reopened = memcmp(opening, g_ahead.opening, opening_len) == 0 ||
                        pwrite(g_ahead.fd, opening, opening_len, 0) ==
                            static_cast<ssize_t>(opening_len);
  if (!reopened ||
      (held < g_ahead.bytes &&
       ftruncate(g_ahead.fd, static_cast<off_t>(held)) != 0) ||
      lseek(g_ahead.fd, static_cast<off_t>(held), SEEK_SET) < 0) {
    // Whatever the file holds now, it is no longer what was noted.
    g_ahead.bytes = UINT64_MAX;
    return 0;
  }
  *fd = g_ahead.fd;
  g_ahead.fd = -1;
  forget_ahead();
  return held;
}

void clip_ahead_drop(const char *path, bool remove) {
  if (remove && path && still_ours(path))
    unlink(path);
  if (g_ahead.fd >= 0)
    close(g_ahead.fd);
  forget_ahead();
}
