/* SPDX-License-Identifier: MIT
 *
 * The "ID<TAB>PREVIEW" lines of list and search, built from the library's
 * JSON array. */
#include <yyjson.h>

#include "cli.h"

/* Writes one line; control characters become spaces so that a line stays
 * one line with one TAB. */
static void write_clip_line(yyjson_val *clip, FILE *out) {
  fprintf(out, "%lld\t",
          (long long)yyjson_get_sint(yyjson_obj_get(clip, "id")));
  if (yyjson_get_bool(yyjson_obj_get(clip, "pinned")))
    fputs("* ", out);
  const char *preview = yyjson_get_str(yyjson_obj_get(clip, "preview"));
  for (const char *p = preview ? preview : ""; *p; ++p) {
    const unsigned char c = (unsigned char)*p;
    fputc(c < 0x20 || c == 0x7f ? ' ' : c, out);
  }
  fputc('\n', out);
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
