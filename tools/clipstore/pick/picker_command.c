/* SPDX-License-Identifier: MIT
 *
 * Splitting a plain --picker command into words (picker_command.h). Such a
 * command means the same to the shell and to posix_spawnp: no quotes,
 * expansions, redirections or separators, and a first word that names a
 * program the shell looks up on PATH as posix_spawnp does. A shell's own
 * word (echo, exec, if...) can mean something else there, so it keeps the
 * shell, as does any command not made of plain words. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>

#include "picker_command.h"

static bool is_plain_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || strchr("_-./,:=+%@ ", c);
}

/* The builtins and keywords of dash and bash: a first word the shell may
 * run itself. */
static const char *const kShellWords[] = {
    ".",       ":",       "[",         "[[",       "alias",   "bg",
    "bind",    "break",   "builtin",   "caller",   "case",    "cd",
    "chdir",   "command", "compgen",   "complete", "compopt", "continue",
    "coproc",  "declare", "dirs",      "disown",   "do",      "done",
    "echo",    "elif",    "else",      "enable",   "esac",    "eval",
    "exec",    "exit",    "export",    "false",    "fc",      "fg",
    "fi",      "for",     "function",  "getopts",  "hash",    "help",
    "history", "if",      "in",        "jobs",     "kill",    "let",
    "local",   "logout",  "mapfile",   "popd",     "printf",  "pushd",
    "pwd",     "read",    "readarray", "readonly", "return",  "select",
    "set",     "shift",   "shopt",     "source",   "suspend", "test",
    "then",    "time",    "times",     "trap",     "true",    "type",
    "typeset", "ulimit",  "umask",     "unalias",  "unset",   "until",
    "wait",    "while"};

static bool is_shell_word(const char *word) {
  for (size_t i = 0; i < sizeof kShellWords / sizeof kShellWords[0]; ++i)
    if (strcmp(word, kShellWords[i]) == 0)
      return true;
  return false;
}

bool split_plain_command(const char *command, PlainCommand *out) {
  *out = (PlainCommand){0};
  if (!command || !getenv("PATH"))
    return false;
  for (const char *p = command; *p; ++p)
    if (!is_plain_byte(*p))
      return false;
  if (!(out->words = strdup(command)))
    return false;
  size_t n = 0;
  char *save = NULL;
  for (char *w = strtok_r(out->words, " ", &save); w;
       w = strtok_r(NULL, " ", &save)) {
    if (n == kPlainCommandWords)
      return false;
    out->argv[n++] = w;
  }
  out->argv[n] = NULL;
  return n > 0 && !strchr(out->argv[0], '=') && !is_shell_word(out->argv[0]);
}

void free_plain_command(PlainCommand *c) {
  free(c->words);
  *c = (PlainCommand){0};
}
