/* SPDX-License-Identifier: MIT
 *
 * clipstore-wayland-watch: the Wayland watcher of `clipstore watch`, which
 * runs it in its place as "clipstore-wayland-watch DIR [--primary]
 * [--no-keep]" with the resolved store directory, and as
 * "clipstore-wayland-watch --probe" to learn whether the compositor offers
 * data-control, and as "clipstore-wayland-watch --globals" by pick to
 * learn which protocols the compositor offers. A program of its own so that
 * only it loads the Wayland client library. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "option_table.h"
#include "store_dir.h"
#include "wayland_watch.h"

enum { WATCH_PRIMARY = 1u << 0, WATCH_NO_KEEP = 1u << 1 };

static const OptionRow kRows[] = {
    {"--primary", VALUE_NONE, NULL, "also the PRIMARY selection", WATCH_PRIMARY,
     false, NULL},
    {"--no-keep", VALUE_NONE, NULL, "do not keep the clipboard", WATCH_NO_KEEP,
     false, NULL},
};
static const OptionTable kOptions = OPTION_TABLE(kRows);

/* The bits of the options given after DIR, or false for a usage error. */
static bool parse(int argc, char **argv, unsigned *given) {
  if (argc < 2 || !*argv[1])
    return false;
  for (int i = 2; i < argc; ++i) {
    const OptionRow *row = find_option(kOptions, argv[i]);
    const char *value = NULL;
    if (!row || !option_value(argc, argv, &i, row, &value))
      return false;
    *given |= row->bit;
  }
  return true;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0)
    return probe_wayland();
  if (argc == 2 && strcmp(argv[1], "--globals") == 0)
    return print_wayland_globals();
  unsigned given = 0;
  if (!parse(argc, argv, &given)) {
    char options[256] = "";
    append_usage_options(kOptions, options, sizeof options);
    fprintf(stderr,
            "Usage: clipstore-wayland-watch DIR%s\n"
            "(run by `clipstore watch`; see clipstore(1))\n",
            options);
    return EXIT_USAGE;
  }
  /* The watcher loads its store at its first copy only: each later copy
   * takes the lock, and the library loads the store again only when
   * another process has saved it. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  const int status =
      watch_wayland(argv[1], given & WATCH_PRIMARY, !(given & WATCH_NO_KEEP));
  release_kept_store();
  return status;
}
