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

#include "clip_lines.h"
#include "input.h"
#include "messages.h"
#include "options.h"
#include "pause.h"
#include "pick.h"
#include "store_commands.h"
#include "visible_text.h"
#include "watch.h"

#ifndef CLIPSTORE_VERSION
/* Used only when the build does not define the macro. It has to be a string literal, because main
   joins it to "clipstore " and the line break by literal concatenation. */
#define CLIPSTORE_VERSION "unknown"
#endif

/* One row per command: name, handler, least and most words after the name, the OPT_* bits it
   accepts, and whether its word is a clip id. check_command enforces all but the handler. A row
   with a least count of 0 and a clip id (get, delete) falls back to standard input for the id; pin
   and unpin demand one word, so they never read it. */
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

/* The accepted values are repeated here by hand: a change to the keys in take_paste, to the
   command table or to the options has to be made in this text too. The --rows and --preview
   options of pick are accepted but not listed. */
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

/* The match is exact and case-sensitive, with no abbreviations. NULL makes add_word report an
   unknown command. */
static const CommandInfo *find_command(const char *name) {
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    if (strcmp(kCommands[i].name, name) == 0)
      return &kCommands[i];
  return NULL;
}

/* A decimal count in 0..INT32_MAX, the whole text. */
static bool parse_count(const char *text, int32_t *out) {
  /* strtoll would skip leading white space and accept a sign, so " 5", "+5" and "-1" are refused
     here, as is the empty text. */
  if (*text < '0' || *text > '9')
    return false;
  /* strtoll sets errno on overflow but does not clear it on success; a value left from an earlier
     call would refuse a good number. */
  errno = 0;
  char *end = NULL;
  const long long value = strtoll(text, &end, 10);
  /* "12x" fails because end stops at the x. 2147483647 passes and 2147483648 fails the last test;
     a number too long for long long fails through errno. *out is left untouched on failure. */
  if (errno != 0 || *end != '\0' || value > INT32_MAX)
    return false;
  *out = (int32_t)value;
  return true;
}

/* The value of an option given as "--name VALUE" or "--name=VALUE";
 * advances *i past a separate value. NULL when it is missing. */
static const char *option_value(int argc, char **argv, int *i,
                                const char *name) {
  const size_t n = strlen(name);
  const char *arg = argv[*i];
  if (arg[n] == '=')
    return arg + n + 1;
  if (*i + 1 >= argc)
    return NULL;
  return argv[++*i];
}

/* Matches "--name" and "--name=...". */
static bool is_option(const char *arg, const char *name) {
  const size_t n = strlen(name);
  return strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

static int parse_limit(const char *value, Options *o) {
  if (parse_count(value, &o->limit) && o->limit > 0)
    return EXIT_OK;
  return usage_error("--limit needs a count of at least 1, not '%s'", value);
}

/* --ignore-window takes an extended regular expression. */
static int check_window_pattern(const char *pattern) {
  regex_t re;
  /* The pattern is compiled only to find out whether it is valid, with the result thrown away; the
     options keep its text. After a failed regcomp there is nothing to free, so regfree is called
     on success alone. */
  if (regcomp(&re, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
    return usage_error("--ignore-window needs a regular expression, not '%s'",
                       pattern);
  regfree(&re);
  return EXIT_OK;
}

/* Handles one option at argv[*i]; returns EXIT_OK or a usage error. */
static int parse_option(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  if (strcmp(arg, "--json") == 0) {
    o->json = true;
    o->given |= OPT_JSON;
    return EXIT_OK;
  }
  if (strcmp(arg, "--primary") == 0) {
    o->given |= OPT_PRIMARY;
    return EXIT_OK;
  }
  if (strcmp(arg, "--x11") == 0) {
    o->given |= OPT_X11;
    return EXIT_OK;
  }
  if (strcmp(arg, "--no-keep") == 0) {
    o->no_keep = true;
    o->given |= OPT_NO_KEEP;
    return EXIT_OK;
  }
  if (strcmp(arg, "--print") == 0) {
    o->print = true;
    o->given |= OPT_PRINT;
    return EXIT_OK;
  }
  if (strcmp(arg, "--rows") == 0) {
    o->rows = true;
    o->given |= OPT_ROWS;
    return EXIT_OK;
  }
  if (strcmp(arg, "--delete") == 0 || strcmp(arg, "--pin") == 0) {
    const bool del = arg[2] == 'd';
    o->delete_chosen |= del;
    o->pin_chosen |= !del;
    o->given |= del ? OPT_DELETE : OPT_PIN;
    return EXIT_OK;
  }
  if (is_option(arg, "--paste")) {
    o->paste_keys = arg[7] == '=' ? arg + 8 : "shift+Insert";
    o->given |= OPT_PASTE;
    return strcmp(o->paste_keys, "shift+Insert") == 0 ||
                   strcmp(o->paste_keys, "ctrl+v") == 0 ||
                   strcmp(o->paste_keys, "ctrl+shift+v") == 0
               ? EXIT_OK
               : usage_error("--paste takes shift+Insert, ctrl+v or "
                             "ctrl+shift+v, not '%s'",
                             o->paste_keys);
  }
  static const char *const kValued[] = {
      "--dir",    "--label",   "--skip",          "--limit",
      "--picker", "--preview", "--ignore-window", "--for"};
  const char *name = NULL;
  for (size_t k = 0; k < sizeof kValued / sizeof kValued[0] && !name; ++k)
    if (is_option(arg, kValued[k]))
      name = kValued[k];
  if (!name)
    return usage_error("unknown option '%s'", arg);
  const char *value = option_value(argc, argv, i, name);
  if (!value)
    return usage_error("option %s needs a value", name);
  if (strcmp(name, "--dir") == 0) {
    o->dir = value;
    return *value ? EXIT_OK : usage_error("--dir needs a directory");
  }
  if (strcmp(name, "--label") == 0) {
    o->label = value;
    o->given |= OPT_LABEL;
    return EXIT_OK;
  }
  if (strcmp(name, "--picker") == 0) {
    o->picker = value;
    o->given |= OPT_PICKER;
    return *value ? EXIT_OK : usage_error("--picker needs a command");
  }
  if (strcmp(name, "--ignore-window") == 0) {
    o->ignore_window = value;
    o->given |= OPT_IGNORE_WINDOW;
    return check_window_pattern(value);
  }
  if (strcmp(name, "--preview") == 0) {
    o->given |= OPT_PREVIEW;
    return parse_clip_id(value, &o->preview_id)
               ? EXIT_OK
               : usage_error("--preview needs a clip id, not '%s'", value);
  }
  if (strcmp(name, "--for") == 0) {
    o->given |= OPT_FOR;
    return parse_duration(value, &o->pause_seconds)
               ? EXIT_OK
               : usage_error("--for needs a duration such as 30s, 10m, 1h "
                             "or 1h30m, not '%s'",
                             value);
  }
  if (strcmp(name, "--skip") == 0) {
    o->given |= OPT_SKIP;
    return parse_count(value, &o->skip)
               ? EXIT_OK
               : usage_error("--skip needs a count, not '%s'", value);
  }
  o->given |= OPT_LIMIT;
  return parse_limit(value, o);
}

static int add_word(const char *arg, Options *o) {
  /* The first word that is not an option names the command; later ones are its arguments. */
  if (!o->info) {
    o->info = find_command(arg);
    return o->info ? EXIT_OK : usage_error("unknown command '%s'", arg);
  }
  /* This keeps the array in bounds. The command's own, possibly smaller, limit is applied in
     check_command. */
  if (o->positional_count >= MAX_POSITIONAL)
    return usage_error("too many arguments for %s", o->info->name);
  o->positional[o->positional_count++] = arg;
  return EXIT_OK;
}

/* The clip id of the one line on standard input (a line of list output,
 * as a picker hands it on), read when the command line names none. */
static int read_id_from_input(Options *o) {
  /* On a terminal the command would sit waiting for typed input, so a missing id is reported at
     once. */
  if (isatty(STDIN_FILENO))
    return usage_error("%s needs a clip id", o->info->name);
  enum { kLineMax = 65536 };
  Input in = {0};
  if (read_input(&in, kLineMax) != EXIT_OK)
    return EXIT_FAIL;
  int status = EXIT_OK;
  const unsigned char *end = in.len ? memchr(in.bytes, '\n', in.len) : NULL;
  /* The line break is not counted; without one, the whole input is the line. */
  const size_t line_len = end ? (size_t)(end - in.bytes) : in.len;
  if (in.total == 0)
    status = usage_error("%s needs a clip id: none given and none on "
                         "standard input",
                         o->info->name);
  else if (in.total > kLineMax || (end && line_len + 1 != in.len))
    status = usage_error("%s reads one line from standard input, not more",
                         o->info->name);
  else {
    /* The extra byte holds the terminator when the line fills all 65536 bytes. */
    char line[kLineMax + 1];
    memcpy(line, in.bytes, line_len);
    line[line_len] = '\0';
    /* A zero byte would end the string early and let "12", a zero byte and more text pass as clip
       12, so it is looked for in the raw bytes first. */
    if (memchr(in.bytes, '\0', line_len) || !parse_clip_id(line, &o->id)) {
      char shown[3 * 64 + 1];
      /* At most 64 bytes of the line are quoted, in their visible form, because the input may hold
         control characters. */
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
  static const char *const kNames[] = {
      [0] = "--label",   [1] = "--skip",     [2] = "--limit",
      [3] = "--json",    [4] = "--primary",  [5] = "--x11",
      [6] = "--picker",  [7] = "--print",    [8] = "--rows",
      [9] = "--preview", [10] = "--paste",   [11] = "--delete",
      [12] = "--pin",    [13] = "--no-keep", [14] = "--ignore-window",
      [15] = "--for"};
  for (unsigned bit = 0; bit < sizeof kNames / sizeof kNames[0]; ++bit)
    if (kNames[bit] && (o->given & (1u << bit)) && !(c->options & (1u << bit)))
      return usage_error("%s does not take %s", c->name, kNames[bit]);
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
    /* A lone "-" counts as a word, and so does everything after "--", a second "--" included. */
    if (words_only || arg[0] != '-' || arg[1] == '\0') {
      status = add_word(arg, o);
    } else if (strcmp(arg, "--") == 0) {
      words_only = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      *request = REQUEST_HELP;
      /* This skips check_command, so help works without a command. Arguments are handled in order,
         though: an error further left is reported instead. */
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
  /* open returns the lowest free descriptor, so going upwards usually puts /dev/null right where
     it is needed. */
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null_fd = open("/dev/null", O_RDONLY);
    /* If the file landed elsewhere, it is moved to fd and the spare closed. When it is already fd,
       closing it would open the gap again. */
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

int main(int argc, char **argv) {
  /* This has to come before anything that opens a file. */
  fill_closed_standard_fds();
  /* Parsing relies on the zeros: a NULL info means no command yet, and no option bits or words are
     recorded. */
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
  /* info cannot be NULL here, since check_command refuses a command line without a command. The
     handler's result becomes the exit status. */
  return o.info->run(&o);
}
