// SPDX-License-Identifier: MIT
// The names of the store's files.
#include "clip_names.h"

#include <stdio.h>
#include <string.h>

#include "clip_util.h"

namespace {

// Builds and recognises the names of files in a store directory, working on strings alone without
// touching the disk. The builders format a path and report whether all of it fitted. The
// recognisers take a bare entry name, strip its prefix and digits, and compare the rest with the
// same endings the builders append.
#define CLIP_INDEX_NAME "clips.json"
constexpr char kIndexName[] = CLIP_INDEX_NAME;
// Indexed by ClipIndexFile, so the order must follow that enum.
constexpr const char *kIndexEndings[] = {"", ".tmp"};
constexpr char kSetAsidePrefix[] = CLIP_INDEX_NAME ".corrupt.";
#undef CLIP_INDEX_NAME

// snprintf returns the length it wanted without the NUL, so a result equal to CLIP_PATH_MAX is
// already cut.
bool fits(int len) {
  return len > 0 && len < CLIP_PATH_MAX;
}

} // namespace

bool clip_image_file_path(const char *dir_path, int32_t id, ClipImageFile file,
                          char *out, size_t out_size) {
  const int len = snprintf(out, out_size, "%s/img_%d%s", dir_path, id,
                           kClipImageEndings[file]);
  return len > 0 && static_cast<size_t>(len) < out_size;
}

int64_t clip_image_name_id(const char *name, const char **rest) {
  if (strncmp(name, "img_", 4) != 0)
    return -1;
  const char *p = name + 4;
  int64_t id = 0;
  // Past CLIP_LAST_USABLE_ID the id stops growing, so a long run of digits cannot overflow, yet p
  // still reaches its end.
  for (; *p >= '0' && *p <= '9'; ++p)
    id = id > CLIP_LAST_USABLE_ID ? id : id * 10 + (*p - '0');
  if (p == name + 4)
    return -1;
  *rest = p;
  return id > CLIP_LAST_USABLE_ID ? CLIP_LAST_USABLE_ID : id;
}

int clip_image_file_kind(const char *name, int64_t *id) {
  const char *rest;
  *id = clip_image_name_id(name, &rest);
  // rest is unset when the id is -1, so this must precede the comparisons.
  if (*id < 0)
    return -1;
  for (int kind = CLIP_IMAGE_PNG; kind <= CLIP_IMAGE_GONE; ++kind)
    if (strcmp(rest, kClipImageEndings[kind]) == 0)
      return kind;
  return -1;
}

int clip_written_image_file_kind(const char *name, int64_t *id) {
  const int kind = clip_image_file_kind(name, id);
  // A kind found proves a digit at name[4], so name[5] is readable; "img_0.png" passes.
  const bool leading_zero =
      kind >= 0 && name[4] == '0' && name[5] >= '0' && name[5] <= '9';
  return leading_zero ? -1 : kind;
}

bool clip_index_file_path(const char *dir_path, ClipIndexFile file, char *out) {
  return fits(snprintf(out, CLIP_PATH_MAX, "%s/%s%s", dir_path, kIndexName,
                       kIndexEndings[file]));
}

bool clip_set_aside_path(const char *dir_path, long t, unsigned n, char *out) {
  const int len = n == 0 ? snprintf(out, CLIP_PATH_MAX, "%s/%s%ld", dir_path,
                                    kSetAsidePrefix, t)
                         : snprintf(out, CLIP_PATH_MAX, "%s/%s%ld.%u", dir_path,
                                    kSetAsidePrefix, t, n);
  return fits(len);
}

bool clip_dir_file_path(const char *dir_path, const char *name, char *out) {
  return fits(snprintf(out, CLIP_PATH_MAX, "%s/%s", dir_path, name));
}

bool clip_is_store_file_name(const char *name) {
  const size_t index_len = sizeof kIndexName - 1;
  if (strncmp(name, kIndexName, index_len) == 0 &&
      strcmp(name + index_len, kIndexEndings[CLIP_INDEX_TMP]) == 0)
    return true;
  // The prefix alone decides; whatever follows it is accepted.
  if (strncmp(name, kSetAsidePrefix, sizeof kSetAsidePrefix - 1) == 0)
    return true;
  int64_t id;
  return clip_image_file_kind(name, &id) >= 0;
}
