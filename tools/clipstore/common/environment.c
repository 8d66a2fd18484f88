/* SPDX-License-Identifier: MIT
 *
 * The environment, this program's own path and the package's other
 * programs found from it, and the directories made for the files. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment.h"
#include "messages.h"

bool env_is_set(const char *name) {
  const char *value = getenv(name);
  return value && *value;
}

const char *home_dir(void) {
  if (env_is_set("HOME"))
    return getenv("HOME");
  const struct passwd *pw = getpwuid(getuid());
  return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : NULL;
}

bool cache_dir(char *out, size_t size) {
  const char *cache = getenv("XDG_CACHE_HOME");
  const char *home = getenv("HOME");
  int n;
  if (cache && cache[0] == '/')
    n = snprintf(out, size, "%s", cache);
  else if (home && home[0] == '/')
    n = snprintf(out, size, "%s/.cache", home);
  else
    return false;
  return n > 0 && (size_t)n < size;
}

int self_path(char *out, size_t size) {
  const ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n < 0)
    return fail_errno(errno, "cannot find this program's own path");
  if ((size_t)n >= size - 1)
    return fail("cannot find this program's own path: too long");
  out[n] = '\0';
  return EXIT_OK;
}

/* Whether program is an executable file in dir, or in its subdirectory
 * sub when sub is not NULL; its path is left in out. */
static bool executable_in(const char *dir, const char *sub, const char *program,
                          char *out, size_t size) {
  const int n = sub ? snprintf(out, size, "%s/%s/%s", dir, sub, program)
                    : snprintf(out, size, "%s/%s", dir, program);
  return n > 0 && (size_t)n < size && access(out, X_OK) == 0;
}

bool find_own_program(const char *program, const char *from_bin, char *out,
                      size_t size) {
  char self[PATH_MAX];
  if (self_path(self, sizeof self) != EXIT_OK) {
    out[0] = '\0';
    return false;
  }
  char *slash = strrchr(self, '/');
  if (slash)
    *slash = '\0';
  if (executable_in(self, NULL, program, out, size) ||
      executable_in(self, from_bin, program, out, size))
    return true;
  snprintf(out, size, "%s", self);
  return false;
}

/* Makes one directory; an existing one is no failure. */
static bool make_one_dir(const char *path, char *failed_at, size_t size) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST)
    return true;
  const int err = errno;
  if (failed_at)
    snprintf(failed_at, size, "%s", path);
  errno = err;
  return false;
}

bool make_missing_dirs(const char *path, char *failed_at, size_t size) {
  char partial[PATH_MAX];
  if (snprintf(partial, sizeof partial, "%s", path) >= (int)sizeof partial) {
    if (failed_at)
      snprintf(failed_at, size, "%s", path);
    errno = ENAMETOOLONG;
    return false;
  }
  for (char *p = partial + 1; *p; ++p) {
    if (*p != '/')
      continue;
    *p = '\0';
    const bool made = make_one_dir(partial, failed_at, size);
    *p = '/';
    if (!made)
      return false;
  }
  return make_one_dir(partial, failed_at, size);
}
