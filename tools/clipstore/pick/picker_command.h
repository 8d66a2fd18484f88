/* SPDX-License-Identifier: MIT
 *
 * A --picker command that the shell would only split into words and run
 * ("rofi -dmenu -i", "fzf --height=40%"), started without the shell: one
 * process fewer before the picker opens. */
#pragma once

#include <stdbool.h>

enum { kPlainCommandWords = 32 };

typedef struct PlainCommand {
  char *words;                              /* the command's copy, cut up */
  const char *argv[kPlainCommandWords + 1]; /* into it, NULL-terminated */
} PlainCommand;

/* Splits command into its words when it holds nothing the shell reads
 * otherwise: only letters, digits, "_-./,:=+%@" and spaces, at most
 * kPlainCommandWords words, the first neither an assignment nor one of the
 * shell's own words (builtins, keywords), and PATH set. False otherwise,
 * or when out of memory; free_plain_command releases it either way. */
bool split_plain_command(const char *command, PlainCommand *out);

void free_plain_command(PlainCommand *c);
