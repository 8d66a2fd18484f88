/* SPDX-License-Identifier: MIT
 *
 * Lists the globals of the Wayland display of $WAYLAND_DISPLAY, one
 * "INTERFACE VERSION" a line, as the compositor announces them: what the
 * watcher's tests compare its choice of protocol with.
 *
 * Usage: wl_globals */
#include <stdio.h>
#include <wayland-client.h>

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  (void)data, (void)registry, (void)name;
  printf("%s %u\n", interface, version);
}

static void on_global_remove(void *data, struct wl_registry *registry,
                             uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kRegistryListener = {
    .global = on_global,
    .global_remove = on_global_remove,
};

int main(void) {
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fputs("wl_globals: no Wayland display\n", stderr);
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, NULL);
  const int status = wl_display_roundtrip(display) < 0 ? 1 : 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
