/* SPDX-License-Identifier: MIT */
/* A program built against an installed clipstore: stores a text in the
 * directory named on the command line and reads it back. */
#include <stdio.h>
#include <string.h>

#include <clipstore.h>

static int check(int ok, const char *what) {
  if (!ok)
    fprintf(stderr, "consumer: %s failed: %s\n", what, clip_last_error());
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: consumer STORE_DIR\n");
    return 2;
  }
  if (!check(clip_init(argv[1]), "clip_init"))
    return 1;
  char *pushed = clip_push_text("installed and linked");
  int ok = check(pushed && strcmp(pushed, "{\"id\":1,\"dedup\":0}") == 0,
                 "clip_push_text");
  clip_free_string(pushed);
  char *text = clip_get(1);
  ok = check(text && strcmp(text, "installed and linked") == 0, "clip_get") &&
       ok;
  clip_free_string(text);
  if (ok)
    printf("consumer: ok\n");
  return ok ? 0 : 1;
}
