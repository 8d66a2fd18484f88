/* SPDX-License-Identifier: MIT
 *
 * Serving a kept clip on an X selection: TARGETS, TIMESTAMP, the text
 * targets (STRING only for a text that Latin-1 can hold) or image/png, and
 * INCR for content larger than one request. Each INCR transfer runs on its
 * own, driven by its requestor's property deletions, with a deadline, so a
 * requestor that stops reading holds up neither the watcher nor the
 * others. */
#define _GNU_SOURCE
#include "x11_keep.h"
#include "clipstore.h"
#include "messages.h"
#include "store_ops.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

/* How long a requestor may take to delete a chunk before its transfer is
 * dropped. */
#define REQUESTOR_TIMEOUT_MS 3000

int64_t x11_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* ---- Payloads ---- */

static Payload *new_payload(const unsigned char *bytes, size_t len) {
  Payload *p = malloc(sizeof *p + len);
  if (!p)
    return NULL;
  p->refs = 1;
  p->len = len;
  memcpy(p->bytes, bytes, len);
  return p;
}

static Payload *hold(Payload *p) {
  ++p->refs;
  return p;
}

static void drop(Payload *p) {
  if (p && --p->refs == 0)
    free(p);
}

/* The text as Latin-1 when every character of it is in U+0000..U+00FF;
 * *fits is false when one is not. NULL with *fits true: out of memory. */
static Payload *latin1_of(const unsigned char *utf8, size_t len, bool *fits) {
  *fits = false;
  Payload *p = malloc(sizeof *p + len);
  if (!p) {
    *fits = true;
    return NULL;
  }
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char b = utf8[i];
    if (b < 0x80) {
      p->bytes[n++] = b;
    } else if ((b == 0xc2 || b == 0xc3) && i + 1 < len &&
               (utf8[i + 1] & 0xc0) == 0x80) {
      p->bytes[n++] = (unsigned char)(((b & 0x03) << 6) | (utf8[++i] & 0x3f));
    } else {
      free(p);
      return NULL;
    }
  }
  p->refs = 1;
  p->len = n;
  *fits = true;
  return p;
}

/* ---- Owning ---- */

void keeper_init(Keeper *k, xcb_connection_t *conn, xcb_window_t window,
                 xcb_atom_t selection, const KeepAtoms *atoms) {
  *k = (Keeper){
      .conn = conn, .window = window, .selection = selection, .atoms = atoms};
  /* The setup's limit, not BIG-REQUESTS': requestors read what one plain
   * request carries, and the ChangeProperty header takes the first bytes. */
  const uint32_t units = xcb_get_setup(conn)->maximum_request_length;
  k->chunk_max = (size_t)units * 4 - 64;
}

static void forget_clip(Keeper *k) {
  drop(k->clip);
  drop(k->latin1);
  k->clip = k->latin1 = NULL;
}

static bool load_clip(Keeper *k, const ClipContent *clip) {
  forget_clip(k);
  k->kind = clip->kind;
  if (!(k->clip = new_payload(clip->bytes, clip->len)))
    return false;
  if (clip->kind != CLIP_KIND_TEXT)
    return true;
  bool fits = false;
  k->latin1 = latin1_of(clip->bytes, clip->len, &fits);
  return k->latin1 || !fits;
}

bool keeper_take(Keeper *k, ClipContent *clip, int32_t id,
                 xcb_timestamp_t time) {
  const bool loaded = load_clip(k, clip);
  memcpy(k->fingerprint, clip->hash, sizeof k->fingerprint);
  free_clip_content(clip);
  if (!loaded) {
    forget_clip(k);
    fail("out of memory");
    return false;
  }
  xcb_set_selection_owner(k->conn, k->window, k->selection, time);
  xcb_get_selection_owner_reply_t *r = xcb_get_selection_owner_reply(
      k->conn, xcb_get_selection_owner(k->conn, k->selection), NULL);
  k->owns = r && r->owner == k->window;
  free(r);
  k->since = time;
  k->clip_id = k->owns ? id : 0;
  if (!k->owns)
    forget_clip(k);
  return k->owns;
}

void keeper_release(Keeper *k) {
  k->owns = false;
  k->clip_id = 0;
  forget_clip(k);
}

void keeper_disown(Keeper *k) {
  /* At the time it was taken: the server ignores the request when another
   * client has owned the selection since, whose copy stays. */
  xcb_set_selection_owner(k->conn, XCB_WINDOW_NONE, k->selection, k->since);
  xcb_flush(k->conn);
  keeper_release(k);
}

/* ---- Answering requests ---- */

void x11_send_notify(xcb_connection_t *conn,
                     const xcb_selection_request_event_t *ev,
                     xcb_atom_t property) {
  xcb_selection_notify_event_t n = {0};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = ev->time;
  n.requestor = ev->requestor;
  n.selection = ev->selection;
  n.target = ev->target;
  n.property = property;
  xcb_send_event(conn, 0, ev->requestor, XCB_EVENT_MASK_NO_EVENT,
                 (const char *)&n);
  xcb_flush(conn);
}

static bool is_text_target(const KeepAtoms *a, xcb_atom_t target) {
  return target == a->utf8_string || target == a->text_plain_utf8 ||
         target == a->text_plain || target == a->text;
}

/* The content for target and the type it is written with; NULL when the
 * kept clip has no such form. */
static Payload *content_for(const Keeper *k, xcb_atom_t target,
                            xcb_atom_t *type) {
  const KeepAtoms *a = k->atoms;
  if (k->kind == CLIP_KIND_IMAGE) {
    *type = a->image_png;
    return target == a->image_png ? k->clip : NULL;
  }
  if (target == a->string) {
    *type = XCB_ATOM_STRING;
    return k->latin1;
  }
  if (!is_text_target(a, target))
    return NULL;
  /* TEXT lets the owner pick the encoding: UTF-8 here. */
  *type = target == a->text ? a->utf8_string : target;
  return k->clip;
}

static void write_targets(const Keeper *k, xcb_window_t requestor,
                          xcb_atom_t property) {
  const KeepAtoms *a = k->atoms;
  xcb_atom_t list[8];
  uint32_t n = 0;
  list[n++] = a->targets;
  list[n++] = a->timestamp;
  if (k->kind == CLIP_KIND_IMAGE) {
    list[n++] = a->image_png;
  } else {
    list[n++] = a->utf8_string;
    list[n++] = a->text_plain_utf8;
    list[n++] = a->text_plain;
    list[n++] = a->text;
    if (k->latin1)
      list[n++] = a->string;
  }
  xcb_change_property(k->conn, XCB_PROP_MODE_REPLACE, requestor, property,
                      XCB_ATOM_ATOM, 32, n, list);
}

static Outgoing *free_outgoing(Keeper *k) {
  for (int i = 0; i < MAX_OUTGOING; ++i)
    if (!k->out[i].active)
      return &k->out[i];
  return NULL;
}

static bool window_has_transfer(const Keeper *k, xcb_window_t window) {
  for (int i = 0; i < MAX_OUTGOING; ++i)
    if (k->out[i].active && k->out[i].requestor == window)
      return true;
  return false;
}

/* The event mask set here is the watcher's own on that window: on its own
 * window it would stop the PropertyNotify events its conversions need. */
static void watch_requestor(Keeper *k, xcb_window_t window, bool on) {
  if (window == k->window)
    return;
  const uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
  xcb_change_window_attributes(k->conn, window, XCB_CW_EVENT_MASK, &mask);
}

/* Starts an INCR transfer: the property announces the size, and each
 * deletion of it by the requestor asks for the next chunk. */
static bool start_incr(Keeper *k, xcb_window_t requestor, xcb_atom_t property,
                       xcb_atom_t type, Payload *data) {
  Outgoing *o = free_outgoing(k);
  if (!o)
    return false;
  *o = (Outgoing){true,
                  requestor,
                  property,
                  type,
                  hold(data),
                  0,
                  x11_now_ms() + REQUESTOR_TIMEOUT_MS};
  watch_requestor(k, requestor, true);
  const uint32_t size =
      data->len > UINT32_MAX ? UINT32_MAX : (uint32_t)data->len;
  xcb_change_property(k->conn, XCB_PROP_MODE_REPLACE, requestor, property,
                      k->atoms->incr, 32, 1, &size);
  return true;
}

/* Writes the answer to target into the requestor's property; false when
 * the target is not served. */
static bool write_answer(Keeper *k, xcb_window_t requestor, xcb_atom_t property,
                         xcb_atom_t target) {
  const KeepAtoms *a = k->atoms;
  if (target == a->targets) {
    write_targets(k, requestor, property);
    return true;
  }
  if (target == a->timestamp) {
    const uint32_t since = k->since;
    xcb_change_property(k->conn, XCB_PROP_MODE_REPLACE, requestor, property,
                        XCB_ATOM_INTEGER, 32, 1, &since);
    return true;
  }
  xcb_atom_t type = XCB_ATOM_NONE;
  Payload *data = content_for(k, target, &type);
  if (!data)
    return false;
  if (data->len > k->chunk_max)
    return start_incr(k, requestor, property, type, data);
  xcb_change_property(k->conn, XCB_PROP_MODE_REPLACE, requestor, property, type,
                      8, (uint32_t)data->len, data->bytes);
  return true;
}

/* A request timed before the watcher took the selection asks about an
 * earlier owner. */
static bool asks_earlier_owner(const Keeper *k, xcb_timestamp_t time) {
  return time != XCB_CURRENT_TIME && (int32_t)(time - k->since) < 0;
}

void keeper_on_request(Keeper *k, const xcb_selection_request_event_t *ev) {
  /* Obsolete requestors name no property: the target is the property. */
  const xcb_atom_t property =
      ev->property != XCB_ATOM_NONE ? ev->property : ev->target;
  const bool served = k->owns && ev->owner == k->window &&
                      !asks_earlier_owner(k, ev->time) &&
                      write_answer(k, ev->requestor, property, ev->target);
  x11_send_notify(k->conn, ev, served ? property : XCB_ATOM_NONE);
}

/* ---- INCR transfers ---- */

static void end_outgoing(Keeper *k, Outgoing *o) {
  o->active = false;
  drop(o->data);
  o->data = NULL;
  if (!window_has_transfer(k, o->requestor))
    watch_requestor(k, o->requestor, false);
}

/* The next chunk; the empty one after the last chunk ends the transfer. */
static void send_chunk(Keeper *k, Outgoing *o) {
  const size_t left = o->data->len - o->offset;
  const size_t n = left < k->chunk_max ? left : k->chunk_max;
  xcb_change_property(k->conn, XCB_PROP_MODE_REPLACE, o->requestor, o->property,
                      o->type, 8, (uint32_t)n, o->data->bytes + o->offset);
  o->offset += n;
  if (n == 0)
    end_outgoing(k, o);
  else
    o->deadline_ms = x11_now_ms() + REQUESTOR_TIMEOUT_MS;
}

void keeper_on_property(Keeper *k, const xcb_property_notify_event_t *ev) {
  if (ev->state != XCB_PROPERTY_DELETE)
    return;
  for (int i = 0; i < MAX_OUTGOING; ++i) {
    Outgoing *o = &k->out[i];
    if (o->active && o->requestor == ev->window && o->property == ev->atom) {
      send_chunk(k, o);
      xcb_flush(k->conn);
      return;
    }
  }
}

int keeper_expire(Keeper *k, int64_t now) {
  int64_t next = -1;
  for (int i = 0; i < MAX_OUTGOING; ++i) {
    Outgoing *o = &k->out[i];
    if (!o->active)
      continue;
    if (o->deadline_ms <= now) {
      end_outgoing(k, o);
      continue;
    }
    if (next < 0 || o->deadline_ms - now < next)
      next = o->deadline_ms - now;
  }
  return (int)next;
}

void keeper_free(Keeper *k) {
  for (int i = 0; i < MAX_OUTGOING; ++i)
    if (k->out[i].active) {
      drop(k->out[i].data);
      k->out[i].active = false;
    }
  forget_clip(k);
}
