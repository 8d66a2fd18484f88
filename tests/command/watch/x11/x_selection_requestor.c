/* SPDX-License-Identifier: MIT
 *
 * A requestor for the watcher's tests, doing what xclip cannot:
 *   x_selection_requestor [OPTIONS] TARGET [SELECTION]
 * asks the owner of SELECTION (CLIPBOARD) for TARGET and, when the answer
 * comes through INCR, prints "incr" and never deletes the property again,
 * so the owner never gets the next chunk; a refusal prints "refused", any
 * other answer "got N bytes". Then it waits until killed.
 *   --requestor owner    names the owner's own window as the requestor, as
 *                        a hostile client may: prints "sent" once the
 *                        server has passed the request on, and exits
 *   --requestor missing  names a window that does not exist, in a
 *                        SelectionRequest event sent to the owner itself
 *                        (the server refuses such a ConvertSelection); the
 *                        same
 *   --no-property        names no property, as obsolete requestors do (the
 *                        owner answers into the property named TARGET)
 *   --vanish             exits as soon as an INCR transfer starts
 * For TARGET MULTIPLE it first lists UTF8_STRING and TARGETS, each with a
 * property of its own, in the property it names.
 *   x_selection_requestor --owner [SELECTION]
 * prints "owner none", or "owner" and the owner's window, and exits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>

typedef struct Request {
  const char *requestor; /* NULL, "owner" or "missing" */
  int no_property, vanish, print_owner;
  const char *target, *selection;
} Request;

static xcb_atom_t intern(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return atom;
}

static int parse(int argc, char **argv, Request *q) {
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--requestor") == 0 && i + 1 < argc &&
        (strcmp(argv[i + 1], "owner") == 0 ||
         strcmp(argv[i + 1], "missing") == 0))
      q->requestor = argv[++i];
    else if (strcmp(argv[i], "--no-property") == 0)
      q->no_property = 1;
    else if (strcmp(argv[i], "--vanish") == 0)
      q->vanish = 1;
    else if (strcmp(argv[i], "--owner") == 0)
      q->print_owner = 1;
    else
      return 0;
  }
  if (q->print_owner) {
    q->selection = i < argc ? argv[i++] : "CLIPBOARD";
    return i == argc;
  }
  if (i == argc)
    return 0;
  q->target = argv[i++];
  q->selection = i < argc ? argv[i++] : "CLIPBOARD";
  return i == argc;
}

static xcb_window_t owner_of(xcb_connection_t *conn, xcb_atom_t selection) {
  xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
      conn, xcb_get_selection_owner(conn, selection), NULL);
  const xcb_window_t owner = r ? r->owner : XCB_WINDOW_NONE;
  free(r);
  return owner;
}

/* MULTIPLE's list of (target, property) pairs, in the property asked for. */
static void write_multiple_pairs(xcb_connection_t *conn, xcb_window_t window,
                                 xcb_atom_t property) {
  const xcb_atom_t pairs[] = {
      intern(conn, "UTF8_STRING"), intern(conn, "MULTIPLE_TEXT"),
      intern(conn, "TARGETS"), intern(conn, "MULTIPLE_TARGETS")};
  xcb_change_property(conn, XCB_PROP_MODE_REPLACE, window, property,
                      intern(conn, "ATOM_PAIR"), 32, 4, pairs);
}

/* A SelectionRequest made up and sent to the owner, as any client may. */
static void send_forged_request(xcb_connection_t *conn, xcb_window_t owner,
                                xcb_window_t requestor, xcb_atom_t selection,
                                xcb_atom_t target, xcb_atom_t property) {
  xcb_selection_request_event_t r = {0};
  r.response_type = XCB_SELECTION_REQUEST;
  r.time = XCB_CURRENT_TIME;
  r.owner = owner;
  r.requestor = requestor;
  r.selection = selection;
  r.target = target;
  r.property = property;
  xcb_send_event(conn, 0, owner, XCB_EVENT_MASK_NO_EVENT, (const char *)&r);
}

/* Waits for the answer and reports it; returns once it is reported when
 * the requestor vanishes, else never. */
static void read_answers(xcb_connection_t *conn, xcb_window_t window,
                         int vanish) {
  const xcb_atom_t incr = intern(conn, "INCR");
  xcb_generic_event_t *ev;
  while ((ev = xcb_wait_for_event(conn))) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_NOTIFY) {
      const xcb_selection_notify_event_t *n =
          (const xcb_selection_notify_event_t *)ev;
      xcb_get_property_reply_t *r = xcb_get_property_reply(
          conn,
          xcb_get_property(conn, 0, window, n->property,
                           XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
          NULL);
      const int is_incr = n->property != XCB_ATOM_NONE && r && r->type == incr;
      if (n->property == XCB_ATOM_NONE)
        puts("refused");
      else if (is_incr)
        puts("incr");
      else
        printf("got %u bytes\n", r ? (unsigned)r->bytes_after : 0u);
      fflush(stdout);
      free(r);
      if (is_incr && vanish) {
        free(ev);
        return;
      }
    }
    free(ev);
  }
}

int main(int argc, char **argv) {
  Request q = {0};
  if (!parse(argc, argv, &q)) {
    fputs("usage: x_selection_requestor [--requestor owner|missing] "
          "[--no-property] [--vanish] TARGET [SELECTION]\n"
          "       x_selection_requestor --owner [SELECTION]\n",
          stderr);
    return 2;
  }
  xcb_connection_t *conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(conn)) {
    fputs("x_selection_requestor: cannot connect to the X server\n", stderr);
    return 1;
  }
  const xcb_atom_t selection = intern(conn, q.selection);
  if (q.print_owner) {
    const xcb_window_t owner = owner_of(conn, selection);
    if (owner == XCB_WINDOW_NONE)
      puts("owner none");
    else
      printf("owner 0x%x\n", (unsigned)owner);
    xcb_disconnect(conn);
    return 0;
  }
  const xcb_screen_t *screen =
      xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t window = xcb_generate_id(conn);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1,
                    1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t target = intern(conn, q.target);
  const xcb_atom_t property =
      q.no_property ? XCB_ATOM_NONE : intern(conn, "STALLED_REQUESTOR");
  if (strcmp(q.target, "MULTIPLE") == 0 && property != XCB_ATOM_NONE)
    write_multiple_pairs(conn, window, property);
  const xcb_window_t owner = owner_of(conn, selection);
  if (!q.requestor)
    xcb_convert_selection(conn, window, selection, target, property,
                          XCB_CURRENT_TIME);
  else if (strcmp(q.requestor, "owner") == 0)
    xcb_convert_selection(conn, owner, selection, target, property,
                          XCB_CURRENT_TIME);
  else
    send_forged_request(conn, owner, xcb_generate_id(conn) /* never made */,
                        selection, target, property);
  if (q.requestor) {
    /* A round trip: the server has handled the request before it. */
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), NULL));
    puts("sent");
    fflush(stdout);
  } else {
    xcb_flush(conn);
    read_answers(conn, window, q.vanish);
  }
  xcb_disconnect(conn);
  return 0;
}
