/* SPDX-License-Identifier: MIT
 *
 * clipstore: the command-line host of the clipboard-history library.
 * This file parses the command line, checks every argument before the
 * store is touched (a usage error changes nothing) and runs the command. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "command_table.h"
#include "config_file.h"
#include "help.h"
#include "input.h"
#include "list_lines.h"
#include "messages.h"
#include "options.h"
#include "visible_text.h"

#ifndef CLIPSTORE_VERSION
#define CLIPSTORE_VERSION "unknown"
#endif

/* What the command line asks for besides a command. */
typedef enum Request { REQUEST_COMMAND, REQUEST_HELP, REQUEST_VERSION } Request;

/* Handles one option at argv[*i], advancing *i past a separate value;
 * returns EXIT_OK or a usage error. The command may not be known yet, so
 * the option is looked up in every command's table; whether the command
 * takes it is checked once the whole line is read. */
static int parse_option(int argc, char **argv, int *i, Options *o) {
  const char *arg = argv[*i];
  const OptionRow *row = find_any_option(arg);
  if (!row)
    return usage_error("unknown option '%s'", arg);
  const char *value = NULL;
  if (!option_value(argc, argv, i, row, &value))
    return usage_error("option %s needs a value", row->name);
  o->given |= row->bit;
  return row->take ? row->take(value, o) : EXIT_OK;
}

static int add_word(const char *arg, Options *o) {
  if (!o->info) {
    o->info = find_command(arg);
    return o->info ? EXIT_OK : usage_error("unknown command '%s'", arg);
  }
  if (o->positional_count >= MAX_POSITIONAL)
    return usage_error("too many arguments for %s", o->info->name);
  o->positional[o->positional_count++] = arg;
  return EXIT_OK;
}

/* The clip id of the one line on standard input (a line of list output,
 * as a picker hands it on), read when the command line names none. */
static int read_id_from_input(Options *o) {
  if (isatty(STDIN_FILENO))
    return usage_error("%s needs a clip id", o->info->name);
  enum { kLineMax = 65536 };
  Input in = {0};
  if (read_input(&in, kLineMax) != EXIT_OK)
    return EXIT_FAIL;
  int status = EXIT_OK;
  const unsigned char *end = in.len ? memchr(in.bytes, '\n', in.len) : NULL;
  const size_t line_len = end ? (size_t)(end - in.bytes) : in.len;
  if (in.total == 0)
    status = usage_error("%s needs a clip id: none given and none on "
                         "standard input",
                         o->info->name);
  else if (in.total > kLineMax || (end && line_len + 1 != in.len))
    status = usage_error("%s reads one line from standard input, not more",
                         o->info->name);
  else {
    char line[kLineMax + 1];
    memcpy(line, in.bytes, line_len);
    line[line_len] = '\0';
    if (memchr(in.bytes, '\0', line_len) || !parse_clip_id(line, &o->id)) {
      char shown[3 * 64 + 1];
      visible_copy(line, line_len < 64 ? line_len : 64, shown, sizeof shown);
      status = usage_error("not a clip id on standard input: '%s'", shown);
    }
  }
  free_input(&in);
  return status;
}

/* Of several options that c does not take, the one of the lowest bit is
 * named; of the options of its group, at most one may be given. */
static int check_options_taken(const CommandInfo *c, unsigned given) {
  const unsigned refused = given & ~command_option_bits(c);
  if (refused)
    return usage_error("%s does not take %s", c->name,
                       find_option_by_bit(refused & -refused)->name);
  unsigned in_group = 0;
  for (size_t k = 0; k < c->options.count; ++k)
    if (c->options.rows[k].one_of_group)
      in_group |= given & c->options.rows[k].bit;
  if (!(in_group & (in_group - 1)))
    return EXIT_OK;
  char names[256] = "";
  append_group_names(c->options, names, sizeof names);
  return usage_error("%s takes one of %s", c->name, names);
}

/* Checks the words against the command's arity and options, and reads the
 * clip id. */
static int check_command(Options *o) {
  const CommandInfo *c = o->info;
  if (!c)
    return usage_error("no command given");
  if (o->positional_count < c->min_args)
    return usage_error("%s needs an argument", c->name);
  if (o->positional_count > c->max_args)
    return usage_error("%s takes no argument '%s'", c->name,
                       o->positional[c->max_args]);
  const int status = check_options_taken(c, o->given);
  if (status != EXIT_OK)
    return status;
  if (c->takes_id && o->positional_count == 0)
    return read_id_from_input(o);
  if (c->takes_id && !parse_clip_id(o->positional[0], &o->id))
    return usage_error("not a clip id: '%s'", o->positional[0]);
  return EXIT_OK;
}

/* Fills o from the command line: EXIT_OK or a usage error. */
static int parse_arguments(int argc, char **argv, Options *o,
                           Request *request) {
  bool words_only = false;
  *request = REQUEST_COMMAND;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int status = EXIT_OK;
    if (words_only || arg[0] != '-' || arg[1] == '\0') {
      status = add_word(arg, o);
    } else if (strcmp(arg, "--") == 0) {
      words_only = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      *request = REQUEST_HELP;
      return EXIT_OK;
    } else if (strcmp(arg, "--version") == 0) {
      *request = REQUEST_VERSION;
      return EXIT_OK;
    } else {
      status = parse_option(argc, argv, &i, o);
    }
    if (status != EXIT_OK)
      return status;
  }
  return check_command(o);
}

/* A closed standard descriptor would be handed to the next file opened,
 * and output meant for the terminal would land in the store's files. Each
 * closed one is filled with /dev/null opened read-only, so reading it gives
 * nothing and writing to it still fails as writing to a closed one does. */
static void fill_closed_standard_fds(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

int main(int argc, char **argv) {
  fill_closed_standard_fds();
  Options o = {0};
  Request request = REQUEST_COMMAND;
  const int status = parse_arguments(argc, argv, &o, &request);
  if (status != EXIT_OK)
    return status;
  if (request == REQUEST_HELP)
    return o.info ? write_command_help(o.info) : write_overview();
  if (request == REQUEST_VERSION) {
    static const char kVersion[] = "clipstore " CLIPSTORE_VERSION "\n";
    return write_output(kVersion, strlen(kVersion));
  }
  /* help needs no settings, and a faulty file must not hide it. */
  if (o.info->run != run_help) {
    const int config_status = apply_config_file(&o);
    if (config_status != EXIT_OK)
      return config_status;
  }
  return o.info->run(&o);
}
