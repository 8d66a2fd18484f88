/* A small host: opens a throwaway store and walks through the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "clipstore.h"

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
  printf("initialised: %d clips, next id %d\n", g_store.entry_count,
         g_store.next_id);
  return 0;
}
