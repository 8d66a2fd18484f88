/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on X11. The XFixes extension reports every new owner of
 * CLIPBOARD (and of PRIMARY with --primary); for each one the watcher asks
 * for TARGETS, checks the password-manager hint, converts the best content
 * into a property of its own window (INCR transfers included) and hands the
 * bytes to the same capture as `clipstore store`. When CLIPBOARD's owner
 * goes away, the clip that recorded its copy is served in its place
 * (x11_keep.c), and as clipboard manager the watcher answers SAVE_TARGETS.
 *
 * Everything runs from one poll loop on the X connection and a signalfd.
 * libxcb is used rather than Xlib: requests and events never block, so an
 * owner that does not answer only costs a deadline, and a lost connection
 * is an error to report instead of Xlib's handler that exits the process. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <yyjson.h>

#include "clipstore.h"
#include "messages.h"
#include "store_dir.h"
#include "store_ops.h"
#include "visible_text.h"
#include "watch_process.h"
#include "x11_watch.h"
#include "watched_capture.h"
#include "window_pattern.h"
#include "x11_keep.h"

/* How long an owner may take to answer a request or send the next INCR
 * chunk before its copy is given up. */
#define OWNER_TIMEOUT_MS 3000
/* The most properties a selection's requests use at once. A property stays
 * taken while the request on it may still be answered, so a late answer
 * never lands in a newer request. Past this many unanswered requests (owners
 * that exited before answering, in a burst of copies), the one silent the
 * longest is forgotten and its place gets a property of a new name: names
 * are never reused, at the cost of an X atom per forgotten request. */
#define MAX_SLOTS 32
/* GetProperty reads at most this many bytes per request. */
#define READ_PIECE_BYTES (1u << 20)
/* TARGETS lists and the hint are small; more is nonsense from the owner. */
#define SMALL_LIMIT (64u * 1024u)
#define MAX_SELECTIONS 2
#define MAX_CANDIDATES 6
#define MAX_SAVES 4
/* A PRIMARY copy this soon after the previous one that extends it is the
 * same selection growing (a drag, a double then a triple click). */
#define GROWTH_MS 2000
/* The most of a window's class or title that --ignore-window matches: room
 * for a title holding a long path, and a bound on the time a pattern takes
 * on a title made to be long. */
#define TITLE_MAX_BYTES (16u * 1024u)

typedef struct Atoms {
  xcb_atom_t clipboard, primary, password_hint, compound_text,
      clipboard_manager, save_targets, net_active_window, net_wm_name;
  KeepAtoms keep; /* the targets, shared with the keeper */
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

/* A property of the watcher's window that receives answers. */
typedef struct Slot {
  xcb_atom_t property;
  xcb_atom_t target;    /* of the request on it */
  xcb_timestamp_t time; /* of the request on it */
  bool busy;            /* a request on it may still be answered */
  bool draining;        /* an owner given up on sends INCR chunks into it */
  int64_t since_ms;     /* of the request or the last chunk */
} Slot;

/* The conversion of one selection's current owner, step by step. */
typedef struct Conversion {
  xcb_atom_t selection;
  const char *name;
  Step step;
  xcb_timestamp_t time;
  Slot slots[MAX_SLOTS];
  int slot_count;
  unsigned names_used; /* properties named so far */
  Slot *current;       /* receiving the current request, NULL when idle */
  xcb_atom_t candidates[MAX_CANDIDATES];
  int candidate_count, next_candidate;
  Transfer data;
  int64_t deadline_ms;
  int32_t recorded_id; /* the clip holding the current owner's copy, or 0 */
  char recorded_fingerprint[17]; /* that clip's, as the store holds it */
  /* PRIMARY only: the last recorded text, its clip and when. */
  unsigned char *grown;
  size_t grown_len;
  int32_t grown_id;
  int64_t grown_ms;
} Conversion;

/* A SAVE_TARGETS request of an exiting application, answered once its
 * copy is recorded. */
typedef struct SaveRequest {
  xcb_selection_request_event_t request;
} SaveRequest;

typedef struct Watcher {
  xcb_connection_t *conn;
  xcb_window_t window;
  uint8_t xfixes_event;
  Atoms atoms;
  Conversion conv[MAX_SELECTIONS];
  int conv_count;
  const char *dir;
  X11Settings settings;
  Keeper keeper; /* CLIPBOARD once its owner went away */
  bool manager;  /* owns CLIPBOARD_MANAGER */
  SaveRequest saves[MAX_SAVES];
  int save_count;
  bool ignoring; /* ignored_windows holds --ignore-window's pattern */
  regex_t ignored_windows;
} Watcher;

static const char kLostConnection[] = "lost the connection to the X server";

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
  KeepAtoms *k = &a->keep;
  a->clipboard = intern(w->conn, "CLIPBOARD");
  a->primary = XCB_ATOM_PRIMARY;
  a->password_hint = intern(w->conn, "x-kde-passwordManagerHint");
  a->compound_text = intern(w->conn, "COMPOUND_TEXT");
  a->clipboard_manager = intern(w->conn, "CLIPBOARD_MANAGER");
  a->save_targets = intern(w->conn, "SAVE_TARGETS");
  a->net_active_window = intern(w->conn, "_NET_ACTIVE_WINDOW");
  a->net_wm_name = intern(w->conn, "_NET_WM_NAME");
  k->targets = intern(w->conn, "TARGETS");
  k->timestamp = intern(w->conn, "TIMESTAMP");
  k->incr = intern(w->conn, "INCR");
  k->utf8_string = intern(w->conn, "UTF8_STRING");
  k->text_plain_utf8 = intern(w->conn, "text/plain;charset=utf-8");
  k->text_plain = intern(w->conn, "text/plain");
  k->string = XCB_ATOM_STRING;
  k->text = intern(w->conn, "TEXT");
  k->image_png = intern(w->conn, "image/png");
  return a->clipboard && a->password_hint && a->compound_text &&
         a->clipboard_manager && a->save_targets && a->net_active_window &&
         a->net_wm_name && k->targets && k->timestamp && k->incr &&
         k->utf8_string && k->text_plain_utf8 && k->text_plain && k->text &&
         k->image_png;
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
  if (xcb_connection_has_error(w->conn))
    return fail(kLostConnection);
  if (!ext || !ext->present)
    return fail("the X server lacks the XFixes extension");
  w->xfixes_event = ext->first_event;
  xcb_xfixes_query_version_reply_t *v = xcb_xfixes_query_version_reply(
      w->conn, xcb_xfixes_query_version(w->conn, 1, 0), NULL);
  const bool ok = v && v->major_version >= 1;
  free(v);
  return ok ? EXIT_OK : fail("the X server's XFixes is too old");
}

static bool keeps_clipboard(const Watcher *w) {
  return !w->settings.no_keep;
}

static void add_selection(Watcher *w, xcb_atom_t selection, const char *name) {
  Conversion *c = &w->conv[w->conv_count++];
  c->selection = selection;
  c->name = name;
  uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER;
  /* Only CLIPBOARD is kept, so only its owner's end matters. */
  if (selection == w->atoms.clipboard && keeps_clipboard(w))
    mask |= XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
            XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
  xcb_xfixes_select_selection_input(w->conn, w->window, selection, mask);
}

/* Becomes the clipboard manager unless another program is: applications
 * that support it then hand their clipboard over as they exit. */
static void claim_clipboard_manager(Watcher *w) {
  const xcb_atom_t manager = w->atoms.clipboard_manager;
  xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
      w->conn, xcb_get_selection_owner(w->conn, manager), NULL);
  const bool taken = !r || r->owner != XCB_WINDOW_NONE;
  free(r);
  if (taken)
    return;
  xcb_set_selection_owner(w->conn, w->window, manager, XCB_CURRENT_TIME);
  r = xcb_get_selection_owner_reply(
      w->conn, xcb_get_selection_owner(w->conn, manager), NULL);
  w->manager = r && r->owner == w->window;
  free(r);
}

static int connect_watcher(Watcher *w) {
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
  keeper_init(&w->keeper, w->conn, w->window, w->atoms.clipboard,
              &w->atoms.keep);
  add_selection(w, w->atoms.clipboard, "CLIPBOARD");
  if (w->settings.primary)
    add_selection(w, w->atoms.primary, "PRIMARY");
  if (keeps_clipboard(w))
    claim_clipboard_manager(w);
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
    if (r->type == w->atoms.keep.incr) {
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

/* The type and full size of a property, read without its value, and the
 * property deleted (so an owner sending INCR chunks goes on). False when
 * the connection is lost. */
static bool peek_and_delete(Watcher *w, xcb_atom_t property, xcb_atom_t *type,
                            uint32_t *size) {
  xcb_get_property_reply_t *r =
      xcb_get_property_reply(w->conn,
                             xcb_get_property(w->conn, 1, w->window, property,
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
                             NULL);
  if (!r)
    return false;
  *type = r->type;
  *size = r->bytes_after;
  free(r);
  xcb_delete_property(w->conn, w->window, property);
  xcb_flush(w->conn);
  return true;
}

/* ---- Properties ---- */

/* Gives the slot a property of a name not used before. */
static bool name_slot(Watcher *w, Conversion *c, Slot *s) {
  char name[64];
  snprintf(name, sizeof name, "CLIPSTORE_%s_%u", c->name, c->names_used);
  const xcb_atom_t atom = intern(w->conn, name);
  if (!atom)
    return false;
  ++c->names_used;
  *s = (Slot){.property = atom};
  return true;
}

/* A property no request may still answer into. */
static Slot *take_slot(Watcher *w, Conversion *c) {
  Slot *oldest = NULL;
  for (int i = 0; i < c->slot_count; ++i) {
    Slot *s = &c->slots[i];
    if (!s->busy)
      return s;
    if (!oldest || s->since_ms < oldest->since_ms)
      oldest = s;
  }
  if (c->slot_count < MAX_SLOTS) {
    Slot *s = &c->slots[c->slot_count];
    if (!name_slot(w, c, s))
      return NULL;
    ++c->slot_count;
    return s;
  }
  return name_slot(w, c, oldest) ? oldest : NULL;
}

static Slot *slot_of_property(Conversion *c, xcb_atom_t property) {
  for (int i = 0; i < c->slot_count; ++i)
    if (c->slots[i].property == property)
      return &c->slots[i];
  return NULL;
}

static void free_slot(Slot *s) {
  s->busy = false;
  s->draining = false;
}

/* Owners echo the request's time; CurrentTime on either side matches. */
static bool times_match(xcb_timestamp_t a, xcb_timestamp_t b) {
  return a == b || a == XCB_CURRENT_TIME || b == XCB_CURRENT_TIME;
}

/* ---- Recorded clips ---- */

/* The fingerprint of the clip id as the store holds it now; false when
 * the store holds no such clip. The store stays loaded in the watcher, so
 * this takes the lock and looks at the index for changes, nothing more. */
static bool stored_fingerprint(const char *dir, int32_t id, char out[17]) {
  StoreSession s;
  if (open_store(dir, &s) != EXIT_OK)
    return false;
  /* A call of the library brings the loaded store up to date with what
   * other processes saved; the lookup itself does not. */
  int32_t at = -1;
  if (clip_count() < 0)
    library_failure();
  else
    at = clip_store_find_index(&g_store, id);
  if (at >= 0)
    memcpy(out, g_store.entries[at].hash, sizeof g_store.entries[at].hash);
  close_store(&s);
  return at >= 0;
}

/* Whether the store still holds the clip recorded as id with that
 * fingerprint: a deleted clip is gone, and after a wipe its id may name a
 * later clip. */
static bool store_holds(const char *dir, int32_t id, const char *fingerprint) {
  char now[17];
  return id > 0 && stored_fingerprint(dir, id, now) &&
         strcmp(now, fingerprint) == 0;
}

/* ---- Conversion steps ---- */

/* The current request is over: its property is free once its answer was
 * read, or stays taken (draining an INCR owner's chunks, or waiting for a
 * late answer) when it was given up. */
static void finish(Conversion *c, bool answered) {
  Slot *s = c->current;
  if (s && answered)
    free_slot(s);
  else if (s && c->data.incr)
    s->draining = true;
  c->current = NULL;
  c->step = STEP_IDLE;
  c->data.incr = false;
}

/* Asks the owner to convert the selection to target into a property no
 * earlier request may still answer into. */
static void request(Watcher *w, Conversion *c, Step step, xcb_atom_t target,
                    size_t limit) {
  Slot *s = take_slot(w, c);
  if (!s) {
    fail("cannot create X atoms");
    finish(c, true);
    return;
  }
  c->step = step;
  c->current = s;
  *s = (Slot){s->property, target, c->time, true, false, x11_now_ms()};
  reset_transfer(&c->data, limit);
  xcb_delete_property(w->conn, w->window, s->property);
  xcb_convert_selection(w->conn, w->window, c->selection, target, s->property,
                        c->time);
  xcb_flush(w->conn);
  c->deadline_ms = x11_now_ms() + OWNER_TIMEOUT_MS;
}

/* Drops a pending conversion; its property stays taken until the owner
 * answers. */
static void abandon(Conversion *c) {
  if (c->step != STEP_IDLE)
    finish(c, false);
}

static bool offers(const xcb_atom_t *targets, size_t count, xcb_atom_t atom) {
  for (size_t i = 0; i < count; ++i)
    if (targets[i] == atom)
      return true;
  return false;
}

/* The text targets in the order of preference, else a PNG image. */
static void choose_candidates(const Watcher *w, Conversion *c,
                              const xcb_atom_t *targets, size_t count) {
  const KeepAtoms *k = &w->atoms.keep;
  const xcb_atom_t texts[] = {k->utf8_string, k->text_plain_utf8, k->text_plain,
                              k->string, k->text};
  c->candidate_count = 0;
  c->next_candidate = 0;
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i)
    if (offers(targets, count, texts[i]))
      c->candidates[c->candidate_count++] = texts[i];
  if (c->candidate_count == 0 && offers(targets, count, k->image_png))
    c->candidates[c->candidate_count++] = k->image_png;
}

static void request_next_candidate(Watcher *w, Conversion *c) {
  if (c->next_candidate >= c->candidate_count) {
    finish(c, true);
    return;
  }
  const xcb_atom_t target = c->candidates[c->next_candidate++];
  const size_t limit = target == w->atoms.keep.image_png
                           ? (size_t)CLIP_MAX_IMAGE_BYTES + 1
                           : (size_t)CLIP_MAX_TEXT_BYTES + 1;
  request(w, c, STEP_DATA, target, limit);
}

/* The owner's TARGETS arrived: skip a secret, else pick the content. */
static void on_targets(Watcher *w, Conversion *c) {
  const xcb_atom_t *targets = (const xcb_atom_t *)c->data.bytes;
  const size_t count = c->data.len / sizeof(xcb_atom_t);
  choose_candidates(w, c, targets, count);
  free_slot(c->current);
  if (offers(targets, count, w->atoms.password_hint))
    request(w, c, STEP_HINT, w->atoms.password_hint, SMALL_LIMIT);
  else
    request_next_candidate(w, c);
}

/* A hint that says nothing (no bytes, or only the NUL or line break some
 * owners end it with) is taken for a secret, as one that cannot be read:
 * recording what a password manager meant to keep out is the worse
 * mistake. */
static bool hint_is_secret(const Transfer *t) {
  size_t n = t->len;
  while (n > 0 && (t->bytes[n - 1] == '\0' || t->bytes[n - 1] == '\n'))
    --n;
  return n == 0 || (n == 6 && memcmp(t->bytes, "secret", 6) == 0);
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

/* Makes the transfer's text UTF-8 (STRING is Latin-1); false when it is
 * not text this target should carry, so the next one is tried. */
static bool text_is_usable(Watcher *w, Transfer *t) {
  if (t->type == XCB_ATOM_STRING)
    return latin1_to_utf8(t) || (fail("out of memory"), false);
  /* Compound text is ASCII until its first escape sequence. */
  if (t->type == w->atoms.compound_text && memchr(t->bytes, 0x1b, t->len))
    return false;
  return is_utf8(t->bytes, t->len, t->dropped);
}

/* Whether the text extends the previous PRIMARY text soon enough after
 * it: it starts or ends with it and is longer. */
static bool grows_previous(const Conversion *c, const Transfer *t) {
  const size_t n = c->grown_len;
  if (!c->grown || t->len <= n || x11_now_ms() - c->grown_ms > GROWTH_MS)
    return false;
  return memcmp(t->bytes, c->grown, n) == 0 ||
         memcmp(t->bytes + t->len - n, c->grown, n) == 0;
}

/* The clip of the grown selection replaces the one of its previous step,
 * when that is still the unpinned clip right below it. */
static int drop_previous_step(int32_t id, int32_t previous) {
  char *json = clip_list(0, 2);
  if (!json)
    return library_failure();
  yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
  yyjson_val *top = yyjson_arr_get(yyjson_doc_get_root(doc), 0);
  yyjson_val *below = yyjson_arr_get(yyjson_doc_get_root(doc), 1);
  const bool replace =
      top && below && yyjson_get_sint(yyjson_obj_get(top, "id")) == id &&
      yyjson_get_sint(yyjson_obj_get(below, "id")) == previous &&
      !yyjson_get_bool(yyjson_obj_get(below, "pinned"));
  yyjson_doc_free(doc);
  clip_free_string(json);
  return !replace || clip_delete(previous) ? EXIT_OK : library_failure();
}

static void replace_previous_step(Watcher *w, int32_t id, int32_t previous) {
  StoreSession s;
  if (open_store(w->dir, &s) != EXIT_OK)
    return;
  drop_previous_step(id, previous);
  close_store(&s);
}

/* Keeps the recorded PRIMARY text for the next copy to extend. */
static void remember_step(Conversion *c, const Transfer *t, int32_t id) {
  free(c->grown);
  c->grown = NULL;
  c->grown_id = id;
  if (id == 0 || !(c->grown = malloc(t->len ? t->len : 1)))
    return;
  memcpy(c->grown, t->bytes, t->len);
  c->grown_len = t->len;
  c->grown_ms = x11_now_ms();
}

/* Stores the content as `clipstore store` would. A text over the cap keeps
 * one byte past it, so the capture cuts and warns. A PRIMARY text that
 * grows the previous one takes its clip's place. */
static void record(Watcher *w, Conversion *c, Transfer *t, bool image) {
  /* Some owners end a text with the NUL of a C string. */
  while (!image && !t->dropped && t->len > 0 && t->bytes[t->len - 1] == 0)
    --t->len;
  const bool primary = c->selection == w->atoms.primary && !image;
  const bool grows = primary && grows_previous(c, t);
  capture_watched_copy(w->dir, t->bytes, t->len, NULL, &c->recorded_id);
  if (c->recorded_id &&
      !stored_fingerprint(w->dir, c->recorded_id, c->recorded_fingerprint))
    c->recorded_id = 0;
  if (grows && c->recorded_id && c->recorded_id != c->grown_id)
    replace_previous_step(w, c->recorded_id, c->grown_id);
  if (primary)
    remember_step(c, t, c->recorded_id);
}

static void release_transfer(Transfer *t) {
  /* A long-lived watcher keeps no copy-sized buffer between copies. */
  free(t->bytes);
  t->bytes = NULL;
  t->capacity = 0;
}

/* The content arrived: an image only when it is a PNG, a text only when it
 * reads as text in its encoding, else the next offered text target. */
static void on_content(Watcher *w, Conversion *c) {
  Transfer *t = &c->data;
  const bool image = c->current->target == w->atoms.keep.image_png;
  if (image) {
    finish(c, true);
    if (t->dropped)
      fail("an image of more than %d MiB on %s was not kept",
           CLIP_MAX_IMAGE_BYTES >> 20, c->name);
    else if (!is_png(t->bytes, t->len))
      fail("the image/png offered on %s is not a PNG; copy skipped", c->name);
    else
      record(w, c, t, true);
  } else if (text_is_usable(w, t)) {
    finish(c, true);
    record(w, c, t, false);
  } else {
    free_slot(c->current);
    request_next_candidate(w, c);
    if (c->step != STEP_IDLE)
      return;
  }
  release_transfer(t);
}

static void complete_step(Watcher *w, Conversion *c) {
  switch (c->step) {
  case STEP_TARGETS:
    on_targets(w, c);
    break;
  case STEP_HINT:
    free_slot(c->current);
    if (hint_is_secret(&c->data))
      finish(c, true);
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
  free_slot(c->current);
  switch (c->step) {
  case STEP_TARGETS: {
    /* An owner without TARGETS may still hand out text. */
    const xcb_atom_t guesses[] = {w->atoms.keep.utf8_string, XCB_ATOM_STRING};
    choose_candidates(w, c, guesses, 2);
    request_next_candidate(w, c);
    break;
  }
  case STEP_HINT:
    /* A hint offered but refused may hide a secret: the copy is skipped. */
    finish(c, true);
    break;
  case STEP_DATA:
    request_next_candidate(w, c);
    break;
  case STEP_IDLE:
    break;
  }
}

/* ---- Keeping the clipboard ---- */

/* The owner of CLIPBOARD went away: serve the clip that recorded its copy,
 * read back from the store (so a text cut at 1 MiB is served as kept).
 * Nothing when its copy was not recorded, nor while recording is paused
 * (a pause keeps nothing, even a copy recorded before it), nor once that
 * clip was deleted or wiped. */
static void keep_clipboard(Watcher *w, Conversion *c, xcb_timestamp_t time) {
  const int32_t id = c->recorded_id;
  c->recorded_id = 0;
  if (id == 0 || c->selection != w->atoms.clipboard || !keeps_clipboard(w) ||
      recording_paused(w->dir, NULL) ||
      !store_holds(w->dir, id, c->recorded_fingerprint))
    return;
  ClipContent clip;
  if (fetch_clip(w->dir, id, &clip) != EXIT_OK)
    return;
  /* Checked again: the store may have changed between the two looks. */
  if (strcmp(clip.hash, c->recorded_fingerprint) != 0) {
    free_clip_content(&clip);
    return;
  }
  keeper_take(&w->keeper, &clip, id, time);
}

/* Answers the SAVE_TARGETS requests once the clipboard's conversion is
 * over: success when its copy was recorded. */
static void answer_saves(Watcher *w) {
  const Conversion *c = &w->conv[0];
  if (w->save_count == 0 || c->step != STEP_IDLE)
    return;
  for (int i = 0; i < w->save_count; ++i) {
    const xcb_selection_request_event_t *r = &w->saves[i].request;
    const xcb_atom_t saved = r->property ? r->property : r->target;
    x11_send_notify(w->conn, r, c->recorded_id ? saved : XCB_ATOM_NONE);
  }
  w->save_count = 0;
}

static void on_manager_request(Watcher *w,
                               const xcb_selection_request_event_t *ev) {
  if (!w->manager || ev->target != w->atoms.save_targets ||
      w->save_count == MAX_SAVES) {
    x11_send_notify(w->conn, ev, XCB_ATOM_NONE);
    return;
  }
  w->saves[w->save_count++].request = *ev;
  answer_saves(w);
}

/* ---- Ignored windows ---- */

/* A window's property value, at most TITLE_MAX_BYTES of it, NUL-terminated
 * in a heap buffer; NULL when it has none. */
static char *window_property(Watcher *w, xcb_window_t window,
                             xcb_atom_t property, size_t *len) {
  xcb_get_property_reply_t *r = xcb_get_property_reply(
      w->conn,
      xcb_get_property(w->conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY,
                       0, TITLE_MAX_BYTES / 4),
      NULL);
  char *value = NULL;
  if (r && r->format == 8 && xcb_get_property_value_length(r) > 0) {
    *len = (size_t)xcb_get_property_value_length(r);
    if ((value = malloc(*len + 1))) {
      memcpy(value, xcb_get_property_value(r), *len);
      value[*len] = '\0';
    }
  }
  free(r);
  return value;
}

/* The text with the characters a picker's row shows for it (visible_text.h,
 * pick_rows.c): a hidden or control character is a space, a byte that is
 * not UTF-8 is U+FFFD, and each run of white space is one space, none at
 * either end. So a zero-width space or a line break in a title hides no
 * word from the pattern. In a heap buffer, NUL-terminated; NULL when memory
 * runs out. */
static char *shown_text(const char *text, size_t len) {
  /* U+FFFD takes at most three bytes in place of one. */
  char *out = malloc(len * 3 + 1);
  if (!out)
    return NULL;
  size_t used = 0;
  bool pending_space = false;
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    i += next_visible(text + i, len - i, &shown, &shown_len);
    if (shown_len == 1 && strchr(" \t\n\r\v\f", shown[0])) {
      pending_space = used > 0;
      continue;
    }
    if (pending_space)
      out[used++] = ' ';
    pending_space = false;
    memcpy(out + used, shown, shown_len);
    used += shown_len;
  }
  out[used] = '\0';
  return out;
}

/* Whether the text, as shown, matches the ignored pattern. A pattern the
 * user chose may take long on a long title, and SIGINT and SIGTERM wait in
 * the signalfd until the event loop reads them: while regexec runs they are
 * let through with their default action, so a watcher stuck matching still
 * ends when it is told to. Nothing is being written then. */
static bool text_matches(Watcher *w, const char *text, size_t len) {
  char *shown = shown_text(text, len);
  if (!shown)
    return false;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &stop, NULL);
  const bool matches = regexec(&w->ignored_windows, shown, 0, NULL, 0) == 0;
  sigprocmask(SIG_BLOCK, &stop, NULL);
  free(shown);
  return matches;
}

/* Whether one of the NUL-separated strings of the property (WM_CLASS holds
 * the instance and the class) matches the ignored pattern. */
static bool property_matches(Watcher *w, xcb_window_t window,
                             xcb_atom_t property) {
  size_t len = 0;
  char *value = window_property(w, window, property, &len);
  bool matches = false;
  for (size_t at = 0; value && at < len && !matches;) {
    const size_t part = strlen(value + at);
    matches = text_matches(w, value + at, part);
    at += part + 1;
  }
  free(value);
  return matches;
}

static xcb_window_t active_window(Watcher *w) {
  const xcb_screen_t *screen =
      xcb_setup_roots_iterator(xcb_get_setup(w->conn)).data;
  xcb_get_property_reply_t *r = xcb_get_property_reply(
      w->conn,
      xcb_get_property(w->conn, 0, screen->root, w->atoms.net_active_window,
                       XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
      NULL);
  xcb_window_t window = XCB_WINDOW_NONE;
  if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
    window = *(const xcb_window_t *)xcb_get_property_value(r);
  free(r);
  return window;
}

/* Whether a copy made now comes from a window --ignore-window names, by
 * the class or title of the active window. */
static bool copy_is_ignored(Watcher *w) {
  if (!w->ignoring)
    return false;
  const xcb_window_t window = active_window(w);
  return window != XCB_WINDOW_NONE &&
         (property_matches(w, window, XCB_ATOM_WM_CLASS) ||
          property_matches(w, window, w->atoms.net_wm_name) ||
          property_matches(w, window, XCB_ATOM_WM_NAME));
}

/* ---- Events ---- */

static Conversion *conversion_of(Watcher *w, xcb_atom_t selection) {
  for (int i = 0; i < w->conv_count; ++i)
    if (w->conv[i].selection == selection)
      return &w->conv[i];
  return NULL;
}

static void start_conversion(Watcher *w, Conversion *c, xcb_timestamp_t time) {
  abandon(c);
  c->time = time;
  request(w, c, STEP_TARGETS, w->atoms.keep.targets, SMALL_LIMIT);
}

static void on_owner_change(Watcher *w,
                            const xcb_xfixes_selection_notify_event_t *ev) {
  Conversion *c = conversion_of(w, ev->selection);
  if (!c)
    return;
  if (ev->subtype != XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
    /* The owner's window or client is gone. */
    abandon(c);
    keep_clipboard(w, c, ev->timestamp);
    return;
  }
  if (ev->owner == w->window) {
    abandon(c); /* the keeper's own serving is no copy */
    return;
  }
  /* A newer owner supersedes whatever the previous one still owes. */
  c->recorded_id = 0;
  if (ev->selection == w->atoms.clipboard && w->keeper.owns)
    keeper_release(&w->keeper);
  if (ev->owner == XCB_WINDOW_NONE || copy_is_ignored(w))
    abandon(c);
  else
    start_conversion(w, c, ev->selection_timestamp);
}

/* A refusal names no property: the oldest pending request with its target
 * and time is the one refused. */
static void on_refusal(Watcher *w, Conversion *c,
                       const xcb_selection_notify_event_t *ev) {
  Slot *refused = NULL;
  for (int i = 0; i < c->slot_count; ++i) {
    Slot *s = &c->slots[i];
    if (s->busy && !s->draining && s->target == ev->target &&
        times_match(s->time, ev->time) &&
        (!refused || s->since_ms < refused->since_ms))
      refused = s;
  }
  if (!refused)
    return;
  if (refused == c->current && !c->data.incr)
    on_refused(w, c);
  else
    free_slot(refused);
}

/* An answer to a request given up on: its value is dropped, and the
 * property stays taken while its owner sends INCR chunks into it. */
static void on_late_answer(Watcher *w, Slot *s) {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint32_t size = 0;
  if (!peek_and_delete(w, s->property, &type, &size))
    return;
  if (type == w->atoms.keep.incr) {
    s->draining = true;
    s->since_ms = x11_now_ms();
  } else {
    free_slot(s);
  }
}

static void on_selection_notify(Watcher *w,
                                const xcb_selection_notify_event_t *ev) {
  Conversion *c = conversion_of(w, ev->selection);
  if (!c)
    return;
  if (ev->property == XCB_ATOM_NONE) {
    on_refusal(w, c, ev);
    return;
  }
  Slot *s = slot_of_property(c, ev->property);
  if (!s) {
    /* The answer to a forgotten request: dropped. */
    if (ev->requestor == w->window)
      xcb_delete_property(w->conn, w->window, ev->property);
    return;
  }
  if (!s->busy || s->draining)
    return;
  const bool answers_current = s == c->current && !c->data.incr &&
                               ev->target == s->target &&
                               times_match(s->time, ev->time);
  if (!answers_current) {
    on_late_answer(w, s);
    return;
  }
  size_t size = 0;
  const Fetched f = fetch_property(w, s->property, &c->data, &size);
  if (f == FETCHED_NO_MEMORY || f == FETCHED_NO_REPLY) {
    finish(c, true);
  } else if (f == FETCHED_INCR) {
    c->data.incr = true; /* the delete above asked for the first chunk */
    c->deadline_ms = x11_now_ms() + OWNER_TIMEOUT_MS;
  } else {
    complete_step(w, c);
  }
}

/* A chunk of a given-up INCR transfer: deleted, so its owner goes on; the
 * empty one ends it and frees the property. */
static void drain_chunk(Watcher *w, Slot *s) {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint32_t size = 0;
  if (!peek_and_delete(w, s->property, &type, &size))
    return;
  if (size == 0)
    free_slot(s);
  else
    s->since_ms = x11_now_ms();
}

/* One INCR chunk of the current transfer; an empty one ends it. */
static void on_chunk(Watcher *w, Conversion *c) {
  size_t size = 0;
  const Fetched f = fetch_property(w, c->current->property, &c->data, &size);
  if (f == FETCHED_NO_MEMORY || f == FETCHED_NO_REPLY) {
    finish(c, true);
  } else if (size == 0) {
    c->data.incr = false;
    complete_step(w, c);
  } else {
    c->deadline_ms = x11_now_ms() + OWNER_TIMEOUT_MS;
  }
}

static void on_property_notify(Watcher *w,
                               const xcb_property_notify_event_t *ev) {
  if (ev->window != w->window) {
    keeper_on_property(&w->keeper, ev);
    return;
  }
  if (ev->state != XCB_PROPERTY_NEW_VALUE || ev->atom == XCB_ATOM_WM_NAME)
    return;
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    Slot *s = slot_of_property(c, ev->atom);
    if (!s)
      continue;
    if (s == c->current && c->data.incr)
      on_chunk(w, c);
    else if (s->draining)
      drain_chunk(w, s);
    else if (!s->busy)
      /* Written after its request was over. */
      xcb_delete_property(w->conn, w->window, ev->atom);
    return;
  }
  /* A chunk for a forgotten request: deleting it lets its owner finish. */
  xcb_delete_property(w->conn, w->window, ev->atom);
}

static void on_selection_request(Watcher *w,
                                 const xcb_selection_request_event_t *ev) {
  /* The watcher never asks for a selection it owns: a request naming its
   * window was made by another client, to have the answer written among the
   * properties of the watcher's own conversions. It gets no answer, which
   * would be taken for a refusal of one of them. */
  if (ev->requestor == w->window)
    return;
  if (ev->selection == w->atoms.clipboard_manager) {
    on_manager_request(w, ev);
    return;
  }
  /* Checked at each request, not at each INCR chunk: a clip deleted or
   * wiped is served no more, and its selection is given up. */
  if (ev->selection == w->keeper.selection && w->keeper.owns &&
      !store_holds(w->dir, w->keeper.clip_id, w->keeper.fingerprint))
    keeper_disown(&w->keeper);
  keeper_on_request(&w->keeper, ev);
}

static void on_selection_clear(Watcher *w,
                               const xcb_selection_clear_event_t *ev) {
  if (ev->selection == w->atoms.clipboard)
    keeper_release(&w->keeper);
  else if (ev->selection == w->atoms.clipboard_manager)
    w->manager = false;
}

static void dispatch(Watcher *w, const xcb_generic_event_t *ev) {
  const uint8_t type = ev->response_type & 0x7f;
  if (type == w->xfixes_event + XCB_XFIXES_SELECTION_NOTIFY)
    on_owner_change(w, (const xcb_xfixes_selection_notify_event_t *)ev);
  else if (type == XCB_SELECTION_NOTIFY)
    on_selection_notify(w, (const xcb_selection_notify_event_t *)ev);
  else if (type == XCB_PROPERTY_NOTIFY)
    on_property_notify(w, (const xcb_property_notify_event_t *)ev);
  else if (type == XCB_SELECTION_REQUEST)
    on_selection_request(w, (const xcb_selection_request_event_t *)ev);
  else if (type == XCB_SELECTION_CLEAR)
    on_selection_clear(w, (const xcb_selection_clear_event_t *)ev);
}

static int earlier_timeout(int a, int b) {
  return a < 0 ? b : b < 0 ? a : a < b ? a : b;
}

/* Gives up on owners past their deadline; returns the poll timeout until
 * the next deadline (-1: none). */
static int expire_deadlines(Watcher *w) {
  const int64_t now = x11_now_ms();
  int64_t next = -1;
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    if (c->step == STEP_IDLE)
      continue;
    if (c->deadline_ms <= now) {
      fail("the owner of %s did not answer within %d seconds; copy skipped",
           c->name, OWNER_TIMEOUT_MS / 1000);
      abandon(c);
      continue;
    }
    if (next < 0 || c->deadline_ms - now < next)
      next = c->deadline_ms - now;
  }
  return earlier_timeout((int)next, keeper_expire(&w->keeper, now));
}

/* Whatever owns the selections when the watcher starts is recorded too. */
static void convert_current_owners(Watcher *w) {
  for (int i = 0; i < w->conv_count; ++i) {
    Conversion *c = &w->conv[i];
    xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
        w->conn, xcb_get_selection_owner(w->conn, c->selection), NULL);
    if (r && r->owner != XCB_WINDOW_NONE && !copy_is_ignored(w))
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
  answer_saves(w);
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
  for (int i = 0; i < w->conv_count; ++i) {
    free(w->conv[i].data.bytes);
    free(w->conv[i].grown);
  }
  keeper_free(&w->keeper);
  if (w->ignoring)
    regfree(&w->ignored_windows);
  if (w->conn)
    xcb_disconnect(w->conn);
}

int watch_x11(const char *dir, const X11Settings *settings) {
  /* libxcb writes to the server's socket without MSG_NOSIGNAL: a server
   * that dies between the watcher's last read and its next write would kill
   * it with SIGPIPE, where it should report the lost connection and exit 1
   * for a service manager to restart. The programs it starts get SIGPIPE
   * back at its default. */
  signal(SIGPIPE, SIG_IGN);
  const int signal_fd = open_stop_signals(0);
  if (signal_fd < 0)
    return EXIT_FAIL;
  Watcher w = {0};
  w.dir = dir;
  w.settings = *settings;
  int status = EXIT_OK;
  if (settings->ignore_window) {
    status =
        compile_window_pattern(settings->ignore_window, &w.ignored_windows);
    w.ignoring = status == EXIT_OK;
  }
  if (status == EXIT_OK)
    status = connect_watcher(&w);
  if (status == EXIT_OK) {
    convert_current_owners(&w);
    status = event_loop(&w, signal_fd);
  }
  release_watcher(&w);
  close(signal_fd);
  return status;
}
