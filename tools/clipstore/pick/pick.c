/* SPDX-License-Identifier: MIT
 *
 * clipstore pick: shows the history's rows (pick_rows.c) in a dmenu-style
 * picker (the rows on its standard input, the choice on its standard
 * output) and puts the chosen clip back on the clipboard, or prints it. The
 * store is locked only to read the list and again to read the chosen clip,
 * never while the person is choosing. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipboard.h"
#include "clipstore.h"
#include "compositor.h"
#include "environment.h"
#include "list_lines.h"
#include "messages.h"
#include "options.h"
#include "pick.h"
#include "pick_rows.h"
#include "picker_command.h"
#include "programs.h"
#include "row_buffer.h"
#include "store_dir.h"
#include "store_ops.h"
#include "thumbnails.h"
#include "visible_text.h"

/* Where a picker can show itself. */
typedef enum Surface {
  SURFACE_TERMINAL,
  SURFACE_WAYLAND,   /* a compositor with a layer-shell */
  SURFACE_X11,       /* an X server, Xwayland too */
  SURFACE_GRAPHICAL, /* Wayland with a layer-shell, or X11 */
  /* The session's own display: Wayland (with a layer-shell) whenever
   * WAYLAND_DISPLAY is set, else X11. bemenu draws on Wayland then, and
   * cannot open on a compositor without a layer-shell. */
  SURFACE_SESSION,
} Surface;

/* What the picker prints for the chosen row. */
typedef enum Choice {
  CHOICE_INDEX, /* its position, from 0 */
  CHOICE_FIELD, /* the row whole, given as "ID<TAB>ROW" */
  CHOICE_TEXT,  /* its text: rows are unique, so the text names one */
} Choice;

/* How the picker shows an image's thumbnail. */
typedef enum Icons {
  ICONS_NONE,
  ICONS_ROW_PROPERTY, /* "ROW\0icon\x1fPATH", as rofi reads it */
  ICONS_THEMED,       /* "ROW\0icon\x1fNAME", NAME found in an icon theme */
  ICONS_IMAGE_ESCAPE, /* "img:PATH:text:ROW", as wofi --allow-images reads it */
} Icons;

typedef struct Picker {
  const char *name;
  Surface surface;
  Choice choice;
  Icons icons;
  /* It prints a typed text that matches no row; it is searched for in the
   * clips' whole texts, whose matches are offered as a second list. */
  bool searches_typed_text;
  const char *argv[12];
} Picker;

#define PROMPT "clipboard history"
/* Pixels of the square wofi draws each row's picture in. */
#define WOFI_IMAGE_SIZE "48"

/* In order of preference. rofi prints the chosen position; fuzzel prints
 * the chosen row, since asked for a position it prints -1 for a typed
 * text that matches no row, which is then lost to the search below. fzf
 * is handed each clip's id, which it does not show, and its full
 * command line is made by fzf_argv. rofi matches a typed text against each
 * clip's whole text too, handed to it beside the row; fzf asks the store's
 * search for the rows as the text is typed. */
static const Picker kPickers[] = {
    {"fzf",
     SURFACE_TERMINAL,
     CHOICE_FIELD,
     ICONS_NONE,
     false,
     {"fzf", "--delimiter=\t", "--with-nth=2..", "--tiebreak=index",
      "--prompt=" PROMPT "> ", NULL}},
    {"fuzzel",
     SURFACE_WAYLAND,
     CHOICE_TEXT,
     ICONS_THEMED,
     true,
     {"fuzzel", "--dmenu", "--width=60", "--prompt=" PROMPT ": ", NULL}},
    /* Asked for the chosen line's number, wofi still prints a typed text
     * that matches no row, and a typed "2" would pick the third row: it
     * prints the chosen row instead. Its cache would keep the chosen rows
     * on disk and show them first. */
    {"wofi",
     SURFACE_WAYLAND,
     CHOICE_TEXT,
     ICONS_IMAGE_ESCAPE,
     true,
     {"wofi", "--dmenu", "--allow-images", "--parse-search", "--insensitive",
      "--cache-file=/dev/null", "--define=image_size=" WOFI_IMAGE_SIZE,
      "--prompt=" PROMPT, NULL}},
    {"rofi",
     SURFACE_GRAPHICAL,
     CHOICE_INDEX,
     ICONS_ROW_PROPERTY,
     false,
     {"rofi", "-dmenu", "-i", "-no-custom", "-format", "i", "-show-icons",
      "-theme-str",
      "element-icon { size: 2em; } element-text { vertical-align: 0.5; } "
      "listview { lines: 10; }",
      "-p", PROMPT, NULL}},
    {"bemenu",
     SURFACE_SESSION,
     CHOICE_TEXT,
     ICONS_NONE,
     true,
     {"bemenu", "-l", "20", "-p", PROMPT, NULL}},
    {"dmenu",
     SURFACE_X11,
     CHOICE_TEXT,
     ICONS_NONE,
     true,
     {"dmenu", "-l", "20", "-p", PROMPT, NULL}},
};

/* The picker's output that is looked at: its first line. */
enum { kChoiceMax = 65536 };

/* The Wayland pickers draw themselves as a layer-shell surface, which
 * GNOME's Mutter does not offer: there only the X pickers can open, on
 * its Xwayland. */
static bool layer_shell_offered(void) {
  return env_is_set("WAYLAND_DISPLAY") && compositor_offers()->layer_shell;
}

/* fzf draws its interface on standard error (and reads keys from the
 * terminal), so it is the choice only when standard error is a terminal
 * the person is looking at. */
static bool surface_available(Surface s) {
  switch (s) {
  case SURFACE_TERMINAL:
    return isatty(STDERR_FILENO);
  case SURFACE_WAYLAND:
    return layer_shell_offered();
  case SURFACE_X11:
    return env_is_set("DISPLAY");
  case SURFACE_GRAPHICAL:
    return layer_shell_offered() || env_is_set("DISPLAY");
  case SURFACE_SESSION:
    return env_is_set("WAYLAND_DISPLAY") ? layer_shell_offered()
                                         : env_is_set("DISPLAY");
  }
  return false;
}

static int find_picker(const Picker **picker) {
  for (size_t i = 0; i < sizeof kPickers / sizeof kPickers[0]; ++i)
    if (surface_available(kPickers[i].surface) &&
        program_on_path(kPickers[i].name)) {
      *picker = &kPickers[i];
      return EXIT_OK;
    }
  if (env_is_set("WAYLAND_DISPLAY") && !layer_shell_offered())
    return fail("no picker found that can open here: the compositor offers "
                "no layer-shell (zwlr_layer_shell_v1), which fuzzel, wofi and "
                "bemenu need on Wayland; install rofi or dmenu (they open on "
                "Xwayland, with DISPLAY set), run pick on a terminal with fzf, "
                "or name a picker with --picker CMD");
  return fail("no picker found: install fzf (used on a terminal), fuzzel or "
              "wofi (Wayland), rofi, bemenu or dmenu (X11), or name one with "
              "--picker CMD");
}

/* Whether a server listens on the Unix socket: path, or with abstract set
 * the name in the abstract namespace. */
static bool socket_answers(const char *path, bool abstract) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  const size_t len = strlen(path);
  if (len + abstract >= sizeof addr.sun_path)
    return false;
  memcpy(addr.sun_path + abstract, path, len);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  const bool ok = connect(fd, (const struct sockaddr *)&addr,
                          (socklen_t)(offsetof(struct sockaddr_un, sun_path) +
                                      abstract + len)) == 0;
  close(fd);
  return ok;
}

/* Whether the X server of DISPLAY answers. Only a local display (":N" or
 * "unix:N") is tried; one on another host is taken as it is. */
static bool x_display_answers(const char *display) {
  const char *colon = strrchr(display, ':');
  if (!colon || (colon != display && strncmp(display, "unix:", 5) != 0))
    return true;
  char path[64];
  snprintf(path, sizeof path, "/tmp/.X11-unix/X%.*s",
           (int)strspn(colon + 1, "0123456789"), colon + 1);
  return socket_answers(path, true) || socket_answers(path, false);
}

/* Whether the compositor of WAYLAND_DISPLAY answers: a name is a socket
 * in XDG_RUNTIME_DIR, a path is the socket. */
static bool wayland_display_answers(const char *display) {
  if (display[0] == '/')
    return socket_answers(display, false);
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  char path[PATH_MAX];
  return runtime && *runtime &&
         (size_t)snprintf(path, sizeof path, "%s/%s", runtime, display) <
             sizeof path &&
         socket_answers(path, false);
}

/* A picker on a display that does not answer would only print its own
 * warning: the display is checked before it is started. */
static int check_display(const Picker *picker) {
  const char *x = env_is_set("DISPLAY") ? getenv("DISPLAY") : NULL;
  const char *wayland =
      env_is_set("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : NULL;
  const bool use_x = picker->surface == SURFACE_X11 ||
                     picker->surface == SURFACE_GRAPHICAL ||
                     (picker->surface == SURFACE_SESSION && !wayland);
  const bool use_wayland = (picker->surface == SURFACE_WAYLAND ||
                            picker->surface == SURFACE_GRAPHICAL ||
                            picker->surface == SURFACE_SESSION) &&
                           layer_shell_offered();
  if ((use_wayland && wayland && wayland_display_answers(wayland)) ||
      (use_x && x && x_display_answers(x)) ||
      picker->surface == SURFACE_TERMINAL)
    return EXIT_OK;
  char shown[3 * 64 + 1];
  const char *name = use_wayland && wayland ? "WAYLAND_DISPLAY" : "DISPLAY";
  const char *value = use_wayland && wayland ? wayland : x;
  visible_copy(value, strlen(value), shown, sizeof shown);
  return fail("cannot show the picker %s: no display server answers at %s "
              "'%s'; run pick inside the desktop session, or unset %s to "
              "use fzf on a terminal",
              picker->name, name, shown, name);
}

typedef struct PickerRun {
  const char *const *argv;
  Choice choice;
  Icons icons;
  bool user_command; /* --picker CMD, run by /bin/sh */
  int in_fd, out_fd;
  bool searches_typed_text;
} PickerRun;

/* Starts the picker: a --picker command of plain words as the shell would
 * start it, without the shell, unless that fails (the shell then runs it
 * and says why it could not). */
static int start_picker(const PickerRun *r, const int fds[3], pid_t *pid) {
  PlainCommand plain = {0};
  int err = -1;
  if (r->user_command && split_plain_command(r->argv[2], &plain))
    err = start_program(plain.argv, fds, pid);
  free_plain_command(&plain);
  return err == 0 ? 0 : start_program(r->argv, fds, pid);
}

/* Runs the picker to its end. Ctrl-C on the terminal interrupts the whole
 * process group: the picker ends and the pick is cancelled, while this
 * process ignores the signal, as system() does (the picker gets the
 * default back). */
static int wait_for_picker(const PickerRun *r, int *wait_status) {
  struct sigaction ignore = {.sa_handler = SIG_IGN}, old_int, old_quit;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  pid_t pid;
  int status = EXIT_OK;
  const int err = start_picker(r, (int[3]){r->in_fd, r->out_fd, -1}, &pid);
  if (err)
    status = fail_errno(err, "cannot run the picker %s", r->argv[0]);
  else if (!wait_program(pid, -1, wait_status))
    status = fail("cannot wait for the picker %s", r->argv[0]);
  sigaction(SIGINT, &old_int, NULL);
  sigaction(SIGQUIT, &old_quit, NULL);
  return status;
}

/* Reports a choice that names no row, showing its start as text. */
static int not_a_row(const char *choice, size_t len) {
  char shown[3 * 64 + 1];
  visible_copy(choice, len < 64 ? len : 64, shown, sizeof shown);
  return fail("the picker chose something that is not a row of the list: "
              "'%s'",
              shown);
}

/* A position: decimal digits, below count; *end is set past them. */
static bool parse_position(const char *text, size_t count, size_t *index,
                           const char **end) {
  size_t value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (size_t)(*p - '0');
    if (value >= count)
      return false;
  }
  *index = value;
  *end = p;
  return p != text;
}

/* The clip a picker's first line of output names. */
static bool chosen_clip(Choice choice, const PickRows *rows, const char *line,
                        size_t len, int32_t *id) {
  const char *end;
  size_t index;
  switch (choice) {
  case CHOICE_INDEX:
    if (!parse_position(line, rows->count, &index, &end) || *end != '\0')
      return false;
    break;
  case CHOICE_FIELD:
    /* fzf's keys may have reloaded the rows (after a delete or a pin):
     * the id names the clip whichever rows it was chosen from. */
    return strchr(line, '\t') && parse_clip_id(line, id);
  case CHOICE_TEXT:
    if (!find_row(rows, line, len, &index))
      return false;
    break;
  }
  *id = rows->rows[index].id;
  return true;
}

/* The id of the chosen clip, or in *typed (heap) a text typed that names
 * no row. A picker that exits non-zero or prints nothing was cancelled:
 * EXIT_FAIL without a message. */
static int read_choice(const PickerRun *r, int wait_status,
                       const PickRows *rows, int32_t *id, char **typed) {
  const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (r->user_command && (code == 126 || code == 127))
    return fail("the picker command could not be run (exit status %d): %s",
                code, r->argv[2]);
  if (code != 0)
    return EXIT_FAIL;
  char *out = NULL;
  size_t len = 0;
  if (read_memory_file(r->out_fd, kChoiceMax, &out, &len) != EXIT_OK)
    return EXIT_FAIL;
  const char *end = memchr(out, '\n', len);
  const size_t line_len = end ? (size_t)(end - out) : len;
  out[line_len] = '\0';
  int status = EXIT_OK;
  /* The C string functions would stop at a NUL: "3\0garbage" is no row,
   * and neither is any other line holding one. */
  if (line_len == 0)
    status = EXIT_FAIL;
  else if (memchr(out, '\0', line_len))
    status = not_a_row(out, line_len);
  else if (chosen_clip(r->choice, rows, out, line_len, id))
    status = EXIT_OK;
  else if (r->searches_typed_text)
    status = (*typed = strdup(out)) ? EXIT_OK : fail("out of memory");
  else
    status = not_a_row(out, line_len);
  free(out);
  return status;
}

/* The picker's input: one row a line, "POSITION<TAB>ROW" for a picker
 * that is handed the positions; made in one buffer, which is then written
 * whole. */
static int write_rows(const PickRows *rows, const PickerRun *r, char **bytes,
                      size_t *len) {
  RowBuffer b = {0};
  for (size_t i = 0; i < rows->count; ++i) {
    const PickRow *row = &rows->rows[i];
    if (r->choice == CHOICE_FIELD) {
      row_buffer_add_number(&b, row->id);
      row_buffer_add_char(&b, '\t');
    }
    row_buffer_add_string(&b, row->text);
    if (r->icons == ICONS_ROW_PROPERTY && (row->icon || row->search_text)) {
      row_buffer_add_char(&b, '\0');
      if (row->icon) {
        row_buffer_add_string(&b, "icon\x1f");
        row_buffer_add_string(&b, row->icon);
      }
      if (row->search_text) {
        row_buffer_add_string(&b, row->icon ? "\x1fmeta\x1f" : "meta\x1f");
        row_buffer_add_string(&b, row->search_text);
      }
    } else if (r->icons == ICONS_THEMED && row->icon) {
      const char *name = strrchr(row->icon, '/') + 1;
      row_buffer_add_char(&b, '\0');
      row_buffer_add_string(&b, "icon\x1f");
      row_buffer_add(&b, name, strlen(name) - 4);
    }
    row_buffer_add_char(&b, '\n');
  }
  *bytes = row_buffer_take(&b, len);
  return *bytes ? EXIT_OK : fail("out of memory");
}

/* wofi reads "img:" and "text:" as the start of an image's path or of a
 * text when they start the row or follow a ':'. A zero-width space before
 * the colon of each keeps a clip's text from being read as a path (it
 * shows as nothing, and rows stay unique). */
static void add_wofi_text(const char *text, RowBuffer *b) {
  static const char kZeroWidthSpace[] = "\xe2\x80\x8b";
  const char *done = text;
  for (const char *p = text; (p = strchr(p, ':')); ++p) {
    const size_t before = (size_t)(p - text);
    if ((before >= 3 && memcmp(p - 3, "img", 3) == 0) ||
        (before >= 4 && memcmp(p - 4, "text", 4) == 0)) {
      row_buffer_add(b, done, (size_t)(p - done));
      row_buffer_add_string(b, kZeroWidthSpace);
      done = p;
    }
  }
  row_buffer_add_string(b, done);
}

/* Each row as wofi is handed it, and as it prints the chosen one: its
 * picture first (an image's thumbnail, drawn WOFI_IMAGE_SIZE pixels on its
 * longer side, else a blank one as tall, so that wofi draws every row one
 * height), then the row's text. A path holding ':' or a line break could
 * not be told from what follows it: that row has no picture. */
static int make_wofi_rows(PickRows *rows) {
  RowBuffer b = {0};
  for (size_t i = 0; i < rows->count; ++i) {
    PickRow *row = &rows->rows[i];
    if (row->icon && !strpbrk(row->icon, ":\n")) {
      row_buffer_add_string(&b, "img:");
      row_buffer_add_string(&b, row->icon);
      row_buffer_add_string(&b, ":text: "); /* a gap after the picture */
    }
    add_wofi_text(row->text, &b);
    char *text = row_buffer_copy(&b);
    if (!text) {
      row_buffer_free(&b);
      return fail("out of memory");
    }
    free(row->text);
    row->text = text;
  }
  row_buffer_free(&b);
  return EXIT_OK;
}

static int choose_clip(PickerRun *r, const PickRows *rows, int32_t *id,
                       char **typed) {
  char *input = NULL;
  size_t input_len = 0;
  if (write_rows(rows, r, &input, &input_len) != EXIT_OK)
    return EXIT_FAIL;
  r->in_fd = memory_file(input, input_len);
  free(input);
  r->out_fd = r->in_fd < 0 ? -1 : memory_file("", 0);
  int wait_status = 0;
  int status = r->out_fd < 0 ? EXIT_FAIL : wait_for_picker(r, &wait_status);
  if (status == EXIT_OK)
    status = read_choice(r, wait_status, rows, id, typed);
  if (r->in_fd >= 0)
    close(r->in_fd);
  if (r->out_fd >= 0)
    close(r->out_fd);
  return status;
}

/* A typed text that named no row: the clips whose whole text holds it,
 * best first, are offered in the same picker. What is chosen there must
 * be one of them. */
static int choose_found(PickerRun *r, const char *dir, const char *typed,
                        int32_t *id) {
  PickRows found;
  if (list_found_rows(dir, typed, &found) != EXIT_OK)
    return EXIT_FAIL;
  int status =
      r->icons == ICONS_IMAGE_ESCAPE ? make_wofi_rows(&found) : EXIT_OK;
  r->searches_typed_text = false;
  char *again = NULL;
  if (status == EXIT_OK && found.count == 0) {
    char shown[3 * 64 + 1];
    visible_copy(typed, strlen(typed), shown, sizeof shown);
    status = fail("no clip holds '%s': choose a row, or type a part of a "
                  "clip's text",
                  shown);
  } else if (status == EXIT_OK)
    status = choose_clip(r, &found, id, &again);
  free_pick_rows(&found);
  return status;
}

/* Puts dir first among the data directories where the picker looks for
 * icon themes (XDG_DATA_DIRS, by default /usr/local/share:/usr/share). */
static void add_data_dir(const char *dir) {
  const char *dirs = getenv("XDG_DATA_DIRS");
  char *value = NULL;
  if (asprintf(&value, "%s:%s", dir,
               dirs && *dirs ? dirs : "/usr/local/share:/usr/share") >= 0) {
    setenv("XDG_DATA_DIRS", value, 1);
    free(value);
  }
}

/* ---- fzf: a preview pane and keys that act on a clip ---- */

/* text in single quotes for /bin/sh, each ' written as '\'' */
static void put_quoted(const char *text, FILE *f) {
  fputc('\'', f);
  for (const char *p = text; *p; ++p)
    fputs(*p == '\'' ? "'\\''" : (char[2]){*p, 0}, f);
  fputc('\'', f);
}

/* "'SELF' --dir 'DIR' ", the start of each command fzf runs. */
static char *self_command(const char *dir) {
  char self[PATH_MAX], absolute[PATH_MAX];
  if (self_path(self, sizeof self) != EXIT_OK || !realpath(dir, absolute))
    return NULL;
  char *cmd = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&cmd, &len);
  if (!f)
    return NULL;
  put_quoted(self, f);
  fputs(" --dir ", f);
  put_quoted(absolute, f);
  fputc(' ', f);
  return fclose(f) == 0 ? cmd : (free(cmd), NULL);
}

/* An fzf action around cmd: "action(cmd)", with the first pair of
 * delimiters fzf accepts that cmd does not hold (a path may hold ')'). */
static void put_action(const char *action, const char *cmd, FILE *f) {
  static const char kPairs[][2] = {{'(', ')'}, {'[', ']'}, {'{', '}'},
                                   {'<', '>'}, {'~', '~'}, {'!', '!'},
                                   {'@', '@'}, {'#', '#'}, {'%', '%'}};
  size_t k = 0;
  while (k + 1 < sizeof kPairs / sizeof kPairs[0] && strchr(cmd, kPairs[k][1]))
    ++k;
  fprintf(f, "%s%c%s%c", action, kPairs[k][0], cmd, kPairs[k][1]);
}

typedef struct FzfKey {
  const char *key, *command;
} FzfKey;

/* The environment variable that hands pick --rows the text typed in fzf:
 * fzf quotes {q} for the shell. */
#define QUERY_VARIABLE "CLIPSTORE_PICK_QUERY"

/* "--bind=KEY:execute-silent(SELF COMMAND {1})+reload(env Q={q} SELF pick
 * --rows)", or with command NULL only the reload. */
static char *key_binding(const char *self, const FzfKey *k) {
  char *act = NULL, *rows = NULL, *out = NULL;
  size_t len = 0;
  if (k->command && asprintf(&act, "%s%s {1}", self, k->command) < 0)
    return NULL;
  if (asprintf(&rows, "env " QUERY_VARIABLE "={q} %spick --rows", self) < 0) {
    free(act);
    return NULL;
  }
  FILE *f = open_memstream(&out, &len);
  if (f) {
    fprintf(f, "--bind=%s:", k->key);
    if (act) {
      put_action("execute-silent", act, f);
      fputc('+', f);
    }
    put_action("reload", rows, f);
    if (fclose(f) != 0) {
      free(out);
      out = NULL;
    }
  }
  free(act);
  free(rows);
  return out;
}

enum { kFzfStrings = 5, kFzfArgs = 16 };

typedef struct FzfCommand {
  char *strings[kFzfStrings]; /* heap parts of argv */
  const char *argv[kFzfArgs];
} FzfCommand;

/* fzf does not match the rows itself: each change of the typed text
 * reloads them from the store's search, which looks at the whole text. */
static const FzfKey kFzfKeys[] = {{"change", NULL},
                                  {"ctrl-d", "delete"},
                                  {"ctrl-p", "pin"},
                                  {"ctrl-u", "unpin"}};

static int fzf_argv(const char *dir, const char *const base[], FzfCommand *c) {
  *c = (FzfCommand){0};
  char *self = self_command(dir);
  if (!self)
    return fail("cannot make fzf's commands");
  size_t n = 0;
  for (; base[n]; ++n)
    c->argv[n] = base[n];
  bool ok =
      asprintf(&c->strings[0], "--preview=%spick --preview {1}", self) >= 0;
  for (size_t k = 0; ok && k < 4; ++k)
    ok = (c->strings[1 + k] = key_binding(self, &kFzfKeys[k])) != NULL;
  free(self);
  if (!ok) {
    for (size_t k = 0; k < kFzfStrings; ++k)
      free(c->strings[k]);
    return fail("out of memory");
  }
  c->argv[n++] = "--disabled";
  c->argv[n++] = "--preview-window=right,50%,wrap";
  c->argv[n++] = "--header=ctrl-d delete · ctrl-p pin · ctrl-u unpin";
  for (size_t k = 0; k < kFzfStrings; ++k)
    c->argv[n++] = c->strings[k];
  c->argv[n] = NULL;
  return EXIT_OK;
}

static void free_fzf_argv(FzfCommand *c) {
  for (size_t k = 0; k < kFzfStrings; ++k)
    free(c->strings[k]);
}

/* pick --rows: the rows as fzf is handed them, for its reload: those of
 * the clips holding the text typed, best first, or of every clip. */
static int print_fzf_rows(const char *dir) {
  PickRows rows;
  const char *query = getenv(QUERY_VARIABLE);
  if ((query && *query ? list_found_rows(dir, query, &rows)
                       : list_pick_rows(dir, false, &rows)) != EXIT_OK)
    return EXIT_FAIL;
  const PickerRun r = {.choice = CHOICE_FIELD};
  char *bytes = NULL;
  size_t len = 0;
  int status = write_rows(&rows, &r, &bytes, &len);
  free_pick_rows(&rows);
  if (status == EXIT_OK)
    status = write_output(bytes, len);
  free(bytes);
  return status;
}

/* A text for the preview pane: its lines as list shows a line. */
static void write_preview_text(const ClipContent *clip) {
  const char *p = (const char *)clip->bytes, *end = p + clip->len;
  while (p < end) {
    const char *nl = memchr(p, '\n', (size_t)(end - p));
    const size_t n = nl ? (size_t)(nl - p) : (size_t)(end - p);
    write_visible(p, n, stdout);
    fputc('\n', stdout);
    p += n + 1;
  }
}

/* An image: its description, then the picture drawn by chafa when it is
 * on PATH, in the size of fzf's preview pane. */
static int write_preview_image(const char *dir, int32_t id,
                               const ClipContent *clip) {
  char line[256];
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return EXIT_FAIL;
  if (!describe_image_clip(id, line, sizeof line))
    snprintf(line, sizeof line, "[image]");
  close_store(&s);
  write_visible(line, strlen(line), stdout);
  fputc('\n', stdout);
  if (finish_output() != EXIT_OK || !program_on_path("chafa"))
    return EXIT_OK;
  const char *cols = getenv("FZF_PREVIEW_COLUMNS");
  const char *lines = getenv("FZF_PREVIEW_LINES");
  char size[64];
  /* A column and a line short of the pane: fzf wraps a line that fills
   * it, and the description takes the first line. */
  snprintf(size, sizeof size, "--size=%dx%d",
           cols && atoi(cols) > 2 ? atoi(cols) - 1 : 40,
           lines && atoi(lines) > 2 ? atoi(lines) - 1 : 20);
  const char *const argv[] = {"chafa", size, "-", NULL};
  const int in_fd = memory_file(clip->bytes, clip->len);
  int wait_status;
  if (in_fd >= 0)
    run_program(argv, (int[3]){in_fd, -1, -1}, 10000, &wait_status);
  if (in_fd >= 0)
    close(in_fd);
  return EXIT_OK;
}

/* pick --preview ID: what fzf's preview pane shows of a clip. */
static int show_preview(const char *dir, int32_t id) {
  ClipContent clip;
  if (fetch_clip(dir, id, &clip) != EXIT_OK)
    return EXIT_FAIL;
  int status = EXIT_OK;
  if (clip.kind == CLIP_KIND_IMAGE)
    status = write_preview_image(dir, id, &clip);
  else
    write_preview_text(&clip);
  free_clip_content(&clip);
  return status == EXIT_OK ? finish_output() : status;
}

/* ---- After the choice: paste, delete, pin ---- */

/* The key presses that paste, as the session's typing tool is told them:
 * xdotool under X, wtype under Wayland (which the compositor must let
 * type, through its virtual-keyboard protocol). wtype gives each key it
 * names a key code of its own keymap, in order; GTK 3 does not find a
 * shortcut's key at the keymap's last code and ignores the paste, so a
 * release of a key that is not pressed (which no window receives) is named
 * after it. */
typedef struct PasteTool {
  const char *name;
  const char *argv[14];
} PasteTool;

const char *const kPasteKeys[PASTE_KEYS_COUNT] = {"shift+Insert", "ctrl+v",
                                                  "ctrl+shift+v"};
static const PasteTool kXdotool[] = {
    {"xdotool", {"xdotool", "key", "--clearmodifiers", "shift+Insert", NULL}},
    {"xdotool", {"xdotool", "key", "--clearmodifiers", "ctrl+v", NULL}},
    {"xdotool", {"xdotool", "key", "--clearmodifiers", "ctrl+shift+v", NULL}},
};
static const PasteTool kWtype[] = {
    {"wtype",
     {"wtype", "-M", "shift", "-k", "Insert", "-m", "shift", "-p", "Shift_L",
      NULL}},
    {"wtype",
     {"wtype", "-M", "ctrl", "-k", "v", "-m", "ctrl", "-p", "Shift_L", NULL}},
    {"wtype",
     {"wtype", "-M", "ctrl", "-M", "shift", "-k", "v", "-m", "shift", "-m",
      "ctrl", "-p", "Shift_L", NULL}},
};

static int find_paste_tool(const char *keys, const PasteTool **out) {
  size_t k = 0;
  while (k + 1 < sizeof kPasteKeys / sizeof kPasteKeys[0] &&
         strcmp(kPasteKeys[k], keys) != 0)
    ++k;
  const bool wayland = env_is_set("WAYLAND_DISPLAY");
  /* Refused before the picker opens: keys typed through xdotool would
   * reach only an X window, and rarely the one the person pastes into. */
  if (wayland && !compositor_offers()->virtual_keyboard)
    return fail("--paste cannot type on this compositor: it offers no "
                "virtual keyboard (zwp_virtual_keyboard_manager_v1), which "
                "wtype needs, and xdotool reaches only X windows; run pick "
                "without --paste, which puts the clip on the clipboard, and "
                "paste it with ctrl+v");
  *out = wayland ? &kWtype[k] : &kXdotool[k];
  if (program_on_path((*out)->name))
    return EXIT_OK;
  return fail("--paste needs %s to type the paste keys: install %s",
              (*out)->name, wayland ? "wtype" : "xdotool");
}

static int type_paste_keys(const PasteTool *tool) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid;
  int wait_status = 0, err = 0;
  int status = EXIT_FAIL;
  if (null_fd < 0)
    fail("cannot open /dev/null");
  else if ((err = start_program(tool->argv, (int[3]){null_fd, null_fd, -1},
                                &pid)))
    fail_errno(err, "cannot run %s", tool->name);
  else if (!wait_program(pid, 10000, &wait_status)) {
    stop_program(pid);
    fail("%s did not finish within 10 seconds", tool->name);
  } else if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
    status = EXIT_OK;
  else
    fail("%s could not type the paste keys", tool->name);
  if (null_fd >= 0)
    close(null_fd);
  return status;
}

static int deliver(const ClipContent *clip, const ClipboardTool *tool) {
  return tool ? copy_to_clipboard(tool, clip)
              : write_output(clip->bytes, clip->len);
}

/* What pick does with the chosen clip. */
static int act_on(const Options *o, const char *dir, int32_t id,
                  const ClipboardTool *tool, const PasteTool *paste) {
  if (o->given & (OPT_DELETE | OPT_PIN))
    return change_clip(dir, o->given & OPT_DELETE ? CHANGE_DELETE : CHANGE_PIN,
                       id);
  /* A clip put on the clipboard becomes the newest; one printed stays. */
  ClipContent clip;
  int status =
      tool ? fetch_clip_to_top(dir, id, &clip) : fetch_clip(dir, id, &clip);
  if (status != EXIT_OK)
    return status;
  status = deliver(&clip, tool);
  free_clip_content(&clip);
  if (status == EXIT_OK && paste)
    status = type_paste_keys(paste);
  return status;
}

static int pick(const Options *o) {
  if (o->given & (OPT_ROWS | OPT_PREVIEW)) {
    char dir[CLIP_DIR_MAX];
    if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
      return EXIT_FAIL;
    return o->given & OPT_ROWS ? print_fzf_rows(dir)
                               : show_preview(dir, o->preview_id);
  }
  const char *const shell_argv[] = {"/bin/sh", "-c", o->picker, NULL};
  PickerRun r = {shell_argv, CHOICE_TEXT, ICONS_NONE, o->picker != NULL,
                 -1,         -1,          true};
  const Picker *found = NULL;
  if (!o->picker) {
    if (find_picker(&found) != EXIT_OK || check_display(found) != EXIT_OK)
      return EXIT_FAIL;
    r.argv = found->argv;
    r.choice = found->choice;
    r.icons = found->icons;
    r.searches_typed_text = found->searches_typed_text;
  }
  /* A missing clipboard or typing tool is reported before anyone picks in
   * vain. */
  const bool restores = !(o->given & (OPT_PRINT | OPT_DELETE | OPT_PIN));
  const ClipboardTool *tool = NULL;
  if (restores && find_clipboard_tool(&tool) != EXIT_OK)
    return EXIT_FAIL;
  const PasteTool *paste = NULL;
  if (o->paste_keys && find_paste_tool(o->paste_keys, &paste) != EXIT_OK)
    return EXIT_FAIL;
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  FzfCommand fzf = {0};
  if (r.choice == CHOICE_FIELD) {
    if (fzf_argv(dir, r.argv, &fzf) != EXIT_OK)
      return EXIT_FAIL;
    r.argv = fzf.argv;
  }
  PickRows rows;
  if (list_pick_rows(dir, r.icons == ICONS_ROW_PROPERTY, &rows) != EXIT_OK) {
    free_fzf_argv(&fzf);
    return EXIT_FAIL;
  }
  if (r.icons != ICONS_NONE)
    attach_thumbnails(
        dir, r.icons == ICONS_IMAGE_ESCAPE ? WOFI_IMAGE_SIZE : NULL, &rows);
  if (r.icons == ICONS_THEMED && rows.icon_base[0])
    add_data_dir(rows.icon_base);
  int32_t id = 0;
  char *typed = NULL;
  int status = r.icons == ICONS_IMAGE_ESCAPE ? make_wofi_rows(&rows) : EXIT_OK;
  if (status == EXIT_OK)
    status = rows.count == 0 ? fail("the history is empty: nothing to pick")
                             : choose_clip(&r, &rows, &id, &typed);
  free_pick_rows(&rows);
  free_fzf_argv(&fzf);
  if (status == EXIT_OK && typed)
    status = choose_found(&r, dir, typed, &id);
  free(typed);
  return status == EXIT_OK ? act_on(o, dir, id, tool, paste) : status;
}

/* A pick started from a key binding has no terminal to show why it
 * failed (a filter that matched nothing, an empty history): the message
 * goes to the desktop's notifications too, when notify-send is there. */
static void notify_failure(void) {
  if (isatty(STDERR_FILENO) || !program_on_path("notify-send"))
    return;
  const char *const argv[] = {"notify-send", "--app-name=clipstore",
                              "clipstore pick", last_failure(), NULL};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int fds[3] = {null_fd, null_fd, null_fd};
  int wait_status;
  if (null_fd >= 0)
    run_program(argv, fds, 2000, &wait_status);
  if (null_fd >= 0)
    close(null_fd);
}

int run_pick(const Options *o) {
  /* The store loaded for the rows serves the chosen clip too: the library
   * loads it again only when another process saved it while the picker
   * was open. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  const int status = pick(o);
  release_kept_store();
  if (status == EXIT_FAIL && !(o->given & (OPT_ROWS | OPT_PREVIEW)))
    notify_failure();
  return status;
}
