/* SPDX-License-Identifier: MIT
 *
 * clipstore-wayland-watch: the Wayland watcher of `clipstore watch`, which
 * runs it in its place as "clipstore-wayland-watch DIR [--primary]
 * [--no-keep] [--max-age SECONDS] [--no-detect-secrets]
 * [--secret-pattern ERE]..." with the resolved store directory, and as
 * "clipstore-wayland-watch --probe" to learn whether the compositor offers
 * data-control (and which of its names the watcher binds), and as
 * "clipstore-wayland-watch --globals" by pick to learn which protocols the
 * compositor offers. A program of its own so that only it loads the Wayland
 * client library. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "expiry.h"
#include "messages.h"
#include "option_table.h"
#include "store_dir.h"
#include "wayland_watch.h"

enum {
  WATCH_PRIMARY = 1u << 0,
  WATCH_NO_KEEP = 1u << 1,
  WATCH_NO_DETECT_SECRETS = 1u << 2,
};

static int take_secret_pattern(const char *value, void *secrets) {
  return add_secret_pattern(secrets, value);
}

static const OptionRow kRows[] = {
    {"--primary", VALUE_NONE, NULL, "also the PRIMARY selection", WATCH_PRIMARY,
     false, NULL},
    {"--no-keep", VALUE_NONE, NULL, "do not keep the clipboard", WATCH_NO_KEEP,
     false, NULL},
    {"--max-age", VALUE_REQUIRED, "SECONDS", "erase clips of that age", 0,
     false, take_max_age_seconds},
    {"--no-detect-secrets", VALUE_NONE, NULL,
     "take no copy for a secret by its looks", WATCH_NO_DETECT_SECRETS, false,
     NULL},
    {"--secret-pattern", VALUE_REQUIRED, "ERE",
     "skip copies that match ERE (repeatable)", 0, false, take_secret_pattern},
};
static const OptionTable kOptions = OPTION_TABLE(kRows);

/* The bits of the options given after DIR, and the secret rules they set,
 * or false for a usage error. */
static bool parse(int argc, char **argv, unsigned *given,
                  SecretRules *secrets) {
  if (argc < 2 || !*argv[1])
    return false;
  for (int i = 2; i < argc; ++i) {
    const OptionRow *row = find_option(kOptions, argv[i]);
    const char *value = NULL;
    if (!row || !option_value(argc, argv, &i, row, &value))
      return false;
    *given |= row->bit;
    if (row->take && row->take(value, secrets) != EXIT_OK)
      return false;
  }
  secrets->builtin_off = *given & WATCH_NO_DETECT_SECRETS;
  return true;
}

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--probe") == 0)
    return probe_wayland();
  if (argc == 2 && strcmp(argv[1], "--globals") == 0)
    return print_wayland_globals();
  unsigned given = 0;
  SecretRules secrets = {0};
  if (!parse(argc, argv, &given, &secrets)) {
    free_secret_rules(&secrets);
    char options[512] = "";
    append_usage_options(kOptions, options, sizeof options);
    fprintf(stderr,
            "Usage: clipstore-wayland-watch DIR%s\n"
            "       clipstore-wayland-watch --probe | --globals\n"
            "(run by `clipstore watch`; see clipstore(1))\n",
            options);
    return EXIT_USAGE;
  }
  /* The watcher loads its store at its first copy only: each later copy
   * takes the lock, and the library loads the store again only when
   * another process has saved it. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  expire_due_clips(argv[1]);
  const int status = watch_wayland(argv[1], given & WATCH_PRIMARY,
                                   !(given & WATCH_NO_KEEP), &secrets);
  release_kept_store();
  free_secret_rules(&secrets);
  return status;
}
