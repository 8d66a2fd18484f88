/* SPDX-License-Identifier: MIT
 *
 * Text shown on one line: every character that would drive a terminal,
 * break the line or hide is shown as a space, every byte that is not UTF-8
 * as U+FFFD. */
#ifndef CLIPSTORE_VISIBLE_TEXT_H
#define CLIPSTORE_VISIBLE_TEXT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Whether the code point drives a terminal, breaks the line, reorders the
 * text around it or is not seen at all (controls, separators, bidi
 * controls, zero-width and other invisible format characters). */
bool is_hidden_or_control(uint32_t c);
/* Whether the len bytes are UTF-8; a text cut short (cut) may end inside a
 * character, which the capture cuts off anyway. */
bool is_utf8(const unsigned char *bytes, size_t len, bool cut);
/* Looks at the character at text (len > 0 bytes left): sets what shows in
 * its place (the character itself, a space for a hidden or control
 * character, U+FFFD for a byte that is not UTF-8) and returns the number
 * of bytes it takes. */
size_t next_visible(const char *text, size_t len, const char **shown,
                    size_t *shown_len);
/* Writes len bytes of text to out as they are shown. */
void write_visible(const char *text, size_t len, FILE *out);
/* The same into out (size bytes, NUL-terminated), cut at a character when
 * it does not fit: for text echoed in a message. */
void visible_copy(const char *text, size_t len, char *out, size_t size);

#endif
