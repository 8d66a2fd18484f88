/* SPDX-License-Identifier: MIT
 *
 * `clipstore watch` on Wayland: wl-clipboard's `wl-paste --watch` runs this
 * very command's `store` for every copy, and this process supervises it.
 *
 * One wl-paste per selection, without --type: wl-paste picks the offered
 * type itself (text when there is text, else what the owner offers first,
 * such as image/png), and `store` tells a PNG by its signature. Separate
 * watchers for text and for images would both fire for a copy that offers
 * both, storing it twice. wl-paste also sets CLIPBOARD_STATE, so `store`
 * skips what password managers mark as sensitive. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli.h"
#include "watch.h"

/* How long wl-paste may take to end after it is asked to. */
#define STOP_GRACE_MS 2000

typedef struct Child {
  pid_t pid;
  const char *what; /* "wl-paste" or "wl-paste --primary" */
} Child;

/* In the child: ends with the watcher even when the watcher is killed,
 * takes the default signal mask back, runs wl-paste. An exec failure goes
 * back to the parent through the pipe. */
static void run_child(char **argv, pid_t parent, int error_fd) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent)
    _exit(127);
  /* Its own process group: a terminal's Ctrl-C reaches the watcher, which
   * forwards it, so there is one way to stop and one exit status. */
  setpgid(0, 0);
  /* A watcher started in the background of a shell may have SIGINT
   * ignored, which exec would hand on; the forwarded signal must work. */
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  execvp(argv[0], argv);
  const int err = errno;
  if (write(error_fd, &err, sizeof err) < 0) {
    /* Nothing more to report with. */
  }
  _exit(127);
}

static int spawn(char **argv, Child *child) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail("cannot start wl-paste: %s", strerror(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0)
    run_child(argv, parent, pipe_fds[1]);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return fail("cannot start wl-paste: %s", strerror(errno));
  }
  int err = 0;
  ssize_t n;
  while ((n = read(pipe_fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(pipe_fds[0]);
  if (n == (ssize_t)sizeof err) {
    waitpid(pid, NULL, 0);
    if (err == ENOENT)
      return fail("wl-paste is not in PATH; install wl-clipboard");
    return fail("cannot run wl-paste: %s", strerror(err));
  }
  child->pid = pid;
  return EXIT_OK;
}

static void report_end(const Child *c, int wait_status) {
  if (WIFEXITED(wait_status))
    fail("%s ended with status %d", c->what, WEXITSTATUS(wait_status));
  else if (WIFSIGNALED(wait_status))
    fail("%s was killed by signal %d (%s)", c->what, WTERMSIG(wait_status),
         strsignal(WTERMSIG(wait_status)));
}

/* Reaps ended children; returns the index of one that ended, or -1. */
static int reap(Child *children, int count, int *wait_status) {
  int ended = -1;
  for (int i = 0; i < count; ++i) {
    if (children[i].pid <= 0)
      continue;
    int status = 0;
    if (waitpid(children[i].pid, &status, WNOHANG) == children[i].pid) {
      children[i].pid = 0;
      if (ended < 0) {
        ended = i;
        *wait_status = status;
      }
    }
  }
  return ended;
}

static bool any_running(const Child *children, int count) {
  for (int i = 0; i < count; ++i)
    if (children[i].pid > 0)
      return true;
  return false;
}

/* Sends signo to every child, waits a little for them, then kills what is
 * left. */
static void stop_children(Child *children, int count, int signo,
                          int signal_fd) {
  for (int i = 0; i < count; ++i)
    if (children[i].pid > 0)
      kill(children[i].pid, signo);
  int ignored;
  for (int waited = 0; waited < STOP_GRACE_MS; waited += 50) {
    reap(children, count, &ignored);
    if (!any_running(children, count))
      return;
    struct pollfd p = {signal_fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      struct signalfd_siginfo info;
      if (read(signal_fd, &info, sizeof info) < 0) {
        /* Only wakes the wait; the children are checked again. */
      }
    }
  }
  for (int i = 0; i < count; ++i)
    if (children[i].pid > 0) {
      kill(children[i].pid, SIGKILL);
      waitpid(children[i].pid, NULL, 0);
      children[i].pid = 0;
    }
}

/* Waits for a stop signal (EXIT_OK, forwarded to the children) or for a
 * child to end (EXIT_FAIL after a message). */
static int supervise(Child *children, int count, int signal_fd) {
  for (;;) {
    struct signalfd_siginfo info;
    const ssize_t n = read(signal_fd, &info, sizeof info);
    if (n < 0 && errno == EINTR)
      continue;
    if (n != (ssize_t)sizeof info) {
      stop_children(children, count, SIGTERM, signal_fd);
      return fail("cannot read signals: %s", strerror(errno));
    }
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
      stop_children(children, count, (int)info.ssi_signo, signal_fd);
      return EXIT_OK;
    }
    int wait_status = 0;
    const int ended = reap(children, count, &wait_status);
    if (ended >= 0) {
      report_end(&children[ended], wait_status);
      stop_children(children, count, SIGTERM, signal_fd);
      return EXIT_FAIL;
    }
  }
}

int watch_wayland(const char *dir, bool primary) {
  char self[PATH_MAX];
  if (self_path(self, sizeof self) != EXIT_OK)
    return EXIT_FAIL;
  const int signal_fd = open_stop_signals(SIGCHLD);
  if (signal_fd < 0)
    return EXIT_FAIL;
  char *clipboard_argv[] = {"wl-paste",  "--watch", self, "--dir",
                            (char *)dir, "store",   NULL};
  char *primary_argv[] = {"wl-paste", "--primary", "--watch", self,
                          "--dir",    (char *)dir, "store",   NULL};
  Child children[2] = {{0, "wl-paste"}, {0, "wl-paste --primary"}};
  const int count = primary ? 2 : 1;
  int status = spawn(clipboard_argv, &children[0]);
  if (status == EXIT_OK && primary)
    status = spawn(primary_argv, &children[1]);
  if (status == EXIT_OK)
    status = supervise(children, count, signal_fd);
  else
    stop_children(children, count, SIGTERM, signal_fd);
  close(signal_fd);
  return status;
}
