/* SPDX-License-Identifier: MIT
 *
 * Writes the help from the command table: the overview lists the commands,
 * a command's help shows its usage line, what it does, its options and an
 * example. */
#include "help.h"

#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "command_table.h"
#include "messages.h"

/* The text is built whole and written at once, so that a failed write
 * fails the command as any other output does. */
typedef struct HelpText {
  char bytes[8192];
  size_t len;
} HelpText;

static void add(HelpText *t, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

static void add(HelpText *t, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n =
      vsnprintf(t->bytes + t->len, sizeof t->bytes - t->len, fmt, args);
  va_end(args);
  if (n > 0)
    t->len += (size_t)n < sizeof t->bytes - t->len
                  ? (size_t)n
                  : sizeof t->bytes - 1 - t->len;
}

/* Help text in the column after an option, broken at spaces so that no
 * line is longer than 79 columns. */
static void add_wrapped(HelpText *t, const char *text) {
  enum { kColumn = 25, kWidth = 79 };
  size_t column = kColumn;
  while (*text) {
    const size_t word = strcspn(text, " ");
    if (column > kColumn && column + 1 + word > kWidth) {
      add(t, "\n%*s", kColumn - 1, "");
      column = kColumn - 1;
    }
    add(t, " %.*s", (int)word, text);
    column += 1 + word;
    text += word;
    text += strspn(text, " ");
  }
  add(t, "\n");
}

/* One option's line: its syntax, then its help in a column. */
static void add_option_line(HelpText *t, const OptionRow *row) {
  char syntax[64] = "";
  if (row->value == VALUE_REQUIRED)
    snprintf(syntax, sizeof syntax, "%s %s", row->name, row->value_name);
  else if (row->value == VALUE_OPTIONAL)
    snprintf(syntax, sizeof syntax, "%s[=%s]", row->name, row->value_name);
  else
    snprintf(syntax, sizeof syntax, "%s", row->name);
  add(t, "  %-22s", syntax);
  add_wrapped(t, row->help);
}

static void add_option_lines(HelpText *t, OptionTable table) {
  for (size_t k = 0; k < table.count; ++k)
    if (table.rows[k].help)
      add_option_line(t, &table.rows[k]);
}

static void add_usage_line(HelpText *t, const CommandInfo *c) {
  char options[512] = "";
  append_usage_options(c->options, options, sizeof options);
  add(t, "Usage: clipstore [--dir DIR] %s%s%s%s\n", c->name,
      *c->arguments ? " " : "", c->arguments, options);
}

int write_command_help(const CommandInfo *c) {
  HelpText t = {.len = 0};
  add_usage_line(&t, c);
  add(&t, "\n%s\nOptions:\n", c->about);
  add_option_lines(&t, c->options);
  add_option_lines(&t, kCommonOptions);
  add(&t, "  %-22s %s\n", "--help, -h", "show this help");
  add(&t, "\nExample:\n  %s\n", c->example);
  return write_output(t.bytes, t.len);
}

int write_overview(void) {
  HelpText t = {.len = 0};
  add(&t, "Usage: clipstore [--dir DIR] COMMAND [ARGS]\n\n"
          "Keeps a clipboard history of texts and PNG images in one "
          "directory.\n\nCommands:\n");
  for (size_t i = 0; i < kCommandCount; ++i)
    add(&t, "  %-10s %s\n", kCommands[i].name, kCommands[i].summary);
  add(&t,
      "\n"
      "'clipstore help COMMAND' or 'clipstore COMMAND --help' shows a\n"
      "command's usage, options and an example.\n"
      "\n"
      "The store is DIR, else $CLIPSTORE_DIR, else the config file's dir, "
      "else\n"
      "$XDG_DATA_HOME/clipstore, else ~/.local/share/clipstore.\n"
      "\n"
      "Settings (dir, keep, primary, ignore-window, picker, paste, ...) may\n"
      "go in ~/.config/clipstore/config, one 'key = value' a line; an option\n"
      "overrides its key, and status shows each setting in force.\n"
      "\n"
      "Options:\n");
  add_option_lines(&t, kCommonOptions);
  add(&t, "  %-22s %s\n  %-22s %s\n", "--help, -h", "show this help",
      "--version", "show the version");
  add(&t, "\nExit status: 0 success, 1 failure (\"clipstore: MESSAGE\" on "
          "standard\nerror), 2 usage error (nothing is changed).\n");
  return write_output(t.bytes, t.len);
}

int run_help(const Options *o) {
  if (o->positional_count == 0)
    return write_overview();
  const CommandInfo *c = find_command(o->positional[0]);
  if (!c)
    return usage_error("unknown command '%s'", o->positional[0]);
  return write_command_help(c);
}
