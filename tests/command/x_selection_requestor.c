/* SPDX-License-Identifier: MIT
 *
 * A requestor that stops reading, for the watcher's tests:
 *   x_selection_requestor TARGET [SELECTION]
 * asks the owner of SELECTION (CLIPBOARD) for TARGET and, when the answer
 * comes through INCR, prints "incr" and never deletes the property again,
 * so the owner never gets the next chunk; a refusal prints "refused", any
 * other answer "got N bytes". Then it waits until killed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xcb/xcb.h>

static xcb_atom_t intern(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return atom;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) {
    fputs("usage: x_selection_requestor TARGET [SELECTION]\n", stderr);
    return 2;
  }
  xcb_connection_t *conn = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(conn)) {
    fputs("x_selection_requestor: cannot connect to the X server\n", stderr);
    return 1;
  }
  const xcb_screen_t *screen =
      xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const xcb_window_t window = xcb_generate_id(conn);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1,
                    1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t property = intern(conn, "STALLED_REQUESTOR");
  const xcb_atom_t incr = intern(conn, "INCR");
  xcb_convert_selection(conn, window,
                        intern(conn, argc == 3 ? argv[2] : "CLIPBOARD"),
                        intern(conn, argv[1]), property, XCB_CURRENT_TIME);
  xcb_flush(conn);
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
      if (n->property == XCB_ATOM_NONE)
        puts("refused");
      else if (r && r->type == incr)
        puts("incr");
      else
        printf("got %u bytes\n", r ? (unsigned)r->bytes_after : 0u);
      fflush(stdout);
      free(r);
    }
    free(ev);
  }
  xcb_disconnect(conn);
  return 0;
}
