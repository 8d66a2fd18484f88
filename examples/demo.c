/* SPDX-License-Identifier: MIT */
/* A small host: opens a throwaway store and walks through every operation
 * of the library, printing each call and what it returned. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipstore.h"

/* Prints a returned string (or the error) and releases it. */
static void show(const char *call, char *result) {
  if (result)
    printf("%-40s -> %s\n", call, result);
  else
    printf("%-40s -> failed: %s\n", call, clip_last_error());
  clip_free_string(result);
}

static void show_status(const char *call, int ok) {
  if (ok)
    printf("%-40s -> ok\n", call);
  else
    printf("%-40s -> failed: %s\n", call, clip_last_error());
}

/* Eight bytes of PNG signature and a little payload. */
static const unsigned char kImage[] = {0x89, 'P',  'N',  'G',  '\r', '\n',
                                       0x1a, '\n', 0x00, 0x01, 0x02, 0x03};

int main(void) {
  char dir[] = "/tmp/clipstore-demo-XXXXXX";
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 1;
  }
  printf("store directory: %s\n", dir);
  if (!clip_init(dir)) {
    fprintf(stderr, "clip_init failed: %s\n", clip_last_error());
    return 1;
  }
  printf("initialised: %d clips, next id %d\n\n", g_store.entry_count,
         g_store.next_id);

  show("clip_push_text(\"hello world\")", clip_push_text("hello world"));
  show("clip_push_text(\"hello world\")", clip_push_text("hello world"));
  show("clip_push_text(\"Hello again\")", clip_push_text("Hello again"));
  show("clip_push_text(\"ssh-keygen -t ed25519\")",
       clip_push_text("ssh-keygen -t ed25519"));
  show("clip_push_image(png, 12, \"logo\")",
       clip_push_image(kImage, (int32_t)sizeof kImage, "logo"));
  show("clip_push_text(\"\\xff\")", clip_push_text("\xff"));

  show("clip_list(0, 0)", clip_list(0, 0));
  show("clip_list(1, 2)", clip_list(1, 2));
  show("clip_get(1)", clip_get(1));
  show("clip_get(4)", clip_get(4));
  show("clip_search(\"hello\", 0)", clip_search("hello", 0));

  show_status("clip_pin(3, 1)", clip_pin(3, 1));
  show_status("clip_delete(1)", clip_delete(1));
  show_status("clip_delete(1)", clip_delete(1));
  show("clip_list(0, 0)", clip_list(0, 0));

  show_status("clip_wipe()", clip_wipe());
  show("clip_list(0, 0)", clip_list(0, 0));
  show("clip_push_text(\"after the wipe\")", clip_push_text("after the wipe"));

  /* Remove the throwaway store: a wipe leaves only a fresh index. */
  clip_wipe();
  char index[sizeof dir + 16];
  snprintf(index, sizeof index, "%s/clips.json", dir);
  unlink(index);
  rmdir(dir);
  return 0;
}
