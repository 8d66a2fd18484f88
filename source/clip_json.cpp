// SPDX-License-Identifier: MIT
// The JSON answers: a listed clip and an image clip's object.
#include "clip_json.h"

#include <stdlib.h>
#include <string.h>

#include "clip_index_write.h"
#include "clip_names.h"
#include "clip_util.h"

namespace {

// A JSON string for clip_get's image object, escaped as the index is but
// with every other byte copied as it is, so it never fails on content; with
// out NULL only measures. Returns the bytes written (or needed).
size_t put_json_string(char *out, const char *s) {
  size_t n = 0;
  auto put = [&](const char *bytes, size_t len) {
    if (out)
      memcpy(out + n, bytes, len);
    n += len;
  };
  put("\"", 1);
  for (const char *p = s; *p; ++p) {
    size_t len;
    const char *escape = clip_json_escape(static_cast<unsigned char>(*p), &len);
    if (escape)
      put(escape, len);
    else
      put(p, 1);
  }
  put("\"", 1);
  return n;
}

// Writes the image object of clip_get into out (NULL measures).
size_t put_image_object(char *out, const char *path, const char *label) {
  static const char kPathKey[] = "{\"image_path\":";
  static const char kLabelKey[] = ",\"label\":";
  size_t n = 0;
  auto put_raw = [&](const char *s, size_t len) {
    if (out)
      memcpy(out + n, s, len);
    n += len;
  };
  put_raw(kPathKey, sizeof kPathKey - 1);
  n += put_json_string(out ? out + n : nullptr, path);
  if (label) {
    put_raw(kLabelKey, sizeof kLabelKey - 1);
    n += put_json_string(out ? out + n : nullptr, label);
  }
  put_raw("}", 1);
  return n;
}

} // namespace

yyjson_mut_val *clip_listed_object(yyjson_mut_doc *doc, const ClipEntry &ent) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  const bool ok =
      obj && yyjson_mut_obj_add_int(doc, obj, "id", ent.id) &&
      yyjson_mut_obj_add_int(doc, obj, "ts", ent.ts) &&
      yyjson_mut_obj_add_str(doc, obj, "kind",
                             ent.kind == CLIP_KIND_IMAGE ? "image" : "text") &&
      yyjson_mut_obj_add_str(doc, obj, "preview",
                             ent.preview ? ent.preview : "") &&
      yyjson_mut_obj_add_bool(doc, obj, "pinned", ent.pinned != 0);
  return ok ? obj : nullptr;
}

char *clip_image_object(const char *dir_path, const ClipEntry &ent) {
  char path[CLIP_PATH_MAX];
  clip_image_file_path(dir_path, ent.id, CLIP_IMAGE_PNG, path, sizeof path);
  const size_t len = put_image_object(nullptr, path, ent.label);
  char *out = static_cast<char *>(malloc(len + 1));
  if (!out)
    return nullptr;
  put_image_object(out, path, ent.label);
  out[len] = '\0';
  return out;
}
