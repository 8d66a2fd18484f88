/* SPDX-License-Identifier: MIT
 *
 * clipstore pick: shows the history's rows (pick_rows.c) in a dmenu-style
 * picker (the rows on its standard input, the choice on its standard
 * output) and puts the chosen clip back on the clipboard, or prints it. The
 * store is locked only to read the list and again to read the chosen clip,
 * never while the person is choosing. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "clipstore.h"

/* Where a picker can show itself. */
typedef enum Surface {
  SURFACE_TERMINAL,
  SURFACE_WAYLAND,
  SURFACE_X11,
  SURFACE_GRAPHICAL, /* Wayland or X11 */
} Surface;

/* What the picker prints for the chosen row. */
typedef enum Choice {
  CHOICE_INDEX, /* its position, from 0 */
  CHOICE_FIELD, /* the row whole, given as "POSITION<TAB>ROW" */
  CHOICE_TEXT,  /* its text: rows are unique, so the text names one */
} Choice;

/* How the picker shows an image's thumbnail. */
typedef enum Icons {
  ICONS_NONE,
  ICONS_ROW_PROPERTY, /* "ROW\0icon\x1fPATH", as rofi reads it */
  ICONS_THEMED,       /* "ROW\0icon\x1fNAME", NAME found in an icon theme */
} Icons;

typedef struct Picker {
  const char *name;
  Surface surface;
  Choice choice;
  Icons icons;
  const char *argv[10];
} Picker;

#define PROMPT "clipboard history"

/* In order of preference. Each that can print the chosen position does,
 * and fzf hides the position it is given. */
static const Picker kPickers[] = {
    {"fzf",
     SURFACE_TERMINAL,
     CHOICE_FIELD,
     ICONS_NONE,
     {"fzf", "--delimiter=\t", "--with-nth=2..", "--tiebreak=index",
      "--prompt=" PROMPT "> ", NULL}},
    {"fuzzel",
     SURFACE_WAYLAND,
     CHOICE_INDEX,
     ICONS_THEMED,
     {"fuzzel", "--dmenu", "--index", "--width=60", "--prompt=" PROMPT ": ",
      NULL}},
    {"wofi",
     SURFACE_WAYLAND,
     CHOICE_INDEX,
     ICONS_NONE,
     {"wofi", "--dmenu", "--prompt=" PROMPT,
      "--define=dmenu-print_line_num=true", NULL}},
    {"rofi",
     SURFACE_GRAPHICAL,
     CHOICE_INDEX,
     ICONS_ROW_PROPERTY,
     {"rofi", "-dmenu", "-i", "-no-custom", "-format", "i", "-show-icons", "-p",
      PROMPT, NULL}},
    {"bemenu",
     SURFACE_GRAPHICAL,
     CHOICE_TEXT,
     ICONS_NONE,
     {"bemenu", "-l", "20", "-p", PROMPT, NULL}},
    {"dmenu",
     SURFACE_X11,
     CHOICE_TEXT,
     ICONS_NONE,
     {"dmenu", "-l", "20", "-p", PROMPT, NULL}},
};

/* The picker's output that is looked at: its first line. */
enum { kChoiceMax = 65536 };

/* fzf draws its interface on standard error (and reads keys from the
 * terminal), so it is the choice only when standard error is a terminal
 * the person is looking at. */
static bool surface_available(Surface s) {
  switch (s) {
  case SURFACE_TERMINAL:
    return isatty(STDERR_FILENO);
  case SURFACE_WAYLAND:
    return env_is_set("WAYLAND_DISPLAY");
  case SURFACE_X11:
    return env_is_set("DISPLAY");
  case SURFACE_GRAPHICAL:
    return env_is_set("WAYLAND_DISPLAY") || env_is_set("DISPLAY");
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
  return fail("no picker found: install fzf (used on a terminal), fuzzel or "
              "wofi (Wayland), rofi, bemenu or dmenu (X11), or name one with "
              "--picker CMD");
}

typedef struct PickerRun {
  const char *const *argv;
  Choice choice;
  Icons icons;
  bool user_command; /* --picker CMD, run by /bin/sh */
  int in_fd, out_fd;
} PickerRun;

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
  const int err =
      start_program(r->argv, (int[3]){r->in_fd, r->out_fd, -1}, &pid);
  if (err)
    status = fail("cannot run the picker %s: %s", r->argv[0], strerror(err));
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

/* The row a picker's first line of output names. */
static bool chosen_row(Choice choice, const PickRows *rows, const char *line,
                       size_t len, size_t *index) {
  const char *end;
  switch (choice) {
  case CHOICE_INDEX:
    return parse_position(line, rows->count, index, &end) && *end == '\0';
  case CHOICE_FIELD:
    return parse_position(line, rows->count, index, &end) && *end == '\t' &&
           strcmp(end + 1, rows->rows[*index].text) == 0;
  case CHOICE_TEXT:
    return find_row(rows, line, len, index);
  }
  return false;
}

/* The index of the chosen row. A picker that exits non-zero or prints
 * nothing was cancelled: EXIT_FAIL without a message. */
static int read_choice(const PickerRun *r, int wait_status,
                       const PickRows *rows, size_t *index) {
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
  else if (memchr(out, '\0', line_len) ||
           !chosen_row(r->choice, rows, out, line_len, index))
    status = not_a_row(out, line_len);
  free(out);
  return status;
}

/* The picker's input: one row a line, "POSITION<TAB>ROW" for a picker
 * that is handed the positions. */
static int write_rows(const PickRows *rows, const PickerRun *r, char **bytes,
                      size_t *len) {
  FILE *f = open_memstream(bytes, len);
  if (!f)
    return fail("out of memory");
  for (size_t i = 0; i < rows->count; ++i) {
    const PickRow *row = &rows->rows[i];
    if (r->choice == CHOICE_FIELD)
      fprintf(f, "%zu\t", i);
    fputs(row->text, f);
    if (r->icons == ICONS_ROW_PROPERTY && row->icon) {
      fputc('\0', f);
      fprintf(f, "icon\x1f%s", row->icon);
    } else if (r->icons == ICONS_THEMED && row->icon) {
      const char *name = strrchr(row->icon, '/') + 1;
      fputc('\0', f);
      fprintf(f, "icon\x1f%.*s", (int)(strlen(name) - 4), name);
    }
    fputc('\n', f);
  }
  if (fclose(f) != 0) {
    free(*bytes);
    *bytes = NULL;
    return fail("out of memory");
  }
  return EXIT_OK;
}

static int choose_clip(PickerRun *r, const PickRows *rows, int32_t *id) {
  char *input = NULL;
  size_t input_len = 0;
  if (write_rows(rows, r, &input, &input_len) != EXIT_OK)
    return EXIT_FAIL;
  r->in_fd = memory_file(input, input_len);
  free(input);
  r->out_fd = r->in_fd < 0 ? -1 : memory_file("", 0);
  int wait_status = 0;
  int status = r->out_fd < 0 ? EXIT_FAIL : wait_for_picker(r, &wait_status);
  size_t index = 0;
  if (status == EXIT_OK)
    status = read_choice(r, wait_status, rows, &index);
  if (status == EXIT_OK)
    *id = rows->rows[index].id;
  if (r->in_fd >= 0)
    close(r->in_fd);
  if (r->out_fd >= 0)
    close(r->out_fd);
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

static int deliver(const ClipContent *clip, const ClipboardTool *tool) {
  return tool ? copy_to_clipboard(tool, clip)
              : write_output(clip->bytes, clip->len);
}

int run_pick(const Options *o) {
  const char *const shell_argv[] = {"/bin/sh", "-c", o->picker, NULL};
  PickerRun r = {shell_argv,        CHOICE_TEXT, ICONS_NONE,
                 o->picker != NULL, -1,          -1};
  const Picker *found = NULL;
  if (!o->picker) {
    if (find_picker(&found) != EXIT_OK)
      return EXIT_FAIL;
    r.argv = found->argv;
    r.choice = found->choice;
    r.icons = found->icons;
  }
  /* A missing clipboard tool is reported before anyone picks in vain. */
  const ClipboardTool *tool = NULL;
  if (!o->print && find_clipboard_tool(&tool) != EXIT_OK)
    return EXIT_FAIL;
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  PickRows rows;
  if (list_pick_rows(dir, &rows) != EXIT_OK)
    return EXIT_FAIL;
  if (r.icons != ICONS_NONE)
    attach_thumbnails(dir, &rows);
  if (r.icons == ICONS_THEMED && rows.icon_base[0])
    add_data_dir(rows.icon_base);
  int32_t id = 0;
  int status = rows.count == 0 ? fail("the history is empty: nothing to pick")
                               : choose_clip(&r, &rows, &id);
  free_pick_rows(&rows);
  ClipContent clip;
  if (status == EXIT_OK && (status = fetch_clip(dir, id, &clip)) == EXIT_OK) {
    status = deliver(&clip, tool);
    free_clip_content(&clip);
  }
  return status;
}
