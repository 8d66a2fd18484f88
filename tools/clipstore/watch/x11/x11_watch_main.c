/* SPDX-License-Identifier: MIT
 *
 * clipstore-x11-watch: the X11 watcher of `clipstore watch`, which runs it
 * in its place as "clipstore-x11-watch DIR [--primary] [--no-keep]
 * [--ignore-window REGEX] [--max-age SECONDS] [--no-detect-secrets]
 * [--secret-pattern ERE]..." with the resolved store directory. A program of
 * its own so that only it loads the X libraries. */
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "expiry.h"
#include "messages.h"
#include "option_table.h"
#include "store_dir.h"
#include "x11_watch.h"

enum {
  WATCH_PRIMARY = 1u << 0,
  WATCH_NO_KEEP = 1u << 1,
  WATCH_NO_DETECT_SECRETS = 1u << 2,
};

/* What the command line sets: the settings, and the secret rules they
 * point to. */
typedef struct Arguments {
  X11Settings settings;
  SecretRules secrets;
} Arguments;

static int take_ignore_window(const char *value, void *arguments) {
  Arguments *a = arguments;
  a->settings.ignore_window = value;
  return EXIT_OK;
}

static int take_secret_pattern(const char *value, void *arguments) {
  Arguments *a = arguments;
  return add_secret_pattern(&a->secrets, value);
}

static const OptionRow kRows[] = {
    {"--primary", VALUE_NONE, NULL, "also the PRIMARY selection", WATCH_PRIMARY,
     false, NULL},
    {"--no-keep", VALUE_NONE, NULL, "do not keep the clipboard", WATCH_NO_KEEP,
     false, NULL},
    {"--ignore-window", VALUE_REQUIRED, "REGEX",
     "skip copies made in matching windows", 0, false, take_ignore_window},
    {"--max-age", VALUE_REQUIRED, "SECONDS", "erase clips of that age", 0,
     false, take_max_age_seconds},
    {"--no-detect-secrets", VALUE_NONE, NULL,
     "take no copy for a secret by its looks", WATCH_NO_DETECT_SECRETS, false,
     NULL},
    {"--secret-pattern", VALUE_REQUIRED, "ERE",
     "skip copies that match ERE (repeatable)", 0, false, take_secret_pattern},
};
static const OptionTable kOptions = OPTION_TABLE(kRows);

static bool parse(int argc, char **argv, Arguments *a) {
  if (argc < 2 || !*argv[1])
    return false;
  unsigned given = 0;
  for (int i = 2; i < argc; ++i) {
    const OptionRow *row = find_option(kOptions, argv[i]);
    const char *value = NULL;
    if (!row || !option_value(argc, argv, &i, row, &value))
      return false;
    given |= row->bit;
    if (row->take && row->take(value, a) != EXIT_OK)
      return false;
  }
  a->settings.primary = given & WATCH_PRIMARY;
  a->settings.no_keep = given & WATCH_NO_KEEP;
  a->secrets.builtin_off = given & WATCH_NO_DETECT_SECRETS;
  return true;
}

int main(int argc, char **argv) {
  Arguments a = {0};
  a.settings.secrets = &a.secrets;
  if (!parse(argc, argv, &a)) {
    free_secret_rules(&a.secrets);
    char options[512] = "";
    append_usage_options(kOptions, options, sizeof options);
    fprintf(stderr,
            "Usage: clipstore-x11-watch DIR%s\n"
            "(run by `clipstore watch`; see clipstore(1))\n",
            options);
    return EXIT_USAGE;
  }
  /* The watcher loads its store at its first copy only: each later copy
   * takes the lock, and the library loads the store again only when
   * another process has saved it. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  expire_due_clips(argv[1]);
  const int status = watch_x11(argv[1], &a.settings);
  release_kept_store();
  free_secret_rules(&a.secrets);
  return status;
}
