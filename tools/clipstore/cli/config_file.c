/* SPDX-License-Identifier: MIT
 *
 * Reads the config file and applies it to the parsed command line. Each
 * key is a row naming the option it stands for; the option's own row in
 * the command table says how it takes a value and checks it, so a key
 * behaves as its option does, and an option added to the command table
 * becomes a key by adding its row here. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_table.h"
#include "config_file.h"
#include "environment.h"
#include "messages.h"

const ConfigKey kConfigKeys[] = {
    {"dir", "--dir", "CLIPSTORE_DIR", true, false, NULL},
    {"keep", "--no-keep", NULL, false, false, NULL},
    {"primary", "--primary", NULL, false, false, NULL},
    {"ignore-window", "--ignore-window", NULL, false, false, "none"},
    {"detect-secrets", "--no-detect-secrets", NULL, false, false, NULL},
    {"secret-pattern", "--secret-pattern", NULL, false, true, "none"},
    {"max-age", "--max-age", NULL, false, false, "off"},
    {"picker", "--picker", NULL, false, false, "the first one found"},
    {"paste", "--paste", NULL, false, false, "no"},
};
const size_t kConfigKeyCount = sizeof kConfigKeys / sizeof kConfigKeys[0];
_Static_assert(sizeof kConfigKeys / sizeof kConfigKeys[0] <= CONFIG_MAX_KEYS,
               "ConfigFile.from_command_line holds every key");

/* A file longer than this is no config file written by hand. */
#define CONFIG_MAX_BYTES (64 * 1024)

static ConfigFile g_config;
/* The file's bytes, which the settings' values point into for the rest of
 * the run, as the options' values point into argv. */
static char g_text[CONFIG_MAX_BYTES + 1];
/* dir with ~/ expanded. */
static char g_expanded_path[CONFIG_PATH_MAX];

const ConfigFile *loaded_config(void) {
  return &g_config;
}

static const OptionRow *key_option(const ConfigKey *key) {
  return find_any_option(key->option);
}

bool config_key_known(const ConfigKey *key) {
  return key_option(key) != NULL;
}

bool config_key_is_flag(const ConfigKey *key) {
  const OptionRow *row = key_option(key);
  return row && row->value == VALUE_NONE;
}

bool config_flag_sets_option(const ConfigKey *key, bool yes) {
  return strncmp(key->option, "--no-", 5) == 0 ? !yes : yes;
}

bool parse_config_bool(const char *text, bool *yes) {
  static const char *const kYes[] = {"yes", "true", "on"};
  static const char *const kNo[] = {"no", "false", "off"};
  for (size_t k = 0; k < 3; ++k) {
    if (strcasecmp(text, kYes[k]) == 0 || strcasecmp(text, kNo[k]) == 0) {
      *yes = strcasecmp(text, kYes[k]) == 0;
      return true;
    }
  }
  return false;
}

static bool config_path(char *out, size_t size) {
  const char *config = getenv("XDG_CONFIG_HOME");
  const char *home = home_dir();
  int n = -1;
  /* A relative XDG_CONFIG_HOME is to be ignored, as XDG says. */
  if (config && config[0] == '/')
    n = snprintf(out, size, "%s/clipstore/config", config);
  else if (home)
    n = snprintf(out, size, "%s/.config/clipstore/config", home);
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

/* Refuses a file that someone else could have written, as the store
 * directory is refused: its lines choose the store, the picker command
 * run through /bin/sh, and which copies are recorded. The opened file is
 * checked, so a link is judged by the file it leads to. Root's files are
 * trusted, as ssh trusts them. */
static int check_config_owner(int fd, const char *path) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return fail_errno(errno, "cannot read config file %s", path);
  if (!S_ISREG(st.st_mode))
    return fail("config file %s is not a regular file", path);
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return fail("config file %s is owned by another user (uid %u)", path,
                (unsigned)st.st_uid);
  if (st.st_mode & S_IWOTH)
    return fail("config file %s is writable by others (chmod go-w fixes "
                "that)",
                path);
  if (st.st_mode & S_IWGRP)
    return fail("config file %s is writable by its group (chmod go-w fixes "
                "that)",
                path);
  return EXIT_OK;
}

/* Reads the whole file into g_text: *found is false for a missing file.
 * O_NONBLOCK: a named pipe put there must not hold the command up before
 * it is refused as no regular file. */
static int read_config_text(const char *path, bool *found, size_t *len) {
  *found = false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0)
    return errno == ENOENT
               ? EXIT_OK
               : fail_errno(errno, "cannot read config file %s", path);
  *found = true;
  int status = check_config_owner(fd, path);
  *len = 0;
  while (status == EXIT_OK && *len <= CONFIG_MAX_BYTES) {
    const ssize_t n = read(fd, g_text + *len, sizeof g_text - *len);
    if (n == 0)
      break;
    if (n < 0 && errno != EINTR)
      status = fail_errno(errno, "cannot read config file %s", path);
    else if (n > 0)
      *len += (size_t)n;
  }
  close(fd);
  if (status == EXIT_OK && *len > CONFIG_MAX_BYTES)
    return fail("config file %s is longer than %d KiB", path,
                CONFIG_MAX_BYTES / 1024);
  return status;
}

static bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

/* Cuts the blanks off both ends of the NUL-terminated text, in place. */
static char *trim(char *text) {
  while (is_blank(*text))
    ++text;
  size_t n = strlen(text);
  while (n > 0 && is_blank(text[n - 1]))
    text[--n] = '\0';
  return text;
}

static const ConfigKey *find_config_key(const char *name) {
  for (size_t k = 0; k < kConfigKeyCount; ++k)
    if (strcmp(kConfigKeys[k].key, name) == 0 &&
        config_key_known(&kConfigKeys[k]))
      return &kConfigKeys[k];
  return NULL;
}

static const ConfigSetting *setting_of(const ConfigKey *key) {
  for (size_t k = 0; k < g_config.count; ++k)
    if (g_config.settings[k].key == key)
      return &g_config.settings[k];
  return NULL;
}

/* dir = ~/clips is the home directory's clips; any other dir must be an
 * absolute path, since the file is read from any working directory. */
static int expand_path(const ConfigKey *key, const char **value) {
  const char *home = home_dir();
  if (strncmp(*value, "~/", 2) == 0 && home) {
    const int n = snprintf(g_expanded_path, sizeof g_expanded_path, "%s/%s",
                           home, *value + 2);
    if (n < 0 || (size_t)n >= sizeof g_expanded_path)
      return usage_error("%s is too long", key->key);
    *value = g_expanded_path;
  }
  if (**value && **value != '/')
    return usage_error("%s needs an absolute path or one starting with ~/, "
                       "not '%s'",
                       key->key, *value);
  return EXIT_OK;
}

/* Whether the command line gave the option: its bit, or for --dir, the one
 * option without a bit, its value. */
static bool given_on_command_line(const OptionRow *row, unsigned given,
                                  const char *dir) {
  return row->bit ? (given & row->bit) != 0 : dir != NULL;
}

/* The OPT_* bits of the command's options that share a group. */
static unsigned group_bits(const CommandInfo *c) {
  unsigned bits = 0;
  for (size_t k = 0; k < c->options.count; ++k)
    if (c->options.rows[k].one_of_group)
      bits |= c->options.rows[k].bit;
  return bits;
}

/* Whether the file's value for row is for o: its command takes the option,
 * the command line did not give it (or, for an option of a group, any
 * option of that group), and no environment variable overrides it. */
static bool applies_to(const ConfigKey *key, const OptionRow *row,
                       const Options *o, unsigned given, const char *dir) {
  const CommandInfo *c = o->info;
  if (!find_option(kCommonOptions, row->name) &&
      !find_option(c->options, row->name))
    return false;
  if (given_on_command_line(row, given, dir))
    return false;
  if (row->one_of_group && (given & group_bits(c)))
    return false;
  return !(key->environment && env_is_set(key->environment));
}

/* Takes the value as the key's option takes it, into o when it applies
 * there, else into a scratch record only to check it. */
static int take_setting(const ConfigKey *key, const char *value, Options *o,
                        bool applies) {
  const OptionRow *row = key_option(key);
  Options scratch = {0};
  Options *into = applies ? o : &scratch;
  bool yes = true;
  if (row->value == VALUE_NONE) {
    if (!parse_config_bool(value, &yes))
      return usage_error("%s takes yes or no, not '%s'", key->key, value);
    if (config_flag_sets_option(key, yes))
      into->given |= row->bit;
    return EXIT_OK;
  }
  /* --paste[=KEYS]: yes is the option without a value, no its absence. */
  if (row->value == VALUE_OPTIONAL && parse_config_bool(value, &yes)) {
    if (!yes)
      return EXIT_OK;
    value = NULL;
  }
  into->given |= row->bit;
  return row->take ? row->take(value, into) : EXIT_OK;
}

/* Splits "key = value" and records it. */
static int read_setting(char *text, int line, Options *o, unsigned given,
                        const char *dir) {
  char *equals = strchr(text, '=');
  if (!equals)
    return usage_error("not a 'key = value' line: '%s'", text);
  *equals = '\0';
  const char *name = trim(text);
  const char *value = trim(equals + 1);
  const ConfigKey *key = find_config_key(name);
  if (!key)
    return usage_error("unknown key '%s'", name);
  const ConfigSetting *earlier = setting_of(key);
  if (earlier && !key->repeatable)
    return usage_error("%s is already set on line %d", key->key, earlier->line);
  if (g_config.count >= CONFIG_MAX_SETTINGS)
    return usage_error("more than %d settings", CONFIG_MAX_SETTINGS);
  if (key->is_path && expand_path(key, &value) != EXIT_OK)
    return EXIT_USAGE;
  const bool applies = applies_to(key, key_option(key), o, given, dir);
  const int status = take_setting(key, value, o, applies);
  if (status == EXIT_OK)
    g_config.settings[g_config.count++] =
        (ConfigSetting){key, value, line, applies};
  return status;
}

bool config_origin(const char *option, char *out, size_t size) {
  int line = 0;
  for (size_t k = 0; k < g_config.count; ++k) {
    const ConfigSetting *s = &g_config.settings[k];
    if (s->applied && strcmp(s->key->option, option) == 0)
      line = s->line;
  }
  if (line == 0)
    return false;
  snprintf(out, size, "%s:%d", g_config.path, line);
  return true;
}

/* Reads the lines of g_text, each error named by the file and the line. */
static int read_settings(size_t len, Options *o) {
  const unsigned given = o->given;
  const char *dir = o->dir;
  char origin[CONFIG_PATH_MAX + 32];
  int status = EXIT_OK;
  char *p = g_text;
  g_text[len] = '\0';
  for (int line = 1; status == EXIT_OK && p < g_text + len; ++line) {
    char *end = memchr(p, '\n', (size_t)(g_text + len - p));
    if (!end)
      end = g_text + len;
    *end = '\0';
    snprintf(origin, sizeof origin, "%s:%d", g_config.path, line);
    set_usage_origin(origin);
    if (strlen(p) != (size_t)(end - p)) {
      status = usage_error("the line holds a NUL byte");
      break;
    }
    char *text = trim(p);
    if (*text && *text != '#')
      status = read_setting(text, line, o, given, dir);
    p = end + 1;
  }
  set_usage_origin(NULL);
  return status;
}

static void note_command_line(const Options *o) {
  for (size_t k = 0; k < kConfigKeyCount; ++k) {
    const OptionRow *row = key_option(&kConfigKeys[k]);
    g_config.from_command_line[k] =
        row && given_on_command_line(row, o->given, o->dir);
  }
}

int apply_config_file(Options *o) {
  note_command_line(o);
  if (!config_path(g_config.path, sizeof g_config.path))
    return EXIT_OK;
  size_t len = 0;
  if (read_config_text(g_config.path, &g_config.found, &len) != EXIT_OK)
    return EXIT_FAIL;
  return g_config.found ? read_settings(len, o) : EXIT_OK;
}
