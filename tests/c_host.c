/* SPDX-License-Identifier: MIT */
/* A C99 host of the public header: initialises a store and reads errors. */
#include <stdio.h>
#include <string.h>

#include "clipstore.h"

/* Takes one store through a listing that must fail before clip_init, then init, list, free and
   wipe. A failed check is only counted, so the later ones still run and the exit status reports
   them all. */
static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (last error: %s)\n", what, clip_last_error());
    ++failures;
  }
}

int main(int argc, char **argv) {
  char *listed;
  if (argc != 2) {
    fprintf(stderr, "usage: c_host STORE_DIR\n");
    return 2;
  }
  expect(strcmp(clip_last_error(), "") == 0, "no error before any call");
  /* Has to run before clip_init; the next check reads the message that this failing call leaves. */
  expect(clip_list(0, 0) == NULL, "list before init fails");
  expect(strcmp(clip_last_error(), "not initialized") == 0,
         "not initialized message");
  expect(clip_init(argv[1]) == 1, "clip_init");
  expect(g_store.initialized == 1, "g_store visible to a C host");
  listed = clip_list(0, 0);
  expect(listed != NULL, "list after init");
  clip_free_string(listed);
  clip_free_string(NULL);
  expect(clip_wipe() == 1, "wipe");
  printf("%s\n", failures ? "c_host: FAILED" : "c_host: ok");
  return failures ? 1 : 0;
}
