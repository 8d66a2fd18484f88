// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as clips.json. clip_init must succeed and
// either load the file or set it aside (keeping its bytes) and start an
// empty history; a loaded history saved and loaded again is the same
// history. No crash, leak or hang.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>

#include "fuzz_support.h"

using namespace fuzz_support;

namespace {

// What the loader promises about any history it accepts.
void check_loaded(const ClipStoreState &rec) {
  for (int32_t k = 0; k < rec.entry_count; ++k) {
    const ClipEntry &e = rec.entries[k];
    FUZZ_CHECK(e.kind == CLIP_KIND_TEXT || e.kind == CLIP_KIND_IMAGE, "kind");
    FUZZ_CHECK(e.preview != nullptr, "preview");
    FUZZ_CHECK((e.kind == CLIP_KIND_TEXT) == (e.text != nullptr), "text");
    FUZZ_CHECK(e.kind == CLIP_KIND_IMAGE || e.label == nullptr, "label");
    FUZZ_CHECK(e.pinned == 0 || e.pinned == 1, "pinned");
    FUZZ_CHECK(e.truncated == 0 || e.truncated == 1, "truncated");
    FUZZ_CHECK(strnlen(e.hash, sizeof e.hash) <= 16, "hash");
    // Ids are never reused: next_id is above every id (up to the last).
    FUZZ_CHECK(e.id < rec.next_id || rec.next_id == INT32_MAX, "next_id");
  }
  FUZZ_CHECK(rec.next_id >= 1, "next_id below 1");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = scratch_dir();
  clear_dir(dir);
  write_file(dir + "/clips.json", data, size);
  reset_store();
  FUZZ_CHECK(clip_init(dir.c_str()) == 1, clip_last_error());
  const int set_aside = count_named(dir, "clips.json.corrupt.");
  FUZZ_CHECK(set_aside <= 1, "set aside twice");
  if (set_aside == 1) {
    FUZZ_CHECK(g_store.entry_count == 0, "history after setting aside");
    FUZZ_CHECK(size > 0, "an empty file is not set aside");
    std::string aside;
    if (DIR *d = opendir(dir.c_str())) {
      while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, "clips.json.corrupt.", 19) == 0)
          aside = read_file(dir + "/" + e->d_name);
      closedir(d);
    }
    FUZZ_CHECK(aside == std::string(reinterpret_cast<const char *>(data), size),
               "set-aside file differs from the input");
  } else {
    check_loaded(g_store);
    const std::string loaded = history_of(g_store);
    FUZZ_CHECK(clip_store_save(&g_store) == 1, clip_last_error());
    FUZZ_CHECK(load_history(dir) == loaded, "saved history loads differently");
    FUZZ_CHECK(count_named(dir, "clips.json.corrupt.") == 0,
               "the saved index was set aside");
  }
  reset_store();
  return 0;
}
