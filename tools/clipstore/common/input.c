/* SPDX-License-Identifier: MIT
 *
 * Reading standard input to its end. */
#include <errno.h>
#include <poll.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "input.h"
#include "messages.h"

/* Makes room for at least one more kept byte. */
static int grow_input(Input *in, size_t *capacity, size_t keep_max) {
  if (*capacity > in->len)
    return EXIT_OK;
  size_t grown = *capacity ? *capacity * 2 : 65536;
  if (grown > keep_max)
    grown = keep_max;
  unsigned char *p = realloc(in->bytes, grown);
  if (!p)
    return fail("out of memory");
  in->bytes = p;
  *capacity = grown;
  return EXIT_OK;
}

/* A descriptor opened non-blocking (a watcher may hand one over) has no
 * data yet: wait for it as a blocking read would. */
static int wait_for_input(void) {
  struct pollfd p = {.fd = STDIN_FILENO, .events = POLLIN};
  while (poll(&p, 1, -1) < 0)
    if (errno != EINTR)
      return fail_errno(errno, "cannot wait for standard input");
  return EXIT_OK;
}

int read_input(Input *in, size_t keep_max) {
  static unsigned char discard[65536];
  size_t capacity = 0;
  for (;;) {
    const bool keeping = in->len < keep_max;
    if (keeping && grow_input(in, &capacity, keep_max) != EXIT_OK)
      return EXIT_FAIL;
    unsigned char *dest = keeping ? in->bytes + in->len : discard;
    const size_t room = keeping ? capacity - in->len : sizeof discard;
    const ssize_t n = read(STDIN_FILENO, dest, room);
    if (n == 0)
      return EXIT_OK;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for_input() != EXIT_OK)
        return EXIT_FAIL;
    } else if (n < 0 && errno != EINTR) {
      return fail_errno(errno, "cannot read standard input");
    } else if (n > 0) {
      in->total += (size_t)n;
      if (keeping)
        in->len += (size_t)n;
    }
  }
}

void free_input(Input *in) {
  free(in->bytes);
  in->bytes = NULL;
  in->len = in->total = 0;
}
