/* SPDX-License-Identifier: MIT
 *
 * The X11 watcher's keeping of the clipboard: when the application that
 * owned CLIPBOARD goes away, the watcher owns it in its place and serves the
 * clip that recorded the copy, until another client copies. */
#ifndef CLIPSTORE_X11_KEEP_H
#define CLIPSTORE_X11_KEEP_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <xcb/xcb.h>

#include "store_ops.h"

typedef struct KeepAtoms {
  xcb_atom_t targets, timestamp, incr, utf8_string, text_plain_utf8, text_plain,
      string, text, image_png;
} KeepAtoms;

/* Bytes shared by the kept clip and the INCR transfers still sending them
 * (which may outlive the keeping). */
typedef struct Payload {
  int refs;
  size_t len;
  unsigned char bytes[];
} Payload;

/* One INCR transfer to a requestor, a chunk each time it deletes the
 * property. */
typedef struct Outgoing {
  bool active;
  xcb_window_t requestor;
  xcb_atom_t property, type;
  Payload *data;
  size_t offset;
  int64_t deadline_ms;
} Outgoing;

#define MAX_OUTGOING 16

typedef struct Keeper {
  xcb_connection_t *conn;
  xcb_window_t window;
  xcb_atom_t selection;
  const KeepAtoms *atoms;
  size_t chunk_max; /* the most one ChangeProperty carries */
  bool owns;
  xcb_timestamp_t since;
  int kind;             /* CLIP_KIND_TEXT or CLIP_KIND_IMAGE */
  int32_t clip_id;      /* the kept clip in the store, 0 when nothing is kept */
  char fingerprint[17]; /* of the kept clip, as the store holds it */
  Payload *clip;        /* UTF-8 text or PNG bytes */
  Payload *latin1;      /* the text as STRING, NULL when it is not Latin-1 */
  Outgoing out[MAX_OUTGOING];
} Keeper;

/* The monotonic clock in milliseconds. */
int64_t x11_now_ms(void);

void keeper_init(Keeper *k, xcb_connection_t *conn, xcb_window_t window,
                 xcb_atom_t selection, const KeepAtoms *atoms);
/* Owns the selection from time on and serves the content of the clip id
 * (taken over: the caller's clip is emptied). False when the selection
 * could not be had or memory ran out; nothing is owned then. */
bool keeper_take(Keeper *k, ClipContent *clip, int32_t id,
                 xcb_timestamp_t time);
/* Stops serving (another client took the selection); transfers under way
 * finish. */
void keeper_release(Keeper *k);
/* Stops serving and gives the selection up, so that no client finds an
 * owner with nothing to hand out (the kept clip left the store). */
void keeper_disown(Keeper *k);
/* Answers a request for the kept selection (refuses it when nothing is
 * kept). */
void keeper_on_request(Keeper *k, const xcb_selection_request_event_t *ev);
/* A requestor deleted a property: the next chunk of its transfer. */
void keeper_on_property(Keeper *k, const xcb_property_notify_event_t *ev);
/* Drops transfers whose requestor stopped reading; returns the time until
 * the next deadline in ms (-1: none). */
int keeper_expire(Keeper *k, int64_t now);
void keeper_free(Keeper *k);

/* Answers a selection request: property (NONE for a refusal). */
void x11_send_notify(xcb_connection_t *conn,
                     const xcb_selection_request_event_t *ev,
                     xcb_atom_t property);

#endif
