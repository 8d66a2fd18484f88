/* SPDX-License-Identifier: MIT
 *
 * "clipstore-wayland-watch --globals": the interface name of each global
 * the compositor of $WAYLAND_DISPLAY announces, one a line, each once.
 * pick reads them to choose a picker, a clipboard tool and a typing tool
 * that can work there (a layer-shell picker, wl-copy through data-control,
 * wtype through the virtual keyboard), without loading libwayland itself. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client.h>

#include "messages.h"
#include "wayland_watch.h"

/* The names printed so far; a compositor announces a few dozen. */
enum { kNamesMax = 256 };

typedef struct Printed {
  char *names[kNamesMax];
  int count;
} Printed;

static bool already_printed(const Printed *p, const char *interface) {
  for (int i = 0; i < p->count; ++i)
    if (strcmp(p->names[i], interface) == 0)
      return true;
  return false;
}

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  (void)registry, (void)name, (void)version;
  Printed *p = data;
  if (already_printed(p, interface))
    return;
  printf("%s\n", interface);
  /* Past the table, or without memory for a copy, a name may come twice:
   * the reader takes the lines as a set. */
  char *copy = p->count < kNamesMax ? strdup(interface) : NULL;
  if (copy)
    p->names[p->count++] = copy;
}

static void on_global_remove(void *data, struct wl_registry *registry,
                             uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kListener = {
    .global = on_global,
    .global_remove = on_global_remove,
};

int print_wayland_globals(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display)
    return fail_errno(errno, "cannot connect to the Wayland display %s",
                      getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY")
                                                : "");
  Printed printed = {0};
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kListener, &printed);
  const int status = wl_display_roundtrip(display) < 0
                         ? fail("lost the Wayland display while listing "
                                "its globals")
                         : finish_output();
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  for (int i = 0; i < printed.count; ++i)
    free(printed.names[i]);
  return status;
}
