/* SPDX-License-Identifier: MIT */
/* clipstore: the command-line host of the clipboard-history library.
 *
 * Every run resolves the store directory, takes an exclusive flock on the
 * directory itself (waiting for it), opens the store, runs one operation and
 * releases the lock before it writes its output, so a slow reader of the
 * output never holds other processes up. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "clipstore.h"

#ifndef CLIPSTORE_VERSION
#define CLIPSTORE_VERSION "unknown"
#endif

enum { EXIT_OK = 0, EXIT_FAIL = 1, EXIT_USAGE = 2 };

/* Options, as bits of CommandInfo.options. */
enum {
  OPT_LABEL = 1u << 0,
  OPT_SKIP = 1u << 1,
  OPT_LIMIT = 1u << 2,
  OPT_JSON = 1u << 3,
};

typedef enum Command {
  CMD_STORE,
  CMD_LIST,
  CMD_GET,
  CMD_SEARCH,
  CMD_PIN,
  CMD_UNPIN,
  CMD_DELETE,
  CMD_WIPE,
} Command;

typedef struct CommandInfo {
  const char *name;
  Command command;
  int positional;   /* number of arguments after the command name */
  unsigned options; /* OPT_* bits the command accepts */
} CommandInfo;

static const CommandInfo kCommands[] = {
    {"store", CMD_STORE, 0, OPT_LABEL},
    {"list", CMD_LIST, 0, OPT_SKIP | OPT_LIMIT | OPT_JSON},
    {"get", CMD_GET, 1, 0},
    {"search", CMD_SEARCH, 1, OPT_LIMIT | OPT_JSON},
    {"pin", CMD_PIN, 1, 0},
    {"unpin", CMD_UNPIN, 1, 0},
    {"delete", CMD_DELETE, 1, 0},
    {"wipe", CMD_WIPE, 0, 0},
};

#define MAX_POSITIONAL 2

typedef struct Options {
  const CommandInfo *info; /* NULL until the command name is seen */
  const char *dir;
  const char *label;
  int32_t skip;
  int32_t limit; /* 0: every clip */
  bool json;
  unsigned given; /* OPT_* bits seen on the command line */
  const char *positional[MAX_POSITIONAL + 1];
  int positional_count;
} Options;

/* Bytes to write to standard output once the lock is released. */
typedef struct Output {
  char *bytes;
  size_t len;
  bool from_library; /* release with clip_free_string, else free */
} Output;

static const char kPngSignature[8] = {'\x89', 'P',  'N',    'G',
                                      '\r',   '\n', '\x1a', '\n'};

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
    "  get ID                 write a clip's content (text bytes or the\n"
    "                         image file) to standard output\n"
    "  search QUERY [--limit N] [--json]\n"
    "                         text clips containing QUERY (ASCII case\n"
    "                         ignored), best first\n"
    "  pin ID, unpin ID       protect a clip from eviction, or release it\n"
    "  delete ID              remove a clip\n"
    "  wipe                   remove every clip\n"
    "\n"
    "Lines of list and search are \"ID<TAB>PREVIEW\"; the preview of a\n"
    "pinned clip starts with \"* \". Control characters in a preview are\n"
    "shown as spaces. ID may also be a whole such line: the digits before\n"
    "the TAB count. Without --limit every clip is listed; --json prints\n"
    "the library's JSON array instead of lines.\n"
    "\n"
    "store saves nothing and exits 0 for empty input, and when the\n"
    "environment variable CLIPBOARD_STATE is \"sensitive\" or \"clear\".\n"
    "Text holding a NUL byte is refused.\n"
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
    "error), 2 usage error.\n";

/* ---- Messages ---- */

static void print_message(const char *fmt, va_list args) {
  fputs("clipstore: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
}

__attribute__((format(printf, 1, 2))) static int fail(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  print_message(fmt, args);
  va_end(args);
  return EXIT_FAIL;
}

__attribute__((format(printf, 1, 2))) static int usage_error(const char *fmt,
                                                             ...) {
  va_list args;
  va_start(args, fmt);
  print_message(fmt, args);
  va_end(args);
  fputs("Try 'clipstore --help' for more information.\n", stderr);
  return EXIT_USAGE;
}

static int library_failure(void) {
  return fail("%s", clip_last_error());
}

/* ---- Arguments ---- */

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

/* A clip id: digits, then the end, a TAB (a line of list output) or a
 * final line break. */
static bool parse_id(const char *text, int32_t *out) {
  int64_t value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX)
      return false;
  }
  if (p == text)
    return false;
  if (*p != '\0' && *p != '\t' && strcmp(p, "\n") != 0)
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

/* Handles one option at argv[*i]; returns EXIT_OK or a usage error. */
static int parse_option(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  if (strcmp(arg, "--json") == 0) {
    o->json = true;
    o->given |= OPT_JSON;
    return EXIT_OK;
  }
  static const char *const kValued[] = {"--dir", "--label", "--skip",
                                        "--limit"};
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
  if (!o->info) {
    o->info = find_command(arg);
    return o->info ? EXIT_OK : usage_error("unknown command '%s'", arg);
  }
  if (o->positional_count >= MAX_POSITIONAL)
    return usage_error("too many arguments for %s", o->info->name);
  o->positional[o->positional_count++] = arg;
  return EXIT_OK;
}

/* Checks the words against the command's arity and options. */
static int check_command(const Options *o) {
  if (!o->info)
    return usage_error("no command given");
  if (o->positional_count != o->info->positional)
    return o->positional_count < o->info->positional
               ? usage_error("%s needs an argument", o->info->name)
               : usage_error("%s takes no argument '%s'", o->info->name,
                             o->positional[o->info->positional]);
  static const char *const kNames[] = {"--label", "--skip", "--limit",
                                       "--json"};
  for (unsigned bit = 0; bit < 4; ++bit)
    if ((o->given & (1u << bit)) && !(o->info->options & (1u << bit)))
      return usage_error("%s does not take %s", o->info->name, kNames[bit]);
  return EXIT_OK;
}

/* Fills o from the command line. Returns EXIT_OK, or an exit status to
 * leave with (help and version print and give -1 for success). */
static int parse_arguments(int argc, char **argv, Options *o) {
  bool words_only = false;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int status = EXIT_OK;
    if (words_only || arg[0] != '-' || arg[1] == '\0') {
      status = add_word(arg, o);
    } else if (strcmp(arg, "--") == 0) {
      words_only = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(kHelp, stdout);
      return -1;
    } else if (strcmp(arg, "--version") == 0) {
      puts("clipstore " CLIPSTORE_VERSION);
      return -1;
    } else {
      status = parse_option(argc, argv, &i, o);
    }
    if (status != EXIT_OK)
      return status;
  }
  return check_command(o);
}

/* ---- Store directory ---- */

/* Writes "a" or "a/b" into out; fails when it does not fit. */
static int join_path(char *out, size_t size, const char *a, const char *b) {
  const int n =
      b ? snprintf(out, size, "%s/%s", a, b) : snprintf(out, size, "%s", a);
  if (n < 0 || (size_t)n >= size)
    return fail("store directory path is too long");
  return EXIT_OK;
}

static const char *home_dir(void) {
  const char *home = getenv("HOME");
  if (home && *home)
    return home;
  const struct passwd *pw = getpwuid(getuid());
  return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : NULL;
}

/* Picks the store directory; *is_default tells whether it is the XDG
 * default, whose missing parents are created too. */
static int resolve_dir(const Options *o, char *out, size_t size,
                       bool *is_default) {
  const char *env = getenv("CLIPSTORE_DIR");
  *is_default = false;
  if (o->dir || (env && *env))
    return join_path(out, size, o->dir ? o->dir : env, NULL);
  *is_default = true;
  const char *data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/')
    return join_path(out, size, data, "clipstore");
  const char *home = home_dir();
  if (!home)
    return fail("no store directory: set --dir, CLIPSTORE_DIR or HOME");
  return join_path(out, size, home, ".local/share/clipstore");
}

static int make_dir(const char *path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST)
    return EXIT_OK;
  return fail("mkdir failed: %s (%s)", path, strerror(errno));
}

/* Creates every missing directory on the way to path, mode 0700. */
static int make_dirs(const char *path) {
  char partial[CLIP_DIR_MAX];
  snprintf(partial, sizeof partial, "%s", path);
  for (char *p = partial + 1; *p; ++p) {
    if (*p != '/')
      continue;
    *p = '\0';
    const int status = make_dir(partial);
    *p = '/';
    if (status != EXIT_OK)
      return status;
  }
  return make_dir(partial);
}

/* Opens the directory and waits for an exclusive lock on it. Returns the
 * descriptor (closing it releases the lock), or -1 after a message. */
static int lock_dir(const char *dir) {
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    fail("cannot open store directory %s: %s", dir, strerror(errno));
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      fail("cannot lock store directory %s: %s", dir, strerror(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

/* ---- Input ---- */

typedef struct Input {
  unsigned char *bytes; /* one spare byte stays free for a NUL */
  size_t len;           /* bytes kept, at most CLIP_MAX_IMAGE_BYTES + 1 */
} Input;

/* Makes room for at least one more byte plus the spare one. */
static int grow_input(Input *in, size_t *capacity, size_t keep_max) {
  if (*capacity - in->len >= 2)
    return EXIT_OK;
  size_t grown = *capacity ? *capacity * 2 : 65536;
  if (grown > keep_max + 1)
    grown = keep_max + 1;
  unsigned char *p = realloc(in->bytes, grown);
  if (!p)
    return fail("out of memory");
  in->bytes = p;
  *capacity = grown;
  return EXIT_OK;
}

/* Reads all of standard input, keeping enough to tell an oversized image
 * and discarding the rest, so the writer of the pipe never sees it closed
 * early. */
static int read_input(Input *in) {
  const size_t keep_max = (size_t)CLIP_MAX_IMAGE_BYTES + 1;
  static unsigned char discard[65536];
  size_t capacity = 0;
  for (;;) {
    const bool keeping = in->len < keep_max;
    if (keeping && grow_input(in, &capacity, keep_max) != EXIT_OK)
      return EXIT_FAIL;
    unsigned char *dest = keeping ? in->bytes + in->len : discard;
    size_t room = keeping ? capacity - 1 - in->len : sizeof discard;
    if (keeping && room > keep_max - in->len)
      room = keep_max - in->len;
    const ssize_t n = read(STDIN_FILENO, dest, room);
    if (n == 0)
      return EXIT_OK;
    if (n < 0 && errno != EINTR)
      return fail("cannot read standard input: %s", strerror(errno));
    if (n > 0 && keeping)
      in->len += (size_t)n;
  }
}

static bool is_png(const Input *in) {
  return in->len >= sizeof kPngSignature &&
         memcmp(in->bytes, kPngSignature, sizeof kPngSignature) == 0;
}

/* The clipboard's state from a watcher says not to keep this content. */
static bool content_is_secret(void) {
  const char *state = getenv("CLIPBOARD_STATE");
  return state &&
         (strcmp(state, "sensitive") == 0 || strcmp(state, "clear") == 0);
}

/* ---- Operations (run under the lock) ---- */

static int take_library_string(char *s, Output *out) {
  if (!s)
    return library_failure();
  out->bytes = s;
  out->len = strlen(s);
  out->from_library = true;
  return EXIT_OK;
}

static int store_input(const Options *o, const Input *in) {
  char *result;
  if (is_png(in)) {
    result = clip_push_image(in->bytes, (int32_t)in->len, o->label);
  } else {
    /* One byte past the cap too: a NUL right there would make a longer
     * text look exactly as long as the cap, so not cut. */
    const size_t checked =
        in->len < CLIP_MAX_TEXT_BYTES + 1 ? in->len : CLIP_MAX_TEXT_BYTES + 1;
    if (memchr(in->bytes, '\0', checked))
      return fail("input holds a NUL byte; such text cannot be stored");
    in->bytes[in->len] = '\0';
    result = clip_push_text((const char *)in->bytes);
  }
  if (!result)
    return library_failure();
  clip_free_string(result);
  return EXIT_OK;
}

static int read_file(const char *path, Output *out) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return fail("cannot read %s: %s", path, strerror(errno));
  struct stat st;
  int status = EXIT_OK;
  if (fstat(fileno(f), &st) != 0) {
    status = fail("cannot read %s: %s", path, strerror(errno));
  } else if (!(out->bytes = malloc((size_t)st.st_size + 1))) {
    status = fail("out of memory");
  } else {
    out->len = fread(out->bytes, 1, (size_t)st.st_size, f);
    if (out->len != (size_t)st.st_size)
      status = fail("cannot read %s", path);
  }
  fclose(f);
  return status;
}

/* An image clip's file, named by the "image_path" of clip_get's object. */
static int read_image(char *object, Output *out) {
  yyjson_doc *doc =
      yyjson_read(object, strlen(object), YYJSON_READ_ALLOW_INVALID_UNICODE);
  const char *path =
      yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(doc), "image_path"));
  const int status =
      path ? read_file(path, out) : fail("unexpected image result: %s", object);
  yyjson_doc_free(doc);
  clip_free_string(object);
  return status;
}

static int get_clip(int32_t id, Output *out) {
  char *result = clip_get(id);
  if (!result)
    return library_failure();
  const int32_t k = clip_store_find_index(&g_store, id);
  if (k >= 0 && g_store.entries[k].kind == CLIP_KIND_IMAGE)
    return read_image(result, out);
  return take_library_string(result, out);
}

static int change_clip(Command command, int32_t id) {
  int ok = 0;
  if (command == CMD_DELETE)
    ok = clip_delete(id);
  else
    ok = clip_pin(id, command == CMD_PIN);
  return ok ? EXIT_OK : library_failure();
}

/* The limit handed to the library: without --limit, every clip. */
static int32_t library_limit(const Options *o) {
  return o->limit > 0 ? o->limit : INT32_MAX;
}

static int run_operation(const Options *o, const Input *in, Output *out) {
  int32_t id = 0;
  switch (o->info->command) {
  case CMD_STORE:
    return store_input(o, in);
  case CMD_LIST:
    return take_library_string(clip_list(o->skip, library_limit(o)), out);
  case CMD_SEARCH:
    return take_library_string(clip_search(o->positional[0], library_limit(o)),
                               out);
  case CMD_WIPE:
    return clip_wipe() ? EXIT_OK : library_failure();
  case CMD_GET:
  case CMD_PIN:
  case CMD_UNPIN:
  case CMD_DELETE:
    break;
  }
  if (!parse_id(o->positional[0], &id))
    return usage_error("not a clip id: '%s'", o->positional[0]);
  if (o->info->command == CMD_GET)
    return get_clip(id, out);
  return change_clip(o->info->command, id);
}

/* ---- Output ---- */

/* Writes one "ID<TAB>PREVIEW" line; control characters become spaces so
 * that a line stays one line with one TAB. */
static void print_clip_line(yyjson_val *clip) {
  printf("%lld\t", (long long)yyjson_get_sint(yyjson_obj_get(clip, "id")));
  if (yyjson_get_bool(yyjson_obj_get(clip, "pinned")))
    fputs("* ", stdout);
  const char *preview = yyjson_get_str(yyjson_obj_get(clip, "preview"));
  for (const char *p = preview ? preview : ""; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    putchar(c < 0x20 || c == 0x7f ? ' ' : c);
  }
  putchar('\n');
}

static int print_lines(const Output *out) {
  yyjson_doc *doc = yyjson_read(out->bytes, out->len, 0);
  yyjson_val *array = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(array)) {
    yyjson_doc_free(doc);
    return fail("unexpected result from the library");
  }
  size_t i, count;
  yyjson_val *clip;
  yyjson_arr_foreach(array, i, count, clip) print_clip_line(clip);
  yyjson_doc_free(doc);
  return EXIT_OK;
}

static int write_output(const Options *o, const Output *out) {
  int status = EXIT_OK;
  const Command c = o->info->command;
  if ((c == CMD_LIST || c == CMD_SEARCH) && !o->json)
    status = print_lines(out);
  else if (c == CMD_LIST || c == CMD_SEARCH)
    status = puts(out->bytes) < 0 ? EXIT_FAIL : EXIT_OK;
  else if (out->len > 0)
    fwrite(out->bytes, 1, out->len, stdout);
  if (fflush(stdout) != 0 || ferror(stdout))
    return fail("cannot write output: %s", strerror(errno));
  return status;
}

static void release_output(Output *out) {
  if (out->from_library)
    clip_free_string(out->bytes);
  else
    free(out->bytes);
}

/* ---- Main ---- */

/* Opens the store under the lock, runs the operation and writes what it
 * produced once the lock is released. */
static int run_locked(const Options *o, const Input *in) {
  char dir[CLIP_DIR_MAX];
  bool is_default = false;
  if (resolve_dir(o, dir, sizeof dir, &is_default) != EXIT_OK)
    return EXIT_FAIL;
  if ((is_default ? make_dirs(dir) : make_dir(dir)) != EXIT_OK)
    return EXIT_FAIL;
  const int lock_fd = lock_dir(dir);
  if (lock_fd < 0)
    return EXIT_FAIL;
  Output out = {0};
  int status = clip_init(dir) ? run_operation(o, in, &out) : library_failure();
  /* The library keeps its entries until the next clip_init; release them so
   * that a leak checker sees a clean exit. */
  clip_store_clear(&g_store);
  close(lock_fd);
  if (status == EXIT_OK)
    status = write_output(o, &out);
  release_output(&out);
  return status;
}

int main(int argc, char **argv) {
  Options o = {0};
  const int parsed = parse_arguments(argc, argv, &o);
  if (parsed != EXIT_OK)
    return parsed < 0 ? EXIT_OK : parsed;
  Input in = {0};
  int status = EXIT_OK;
  if (o.info->command == CMD_STORE) {
    status = read_input(&in);
    if (status == EXIT_OK && in.len > 0 && !content_is_secret())
      status = run_locked(&o, &in);
  } else {
    status = run_locked(&o, &in);
  }
  free(in.bytes);
  return status;
}
