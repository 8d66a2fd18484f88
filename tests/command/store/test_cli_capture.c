/* SPDX-License-Identifier: MIT
 *
 * The command's capture and read entry points called many times from one
 * process, as a long-lived clipboard watcher and a picker call them, with
 * the store released after each call and kept loaded as the watchers keep
 * it: every call sees what other processes saved in between, and (under
 * the sanitizer and valgrind builds) nothing leaks.
 * Usage: test_cli_capture SCRATCH_DIR */
#define _DEFAULT_SOURCE
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipstore.h"
#include "messages.h"
#include "store_dir.h"
#include "store_ops.h"

#include "../../support/c_checks.h"

static int tests_passed = 0;
static int tests_failed = 0;

/* Whether the library holds the store of dir loaded. It is given the
 * directory through its descriptor, so the path it holds leads to dir. */
static bool loaded_is(const char *dir) {
  const char *loaded = clip_loaded_dir();
  struct stat held, named;
  return loaded && stat(loaded, &held) == 0 && stat(dir, &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

static int capture_text(const char *dir, const char *text) {
  return capture_clip(dir, (const unsigned char *)text, strlen(text), NULL,
                      NULL);
}

/* The lines of list, or "" after a failure (which is counted). */
static char *lines(const char *dir) {
  char *out = NULL;
  size_t len = 0;
  CHECK(list_clip_lines(dir, 0, 0, &out, &len) == EXIT_OK);
  CHECK(out == NULL || strlen(out) == len);
  return out ? out : strdup("");
}

static size_t count_lines(const char *text) {
  size_t n = 0;
  for (; *text; ++text)
    n += *text == '\n';
  return n;
}

static void test_many_captures_in_one_process(const char *dir) {
  char text[64];
  for (int i = 1; i <= 300; ++i) {
    snprintf(text, sizeof text, "clip number %d", i);
    CHECK(capture_text(dir, text) == EXIT_OK);
  }
  char *all = lines(dir);
  CHECK(count_lines(all) == 300);
  CHECK(strncmp(all, "300\tclip number 300\n", 20) == 0);
  free(all);
}

static void test_what_is_kept_and_refused(const char *dir) {
  CHECK(capture_text(dir, "") == EXIT_OK);
  CHECK(capture_text(dir, " \n\t") == EXIT_OK);
  static const unsigned char kJpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10};
  CHECK(capture_clip(dir, kJpeg, sizeof kJpeg, NULL, NULL) == EXIT_FAIL);
  CHECK(capture_clip(dir, (const unsigned char *)"a\0b", 3, NULL, NULL) ==
        EXIT_FAIL);
  char *none = lines(dir);
  CHECK(strcmp(none, "") == 0);
  free(none);

  /* A 2 MiB text is cut to its first MiB. */
  const size_t big = 2u << 20;
  unsigned char *text = malloc(big);
  memset(text, 'x', big);
  CHECK(capture_clip(dir, text, big, NULL, NULL) == EXIT_OK);
  free(text);
  ClipContent c;
  CHECK(fetch_clip(dir, 1, &c) == EXIT_OK);
  CHECK(c.kind == CLIP_KIND_TEXT && c.len == CLIP_MAX_TEXT_BYTES);
  free_clip_content(&c);

  static const unsigned char kPng[] = {
      0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13,
      'I',  'H', 'D', 'R', 0,    0,    0,    7,    0, 0, 0, 5};
  CHECK(capture_clip(dir, kPng, sizeof kPng, "tiny", NULL) == EXIT_OK);
  CHECK(fetch_clip(dir, 2, &c) == EXIT_OK);
  CHECK(c.kind == CLIP_KIND_IMAGE && c.len == sizeof kPng &&
        memcmp(c.bytes, kPng, sizeof kPng) == 0);
  char fingerprint[17];
  clip_hash_bytes(kPng, sizeof kPng, fingerprint);
  CHECK(strcmp(c.hash, fingerprint) == 0);
  free_clip_content(&c);
  char *two = lines(dir);
  CHECK(strncmp(two, "2\t[image 7x5 png 24 B: tiny]\n1\txxx", 34) == 0);
  free(two);
  CHECK(fetch_clip(dir, 3, &c) == EXIT_FAIL && c.bytes == NULL);
}

/* Another process deletes a clip between two captures of this one. */
static void test_changes_of_another_process_are_kept(const char *dir) {
  CHECK(capture_text(dir, "first") == EXIT_OK);
  CHECK(capture_text(dir, "second") == EXIT_OK);
  fflush(stdout); /* the child must not write this process's output again */
  const pid_t child = fork();
  if (child == 0) {
    StoreSession s;
    const bool opened = open_store(dir, &s) == EXIT_OK;
    const int ok = opened && clip_delete(2);
    if (opened)
      close_store(&s);
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  CHECK(waitpid(child, &status, 0) == child && status == 0);
  CHECK(capture_text(dir, "third") == EXIT_OK);
  char *all = lines(dir);
  CHECK(strcmp(all, "3\tthird\n1\tfirst\n") == 0);
  free(all);
}

/* The id a capture reports is the clip that holds the bytes afterwards. */
static void test_capture_reports_its_clip(const char *dir) {
  typedef struct {
    const char *text;
    int32_t id; /* expected: the new or moved clip, 0 for nothing kept */
  } Case;
  static const Case kCases[] = {
      {"alpha", 1}, {"beta", 2}, {"beta", 2}, /* a repeat of the newest */
      {"alpha", 1},                           /* an older clip moved up */
      {"  \n", 0},                            /* blank: nothing kept */
      {"gamma", 3},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    int32_t id = -1;
    const char *t = kCases[i].text;
    CHECK(capture_clip(dir, (const unsigned char *)t, strlen(t), NULL, &id) ==
          EXIT_OK);
    if (id != kCases[i].id)
      fprintf(stderr, "capture of '%s': id %d, expected %d\n", t, (int)id,
              (int)kCases[i].id);
    CHECK(id == kCases[i].id);
  }
  int32_t id = -1;
  CHECK(capture_clip(dir, (const unsigned char *)"a\0b", 3, NULL, &id) ==
        EXIT_FAIL);
  CHECK(id == 0);
}

/* In another process: opens the store, makes one change, closes it. */
static bool change_in_child(const char *dir, ClipChange change, int32_t id) {
  fflush(stdout); /* the child must not write this process's output again */
  const pid_t child = fork();
  if (child == 0)
    _exit(change_clip(dir, change, id) == EXIT_OK ? 0 : 1);
  int status = -1;
  return waitpid(child, &status, 0) == child && status == 0;
}

/* A store released after each capture, as a command's is. */
static void test_store_is_released(const char *dir) {
  CHECK(capture_text(dir, "once") == EXIT_OK);
  CHECK(clip_loaded_dir() == NULL);
}

/* A watcher's store stays loaded from one capture to the next, and still
 * sees what another process saved in between: a wipe starts the ids
 * again, a deletion is not undone. */
static void test_kept_store_follows_other_processes(const char *dir) {
  int32_t id = 0;
  CHECK(capture_clip(dir, (const unsigned char *)"one", 3, NULL, &id) ==
            EXIT_OK &&
        id == 1);
  CHECK(loaded_is(dir));
  CHECK(change_in_child(dir, CHANGE_WIPE, 0));
  CHECK(capture_clip(dir, (const unsigned char *)"two", 3, NULL, &id) ==
            EXIT_OK &&
        id == 1);
  CHECK(capture_text(dir, "three") == EXIT_OK);
  CHECK(change_in_child(dir, CHANGE_DELETE, 1));
  CHECK(capture_text(dir, "four") == EXIT_OK);
  char *all = lines(dir);
  CHECK(strcmp(all, "3\tfour\n2\tthree\n") == 0);
  free(all);
  CHECK(clip_loaded_dir() != NULL);
  release_kept_store();
  CHECK(clip_loaded_dir() == NULL);
}

/* A history whose index outgrows the limit given to keep_stores_loaded is
 * released after each capture, and kept again once it is small again. */
static void test_big_store_is_not_kept(const char *dir) {
  keep_stores_loaded(4096);
  char text[1500];
  for (int k = 0; k < 4; ++k) {
    memset(text, 'a' + k, sizeof text - 1);
    text[sizeof text - 1] = '\0';
    CHECK(capture_text(dir, text) == EXIT_OK);
  }
  CHECK(clip_loaded_dir() == NULL);
  CHECK(change_in_child(dir, CHANGE_WIPE, 0));
  CHECK(capture_text(dir, "small") == EXIT_OK);
  CHECK(loaded_is(dir));
  release_kept_store();
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
}

static int remove_entry(const char *path, const struct stat *st, int type,
                        struct FTW *ftw) {
  (void)st, (void)type, (void)ftw;
  return remove(path);
}

static void run(const char *scratch, const char *name,
                void (*test)(const char *dir)) {
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/%s", scratch, name);
  const int before = failures;
  test(dir);
  printf("%s %s\n", failures == before ? "ok  " : "FAIL", name);
  ++*(failures == before ? &tests_passed : &tests_failed);
}

/* The tests that hold with the store released after each call and with
 * it kept loaded; each runs in a directory of its name and the suffix. */
static void run_entry_point_tests(const char *scratch, const char *suffix) {
  static const struct {
    const char *name;
    void (*test)(const char *dir);
  } kTests[] = {
      {"many_captures", test_many_captures_in_one_process},
      {"kept_and_refused", test_what_is_kept_and_refused},
      {"other_process", test_changes_of_another_process_are_kept},
      {"reported_clip", test_capture_reports_its_clip},
  };
  for (size_t i = 0; i < sizeof kTests / sizeof kTests[0]; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%s%s", kTests[i].name, suffix);
    run(scratch, name, kTests[i].test);
  }
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SCRATCH_DIR\n", argv[0]);
    return 2;
  }
  char scratch[4096];
  snprintf(scratch, sizeof scratch, "%s/capture.XXXXXX", argv[1]);
  if (!mkdtemp(scratch)) {
    perror("mkdtemp");
    return 1;
  }
  /* The read indexes the saves write go there, not to the user's. */
  setenv("XDG_RUNTIME_DIR", scratch, 1);
  run_entry_point_tests(scratch, "");
  run(scratch, "released", test_store_is_released);
  /* The same again as a watcher calls them, its store kept loaded. */
  keep_stores_loaded(KEPT_STORE_MAX_BYTES);
  run_entry_point_tests(scratch, "_kept");
  run(scratch, "kept_follows_others", test_kept_store_follows_other_processes);
  run(scratch, "big_not_kept", test_big_store_is_not_kept);
  release_kept_store();
  nftw(scratch, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  printf("%d passed, %d failed\n", tests_passed, tests_failed);
  return failures == 0 ? 0 : 1;
}
