/* SPDX-License-Identifier: MIT
 *
 * The least that one call of a command keeping its history in one index
 * file can cost: a process that starts, reads the whole index, writes the
 * same bytes to a temporary file and renames it over a file beside the
 * index (never over the index itself: that would be another process's
 * save, which the next call of the command would load again). It is linked
 * statically, so its start is the kernel's exec with no dynamic loader.
 *
 * Usage: clipstore_process_floor INDEX TARGET
 * TARGET.tmp is written, then renamed to TARGET. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads the whole file into a new block; NULL on failure. */
static char *read_whole(const char *path, size_t *size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0)
      close(fd);
    return NULL;
  }
  char *bytes = malloc((size_t)st.st_size + 1);
  size_t got = 0;
  while (bytes && got < (size_t)st.st_size) {
    const ssize_t n = read(fd, bytes + got, (size_t)st.st_size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      free(bytes);
      bytes = NULL;
      break;
    }
    got += (size_t)n;
  }
  close(fd);
  *size = got;
  return bytes;
}

/* In pieces of the size in which the library writes the index. */
#define WRITE_PIECE_BYTES (256 * 1024)

static int write_whole(const char *path, const char *bytes, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return 0;
  while (size > 0) {
    const ssize_t n =
        write(fd, bytes, size < WRITE_PIECE_BYTES ? size : WRITE_PIECE_BYTES);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      close(fd);
      return 0;
    }
    bytes += n;
    size -= (size_t)n;
  }
  return close(fd) == 0;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: clipstore_process_floor INDEX TARGET\n");
    return 2;
  }
  size_t size = 0;
  char *bytes = read_whole(argv[1], &size);
  if (!bytes) {
    perror(argv[1]);
    return 1;
  }
  char tmp[4096];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]) >= (int)sizeof tmp) {
    fprintf(stderr, "clipstore_process_floor: %s: name too long\n", argv[2]);
    return 1;
  }
  if (!write_whole(tmp, bytes, size) || rename(tmp, argv[2]) != 0) {
    perror(tmp);
    return 1;
  }
  free(bytes);
  return 0;
}
