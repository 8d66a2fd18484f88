/* SPDX-License-Identifier: MIT
 *
 * Option tables: each program and each command lists its options in rows
 * (name, how it takes a value, its help), and the parser, the usage line
 * and the help are read from those rows. */
#ifndef CLIPSTORE_OPTION_TABLE_H
#define CLIPSTORE_OPTION_TABLE_H

#include <stdbool.h>
#include <stddef.h>

/* How an option takes its value. */
typedef enum OptionValue {
  VALUE_NONE,     /* a flag: --json */
  VALUE_OPTIONAL, /* --paste or --paste=KEYS, never a separate word */
  VALUE_REQUIRED, /* --dir DIR or --dir=DIR */
} OptionValue;

typedef struct OptionRow {
  const char *name; /* "--limit" */
  OptionValue value;
  const char *value_name; /* "N" in the usage line; NULL for a flag */
  /* one line of help; NULL for an option that only the program itself
   * passes (the fzf picker's --rows), which no usage or help shows */
  const char *help;
  unsigned bit; /* the bit the parser sets when it is given */
  /* of the rows that share a group, at most one may be given */
  bool one_of_group;
  /* stores the value (NULL for --paste without one) in the program's
   * settings: EXIT_OK or the exit status of an error; NULL for a flag */
  int (*take)(const char *value, void *settings);
} OptionRow;

typedef struct OptionTable {
  const OptionRow *rows;
  size_t count;
} OptionTable;

#define OPTION_TABLE(rows)                                                     \
  { (rows), sizeof(rows) / sizeof((rows)[0]) }

/* The row that arg names: "--name", or "--name=VALUE" for an option with
 * a value. NULL for any other argument. */
const OptionRow *find_option(OptionTable table, const char *arg);

/* The value of the option at argv[*i] that row names, advancing *i past a
 * separate value: false when a required value is missing. *value is NULL
 * for a flag and for an optional value not given. */
bool option_value(int argc, char **argv, int *i, const OptionRow *row,
                  const char **value);

/* Appends the options of the table as a usage line shows them, each
 * after a space: "[--limit N] [--json] [--print | --paste[=KEYS]]".
 * Returns false when out is too small. */
bool append_usage_options(OptionTable table, char *out, size_t size);

/* The group's options as a message lists them: "--print, --paste". */
bool append_group_names(OptionTable table, char *out, size_t size);

#endif
