// SPDX-License-Identifier: MIT
// Helpers of the fuzz targets: one scratch store directory per process, a
// check that aborts with a message (libFuzzer keeps the input), and a full
// history digest for comparing two stores.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clip_names.h"
#include "clip_store.h"
#include "clip_utf8.h"
#include "clip_util.h"

#define FUZZ_CHECK(cond, what)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "check failed: %s (%s:%d): %s\n", #cond, __FILE__,       \
              __LINE__, std::string(what).c_str());                            \
      abort();                                                                 \
    }                                                                          \
  } while (0)

namespace fuzz_support {

// Removes every entry of the directory (files only: the store makes no
// subdirectories, and the targets make none).
inline void clear_dir(const std::string &dir) {
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

// A scratch directory made once per process and removed at exit.
inline const std::string &scratch_dir() {
  static std::string dir = [] {
    const char *base = getenv("TMPDIR");
    std::string templ =
        std::string(base && *base ? base : "/tmp") + "/clipstore-fuzz-XXXXXX";
    if (!mkdtemp(templ.data()))
      abort();
    return templ;
  }();
  static const bool cleanup = [] {
    atexit([] {
      clear_dir(scratch_dir());
      rmdir(scratch_dir().c_str());
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

inline std::string read_file(const std::string &path) {
  std::string bytes;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      bytes.append(buf, n);
    fclose(f);
  }
  return bytes;
}

inline void write_file(const std::string &path, const void *bytes,
                       size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    abort();
  if (size > 0 && fwrite(bytes, 1, size, f) != size)
    abort();
  fclose(f);
}

// Names in the directory starting with prefix.
inline int count_named(const std::string &dir, const char *prefix) {
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      n += strncmp(e->d_name, prefix, strlen(prefix)) == 0 ? 1 : 0;
    closedir(d);
  }
  return n;
}

// Every field of every entry, and next_id.
inline std::string history_of(const ClipStoreState &rec) {
  std::string out = "next_id=" + std::to_string(rec.next_id) + "\n";
  for (int32_t k = 0; k < rec.entry_count; ++k) {
    const ClipEntry &e = rec.entries[k];
    out += std::to_string(e.id) + "|" + std::to_string(e.ts) + "|" +
           std::to_string(e.kind) + "|" + std::to_string(e.pinned) + "|" +
           e.hash + "|" + std::to_string(e.truncated) + "|" +
           (e.preview ? e.preview : "<null>") + "|" +
           (e.text ? "t:" + std::string(e.text) : "<null>") + "|" +
           (e.label ? "l:" + std::string(e.label) : "<null>") + "\n";
  }
  return out;
}

// The history that the directory's index loads as, into a record of its
// own; "<...>" when it does not load.
inline std::string load_history(const std::string &dir) {
  auto *rec = static_cast<ClipStoreState *>(calloc(1, sizeof(ClipStoreState)));
  snprintf(rec->store_dir, sizeof rec->store_dir, "%s", dir.c_str());
  std::string history = clip_store_load(rec)
                            ? history_of(*rec)
                            : std::string("<") + clip_last_error() + ">";
  clip_store_clear(rec);
  free(rec);
  return history;
}

// Releases the process-wide store, as at library load.
inline void reset_store() {
  clip_store_clear(&g_store);
  memset(&g_store, 0, sizeof g_store);
}

} // namespace fuzz_support
