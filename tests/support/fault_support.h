// SPDX-License-Identifier: MIT
// Helpers of the fault tests: whole-directory snapshots, a history digest
// that two stores can be compared by, a consistency check of a store
// record, a probe that loads an index into a record of its own, a check of
// the image files against the index, and a fetch by another process.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <yyjson.h>

#include <map>
#include <set>
#include <string>

#include "clip_names.h"
#include "clip_store.h"
#include "clip_utf8.h"
#include "clip_util.h"
#include "test_support.h"

namespace fault_support {

using test_support::list_dir;
using test_support::read_file;
using test_support::remove_tree;
using test_support::write_file;

// The regular files of a directory, name to bytes.
using Files = std::map<std::string, std::string>;

inline Files read_files(const std::string &dir) {
  Files files;
  for (const std::string &name : list_dir(dir)) {
    struct stat st;
    const std::string path = dir + "/" + name;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files[name] = read_file(path);
  }
  return files;
}

// Empties the directory (creating it if needed) and writes the files.
inline void restore_files(const std::string &dir, const Files &files) {
  mkdir(dir.c_str(), 0700);
  for (const std::string &name : list_dir(dir))
    remove_tree(dir + "/" + name);
  for (const auto &[name, bytes] : files)
    write_file(dir + "/" + name, bytes);
}

// Every field of every entry but the capture time, and next_id: two
// stores with the same digest hold the same history.
inline std::string history_of(const ClipStoreState &rec) {
  std::string out = "next_id=" + std::to_string(rec.next_id) + "\n";
  for (int32_t k = 0; k < rec.entry_count; ++k) {
    const ClipEntry &e = rec.entries[k];
    out += std::to_string(e.id) + "|" + std::to_string(e.kind) + "|" +
           std::to_string(e.pinned) + "|" + e.hash + "|" +
           std::to_string(e.truncated) + "|" +
           (e.preview ? e.preview : "<null>") + "|" +
           (e.text ? e.text : "<null>") + "|" + (e.label ? e.label : "<null>") +
           "\n";
  }
  return out;
}

inline bool valid_utf8(const char *s) {
  return s == nullptr || clip_utf8_valid(s, strlen(s));
}

// What is wrong with an initialised store record, or "" when nothing.
inline std::string store_problems(const ClipStoreState &rec) {
  if (rec.entry_count < 0 || rec.entry_count > rec.entry_capacity)
    return "entry_count outside 0..entry_capacity";
  if (rec.entry_count > 0 && !rec.entries)
    return "entries missing";
  if (rec.next_id < 1)
    return "next_id below 1";
  std::set<int32_t> ids;
  for (int32_t k = 0; k < rec.entry_count; ++k) {
    const ClipEntry &e = rec.entries[k];
    const std::string at = "entry " + std::to_string(e.id) + ": ";
    if (!ids.insert(e.id).second)
      return at + "id repeated";
    if (e.id >= rec.next_id)
      return at + "id not below next_id";
    if (e.kind != CLIP_KIND_TEXT && e.kind != CLIP_KIND_IMAGE)
      return at + "bad kind";
    if (!e.preview)
      return at + "no preview";
    if ((e.kind == CLIP_KIND_TEXT) != (e.text != nullptr))
      return at + "text present for the wrong kind";
    if (e.kind == CLIP_KIND_TEXT && e.label)
      return at + "label on a text clip";
    const size_t hash_len = strnlen(e.hash, sizeof e.hash);
    if (hash_len != 0 && hash_len != 16)
      return at + "bad hash length";
    if (!valid_utf8(e.preview) || !valid_utf8(e.text) || !valid_utf8(e.label))
      return at + "string is not valid UTF-8";
  }
  return "";
}

// Loads the directory's index into a record of its own and returns its
// history digest, or a text starting with "<" when it does not load.
inline std::string probe_history(const std::string &dir) {
  auto *rec = static_cast<ClipStoreState *>(calloc(1, sizeof(ClipStoreState)));
  snprintf(rec->store_dir, sizeof rec->store_dir, "%s", dir.c_str());
  std::string history = clip_store_load(rec) ? history_of(*rec)
                                             : std::string("<load failed: ") +
                                                   clip_last_error() + ">";
  clip_store_clear(rec);
  free(rec);
  return history;
}

inline bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() &&
         s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline bool starts_with(const std::string &s, const std::string &head) {
  return s.compare(0, head.size(), head) == 0;
}

// Names of the directory that a save or an image write leaves behind
// only when it fails to clean up.
inline std::set<std::string> temporary_files(const std::string &dir) {
  std::set<std::string> found;
  for (const std::string &name : list_dir(dir))
    if (ends_with(name, ".tmp"))
      found.insert(name);
  return found;
}

// What is wrong with the image files of dir against its index on disk, or
// "": every img_<id>.png must be the file of an image clip the index lists,
// and no image temporary or removal marker may be left.
inline std::string stray_image_files(const std::string &dir) {
  auto *rec = static_cast<ClipStoreState *>(calloc(1, sizeof(ClipStoreState)));
  snprintf(rec->store_dir, sizeof rec->store_dir, "%s", dir.c_str());
  std::string problem;
  if (!clip_store_load(rec))
    problem = std::string("index does not load: ") + clip_last_error();
  for (const std::string &name : list_dir(dir)) {
    if (!problem.empty())
      break;
    const char *rest;
    const int64_t id = clip_image_name_id(name.c_str(), &rest);
    if (id < 0)
      continue;
    if (strcmp(rest, ".png") != 0) {
      problem = name + " is left";
      continue;
    }
    const int32_t k = clip_store_find_index(rec, static_cast<int32_t>(id));
    if (k < 0 || rec->entries[k].kind != CLIP_KIND_IMAGE ||
        name != "img_" + std::to_string(id) + ".png")
      problem = name + " is not the file of a listed image";
  }
  clip_store_clear(rec);
  free(rec);
  return problem;
}

// What another process fetches for image clip id: a fresh clip_init on dir,
// clip_get, and the bytes of the file it names; "<...>" on failure.
inline std::string image_in_other_process(const std::string &dir, int32_t id) {
  int fds[2];
  if (pipe(fds) != 0)
    return "<pipe failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = "<init failed>";
    if (clip_init(dir.c_str())) {
      char *json = clip_get(id);
      yyjson_doc *doc = json ? yyjson_read(json, strlen(json), 0) : nullptr;
      yyjson_val *path = yyjson_obj_get(yyjson_doc_get_root(doc), "image_path");
      out = path ? read_file(yyjson_get_str(path))
                 : std::string("<get failed: ") + clip_last_error() + ">";
      yyjson_doc_free(doc);
      clip_free_string(json);
    }
    const bool written = write(fds[1], out.data(), out.size()) ==
                         static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    got.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "<child failed>";
}

inline int count_set_aside(const std::string &dir) {
  int n = 0;
  for (const std::string &name : list_dir(dir))
    n += starts_with(name, "clips.json.corrupt.") ? 1 : 0;
  return n;
}

} // namespace fault_support
