/* SPDX-License-Identifier: MIT
 *
 * The X11 watcher as the clipboard manager: it owns CLIPBOARD_MANAGER
 * unless another program does, and an application that supports it asks
 * it to SAVE_TARGETS as it exits. The watcher records the clipboard as
 * for any copy (its conversion is under way by then) and answers once
 * that conversion is over: success when the copy was recorded. */
#include <stdlib.h>

#include "messages.h"
#include "x11_watcher.h"

/* Becomes the clipboard manager unless another program is: applications
 * that support it then hand their clipboard over as they exit. */
void claim_clipboard_manager(Watcher *w) {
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

/* Answers the SAVE_TARGETS requests once the clipboard's conversion is
 * over: success when its copy was recorded. */
void answer_saves(Watcher *w) {
  const Conversion *c = &w->conv[0];
  if (w->save_count == 0 || c->step != STEP_IDLE)
    return;
  for (int i = 0; i < w->save_count; ++i) {
    const xcb_selection_request_event_t *r = &w->saves[i].request;
    const xcb_atom_t saved = r->property ? r->property : r->target;
    x11_send_notify(w->conn, r, c->recorded.id ? saved : XCB_ATOM_NONE);
  }
  w->save_count = 0;
}

void on_manager_request(Watcher *w, const xcb_selection_request_event_t *ev) {
  if (!w->manager || ev->target != w->atoms.save_targets ||
      w->save_count == MAX_SAVES) {
    x11_send_notify(w->conn, ev, XCB_ATOM_NONE);
    return;
  }
  w->saves[w->save_count++].request = *ev;
  answer_saves(w);
}
