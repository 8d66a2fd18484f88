/* SPDX-License-Identifier: MIT
 *
 * The conversion of a selection's owner into a copy: the watcher asks for
 * TARGETS, then for the password-manager hint when it is offered, then
 * for the preferred content (copy_rules.h), each into a property of its
 * own window, and hands what arrives whole to the capture (kept_clip.h).
 * Content larger than one property comes by INCR, a chunk each time the
 * watcher deletes the property.
 *
 * The states of one selection's conversion (Conversion.step, with
 * data.incr while INCR chunks come) and what moves it on:
 *
 *   State        Event                           Next state
 *   -----------  ------------------------------  ---------------------------
 *   IDLE         new owner, or one at start      TARGETS
 *   TARGETS      answered                        HINT when the hint is
 *                                                offered, else DATA with the
 *                                                first preferred type, else
 *                                                IDLE (nothing to record)
 *   TARGETS      refused                         DATA with UTF8_STRING, then
 *                                                STRING (an owner without
 *                                                TARGETS may hand out text)
 *   HINT         answered "secret" or empty      DATA with the first type,
 *                                                secret set: read for its
 *                                                fingerprint, not recorded
 *   HINT         refused                         IDLE (copy skipped)
 *   HINT         answered otherwise              DATA with the first type
 *   DATA         answered, usable                IDLE (copy recorded, or
 *                                                a secret remembered)
 *   DATA         answered unusable, or refused   DATA with the next type, or
 *                                                IDLE when none is left
 *   any but IDLE answered with type INCR         the same, data.incr set:
 *                                                chunks until an empty one,
 *                                                then as "answered"
 *   any but IDLE deadline, newer owner, owner    IDLE (given up)
 *                gone, memory or connection
 *                lost
 *
 * Each request has a property of its own, a Slot, which outlives the
 * request when that is given up:
 *
 *   Slot         Event                           Next
 *   -----------  ------------------------------  ---------------------------
 *   free         a request is made on it         busy, current
 *   busy         answered or refused as current  free
 *   busy         its request given up            busy, no longer current
 *   busy, not    a late answer of type INCR      draining
 *   current      a late answer of a value        free (the value dropped)
 *   draining     a chunk                         draining (chunk deleted)
 *   draining     the empty chunk                 free
 *   busy         all MAX_SLOTS busy: the one     renamed (a new property)
 *                silent the longest
 *
 * An answer or chunk on a property no slot holds is deleted unread. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>

#include "clipstore.h"
#include "messages.h"
#include "png_signature.h"
#include "store_ops.h"
#include "visible_text.h"
#include "x11_watcher.h"

/* GetProperty reads at most this many bytes per request. */
#define READ_PIECE_BYTES (1u << 20)
/* TARGETS lists and the hint are small; more is nonsense from the owner. */
#define SMALL_LIMIT (64u * 1024u)

/* ---- Atoms ---- */

xcb_atom_t x11_intern(xcb_connection_t *conn, const char *name) {
  xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), NULL);
  const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
  free(r);
  return atom;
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
  const xcb_atom_t atom = x11_intern(w->conn, name);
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
void abandon(Conversion *c) {
  if (c->step != STEP_IDLE)
    finish(c, false);
}

static bool offers(const xcb_atom_t *targets, size_t count, xcb_atom_t atom) {
  for (size_t i = 0; i < count; ++i)
    if (targets[i] == atom)
      return true;
  return false;
}

/* The set of copy types (bit n: CopyType n) among the targets. */
static unsigned offered_types(const Watcher *w, const xcb_atom_t *targets,
                              size_t count) {
  unsigned offered = 0;
  for (int i = 0; i < COPY_TYPE_COUNT; ++i)
    if (offers(targets, count, w->atoms.copy_types[i]))
      offered |= 1u << i;
  return offered;
}

static void choose_candidates(Conversion *c, unsigned offered) {
  c->candidate_count = preferred_types(offered, c->candidates);
  c->next_candidate = 0;
}

static void request_next_candidate(Watcher *w, Conversion *c) {
  if (c->next_candidate >= c->candidate_count) {
    finish(c, true);
    return;
  }
  const CopyType type = c->candidates[c->next_candidate++];
  /* One byte past the cap tells the capture the copy was longer. */
  const size_t limit = type == COPY_PNG ? (size_t)CLIP_MAX_IMAGE_BYTES + 1
                                        : (size_t)CLIP_MAX_TEXT_BYTES + 1;
  request(w, c, STEP_DATA, w->atoms.copy_types[type], limit);
}

/* The owner's TARGETS arrived: skip a secret, else pick the content. */
static void on_targets(Watcher *w, Conversion *c) {
  const xcb_atom_t *targets = (const xcb_atom_t *)c->data.bytes;
  const size_t count = c->data.len / sizeof(xcb_atom_t);
  const unsigned offered = offered_types(w, targets, count);
  choose_candidates(c, offered);
  free_slot(c->current);
  c->hinted = (offered & (1u << COPY_HINT)) != 0;
  if (c->hinted)
    request(w, c, STEP_HINT, w->atoms.copy_types[COPY_HINT], SMALL_LIMIT);
  else
    request_next_candidate(w, c);
}

/* Makes the transfer's text UTF-8 (STRING is Latin-1); false when it is
 * not text this target should carry, so the next one is tried. */
static bool text_is_usable(Watcher *w, Transfer *t) {
  if (t->type == XCB_ATOM_STRING) {
    const unsigned char *before = t->bytes;
    if (!latin1_to_utf8(&t->bytes, &t->len))
      return fail("out of memory"), false;
    if (t->bytes != before)
      t->capacity = t->len;
    return true;
  }
  /* Compound text is ASCII until its first escape sequence. */
  if (t->type == w->atoms.compound_text && memchr(t->bytes, 0x1b, t->len))
    return false;
  return is_utf8(t->bytes, t->len, t->dropped);
}

/* Hands the content to the capture, or a secret's to the memory of
 * secrets. A text over the cap keeps one byte past it, so the capture cuts
 * and warns. */
static void record(Watcher *w, Conversion *c, Transfer *t, bool image) {
  /* Some owners end a text with the NUL of a C string. */
  while (!image && !t->dropped && t->len > 0 && t->bytes[t->len - 1] == 0)
    --t->len;
  if (c->secret) {
    remember_secret(&w->memory.secrets, t->bytes, t->len, x11_now_ms());
    return;
  }
  const CopySource from = {c->selection == w->atoms.primary, image, c->hinted};
  record_copy(w->dir, &w->memory, w->settings.secrets, from, t->bytes, t->len,
              &c->recorded);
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
  const bool image = c->current->target == w->atoms.copy_types[COPY_PNG];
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
    c->secret = hint_is_secret(c->data.bytes, c->data.len);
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
    choose_candidates(c, 1u << COPY_UTF8_STRING | 1u << COPY_STRING);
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

/* ---- Answers and chunks ---- */

void start_conversion(Watcher *w, Conversion *c, xcb_timestamp_t time) {
  abandon(c);
  c->time = time;
  c->hinted = false;
  c->secret = false;
  request(w, c, STEP_TARGETS, w->atoms.keep.targets, SMALL_LIMIT);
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

void conversion_on_notify(Watcher *w, Conversion *c,
                          const xcb_selection_notify_event_t *ev) {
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

void conversion_on_property(Watcher *w, const xcb_property_notify_event_t *ev) {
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

void release_conversion(Conversion *c) {
  free(c->data.bytes);
  c->data.bytes = NULL;
}
