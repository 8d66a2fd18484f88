/* SPDX-License-Identifier: MIT
 *
 * clipstore pick: shows the history's lines in a dmenu-style picker (the
 * lines on its standard input, the chosen line on its standard output)
 * and puts the chosen clip back on the clipboard, or prints it. The store
 * is locked only to read the list and again to read the chosen clip,
 * never while the person is choosing. */
#define _DEFAULT_SOURCE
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

typedef struct Picker {
  const char *name;
  Surface surface;
  const char *argv[6];
} Picker;

/* In order of preference. fzf hides the id column but prints the whole
 * line; the others show it, as the line has to come back whole. */
static const Picker kPickers[] = {
    {"fzf",
     SURFACE_TERMINAL,
     {"fzf", "--delimiter=\t", "--with-nth=2..", "--tiebreak=index", NULL}},
    {"fuzzel", SURFACE_WAYLAND, {"fuzzel", "--dmenu", NULL}},
    {"wofi", SURFACE_WAYLAND, {"wofi", "--dmenu", NULL}},
    {"rofi", SURFACE_GRAPHICAL, {"rofi", "-dmenu", NULL}},
    {"bemenu", SURFACE_GRAPHICAL, {"bemenu", "-l", "20", NULL}},
    {"dmenu", SURFACE_X11, {"dmenu", "-l", "20", NULL}},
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

static int find_picker(const char *const **argv) {
  for (size_t i = 0; i < sizeof kPickers / sizeof kPickers[0]; ++i)
    if (surface_available(kPickers[i].surface) &&
        program_on_path(kPickers[i].name)) {
      *argv = kPickers[i].argv;
      return EXIT_OK;
    }
  return fail("no picker found: install fzf (used on a terminal), fuzzel or "
              "wofi (Wayland), rofi, bemenu or dmenu (X11), or name one with "
              "--picker CMD");
}

typedef struct PickerRun {
  const char *const *argv;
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

/* Reports a choice that names no line, showing its start as text. */
static int not_a_line(const char *choice, size_t len) {
  char shown[3 * 64 + 1];
  visible_copy(choice, len < 64 ? len : 64, shown, sizeof shown);
  return fail("the picker chose something that is not a line of the list: "
              "'%s'",
              shown);
}

/* The id of the chosen line. A picker that exits non-zero or prints
 * nothing was cancelled: EXIT_FAIL without a message. */
static int read_choice(const PickerRun *r, int wait_status, int32_t *id) {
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
  /* parse_clip_id would stop at a NUL: "3\0garbage" is no line of the
   * list, and neither is any other line holding one. */
  if (line_len == 0)
    status = EXIT_FAIL;
  else if (memchr(out, '\0', line_len) || !parse_clip_id(out, id))
    status = not_a_line(out, line_len);
  free(out);
  return status;
}

static int choose_clip(PickerRun *r, const char *lines, size_t len,
                       int32_t *id) {
  r->in_fd = memory_file(lines, len);
  r->out_fd = r->in_fd < 0 ? -1 : memory_file("", 0);
  int wait_status = 0;
  int status = r->out_fd < 0 ? EXIT_FAIL : wait_for_picker(r, &wait_status);
  if (status == EXIT_OK)
    status = read_choice(r, wait_status, id);
  if (r->in_fd >= 0)
    close(r->in_fd);
  if (r->out_fd >= 0)
    close(r->out_fd);
  return status;
}

static int deliver(const ClipContent *clip, const ClipboardTool *tool) {
  return tool ? copy_to_clipboard(tool, clip)
              : write_output(clip->bytes, clip->len);
}

int run_pick(const Options *o) {
  const char *const shell_argv[] = {"/bin/sh", "-c", o->picker, NULL};
  PickerRun r = {shell_argv, o->picker != NULL, -1, -1};
  if (!o->picker && find_picker(&r.argv) != EXIT_OK)
    return EXIT_FAIL;
  /* A missing clipboard tool is reported before anyone picks in vain. */
  const ClipboardTool *tool = NULL;
  if (!o->print && find_clipboard_tool(&tool) != EXIT_OK)
    return EXIT_FAIL;
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  char *lines = NULL;
  size_t len = 0;
  if (list_clip_lines(dir, 0, 0, &lines, &len) != EXIT_OK)
    return EXIT_FAIL;
  int32_t id = 0;
  int status = len == 0 ? fail("the history is empty: nothing to pick")
                        : choose_clip(&r, lines, len, &id);
  free(lines);
  ClipContent clip;
  if (status == EXIT_OK && (status = fetch_clip(dir, id, &clip)) == EXIT_OK) {
    status = deliver(&clip, tool);
    free_clip_content(&clip);
  }
  return status;
}
