// SPDX-License-Identifier: MIT
// Private declarations of the JSON answers the library hands to hosts.
#pragma once

#include <yyjson.h>

#include "clipstore.h"

// The object that lists a clip: "id", "ts", "kind", "preview" and "pinned"
// in this order (search results add their "score"); NULL when out of memory.
yyjson_mut_val *clip_listed_object(yyjson_mut_doc *doc, const ClipEntry &ent);

// clip_get's answer for an image clip of the store in dir_path, a new heap
// string {"image_path":...,"label":...} ("label" only when the clip has
// one); NULL when out of memory.
char *clip_image_object(const char *dir_path, const ClipEntry &ent);
