/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on Wayland, in the program clipstore-wayland-watch: a
 * client of the compositor's data-control protocol, which tells a
 * clipboard manager of every new selection with the types it offers and
 * lets it offer a selection of its own without a window.
 *
 * For each copy the watcher looks at the offered types itself: a copy
 * offering x-kde-passwordManagerHint "secret" is skipped, text is read from
 * the first text type in order of preference that holds valid UTF-8, a PNG
 * only when no text is offered, and anything else records nothing. When
 * the clipboard is cleared because the program that copied went away, the
 * clip recorded from that copy is offered again, until another client
 * copies. PRIMARY is recorded (with --primary) but never offered again. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include "clipstore.h"
#include "messages.h"
#include "store_ops.h"
#include "visible_text.h"
#include "watch_process.h"
#include "watch_wayland.h"
#include "watched_capture.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

/* How long a copying program may leave the watcher waiting for more of
 * its copy before the copy is given up on. */
#define SOURCE_TIMEOUT_MS 3000
/* How long a helper serving a kept copy may take before it is ended, so a
 * program that asks and never reads leaves nothing behind. */
#define SERVE_TIMEOUT_S 60
#define HINT_LIMIT 4096

/* Offered with a kept copy: it tells the watcher's own selection from a
 * new copy, which it must not record again. */
static const char kKeptType[] = "application/x-clipstore-kept";
static const char kHintType[] = "x-kde-passwordManagerHint";
static const char kPngType[] = "image/png";
/* In order of preference. STRING is Latin-1. */
static const char *const kTextTypes[] = {
    "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};
enum {
  TEXT_TYPE_COUNT = sizeof kTextTypes / sizeof kTextTypes[0],
  TYPE_PNG = TEXT_TYPE_COUNT,
  TYPE_HINT,
  TYPE_KEPT,
};

/* What a kept text is offered as. */
static const char *const kKeptTextTypes[] = {
    "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};

typedef struct Offer {
  struct zwlr_data_control_offer_v1 *proxy;
  unsigned types; /* bit n: type n above is offered */
} Offer;

enum { CLIPBOARD, PRIMARY, SELECTIONS };

typedef struct Watcher {
  const char *dir;
  bool primary, keep;
  struct wl_display *display;
  struct wl_seat *seat;
  struct zwlr_data_control_manager_v1 *manager;
  uint32_t manager_version;
  struct zwlr_data_control_device_v1 *device;
  /* The newest offer of each selection (NULL: cleared), not yet looked at
   * while changed is set. */
  Offer *offer[SELECTIONS];
  bool changed[SELECTIONS];
  bool finished;
  /* The clip recorded from the clipboard's current copy; 0 when that copy
   * was not recorded, so that nothing older is ever offered in its place. */
  int32_t clipboard_clip;
  /* The source of the kept copy while the watcher offers it. */
  struct zwlr_data_control_source_v1 *kept;
} Watcher;

/* ---- Offers ---- */

static int type_index(const char *type) {
  for (int i = 0; i < TEXT_TYPE_COUNT; ++i)
    if (strcmp(type, kTextTypes[i]) == 0)
      return i;
  if (strcmp(type, kPngType) == 0)
    return TYPE_PNG;
  if (strcmp(type, kHintType) == 0)
    return TYPE_HINT;
  if (strcmp(type, kKeptType) == 0)
    return TYPE_KEPT;
  return -1;
}

static bool offers(const Offer *o, int type) {
  return (o->types & (1u << type)) != 0;
}

static void on_offer_type(void *data, struct zwlr_data_control_offer_v1 *proxy,
                          const char *type) {
  (void)proxy;
  Offer *o = data;
  const int index = type_index(type);
  if (index >= 0)
    o->types |= 1u << index;
}

static const struct zwlr_data_control_offer_v1_listener kOfferListener = {
    .offer = on_offer_type,
};

static void drop_offer(Offer *o) {
  if (!o)
    return;
  zwlr_data_control_offer_v1_destroy(o->proxy);
  free(o);
}

/* ---- The device's events ---- */

static void on_data_offer(void *data,
                          struct zwlr_data_control_device_v1 *device,
                          struct zwlr_data_control_offer_v1 *proxy) {
  (void)data, (void)device;
  Offer *o = calloc(1, sizeof *o);
  if (!o) {
    /* Without memory the offer is refused: it then holds no types. */
    zwlr_data_control_offer_v1_destroy(proxy);
    return;
  }
  o->proxy = proxy;
  zwlr_data_control_offer_v1_add_listener(proxy, &kOfferListener, o);
}

static void set_offer(Watcher *w, int selection,
                      struct zwlr_data_control_offer_v1 *proxy) {
  Offer *o = proxy ? zwlr_data_control_offer_v1_get_user_data(proxy) : NULL;
  if (w->offer[selection] != o)
    drop_offer(w->offer[selection]);
  w->offer[selection] = o;
  w->changed[selection] = true;
}

static void on_selection(void *data, struct zwlr_data_control_device_v1 *device,
                         struct zwlr_data_control_offer_v1 *proxy) {
  (void)device;
  set_offer(data, CLIPBOARD, proxy);
}

static void on_primary_selection(void *data,
                                 struct zwlr_data_control_device_v1 *device,
                                 struct zwlr_data_control_offer_v1 *proxy) {
  (void)device;
  Watcher *w = data;
  if (w->primary)
    set_offer(w, PRIMARY, proxy);
  else if (proxy)
    drop_offer(zwlr_data_control_offer_v1_get_user_data(proxy));
}

static void on_finished(void *data,
                        struct zwlr_data_control_device_v1 *device) {
  (void)device;
  ((Watcher *)data)->finished = true;
}

static const struct zwlr_data_control_device_v1_listener kDeviceListener = {
    .data_offer = on_data_offer,
    .selection = on_selection,
    .finished = on_finished,
    .primary_selection = on_primary_selection,
};

/* ---- Reading a copy ---- */

typedef struct Transfer {
  unsigned char *bytes; /* heap */
  size_t len;           /* kept, at most the limit */
  size_t total;         /* received */
} Transfer;

static bool keep_bytes(Transfer *t, const unsigned char *chunk, size_t n,
                       size_t limit, size_t *capacity) {
  t->total += n;
  if (t->len + n > limit)
    n = limit - t->len;
  if (t->len + n > *capacity) {
    size_t grown = *capacity ? *capacity * 2 : 65536;
    while (grown < t->len + n)
      grown *= 2;
    if (grown > limit)
      grown = limit;
    unsigned char *bigger = realloc(t->bytes, grown);
    if (!bigger)
      return false;
    t->bytes = bigger;
    *capacity = grown;
  }
  memcpy(t->bytes + t->len, chunk, n);
  t->len += n;
  return true;
}

/* Reads the offer's content of the type, keeping its first limit bytes.
 * False (after a message) when the copying program stalls or memory runs
 * out. */
static bool receive(Watcher *w, const Offer *o, const char *type, size_t limit,
                    Transfer *t) {
  *t = (Transfer){0};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fail("cannot read a copy: %s", strerror(errno));
    return false;
  }
  zwlr_data_control_offer_v1_receive(o->proxy, type, fds[1]);
  close(fds[1]);
  wl_display_flush(w->display);
  size_t capacity = 0;
  bool ok = true;
  for (;;) {
    struct pollfd p = {fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, SOURCE_TIMEOUT_MS);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0) {
      fail("the copying program did not hand over its copy (%s) within %d "
           "seconds; the copy is skipped",
           type, SOURCE_TIMEOUT_MS / 1000);
      ok = false;
      break;
    }
    unsigned char chunk[65536];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (!keep_bytes(t, chunk, (size_t)n, limit, &capacity)) {
      fail("out of memory");
      ok = false;
      break;
    }
  }
  close(fds[0]);
  if (!ok) {
    free(t->bytes);
    *t = (Transfer){0};
  }
  return ok;
}

/* Latin-1 bytes become UTF-8, in place of the transfer's. */
static bool latin1_to_utf8(Transfer *t) {
  unsigned char *utf8 = malloc(t->len * 2 + 1);
  if (!utf8)
    return false;
  size_t n = 0;
  for (size_t i = 0; i < t->len; ++i) {
    const unsigned char c = t->bytes[i];
    if (c < 0x80) {
      utf8[n++] = c;
    } else {
      utf8[n++] = (unsigned char)(0xc0 | (c >> 6));
      utf8[n++] = (unsigned char)(0x80 | (c & 0x3f));
    }
  }
  free(t->bytes);
  t->bytes = utf8;
  t->total = t->total - t->len + n;
  t->len = n;
  return true;
}

static bool hint_is_secret(const Transfer *t) {
  size_t n = t->len;
  while (n > 0 && (t->bytes[n - 1] == '\0' || t->bytes[n - 1] == '\n'))
    --n;
  return n == 6 && memcmp(t->bytes, "secret", 6) == 0;
}

static bool is_secret(Watcher *w, const Offer *o) {
  if (!offers(o, TYPE_HINT))
    return false;
  Transfer t;
  /* A hint that cannot be read is taken for a secret: recording what a
   * password manager meant to keep out is the worse mistake. */
  if (!receive(w, o, kHintType, HINT_LIMIT, &t))
    return true;
  const bool secret = hint_is_secret(&t);
  free(t.bytes);
  return secret;
}

/* Hands the transfer to the capture; the clip's id, or 0. */
static int32_t record(Watcher *w, const Transfer *t) {
  int32_t id = 0;
  if (capture_watched_copy(w->dir, t->bytes, t->len, NULL, &id) != EXIT_OK)
    return 0;
  return id;
}

/* The text of the first text type whose content is UTF-8 (STRING's
 * converted from Latin-1): recorded, or -1 when the offer has no text. */
static int32_t record_text(Watcher *w, const Offer *o) {
  bool any = false;
  for (int i = 0; i < TEXT_TYPE_COUNT; ++i) {
    if (!offers(o, i))
      continue;
    any = true;
    Transfer t;
    /* One byte past the cap tells the capture the text was longer. */
    if (!receive(w, o, kTextTypes[i], CLIP_MAX_TEXT_BYTES + 1, &t))
      return 0;
    const bool latin1 = strcmp(kTextTypes[i], "STRING") == 0;
    int32_t id = -1;
    if (latin1 ? latin1_to_utf8(&t) : is_utf8(t.bytes, t.len, t.total > t.len))
      id = record(w, &t);
    free(t.bytes);
    if (id >= 0)
      return id;
  }
  return any ? 0 : -1;
}

static int32_t record_png(Watcher *w, const Offer *o) {
  Transfer t;
  /* One byte past the cap lets the library refuse it with its message. */
  if (!receive(w, o, kPngType, (size_t)CLIP_MAX_IMAGE_BYTES + 1, &t))
    return 0;
  int32_t id = 0;
  if (is_png(t.bytes, t.len))
    id = record(w, &t);
  free(t.bytes);
  return id;
}

/* Records a new copy; the id of its clip, or 0 when nothing was
 * recorded. */
static int32_t record_offer(Watcher *w, const Offer *o) {
  if (is_secret(w, o))
    return 0;
  const int32_t text = record_text(w, o);
  if (text >= 0)
    return text;
  return offers(o, TYPE_PNG) ? record_png(w, o) : 0;
}

/* ---- Offering a kept copy again ---- */

static void stop_keeping(Watcher *w) {
  if (w->kept)
    zwlr_data_control_source_v1_destroy(w->kept);
  w->kept = NULL;
}

/* Writes the copy to a requestor in a process of its own, so that a
 * requestor that reads slowly or not at all holds up neither the watcher
 * nor other requestors. */
static void serve(const ClipContent *c, int fd) {
  const pid_t pid = fork();
  if (pid == 0) {
    /* The child holds nothing of the watcher's: not the store, not the
     * display, not the lock that says a watcher runs. */
    if (fd > 3)
      close_range(3, (unsigned)fd - 1, 0);
    close_range((unsigned)fd + 1, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    alarm(SERVE_TIMEOUT_S);
    size_t done = 0;
    while (done < c->len) {
      const ssize_t n = write(fd, c->bytes + done, c->len - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        _exit(1);
      done += (size_t)n;
    }
    _exit(0);
  }
  if (pid < 0)
    fail("cannot hand over the kept copy: %s", strerror(errno));
  close(fd);
}

static void on_send(void *data, struct zwlr_data_control_source_v1 *source,
                    const char *type, int fd) {
  (void)source;
  Watcher *w = data;
  /* The marker type carries nothing. */
  if (strcmp(type, kKeptType) == 0) {
    close(fd);
    return;
  }
  /* Read again for each request: a clip deleted or wiped since it was kept
   * is handed out no more, and the clipboard is emptied instead. */
  ClipContent now;
  if (fetch_clip(w->dir, w->clipboard_clip, &now) != EXIT_OK) {
    close(fd);
    w->clipboard_clip = 0;
    stop_keeping(w);
    return;
  }
  serve(&now, fd);
  free_clip_content(&now);
}

static void on_cancelled(void *data,
                         struct zwlr_data_control_source_v1 *source) {
  (void)source;
  stop_keeping(data);
}

static const struct zwlr_data_control_source_v1_listener kSourceListener = {
    .send = on_send,
    .cancelled = on_cancelled,
};

static void offer_again(Watcher *w) {
  if (recording_paused(w->dir, NULL))
    return;
  ClipContent c;
  if (fetch_clip(w->dir, w->clipboard_clip, &c) != EXIT_OK)
    return;
  const int kind = c.kind;
  free_clip_content(&c);
  w->kept = zwlr_data_control_manager_v1_create_data_source(w->manager);
  if (!w->kept) {
    fail("out of memory");
    return;
  }
  zwlr_data_control_source_v1_add_listener(w->kept, &kSourceListener, w);
  zwlr_data_control_source_v1_offer(w->kept, kKeptType);
  if (kind == CLIP_KIND_IMAGE)
    zwlr_data_control_source_v1_offer(w->kept, kPngType);
  else
    for (size_t i = 0; i < sizeof kKeptTextTypes / sizeof kKeptTextTypes[0];
         ++i)
      zwlr_data_control_source_v1_offer(w->kept, kKeptTextTypes[i]);
  zwlr_data_control_device_v1_set_selection(w->device, w->kept);
}

/* ---- Handling the selections ---- */

static void handle_clipboard(Watcher *w, Offer *o) {
  if (!o) {
    if (w->keep && w->clipboard_clip > 0 && !w->kept)
      offer_again(w);
    return;
  }
  if (offers(o, TYPE_KEPT))
    return;
  w->clipboard_clip = record_offer(w, o);
}

/* Looks at every selection that changed since the last look. */
static void handle_changes(Watcher *w) {
  for (int s = 0; s < SELECTIONS; ++s) {
    if (!w->changed[s])
      continue;
    w->changed[s] = false;
    Offer *o = w->offer[s];
    w->offer[s] = NULL;
    if (s == CLIPBOARD)
      handle_clipboard(w, o);
    else if (o)
      record_offer(w, o);
    drop_offer(o);
  }
}

/* ---- Connecting ---- */

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  Watcher *w = data;
  if (strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 &&
      !w->manager) {
    w->manager_version = version < 2 ? version : 2;
    w->manager = wl_registry_bind(registry, name,
                                  &zwlr_data_control_manager_v1_interface,
                                  w->manager_version);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && !w->seat) {
    w->seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  }
}

static void on_global_remove(void *data, struct wl_registry *registry,
                             uint32_t name) {
  (void)data, (void)registry, (void)name;
}

static const struct wl_registry_listener kRegistryListener = {
    .global = on_global,
    .global_remove = on_global_remove,
};

static int connect_watcher(Watcher *w) {
  w->display = wl_display_connect(NULL);
  if (!w->display)
    return fail("cannot connect to the Wayland display %s: %s",
                getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "",
                strerror(errno));
  struct wl_registry *registry = wl_display_get_registry(w->display);
  wl_registry_add_listener(registry, &kRegistryListener, w);
  if (wl_display_roundtrip(w->display) < 0)
    return fail("lost the Wayland display while starting");
  wl_registry_destroy(registry);
  if (!w->manager)
    return fail("the compositor offers no clipboard manager protocol "
                "(zwlr_data_control_manager_v1), which watch needs on "
                "Wayland");
  if (!w->seat)
    return fail("the compositor has no seat");
  if (w->primary && w->manager_version < 2)
    return fail("the compositor cannot tell of PRIMARY (data-control "
                "version %u); run watch without --primary",
                w->manager_version);
  w->device = zwlr_data_control_manager_v1_get_data_device(w->manager, w->seat);
  zwlr_data_control_device_v1_add_listener(w->device, &kDeviceListener, w);
  return EXIT_OK;
}

static void disconnect_watcher(Watcher *w) {
  for (int s = 0; s < SELECTIONS; ++s)
    drop_offer(w->offer[s]);
  stop_keeping(w);
  if (w->device)
    zwlr_data_control_device_v1_destroy(w->device);
  if (w->manager)
    zwlr_data_control_manager_v1_destroy(w->manager);
  if (w->seat)
    wl_seat_destroy(w->seat);
  if (w->display)
    wl_display_disconnect(w->display);
}

/* ---- The loop ---- */

static void reap_servers(void) {
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
}

/* Dispatches what came in and handles it; EXIT_FAIL after a message when
 * the display is lost. */
static int dispatch(Watcher *w) {
  if (wl_display_dispatch_pending(w->display) < 0)
    return fail("lost the Wayland display: %s",
                strerror(wl_display_get_error(w->display)));
  handle_changes(w);
  if (w->finished)
    return fail("the compositor ended the clipboard watch");
  return EXIT_OK;
}

/* Until a stop signal (EXIT_OK) or the loss of the display (EXIT_FAIL). */
static int run_loop(Watcher *w, int signal_fd) {
  for (;;) {
    while (wl_display_prepare_read(w->display) != 0)
      if (dispatch(w) != EXIT_OK)
        return EXIT_FAIL;
    wl_display_flush(w->display);
    struct pollfd fds[2] = {{wl_display_get_fd(w->display), POLLIN, 0},
                            {signal_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(w->display);
      if (errno == EINTR)
        continue;
      return fail("cannot wait for the display: %s", strerror(errno));
    }
    if (fds[0].revents) {
      if (wl_display_read_events(w->display) < 0)
        return fail("lost the Wayland display: %s", strerror(errno));
    } else {
      wl_display_cancel_read(w->display);
    }
    if (dispatch(w) != EXIT_OK)
      return EXIT_FAIL;
    if (fds[1].revents) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info &&
          info.ssi_signo != SIGCHLD)
        return EXIT_OK;
      reap_servers();
    }
  }
}

int watch_wayland(const char *dir, bool primary, bool keep) {
  const int signal_fd = open_stop_signals(SIGCHLD);
  if (signal_fd < 0)
    return EXIT_FAIL;
  Watcher w = {.dir = dir, .primary = primary, .keep = keep};
  int status = connect_watcher(&w);
  if (status == EXIT_OK)
    status = run_loop(&w, signal_fd);
  disconnect_watcher(&w);
  reap_servers();
  close(signal_fd);
  return status;
}
