/* SPDX-License-Identifier: MIT
 *
 * The settings in force, as status shows them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config_file.h"
#include "environment.h"
#include "settings_report.h"
#include "visible_text.h"

static void print_line(const char *key, const char *value, const char *source,
                       int line, FILE *out) {
  fprintf(out, "%s: ", key);
  write_visible(value, strlen(value), out);
  if (line > 0)
    fprintf(out, " (%s line %d)\n", source, line);
  else
    fprintf(out, " (%s)\n", source);
}

/* A flag's value as yes or no, whichever word the file used. */
static const char *shown_value(const ConfigKey *key, const char *value) {
  bool yes;
  if (config_key_is_flag(key) && parse_config_bool(value, &yes))
    return yes ? "yes" : "no";
  return value;
}

/* What a key is when nothing sets it: a flag's option not given. */
static const char *default_value(const ConfigKey *key, const char *dir) {
  if (key->is_path)
    return dir;
  if (config_key_is_flag(key))
    return config_flag_sets_option(key, true) ? "no" : "yes";
  return key->default_text ? key->default_text : "none";
}

static void print_key(size_t k, const char *dir, FILE *out) {
  const ConfigKey *key = &kConfigKeys[k];
  const ConfigFile *config = loaded_config();
  /* Only the store directory is both a key and an option of status. */
  if (config->from_command_line[k] && key->is_path) {
    print_line(key->key, dir, "command line", 0, out);
    return;
  }
  if (key->environment && env_is_set(key->environment)) {
    char source[64];
    snprintf(source, sizeof source, "environment %s", key->environment);
    print_line(key->key, key->is_path ? dir : getenv(key->environment), source,
               0, out);
    return;
  }
  bool set = false;
  for (size_t i = 0; i < config->count; ++i) {
    const ConfigSetting *s = &config->settings[i];
    if (s->key != key)
      continue;
    print_line(key->key, key->is_path ? dir : shown_value(key, s->value),
               "config file", s->line, out);
    set = true;
  }
  if (!set)
    print_line(key->key, default_value(key, dir), "default", 0, out);
}

void print_settings(const char *dir, FILE *out) {
  const ConfigFile *config = loaded_config();
  if (!config->path[0])
    fputs("config file: none (neither XDG_CONFIG_HOME nor HOME is set)\n", out);
  else
    fprintf(out, "config file: %s%s\n", config->path,
            config->found ? "" : " (not found)");
  for (size_t k = 0; k < kConfigKeyCount; ++k)
    if (config_key_known(&kConfigKeys[k]))
      print_key(k, dir, out);
}
