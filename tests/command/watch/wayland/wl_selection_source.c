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
 * It can also play a program that does not hand over its copy as it
 * should. With --trickle BYTES MS, each request is served by a process of
 * its own that writes the first BYTES at once, then one byte every MS
 * milliseconds, and goes on after the clipboard is taken (until its reader
 * lets go). With --die-after BYTES, it writes the first BYTES of what is
 * asked for and is killed (SIGKILL), as a program that crashes mid-copy.
 *
 * Usage: wl_selection_source [--trickle BYTES MS | --die-after BYTES]
 *                            TYPE FILE [TYPE FILE]... */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "data_control.h"

typedef struct Content {
  const char *type;
  char *bytes;
  size_t len;
} Content;

typedef enum Mode { SERVE_WHOLE, SERVE_TRICKLE, SERVE_AND_DIE } Mode;

typedef struct Source {
  DataControl control;
  struct wl_seat *seat;
  Content *contents;
  int count;
  bool cancelled;
  Mode mode;
  size_t bytes;        /* written at once (--trickle) or before dying */
  unsigned trickle_ms; /* between the later bytes (--trickle) */
  int display_fd;      /* closed in a trickling process */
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

/* Writes len bytes; false when the reader has gone. */
static bool write_all(int fd, const char *bytes, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += (size_t)n;
  }
  return true;
}

/* In a process of its own, so that the source goes on answering the
 * compositor (and exits when the clipboard is taken) while it trickles.
 * It ends when its reader closes the pipe, saying "reader gone after N
 * bytes" on standard error, or when all is written, or after two
 * minutes. */
static void trickle(const Source *s, const Content *c, int fd) {
  if (fork() != 0)
    return;
  /* Not the source's connection: the compositor sees the source leave
   * when it exits. */
  close(s->display_fd);
  alarm(120);
  const size_t first = s->bytes < c->len ? s->bytes : c->len;
  const struct timespec pause = {s->trickle_ms / 1000,
                                 (long)(s->trickle_ms % 1000) * 1000000};
  size_t written = 0;
  bool reading = write_all(fd, c->bytes, first);
  if (reading)
    written = first;
  while (reading && written < c->len) {
    nanosleep(&pause, NULL);
    reading = write_all(fd, c->bytes + written, 1);
    if (reading)
      ++written;
  }
  if (written < c->len)
    fprintf(stderr, "reader gone after %zu bytes\n", written);
  _exit(0);
}

static void on_send(void *data, DataControlSource *proxy, const char *type,
                    int32_t fd) {
  (void)proxy;
  const Source *s = data;
  /* The test sees from this which types the watcher asked for. */
  fprintf(stderr, "send %s\n", type);
  for (int i = 0; i < s->count; ++i) {
    const Content *c = &s->contents[i];
    if (strcmp(c->type, type) != 0)
      continue;
    if (s->mode == SERVE_TRICKLE) {
      trickle(s, c, fd);
    } else if (s->mode == SERVE_AND_DIE) {
      write_all(fd, c->bytes, s->bytes < c->len ? s->bytes : c->len);
      raise(SIGKILL);
    } else {
      write_all(fd, c->bytes, c->len);
    }
    break;
  }
  close(fd);
}

static void on_cancelled(void *data, DataControlSource *proxy) {
  (void)proxy;
  ((Source *)data)->cancelled = true;
}

static const DataControlSourceListener kSourceListener = {
    .send = on_send,
    .cancelled = on_cancelled,
};

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  Source *s = data;
  note_data_control_global(&s->control, name, interface, version);
  if (strcmp(interface, wl_seat_interface.name) == 0 && !s->seat)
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

/* The options before the types; the index of the first type, or -1. */
static int parse_mode(int argc, char **argv, Source *s) {
  if (argc > 3 && strcmp(argv[1], "--trickle") == 0) {
    s->mode = SERVE_TRICKLE;
    s->bytes = strtoul(argv[2], NULL, 10);
    s->trickle_ms = (unsigned)strtoul(argv[3], NULL, 10);
    return 4;
  }
  if (argc > 2 && strcmp(argv[1], "--die-after") == 0) {
    s->mode = SERVE_AND_DIE;
    s->bytes = strtoul(argv[2], NULL, 10);
    return 3;
  }
  return argv[1] && argv[1][0] == '-' ? -1 : 1;
}

int main(int argc, char **argv) {
  Source s = {0};
  const int first = argc > 1 ? parse_mode(argc, argv, &s) : -1;
  if (first < 0 || argc - first < 2 || (argc - first) % 2 != 0) {
    fputs("usage: wl_selection_source [--trickle BYTES MS | --die-after "
          "BYTES] TYPE FILE [TYPE FILE]...\n",
          stderr);
    return 2;
  }
  /* A trickling process finds its reader gone by the write's error. */
  signal(SIGPIPE, SIG_IGN);
  s.count = (argc - first) / 2;
  s.contents = calloc((size_t)s.count, sizeof *s.contents);
  for (int i = 0; i < s.count; ++i) {
    s.contents[i].type = argv[first + 2 * i];
    s.contents[i].bytes =
        read_file(argv[first + 1 + 2 * i], &s.contents[i].len);
    if (!s.contents[i].bytes) {
      fprintf(stderr, "wl_selection_source: cannot read %s\n",
              argv[first + 1 + 2 * i]);
      return 1;
    }
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fputs("wl_selection_source: no Wayland display\n", stderr);
    return 1;
  }
  s.display_fd = wl_display_get_fd(display);
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &s);
  wl_display_roundtrip(display);
  if (!bind_data_control(&s.control, registry) || !s.seat) {
    fputs("wl_selection_source: no data-control manager or seat\n", stderr);
    return 1;
  }
  DataControlDevice *device = data_control_get_device(&s.control, s.seat);
  DataControlSource *source = data_control_create_source(&s.control);
  data_control_source_add_listener(source, &kSourceListener, &s);
  for (int i = 0; i < s.count; ++i)
    data_control_source_offer(source, s.contents[i].type);
  data_control_device_set_selection(device, source);
  wl_display_roundtrip(display);
  puts("ready");
  fflush(stdout);
  while (!s.cancelled && wl_display_dispatch(display) >= 0) {
  }
  return s.cancelled ? 0 : 1;
}
