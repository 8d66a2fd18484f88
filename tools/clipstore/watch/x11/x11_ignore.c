/* SPDX-License-Identifier: MIT
 *
 * The windows to ignore (--ignore-window): a copy made while the active
 * window's class or title matches the pattern is not converted at all. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "visible_text.h"
#include "x11_watcher.h"

/* The most of a window's class or title that --ignore-window matches: room
 * for a title holding a long path, and a bound on the time a pattern takes
 * on a title made to be long. */
#define TITLE_MAX_BYTES (16u * 1024u)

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
bool copy_is_ignored(Watcher *w) {
  if (!w->ignoring)
    return false;
  const xcb_window_t window = active_window(w);
  return window != XCB_WINDOW_NONE &&
         (property_matches(w, window, XCB_ATOM_WM_CLASS) ||
          property_matches(w, window, w->atoms.net_wm_name) ||
          property_matches(w, window, XCB_ATOM_WM_NAME));
}
