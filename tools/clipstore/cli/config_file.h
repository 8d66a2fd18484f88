/* SPDX-License-Identifier: MIT
 *
 * The config file, $XDG_CONFIG_HOME/clipstore/config: one "key = value" a
 * line, each key standing for an option of the command line, whose own
 * check takes its value. A flag on the command line overrides the file. */
#ifndef CLIPSTORE_CONFIG_FILE_H
#define CLIPSTORE_CONFIG_FILE_H

#include <stdbool.h>
#include <stddef.h>

#include "options.h"

/* One key of the file and the option it stands for. */
typedef struct ConfigKey {
  const char *key;    /* "primary" */
  const char *option; /* "--primary"; a key whose option this build lacks
                         is an unknown key */
  /* an environment variable that, when set, overrides the file's value
   * (CLIPSTORE_DIR for dir), or NULL */
  const char *environment;
  bool is_path;    /* absolute, or ~/ at its start for the home directory */
  bool repeatable; /* each line adds a value; else a second line is an error */
  /* what status shows when nothing sets a key that takes a value */
  const char *default_text;
} ConfigKey;

extern const ConfigKey kConfigKeys[];
extern const size_t kConfigKeyCount;

/* One line of the file that set a key. */
typedef struct ConfigSetting {
  const ConfigKey *key;
  const char *value; /* as written, after trimming (dir: ~/ expanded) */
  int line;
  bool applied; /* taken by the command that read it */
} ConfigSetting;

#define CONFIG_MAX_SETTINGS 256
#define CONFIG_MAX_KEYS 16
#define CONFIG_PATH_MAX 4096

/* The file as the last apply_config_file read it. */
/* The small members come first and the settings last, so that a command
 * run without a config file touches one page of it. */
typedef struct ConfigFile {
  bool found;
  size_t count;
  /* the keys, by their index in kConfigKeys, that the command line gave */
  bool from_command_line[CONFIG_MAX_KEYS];
  char path[CONFIG_PATH_MAX]; /* "" when neither XDG_CONFIG_HOME nor HOME is
                                 known */
  ConfigSetting settings[CONFIG_MAX_SETTINGS];
} ConfigFile;

const ConfigFile *loaded_config(void);

/* Whether the key's option exists in this build. */
bool config_key_known(const ConfigKey *key);
/* Whether the key's option is a flag (yes or no in the file). */
bool config_key_is_flag(const ConfigKey *key);
/* The value of a flag's key that the option stands for ("no" for keep,
 * whose option is --no-keep; "yes" for primary). */
bool config_flag_sets_option(const ConfigKey *key, bool yes);
/* yes, true, on or no, false, off (any case) into *yes. */
bool parse_config_bool(const char *text, bool *yes);

/* Whether the value in force of the option came from the config file:
 * then "FILE:LINE" of its (last) line is in out, for a message about it. */
bool config_origin(const char *option, char *out, size_t size);

/* Reads the config file, checks every line, and applies to o the settings
 * of the options that its command takes and that the command line did not
 * give. A missing file is no error. EXIT_OK; EXIT_USAGE after a message
 * naming the file and line of an unknown key or a bad value; EXIT_FAIL
 * after a message when the file cannot be read or is not to be trusted. */
int apply_config_file(Options *o);

#endif
