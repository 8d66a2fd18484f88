/* SPDX-License-Identifier: MIT
 *
 * `clipstore pause [--for DURATION]`, `clipstore resume` and
 * `clipstore status`: recording by the watchers stopped for a while, or
 * until resumed, and a look at the state of recording. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "clipstore.h"
#include "messages.h"
#include "options.h"
#include "pause_commands.h"
#include "settings_report.h"
#include "store_dir.h"
#include "watch_lock.h"
#include "watched_capture.h"

bool parse_duration(const char *text, int64_t *seconds) {
  int64_t total = 0;
  const char *p = text;
  if (!*p)
    return false;
  while (*p) {
    if (*p < '0' || *p > '9')
      return false;
    errno = 0;
    char *end = NULL;
    const long long count = strtoll(p, &end, 10);
    if (errno != 0 || count > MAX_PAUSE_SECONDS)
      return false;
    static const char kUnits[] = "smhdw";
    static const int64_t kSeconds[] = {1, 60, 3600, 86400, 7 * 86400};
    const char *unit = *end ? strchr(kUnits, *end) : NULL;
    if (!unit)
      return false;
    total += count * kSeconds[unit - kUnits];
    if (total > MAX_PAUSE_SECONDS)
      return false;
    p = end + 1;
  }
  *seconds = total;
  return total > 0;
}

int run_pause(const Options *o) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  const time_t until =
      (o->given & OPT_FOR) ? time(NULL) + (time_t)o->pause_seconds : 0;
  if (pause_recording(dir, until) != EXIT_OK)
    return EXIT_FAIL;
  return finish_output();
}

int run_resume(const Options *o) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  if (resume_recording(dir) != EXIT_OK)
    return EXIT_FAIL;
  return finish_output();
}

int run_status(const Options *o) {
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  time_t until = 0;
  if (!recording_paused(dir, &until)) {
    fputs("recording: on\n", stdout);
  } else if (until == 0) {
    fputs("recording: paused until resumed\n", stdout);
  } else {
    char when[64];
    struct tm local;
    localtime_r(&until, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local);
    printf("recording: paused until %s\n", when);
  }
  if (print_running_watchers(dir, stdout) != EXIT_OK)
    return EXIT_FAIL;
  print_settings(dir, stdout);
  return finish_output();
}
