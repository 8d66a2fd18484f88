// SPDX-License-Identifier: MIT
// Private declarations of the names of the store's files: the index, its
// temporary and set-aside copies, and the files of each image clip. Every
// such name is built or recognised here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The files of an image clip, "img_<id>" with one of these endings: the
// image, its temporary while it is written, its removal marker.
enum ClipImageFile { CLIP_IMAGE_PNG, CLIP_IMAGE_TMP, CLIP_IMAGE_GONE };
constexpr const char *kClipImageEndings[] = {".png", ".png.tmp", ".png.gone"};

// Writes "<dir_path>/img_<id><ending>" into out (cut to out_size); false
// when it was cut, since a cut path names another file.
bool clip_image_file_path(const char *dir_path, int32_t id, ClipImageFile file,
                          char *out, size_t out_size);

// The id of a name "img_<digits><rest>" (ids too large for 32 bits count as
// CLIP_LAST_USABLE_ID) with *rest set after the digits; -1 for other names.
int64_t clip_image_name_id(const char *name, const char **rest);

// Which of the image files a directory entry's name is, with its id (as
// clip_image_name_id gives it) in *id; -1 for any other name.
int clip_image_file_kind(const char *name, int64_t *id);
// The same for the names the store itself writes, whose id has no leading
// zero: "img_04.png" is -1 here, since no clip's file is named so.
int clip_written_image_file_kind(const char *name, int64_t *id);

// The index "clips.json" and the temporary a save writes before renaming it
// over the index.
enum ClipIndexFile { CLIP_INDEX, CLIP_INDEX_TMP };

// Writes "<dir_path>/<index file>" into out (CLIP_PATH_MAX bytes); false
// when it would be cut.
bool clip_index_file_path(const char *dir_path, ClipIndexFile file, char *out);

// Writes the path of a set-aside index, "<dir_path>/clips.json.corrupt.<t>"
// and, for n > 0, ".<n>" after it, into out (CLIP_PATH_MAX bytes); false
// when it would be cut.
bool clip_set_aside_path(const char *dir_path, long t, unsigned n, char *out);

// Writes "<dir_path>/<name>" into out (CLIP_PATH_MAX bytes); false when it
// would be cut.
bool clip_dir_file_path(const char *dir_path, const char *name, char *out);

// Whether a directory entry is a file the store creates, other than the
// index itself: the index's temporary and set-aside copies, the image files
// with their temporaries and removal markers.
bool clip_is_store_file_name(const char *name);
