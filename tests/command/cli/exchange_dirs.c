/* SPDX-License-Identifier: MIT
 *
 * Someone who may write the directory that holds a store: exchanges two of
 * its entries (the store directory and a planted directory, or a link to
 * one) with renameat2(RENAME_EXCHANGE) again and again, as fast as it can,
 * so that each name leads now to one, now to the other. Prints "exchanging"
 * once the first exchange is made; on SIGTERM or SIGINT it puts both back
 * where they were, prints the number of exchanges made and exits 0. Exits
 * 77 when the file system cannot exchange entries, 1 on another failure.
 * It stops the same way when the test that started it goes away.
 * Usage: exchange_dirs PATH PATH */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

static volatile sig_atomic_t g_stop = 0;

static void on_stop(int signal_number) {
  (void)signal_number;
  g_stop = 1;
}

static int exchange(const char *a, const char *b) {
  return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: exchange_dirs PATH PATH\n");
    return 2;
  }
  struct sigaction stop = {.sa_handler = on_stop};
  sigaction(SIGTERM, &stop, NULL);
  sigaction(SIGINT, &stop, NULL);
  const pid_t test = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != test)
    g_stop = 1;
  if (exchange(argv[1], argv[2]) != 0) {
    const int err = errno;
    fprintf(stderr, "exchange_dirs: %s\n", strerror(err));
    return err == EINVAL || err == ENOSYS ? 77 : 1;
  }
  unsigned long long exchanges = 1;
  printf("exchanging\n");
  fflush(stdout);
  while (!g_stop || exchanges % 2 != 0) {
    if (exchange(argv[1], argv[2]) == 0) {
      ++exchanges;
    } else if (errno != EINTR) {
      fprintf(stderr, "exchange_dirs: %s\n", strerror(errno));
      return 1;
    }
  }
  printf("%llu\n", exchanges);
  return 0;
}
