// SPDX-License-Identifier: MIT
// One copy recorded by a clipboard watcher, through the command's own entry
// point as the watcher programs call it (the pause check, the store
// directory's lock, the store loaded or its change check, the push, the
// lock released), against the library's push alone on a store that is
// already loaded. The watcher is a long-lived process
// that sees copy after copy, so both run in this one process, alternating.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "clipstore.h"

extern "C" {
#include "messages.h"
#include "store_dir.h"
#include "watched_capture.h"
}

namespace {

constexpr int32_t kHistory = CLIP_MAX_UNPINNED;

std::string size_name(size_t bytes) {
  return std::to_string(bytes / 1024) + " KiB";
}

// A saved history of 500 texts of clip_bytes each, then nothing loaded.
bool make_history(const std::string &dir, size_t clip_bytes) {
  bench::Rng rng{clip_bytes * 3 + 5};
  std::vector<std::string> texts;
  for (int32_t k = 0; k < kHistory; ++k)
    texts.push_back(bench::make_text(&rng, clip_bytes));
  const bool ok =
      clip_init(dir.c_str()) && bench::fill_store(&g_store, texts, 0, true);
  clip_close();
  return ok;
}

// Puts a serial number at the start of the text, so no copy is a repeat.
void number(std::string *text, unsigned serial) {
  char digits[16];
  const int len = snprintf(digits, sizeof digits, "%08u ", serial);
  memcpy(text->data(), digits, std::min<size_t>(len, text->size()));
}

void BM_watcher_copy(benchmark::State &state) {
  const size_t clip_bytes = static_cast<size_t>(state.range(0));
  bench::TempDir dir("watch");
  if (!make_history(dir.path, clip_bytes)) {
    state.SkipWithError(clip_last_error());
    return;
  }
  bench::Rng rng{clip_bytes * 11 + 3};
  std::string text = bench::make_text(&rng, clip_bytes);
  std::vector<double> copies, floors;
  unsigned serial = 0;
  keep_stores_loaded(KEPT_STORE_MAX_BYTES); // as the watchers do
  // The floor is the push of the same kind of copy into the same history,
  // loaded beforehand (untimed) when the watcher left nothing loaded.
  auto time_floor = [&]() -> bool {
    // The watcher gives the library its locked directory by a path
    // through /proc: the store it keeps is the one this path leads to.
    const char *loaded = clip_loaded_dir();
    struct stat held, named;
    const bool kept = loaded && stat(loaded, &held) == 0 &&
                      stat(dir.path.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev &&
                      held.st_ino == named.st_ino;
    if (!kept && !clip_init(dir.path.c_str()))
      return false;
    number(&text, serial++);
    const double t0 = bench::now_seconds();
    char *result = clip_push_text_top(text.c_str());
    floors.push_back(bench::now_seconds() - t0);
    clip_free_string(result);
    return result != nullptr;
  };
  for (auto _ : state) {
    if (bench::floor_first(copies.size()) && !time_floor()) {
      state.SkipWithError(clip_last_error());
      return;
    }
    number(&text, serial++);
    int32_t id = 0;
    const double t0 = bench::now_seconds();
    const int status = capture_watched_copy(
        dir.path.c_str(), reinterpret_cast<const unsigned char *>(text.data()),
        text.size(), nullptr, &id);
    const double t1 = bench::now_seconds();
    if (status != EXIT_OK || id == 0) {
      state.SkipWithError("the watcher's capture failed");
      return;
    }
    copies.push_back(t1 - t0);
    if (floors.size() < copies.size() && !time_floor()) {
      state.SkipWithError(clip_last_error());
      return;
    }
    state.SetIterationTime(t1 - t0);
  }
  release_kept_store();
  bench::record_figure(
      state,
      "watcher, one copy into 500 clips of " + size_name(clip_bytes) +
          " (the capture as the watchers call it)",
      "ms", copies, floors, 0, "the library's push into the loaded store");
}
BENCHMARK(BM_watcher_copy)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
