/* SPDX-License-Identifier: MIT
 *
 * Text made safe to show on one line of a terminal or a picker. A clip or
 * a label may hold characters that drive a terminal (C0 and C1 controls:
 * U+009B is CSI, U+009D OSC), that reorder the text around them (bidi
 * controls), that break the line (U+2028, U+2029) or that are not seen at
 * all (zero-width and other invisible format characters): each is shown as
 * a space, so a line shows what the clip holds and nothing else. Bytes
 * that are not UTF-8 are shown as U+FFFD. */
#define _DEFAULT_SOURCE
#include <string.h>

#include "visible_text.h"

static const char kReplacement[] = "\xef\xbf\xbd"; /* U+FFFD */

/* Decodes the UTF-8 sequence at s (len > 0 bytes left): its length, with
 * the code point in *cp, or 0 when s starts no valid sequence (overlong
 * forms, surrogates and values past U+10FFFF included). */
static size_t decode_utf8(const unsigned char *s, size_t len, uint32_t *cp) {
  const unsigned char c = s[0];
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, min = 0x80, *cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, min = 0x800, *cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (len < n)
    return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xc0) != 0x80)
      return 0;
    *cp = *cp << 6 | (s[i] & 0x3f);
  }
  if (*cp < min || *cp > 0x10ffff || (*cp >= 0xd800 && *cp <= 0xdfff))
    return 0;
  return n;
}

bool is_hidden_or_control(uint32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || /* C0, DEL, C1 */
         c == 0x061c ||                          /* Arabic letter mark */
         c == 0x180e ||                          /* Mongolian vowel sep. */
         (c >= 0x200b && c <= 0x200f) ||         /* zero-width, LRM, RLM */
         (c >= 0x2028 && c <= 0x202e) ||         /* separators, embeddings */
         (c >= 0x2060 && c <= 0x206f) ||         /* joiners, isolates, others */
         c == 0xfeff ||                          /* zero-width no-break space */
         (c >= 0xfff9 && c <= 0xfffb) ||         /* interlinear annotation */
         (c >= 0xe0000 && c <= 0xe007f);         /* tags */
}

bool is_utf8(const unsigned char *bytes, size_t len, bool cut) {
  for (size_t i = 0; i < len;) {
    uint32_t cp;
    const size_t n = decode_utf8(bytes + i, len - i, &cp);
    if (n == 0)
      return cut && len - i < 4 && bytes[i] >= 0xc2;
    i += n;
  }
  return true;
}

size_t next_visible(const char *text, size_t len, const char **shown,
                    size_t *shown_len) {
  const unsigned char *s = (const unsigned char *)text;
  uint32_t cp = 0;
  const size_t n = decode_utf8(s, len, &cp);
  if (n == 0) {
    *shown = kReplacement;
    *shown_len = sizeof kReplacement - 1;
    return 1;
  }
  if (is_hidden_or_control(cp)) {
    *shown = " ";
    *shown_len = 1;
  } else {
    *shown = text;
    *shown_len = n;
  }
  return n;
}

void write_visible(const char *text, size_t len, FILE *out) {
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    i += next_visible(text + i, len - i, &shown, &shown_len);
    /* The command writes from one thread: the unlocked form spares a lock
     * per byte of every listed line. */
    for (size_t k = 0; k < shown_len; ++k)
      putc_unlocked(shown[k], out);
  }
}

void visible_copy(const char *text, size_t len, char *out, size_t size) {
  size_t used = 0;
  for (size_t i = 0; i < len;) {
    const char *shown;
    size_t shown_len;
    i += next_visible(text + i, len - i, &shown, &shown_len);
    if (used + shown_len + 1 > size)
      break;
    memcpy(out + used, shown, shown_len);
    used += shown_len;
  }
  if (size > 0)
    out[used] = '\0';
}
