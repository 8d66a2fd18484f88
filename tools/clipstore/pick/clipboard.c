/* SPDX-License-Identifier: MIT
 *
 * Putting a clip on the clipboard through the session's clipboard tool:
 * wl-copy under Wayland, xclip or xsel under X. The tools are run with
 * fixed argument vectors and the clip's bytes on their standard input, so
 * no content ever passes through a shell. Each tool forks to keep serving
 * the selection; only its first process is waited for, for a bounded time,
 * and its output goes to /dev/null and an in-memory file, never to ours. */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipboard.h"
#include "clipstore.h"
#include "compositor.h"
#include "environment.h"
#include "messages.h"
#include "programs.h"
#include "store_dir.h"
#include "store_ops.h"

/* How long the tool may take to read the clip and hand the selection over
 * to its background process. */
enum { kToolTimeoutMs = 10000 };

typedef enum Display { DISPLAY_WAYLAND, DISPLAY_X11 } Display;

typedef struct ClipboardTool {
  const char *name;
  Display display;
  const char *text_argv[5];
  const char *image_argv[7]; /* {NULL}: the tool cannot offer an image */
} ClipboardTool;

static const ClipboardTool kTools[] = {
    {"wl-copy",
     DISPLAY_WAYLAND,
     {"wl-copy", "--type", "text/plain;charset=utf-8", NULL},
     {"wl-copy", "--type", "image/png", NULL}},
    {"xclip",
     DISPLAY_X11,
     {"xclip", "-selection", "clipboard", "-i", NULL},
     {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", NULL}},
    {"xsel", DISPLAY_X11, {"xsel", "--clipboard", "--input", NULL}, {NULL}},
};

static bool display_is_set(Display d) {
  return env_is_set(d == DISPLAY_WAYLAND ? "WAYLAND_DISPLAY" : "DISPLAY");
}

/* Without data-control wl-copy must be given the keyboard focus to own
 * the clipboard, showing a surface (on GNOME; it fails on a seat without a
 * keyboard), while the compositor mirrors the X clipboard of its Xwayland
 * to the Wayland programs: there xclip or xsel go first. */
static bool x_tools_first(void) {
  return display_is_set(DISPLAY_WAYLAND) && display_is_set(DISPLAY_X11) &&
         !compositor_offers()->data_control;
}

static const ClipboardTool *first_tool_on(Display d) {
  for (size_t i = 0; i < sizeof kTools / sizeof kTools[0]; ++i)
    if (kTools[i].display == d && display_is_set(d) &&
        program_on_path(kTools[i].name))
      return &kTools[i];
  return NULL;
}

int find_clipboard_tool(const ClipboardTool **out) {
  *out = x_tools_first() ? first_tool_on(DISPLAY_X11) : NULL;
  if (!*out)
    *out = first_tool_on(DISPLAY_WAYLAND);
  if (!*out)
    *out = first_tool_on(DISPLAY_X11);
  if (*out)
    return EXIT_OK;
  if (display_is_set(DISPLAY_WAYLAND))
    return fail("no clipboard tool found: install wl-clipboard (wl-copy)%s",
                display_is_set(DISPLAY_X11) ? ", xclip or xsel" : "");
  if (display_is_set(DISPLAY_X11))
    return fail("no clipboard tool found: install xclip or xsel");
  return fail("no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set "
              "(--print writes the clip to standard output)");
}

/* The first line of what the tool said on its standard error. */
static void report_tool_failure(const ClipboardTool *tool, int status,
                                int err_fd) {
  char *said = NULL;
  size_t len = 0;
  if (read_memory_file(err_fd, 512, &said, &len) == EXIT_OK)
    said[strcspn(said, "\n")] = '\0';
  if (said && *said)
    fail("%s failed: %s", tool->name, said);
  else if (WIFEXITED(status))
    fail("%s failed with exit status %d", tool->name, WEXITSTATUS(status));
  else
    fail("%s was killed by signal %d", tool->name, WTERMSIG(status));
  free(said);
}

static int run_tool(const ClipboardTool *tool, const char *const argv[],
                    int in_fd) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int err_fd = memory_file("", 0);
  int status = EXIT_FAIL;
  pid_t pid;
  int err;
  if (null_fd < 0 || err_fd < 0)
    fail("cannot prepare the output of %s", tool->name);
  else if ((err = start_program(argv, (int[3]){in_fd, null_fd, err_fd}, &pid)))
    fail_errno(err, "cannot run %s", tool->name);
  else if (!wait_program(pid, kToolTimeoutMs, &err)) {
    stop_program(pid);
    fail("%s did not finish within %d seconds", tool->name,
         kToolTimeoutMs / 1000);
  } else if (WIFEXITED(err) && WEXITSTATUS(err) == 0)
    status = EXIT_OK;
  else
    report_tool_failure(tool, err, err_fd);
  if (null_fd >= 0)
    close(null_fd);
  if (err_fd >= 0)
    close(err_fd);
  return status;
}

int copy_to_clipboard(const ClipboardTool *tool, const ClipContent *clip) {
  const bool image = clip->kind == CLIP_KIND_IMAGE;
  if (image && !tool->image_argv[0])
    return fail("%s cannot put an image on the clipboard: install xclip",
                tool->name);
  const int in_fd = memory_file(clip->bytes, clip->len);
  if (in_fd < 0)
    return EXIT_FAIL;
  const int status =
      run_tool(tool, image ? tool->image_argv : tool->text_argv, in_fd);
  close(in_fd);
  return status;
}
