/* SPDX-License-Identifier: MIT
 *
 * What a password tool's clear erases, on real stores, with the times given
 * to the rules instead of waited for: an empty copy erases the copy it
 * replaced only while that copy is recent, still the newest clip and not
 * pinned, and its bytes are a secret's from then on; a clear of the
 * history on the bus erases the last minute's clips and the newest one,
 * never a pinned clip.
 * Usage: test_clear_rules SCRATCH_DIR */
#define _GNU_SOURCE
#include <ftw.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cleared_copy.h"
#include "clipstore.h"
#include "kept_clip.h"
#include "messages.h"
#include "recent_clips.h"
#include "store_ops.h"

#include "../../support/c_checks.h"

static char g_scratch[2048]; /* made here, removed at the end */

/* A new empty store directory (its path in a static buffer). */
static const char *new_store(void) {
  static char dir[4096];
  snprintf(dir, sizeof dir, "%s/store-XXXXXX", g_scratch);
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    exit(1);
  }
  return dir;
}

static RecordedClip capture(const char *dir, const char *text) {
  RecordedClip c = {0};
  CHECK(capture_copy(dir, (const unsigned char *)text, strlen(text), 0, &c.id,
                     c.fingerprint) == EXIT_OK);
  CHECK(c.id > 0);
  return c;
}

/* Whether some clip of the store holds the text. */
static bool holds(const char *dir, const char *text) {
  char *lines = NULL;
  size_t len = 0;
  CHECK(list_clip_lines(dir, 0, 0, &lines, &len) == EXIT_OK);
  bool found = false;
  for (char *line = lines; line && *line && !found;) {
    char *end = strchr(line, '\n');
    if (end)
      *end = '\0';
    const char *shown = strchr(line, '\t');
    if (shown && strncmp(shown + 1, "* ", 2) == 0) /* a pinned clip's line */
      shown += 2;
    found = shown && strcmp(shown + 1, text) == 0;
    line = end ? end + 1 : line + strlen(line);
  }
  free(lines);
  return found;
}

/* ---- An empty copy ---- */

typedef struct EmptyCase {
  const char *name;
  int64_t after_ms; /* from the copy to the empty one */
  bool newer_clip;  /* another clip captured in between (another process) */
  bool pinned;      /* the copy's clip pinned in between */
  bool erased;      /* expected */
} EmptyCase;

static const EmptyCase kEmptyCases[] = {
    {"at once", 0, false, false, true},
    {"a minute later", CLEARED_WITHIN_MS, false, false, true},
    {"just past a minute", CLEARED_WITHIN_MS + 1, false, false, false},
    {"two minutes later", 2 * CLEARED_WITHIN_MS, false, false, false},
    {"after a newer clip", 1000, true, false, false},
    {"pinned", 1000, false, true, false},
};

static void test_empty_copy_case(const EmptyCase *c) {
  const char *dir = new_store();
  const int64_t t0 = 1000000;
  const RecordedClip pw = capture(dir, "Hunter2");
  ClipboardCopies copies = {0};
  note_clipboard_clip(&copies, pw.id, pw.fingerprint, t0);
  if (c->newer_clip)
    capture(dir, "captured by another process");
  if (c->pinned)
    CHECK(change_clip(dir, CHANGE_PIN, pw.id) == EXIT_OK);
  clipboard_changed(&copies);
  char erased[17] = "";
  const bool done = erase_cleared_copy(dir, &copies, t0 + c->after_ms, erased);
  if (done != c->erased || holds(dir, "Hunter2") == c->erased)
    fprintf(stderr, "case \"%s\":\n", c->name);
  CHECK(done == c->erased);
  CHECK(holds(dir, "Hunter2") != c->erased);
  if (c->erased)
    CHECK(strcmp(erased, pw.fingerprint) == 0);
  /* The replaced copy is forgotten: a second clear erases nothing more. */
  if (c->newer_clip)
    CHECK(!erase_cleared_copy(dir, &copies, t0 + c->after_ms, erased));
}

static void test_empty_copy_cases(void) {
  for (size_t i = 0; i < sizeof kEmptyCases / sizeof kEmptyCases[0]; ++i)
    test_empty_copy_case(&kEmptyCases[i]);
}

static void record(const char *dir, CopyMemory *m, const char *text) {
  clipboard_changed(&m->clipboard);
  RecordedClip out;
  const SecretRules rules = {0};
  record_copy(dir, m, &rules, (CopySource){0}, (const unsigned char *)text,
              strlen(text), &out);
}

/* Through the watchers' capture: only the copy the empty one replaced
 * goes, a second empty copy erases nothing, and the erased bytes offered
 * again without a hint (a desktop's keeper of the clipboard) are not
 * recorded. */
static void test_watcher_copies(void) {
  const char *dir = new_store();
  CopyMemory m = {0};
  record(dir, &m, "copied before");
  record(dir, &m, "Hunter2");
  CHECK(holds(dir, "Hunter2"));
  record(dir, &m, "");
  CHECK(!holds(dir, "Hunter2"));
  CHECK(holds(dir, "copied before"));
  record(dir, &m, "");
  CHECK(holds(dir, "copied before"));
  record(dir, &m, "Hunter2");
  CHECK(!holds(dir, "Hunter2"));
  /* PRIMARY's empty selection is no clear. */
  record(dir, &m, "on the clipboard");
  RecordedClip out;
  const SecretRules rules = {0};
  record_copy(dir, &m, &rules, (CopySource){.primary = true},
              (const unsigned char *)"", 0, &out);
  CHECK(holds(dir, "on the clipboard"));
}

/* ---- A clear on the bus ---- */

static void test_clear_of_the_history(void) {
  const char *dir = new_store();
  const RecordedClip pinned = capture(dir, "pinned");
  CHECK(change_clip(dir, CHANGE_PIN, pinned.id) == EXIT_OK);
  capture(dir, "older");
  capture(dir, "newest");
  /* An hour later only the newest clip is recent enough to go. */
  CHECK(erase_recent_clips(dir, true, (int64_t)time(NULL) + 3600) == 1);
  CHECK(!holds(dir, "newest"));
  CHECK(holds(dir, "older"));
  CHECK(holds(dir, "pinned"));
  /* Now: every unpinned clip of the last minute. */
  capture(dir, "recent");
  CHECK(erase_recent_clips(dir, true, (int64_t)time(NULL)) == 2);
  CHECK(!holds(dir, "older"));
  CHECK(!holds(dir, "recent"));
  CHECK(holds(dir, "pinned"));
  /* A pinned newest clip stays. */
  CHECK(erase_recent_clips(dir, true, (int64_t)time(NULL)) == 0);
  CHECK(holds(dir, "pinned"));
}

/* With the clock set back an hour, the clips captured before are not of
 * the last minute: only the newest goes. */
static void test_clear_after_the_clock_went_back(void) {
  const char *dir = new_store();
  capture(dir, "older");
  capture(dir, "newest");
  CHECK(erase_recent_clips(dir, true, (int64_t)time(NULL) - 3600) == 1);
  CHECK(!holds(dir, "newest"));
  CHECK(holds(dir, "older"));
}

static void test_clear_of_the_contents(void) {
  const char *dir = new_store();
  capture(dir, "older");
  capture(dir, "newest");
  CHECK(erase_recent_clips(dir, false, (int64_t)time(NULL)) == 1);
  CHECK(!holds(dir, "newest"));
  CHECK(holds(dir, "older"));
}

static int remove_entry(const char *path, const struct stat *st, int type,
                        struct FTW *ftw) {
  (void)st, (void)type, (void)ftw;
  return remove(path);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: test_clear_rules SCRATCH_DIR\n");
    return 2;
  }
  snprintf(g_scratch, sizeof g_scratch, "%s/clear-rules-XXXXXX", argv[1]);
  if (!mkdtemp(g_scratch)) {
    perror("mkdtemp");
    return 1;
  }
  /* The read indexes the saves write go there, not to the user's. */
  setenv("XDG_RUNTIME_DIR", g_scratch, 1);
  test_empty_copy_cases();
  test_watcher_copies();
  test_clear_of_the_history();
  test_clear_after_the_clock_went_back();
  test_clear_of_the_contents();
  nftw(g_scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  return 0;
}
