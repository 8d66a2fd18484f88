/* SPDX-License-Identifier: MIT
 *
 * A selection owner for the watcher's tests, doing what xclip cannot:
 *   x_selection_owner [OPTIONS] [TEXT]   owns CLIPBOARD, offers TARGETS,
 *       UTF8_STRING (TEXT) and whatever the options add
 *   --offer TARGET FILE   offers TARGET with FILE's bytes (of type STRING
 *                         for STRING, else of type TARGET); repeatable
 *   --hint VALUE          offers x-kde-passwordManagerHint (VALUE)
 *   --no-targets          refuses TARGETS, as some old owners do
 *   --refuse TARGET       refuses TARGET though TARGETS lists it; repeatable
 *   --never-answer TARGET answers nothing for TARGET; repeatable
 *   --delay MS            answers each request MS milliseconds late
 *   --selection NAME      owns NAME (PRIMARY, ...) instead of CLIPBOARD
 *   --window CLASS TITLE  gives its window that WM_CLASS and _NET_WM_NAME
 *                         and makes it the active window (as a window
 *                         manager would) before it copies
 *   --silent              answers nothing
 * Prints "ready" once it owns the selection, then "asked TARGET" for each
 * request it receives (once answered), and runs until it loses the
 * selection or is killed. */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <xcb/xcb.h>

#define MAX_OFFERS 8
#define MAX_SPECIAL 4

typedef struct Offer {
  xcb_atom_t target, type;
  const char *name, *path;
  char *bytes;
  size_t len;
} Offer;

typedef struct Owner {
  xcb_connection_t *conn;
  xcb_window_t window;
  xcb_atom_t selection, targets, utf8, hint;
  const char *selection_name, *text, *hint_value, *class_name, *title;
  int silent, no_targets, delay_ms;
  Offer offers[MAX_OFFERS];
  int offer_count;
  /* Targets refused, and targets never answered, by name until the
   * connection is up, then as atoms. */
  const char *refused_names[MAX_SPECIAL], *unanswered_names[MAX_SPECIAL];
  xcb_atom_t refused[MAX_SPECIAL], unanswered[MAX_SPECIAL];
  int refused_count, unanswered_count;
} Owner;

static xcb_atom_t intern(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return atom;
}

static int read_file(const char *path, char **bytes, size_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f)
    return 0;
  char *buf = NULL;
  size_t n = 0, cap = 0, got;
  do {
    if (n == cap) {
      cap = cap ? cap * 2 : 65536;
      buf = realloc(buf, cap);
      if (!buf)
        break;
    }
    got = fread(buf + n, 1, cap - n, f);
    n += got;
  } while (got > 0);
  fclose(f);
  *bytes = buf;
  *len = n;
  return buf != NULL;
}

static void set_bytes(const Owner *o, const xcb_selection_request_event_t *r,
                      xcb_atom_t type, uint8_t format, uint32_t count,
                      const void *data) {
  xcb_change_property(o->conn, XCB_PROP_MODE_REPLACE, r->requestor, r->property,
                      type, format, count, data);
}

static void write_targets(const Owner *o,
                          const xcb_selection_request_event_t *r) {
  xcb_atom_t list[MAX_OFFERS + 3];
  uint32_t n = 0;
  list[n++] = o->targets;
  if (o->text)
    list[n++] = o->utf8;
  for (int i = 0; i < o->offer_count; ++i)
    list[n++] = o->offers[i].target;
  if (o->hint_value)
    list[n++] = o->hint;
  set_bytes(o, r, XCB_ATOM_ATOM, 32, n, list);
}

/* Writes the asked-for target into the requestor's property; returns 0
 * when the target is not offered. */
static int answer(const Owner *o, const xcb_selection_request_event_t *r) {
  if (r->target == o->targets && !o->no_targets) {
    write_targets(o, r);
    return 1;
  }
  for (int i = 0; i < o->offer_count; ++i) {
    const Offer *f = &o->offers[i];
    if (r->target == f->target) {
      set_bytes(o, r, f->type, 8, (uint32_t)f->len, f->bytes);
      return 1;
    }
  }
  if (r->target == o->utf8 && o->text) {
    set_bytes(o, r, o->utf8, 8, (uint32_t)strlen(o->text), o->text);
  } else if (r->target == o->hint && o->hint_value) {
    set_bytes(o, r, o->utf8, 8, (uint32_t)strlen(o->hint_value), o->hint_value);
  } else {
    return 0;
  }
  return 1;
}

static void log_request(const Owner *o, xcb_atom_t target) {
  xcb_get_atom_name_reply_t *r = xcb_get_atom_name_reply(
      o->conn, xcb_get_atom_name(o->conn, target), NULL);
  if (r)
    printf("asked %.*s\n", xcb_get_atom_name_name_length(r),
           xcb_get_atom_name_name(r));
  fflush(stdout);
  free(r);
}

static int is_one_of(const xcb_atom_t *atoms, int count, xcb_atom_t atom) {
  for (int i = 0; i < count; ++i)
    if (atoms[i] == atom)
      return 1;
  return 0;
}

static void on_request(const Owner *o, const xcb_selection_request_event_t *r) {
  if (o->silent || is_one_of(o->unanswered, o->unanswered_count, r->target)) {
    log_request(o, r->target);
    return;
  }
  if (o->delay_ms > 0)
    usleep((useconds_t)o->delay_ms * 1000);
  xcb_selection_notify_event_t n = {0};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r->time;
  n.requestor = r->requestor;
  n.selection = r->selection;
  n.target = r->target;
  const int refused = is_one_of(o->refused, o->refused_count, r->target);
  n.property = !refused && answer(o, r) ? r->property : XCB_ATOM_NONE;
  xcb_send_event(o->conn, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT,
                 (const char *)&n);
  xcb_flush(o->conn);
  /* Logged once answered, so the answer is ahead of whatever the test
   * does next. */
  log_request(o, r->target);
}

static int parse(int argc, char **argv, Owner *o) {
  o->selection_name = "CLIPBOARD";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--silent") == 0)
      o->silent = 1;
    else if (strcmp(argv[i], "--no-targets") == 0)
      o->no_targets = 1;
    else if (strcmp(argv[i], "--refuse") == 0 && i + 1 < argc &&
             o->refused_count < MAX_SPECIAL)
      o->refused_names[o->refused_count++] = argv[++i];
    else if (strcmp(argv[i], "--never-answer") == 0 && i + 1 < argc &&
             o->unanswered_count < MAX_SPECIAL)
      o->unanswered_names[o->unanswered_count++] = argv[++i];
    else if (strcmp(argv[i], "--hint") == 0 && i + 1 < argc)
      o->hint_value = argv[++i];
    else if (strcmp(argv[i], "--delay") == 0 && i + 1 < argc)
      o->delay_ms = atoi(argv[++i]);
    else if (strcmp(argv[i], "--selection") == 0 && i + 1 < argc)
      o->selection_name = argv[++i];
    else if (strcmp(argv[i], "--window") == 0 && i + 2 < argc) {
      o->class_name = argv[++i];
      o->title = argv[++i];
    } else if (strcmp(argv[i], "--offer") == 0 && i + 2 < argc &&
               o->offer_count < MAX_OFFERS) {
      Offer *f = &o->offers[o->offer_count++];
      f->name = argv[++i];
      f->path = argv[++i];
    } else
      o->text = argv[i];
  }
  return o->silent || o->text || o->offer_count > 0;
}

static int prepare_offers(Owner *o) {
  for (int i = 0; i < o->refused_count; ++i)
    o->refused[i] = intern(o->conn, o->refused_names[i]);
  for (int i = 0; i < o->unanswered_count; ++i)
    o->unanswered[i] = intern(o->conn, o->unanswered_names[i]);
  for (int i = 0; i < o->offer_count; ++i) {
    Offer *f = &o->offers[i];
    f->target = intern(o->conn, f->name);
    f->type = strcmp(f->name, "STRING") == 0 ? XCB_ATOM_STRING : f->target;
    if (!read_file(f->path, &f->bytes, &f->len)) {
      fprintf(stderr, "x_selection_owner: cannot read %s\n", f->path);
      return 0;
    }
  }
  return 1;
}

/* Names the window and makes it the active one on the root window. */
static void become_active_window(const Owner *o, xcb_window_t root) {
  char wm_class[512];
  const int n = snprintf(wm_class, sizeof wm_class, "%s%c%s", o->class_name,
                         '\0', o->class_name);
  xcb_change_property(o->conn, XCB_PROP_MODE_REPLACE, o->window,
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, (uint32_t)n + 1,
                      wm_class);
  xcb_change_property(o->conn, XCB_PROP_MODE_REPLACE, o->window,
                      intern(o->conn, "_NET_WM_NAME"), o->utf8, 8,
                      (uint32_t)strlen(o->title), o->title);
  xcb_change_property(o->conn, XCB_PROP_MODE_REPLACE, root,
                      intern(o->conn, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                      32, 1, &o->window);
}

int main(int argc, char **argv) {
  Owner o = {0};
  if (!parse(argc, argv, &o)) {
    fputs("usage: x_selection_owner [--selection NAME] [--delay MS] "
          "[--window CLASS TITLE] [--hint VALUE | --no-targets] "
          "[--offer TARGET FILE]... [--refuse TARGET]... "
          "[--never-answer TARGET]... [TEXT] | --silent\n",
          stderr);
    return 2;
  }
  o.conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(o.conn)) {
    fputs("x_selection_owner: cannot connect to the X server\n", stderr);
    return 1;
  }
  const xcb_screen_t *screen =
      xcb_setup_roots_iterator(xcb_get_setup(o.conn)).data;
  o.window = xcb_generate_id(o.conn);
  xcb_create_window(o.conn, XCB_COPY_FROM_PARENT, o.window, screen->root, 0, 0,
                    1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    0, NULL);
  o.selection = intern(o.conn, o.selection_name);
  o.targets = intern(o.conn, "TARGETS");
  o.utf8 = intern(o.conn, "UTF8_STRING");
  o.hint = intern(o.conn, "x-kde-passwordManagerHint");
  if (!prepare_offers(&o))
    return 1;
  if (o.class_name)
    become_active_window(&o, screen->root);
  xcb_set_selection_owner(o.conn, o.window, o.selection, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
      o.conn, xcb_get_selection_owner(o.conn, o.selection), NULL);
  const int owns = owner && owner->owner == o.window;
  free(owner);
  if (!owns) {
    fprintf(stderr, "x_selection_owner: cannot own %s\n", o.selection_name);
    return 1;
  }
  puts("ready");
  fflush(stdout);
  xcb_generic_event_t *ev;
  while ((ev = xcb_wait_for_event(o.conn))) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST)
      on_request(&o, (const xcb_selection_request_event_t *)ev);
    free(ev);
    if (type == XCB_SELECTION_CLEAR)
      break;
  }
  xcb_disconnect(o.conn);
  for (int i = 0; i < o.offer_count; ++i)
    free(o.offers[i].bytes);
  return 0;
}
