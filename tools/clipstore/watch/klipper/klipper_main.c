/* SPDX-License-Identifier: MIT
 *
 * clipstore-klipper: answers, on the session bus, the calls that password
 * tools make to KDE's clipboard manager when they take a password off the
 * clipboard: the name org.kde.klipper, object /klipper, interface
 * org.kde.klipper.klipper, methods clearClipboardHistory and
 * clearClipboardContents (pass and gopass call the first through qdbus).
 * Each watcher starts it as "clipstore-klipper DIR WATCHER_PID"; it ends
 * with the watcher, and quietly at once when there is no session bus or
 * the name is taken (by Klipper itself, or by another watcher's helper).
 * A program of its own so that only it loads the D-Bus library. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include "messages.h"
#include "recent_clips.h"

#define KLIPPER_NAME "org.kde.klipper"
#define KLIPPER_PATH "/klipper"
#define KLIPPER_INTERFACE "org.kde.klipper.klipper"

/* The calls answer once the clips are erased, so that the caller's next
 * copy (pass puts the previous clipboard back) comes after the erasure;
 * an erasure that failed (said on stderr) is answered with an error, so
 * that the caller is not told the password is gone. */
static int answer_clear(sd_bus_message *m, const char *dir,
                        bool whole_history) {
  if (erase_recent_clips(dir, whole_history, (int64_t)time(NULL)) < 0)
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED,
                                      "the clipboard history could not be "
                                      "cleared");
  return sd_bus_reply_method_return(m, "");
}

static int on_clear_history(sd_bus_message *m, void *dir, sd_bus_error *e) {
  (void)e;
  return answer_clear(m, dir, true);
}

static int on_clear_contents(sd_bus_message *m, void *dir, sd_bus_error *e) {
  (void)e;
  return answer_clear(m, dir, false);
}

static const sd_bus_vtable kKlipper[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("clearClipboardHistory", "", "", on_clear_history,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("clearClipboardContents", "", "", on_clear_contents,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

/* Serves calls until the bus goes away. */
static int serve(sd_bus *bus) {
  for (;;) {
    int r = sd_bus_process(bus, NULL);
    if (r > 0)
      continue;
    if (r >= 0)
      r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR)
      return r == -ECONNRESET || r == -ENOTCONN
                 ? EXIT_OK
                 : fail("the session bus failed: %s", strerror(-r));
  }
}

/* Takes the name and serves; EXIT_OK without serving when there is no
 * bus or the name is taken. */
static int answer_on_bus(const char *dir) {
  sd_bus *bus = NULL;
  if (sd_bus_open_user(&bus) < 0)
    return EXIT_OK;
  int status = EXIT_OK;
  int r = sd_bus_add_object_vtable(bus, NULL, KLIPPER_PATH, KLIPPER_INTERFACE,
                                   kKlipper, (void *)dir);
  if (r < 0)
    status = fail("cannot offer %s on the session bus: %s", KLIPPER_PATH,
                  strerror(-r));
  /* Klipper started later may take the name over. */
  else if ((r = sd_bus_request_name(bus, KLIPPER_NAME,
                                    SD_BUS_NAME_ALLOW_REPLACEMENT)) >= 0)
    status = serve(bus);
  else if (r != -EEXIST && r != -EALREADY)
    status = fail("cannot take the name %s on the session bus: %s",
                  KLIPPER_NAME, strerror(-r));
  sd_bus_flush_close_unref(bus);
  return status;
}

int main(int argc, char **argv) {
  char *end = NULL;
  const long watcher = argc == 3 ? strtol(argv[2], &end, 10) : 0;
  if (argc != 3 || !*argv[1] || end == argv[2] || *end || watcher <= 0) {
    fail("usage: clipstore-klipper DIR WATCHER_PID (run by the watchers of "
         "`clipstore watch`; see clipstore(1))");
    return EXIT_USAGE;
  }
  /* It ends with the watcher, even one killed outright; the check after
   * covers a watcher gone before the request was made. */
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != (pid_t)watcher)
    return EXIT_OK;
  return answer_on_bus(argv[1]);
}
