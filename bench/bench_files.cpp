// SPDX-License-Identifier: MIT
// What keeping the directory in step with the index costs: the check
// before each call that clips.json is still the file last loaded or saved,
// the files a capture clears under the id it takes, and the sweep of the
// first capture after a load. Each is measured in the same loop as the
// work it adds to.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "clip_files.h"
#include "clip_store.h"
#include "clip_util.h"

namespace {

constexpr int32_t kPinnedImages = CLIP_MAX_PINNED;
constexpr int32_t kTexts = CLIP_MAX_UNPINNED - 1;
constexpr size_t kImageBytes = 2048;
constexpr size_t kTextBytes = 100;

// A store of 200 pinned images (with their files) and 499 texts of 100
// bytes, saved: captures evict texts only, so it keeps its shape.
bool make_store(const std::string &dir) {
  if (!clip_init(dir.c_str()))
    return false;
  bench::Rng rng{42};
  std::vector<unsigned char> png(kImageBytes);
  for (int32_t k = 0; k < kPinnedImages; ++k) {
    for (unsigned char &b : png)
      b = static_cast<unsigned char>(bench::next_random(&rng));
    char *r =
        clip_push_image(png.data(), static_cast<int32_t>(png.size()), nullptr);
    if (!r)
      return false;
    clip_free_string(r);
    if (!clip_pin(g_store.entries[g_store.entry_count - 1].id, 1))
      return false;
  }
  std::vector<std::string> texts;
  for (int32_t k = 0; k < kTexts; ++k)
    texts.push_back(bench::make_text(&rng, kTextBytes));
  return bench::fill_store(&g_store, texts, 0, false) &&
         clip_store_save(&g_store) && clip_init(dir.c_str());
}

// A text that is never a repeat: it starts with a serial number.
std::string next_text(bench::Rng *rng, unsigned *serial) {
  return std::to_string((*serial)++) + " " + bench::make_text(rng, kTextBytes);
}

bool capture(const std::string &text) {
  char *r = clip_push_text(text.c_str());
  clip_free_string(r);
  return r != nullptr;
}

// clip_get with the check of the index against the same lookup and copy
// without it, on the 500-clip store.
void BM_get_with_index_check(benchmark::State &state) {
  const bench::TempDir temp("files");
  const std::string &dir = temp.path;
  if (!make_store(dir)) {
    state.SkipWithError("store setup failed");
    return;
  }
  const int32_t id = g_store.entries[g_store.entry_count / 2].id;
  std::vector<double> calls, floors;
  // The lookup and copy that clip_get makes, without its check.
  auto time_floor = [&] {
    const double t0 = bench::now_seconds();
    const int32_t k = clip_store_find_index(&g_store, id);
    char *copy =
        clip_strndup(g_store.entries[k].text, strlen(g_store.entries[k].text));
    floors.push_back(bench::now_seconds() - t0);
    benchmark::DoNotOptimize(copy);
    free(copy);
  };
  for (auto _ : state) {
    const bool floor_first = bench::floor_first(calls.size());
    if (floor_first)
      time_floor();
    const double t0 = bench::now_seconds();
    char *r = clip_get(id);
    const double t1 = bench::now_seconds();
    clip_free_string(r);
    calls.push_back(t1 - t0);
    if (!floor_first)
      time_floor();
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, "get, with the index check (500 clips)", "ms",
                       calls, floors, 0,
                       "the same lookup and copy without the check");
}
BENCHMARK(BM_get_with_index_check)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What every capture adds (the check, and clearing the three names of the
// id it takes) against the whole capture, both on the same store.
void BM_capture_bookkeeping(benchmark::State &state) {
  const bench::TempDir temp("files");
  const std::string &dir = temp.path;
  if (!make_store(dir)) {
    state.SkipWithError("store setup failed");
    return;
  }
  bench::Rng rng{7};
  unsigned serial = 0;
  std::vector<double> bookkeeping, captures;
  for (auto _ : state) {
    const std::string text = next_text(&rng, &serial);
    const double t0 = bench::now_seconds();
    const int current = clip_files_current(&g_store);
    clip_files_clear_id(&g_store, g_store.next_id);
    const double t1 = bench::now_seconds();
    const bool captured = current && capture(text);
    const double t2 = bench::now_seconds();
    if (!captured) {
      state.SkipWithError(clip_last_error());
      return;
    }
    bookkeeping.push_back(t1 - t0);
    captures.push_back(t2 - t1);
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, "check and id clearing of a capture", "ms",
                       bookkeeping, captures, 0,
                       "the whole capture (500 clips, 200 image files)");
}
BENCHMARK(BM_capture_bookkeeping)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The first capture after a load sweeps the directory; the next does not.
// Both run after the same load, in turn.
void BM_first_capture_after_load(benchmark::State &state) {
  const bench::TempDir temp("files");
  const std::string &dir = temp.path;
  if (!make_store(dir)) {
    state.SkipWithError("store setup failed");
    return;
  }
  bench::Rng rng{9};
  unsigned serial = 0;
  std::vector<double> firsts, seconds;
  for (auto _ : state) {
    const std::string a = next_text(&rng, &serial);
    const std::string b = next_text(&rng, &serial);
    if (!clip_init(dir.c_str())) {
      state.SkipWithError(clip_last_error());
      return;
    }
    const double t0 = bench::now_seconds();
    const bool first = capture(a);
    const double t1 = bench::now_seconds();
    const bool second = capture(b);
    const double t2 = bench::now_seconds();
    if (!first || !second) {
      state.SkipWithError(clip_last_error());
      return;
    }
    firsts.push_back(t1 - t0);
    seconds.push_back(t2 - t1);
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, "first capture after a load (sweep)", "ms",
                       firsts, seconds, 0, "the capture after it (no sweep)");
}
BENCHMARK(BM_first_capture_after_load)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The sweep alone against the load it follows, for the per-load cost.
void BM_sweep_against_load(benchmark::State &state) {
  const bench::TempDir temp("files");
  const std::string &dir = temp.path;
  if (!make_store(dir)) {
    state.SkipWithError("store setup failed");
    return;
  }
  std::vector<double> sweeps, loads;
  for (auto _ : state) {
    const double t0 = bench::now_seconds();
    const int loaded = clip_init(dir.c_str());
    const double t1 = bench::now_seconds();
    const int swept = clip_files_sweep(&g_store);
    const double t2 = bench::now_seconds();
    if (!loaded || !swept) {
      state.SkipWithError("load or sweep failed");
      return;
    }
    loads.push_back(t1 - t0);
    sweeps.push_back(t2 - t1);
    state.SetIterationTime(t2 - t1);
  }
  bench::record_figure(state, "sweep of 200 image files", "ms", sweeps, loads,
                       0, "the load of the 500-clip index before it");
}
BENCHMARK(BM_sweep_against_load)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace
