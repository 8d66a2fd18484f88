// SPDX-License-Identifier: MIT
// The index a store's record must be saved as, made by yyjson's own writer:
// what the tests and the fuzz targets compare the library's writer with.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include <yyjson.h>

#include "clipstore.h"

// yyjson's YYJSON_WRITE_PRETTY output of the index document of a store, or
// nullopt when yyjson refuses it (a string that is not valid UTF-8).
inline std::optional<std::string> yyjson_index(const ClipStoreState &rec) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_val *clips = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_int(doc, root, "next_id", rec.next_id);
  yyjson_mut_obj_add_val(doc, root, "clips", clips);
  for (int32_t k = 0; k < rec.entry_count; ++k) {
    const ClipEntry &e = rec.entries[k];
    const bool image = e.kind == CLIP_KIND_IMAGE;
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_int(doc, obj, "id", e.id);
    yyjson_mut_obj_add_int(doc, obj, "ts", e.ts);
    yyjson_mut_obj_add_str(doc, obj, "kind", image ? "image" : "text");
    yyjson_mut_obj_add_str(doc, obj, "preview", e.preview ? e.preview : "");
    yyjson_mut_obj_add_bool(doc, obj, "pinned", e.pinned != 0);
    yyjson_mut_obj_add_str(doc, obj, "hash", e.hash);
    yyjson_mut_obj_add_bool(doc, obj, "truncated", e.truncated != 0);
    if (image && e.label)
      yyjson_mut_obj_add_str(doc, obj, "label", e.label);
    if (!image)
      yyjson_mut_obj_add_str(doc, obj, "text", e.text ? e.text : "");
    yyjson_mut_arr_append(clips, obj);
  }
  yyjson_mut_doc_set_root(doc, root);
  size_t len = 0;
  char *json = yyjson_mut_write(doc, YYJSON_WRITE_PRETTY, &len);
  yyjson_mut_doc_free(doc);
  if (!json)
    return std::nullopt;
  std::string out(json, len);
  free(json);
  return out;
}
