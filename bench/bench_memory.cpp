// SPDX-License-Identifier: MIT
// Peak memory of one capture into the largest store there can be (500
// unpinned and 200 pinned texts of 1 MiB), measured in a helper process of
// its own so that no other benchmark's memory counts.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "clipstore.h"

namespace {

std::string &memory_dir() {
  static std::string dir;
  return dir;
}

bool build_store() {
  if (!memory_dir().empty())
    return true;
  memory_dir() = bench::make_temp_dir("memory");
  bench::Rng rng{99};
  std::vector<std::string> texts;
  for (int32_t k = 0; k < CLIP_MAX_UNPINNED + CLIP_MAX_PINNED; ++k)
    texts.push_back(bench::make_text(&rng, CLIP_MAX_TEXT_BYTES));
  const bool ok = clip_init(memory_dir().c_str()) &&
                  bench::fill_store(&g_store, texts, CLIP_MAX_PINNED, true);
  clip_store_clear(&g_store); // the helper process loads it afresh
  return ok;
}

// The helper program, next to this one.
std::string helper_path() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0)
    return "clipstore_peak_capture";
  self[n] = '\0';
  std::string path = self;
  return path.substr(0, path.rfind('/') + 1) + "clipstore_peak_capture";
}

void BM_capture_peak_memory(benchmark::State &state) {
  if (!build_store()) {
    state.SkipWithError("store setup failed");
    return;
  }
  const std::string command = helper_path() + " '" + memory_dir() + "'";
  const std::string index = memory_dir() + "/clips.json";
  std::vector<double> peaks, indexes;
  for (auto _ : state) {
    struct stat before;
    const bool indexed = stat(index.c_str(), &before) == 0;
    FILE *child = popen(command.c_str(), "r");
    size_t peak = 0, text = 0;
    const bool read = child && fscanf(child, "%zu %zu", &peak, &text) == 2;
    const int status = child ? pclose(child) : -1;
    if (!indexed || !read || status != 0 || text == 0) {
      state.SkipWithError("peak helper failed");
      return;
    }
    peaks.push_back(static_cast<double>(peak));
    indexes.push_back(static_cast<double>(before.st_size));
  }
  bench::record_figure(state, "peak memory, capture into 700 x 1 MiB", "MiB",
                       peaks, indexes, 1.1,
                       "the index it loads (peak RSS of the process)");
}
BENCHMARK(BM_capture_peak_memory)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

namespace bench {

void remove_memory_data() {
  if (!memory_dir().empty())
    remove_tree(memory_dir());
  memory_dir().clear();
}

} // namespace bench
