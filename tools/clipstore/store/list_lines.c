/* SPDX-License-Identifier: MIT
 *
 * The "ID<TAB>PREVIEW" lines of list and search, built from the loaded
 * clips (list) or the library's JSON array (search) while the store is
 * locked. An image's line is built from its
 * file: "[image WxH png SIZE: label]", with the width and height from the
 * PNG header; when the file cannot be read as a PNG, the stored preview.
 * Every line is written as it is shown (visible_text.c), so no preview or
 * label drives the terminal or breaks the line. */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yyjson.h>

#include "clipstore.h"
#include "list_lines.h"
#include "messages.h"
#include "png_signature.h"
#include "store_dir.h"
#include "visible_text.h"

/* An image's description is cut where the library cuts previews. */
#define LINE_PREVIEW_MAX 127

/* The signature, then the IHDR chunk's length, type, width and height. */
#define PNG_HEADER_BYTES 24

typedef struct PngFacts {
  uint32_t width, height;
  long long size; /* of the file, in bytes */
} PngFacts;

static uint32_t big_endian_32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
         (uint32_t)p[3];
}

static bool parse_png_header(const unsigned char *h, PngFacts *facts) {
  /* After the signature: the IHDR chunk's length, 13, and its type. */
  static const unsigned char kIhdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  if (!is_png(h, PNG_HEADER_BYTES) || memcmp(h + 8, kIhdr, sizeof kIhdr) != 0)
    return false;
  facts->width = big_endian_32(h + 16);
  facts->height = big_endian_32(h + 20);
  return facts->width > 0 && facts->height > 0;
}

/* Reads the header of a regular file without blocking on anything else,
 * and never through a symbolic link, which could describe a file outside
 * the store. */
static bool read_png_facts(const char *path, PngFacts *facts) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  unsigned char header[PNG_HEADER_BYTES];
  struct stat st;
  const bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      pread(fd, header, sizeof header, 0) == (ssize_t)sizeof header &&
      parse_png_header(header, facts);
  close(fd);
  if (ok)
    facts->size = (long long)st.st_size;
  return ok;
}

/* A size as people read it: "812 B", "2.0 KiB", "26 KiB", "1.2 MiB"
 * (units of 1024, one decimal below 10). */
static void format_size(long long bytes, char *out, size_t size) {
  static const char *const kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) {
    snprintf(out, size, "%lld B", bytes);
    return;
  }
  double value = (double)bytes / 1024;
  size_t unit = 0;
  for (; value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]; ++unit)
    value /= 1024;
  snprintf(out, size, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
}

bool describe_image(int32_t id, const char *label, char *out, size_t size) {
  char path[CLIP_DIR_MAX + 32];
  PngFacts facts;
  /* The locked store's file, named as the library names it, whether the
   * store is loaded or read through its read index. */
  clip_store_image_path(locked_store_path(), id, path, sizeof path);
  if (!read_png_facts(path, &facts))
    return false;
  char size_text[32];
  format_size(facts.size, size_text, sizeof size_text);
  const bool has_label = label && *label;
  snprintf(out, size, "[image %ux%u png %s%s%s]", (unsigned)facts.width,
           (unsigned)facts.height, size_text, has_label ? ": " : "",
           has_label ? label : "");
  return true;
}

bool describe_image_clip(int32_t id, char *out, size_t size) {
  char *label = NULL;
  const bool described =
      clip_get_label(id, &label) && describe_image(id, label, out, size);
  clip_free_string(label);
  return described;
}

/* The length of text cut to at most max bytes, on a UTF-8 boundary. */
static size_t utf8_cut(const char *text, size_t max) {
  size_t len = strnlen(text, max + 1);
  if (len <= max)
    return len;
  len = max;
  while (len > 0 && ((unsigned char)text[len] & 0xc0) == 0x80)
    --len;
  return len;
}

/* One clip's line: an image's description of its file when there is one
 * (image not NULL), else the stored preview. */
static void put_line(int32_t id, bool pinned, const char *image,
                     const char *preview, FILE *out) {
  fprintf(out, "%d\t", id);
  if (pinned)
    fputs("* ", out);
  if (image)
    write_visible(image, utf8_cut(image, LINE_PREVIEW_MAX), out);
  else
    write_visible(preview ? preview : "", preview ? strlen(preview) : 0, out);
  fputc('\n', out);
}

static void write_clip_line(yyjson_val *clip, FILE *out) {
  const int32_t id = (int32_t)yyjson_get_sint(yyjson_obj_get(clip, "id"));
  char image[2 * LINE_PREVIEW_MAX];
  const bool described =
      yyjson_equals_str(yyjson_obj_get(clip, "kind"), "image") &&
      describe_image_clip(id, image, sizeof image);
  put_line(id, yyjson_get_bool(yyjson_obj_get(clip, "pinned")),
           described ? image : NULL,
           yyjson_get_str(yyjson_obj_get(clip, "preview")), out);
}

int write_listed_lines(int32_t skip, int32_t limit, FILE *out) {
  const int32_t count = clip_count();
  if (count < 0)
    return store_failure();
  if (skip < 0)
    skip = 0;
  for (int32_t k = skip, listed = 0; k < count && listed < limit;
       ++k, ++listed) {
    const ClipEntry *e = clip_entry_at(k);
    if (!e)
      return store_failure();
    write_entry_line(e, out);
  }
  return EXIT_OK;
}

void write_entry_line(const ClipEntry *e, FILE *out) {
  char image[2 * LINE_PREVIEW_MAX];
  const bool described = e->kind == CLIP_KIND_IMAGE &&
                         describe_image(e->id, e->label, image, sizeof image);
  put_line(e->id, e->pinned != 0, described ? image : NULL, e->preview, out);
}

int write_clip_lines(const char *json, size_t len, FILE *out) {
  yyjson_doc *doc = yyjson_read(json, len, 0);
  yyjson_val *array = yyjson_doc_get_root(doc);
  if (!yyjson_is_arr(array)) {
    yyjson_doc_free(doc);
    return fail("unexpected result from the library");
  }
  size_t i, count;
  yyjson_val *clip;
  yyjson_arr_foreach(array, i, count, clip) write_clip_line(clip, out);
  yyjson_doc_free(doc);
  return EXIT_OK;
}

bool parse_clip_id(const char *text, int32_t *out) {
  int64_t value = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX)
      return false;
  }
  if (p == text)
    return false;
  if (*p != '\0' && *p != '\t' && strcmp(p, "\n") != 0)
    return false;
  *out = (int32_t)value;
  return true;
}
