/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on X11. The XFixes extension reports every new owner of
 * CLIPBOARD (and of PRIMARY with --primary); for each one the watcher asks
 * for TARGETS, checks the password-manager hint, converts the best content
 * into a property of its own window (INCR transfers included) and hands the
 * bytes to the same capture as `clipstore store`.
 *
 * Everything runs from one poll loop on the X connection and a signalfd.
 * libxcb is used rather than Xlib: requests and events never block, so an
 * owner that does not answer only costs a deadline, and a lost connection
 * is an error to report instead of Xlib's handler that exits the process. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "cli.h"
#include "clipstore.h"
#include "watch.h"

/* How long an owner may take to answer a request or send the next INCR
 * chunk before its copy is given up. */
#define OWNER_TIMEOUT_MS 3000
/* Each selection cycles through this many properties, so a late answer or
 * INCR chunk of a given-up owner never lands in a newer transfer. */
#define PROPERTY_RING 4
/* GetProperty reads at most this many bytes per request. */
#define READ_PIECE_BYTES (1u << 20)
/* TARGETS lists and the hint are small; more is nonsense from the owner. */
#define SMALL_LIMIT (64u * 1024u)
#define MAX_SELECTIONS 2
#define MAX_CANDIDATES 4

typedef struct Atoms {
  xcb_atom_t clipboard, primary, targets, incr, utf8_string, text_plain_utf8,
      string, image_png, password_hint;
} Atoms;

typedef enum Step { STEP_IDLE, STEP_TARGETS, STEP_HINT, STEP_DATA } Step;

/* The bytes of one conversion, kept up to limit; the rest is counted as
 * dropped so an oversized copy still finishes its transfer. */
typedef struct Transfer {
  unsigned char *bytes;
  size_t len, capacity, limit;
  bool dropped;
  bool incr;       /* waiting for INCR chunks */
  xcb_atom_t type; /* of the property (an INCR transfer's chunks) */
} Transfer;

/* The conversion of one selection's current owner, step by step. */
typedef struct Conversion {
  xcb_atom_t selection;
  const char *name;
  Step step;
  xcb_timestamp_t time;
  xcb_atom_t ring[PROPERTY_RING];
  unsigned ring_next;
  xcb_atom_t property; /* receiving the current request */
  xcb_atom_t target;   /* asked for by the current request */
  xcb_atom_t candidates[MAX_CANDIDATES];
  int candidate_count, next_candidate;
  Transfer data;
  int64_t deadline_ms;
} Conversion;

typedef struct Watcher {
  xcb_connection_t *conn;
  xcb_window_t window;
  uint8_t xfixes_event;
  Atoms atoms;
  Conversion conv[MAX_SELECTIONS];
  int conv_count;
  const char *dir;
} Watcher;

static const char kLostConnection[] = "lost the connection to the X server";

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- Set-up ---- */

static xcb_atom_t intern(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return atom;
}

static bool intern_atoms(Watcher *w) {
  Atoms *a = &w->atoms;
  a->clipboard = intern(w->conn, "CLIPBOARD");
  a->primary = XCB_ATOM_PRIMARY;
  a->targets = intern(w->conn, "TARGETS");
  a->incr = intern(w->conn, "INCR");
  a->utf8_string = intern(w->conn, "UTF8_STRING");
  a->text_plain_utf8 = intern(w->conn, "text/plain;charset=utf-8");
  a->string = XCB_ATOM_STRING;
  a->image_png = intern(w->conn, "image/png");
  a->password_hint = intern(w->conn, "x-kde-passwordManagerHint");
  return a->clipboard && a->targets && a->incr && a->utf8_string &&
         a->text_plain_utf8 && a->image_png && a->password_hint;
}

static bool intern_ring(Watcher *w, Conversion *c) {
  for (unsigned i = 0; i < PROPERTY_RING; ++i) {
    char name[64];
    snprintf(name, sizeof name, "CLIPSTORE_%s_%u", c->name, i);
    if (!(c->ring[i] = intern(w->conn, name)))
      return false;
  }
  return true;
}

/* An unmapped window of our own that receives the converted properties. */
static void create_window(Watcher *w) {
  const xcb_screen_t *screen =
      xcb_setup_roots_iterator(xcb_get_setup(w->conn)).data;
  w->window = xcb_generate_id(w->conn);
  const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(w->conn, XCB_COPY_FROM_PARENT, w->window, screen->root, 0,
                    0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  static const char kTitle[] = "clipstore watch";
  xcb_change_property(w->conn, XCB_PROP_MODE_REPLACE, w->window,
                      XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof kTitle - 1,
                      kTitle);
}

static int init_xfixes(Watcher *w) {
  const xcb_query_extension_reply_t *ext =
      xcb_get_extension_data(w->conn, &xcb_xfixes_id);
  if (!ext || !ext->present)
    return fail("the X server lacks the XFixes extension");
  w->xfixes_event = ext->first_event;
  xcb_xfixes_query_version_reply_t *v = xcb_xfixes_query_version_reply(
      w->conn, xcb_xfixes_query_version(w->conn, 1, 0), NULL);
  const bool ok = v && v->major_version >= 1;
  free(v);
  return ok ? EXIT_OK : fail("the X server's XFixes is too old");
}

static int add_selection(Watcher *w, xcb_atom_t selection, const char *name) {
  Conversion *c = &w->conv[w->conv_count++];
  c->selection = selection;
  c->name = name;
  if (!intern_ring(w, c))
    return fail("cannot create X atoms");
  xcb_xfixes_select_selection_input(
      w->conn, w->window, selection,
      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  return EXIT_OK;
}

static int connect_watcher(Watcher *w, bool primary) {
  w->conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(w->conn)) {
    const char *display = getenv("DISPLAY");
    return fail("cannot connect to the X server %s",
                display && *display ? display : "(DISPLAY is not set)");
  }
  if (init_xfixes(w) != EXIT_OK)
    return EXIT_FAIL;
  if (!intern_atoms(w))
    return fail("cannot create X atoms");
  create_window(w);
  if (add_selection(w, w->atoms.clipboard, "CLIPBOARD") != EXIT_OK)
    return EXIT_FAIL;
  if (primary && add_selection(w, w->atoms.primary, "PRIMARY") != EXIT_OK)
    return EXIT_FAIL;
  xcb_flush(w->conn);
  return EXIT_OK;
}

/* ---- Transfers ---- */

static void reset_transfer(Transfer *t, size_t limit) {
  t->len = 0;
  t->limit = limit;
  t->dropped = false;
  t->incr = false;
  t->type = XCB_ATOM_NONE;
}

/* Keeps what fits under the limit and notes the rest as dropped. */
static bool append(Transfer *t, const void *bytes, size_t n) {
  if (n == 0)
    return true;
  const size_t room = t->limit - t->len;
  if (n > room) {
    t->dropped = true;
    n = room;
  }
  if (t->len + n > t->capacity) {
    size_t grown = t->capacity ? t->capacity : 65536;
    while (grown < t->len + n)
      grown *= 2;
    if (grown > t->limit)
      grown = t->limit;
    unsigned char *p = realloc(t->bytes, grown);
    if (!p)
      return false;
    t->bytes = p;
    t->capacity = grown;
  }
  memcpy(t->bytes + t->len, bytes, n);
  t->len += n;
  return true;
}

typedef enum Fetched {
  FETCHED_BYTES,     /* the property's value, appended to the transfer */
  FETCHED_INCR,      /* the owner starts an INCR transfer */
  FETCHED_NO_MEMORY, /* reported here */
  FETCHED_NO_REPLY   /* the connection is lost; the event loop reports it */
} Fetched;

/* Reads a property of our window into t, in pieces and never more than
 * t->limit, then deletes it (which also asks an INCR owner for the next
 * chunk). *size is the value's full length in bytes. */
static Fetched fetch_property(Watcher *w, xcb_atom_t property, Transfer *t,
                              size_t *size) {
  Fetched result = FETCHED_BYTES;
  uint32_t offset = 0; /* in 32-bit units, as the protocol counts */
  *size = 0;
  for (;;) {
    const size_t room = t->limit - t->len;
    const size_t want = room < READ_PIECE_BYTES ? room : READ_PIECE_BYTES;
    xcb_get_property_reply_t *r = xcb_get_property_reply(
        w->conn,
        xcb_get_property(w->conn, 0, w->window, property,
                         XCB_GET_PROPERTY_TYPE_ANY, offset,
                         (uint32_t)((want + 3) / 4)),
        NULL);
    if (!r) {
      result = FETCHED_NO_REPLY;
      break;
    }
    const size_t n = (size_t)xcb_get_property_value_length(r);
    *size = (size_t)offset * 4 + n + r->bytes_after;
    bool done = r->bytes_after == 0 || t->len + n >= t->limit;
    if (r->type == w->atoms.incr) {
      result = FETCHED_INCR;
      done = true;
    } else {
      if (n > 0)
        t->type = r->type; /* an INCR transfer ends with an untyped chunk */
      if (!append(t, xcb_get_property_value(r), n)) {
        fail("out of memory");
        result = FETCHED_NO_MEMORY;
        done = true;
      }
    }
    if (r->bytes_after > 0 && done && result == FETCHED_BYTES)
      t->dropped = true;
    offset += (uint32_t)(n / 4);
    free(r);
    if (done)
      break;
  }
  xcb_delete_property(w->conn, w->window, property);
  xcb_flush(w->conn);
  return result;
}

/* ---- Conversion steps ---- */

static void finish(Conversion *c) {
  c->step = STEP_IDLE;
  c->data.incr = false;
}

/* Asks the owner to convert the selection to target into a fresh property. */
static void request(Watcher *w, Conversion *c, Step step, xcb_atom_t target,
                    size_t limit) {
  c->step = step;
  c->target = target;
  c->property = c->ring[c->ring_next++ % PROPERTY_RING];
  reset_transfer(&c->data, limit);
  xcb_delete_property(w->conn, w->window, c->property);
  xcb_convert_selection(w->conn, w->window, c->selection, target, c->property,
                        c->time);
  xcb_flush(w->conn);
  c->deadline_ms = now_ms() + OWNER_TIMEOUT_MS;
}

/* Drops a pending conversion, leaving its property clean. */
static void abandon(Watcher *w, Conversion *c) {
  if (c->step == STEP_IDLE)
    return;
  xcb_delete_property(w->conn, w->window, c->property);
  xcb_flush(w->conn);
  finish(c);
}

static bool offers(const xcb_atom_t *targets, size_t count, xcb_atom_t atom) {
  for (size_t i = 0; i < count; ++i)
    if (targets[i] == atom)
      return true;
  return false;
}

/* Text in the order of preference, else a PNG image. */
static void choose_candidates(const Watcher *w, Conversion *c,
                              const xcb_atom_t *targets, size_t count) {
  const xcb_atom_t texts[] = {w->atoms.utf8_string, w->atoms.text_plain_utf8,
                              w->atoms.string};
  c->candidate_count = 0;
  c->next_candidate = 0;
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
    if (offers(targets, count, texts[i]))
      c->candidates[c->candidate_count++] = texts[i];
  if (c->candidate_count == 0 && offers(targets, count, w->atoms.image_png))
    c->candidates[c->candidate_count++] = w->atoms.image_png;
}

static void request_next_candidate(Watcher *w, Conversion *c) {
  if (c->next_candidate >= c->candidate_count) {
    finish(c);
    return;
  }
  const xcb_atom_t target = c->candidates[c->next_candidate++];
  const size_t limit = target == w->atoms.image_png
                           ? (size_t)CLIP_MAX_IMAGE_BYTES + 1
                           : (size_t)CLIP_MAX_TEXT_BYTES + 1;
  request(w, c, STEP_DATA, target, limit);
}

/* The owner's TARGETS arrived: skip a secret, else pick the content. */
static void on_targets(Watcher *w, Conversion *c) {
  const xcb_atom_t *targets = (const xcb_atom_t *)c->data.bytes;
  const size_t count = c->data.len / sizeof(xcb_atom_t);
  choose_candidates(w, c, targets, count);
  if (offers(targets, count, w->atoms.password_hint))
    request(w, c, STEP_HINT, w->atoms.password_hint, SMALL_LIMIT);
  else
    request_next_candidate(w, c);
}

static bool hint_is_secret(const Transfer *t) {
  size_t n = t->len;
  while (n > 0 && (t->bytes[n - 1] == '\0' || t->bytes[n - 1] == '\n'))
    --n;
  return n == 6 && memcmp(t->bytes, "secret", 6) == 0;
}

/* Latin-1 bytes of a STRING become UTF-8, in place of the transfer's. */
static bool latin1_to_utf8(Transfer *t) {
  size_t high = 0;
  for (size_t i = 0; i < t->len; ++i)
    high += t->bytes[i] >= 0x80;
  if (high == 0)
    return true;
  unsigned char *out = malloc(t->len + high);
  if (!out)
    return false;
  size_t k = 0;
  for (size_t i = 0; i < t->len; ++i) {
    const unsigned char b = t->bytes[i];
    if (b < 0x80) {
      out[k++] = b;
    } else {
      out[k++] = (unsigned char)(0xc0 | (b >> 6));
      out[k++] = (unsigned char)(0x80 | (b & 0x3f));
    }
  }
  free(t->bytes);
  t->bytes = out;
  t->len = k;
  t->capacity = k;
  return true;
}

/* The content arrived: store it as `clipstore store` would. A text over
 * the cap keeps one byte past it, so the capture cuts and warns. */
static void on_content(Watcher *w, Conversion *c) {
  Transfer *t = &c->data;
  const bool image = c->target == w->atoms.image_png;
  finish(c);
  if (image && t->dropped) {
    fail("an image of more than %d MiB on %s was not kept",
         CLIP_MAX_IMAGE_BYTES >> 20, c->name);
  } else if (!image && t->type == XCB_ATOM_STRING && !latin1_to_utf8(t)) {
    fail("out of memory");
  } else {
    /* Some owners end a text with the NUL of a C string. */
    while (!image && !t->dropped && t->len > 0 && t->bytes[t->len - 1] == 0)
      --t->len;
    capture_clip(w->dir, t->bytes, t->len, NULL);
  }
  /* A long-lived watcher keeps no copy-sized buffer between copies. */
  free(t->bytes);
  t->bytes = NULL;
  t->capacity = 0;
}

static void complete_step(Watcher *w, Conversion *c) {
  switch (c->step) {
  case STEP_TARGETS:
    on_targets(w, c);
    break;
  case STEP_HINT:
    if (hint_is_secret(&c->data))
      finish(c);
    else
      request_next_candidate(w, c);
    break;
  case STEP_DATA:
    on_content(w, c);
    break;
  case STEP_IDLE:
    break;
  }
}

/* The owner refused the current request. */
static void on_refused(Watcher *w, Conversion *c) {
  switch (c->step) {
  case STEP_TARGETS: {
    /* An owner without TARGETS may still hand out text. */
    const xcb_atom_t guesses[] = {w->atoms.utf8_string, w->atoms.string};
    choose_candidates(w, c, guesses, 2);
    request_next_candidate(w, c);
    break;
  }
  case STEP_HINT:
  case STEP_DATA:
    request_next_candidate(w, c);
    break;
  case STEP_IDLE:
    break;
  }
}

/* ---- Events ---- */

static Conversion *conversion_of(Watcher *w, xcb_atom_t selection) {
  for (int i = 0; i < w->conv_count; ++i)
    if (w->conv[i].selection == selection)
      return &w->conv[i];
  return NULL;
}

static void start_conversion(Watcher *w, Conversion *c, xcb_timestamp_t time) {
  abandon(w, c);
  c->time = time;
  request(w, c, STEP_TARGETS, w->atoms.targets, SMALL_LIMIT);
}

static void on_owner_change(Watcher *w,
                            const xcb_xfixes_selection_notify_event_t *ev) {
  Conversion *c = conversion_of(w, ev->selection);
  if (!c)
    return;
  /* A newer owner supersedes whatever the previous one still owes. */
  if (ev->owner == XCB_WINDOW_NONE || ev->owner == w->window) {
    abandon(w, c);
    return;
  }
  start_conversion(w, c, ev->selection_timestamp);
}

static void on_selection_notify(Watcher *w,
                                const xcb_selection_notify_event_t *ev) {
  Conversion *c = conversion_of(w, ev->selection);
  if (!c || c->step == STEP_IDLE || c->data.incr)
    return;
  if (ev->property == XCB_ATOM_NONE) {
    /* A refusal names no property: its target and time (owners echo the
     * request's) tell whether it answers the current request. */
    const bool earlier_owner = c->time != XCB_CURRENT_TIME &&
                               ev->time != XCB_CURRENT_TIME &&
                               ev->time != c->time;
    if (ev->target == c->target && !earlier_owner)
      on_refused(w, c);
    return;
  }
  if (ev->property != c->property) {
    /* A late answer to a request given up on. */
    xcb_delete_property(w->conn, w->window, ev->property);
    return;
  }
  size_t size = 0;
  const Fetched f = fetch_property(w, c->property, &c->data, &size);
  if (f == FETCHED_NO_MEMORY || f == FETCHED_NO_REPLY) {
    finish(c);
  } else if (f == FETCHED_INCR) {
    c->data.incr = true; /* the delete above asked for the first chunk */
    c->deadline_ms = now_ms() + OWNER_TIMEOUT_MS;
  } else {
    complete_step(w, c);
  }
}

static bool in_ring(const Conversion *c, xcb_atom_t atom) {
  for (unsigned i = 0; i < PROPERTY_RING; ++i)
    if (c->ring[i] == atom)
      return true;
  return false;
}

/* One INCR chunk; an empty one ends the transfer. A value on a property no
 * transfer uses comes from an owner given up on: deleting it lets that
 * owner finish (or move on to its next chunk) instead of waiting forever. */
static void on_property_notify(Watcher *w,
                               const xcb_property_notify_event_t *ev) {
  if (ev->window != w->window || ev->state != XCB_PROPERTY_NEW_VALUE)
    return;
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    const bool active = c->step != STEP_IDLE && ev->atom == c->property;
    if (!active && in_ring(c, ev->atom))
      xcb_delete_property(w->conn, w->window, ev->atom);
    if (!active || !c->data.incr)
      continue;
    size_t size = 0;
    const Fetched f = fetch_property(w, c->property, &c->data, &size);
    if (f == FETCHED_NO_MEMORY || f == FETCHED_NO_REPLY) {
      finish(c);
    } else if (size == 0) {
      c->data.incr = false;
      complete_step(w, c);
    } else {
      c->deadline_ms = now_ms() + OWNER_TIMEOUT_MS;
    }
  }
}

static void dispatch(Watcher *w, const xcb_generic_event_t *ev) {
  const uint8_t type = ev->response_type & 0x7f;
  if (type == w->xfixes_event + XCB_XFIXES_SELECTION_NOTIFY)
    on_owner_change(w, (const xcb_xfixes_selection_notify_event_t *)ev);
  else if (type == XCB_SELECTION_NOTIFY)
    on_selection_notify(w, (const xcb_selection_notify_event_t *)ev);
  else if (type == XCB_PROPERTY_NOTIFY)
    on_property_notify(w, (const xcb_property_notify_event_t *)ev);
}

/* Gives up on owners past their deadline; returns the poll timeout until
 * the next deadline (-1: none). */
static int expire_deadlines(Watcher *w) {
  const int64_t now = now_ms();
  int64_t next = -1;
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    if (c->step == STEP_IDLE)
      continue;
    if (c->deadline_ms <= now) {
      fail("the owner of %s did not answer within %d seconds; copy skipped",
           c->name, OWNER_TIMEOUT_MS / 1000);
      abandon(w, c);
      continue;
    }
    if (next < 0 || c->deadline_ms - now < next)
      next = c->deadline_ms - now;
  }
  return (int)next;
}

/* Whatever owns the selections when the watcher starts is recorded too. */
static void convert_current_owners(Watcher *w) {
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
        w->conn, xcb_get_selection_owner(w->conn, c->selection), NULL);
    if (r && r->owner != XCB_WINDOW_NONE)
      start_conversion(w, c, XCB_CURRENT_TIME);
    free(r);
  }
}

static bool drain_events(Watcher *w) {
  xcb_generic_event_t *ev;
  while ((ev = xcb_poll_for_event(w->conn))) {
    dispatch(w, ev);
    free(ev);
  }
  return !xcb_connection_has_error(w->conn);
}

/* Runs until a stop signal (EXIT_OK) or a lost connection (EXIT_FAIL). */
static int event_loop(Watcher *w, int signal_fd) {
  struct pollfd fds[2] = {{xcb_get_file_descriptor(w->conn), POLLIN, 0},
                          {signal_fd, POLLIN, 0}};
  for (;;) {
    if (!drain_events(w))
      return fail(kLostConnection);
    const int timeout = expire_deadlines(w);
    xcb_flush(w->conn);
    if (poll(fds, 2, timeout) < 0 && errno != EINTR)
      return fail("poll failed: %s", strerror(errno));
    if (fds[1].revents & POLLIN)
      return EXIT_OK;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) &&
        !(fds[0].revents & POLLIN))
      return fail(kLostConnection);
  }
}

static void release_watcher(Watcher *w) {
  for (int i = 0; i < w->conv_count; ++i)
    free(w->conv[i].data.bytes);
  if (w->conn)
    xcb_disconnect(w->conn);
}

int watch_x11(const char *dir, bool primary) {
  const int signal_fd = open_stop_signals(0);
  if (signal_fd < 0)
    return EXIT_FAIL;
  Watcher w = {0};
  w.dir = dir;
  int status = connect_watcher(&w, primary);
  if (status == EXIT_OK) {
    convert_current_owners(&w);
    status = event_loop(&w, signal_fd);
  }
  release_watcher(&w);
  close(signal_fd);
  return status;
}
