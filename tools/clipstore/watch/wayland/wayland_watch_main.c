/* SPDX-License-Identifier: MIT
 *
 * clipstore-wayland-watch: the Wayland watcher of `clipstore watch`, which
 * runs it in its place as "clipstore-wayland-watch DIR [--primary]
 * [--no-keep]" with the resolved store directory. A program of its own so
 * that only it loads the Wayland client library. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "store_dir.h"
#include "wayland_watch.h"

int main(int argc, char **argv) {
  bool primary = false, keep = true, usage = argc < 2 || !*argv[1];
  for (int i = 2; i < argc && !usage; ++i) {
    if (strcmp(argv[i], "--primary") == 0)
      primary = true;
    else if (strcmp(argv[i], "--no-keep") == 0)
      keep = false;
    else
      usage = true;
  }
  if (usage) {
    fputs("Usage: clipstore-wayland-watch DIR [--primary] [--no-keep]\n"
          "(run by `clipstore watch`; see clipstore(1))\n",
          stderr);
    return EXIT_USAGE;
  }
  /* The watcher loads its store at its first copy only: each later copy
   * takes the lock, and the library loads the store again only when
   * another process has saved it. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  const int status = watch_wayland(argv[1], primary, keep);
  release_kept_store();
  return status;
}
