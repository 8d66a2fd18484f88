/* SPDX-License-Identifier: MIT
 *
 * clipstore: the command-line host of the clipboard-history library.
 * This file parses the command line, checks every argument before the
 * store is touched (a usage error changes nothing) and runs the command. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "list_lines.h"
#include "input.h"
#include "messages.h"
#include "options.h"
#include "pause_commands.h"
#include "pick.h"
#include "store_commands.h"
#include "visible_text.h"
#include "watch_command.h"
#include "window_pattern.h"

#ifndef CLIPSTORE_VERSION
#define CLIPSTORE_VERSION "unknown"
#endif

static const CommandInfo kCommands[] = {
    {"store", run_store, 0, 0, OPT_LABEL, false},
    {"list", run_list, 0, 0, OPT_SKIP | OPT_LIMIT | OPT_JSON, false},
    {"get", run_get, 0, 1, 0, true},
    {"search", run_search, 1, 1, OPT_LIMIT | OPT_JSON, false},
    {"pin", run_pin, 1, 1, 0, true},
    {"unpin", run_unpin, 1, 1, 0, true},
    {"delete", run_delete, 0, 1, 0, true},
    {"wipe", run_wipe, 0, 0, 0, false},
    {"watch", run_watch, 0, 0,
     OPT_PRIMARY | OPT_X11 | OPT_NO_KEEP | OPT_IGNORE_WINDOW, false},
    {"pause", run_pause, 0, 0, OPT_FOR, false},
    {"resume", run_resume, 0, 0, 0, false},
    {"status", run_status, 0, 0, 0, false},
    {"pick", run_pick, 0, 0,
     OPT_PICKER | OPT_PRINT | OPT_ROWS | OPT_PREVIEW | OPT_PASTE | OPT_DELETE |
         OPT_PIN,
     false},
};

static const char kHelp[] =
    "Usage: clipstore [--dir DIR] COMMAND [ARGS]\n"
    "\n"
    "Keeps a clipboard history of texts and PNG images in one directory.\n"
    "\n"
    "Commands:\n"
    "  store [--label TEXT]   capture standard input: a PNG image when it\n"
    "                         starts with the PNG signature (the label is\n"
    "                         kept for images), else UTF-8 text; prints\n"
    "                         nothing\n"
    "  list [--skip N] [--limit N] [--json]\n"
    "                         one line per clip, newest first\n"
    "  get [ID]               write a clip's content (text bytes or the\n"
    "                         image file) to standard output\n"
    "  search QUERY [--limit N] [--json]\n"
    "                         text clips containing QUERY (ASCII case\n"
    "                         ignored), best first\n"
    "  pin ID, unpin ID       protect a clip from eviction, or release it\n"
    "  delete [ID]            remove a clip\n"
    "  wipe                   remove every clip\n"
    "  watch [--primary] [--x11] [--no-keep] [--ignore-window REGEX]\n"
    "                         record every copy until stopped: under\n"
    "                         Wayland through the data-control protocol,\n"
    "                         under X11 through the XFixes extension\n"
    "                         (--x11 forces X11); --primary also records\n"
    "                         the PRIMARY selection; the recorded copy\n"
    "                         stays on the clipboard when its application\n"
    "                         exits, unless --no-keep; on X11, copies made\n"
    "                         while the active window's class or title\n"
    "                         matches REGEX (extended, case ignored) are\n"
    "                         not recorded\n"
    "  pause [--for DURATION] stop the watchers recording, until resume or\n"
    "                         for DURATION (30s, 10m, 1h, 1h30m)\n"
    "  resume                 record again\n"
    "  status                 whether recording is on or paused (until\n"
    "                         when), and which watchers run on the store\n"
    "  pick [--picker CMD] [--print | --paste[=KEYS] | --delete | --pin]\n"
    "                         choose a clip in a picker and put it back on\n"
    "                         the clipboard (wl-copy, xclip or xsel); with\n"
    "                         --print write it to standard output, with\n"
    "                         --paste also type shift+Insert (or KEYS:\n"
    "                         ctrl+v, ctrl+shift+v) through xdotool or\n"
    "                         wtype; --delete and --pin act on it instead\n"
    "\n"
    "Lines of list and search are \"ID<TAB>PREVIEW\"; the preview of a\n"
    "pinned clip starts with \"* \". An image shows as\n"
    "\"[image WxH png SIZE: LABEL]\" (SIZE in B, KiB or MiB). Control\n"
    "characters, bidi controls, separators and invisible characters in a\n"
    "preview are shown as spaces. ID may also be a whole\n"
    "such line: the digits before the TAB count. get and delete without ID\n"
    "read that line from standard input:\n"
    "  clipstore list | fzf | clipstore get\n"
    "Without --limit every clip is listed; --json prints the library's JSON\n"
    "array instead of lines.\n"
    "\n"
    "store saves nothing and exits 0 for empty or white-space-only input,\n"
    "and when the environment variable CLIPBOARD_STATE is \"sensitive\" or\n"
    "\"clear\", or is set at all (a store that wl-paste --watch runs) while\n"
    "recording is paused. Binary data other than PNG is refused. Text longer\n"
    "than 1 MiB is cut, with a warning.\n"
    "\n"
    "pick runs CMD through /bin/sh -c, like $EDITOR: it gets one row per\n"
    "clip on standard input (the first line, a count of lines, a star for\n"
    "a pinned clip; rows are unique) and prints the chosen one. Without\n"
    "--picker it runs the first found of fzf (when standard error is a\n"
    "terminal), fuzzel, wofi (Wayland), rofi, bemenu, dmenu (X11). A\n"
    "cancelled pick exits 1 and leaves the clipboard alone.\n"
    "\n"
    "The store is DIR, else $CLIPSTORE_DIR, else $XDG_DATA_HOME/clipstore,\n"
    "else ~/.local/share/clipstore. Use -- before a QUERY that starts\n"
    "with a dash.\n"
    "\n"
    "Options:\n"
    "  --dir DIR     the store directory\n"
    "  --help, -h    show this help\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure (\"clipstore: MESSAGE\" on standard\n"
    "error), 2 usage error (nothing is changed).\n";

/* What the command line asks for besides a command. */
typedef enum Request { REQUEST_COMMAND, REQUEST_HELP, REQUEST_VERSION } Request;

static const CommandInfo *find_command(const char *name) {
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    if (strcmp(kCommands[i].name, name) == 0)
      return &kCommands[i];
  return NULL;
}

/* A decimal count in 0..INT32_MAX, the whole text. */
static bool parse_count(const char *text, int32_t *out) {
  if (*text < '0' || *text > '9')
    return false;
  errno = 0;
  char *end = NULL;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value > INT32_MAX)
    return false;
  *out = (int32_t)value;
  return true;
}

/* --ignore-window takes an extended regular expression that the X11
 * watcher can use (window_pattern.h). */
static int check_window_pattern(const char *pattern) {
  regex_t re;
  const int status = compile_window_pattern(pattern, &re);
  if (status == EXIT_OK)
    regfree(&re);
  return status;
}

/* ---- The options ---- */

/* The handlers of the options with a value store it (NULL for --paste
 * without one) in the options: EXIT_OK or a usage error. */

static int take_dir(const char *value, Options *o) {
  o->dir = value;
  return *value ? EXIT_OK : usage_error("--dir needs a directory");
}

static int take_label(const char *value, Options *o) {
  o->label = value;
  return EXIT_OK;
}

static int take_skip(const char *value, Options *o) {
  return parse_count(value, &o->skip)
             ? EXIT_OK
             : usage_error("--skip needs a count, not '%s'", value);
}

static int take_limit(const char *value, Options *o) {
  if (parse_count(value, &o->limit) && o->limit > 0)
    return EXIT_OK;
  return usage_error("--limit needs a count of at least 1, not '%s'", value);
}

static int take_picker(const char *value, Options *o) {
  o->picker = value;
  return *value ? EXIT_OK : usage_error("--picker needs a command");
}

static int take_preview(const char *value, Options *o) {
  return parse_clip_id(value, &o->preview_id)
             ? EXIT_OK
             : usage_error("--preview needs a clip id, not '%s'", value);
}

static int take_paste(const char *value, Options *o) {
  o->paste_keys = value ? value : "shift+Insert";
  return strcmp(o->paste_keys, "shift+Insert") == 0 ||
                 strcmp(o->paste_keys, "ctrl+v") == 0 ||
                 strcmp(o->paste_keys, "ctrl+shift+v") == 0
             ? EXIT_OK
             : usage_error("--paste takes shift+Insert, ctrl+v or "
                           "ctrl+shift+v, not '%s'",
                           o->paste_keys);
}

static int take_ignore_window(const char *value, Options *o) {
  o->ignore_window = value;
  return check_window_pattern(value);
}

static int take_for(const char *value, Options *o) {
  return parse_duration(value, &o->pause_seconds)
             ? EXIT_OK
             : usage_error("--for needs a duration such as 30s, 10m, 1h "
                           "or 1h30m, not '%s'",
                           value);
}

/* How an option takes its value. */
typedef enum OptionValue {
  VALUE_NONE,     /* a flag: --json */
  VALUE_OPTIONAL, /* --paste or --paste=KEYS, never a separate word */
  VALUE_REQUIRED, /* --dir DIR or --dir=DIR */
} OptionValue;

typedef struct OptionInfo {
  const char *name;
  unsigned bit; /* its OPT_* bit; 0 for --dir, which every command takes */
  OptionValue value;
  /* NULL for a flag, which only sets its bit */
  int (*take)(const char *value, Options *o);
} OptionInfo;

/* Every option, in the order of their bits: of several options that a
 * command does not take, the first is the one named. */
static const OptionInfo kOptions[] = {
    {"--dir", 0, VALUE_REQUIRED, take_dir},
    {"--label", OPT_LABEL, VALUE_REQUIRED, take_label},
    {"--skip", OPT_SKIP, VALUE_REQUIRED, take_skip},
    {"--limit", OPT_LIMIT, VALUE_REQUIRED, take_limit},
    {"--json", OPT_JSON, VALUE_NONE, NULL},
    {"--primary", OPT_PRIMARY, VALUE_NONE, NULL},
    {"--x11", OPT_X11, VALUE_NONE, NULL},
    {"--picker", OPT_PICKER, VALUE_REQUIRED, take_picker},
    {"--print", OPT_PRINT, VALUE_NONE, NULL},
    {"--rows", OPT_ROWS, VALUE_NONE, NULL},
    {"--preview", OPT_PREVIEW, VALUE_REQUIRED, take_preview},
    {"--paste", OPT_PASTE, VALUE_OPTIONAL, take_paste},
    {"--delete", OPT_DELETE, VALUE_NONE, NULL},
    {"--pin", OPT_PIN, VALUE_NONE, NULL},
    {"--no-keep", OPT_NO_KEEP, VALUE_NONE, NULL},
    {"--ignore-window", OPT_IGNORE_WINDOW, VALUE_REQUIRED, take_ignore_window},
    {"--for", OPT_FOR, VALUE_REQUIRED, take_for},
};

/* The option that arg names: "--name", or "--name=VALUE" for an option
 * with a value. NULL for any other argument. */
static const OptionInfo *find_option(const char *arg) {
  for (size_t k = 0; k < sizeof kOptions / sizeof kOptions[0]; ++k) {
    const OptionInfo *opt = &kOptions[k];
    const size_t n = strlen(opt->name);
    if (strncmp(arg, opt->name, n) == 0 &&
        (arg[n] == '\0' || (arg[n] == '=' && opt->value != VALUE_NONE)))
      return opt;
  }
  return NULL;
}

/* Handles one option at argv[*i], advancing *i past a separate value;
 * returns EXIT_OK or a usage error. */
static int parse_option(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  const OptionInfo *opt = find_option(arg);
  if (!opt)
    return usage_error("unknown option '%s'", arg);
  const char *value = NULL;
  const size_t n = strlen(opt->name);
  if (arg[n] == '=')
    value = arg + n + 1;
  else if (opt->value == VALUE_REQUIRED) {
    if (*i + 1 >= argc)
      return usage_error("option %s needs a value", opt->name);
    value = argv[++*i];
  }
  o->given |= opt->bit;
  return opt->take ? opt->take(value, o) : EXIT_OK;
}

static int add_word(const char *arg, Options *o) {
  if (!o->info) {
    o->info = find_command(arg);
    return o->info ? EXIT_OK : usage_error("unknown command '%s'", arg);
  }
  if (o->positional_count >= MAX_POSITIONAL)
    return usage_error("too many arguments for %s", o->info->name);
  o->positional[o->positional_count++] = arg;
  return EXIT_OK;
}

/* The clip id of the one line on standard input (a line of list output,
 * as a picker hands it on), read when the command line names none. */
static int read_id_from_input(Options *o) {
  if (isatty(STDIN_FILENO))
    return usage_error("%s needs a clip id", o->info->name);
  enum { kLineMax = 65536 };
  Input in = {0};
  if (read_input(&in, kLineMax) != EXIT_OK)
    return EXIT_FAIL;
  int status = EXIT_OK;
  const unsigned char *end = in.len ? memchr(in.bytes, '\n', in.len) : NULL;
  const size_t line_len = end ? (size_t)(end - in.bytes) : in.len;
  if (in.total == 0)
    status = usage_error("%s needs a clip id: none given and none on "
                         "standard input",
                         o->info->name);
  else if (in.total > kLineMax || (end && line_len + 1 != in.len))
    status = usage_error("%s reads one line from standard input, not more",
                         o->info->name);
  else {
    char line[kLineMax + 1];
    memcpy(line, in.bytes, line_len);
    line[line_len] = '\0';
    if (memchr(in.bytes, '\0', line_len) || !parse_clip_id(line, &o->id)) {
      char shown[3 * 64 + 1];
      visible_copy(line, line_len < 64 ? line_len : 64, shown, sizeof shown);
      status = usage_error("not a clip id on standard input: '%s'", shown);
    }
  }
  free_input(&in);
  return status;
}

/* Checks the words against the command's arity and options, and reads the
 * clip id. */
static int check_command(Options *o) {
  const CommandInfo *c = o->info;
  if (!c)
    return usage_error("no command given");
  if (o->positional_count < c->min_args)
    return usage_error("%s needs an argument", c->name);
  if (o->positional_count > c->max_args)
    return usage_error("%s takes no argument '%s'", c->name,
                       o->positional[c->max_args]);
  for (size_t k = 0; k < sizeof kOptions / sizeof kOptions[0]; ++k)
    if (o->given & kOptions[k].bit & ~c->options)
      return usage_error("%s does not take %s", c->name, kOptions[k].name);
  const unsigned actions = o->given & (OPT_PRINT | OPT_PASTE | OPT_DELETE |
                                       OPT_PIN | OPT_ROWS | OPT_PREVIEW);
  if (actions & (actions - 1))
    return usage_error("pick takes one of --print, --paste, --delete, --pin");
  if (c->takes_id && o->positional_count == 0)
    return read_id_from_input(o);
  if (c->takes_id && !parse_clip_id(o->positional[0], &o->id))
    return usage_error("not a clip id: '%s'", o->positional[0]);
  return EXIT_OK;
}

/* Fills o from the command line: EXIT_OK or a usage error. */
static int parse_arguments(int argc, char **argv, Options *o,
                           Request *request) {
  bool words_only = false;
  *request = REQUEST_COMMAND;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int status = EXIT_OK;
    if (words_only || arg[0] != '-' || arg[1] == '\0') {
      status = add_word(arg, o);
    } else if (strcmp(arg, "--") == 0) {
      words_only = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      *request = REQUEST_HELP;
      return EXIT_OK;
    } else if (strcmp(arg, "--version") == 0) {
      *request = REQUEST_VERSION;
      return EXIT_OK;
    } else {
      status = parse_option(argc, argv, &i, o);
    }
    if (status != EXIT_OK)
      return status;
  }
  return check_command(o);
}

/* A closed standard descriptor would be handed to the next file opened,
 * and output meant for the terminal would land in the store's files. Each
 * closed one is filled with /dev/null opened read-only, so reading it gives
 * nothing and writing to it still fails as writing to a closed one does. */
static void fill_closed_standard_fds(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

int main(int argc, char **argv) {
  fill_closed_standard_fds();
  Options o = {0};
  Request request = REQUEST_COMMAND;
  const int status = parse_arguments(argc, argv, &o, &request);
  if (status != EXIT_OK)
    return status;
  if (request == REQUEST_HELP)
    return write_output(kHelp, strlen(kHelp));
  if (request == REQUEST_VERSION) {
    static const char kVersion[] = "clipstore " CLIPSTORE_VERSION "\n";
    return write_output(kVersion, strlen(kVersion));
  }
  return o.info->run(&o);
}
