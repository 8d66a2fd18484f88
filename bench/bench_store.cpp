// SPDX-License-Identifier: MIT
// Capture into a full store and loading it, against writing and reading the
// same index bytes.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <yyjson.h>

#include "bench_support.h"
#include "clipstore.h"

namespace {

constexpr int32_t kFullStore = CLIP_MAX_UNPINNED;
// Clips of 1 MiB make the largest store there can be: 500 unpinned clips
// and as many pinned ones as may be.
constexpr size_t kLargestClip = CLIP_MAX_TEXT_BYTES;

// A directory holding a saved store of clips of one size: 500 of them, or
// for clips of 1 MiB the largest store there can be.
struct SavedStore {
  std::string dir;
  size_t clip_bytes;
  int32_t clip_count;
};

int32_t pinned_clips(size_t clip_bytes) {
  return clip_bytes >= kLargestClip ? CLIP_MAX_PINNED : 0;
}

// Texts as copied prose and code look, or plain ASCII words.
enum class Texts { realistic, ascii };

std::map<std::pair<size_t, Texts>, SavedStore> &saved_stores() {
  static std::map<std::pair<size_t, Texts>, SavedStore> stores;
  return stores;
}

const SavedStore &saved_store(size_t clip_bytes,
                              Texts kind = Texts::realistic) {
  auto &stores = saved_stores();
  auto found = stores.find({clip_bytes, kind});
  if (found != stores.end())
    return found->second;
  const int32_t pinned = pinned_clips(clip_bytes);
  SavedStore store{bench::make_temp_dir("store"), clip_bytes,
                   kFullStore + pinned};
  bench::Rng rng{clip_bytes};
  std::vector<std::string> texts;
  for (int32_t k = 0; k < store.clip_count; ++k)
    texts.push_back(kind == Texts::ascii
                        ? bench::make_ascii_text(&rng, clip_bytes)
                        : bench::make_text(&rng, clip_bytes));
  if (!clip_init(store.dir.c_str()) ||
      !bench::fill_store(&g_store, texts, pinned, true)) {
    fprintf(stderr, "store setup failed: %s\n", clip_last_error());
    exit(1);
  }
  return stores.emplace(std::make_pair(clip_bytes, kind), store).first->second;
}

std::string size_name(size_t bytes) {
  if (bytes >= 1024 * 1024)
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return bytes >= 1024 ? std::to_string(bytes / 1024) + " KiB"
                       : std::to_string(bytes) + " B";
}

// A capture that is never a repeat: the text starts with a serial number.
// With kept set, the library keeps its saved entries, as a watcher has it.
void capture_against_floor(benchmark::State &state, bool kept) {
  const size_t clip_bytes = static_cast<size_t>(state.range(0));
  const SavedStore &store = saved_store(clip_bytes);
  clip_keep_saved_entries(kept ? 1 : 0);
  if (!clip_init(store.dir.c_str())) {
    state.SkipWithError(clip_last_error());
    return;
  }
  const std::string index = store.dir + "/clips.json";
  // The floor's file sits beside the index, never over it: replacing
  // clips.json would be another process's save, which the next capture
  // would load again.
  const std::string floor_file = store.dir + "/floor.json";
  bench::Rng rng{clip_bytes * 7 + 1};
  std::string text = bench::make_text(&rng, clip_bytes);
  std::vector<double> captures, floors;
  unsigned serial = 0;
  // The floor writes the bytes of the index as the last capture left it.
  auto time_floor = [&]() -> bool {
    const std::string bytes = bench::read_file(index);
    const double t0 = bench::now_seconds();
    const bool written =
        bench::write_and_rename(floor_file, bytes.data(), bytes.size());
    floors.push_back(bench::now_seconds() - t0);
    return written;
  };
  for (auto _ : state) {
    if (bench::floor_first(captures.size()) && !time_floor()) {
      state.SkipWithError("floor write failed");
      return;
    }
    char number[16];
    const int len = snprintf(number, sizeof number, "%08u ", serial++);
    memcpy(text.data(), number, std::min<size_t>(len, text.size()));
    const double t0 = bench::now_seconds();
    char *result = clip_push_text(text.c_str());
    const double t1 = bench::now_seconds();
    if (!result) {
      state.SkipWithError(clip_last_error());
      return;
    }
    clip_free_string(result);
    captures.push_back(t1 - t0);
    if (floors.size() < captures.size() && !time_floor()) {
      state.SkipWithError("floor write failed");
      return;
    }
    state.SetIterationTime(t1 - t0);
  }
  clip_keep_saved_entries(0);
  bench::record_figure(
      state,
      std::string(kept ? "kept-entries capture, " : "capture, ") +
          std::to_string(store.clip_count) + " clips of " +
          size_name(clip_bytes),
      "ms", captures, floors, kept ? 1.1 : 1.2,
      "write the same index bytes to a tmp file, rename");
}

void BM_capture(benchmark::State &state) {
  capture_against_floor(state, false);
}

// The same with the clips' saved bytes kept from one save to the next:
// only the new clip is serialised, the index written in one gathered write.
void BM_capture_kept(benchmark::State &state) {
  capture_against_floor(state, true);
}
BENCHMARK(BM_capture_kept)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture)
    ->Arg(100)
    ->Arg(4096)
    ->Arg(65536)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// A capture into the largest store takes seconds, so Google Benchmark would
// run one per round, always before its floor; four make two pairs of each
// order (the second writer of 730 MB waits for the first one's pages).
BENCHMARK(BM_capture)
    ->Arg(kLargestClip)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a load: read the file into a padded buffer and parse it in
// place with yyjson, building nothing from it. The buffer is kept from one
// call to the next, so the floor pays no fresh pages for it.
bool read_and_parse(const std::string &path) {
  static std::vector<char> buffer;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  rewind(f);
  if (buffer.size() < static_cast<size_t>(size) + YYJSON_PADDING_SIZE)
    buffer.resize(static_cast<size_t>(size) + YYJSON_PADDING_SIZE);
  const size_t got = fread(buffer.data(), 1, static_cast<size_t>(size), f);
  fclose(f);
  memset(buffer.data() + got, 0, YYJSON_PADDING_SIZE);
  yyjson_doc *doc = yyjson_read_opts(buffer.data(), got, YYJSON_READ_INSITU,
                                     nullptr, nullptr);
  const bool ok = doc && yyjson_is_obj(yyjson_doc_get_root(doc));
  yyjson_doc_free(doc);
  return ok;
}

void load_against_floor(benchmark::State &state, const SavedStore &store,
                        const std::string &name) {
  const std::string index = store.dir + "/clips.json";
  std::vector<double> loads, floors;
  for (auto _ : state) {
    const bool floor_first = bench::floor_first(loads.size());
    double t0 = bench::now_seconds();
    bool parsed = floor_first && read_and_parse(index);
    double t1 = bench::now_seconds();
    if (floor_first)
      floors.push_back(t1 - t0);
    t0 = bench::now_seconds();
    const int loaded = clip_init(store.dir.c_str());
    t1 = bench::now_seconds();
    loads.push_back(t1 - t0);
    if (!floor_first) {
      const double t2 = bench::now_seconds();
      parsed = read_and_parse(index);
      floors.push_back(bench::now_seconds() - t2);
    }
    if (!loaded || !parsed || g_store.entry_count != kFullStore) {
      state.SkipWithError("load failed");
      return;
    }
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, name, "ms", loads, floors, 1.3,
                       "read the file, parse it with yyjson in place");
}

void BM_load(benchmark::State &state) {
  const size_t clip_bytes = static_cast<size_t>(state.range(0));
  load_against_floor(state, saved_store(clip_bytes),
                     "load, 500 clips of " + size_name(clip_bytes));
}
BENCHMARK(BM_load)->Arg(100)->Arg(4096)->Arg(65536)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void BM_load_ascii(benchmark::State &state) {
  const size_t clip_bytes = static_cast<size_t>(state.range(0));
  load_against_floor(state, saved_store(clip_bytes, Texts::ascii),
                     "load, 500 plain ASCII clips of " + size_name(clip_bytes));
}
BENCHMARK(BM_load_ascii)
    ->Arg(4096)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace bench {

void remove_saved_stores() {
  for (auto &entry : saved_stores())
    remove_tree(entry.second.dir);
  saved_stores().clear();
}

} // namespace bench
