/* SPDX-License-Identifier: MIT
 *
 * `clipstore forget --older-than DURATION`: erases the unpinned clips
 * DURATION old or older, as delete erases them, and says how many went:
 * "forgot 3 clips older than 30d". */
#include <stdint.h>
#include <stdio.h>

#include "clipstore.h"
#include "expiry.h"
#include "forget_command.h"
#include "messages.h"
#include "store_dir.h"

int run_forget(const Options *o) {
  if (!(o->given & OPT_OLDER_THAN))
    return usage_error("forget needs --older-than DURATION");
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  int32_t erased = 0;
  if (forget_clips_older_than(dir, o->older_than_seconds, &erased) != EXIT_OK)
    return EXIT_FAIL;
  printf("forgot %d clip%s older than %s\n", (int)erased,
         erased == 1 ? "" : "s", o->older_than);
  return finish_output();
}
