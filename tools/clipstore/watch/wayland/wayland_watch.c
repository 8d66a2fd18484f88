/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on Wayland, in the program clipstore-wayland-watch: a
 * client of the compositor's data-control protocol, which tells a
 * clipboard manager of every new selection with the types it offers and
 * lets it offer a selection of its own without a window (under either of
 * the protocol's names, see data_control.h).
 *
 * For each copy the watcher looks at the offered types itself: a copy
 * offering x-kde-passwordManagerHint "secret", or a hint that is empty or
 * cannot be read, is skipped (a secret's bytes are read for their
 * fingerprint only, see SkippedSecrets); text is read from the first text type
 * in order of preference that holds valid UTF-8, a PNG only when no text is
 * offered, and anything else records nothing. All the reads of one copy
 * share one deadline, events are dispatched while they wait, and a newer
 * selection ends them: a slow program holds up neither the next copy nor
 * the serving of the kept one. A copy is recorded only when its program
 * hands it over whole (see confirm_source). When the clipboard is cleared
 * because the program that copied went away, the clip recorded from that
 * copy is offered again, until another client copies. PRIMARY is recorded
 * (with --primary) but never offered again. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "clipstore.h"
#include "copy_rules.h"
#include "data_control.h"
#include "expiry.h"
#include "kept_clip.h"
#include "klipper_start.h"
#include "messages.h"
#include "png_signature.h"
#include "store_ops.h"
#include "visible_text.h"
#include "watch_process.h"
#include "watched_capture.h"
#include "wayland_watch.h"

/* How long the watcher waits for the whole of a copy, its hint included,
 * before it gives the copy up: the time the X11 watcher gives an owner. */
#define COPY_TIMEOUT_MS 3000
/* How long a helper serving a kept copy may take before it is ended, so a
 * program that asks and never reads leaves nothing behind. */
#define SERVE_TIMEOUT_S 60
/* The most helpers serving the kept copy at once, as many as the X11
 * keeper's transfers. A program asking again and again is refused past
 * this many, instead of the watcher forking without end until the
 * compositor drops it. */
#define MAX_WRITERS 16
#define HINT_LIMIT 4096

/* What a kept text is offered as. */
static const char *const kKeptTextTypes[] = {
    "text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};

typedef struct Offer {
  DataControlOffer *proxy;
  unsigned types; /* bit n: CopyType n is offered */
} Offer;

enum { CLIPBOARD, PRIMARY, SELECTIONS };

typedef struct Watcher {
  const char *dir;
  bool primary, keep;
  const SecretRules *secrets;
  struct wl_display *display;
  struct wl_seat *seat;
  DataControl control;
  DataControlDevice *device;
  /* The newest offer of each selection (NULL: cleared), not yet looked at
   * while changed is set. */
  Offer *offer[SELECTIONS];
  bool changed[SELECTIONS];
  bool finished;
  /* The clip recorded from the clipboard's current copy, with its
   * fingerprint (a wipe starts the ids again at 1, and a later clip that
   * took the id is not the one kept); id 0 when that copy was not
   * recorded, so that nothing older is ever offered in its place. */
  RecordedClip clipboard;
  CopyMemory memory;
  /* The source of the kept copy while the watcher offers it. */
  DataControlSource *kept;
  /* The round trip after the kept copy's set_selection, until it is back:
   * see offer_again. */
  struct wl_callback *echo;
  /* The requests for the kept copy not yet served, and the helpers
   * serving it, not yet reaped: together at most MAX_WRITERS. */
  int pending[MAX_WRITERS];
  int pending_count;
  pid_t writers[MAX_WRITERS];
  int writer_count;
  bool refusing; /* told that requests are refused, since the last taken */
  pid_t klipper; /* the helper answering Klipper's calls, 0: none */
} Watcher;

/* ---- Offers ---- */

static void on_offer_type(void *data, DataControlOffer *proxy,
                          const char *type) {
  (void)proxy;
  Offer *o = data;
  const int index = copy_type_of(type);
  if (index >= 0)
    o->types |= 1u << index;
}

static const DataControlOfferListener kOfferListener = {
    .offer = on_offer_type,
};

static void drop_offer(Offer *o) {
  if (!o)
    return;
  data_control_offer_destroy(o->proxy);
  free(o);
}

/* ---- The device's events ---- */

static void on_data_offer(void *data, DataControlDevice *device,
                          DataControlOffer *proxy) {
  (void)data, (void)device;
  Offer *o = calloc(1, sizeof *o);
  if (!o) {
    /* Without memory the offer is refused: it then holds no types. */
    data_control_offer_destroy(proxy);
    return;
  }
  o->proxy = proxy;
  data_control_offer_add_listener(proxy, &kOfferListener, o);
}

static void set_offer(Watcher *w, int selection, DataControlOffer *proxy) {
  Offer *o = proxy ? data_control_offer_get_user_data(proxy) : NULL;
  if (w->offer[selection] != o)
    drop_offer(w->offer[selection]);
  w->offer[selection] = o;
  w->changed[selection] = true;
}

static void on_selection(void *data, DataControlDevice *device,
                         DataControlOffer *proxy) {
  (void)device;
  set_offer(data, CLIPBOARD, proxy);
}

static void on_primary_selection(void *data, DataControlDevice *device,
                                 DataControlOffer *proxy) {
  (void)device;
  Watcher *w = data;
  if (w->primary)
    set_offer(w, PRIMARY, proxy);
  else if (proxy)
    drop_offer(data_control_offer_get_user_data(proxy));
}

static void on_finished(void *data, DataControlDevice *device) {
  (void)device;
  ((Watcher *)data)->finished = true;
}

static const DataControlDeviceListener kDeviceListener = {
    .data_offer = on_data_offer,
    .selection = on_selection,
    .finished = on_finished,
    .primary_selection = on_primary_selection,
};

/* ---- Waiting while a copy is read ---- */

static void serve_pending(Watcher *w);

/* The reading of one copy of a selection: every transfer of it counts
 * against one deadline, and a newer selection ends it. */
typedef struct CopyRead {
  Watcher *w;
  int selection;
  int64_t deadline_ms;
} CopyRead;

typedef enum Wait {
  WAIT_READY,
  WAIT_TIMED_OUT,
  WAIT_SUPERSEDED, /* the selection changed: a newer copy, or emptied */
  WAIT_FAILED,     /* the display lost (reported by the loop), or a message */
} Wait;

/* Waits until fd can be read, or with fd -1 until *done is set,
 * dispatching the display's events meanwhile: pastes of the kept copy
 * are served, and a newer selection is seen as it comes. */
static Wait pump(const CopyRead *r, int fd, const bool *done) {
  struct wl_display *display = r->w->display;
  for (;;) {
    if (wl_display_dispatch_pending(display) < 0)
      return WAIT_FAILED;
    serve_pending(r->w);
    if (r->w->changed[r->selection])
      return WAIT_SUPERSEDED;
    if (done && *done)
      return WAIT_READY;
    const int64_t left = r->deadline_ms - monotonic_ms();
    if (left <= 0)
      return WAIT_TIMED_OUT;
    if (wl_display_prepare_read(display) != 0)
      continue;
    wl_display_flush(display);
    struct pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0},
                          {fd, POLLIN, 0}};
    const int ready = poll(p, 2, (int)left);
    if (ready > 0 && p[0].revents) {
      if (wl_display_read_events(display) < 0)
        return WAIT_FAILED;
    } else {
      wl_display_cancel_read(display);
    }
    if (ready < 0 && errno != EINTR) {
      fail_errno(errno, "cannot wait for a copy");
      return WAIT_FAILED;
    }
    if (ready > 0 && fd >= 0 && p[1].revents)
      return WAIT_READY;
  }
}

static void on_synced(void *data, struct wl_callback *callback,
                      uint32_t serial) {
  (void)callback, (void)serial;
  *(bool *)data = true;
}

static const struct wl_callback_listener kSyncListener = {.done = on_synced};

/* Called at a transfer's end of file: WAIT_READY when the copying program
 * still holds the selection once the compositor has handled everything
 * sent before now, WAIT_SUPERSEDED when the selection changed.
 *
 * A program ends its copy by closing the pipe, and a program that dies
 * closes it too: the bytes alone cannot tell a whole copy from a cut one.
 * What differs is that a program that dies also leaves the compositor,
 * which then empties the selection. Its connection closed with the pipe,
 * before the end of file was seen and so before the sync below was sent;
 * the compositor's event loop hands it the hang-up no later than the sync
 * (its socket was ready first), so the emptied selection comes before the
 * sync's answer. That is how compositors work, not a promise of the
 * protocol. The limit: a program that hands over its whole copy and exits
 * at once (wl-copy --paste-once, whose one paste the watcher takes) may
 * look the same, and its copy is then skipped too. */
static Wait round_trip(const CopyRead *r) {
  bool synced = false;
  struct wl_callback *callback = wl_display_sync(r->w->display);
  if (!callback) {
    fail("out of memory");
    return WAIT_FAILED;
  }
  wl_callback_add_listener(callback, &kSyncListener, &synced);
  const Wait end = pump(r, -1, &synced);
  /* An answer that comes later goes to no listener. */
  wl_callback_destroy(callback);
  return end;
}

/* Two round trips, not one: a compositor busy with the watcher's earlier
 * requests may read the first sync in the same pass, before it looks at
 * the hang-up again; by the second it has been back to its event loop,
 * where the hang-up waits since before the first. */
static Wait confirm_source(const CopyRead *r) {
  const Wait first = round_trip(r);
  return first == WAIT_READY ? round_trip(r) : first;
}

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

/* Reads from fd until its end, the deadline or a newer selection. */
static Wait read_transfer(const CopyRead *r, int fd, size_t limit,
                          Transfer *t) {
  size_t capacity = 0;
  for (;;) {
    const Wait ready = pump(r, fd, NULL);
    if (ready != WAIT_READY)
      return ready;
    unsigned char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      fail_errno(errno, "cannot read a copy");
      return WAIT_FAILED;
    }
    if (n == 0)
      return confirm_source(r);
    if (!keep_bytes(t, chunk, (size_t)n, limit, &capacity)) {
      fail("out of memory");
      return WAIT_FAILED;
    }
  }
}

/* Reads the offer's content of the type, keeping its first limit bytes.
 * True when the transfer holds the copy: all of it, or the limit's worth
 * of a copy longer than that (whose rest no longer matters, so a copy cut
 * at the limit is recorded even when the rest is slow). False, after a
 * message unless a newer copy came, when the copy is given up. */
static bool receive(const CopyRead *r, const Offer *o, const char *type,
                    size_t limit, Transfer *t) {
  *t = (Transfer){0};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    fail_errno(errno, "cannot read a copy");
    return false;
  }
  data_control_offer_receive(o->proxy, type, fds[1]);
  close(fds[1]);
  const Wait end = read_transfer(r, fds[0], limit, t);
  close(fds[0]);
  const bool cut = end == WAIT_TIMED_OUT && t->len == limit;
  if (end == WAIT_READY || cut)
    return true;
  if (end == WAIT_TIMED_OUT)
    fail("the copying program did not hand over its copy (%s) within %d "
         "seconds; the copy is skipped",
         type, COPY_TIMEOUT_MS / 1000);
  else if (end == WAIT_SUPERSEDED && !r->w->offer[r->selection])
    fail("the clipboard was emptied before its copy (%s) was handed over "
         "whole (its program ended?); the copy is skipped",
         type);
  free(t->bytes);
  *t = (Transfer){0};
  return false;
}

/* What the password manager's hint of an offer says. */
typedef enum Hint {
  HINT_NONE,       /* none offered */
  HINT_NOT_SECRET, /* a value other than a secret's */
  HINT_SECRET,     /* "secret", or empty */
  HINT_UNREAD,     /* offered, but not handed over */
} Hint;

static Hint read_hint(const CopyRead *r, const Offer *o) {
  if (!(o->types & (1u << COPY_HINT)))
    return HINT_NONE;
  Transfer t;
  if (!receive(r, o, copy_type_name(COPY_HINT), HINT_LIMIT, &t))
    return HINT_UNREAD;
  const bool secret = hint_is_secret(t.bytes, t.len);
  free(t.bytes);
  return secret ? HINT_SECRET : HINT_NOT_SECRET;
}

/* Whether the transfer holds what its type should: a PNG, or text that
 * is UTF-8 (STRING's, converted from Latin-1). */
static bool usable(CopyType type, Transfer *t) {
  if (type == COPY_PNG)
    return is_png(t->bytes, t->len);
  if (type == COPY_STRING)
    return latin1_to_utf8(&t->bytes, &t->len);
  return is_utf8(t->bytes, t->len, t->total > t->len);
}

/* Records a new copy of the selection: read as each preferred type in turn
 * until one is usable, and that one recorded (a PRIMARY text may grow the
 * previous one), or only remembered when it is a secret. *out is the clip
 * that holds it, id 0 when nothing was recorded. */
static void record_offer(Watcher *w, int selection, const Offer *o,
                         RecordedClip *out) {
  *out = (RecordedClip){0};
  const CopyRead r = {w, selection, monotonic_ms() + COPY_TIMEOUT_MS};
  const Hint hint = read_hint(&r, o);
  /* A hint that cannot be read is taken for a secret: recording what a
   * password manager meant to keep out is the worse mistake. */
  if (hint == HINT_UNREAD)
    return;
  CopyType types[COPY_TEXT_TYPE_COUNT];
  const int count = preferred_types(o->types, types);
  for (int i = 0; i < count; ++i) {
    const bool png = types[i] == COPY_PNG;
    /* One byte past the cap tells the capture the copy was longer. */
    const size_t limit = png ? (size_t)CLIP_MAX_IMAGE_BYTES + 1
                             : (size_t)CLIP_MAX_TEXT_BYTES + 1;
    Transfer t;
    if (!receive(&r, o, copy_type_name(types[i]), limit, &t))
      return;
    const bool recordable = usable(types[i], &t);
    if (recordable && hint == HINT_SECRET)
      remember_secret(&w->memory.secrets, t.bytes, t.len, monotonic_ms());
    else if (recordable)
      record_copy(
          w->dir, &w->memory, w->secrets,
          (CopySource){selection == PRIMARY, png, hint == HINT_NOT_SECRET},
          t.bytes, t.len, out);
    free(t.bytes);
    if (recordable)
      return;
  }
}

/* ---- Offering a kept copy again ---- */

static void stop_keeping(Watcher *w) {
  if (w->kept)
    data_control_source_destroy(w->kept);
  w->kept = NULL;
}

/* Nothing recorded is the clipboard's any more: nothing is offered. */
static void forget_clipboard_clip(Watcher *w) {
  w->clipboard = (RecordedClip){0};
}

/* The kept clip as the store holds it now; false when it was deleted, or
 * wiped (its id then missing, or taken by a clip of another fingerprint). */
static bool fetch_kept(Watcher *w, ClipContent *c) {
  return fetch_recorded(w->dir, &w->clipboard, c);
}

static void forget_writer(Watcher *w, pid_t pid) {
  if (pid == w->klipper)
    w->klipper = 0;
  for (int i = 0; i < w->writer_count; ++i)
    if (w->writers[i] == pid) {
      w->writers[i] = w->writers[--w->writer_count];
      return;
    }
}

static void reap_writers(Watcher *w) {
  pid_t pid;
  while ((pid = waitpid(-1, NULL, WNOHANG)) > 0)
    forget_writer(w, pid);
}

/* Whether another request may be taken now. */
static bool writer_free(Watcher *w) {
  reap_writers(w);
  if (w->writer_count + w->pending_count < MAX_WRITERS)
    return true;
  if (!w->refusing)
    fail("%d pastes of the kept copy are under way; more are refused until "
         "one ends",
         MAX_WRITERS);
  w->refusing = true;
  return false;
}

/* The helper's side: writes the copy to the requestor and exits. */
static void write_and_exit(const ClipContent *c, int fd, pid_t watcher) {
  /* It dies with the watcher, even one killed outright: nothing it hands
   * out outlives the watcher that could stop handing it out. The check
   * after covers a watcher gone before the request was made. */
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != watcher)
    _exit(1);
  /* It holds nothing of the watcher's: not the store, not the display,
   * not the lock that says a watcher runs. */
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

/* Writes the copy to a requestor in a process of its own, so that a
 * requestor that reads slowly or not at all holds up neither the watcher
 * nor other requestors. */
static void serve(Watcher *w, const ClipContent *c, int fd) {
  const pid_t watcher = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    write_and_exit(c, fd, watcher);
  if (pid < 0)
    fail_errno(errno, "cannot hand over the kept copy");
  else
    w->writers[w->writer_count++] = pid;
  close(fd);
}

/* Reads and dispatches what the compositor has sent so far, without
 * waiting: each read takes a few dozen events, and a flood of requests
 * (each refused at once) can come faster than that, so it reads until
 * nothing more waits, or a bound that leaves the watcher time for the rest
 * of its work however long the flood goes on. */
static void drain_display(Watcher *w) {
  for (int reads = 0; reads < 256; ++reads) {
    while (wl_display_prepare_read(w->display) != 0)
      if (wl_display_dispatch_pending(w->display) < 0)
        return;
    struct pollfd p = {wl_display_get_fd(w->display), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      wl_display_cancel_read(w->display);
      return;
    }
    if (wl_display_read_events(w->display) < 0 ||
        wl_display_dispatch_pending(w->display) < 0)
      return;
  }
}

/* Serves the requests taken so far (more may come meanwhile). The kept
 * clip is read once for the requests already taken, after they came, and
 * the display is drained before each helper is forked: a program flooding
 * the watcher with requests makes the compositor send them faster than
 * the watcher forks, and a compositor whose buffer for the watcher fills
 * drops it. A clip deleted or wiped since it was kept is handed out no
 * more, and the clipboard is emptied instead. */
static void serve_pending(Watcher *w) {
  while (w->pending_count > 0) {
    const int taken = w->pending_count;
    ClipContent now;
    const bool kept = fetch_kept(w, &now);
    for (int i = 0; i < taken; ++i) {
      if (kept) {
        drain_display(w);
        serve(w, &now, w->pending[i]);
      } else {
        close(w->pending[i]);
      }
    }
    w->pending_count -= taken;
    memmove(w->pending, w->pending + taken,
            (size_t)w->pending_count * sizeof w->pending[0]);
    if (kept) {
      free_clip_content(&now);
    } else {
      forget_clipboard_clip(w);
      stop_keeping(w);
    }
  }
}

static void on_send(void *data, DataControlSource *source, const char *type,
                    int32_t fd) {
  (void)source, (void)type;
  Watcher *w = data;
  if (writer_free(w)) {
    w->pending[w->pending_count++] = fd;
    w->refusing = false;
  } else {
    close(fd);
  }
}

static void on_cancelled(void *data, DataControlSource *source) {
  (void)source;
  stop_keeping(data);
}

static const DataControlSourceListener kSourceListener = {
    .send = on_send,
    .cancelled = on_cancelled,
};

/* The round trip after set_selection is back: the last clipboard selection
 * that came before it is the watcher's own (see offer_again). */
static void on_echo(void *data, struct wl_callback *callback, uint32_t serial) {
  (void)serial;
  Watcher *w = data;
  wl_callback_destroy(callback);
  w->echo = NULL;
  if (w->changed[CLIPBOARD]) {
    drop_offer(w->offer[CLIPBOARD]);
    w->offer[CLIPBOARD] = NULL;
    w->changed[CLIPBOARD] = false;
  }
}

static const struct wl_callback_listener kEchoListener = {.done = on_echo};

/* The compositor tells every data-control client of a new selection, the
 * watcher too, so the selection of the watcher's own source comes back as
 * an offer like any other, and must not be taken for a copy. Nothing in
 * the offer names its source, and any client can offer any type: the
 * offer is told by its order. The compositor handles a client's requests
 * in the order sent, and set_selection and the sync after it go out in one
 * write and are handled in one go, so the selection for the watcher's
 * source is sent with nothing between it and the sync's answer. Selections
 * before it were copies handled before set_selection (replaced by the kept
 * copy at once); those after the answer are new copies, and a copy that
 * replaces the kept one cancels the watcher's source before its own
 * selection comes. So until the answer no clipboard selection is looked
 * at, and then the last one that came is the watcher's own. */
static void offer_again(Watcher *w) {
  if (recording_paused(w->dir, NULL))
    return;
  ClipContent c;
  if (!fetch_kept(w, &c)) {
    forget_clipboard_clip(w);
    return;
  }
  const int kind = c.kind;
  free_clip_content(&c);
  w->kept = data_control_create_source(&w->control);
  if (!w->kept) {
    fail("out of memory");
    return;
  }
  data_control_source_add_listener(w->kept, &kSourceListener, w);
  if (kind == CLIP_KIND_IMAGE)
    data_control_source_offer(w->kept, copy_type_name(COPY_PNG));
  else
    for (size_t i = 0; i < sizeof kKeptTextTypes / sizeof kKeptTextTypes[0];
         ++i)
      data_control_source_offer(w->kept, kKeptTextTypes[i]);
  data_control_device_set_selection(w->device, w->kept);
  w->echo = wl_display_sync(w->display);
  if (w->echo)
    wl_callback_add_listener(w->echo, &kEchoListener, w);
  wl_display_flush(w->display);
}

/* ---- Handling the selections ---- */

static void handle_clipboard(Watcher *w, Offer *o) {
  if (!o) {
    if (w->keep && w->clipboard.id > 0 && !w->kept)
      offer_again(w);
    return;
  }
  clipboard_changed(&w->memory.clipboard);
  record_offer(w, CLIPBOARD, o, &w->clipboard);
}

/* The next selection to look at, or -1. The clipboard waits while the
 * watcher's own selection may still come back. */
static int next_change(const Watcher *w) {
  if (w->changed[CLIPBOARD] && !w->echo)
    return CLIPBOARD;
  if (w->changed[PRIMARY])
    return PRIMARY;
  return -1;
}

/* Looks at every selection that changed, including those that change
 * while a copy is read. */
static void handle_changes(Watcher *w) {
  for (int s = next_change(w); s >= 0; s = next_change(w)) {
    w->changed[s] = false;
    Offer *o = w->offer[s];
    w->offer[s] = NULL;
    if (s == CLIPBOARD)
      handle_clipboard(w, o);
    else if (o)
      record_offer(w, s, o, &(RecordedClip){0});
    drop_offer(o);
  }
}

/* ---- Connecting ---- */

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  Watcher *w = data;
  note_data_control_global(&w->control, name, interface, version);
  if (strcmp(interface, wl_seat_interface.name) == 0 && !w->seat) {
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

/* Connects and binds the globals watch needs; EXIT_FAIL after a message. */
static int bind_globals(Watcher *w) {
  w->display = wl_display_connect(NULL);
  if (!w->display)
    return fail_errno(errno, "cannot connect to the Wayland display %s",
                      getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY")
                                                : "");
  struct wl_registry *registry = wl_display_get_registry(w->display);
  wl_registry_add_listener(registry, &kRegistryListener, w);
  const bool listed = wl_display_roundtrip(w->display) >= 0;
  const bool offered = w->control.ext_global || w->control.wlr_global;
  const bool bound =
      listed && offered && bind_data_control(&w->control, registry);
  wl_registry_destroy(registry);
  if (!listed)
    return fail("lost the Wayland display while starting");
  if (offered && !bound)
    return fail("out of memory");
  return EXIT_OK;
}

static int connect_watcher(Watcher *w) {
  if (bind_globals(w) != EXIT_OK)
    return EXIT_FAIL;
  if (!w->control.manager)
    return fail("the compositor offers no clipboard manager protocol "
                "(" DATA_CONTROL_NAMES "), which watch needs on Wayland");
  if (!w->seat)
    return fail("the compositor has no seat");
  if (w->primary && !data_control_has_primary(&w->control))
    return fail("the compositor cannot tell of PRIMARY (%s version %u); run "
                "watch without --primary",
                data_control_name(&w->control), w->control.version);
  w->device = data_control_get_device(&w->control, w->seat);
  if (!w->device)
    return fail("out of memory");
  data_control_device_add_listener(w->device, &kDeviceListener, w);
  return EXIT_OK;
}

static void disconnect_watcher(Watcher *w) {
  for (int s = 0; s < SELECTIONS; ++s)
    drop_offer(w->offer[s]);
  for (int i = 0; i < w->pending_count; ++i)
    close(w->pending[i]);
  stop_keeping(w);
  if (w->echo)
    wl_callback_destroy(w->echo);
  if (w->device)
    data_control_device_destroy(w->device);
  release_data_control(&w->control);
  if (w->seat)
    wl_seat_destroy(w->seat);
  if (w->display)
    wl_display_disconnect(w->display);
}

/* ---- The loop ---- */

/* Dispatches what came in and handles it; EXIT_FAIL after a message when
 * the display is lost. */
static int dispatch(Watcher *w) {
  if (wl_display_dispatch_pending(w->display) < 0)
    return fail_errno(wl_display_get_error(w->display),
                      "lost the Wayland display");
  serve_pending(w);
  handle_changes(w);
  if (w->finished)
    return fail("the compositor ended the clipboard watch");
  return EXIT_OK;
}

/* Until a stop signal (EXIT_OK) or the loss of the display (EXIT_FAIL).
 * saves_fd (-1: none) tells of the store's saves (expiry.h). */
static int run_loop(Watcher *w, int signal_fd, int saves_fd) {
  for (;;) {
    while (wl_display_prepare_read(w->display) != 0)
      if (dispatch(w) != EXIT_OK)
        return EXIT_FAIL;
    wl_display_flush(w->display);
    if (clips_due())
      expire_due_clips(w->dir);
    struct pollfd fds[3] = {{wl_display_get_fd(w->display), POLLIN, 0},
                            {signal_fd, POLLIN, 0},
                            {saves_fd, POLLIN, 0}};
    /* Woken by the display, a signal, a save of the store or the next clip
     * coming due. */
    if (poll(fds, 3, expiry_timeout_ms()) < 0) {
      wl_display_cancel_read(w->display);
      if (errno == EINTR)
        continue;
      return fail_errno(errno, "cannot wait for the display");
    }
    if (fds[0].revents) {
      if (wl_display_read_events(w->display) < 0)
        return fail_errno(errno, "lost the Wayland display");
    } else {
      wl_display_cancel_read(w->display);
    }
    if (dispatch(w) != EXIT_OK)
      return EXIT_FAIL;
    if (fds[2].revents)
      on_store_saves(w->dir, saves_fd);
    if (fds[1].revents) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) == (ssize_t)sizeof info &&
          info.ssi_signo != SIGCHLD)
        return EXIT_OK;
      reap_writers(w);
    }
  }
}

int probe_wayland(void) {
  Watcher w = {0};
  int status = bind_globals(&w);
  if (status == EXIT_OK && !w.control.manager)
    status = EXIT_NO_DATA_CONTROL;
  if (status == EXIT_OK)
    printf("%s version %u\n", data_control_name(&w.control), w.control.version);
  disconnect_watcher(&w);
  return status;
}

int watch_wayland(const char *dir, bool primary, bool keep,
                  const SecretRules *secrets) {
  const int signal_fd = open_stop_signals(SIGCHLD);
  if (signal_fd < 0)
    return EXIT_FAIL;
  Watcher w = {
      .dir = dir, .primary = primary, .keep = keep, .secrets = secrets};
  int status = connect_watcher(&w);
  const int saves_fd = watch_store_saves(dir);
  if (status == EXIT_OK) {
    w.klipper = start_klipper_helper(dir);
    status = run_loop(&w, signal_fd, saves_fd);
  }
  stop_klipper_helper(w.klipper);
  stop_watching_store_saves();
  disconnect_watcher(&w);
  free_growth(&w.memory.growth);
  reap_writers(&w);
  close(signal_fd);
  return status;
}
