/* SPDX-License-Identifier: MIT
 *
 * The Wayland compositor's globals, as "clipstore-wayland-watch --globals"
 * lists them: the plain command never loads libwayland. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "compositor.h"
#include "environment.h"
#include "messages.h"
#include "programs.h"

#ifndef CLIPSTORE_HELPERS_FROM_BIN
#define CLIPSTORE_HELPERS_FROM_BIN "../libexec/clipstore"
#endif

/* A compositor answers its registry at once; a longer wait is one that is
 * stuck, and pick goes on as if it could not ask. */
enum { kListTimeoutMs = 5000, kListMax = 65536 };

static bool has_line(const char *lines, const char *name) {
  const size_t len = strlen(name);
  for (const char *p = lines; (p = strstr(p, name)); p += len)
    if ((p == lines || p[-1] == '\n') && (p[len] == '\n' || p[len] == '\0'))
      return true;
  return false;
}

/* The helper's list of globals in *lines (heap), or false. */
static bool list_globals(char **lines) {
  char path[PATH_MAX];
  if (!find_own_program("clipstore-wayland-watch", CLIPSTORE_HELPERS_FROM_BIN,
                        path, sizeof path))
    return false;
  const char *const argv[] = {path, "--globals", NULL};
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  const int out_fd = memory_file("", 0);
  int wait_status = 0;
  bool ok = null_fd >= 0 && out_fd >= 0 &&
            run_program(argv, (int[3]){null_fd, out_fd, null_fd},
                        kListTimeoutMs, &wait_status) &&
            WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
  size_t len = 0;
  ok = ok && read_memory_file(out_fd, kListMax, lines, &len) == EXIT_OK;
  if (null_fd >= 0)
    close(null_fd);
  if (out_fd >= 0)
    close(out_fd);
  return ok;
}

static CompositorOffers ask_compositor(void) {
  if (!env_is_set("WAYLAND_DISPLAY"))
    return (CompositorOffers){0};
  char *lines = NULL;
  if (!list_globals(&lines)) {
    free(lines);
    return (CompositorOffers){true, true, true};
  }
  const CompositorOffers offers = {
      .layer_shell = has_line(lines, "zwlr_layer_shell_v1"),
      .virtual_keyboard = has_line(lines, "zwp_virtual_keyboard_manager_v1"),
      .data_control = has_line(lines, "zwlr_data_control_manager_v1") ||
                      has_line(lines, "ext_data_control_manager_v1"),
  };
  free(lines);
  return offers;
}

const CompositorOffers *compositor_offers(void) {
  static CompositorOffers offers;
  static bool asked;
  if (!asked) {
    offers = ask_compositor();
    asked = true;
  }
  return &offers;
}
