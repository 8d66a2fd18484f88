/* SPDX-License-Identifier: MIT
 *
 * The parsed command line: the options, as bits and values, and the entry
 * of the command table (cli/command_table.h) that names the command. */
#ifndef CLIPSTORE_OPTIONS_H
#define CLIPSTORE_OPTIONS_H

#include <stdbool.h>
#include <stdint.h>

/* Options, as bits of their rows in the option tables and of
 * Options.given. */
enum {
  OPT_LABEL = 1u << 0,
  OPT_SKIP = 1u << 1,
  OPT_LIMIT = 1u << 2,
  OPT_JSON = 1u << 3,
  OPT_PRIMARY = 1u << 4,
  OPT_X11 = 1u << 5,
  OPT_PICKER = 1u << 6,
  OPT_PRINT = 1u << 7,
  OPT_ROWS = 1u << 8,
  OPT_PREVIEW = 1u << 9,
  OPT_PASTE = 1u << 10,
  OPT_DELETE = 1u << 11,
  OPT_PIN = 1u << 12,
  OPT_NO_KEEP = 1u << 13,
  OPT_IGNORE_WINDOW = 1u << 14,
  OPT_FOR = 1u << 15,
  OPT_MAX_AGE = 1u << 16,
  OPT_OLDER_THAN = 1u << 17,
  OPT_NO_DETECT_SECRETS = 1u << 18,
  OPT_SECRET_PATTERN = 1u << 19,
  OPT_DETECT_SECRETS = 1u << 20,
};

/* How many times --secret-pattern may be given. */
enum { MAX_SECRET_PATTERNS = 16 };

typedef struct Options Options;

typedef struct CommandInfo CommandInfo;

#define MAX_POSITIONAL 2

struct Options {
  const CommandInfo *info; /* NULL until the command name is seen */
  /* OPT_* bits seen on the command line, or set by a key of the config
   * file: all that a flag (--json, --print, --rows, --delete, --pin,
   * --primary, --x11, --no-keep) says */
  unsigned given;
  const char *dir; /* --dir, or NULL */
  const char *label;
  int32_t skip;
  int32_t limit; /* 0: every clip */
  const char *positional[MAX_POSITIONAL + 1];
  int positional_count;
  int32_t id; /* the clip id, checked before the store is opened */
  /* pick: --picker CMD (or NULL) */
  const char *picker;
  /* pick --preview ID: what the fzf picker runs to fill its preview pane */
  int32_t preview_id;
  /* pick --paste[=KEYS] (the keys, or NULL) */
  const char *paste_keys;
  /* watch: --ignore-window REGEX (or NULL) */
  const char *ignore_window;
  /* pause: --for DURATION, in seconds */
  int64_t pause_seconds;
  /* watch, store: --max-age DURATION in seconds (0: off) */
  int64_t max_age_seconds;
  /* forget: --older-than DURATION, as given and in seconds */
  const char *older_than;
  int64_t older_than_seconds;
  /* watch, store: each --secret-pattern ERE, in the order given */
  const char *secret_patterns[MAX_SECRET_PATTERNS];
  int secret_pattern_count;
};

#endif
