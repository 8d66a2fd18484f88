/* SPDX-License-Identifier: MIT
 *
 * Reads options from the command line by their table, and writes the
 * table's usage line. */
#include "option_table.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

const OptionRow *find_option(OptionTable table, const char *arg) {
  for (size_t k = 0; k < table.count; ++k) {
    const OptionRow *row = &table.rows[k];
    const size_t n = strlen(row->name);
    if (strncmp(arg, row->name, n) == 0 &&
        (arg[n] == '\0' || (arg[n] == '=' && row->value != VALUE_NONE)))
      return row;
  }
  return NULL;
}

bool option_value(int argc, char **argv, int *i, const OptionRow *row,
                  const char **value) {
  const char *arg = argv[*i];
  const size_t n = strlen(row->name);
  *value = NULL;
  if (arg[n] == '=')
    *value = arg + n + 1;
  else if (row->value == VALUE_REQUIRED) {
    if (*i + 1 >= argc)
      return false;
    *value = argv[++*i];
  }
  return true;
}

static bool append(char *out, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

static bool append(char *out, size_t size, const char *fmt, ...) {
  const size_t used = strlen(out);
  va_list args;
  va_start(args, fmt);
  const int n = vsnprintf(out + used, size - used, fmt, args);
  va_end(args);
  return n >= 0 && (size_t)n < size - used;
}

/* "--limit N", "--paste[=KEYS]" or "--json". */
static bool append_option_syntax(const OptionRow *row, char *out, size_t size) {
  if (row->value == VALUE_REQUIRED)
    return append(out, size, "%s %s", row->name, row->value_name);
  if (row->value == VALUE_OPTIONAL)
    return append(out, size, "%s[=%s]", row->name, row->value_name);
  return append(out, size, "%s", row->name);
}

bool append_usage_options(OptionTable table, char *out, size_t size) {
  bool ok = true, in_group = false;
  for (size_t k = 0; k < table.count && ok; ++k) {
    const OptionRow *row = &table.rows[k];
    if (!row->help)
      continue;
    if (row->one_of_group && in_group)
      ok = append(out, size, " | ");
    else
      ok = (!in_group || append(out, size, "]")) && append(out, size, " [");
    ok = ok && append_option_syntax(row, out, size);
    if (!row->one_of_group)
      ok = ok && append(out, size, "]");
    in_group = row->one_of_group;
  }
  return ok && (!in_group || append(out, size, "]"));
}

bool append_group_names(OptionTable table, char *out, size_t size) {
  bool ok = true, first = true;
  for (size_t k = 0; k < table.count && ok; ++k) {
    const OptionRow *row = &table.rows[k];
    if (row->help && row->one_of_group) {
      ok = append(out, size, "%s%s", first ? "" : ", ", row->name);
      first = false;
    }
  }
  return ok;
}
