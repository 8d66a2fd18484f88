/* SPDX-License-Identifier: MIT
 *
 * The commands of clipstore, each with its own option table and help: the
 * parser (main.c) and the help (help.c) read them. */
#ifndef CLIPSTORE_COMMAND_TABLE_H
#define CLIPSTORE_COMMAND_TABLE_H

#include <stdbool.h>
#include <stddef.h>

#include "option_table.h"
#include "options.h"

struct CommandInfo {
  const char *name;
  int (*run)(const Options *o);
  int min_args;  /* arguments after the command name */
  int max_args;  /* (a missing clip id may come on standard input) */
  bool takes_id; /* its first argument is a clip id */
  OptionTable options;
  const char *arguments; /* as the usage line shows them: "[ID]", or "" */
  const char *summary;   /* its line in the overview */
  const char *about;     /* what its help says after the usage line */
  const char *example;
};

extern const CommandInfo kCommands[];
extern const size_t kCommandCount;
/* The options that every command takes: --dir. */
extern const OptionTable kCommonOptions;

const CommandInfo *find_command(const char *name);

/* The row of the option that arg names, in the common table or any
 * command's: the parser reads an option before it knows the command. */
const OptionRow *find_any_option(const char *arg);

/* The row of the option whose OPT_* bit is bit. */
const OptionRow *find_option_by_bit(unsigned bit);

/* The OPT_* bits of the options that c takes. */
unsigned command_option_bits(const CommandInfo *c);

#endif
