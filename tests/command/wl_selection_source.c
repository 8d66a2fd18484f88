/* SPDX-License-Identifier: MIT
 *
 * A Wayland copying program for the watcher's tests, offering what
 * wl-copy cannot: several types at once, each with content of its own (a
 * password manager's text with its x-kde-passwordManagerHint, invalid
 * UTF-8 beside valid text, HTML alone). It takes the clipboard through the
 * data-control protocol, prints "ready" once the compositor has it, serves
 * every request (each named on standard error as "send TYPE"), and exits 0
 * when another client takes the clipboard.
 *
 * Usage: wl_selection_source TYPE FILE [TYPE FILE]... */
#define _GNU_SOURCE
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

typedef struct Content {
  const char *type;
  char *bytes;
  size_t len;
} Content;

typedef struct Source {
  struct zwlr_data_control_manager_v1 *manager;
  struct wl_seat *seat;
  Content *contents;
  int count;
  bool cancelled;
} Source;

static char *read_file(const char *path, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return NULL;
  char *bytes = NULL;
  size_t size = 0;
  FILE *mem = open_memstream(&bytes, &size);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    fwrite(chunk, 1, n, mem);
  fclose(f);
  fclose(mem);
  *len = size;
  return bytes;
}

static void on_send(void *data, struct zwlr_data_control_source_v1 *proxy,
                    const char *type, int fd) {
  (void)proxy;
  const Source *s = data;
  /* The test sees from this which types the watcher asked for. */
  fprintf(stderr, "send %s\n", type);
  for (int i = 0; i < s->count; ++i) {
    if (strcmp(s->contents[i].type, type) != 0)
      continue;
    size_t done = 0;
    while (done < s->contents[i].len) {
      const ssize_t n =
          write(fd, s->contents[i].bytes + done, s->contents[i].len - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += (size_t)n;
    }
    break;
  }
  close(fd);
}

static void on_cancelled(void *data,
                         struct zwlr_data_control_source_v1 *proxy) {
  (void)proxy;
  ((Source *)data)->cancelled = true;
}

static const struct zwlr_data_control_source_v1_listener kSourceListener = {
    .send = on_send,
    .cancelled = on_cancelled,
};

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  (void)version;
  Source *s = data;
  if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0)
    s->manager = wl_registry_bind(registry, name,
                                  &zwlr_data_control_manager_v1_interface, 1);
  else if (strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
    s->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}

static void on_global_remove(void *data, struct wl_registry *registry,
                             uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kRegistryListener = {
    .global = on_global,
    .global_remove = on_global_remove,
};

int main(int argc, char **argv) {
  if (argc < 3 || argc % 2 == 0) {
    fputs("usage: wl_selection_source TYPE FILE [TYPE FILE]...\n", stderr);
    return 2;
  }
  Source s = {0};
  s.count = (argc - 1) / 2;
  s.contents = calloc((size_t)s.count, sizeof *s.contents);
  for (int i = 0; i < s.count; ++i) {
    s.contents[i].type = argv[1 + 2 * i];
    s.contents[i].bytes = read_file(argv[2 + 2 * i], &s.contents[i].len);
    if (!s.contents[i].bytes) {
      fprintf(stderr, "wl_selection_source: cannot read %s\n", argv[2 + 2 * i]);
      return 1;
    }
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fputs("wl_selection_source: no Wayland display\n", stderr);
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &s);
  wl_display_roundtrip(display);
  if (!s.manager || !s.seat) {
    fputs("wl_selection_source: no data-control manager or seat\n", stderr);
    return 1;
  }
  struct zwlr_data_control_device_v1 *device =
      zwlr_data_control_manager_v1_get_data_device(s.manager, s.seat);
  struct zwlr_data_control_source_v1 *source =
      zwlr_data_control_manager_v1_create_data_source(s.manager);
  zwlr_data_control_source_v1_add_listener(source, &kSourceListener, &s);
  for (int i = 0; i < s.count; ++i)
    zwlr_data_control_source_v1_offer(source, s.contents[i].type);
  zwlr_data_control_device_v1_set_selection(device, source);
  wl_display_roundtrip(display);
  puts("ready");
  fflush(stdout);
  while (!s.cancelled && wl_display_dispatch(display) >= 0) {
  }
  return s.cancelled ? 0 : 1;
}
