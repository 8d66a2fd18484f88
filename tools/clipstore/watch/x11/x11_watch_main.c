/* SPDX-License-Identifier: MIT
 *
 * clipstore-x11-watch: the X11 watcher of `clipstore watch`, which runs it
 * in its place as "clipstore-x11-watch DIR [--primary] [--no-keep]
 * [--ignore-window REGEX]" with the resolved store directory. A program of its
 * own so that only it loads the X libraries. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "store_dir.h"
#include "x11_watch.h"

static bool parse(int argc, char **argv, X11Settings *s) {
  if (argc < 2 || !*argv[1])
    return false;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--primary") == 0)
      s->primary = true;
    else if (strcmp(argv[i], "--no-keep") == 0)
      s->no_keep = true;
    else if (strcmp(argv[i], "--ignore-window") == 0 && i + 1 < argc)
      s->ignore_window = argv[++i];
    else
      return false;
  }
  return true;
}

int main(int argc, char **argv) {
  X11Settings settings = {0};
  if (!parse(argc, argv, &settings)) {
    fputs("Usage: clipstore-x11-watch DIR [--primary] [--no-keep] "
          "[--ignore-window REGEX]\n"
          "(run by `clipstore watch`; see clipstore(1))\n",
          stderr);
    return EXIT_USAGE;
  }
  /* The watcher loads its store at its first copy only: each later copy
   * takes the lock, and the library loads the store again only when
   * another process has saved it. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  const int status = watch_x11(argv[1], &settings);
  release_kept_store();
  return status;
}
