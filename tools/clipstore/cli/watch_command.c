/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch`: picks the Wayland or the X11 watcher, makes sure no
 * other watcher records the same display into the same store, and runs
 * the watcher's program (each a program of its own, so that the display
 * libraries load only for it) with the resolved store directory. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clipstore.h"
#include "config_file.h"
#include "environment.h"
#include "messages.h"
#include "options.h"
#include "store_dir.h"
#include "watch_command.h"
#include "watch_lock.h"

/* Where the watcher program is: beside this program (a build tree), else
 * where the installation puts it relative to this program's directory. */
static int find_watcher(const char *program, char *out, size_t size) {
  if (find_own_program(program, CLIPSTORE_WATCHERS_FROM_BIN, out, size))
    return EXIT_OK;
  /* out holds this program's directory, or "" after a message. */
  if (!out[0])
    return EXIT_FAIL;
  return fail("the watcher %s is not installed beside %s or in %s/%s", program,
              out, out, CLIPSTORE_WATCHERS_FROM_BIN);
}

/* Runs the watcher program in this process's place: the service manager
 * or shell that started `clipstore watch` sees its signals and status,
 * and it holds the lock taken here. */
static int run_watcher(const char *program, const char *dir, const Options *o) {
  char path[PATH_MAX];
  if (find_watcher(program, path, sizeof path) != EXIT_OK)
    return EXIT_FAIL;
  /* The program and DIR, three flags, two options with a value and each
   * pattern with its option, then NULL. */
  char *argv[2 + 3 + 2 * (2 + MAX_SECRET_PATTERNS) + 1] = {path, (char *)dir};
  int argc = 2;
  if (o->given & OPT_PRIMARY)
    argv[argc++] = "--primary";
  if (o->given & OPT_NO_KEEP)
    argv[argc++] = "--no-keep";
  if (o->ignore_window) {
    argv[argc++] = "--ignore-window";
    argv[argc++] = (char *)o->ignore_window;
  }
  char max_age[32];
  if (o->max_age_seconds > 0) {
    snprintf(max_age, sizeof max_age, "%lld", (long long)o->max_age_seconds);
    argv[argc++] = "--max-age";
    argv[argc++] = max_age;
  }
  if (o->given & OPT_NO_DETECT_SECRETS)
    argv[argc++] = "--no-detect-secrets";
  for (int i = 0; i < o->secret_pattern_count; ++i) {
    argv[argc++] = "--secret-pattern";
    argv[argc++] = (char *)o->secret_patterns[i];
  }
  argv[argc] = NULL;
  execv(path, argv);
  return fail_errno(errno, "cannot run %s", path);
}

/* Runs "clipstore-wayland-watch --probe": EXIT_OK when the compositor
 * offers data-control, EXIT_NO_DATA_CONTROL, or EXIT_FAIL (after the
 * probe's or this function's message). What the probe prints of the
 * protocol it found is not watch's to say. */
static int probe_data_control(void) {
  char path[PATH_MAX];
  if (find_watcher("clipstore-wayland-watch", path, sizeof path) != EXIT_OK)
    return EXIT_FAIL;
  const pid_t pid = fork();
  if (pid < 0)
    return fail_errno(errno, "cannot start %s", path);
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
      dup2(null, STDOUT_FILENO);
    execl(path, path, "--probe", (char *)NULL);
    _exit(fail_errno(errno, "cannot run %s", path));
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return fail_errno(errno, "cannot wait for %s", path);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == EXIT_OK ||
                            WEXITSTATUS(status) == EXIT_NO_DATA_CONTROL))
    return WEXITSTATUS(status);
  return EXIT_FAIL;
}

/* Picks the display to watch: *wayland tells which. A compositor without
 * data-control (GNOME's Mutter) still mirrors its clipboard to and from
 * its Xwayland, so the X selection there holds every copy. */
static int choose_display(const Options *o, bool *wayland) {
  *wayland = !(o->given & OPT_X11) && env_is_set("WAYLAND_DISPLAY");
  if (!*wayland) {
    if (!env_is_set("DISPLAY"))
      return fail("no display to watch: neither WAYLAND_DISPLAY nor DISPLAY "
                  "is set");
    return EXIT_OK;
  }
  /* Refused before the fallback too: on Xwayland only X windows could be
   * told apart. A pattern from the config file is refused as well, by its
   * line: ignoring it would record the copies it was meant to skip. */
  if (o->ignore_window) {
    char origin[CONFIG_PATH_MAX + 32];
    if (config_origin("--ignore-window", origin, sizeof origin))
      set_usage_origin(origin);
    return usage_error("--ignore-window works only on X11: Wayland has no "
                       "portable way to know the active window");
  }
  const int probe = probe_data_control();
  if (probe != EXIT_NO_DATA_CONTROL)
    return probe;
  if (!env_is_set("DISPLAY"))
    return fail("the compositor offers no data-control protocol "
                "(ext_data_control_manager_v1 or "
                "zwlr_data_control_manager_v1) and no X display is set to "
                "watch instead: run watch with DISPLAY set to an X server "
                "whose clipboard the compositor mirrors (on GNOME, install "
                "xwayland), or on a compositor with data-control (sway, "
                "KDE Plasma, Hyprland)");
  fprintf(stderr,
          "clipstore: the compositor offers no data-control protocol; "
          "watching the X clipboard on %s, which it mirrors\n",
          getenv("DISPLAY"));
  *wayland = false;
  return EXIT_OK;
}

int run_watch(const Options *o) {
  bool wayland;
  const int chosen = choose_display(o, &wayland);
  if (chosen != EXIT_OK)
    return chosen;
  char dir[CLIP_DIR_MAX];
  if (prepare_store_dir(o->dir, dir, sizeof dir) != EXIT_OK)
    return EXIT_FAIL;
  char absolute[PATH_MAX];
  if (!realpath(dir, absolute))
    return fail_errno(errno, "cannot resolve store directory %s", dir);
  int lock_fd = -1;
  /* A second watcher of the same display and store is not a failure: a
   * service manager must not restart it. */
  switch (claim_watcher(absolute, wayland,
                        getenv(wayland ? "WAYLAND_DISPLAY" : "DISPLAY"),
                        &lock_fd)) {
  case WATCHER_ALREADY_RUNNING:
    return EXIT_OK;
  case WATCHER_CLAIM_FAILED:
    return EXIT_FAIL;
  default:
    break;
  }
  return run_watcher(
      wayland ? "clipstore-wayland-watch" : "clipstore-x11-watch", absolute, o);
}
