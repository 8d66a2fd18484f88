/* SPDX-License-Identifier: MIT
 *
 * clipstore-x11-watch: the X11 watcher of `clipstore watch`, which runs it
 * in its place as "clipstore-x11-watch DIR [--primary]" with the resolved
 * store directory. A program of its own so that only it loads the X
 * libraries. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "watch.h"

int main(int argc, char **argv) {
  const bool primary = argc == 3 && strcmp(argv[2], "--primary") == 0;
  if (argc < 2 || argc > 3 || (argc == 3 && !primary) || !*argv[1]) {
    fputs("Usage: clipstore-x11-watch DIR [--primary]\n"
          "(run by `clipstore watch`; see clipstore(1))\n",
          stderr);
    return EXIT_USAGE;
  }
  return watch_x11(argv[1], primary);
}
