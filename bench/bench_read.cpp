// SPDX-License-Identifier: MIT
// Listing, fetching and the capture's fingerprint with its UTF-8 check,
// against copying the same bytes with memcpy.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "clip_hash.h"
#include "clip_store.h"
#include "clip_utf8.h"
#include "clipstore.h"

namespace {

constexpr size_t kListedClipBytes = 4096;

// An empty string means no store has been built yet; open_full_store sets it and remove_read_data
// clears it again.
std::string &read_dir() {
  static std::string dir;
  return dir;
}

// Opens (building it the first time) a saved store of 500 clips of 4 KiB.
bool open_full_store() {
  if (read_dir().empty()) {
    // The directory name is set before the build has succeeded. After a failed build a later call
    // skips this block, and the entry count tested below decides whether the store can be used.
    read_dir() = bench::make_temp_dir("read");
    bench::Rng rng{7};
    std::vector<std::string> texts;
    for (int32_t k = 0; k < CLIP_MAX_UNPINNED; ++k)
      texts.push_back(bench::make_text(&rng, kListedClipBytes));
    if (!clip_init(read_dir().c_str()) ||
        !bench::fill_store(&g_store, texts, 0, true))
      return false;
  }
  // Loads again on each call, since benchmarks of other files point g_store at their own
  // directories in the same process.
  return clip_init(read_dir().c_str()) &&
         g_store.entry_count == CLIP_MAX_UNPINNED;
}

// Times one result-making call against a memcpy of the result's bytes.
template <typename Call>
void against_memcpy(benchmark::State &state, const std::string &name,
                    Call call) {
  std::vector<double> calls, floors;
  // A destination of its own, a page apart from the result's block.
  std::vector<char> copy;
  char *previous = nullptr; // the last result, copied first every other pair
  auto time_copy = [&](const char *result) {
    const size_t len = strlen(result);
    // Growing happens before the clock starts, and resize writes zeros, so the copy pays for no
    // fresh pages. The three extra pages cover the largest offset below: up to 4096 bytes to a
    // page boundary and up to 4095 more.
    if (copy.size() < len + 3 * 4096)
      copy.resize(len + 3 * 4096);
    // Puts the destination half a page from the source in page offset. With the buffer at offset
    // 16 and the result at offset 100, the pointer moves 4080 bytes to a page boundary, then (100
    // + 2048) % 4096 = 2148 further.
    char *to = copy.data() + 4096 -
               reinterpret_cast<uintptr_t>(copy.data()) % 4096 +
               (reinterpret_cast<uintptr_t>(result) + 2048) % 4096;
    const double t0 = bench::now_seconds();
    memcpy(to, result, len);
    // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped.
    benchmark::ClobberMemory();
    floors.push_back(bench::now_seconds() - t0);
  };
  for (auto _ : state) {
    if (previous && bench::floor_first(calls.size()))
      time_copy(previous);
    const double t0 = bench::now_seconds();
    char *result = call();
    const double t1 = bench::now_seconds();
    if (!result) {
      clip_free_string(previous);
      state.SkipWithError(clip_last_error());
      return;
    }
    calls.push_back(t1 - t0);
    // True when this pair has no copy yet: in the first pass, where there is no previous result,
    // and whenever the call went first.
    if (floors.size() < calls.size())
      time_copy(result);
    // The old result lives until here because a copy-first pair reads it. One result is therefore
    // still held during each call after the first.
    clip_free_string(previous);
    previous = result;
    state.SetIterationTime(t1 - t0);
  }
  clip_free_string(previous);
  bench::record_figure(state, name, "ms", calls, floors, 0,
                       "memcpy of the result's bytes");
}

void BM_list_full_store(benchmark::State &state) {
  if (!open_full_store()) {
    state.SkipWithError("store setup failed");
    return;
  }
  against_memcpy(state, "list all 500 clips",
                 [] { return clip_list(0, CLIP_MAX_UNPINNED); });
}
BENCHMARK(BM_list_full_store)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_get_oldest_clip(benchmark::State &state) {
  if (!open_full_store()) {
    state.SkipWithError("store setup failed");
    return;
  }
  const int32_t oldest = g_store.entries[0].id;
  against_memcpy(state, "get a 4 KiB clip (oldest of 500)",
                 [oldest] { return clip_get(oldest); });
}
BENCHMARK(BM_get_oldest_clip)->UseManualTime()->Unit(benchmark::kMicrosecond);

// What a capture computes over its text before storing it.
void BM_fingerprint_and_utf8_check(benchmark::State &state) {
  bench::Rng rng{11};
  const std::string text = bench::make_text(&rng, CLIP_MAX_TEXT_BYTES);
  std::vector<char> copy(text.size());
  std::vector<double> checks, floors;
  for (auto _ : state) {
    char hash[17];
    const bool floor_first = bench::floor_first(checks.size());
    double t0 = bench::now_seconds();
    if (floor_first) {
      memcpy(copy.data(), text.data(), text.size());
      benchmark::ClobberMemory();
      floors.push_back(bench::now_seconds() - t0);
    }
    t0 = bench::now_seconds();
    const int valid = clip_utf8_valid(text.data(), text.size());
    clip_hash_text(text.data(), text.size(), hash);
    // The hash is not used otherwise, so this keeps its computation from being removed.
    benchmark::DoNotOptimize(hash);
    const double t1 = bench::now_seconds();
    checks.push_back(t1 - t0);
    if (!floor_first) {
      const double t2 = bench::now_seconds();
      memcpy(copy.data(), text.data(), text.size());
      benchmark::ClobberMemory();
      floors.push_back(bench::now_seconds() - t2);
    }
    // Tested after both timings, so the branch counts in neither.
    if (!valid) {
      state.SkipWithError("generated text is not valid UTF-8");
      return;
    }
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, "fingerprint + UTF-8 check, 1 MiB", "ms", checks,
                       floors, 0, "memcpy of the same 1 MiB");
}
BENCHMARK(BM_fingerprint_and_utf8_check)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

namespace bench {

void remove_read_data() {
  if (!read_dir().empty())
    remove_tree(read_dir());
  read_dir().clear();
}

} // namespace bench
