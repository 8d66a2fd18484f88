/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on X11. The XFixes extension reports every new owner of
 * CLIPBOARD (and of PRIMARY with --primary); for each one the watcher asks
 * for TARGETS, checks the password-manager hint, converts the best content
 * into a property of its own window (INCR transfers included) and hands the
 * bytes to the same capture as `clipstore store` (x11_convert.c). When
 * CLIPBOARD's owner goes away, the clip that recorded its copy is served in
 * its place (x11_keep.c), and as clipboard manager the watcher answers
 * SAVE_TARGETS (x11_manager.c). Copies from windows to ignore are not
 * converted (x11_ignore.c). This file connects, dispatches the events and
 * runs the loop.
 *
 * Everything runs from one poll loop on the X connection and a signalfd,
 * whose timeout is also the time until the next clip comes due (expiry.h).
 * libxcb is used rather than Xlib: requests and events never block, so an
 * owner that does not answer only costs a deadline, and a lost connection
 * is an error to report instead of Xlib's handler that exits the process. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipstore.h"
#include "expiry.h"
#include "klipper_start.h"
#include "messages.h"
#include "store_ops.h"
#include "watch_process.h"
#include "watched_capture.h"
#include "window_pattern.h"
#include "x11_watcher.h"

static const char kLostConnection[] = "lost the connection to the X server";

/* ---- Set-up ---- */

static bool intern_atoms(Watcher *w) {
  Atoms *a = &w->atoms;
  KeepAtoms *k = &a->keep;
  a->clipboard = x11_intern(w->conn, "CLIPBOARD");
  a->primary = XCB_ATOM_PRIMARY;
  a->compound_text = x11_intern(w->conn, "COMPOUND_TEXT");
  a->clipboard_manager = x11_intern(w->conn, "CLIPBOARD_MANAGER");
  a->save_targets = x11_intern(w->conn, "SAVE_TARGETS");
  a->net_active_window = x11_intern(w->conn, "_NET_ACTIVE_WINDOW");
  a->net_wm_name = x11_intern(w->conn, "_NET_WM_NAME");
  k->targets = x11_intern(w->conn, "TARGETS");
  k->timestamp = x11_intern(w->conn, "TIMESTAMP");
  k->incr = x11_intern(w->conn, "INCR");
  k->utf8_string = x11_intern(w->conn, "UTF8_STRING");
  k->text_plain_utf8 = x11_intern(w->conn, "text/plain;charset=utf-8");
  k->text_plain = x11_intern(w->conn, "text/plain");
  k->string = XCB_ATOM_STRING;
  k->text = x11_intern(w->conn, "TEXT");
  k->image_png = x11_intern(w->conn, "image/png");
  for (int i = 0; i < COPY_TYPE_COUNT; ++i)
    a->copy_types[i] = x11_intern(w->conn, copy_type_name(i));
  a->copy_types[COPY_STRING] = XCB_ATOM_STRING;
  for (int i = 0; i < COPY_TYPE_COUNT; ++i)
    if (!a->copy_types[i])
      return false;
  return a->clipboard && a->compound_text && a->clipboard_manager &&
         a->save_targets && a->net_active_window && a->net_wm_name &&
         k->targets && k->timestamp && k->incr && k->utf8_string &&
         k->text_plain_utf8 && k->text_plain && k->text && k->image_png;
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

/* ---- Keeping the clipboard ---- */

/* The owner of CLIPBOARD went away: serve the clip that recorded its copy,
 * read back from the store (so a text cut at 1 MiB is served as kept).
 * Nothing when its copy was not recorded, nor while recording is paused
 * (a pause keeps nothing, even a copy recorded before it), nor once that
 * clip was deleted or wiped. */
static void keep_clipboard(Watcher *w, Conversion *c, xcb_timestamp_t time) {
  const RecordedClip recorded = c->recorded;
  c->recorded = (RecordedClip){0};
  ClipContent clip;
  if (recorded.id == 0 || c->selection != w->atoms.clipboard ||
      !keeps_clipboard(w) || recording_paused(w->dir, NULL) ||
      !store_holds(w->dir, &recorded) ||
      !fetch_recorded(w->dir, &recorded, &clip))
    return;
  keeper_take(&w->keeper, &clip, recorded.id, time);
}

/* ---- Events ---- */

static Conversion *conversion_of(Watcher *w, xcb_atom_t selection) {
  for (int i = 0; i < w->conv_count; ++i)
    if (w->conv[i].selection == selection)
      return &w->conv[i];
  return NULL;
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
  c->recorded = (RecordedClip){0};
  const bool clipboard = ev->selection == w->atoms.clipboard;
  if (clipboard && w->keeper.owns)
    keeper_release(&w->keeper);
  if (clipboard)
    clipboard_changed(&w->memory.clipboard);
  /* No owner at all: a program emptied the clipboard. */
  if (clipboard && ev->owner == XCB_WINDOW_NONE)
    clipboard_emptied(w->dir, &w->memory);
  if (ev->owner == XCB_WINDOW_NONE || copy_is_ignored(w))
    abandon(c);
  else
    start_conversion(w, c, ev->selection_timestamp);
}

/* Whether the store still holds the clip the keeper serves. */
static bool kept_clip_stored(const Watcher *w) {
  RecordedClip kept = {.id = w->keeper.clip_id};
  memcpy(kept.fingerprint, w->keeper.fingerprint, sizeof kept.fingerprint);
  return store_holds(w->dir, &kept);
}

static void on_selection_notify(Watcher *w,
                                const xcb_selection_notify_event_t *ev) {
  Conversion *c = conversion_of(w, ev->selection);
  if (c)
    conversion_on_notify(w, c, ev);
}

static void on_property_notify(Watcher *w,
                               const xcb_property_notify_event_t *ev) {
  if (ev->window != w->window)
    keeper_on_property(&w->keeper, ev);
  else if (ev->state == XCB_PROPERTY_NEW_VALUE && ev->atom != XCB_ATOM_WM_NAME)
    conversion_on_property(w, ev);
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
      !kept_clip_stored(w))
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

/* Runs until a stop signal (EXIT_OK) or a lost connection (EXIT_FAIL).
 * saves_fd (-1: none) tells of the store's saves (expiry.h). */
static int event_loop(Watcher *w, int signal_fd, int saves_fd) {
  struct pollfd fds[3] = {{xcb_get_file_descriptor(w->conn), POLLIN, 0},
                          {signal_fd, POLLIN, 0},
                          {saves_fd, POLLIN, 0}};
  for (;;) {
    if (!drain_events(w))
      return fail(kLostConnection);
    if (clips_due())
      expire_due_clips(w->dir);
    const int timeout =
        earlier_timeout(expire_deadlines(w), expiry_timeout_ms());
    xcb_flush(w->conn);
    if (poll(fds, 3, timeout) < 0 && errno != EINTR)
      return fail_errno(errno, "poll failed");
    if (fds[1].revents & POLLIN)
      return EXIT_OK;
    if (fds[2].revents & POLLIN)
      on_store_saves(w->dir, saves_fd);
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) &&
        !(fds[0].revents & POLLIN))
      return fail(kLostConnection);
  }
}

static void release_watcher(Watcher *w) {
  for (int i = 0; i < w->conv_count; ++i)
    release_conversion(&w->conv[i]);
  free_growth(&w->memory.growth);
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
  pid_t klipper = 0;
  const int saves_fd = watch_store_saves(dir);
  if (status == EXIT_OK) {
    klipper = start_klipper_helper(dir);
    convert_current_owners(&w);
    status = event_loop(&w, signal_fd, saves_fd);
  }
  stop_klipper_helper(klipper);
  release_watcher(&w);
  stop_watching_store_saves();
  close(signal_fd);
  return status;
}
