/* SPDX-License-Identifier: MIT
 *
 * The commands on the store: store, list, search, get, pin, unpin, delete
 * and wipe, each an operation of store_ops.c on the directory that the
 * command line names, with its output. */
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipstore.h"
#include "expiry.h"
#include "input.h"
#include "messages.h"
#include "options.h"
#include "secret_rules.h"
#include "store_commands.h"
#include "store_dir.h"
#include "store_ops.h"
#include "watched_capture.h"

/* The clipboard's state from a watcher says not to keep this content. */
static bool content_is_secret(void) {
  const char *state = getenv("CLIPBOARD_STATE");
  return state &&
         (strcmp(state, "sensitive") == 0 || strcmp(state, "clear") == 0);
}

/* Whether a text to store is skipped as a secret by its looks or the
 * user's patterns: always in a store a watcher runs (CLIPBOARD_STATE set),
 * in one typed by hand only with --detect-secrets. */
static int check_secret_text(const Options *o, const Input *in,
                             CaptureKind *kind) {
  if (*kind != CAPTURE_TEXT ||
      (!getenv("CLIPBOARD_STATE") && !(o->given & OPT_DETECT_SECRETS)))
    return EXIT_OK;
  SecretRules rules = {.builtin_off = o->given & OPT_NO_DETECT_SECRETS};
  int status = EXIT_OK;
  for (int i = 0; status == EXIT_OK && i < o->secret_pattern_count; ++i)
    status = add_secret_pattern(&rules, o->secret_patterns[i]);
  char why[SECRET_REASON_MAX];
  const char *reason =
      status == EXIT_OK ? secret_reason(&rules, in->bytes, in->len, why) : NULL;
  if (reason) {
    report_skipped_secret(reason);
    *kind = CAPTURE_NOTHING;
  }
  free_secret_rules(&rules);
  return status;
}

int run_store(const Options *o) {
  expire_clips_at_capture(o->max_age_seconds);
  Input in = {0};
  int status = read_input(&in, (size_t)CLIP_MAX_IMAGE_BYTES + 1);
  CaptureKind kind = CAPTURE_NOTHING;
  if (status == EXIT_OK && !content_is_secret()) {
    kind = classify_capture(in.bytes, in.len);
    status = check_secret_text(o, &in, &kind);
  }
  if (status == EXIT_OK && !content_is_secret()) {
    /* Refused, blank or secret input leaves even a missing directory
     * alone. */
    char dir[CLIP_DIR_MAX];
    const bool kept = kind == CAPTURE_TEXT || kind == CAPTURE_IMAGE;
    if (!kept ||
        (status = prepare_store_dir(o->dir, dir, sizeof dir)) == EXIT_OK) {
      /* wl-paste --watch sets CLIPBOARD_STATE: such a store is a watcher's
       * and pauses with the others; one the user typed stores anyway. */
      if (kept && getenv("CLIPBOARD_STATE") && recording_paused(dir, NULL))
        kind = CAPTURE_NOTHING;
      status = capture_classified(kept ? dir : NULL, in.bytes, in.len, o->label,
                                  kind, NULL);
    }
  }
  free_input(&in);
  return status;
}

/* ---- Listing and searching ---- */

static int run_listing(const Options *o, const char *query) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  char *bytes = NULL;
  size_t len = 0;
  const bool json = o->given & OPT_JSON;
  int status = list_clips(dir, query, o->skip, o->limit, json, &bytes, &len);
  if (status == EXIT_OK) {
    /* The JSON array ends with a line break, written where the copy of
     * the library's string holds its NUL. */
    if (json)
      bytes[len++] = '\n';
    status = write_output(bytes, len);
  }
  free(bytes);
  return status;
}

int run_list(const Options *o) {
  return run_listing(o, NULL);
}

int run_search(const Options *o) {
  return run_listing(o, o->positional[0]);
}

/* ---- Fetching ---- */

/* An image's bytes on a terminal are noise that can also drive it (escape
 * sequences inside the PNG data); a pipe or a file gets them unchanged. */
static int refuse_image_on_terminal(int32_t id) {
  return fail("clip %d is a PNG image, which a terminal cannot show: save it "
              "with 'clipstore get %d > clip.png'",
              id, id);
}

int run_get(const Options *o) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  ClipContent c;
  int status = fetch_clip(dir, o->id, &c);
  if (status == EXIT_OK && c.kind == CLIP_KIND_IMAGE && isatty(STDOUT_FILENO))
    status = refuse_image_on_terminal(o->id);
  else if (status == EXIT_OK)
    status = write_output(c.bytes, c.len);
  free_clip_content(&c);
  return status;
}

/* ---- Changing ---- */

static int run_change(const Options *o, ClipChange change) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  const int status = change_clip(dir, change, o->id);
  return status == EXIT_OK ? finish_output() : status;
}
int run_pin(const Options *o) {
  return run_change(o, CHANGE_PIN);
}

int run_unpin(const Options *o) {
  return run_change(o, CHANGE_UNPIN);
}

int run_delete(const Options *o) {
  return run_change(o, CHANGE_DELETE);
}

int run_wipe(const Options *o) {
  return run_change(o, CHANGE_WIPE);
}
