/* SPDX-License-Identifier: MIT
 *
 * A Wayland program for the watcher's tests that floods the clipboard's
 * owner with paste requests, as a hostile or broken program might: it
 * asks for TYPE COUNT times at once (fewer when its open-file limit is
 * lower), each into a pipe of its own that it keeps open and never reads.
 * Once every request has been answered (bytes wait in its pipe) or refused
 * (the pipe closed with nothing in it), or after 30 seconds, it prints
 * "asked A served S refused R" and holds its pipes until it is killed, at
 * most two minutes.
 *
 * Usage: wl_paste_flood TYPE COUNT */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "data_control.h"

typedef struct Flood {
  const char *type;
  DataControl control;
  struct wl_seat *seat;
  DataControlOffer *selection;
  /* The offer of the latest data_offer event offers the type. */
  DataControlOffer *with_type;
} Flood;

static void on_offer_type(void *data, DataControlOffer *proxy,
                          const char *type) {
  Flood *f = data;
  if (strcmp(type, f->type) == 0)
    f->with_type = proxy;
}

static const DataControlOfferListener kOfferListener = {
    .offer = on_offer_type,
};

static void on_data_offer(void *data, DataControlDevice *device,
                          DataControlOffer *proxy) {
  (void)device;
  data_control_offer_add_listener(proxy, &kOfferListener, data);
}

static void on_selection(void *data, DataControlDevice *device,
                         DataControlOffer *proxy) {
  (void)device;
  ((Flood *)data)->selection = proxy;
}

static void on_finished(void *data, DataControlDevice *device) {
  (void)data, (void)device;
}

static void on_primary_selection(void *data, DataControlDevice *device,
                                 DataControlOffer *proxy) {
  (void)data, (void)device, (void)proxy;
}

static const DataControlDeviceListener kDeviceListener = {
    .data_offer = on_data_offer,
    .selection = on_selection,
    .finished = on_finished,
    .primary_selection = on_primary_selection,
};

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  Flood *f = data;
  note_data_control_global(&f->control, name, interface, version);
  if (strcmp(interface, wl_seat_interface.name) == 0 && !f->seat)
    f->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
}

static void on_global_remove(void *data, struct wl_registry *registry,
                             uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kRegistryListener = {
    .global = on_global,
    .global_remove = on_global_remove,
};

/* Sends what is queued, waiting while the compositor does not read. */
static bool flush_all(struct wl_display *display) {
  while (wl_display_flush(display) < 0) {
    if (errno != EAGAIN)
      return false;
    struct pollfd p = {wl_display_get_fd(display), POLLOUT, 0};
    poll(&p, 1, 1000);
  }
  return true;
}

/* As many pipes as the open-file limit leaves room for, at most wanted. */
static int affordable(int wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t room = limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 0;
  return room < (rlim_t)wanted ? (int)room : wanted;
}

/* Counts the pipes answered and refused, waiting until each is one or the
 * other. */
static void settle(struct pollfd *pipes, int count, int *served, int *refused) {
  for (int round = 0; round < 300; ++round) {
    poll(pipes, (nfds_t)count, 0);
    *served = *refused = 0;
    for (int i = 0; i < count; ++i) {
      if (pipes[i].revents & POLLIN)
        ++*served;
      else if (pipes[i].revents & POLLHUP)
        ++*refused;
    }
    if (*served + *refused == count)
      return;
    const struct timespec tick = {0, 100000000};
    nanosleep(&tick, NULL);
  }
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fputs("usage: wl_paste_flood TYPE COUNT\n", stderr);
    return 2;
  }
  Flood f = {.type = argv[1]};
  const int count = affordable(atoi(argv[2]));
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fputs("wl_paste_flood: no Wayland display\n", stderr);
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &f);
  wl_display_roundtrip(display);
  if (!bind_data_control(&f.control, registry) || !f.seat) {
    fputs("wl_paste_flood: no data-control manager or seat\n", stderr);
    return 1;
  }
  DataControlDevice *device = data_control_get_device(&f.control, f.seat);
  data_control_device_add_listener(device, &kDeviceListener, &f);
  wl_display_roundtrip(display);
  if (!f.selection || f.selection != f.with_type) {
    fprintf(stderr, "wl_paste_flood: the clipboard does not offer %s\n",
            f.type);
    return 1;
  }
  struct pollfd *pipes = calloc((size_t)count + 1, sizeof *pipes);
  int asked = 0;
  for (; asked < count; ++asked) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      break;
    data_control_offer_receive(f.selection, f.type, fds[1]);
    close(fds[1]);
    pipes[asked] = (struct pollfd){fds[0], POLLIN, 0};
    /* The connection's buffers hold a few dozen requests with their
     * descriptors. */
    if (asked % 8 == 7 && !flush_all(display))
      break;
  }
  if (!flush_all(display)) {
    fputs("wl_paste_flood: lost the Wayland display\n", stderr);
    return 1;
  }
  int served = 0, refused = 0;
  settle(pipes, asked, &served, &refused);
  printf("asked %d served %d refused %d\n", asked, served, refused);
  fflush(stdout);
  alarm(120);
  for (;;)
    pause();
}
