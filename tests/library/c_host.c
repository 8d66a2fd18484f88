/* SPDX-License-Identifier: MIT */
/* A C99 host of the public header: initialises a store, reads errors, reads
 * a clip's kind, label, image bytes and image path through the exports,
 * walks the clips newest first, and closes the store. */
#include <stdio.h>
#include <string.h>

#include "clipstore.h"

static int failures = 0;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (last error: %s)\n", what, clip_last_error());
    ++failures;
  }
}

/* Captures an image with a label and reads all three back. */
static void read_back_an_image(void) {
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 0xff};
  char *pushed = clip_push_image(png, (int32_t)sizeof png, "shot");
  char *label = NULL;
  unsigned char *bytes = NULL;
  size_t len = 0;
  expect(pushed != NULL, "push image");
  clip_free_string(pushed);
  expect(clip_get_kind(1) == CLIP_KIND_IMAGE, "kind of the image");
  expect(clip_get_label(1, &label) == 1 && label && strcmp(label, "shot") == 0,
         "label of the image");
  clip_free_string(label);
  expect(clip_get_image(1, &bytes, &len) == 1 && len == sizeof png &&
             memcmp(bytes, png, sizeof png) == 0,
         "bytes of the image");
  clip_free_string((char *)bytes);
  expect(clip_get_image(2, &bytes, &len) == 0 && bytes == NULL,
         "no bytes of a missing clip");
  expect(strcmp(clip_last_error(), "clip id 2 not found") == 0,
         "missing clip message");
}

/* After a text above the image: the walk sees both, newest first, and the
 * image's path names the store's file. */
static void walk_the_clips(const char *dir) {
  char *pushed = clip_push_text("words");
  const ClipEntry *newest, *oldest;
  char path[CLIP_DIR_MAX + 32], expected[CLIP_DIR_MAX + 32];
  expect(pushed != NULL, "push text");
  clip_free_string(pushed);
  expect(clip_count() == 2, "two clips");
  newest = clip_entry_at(0);
  oldest = clip_entry_at(1);
  expect(newest && newest->kind == CLIP_KIND_TEXT && newest->text &&
             strcmp(newest->text, "words") == 0,
         "the text is the newest");
  expect(oldest && oldest->id == 1 && oldest->label &&
             strcmp(oldest->label, "shot") == 0,
         "the image is the oldest");
  expect(clip_entry_at(2) == NULL, "nothing past the oldest");
  snprintf(expected, sizeof expected, "%s/img_1.png", dir);
  expect(clip_image_path(1, path, sizeof path) == 1 &&
             strcmp(path, expected) == 0,
         "path of the image");
}

int main(int argc, char **argv) {
  char *listed;
  if (argc != 2) {
    fprintf(stderr, "usage: c_host STORE_DIR\n");
    return 2;
  }
  expect(strcmp(clip_last_error(), "") == 0, "no error before any call");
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
  read_back_an_image();
  walk_the_clips(argv[1]);
  expect(clip_loaded_dir() && strcmp(clip_loaded_dir(), argv[1]) == 0,
         "loaded directory");
  clip_close();
  expect(clip_loaded_dir() == NULL, "no directory after close");
  expect(clip_get_kind(1) == -1 &&
             strcmp(clip_last_error(), "not initialized") == 0,
         "closed store refuses calls");
  expect(clip_init(argv[1]) == 1 && clip_get_kind(1) == CLIP_KIND_IMAGE,
         "the image is still there after close and init");
  expect(clip_wipe() == 1, "wipe at the end");
  printf("%s\n", failures ? "c_host: FAILED" : "c_host: ok");
  return failures ? 1 : 0;
}
