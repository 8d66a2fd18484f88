/* SPDX-License-Identifier: MIT
 *
 * The commands of clipstore and their options: each row says how the
 * option takes its value, checks that value and gives the option's help. */
#include "command_table.h"

#include <errno.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "forget_command.h"
#include "help.h"
#include "list_lines.h"
#include "messages.h"
#include "pause_commands.h"
#include "pick.h"
#include "secret_rules.h"
#include "store_commands.h"
#include "watch_command.h"
#include "window_pattern.h"

/* A decimal count in 0..INT32_MAX, the whole text. */
static bool parse_count(const char *text, int32_t *out) {
  /* strtoll would skip leading blanks and take a sign, so the first character must be a digit.
     This refuses "", " 5", "+5" and "-1", and means the value below cannot be negative. */
  if (*text < '0' || *text > '9')
    return false;
  /* strtoll sets errno on overflow but leaves it alone on success, so an old error left here would
     refuse a good count. */
  errno = 0;
  char *end = NULL;
  const long long value = strtoll(text, &end, 10);
  /* Each test catches a different bad input: a number too large for long long sets errno, "12x"
     stops at the x, and 2147483648 is read whole but is one above INT32_MAX. On a refusal *out is
     left as it was. */
  if (errno != 0 || *end != '\0' || value > INT32_MAX)
    return false;
  *out = (int32_t)value;
  return true;
}

/* ---- How the options take their values ---- */

static int take_dir(const char *value, void *settings) {
  /* The functions of this group share one signature, so the tables can hold them side by side.
     Each gets the Options as a void pointer, stores what it reads there, and returns EXIT_OK or
     the failing status of the check that refused the value. */
  Options *o = settings;
  /* Only the pointer is kept, so the text must live as long as the Options. The same holds for the
     other options kept as text. */
  o->dir = value;
  return *value ? EXIT_OK : usage_error("--dir needs a directory");
}

/* Any text will do as a label, the empty one included, so there is nothing to check. */
static int take_label(const char *value, void *settings) {
  Options *o = settings;
  o->label = value;
  return EXIT_OK;
}

static int take_skip(const char *value, void *settings) {
  Options *o = settings;
  /* 0 is a valid skip and leaves out nothing. On a bad value o->skip keeps what it held, because
     parse_count writes only when it succeeds. */
  return parse_count(value, &o->skip)
             ? EXIT_OK
             : usage_error("--skip needs a count, not '%s'", value);
}

static int take_limit(const char *value, void *settings) {
  Options *o = settings;
  /* A limit of 0 stands for every clip in Options, so a typed 0 is refused instead of quietly
     listing everything. By then o->limit already holds that 0, so the returned status decides, not
     the field. */
  if (parse_count(value, &o->limit) && o->limit > 0)
    return EXIT_OK;
  return usage_error("--limit needs a count of at least 1, not '%s'", value);
}

static int take_picker(const char *value, void *settings) {
  Options *o = settings;
  o->picker = value;
  /* Only an empty command is refused here; whether the command can run is not looked at. */
  return *value ? EXIT_OK : usage_error("--picker needs a command");
}

static int take_preview(const char *value, void *settings) {
  Options *o = settings;
  /* The value is read as a clip id, not with parse_count, so it follows the same rules as an id
     given as an argument, where a TAB may end the digits. */
  return parse_clip_id(value, &o->preview_id)
             ? EXIT_OK
             : usage_error("--preview needs a clip id, not '%s'", value);
}

static int take_paste(const char *value, void *settings) {
  Options *o = settings;
  /* The value is optional, so it is NULL for a plain --paste, and the first entry of kPasteKeys is
     the default. Changing the order of that table changes the default. */
  o->paste_keys = value ? value : kPasteKeys[0];
  /* The text must equal an entry exactly, upper and lower case included. The default passes on the
     first round, since it is entry 0 itself. */
  for (size_t k = 0; k < PASTE_KEYS_COUNT; ++k)
    if (strcmp(o->paste_keys, kPasteKeys[k]) == 0)
      return EXIT_OK;
  /* This starts as an empty string because the loop below finds the place to append with strlen. */
  char choices[128] = "";
  /* Builds the choices from the table, so the message follows any change to it. With three entries
     a, b and c, k = 0 adds "a", k = 1 adds ", b" (1 + 1 < 3) and k = 2 adds " or c", giving "a, b
     or c". snprintf gets only the room that is left and ends the string each time, so a longer
     list would be cut, not overflow. */
  for (size_t k = 0; k < PASTE_KEYS_COUNT; ++k)
    snprintf(choices + strlen(choices), sizeof choices - strlen(choices),
             "%s%s",
             k == 0                     ? ""
             : k + 1 < PASTE_KEYS_COUNT ? ", "
                                        : " or ",
             kPasteKeys[k]);
  return usage_error("--paste takes %s, not '%s'", choices, o->paste_keys);
}

/* --ignore-window takes an extended regular expression that the X11
 * watcher can use (window_pattern.h). */
static int take_ignore_window(const char *value, void *settings) {
  Options *o = settings;
  o->ignore_window = value;
  regex_t re;
  /* The expression is compiled only to check it while the command line is read, and is freed again
     at once. Options keeps the text, so whoever matches windows has to compile it again. */
  const int status = compile_window_pattern(value, &re);
  if (status == EXIT_OK)
    regfree(&re);
  return status;
}

/* --secret-pattern adds to the patterns given before it. */
static int take_secret_pattern(const char *value, void *settings) {
  Options *o = settings;
  /* The count is tested before the write below, so the index used there is at most
     MAX_SECRET_PATTERNS - 1. */
  if (o->secret_pattern_count == MAX_SECRET_PATTERNS)
    return usage_error("--secret-pattern may be given %d times at most",
                       MAX_SECRET_PATTERNS);
  /* Patterns stay in the order given. This one is stored and counted before it is checked, so
     after a failing status the list still includes it. */
  o->secret_patterns[o->secret_pattern_count++] = value;
  return check_secret_pattern(value);
}

static int take_for(const char *value, void *settings) {
  Options *o = settings;
  /* The result is in seconds: 1h30m gives 5400. */
  return parse_duration(value, &o->pause_seconds)
             ? EXIT_OK
             : usage_error("--for needs a duration such as 30s, 10m, 1h "
                           "or 1h30m, not '%s'",
                           value);
}

static int take_max_age(const char *value, void *settings) {
  Options *o = settings;
  /* 0 stands for no maximum age. Setting it first lets "off" succeed without writing anything, and
     also lets a later "--max-age off" cancel an earlier "--max-age 30d". A parsed duration is more
     than 0 seconds, so the two cannot be confused. */
  o->max_age_seconds = 0;
  /* "off" is compared first because it is not a duration; parse_duration runs only for other
     texts, and 12h gives 43200. */
  if (strcmp(value, "off") == 0 || parse_duration(value, &o->max_age_seconds))
    return EXIT_OK;
  return usage_error("--max-age needs a duration such as 30d, 12h, 90m or "
                     "2w, or off, not '%s'",
                     value);
}

static int take_older_than(const char *value, void *settings) {
  Options *o = settings;
  /* Both the text as typed and its length in seconds are kept. Unlike --max-age, this option has
     no "off". */
  o->older_than = value;
  return parse_duration(value, &o->older_than_seconds)
             ? EXIT_OK
             : usage_error("--older-than needs a duration such as 30d, 12h, "
                           "90m or 2w, not '%s'",
                           value);
}

/* ---- The option tables ---- */

static const OptionRow kCommonRows[] = {
    {"--dir", VALUE_REQUIRED, "DIR", "the store directory", 0, false, take_dir},
};
/* The bit of --dir is 0, so it never shows up in a mask of option bits and cannot be looked up by
   bit; find_any_option reaches it by name through this table. */
const OptionTable kCommonOptions = OPTION_TABLE(kCommonRows);

/* A row that takes no value has NULL in place of a take function. The bits and take functions of
   --max-age, --no-detect-secrets and --secret-pattern are shared with watch, and only the help
   differs, so a change to one of these rows usually belongs in both tables. */
static const OptionRow kStoreRows[] = {
    {"--label", VALUE_REQUIRED, "TEXT",
     "the label of an image clip (ignored for text)", OPT_LABEL, false,
     take_label},
    {"--max-age", VALUE_REQUIRED, "DURATION",
     "first erase the unpinned clips DURATION old or older (off: none)",
     OPT_MAX_AGE, false, take_max_age},
    {"--detect-secrets", VALUE_NONE, NULL,
     "check the text for secrets as when a watcher runs store",
     OPT_DETECT_SECRETS, false, NULL},
    {"--no-detect-secrets", VALUE_NONE, NULL,
     "take no text for a secret by its looks, only by --secret-pattern",
     OPT_NO_DETECT_SECRETS, false, NULL},
    {"--secret-pattern", VALUE_REQUIRED, "ERE",
     "take a text matching ERE for a secret too (repeatable)",
     OPT_SECRET_PATTERN, false, take_secret_pattern},
};

/* VALUE_REQUIRED means that the option needs a value once it is given, not that the option itself
   must be given. */
static const OptionRow kListRows[] = {
    {"--skip", VALUE_REQUIRED, "N", "leave out the N newest clips", OPT_SKIP,
     false, take_skip},
    {"--limit", VALUE_REQUIRED, "N", "list at most N clips (N >= 1)", OPT_LIMIT,
     false, take_limit},
    {"--json", VALUE_NONE, NULL, "print the library's JSON array instead",
     OPT_JSON, false, NULL},
};

/* These rows repeat those of list with the same bits, so code that tests OPT_LIMIT or OPT_JSON
   need not know which command ran. There is no --skip here. */
static const OptionRow kSearchRows[] = {
    {"--limit", VALUE_REQUIRED, "N", "list at most N clips (N >= 1)", OPT_LIMIT,
     false, take_limit},
    {"--json", VALUE_NONE, NULL, "print the library's JSON array instead",
     OPT_JSON, false, NULL},
};

/* The shared rows carry their own help because the effect differs: here --max-age keeps erasing
   clips as they reach the age, while store erases them once, before its capture. */
static const OptionRow kWatchRows[] = {
    {"--primary", VALUE_NONE, NULL, "also record the PRIMARY selection",
     OPT_PRIMARY, false, NULL},
    {"--x11", VALUE_NONE, NULL, "use X11 even under Wayland", OPT_X11, false,
     NULL},
    {"--no-keep", VALUE_NONE, NULL,
     "do not keep the copy on the clipboard when its application exits",
     OPT_NO_KEEP, false, NULL},
    {"--ignore-window", VALUE_REQUIRED, "REGEX",
     "on X11, do not record copies made while the active window's class or "
     "title matches REGEX (extended, case ignored)",
     OPT_IGNORE_WINDOW, false, take_ignore_window},
    {"--max-age", VALUE_REQUIRED, "DURATION",
     "erase the unpinned clips once they are DURATION old (30d, 12h, 90m, "
     "2w; off: never, the default)",
     OPT_MAX_AGE, false, take_max_age},
    {"--no-detect-secrets", VALUE_NONE, NULL,
     "record copies that look like private keys, tokens or card numbers",
     OPT_NO_DETECT_SECRETS, false, NULL},
    {"--secret-pattern", VALUE_REQUIRED, "ERE",
     "do not record copies that match ERE (extended; repeatable)",
     OPT_SECRET_PATTERN, false, take_secret_pattern},
};

/* Without --for, a pause lasts until resume. */
static const OptionRow kPauseRows[] = {
    {"--for", VALUE_REQUIRED, "DURATION",
     "record again after DURATION (30s, 10m, 1h, 1h30m)", OPT_FOR, false,
     take_for},
};

/* The option has its own bit, apart from OPT_MAX_AGE, although both take an age. */
static const OptionRow kForgetRows[] = {
    {"--older-than", VALUE_REQUIRED, "DURATION",
     "the unpinned clips DURATION old or older (30d, 12h, 90m, 2w)",
     OPT_OLDER_THAN, false, take_older_than},
};

/* --rows and --preview are what the fzf picker runs to fill its list and
 * its preview pane: no help shows them. */
static const OptionRow kPickRows[] = {
    {"--picker", VALUE_REQUIRED, "CMD", "the picker, run through /bin/sh -c",
     OPT_PICKER, false, take_picker},
    {"--print", VALUE_NONE, NULL,
     "write the chosen clip to standard output instead", OPT_PRINT, true, NULL},
    {"--paste", VALUE_OPTIONAL, "KEYS",
     "also type shift+Insert (or KEYS: ctrl+v, ctrl+shift+v) through "
     "xdotool or wtype",
     OPT_PASTE, true, take_paste},
    {"--delete", VALUE_NONE, NULL, "delete the chosen clip instead", OPT_DELETE,
     true, NULL},
    {"--pin", VALUE_NONE, NULL, "pin the chosen clip instead", OPT_PIN, true,
     NULL},
    {"--rows", VALUE_NONE, NULL, NULL, OPT_ROWS, true, NULL},
    {"--preview", VALUE_REQUIRED, "ID", NULL, OPT_PREVIEW, true, take_preview},
};

/* Standard C has no empty arrays, so this holds one zeroed row. NO_OPTIONS pairs it with a count
   of 0, which keeps the loops over a table from reading that row. */
static const OptionRow kNoRows[1];
#define NO_OPTIONS                                                             \
  { kNoRows, 0 }

/* ---- The commands ---- */

const CommandInfo kCommands[] = {
    {"store", run_store, 0, 0, false, OPTION_TABLE(kStoreRows), "",
     "capture standard input as a clip",
     "Captures standard input: a PNG image when it starts with the PNG\n"
     "signature (the label is kept for images), else UTF-8 text. Prints\n"
     "nothing. Saves nothing and exits 0 for empty or white-space-only\n"
     "input, and when the environment variable CLIPBOARD_STATE is\n"
     "\"sensitive\" or \"clear\", or is set at all (a store that wl-paste\n"
     "--watch runs) while recording is paused or when the text looks like\n"
     "a secret (a private key, a token, a card number; see clipstore(1))\n"
     "or matches --secret-pattern; --detect-secrets checks a store typed by\n"
     "hand so too. Binary data other than PNG is refused. Text longer than\n"
     "1 MiB is cut, with a warning.\n",
     "wl-paste --watch clipstore store"},
    {"list", run_list, 0, 0, false, OPTION_TABLE(kListRows), "",
     "one line per clip, newest first",
     "Prints one line per clip, newest first: \"ID<TAB>PREVIEW\". The\n"
     "preview of a pinned clip starts with \"* \"; an image shows as\n"
     "\"[image WxH png SIZE: LABEL]\" (SIZE in B, KiB or MiB). Control\n"
     "characters, bidi controls, separators and invisible characters in a\n"
     "preview are shown as spaces. Without --limit every clip is listed.\n",
     "clipstore list | fzf | clipstore get"},
    {"get", run_get, 0, 1, true, NO_OPTIONS, "[ID]",
     "write a clip's content to standard output",
     "Writes a clip's content (text bytes or the image file) to standard\n"
     "output. ID may also be a whole line of list: the digits before the\n"
     "TAB count. Without ID, reads that line from standard input.\n",
     "clipstore get 42 | wl-copy"},
    {"search", run_search, 1, 1, false, OPTION_TABLE(kSearchRows), "QUERY",
     "text clips containing QUERY, best first",
     "Lists the text clips containing QUERY (ASCII case ignored), best\n"
     "first, in the lines of list. Use -- before a QUERY that starts with\n"
     "a dash.\n",
     "clipstore search --limit 5 -- --verbose"},
    {"pin", run_pin, 1, 1, true, NO_OPTIONS, "ID",
     "protect a clip from eviction",
     "Protects a clip from eviction: a pinned clip stays in the history\n"
     "however many copies follow.\n",
     "clipstore pin 42"},
    {"unpin", run_unpin, 1, 1, true, NO_OPTIONS, "ID", "release a pinned clip",
     "Releases a pinned clip: it is evicted again in its turn.\n",
     "clipstore unpin 42"},
    {"delete", run_delete, 0, 1, true, NO_OPTIONS, "[ID]", "remove a clip",
     "Removes a clip. Without ID, reads a line of list from standard\n"
     "input.\n",
     "clipstore list | fzf | clipstore delete"},
    {"wipe", run_wipe, 0, 0, false, NO_OPTIONS, "", "remove every clip",
     "Removes every clip, pinned ones too.\n", "clipstore wipe"},
    {"forget", run_forget, 0, 0, false, OPTION_TABLE(kForgetRows), "",
     "remove the unpinned clips older than a duration",
     "Removes every unpinned clip DURATION old or older, as delete removes\n"
     "it, and tells how many went. Pinned clips stay. --older-than is\n"
     "required.\n",
     "clipstore forget --older-than 30d"},
    {"watch", run_watch, 0, 0, false, OPTION_TABLE(kWatchRows), "",
     "record every copy until stopped",
     "Records every copy until stopped: under Wayland through the\n"
     "data-control protocol, under X11 through the XFixes extension. The\n"
     "recorded copy stays on the clipboard when its application exits.\n"
     "A copy that looks like a secret (a private key, a token, a lone card\n"
     "number) or matches --secret-pattern is skipped, as is one a password\n"
     "manager marks; clipstore(1) lists every rule.\n",
     "clipstore watch --primary --ignore-window 'keepassxc'"},
    {"pause", run_pause, 0, 0, false, OPTION_TABLE(kPauseRows), "",
     "stop the watchers recording",
     "Stops the watchers recording, until resume or for DURATION.\n",
     "clipstore pause --for 10m"},
    {"resume", run_resume, 0, 0, false, NO_OPTIONS, "", "record again",
     "Lets the watchers record again after a pause.\n", "clipstore resume"},
    {"status", run_status, 0, 0, false, NO_OPTIONS, "",
     "whether recording is on and which watchers run",
     "Tells whether recording is on or paused (until when), which\n"
     "watchers run on the store, and each setting in force with where it\n"
     "came from (the command line, the environment, a line of the config\n"
     "file, or the default).\n",
     "clipstore status"},
    {"pick", run_pick, 0, 0, false, OPTION_TABLE(kPickRows), "",
     "choose a clip and put it back on the clipboard",
     "Chooses a clip in a picker and puts it back on the clipboard\n"
     "(wl-copy, xclip or xsel). CMD gets one row per clip on standard input\n"
     "(the first line, a count of lines, a star for a pinned clip; rows are\n"
     "unique) and prints the chosen one. Without --picker the first found\n"
     "of fzf (when standard error is a terminal), fuzzel, wofi (Wayland),\n"
     "rofi, bemenu, dmenu (X11) runs. A cancelled pick exits 1 and leaves\n"
     "the clipboard alone.\n",
     "clipstore pick --picker 'rofi -dmenu' --paste"},
    {"help", run_help, 0, 1, false, NO_OPTIONS, "[COMMAND]",
     "a command's usage, options and an example",
     "Shows a command's usage, options and an example; without COMMAND,\n"
     "the overview of all commands.\n",
     "clipstore help pick"},
};
/* The count comes from the array itself, so a new command needs only its row above. */
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

/* The name must match in full; abbreviations are not accepted. Returns NULL for an unknown name,
   else a pointer into the constant table, which stays valid for the whole run and is not to be
   freed. */
const CommandInfo *find_command(const char *name) {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (strcmp(kCommands[i].name, name) == 0)
      return &kCommands[i];
  return NULL;
}

/* Looks up an option without regard to the command it belongs to: the common table first, then
   each command's in table order. The first match wins, so --limit gives the row of list even when
   search is meant. For the help text of one command, search that command's own table instead. */
const OptionRow *find_any_option(const char *arg) {
  const OptionRow *row = find_option(kCommonOptions, arg);
  for (size_t i = 0; !row && i < kCommandCount; ++i)
    row = find_option(kCommands[i].options, arg);
  return row;
}

/* The bit is compared as a whole, not masked, so the caller must pass exactly one bit; two bits
   joined together match no row. An empty table gives NULL. */
static const OptionRow *row_with_bit(OptionTable table, unsigned bit) {
  for (size_t k = 0; k < table.count; ++k)
    if (table.rows[k].bit == bit)
      return &table.rows[k];
  return NULL;
}

/* Turns a bit back into a row, for instance to name the option. Where commands share a bit, the
   row of the earliest command is returned: OPT_MAX_AGE gives the one of store, not watch. Name and
   take function are the same in both, but the help is not. NULL when no command has the bit. */
const OptionRow *find_option_by_bit(unsigned bit) {
  const OptionRow *row = NULL;
  /* Testing !row in the condition ends the search at the first hit; without it a later table would
     overwrite the result, often with NULL. */
  for (size_t i = 0; !row && i < kCommandCount; ++i)
    row = row_with_bit(kCommands[i].options, bit);
  return row;
}

/* Derives the mask of accepted options from the rows, so the two cannot drift apart. For search it
   is OPT_LIMIT | OPT_JSON, and for a command with NO_OPTIONS it is 0. --dir is not part of it,
   being in the common table. */
unsigned command_option_bits(const CommandInfo *c) {
  unsigned bits = 0;
  for (size_t k = 0; k < c->options.count; ++k)
    bits |= c->options.rows[k].bit;
  return bits;
}
