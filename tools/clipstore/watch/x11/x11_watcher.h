/* SPDX-License-Identifier: MIT
 *
 * The X11 watcher's state, shared by its files: x11_watch.c (the
 * connection, the events and the loop), x11_convert.c (the conversion of
 * each selection's owner, INCR included), x11_manager.c (SAVE_TARGETS as
 * the clipboard manager), x11_ignore.c (windows to ignore) and x11_keep.c
 * (serving the kept clipboard). What makes a copy recordable is the
 * watchers' core (copy_rules.h, kept_clip.h). */
#ifndef CLIPSTORE_X11_WATCHER_H
#define CLIPSTORE_X11_WATCHER_H

#include <regex.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "copy_rules.h"
#include "kept_clip.h"
#include "x11_keep.h"
#include "x11_watch.h"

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
#define MAX_SELECTIONS 2
#define MAX_SAVES 4

typedef struct Atoms {
  xcb_atom_t clipboard, primary, compound_text, clipboard_manager, save_targets,
      net_active_window, net_wm_name;
  xcb_atom_t copy_types[COPY_TYPE_COUNT]; /* the atom of each CopyType */
  KeepAtoms keep; /* the targets, shared with the keeper */
} Atoms;

/* The steps of a conversion: see the chart in x11_convert.c. */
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
  CopyType candidates[COPY_TEXT_TYPE_COUNT];
  int candidate_count, next_candidate;
  Transfer data;
  int64_t deadline_ms;
  RecordedClip recorded; /* the clip holding the current owner's copy */
  bool hinted;           /* the owner offers the password-manager hint */
  bool secret; /* the copy is read for its fingerprint, never recorded */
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
  CopyMemory memory;
  const char *dir;
  X11Settings settings;
  Keeper keeper; /* CLIPBOARD once its owner went away */
  bool manager;  /* owns CLIPBOARD_MANAGER */
  SaveRequest saves[MAX_SAVES];
  int save_count;
  bool ignoring; /* ignored_windows holds --ignore-window's pattern */
  regex_t ignored_windows;
} Watcher;

/* x11_convert.c: an atom of the name, or XCB_ATOM_NONE. */
xcb_atom_t x11_intern(xcb_connection_t *conn, const char *name);

/* x11_convert.c: starts converting the selection's new owner (time is
 * its selection time), gives a conversion up, handles the answers and
 * INCR chunks on the watcher's window, and frees a conversion's memory. */
void start_conversion(Watcher *w, Conversion *c, xcb_timestamp_t time);
void abandon(Conversion *c);
void conversion_on_notify(Watcher *w, Conversion *c,
                          const xcb_selection_notify_event_t *ev);
void conversion_on_property(Watcher *w, const xcb_property_notify_event_t *ev);
void release_conversion(Conversion *c);

/* x11_manager.c: becomes the clipboard manager unless another program
 * is; takes a request to CLIPBOARD_MANAGER; answers the SAVE_TARGETS
 * requests once the clipboard's conversion is over. */
void claim_clipboard_manager(Watcher *w);
void on_manager_request(Watcher *w, const xcb_selection_request_event_t *ev);
void answer_saves(Watcher *w);

/* x11_ignore.c: whether a copy made now comes from a window that
 * --ignore-window names. */
bool copy_is_ignored(Watcher *w);

#endif
