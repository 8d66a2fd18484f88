// SPDX-License-Identifier: MIT
// Search in 700 texts of 1 MiB against ripgrep on the same bytes in one
// file, read from the page cache.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "clipstore.h"

extern char **environ;

namespace {

constexpr int32_t kTexts = CLIP_MAX_UNPINNED + CLIP_MAX_PINNED;
constexpr size_t kTextBytes = CLIP_MAX_TEXT_BYTES;

// A store record held apart from the process-wide one, and the same texts
// as lines of one file for ripgrep.
struct SearchData {
  ClipStoreState rec;
  std::string file;
  bool ready;
};

std::string &search_dir() {
  static std::string dir;
  return dir;
}

bool build(SearchData *data, const char *name,
           const std::vector<std::string> &texts) {
  if (search_dir().empty())
    search_dir() = bench::make_temp_dir("search");
  memset(&data->rec, 0, sizeof data->rec);
  data->rec.next_id = 1;
  data->rec.initialized = 1;
  snprintf(data->rec.store_dir, sizeof data->rec.store_dir, "%s",
           search_dir().c_str());
  data->file = search_dir() + "/" + name + ".txt";
  std::string joined;
  joined.reserve(texts.size() * (kTextBytes + 1));
  for (const std::string &t : texts) {
    joined += t;
    joined += '\n';
  }
  data->ready = bench::fill_store(&data->rec, texts, CLIP_MAX_PINNED, false) &&
                bench::write_file(data->file, joined.data(), joined.size());
  return data->ready;
}

SearchData g_words, g_letter_a;

// Texts of words, each holding "NEEDLE" a third of the way in and
// "needle" two thirds of the way in.
SearchData &word_data() {
  SearchData &data = g_words;
  if (data.ready)
    return data;
  bench::Rng rng{42};
  std::vector<std::string> texts;
  for (int32_t k = 0; k < kTexts; ++k) {
    std::string t = bench::make_text(&rng, kTextBytes);
    memcpy(t.data() + kTextBytes / 3, " NEEDLE ", 8);
    memcpy(t.data() + 2 * kTextBytes / 3, " needle ", 8);
    texts.push_back(std::move(t));
  }
  build(&data, "words", texts);
  return data;
}

// The worst case of a naive matcher: texts of "a" only.
SearchData &letter_a_data() {
  SearchData &data = g_letter_a;
  if (data.ready)
    return data;
  const std::vector<std::string> texts(kTexts, std::string(kTextBytes, 'a'));
  build(&data, "letter-a", texts);
  return data;
}

// Runs `rg -c -i -F -- query file` with its output thrown away; the
// process's whole run is timed. Returns the seconds, or -1.
double time_ripgrep(const std::string &query, const std::string &file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char *argv[] = {"rg", "-c",          "-i",         "-F",
                        "--", query.c_str(), file.c_str(), nullptr};
  const double t0 = bench::now_seconds();
  pid_t pid;
  const int spawned = posix_spawnp(&pid, "rg", &actions, nullptr,
                                   const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double t1 = bench::now_seconds();
  // Exit 1 means no line matched, which is a normal answer here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return -1;
  return t1 - t0;
}

void run_search(benchmark::State &state, SearchData &data,
                const std::string &query, bool expect_hits,
                const std::string &name) {
  if (!data.ready) {
    state.SkipWithError("search data setup failed");
    return;
  }
  if (time_ripgrep(query, data.file) < 0) { // also fills the page cache
    state.SkipWithError("ripgrep (rg) did not run");
    return;
  }
  std::vector<double> searches, floors;
  for (auto _ : state) {
    const bool floor_first = bench::floor_first(searches.size());
    const double rg_before = floor_first ? time_ripgrep(query, data.file) : 0;
    const double t0 = bench::now_seconds();
    char *result = clip_search_impl(&data.rec, query.c_str(), 0);
    const double t1 = bench::now_seconds();
    const double rg = floor_first ? rg_before : time_ripgrep(query, data.file);
    const bool found = result && strcmp(result, "[]") != 0;
    clip_free_string(result);
    if (!result || found != expect_hits || rg < 0) {
      state.SkipWithError("unexpected search result");
      return;
    }
    searches.push_back(t1 - t0);
    floors.push_back(rg);
    state.SetIterationTime(t1 - t0);
  }
  bench::record_figure(state, name, "ms", searches, floors, 1.0,
                       "rg -c -i -F on one file, page cache");
}

void BM_search_no_match(benchmark::State &state) {
  run_search(state, word_data(), "notset", false, "search 734 MB, no match");
}
BENCHMARK(BM_search_no_match)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_search_every_text(benchmark::State &state) {
  run_search(state, word_data(), "needle", true,
             "search 734 MB, match in each");
}
BENCHMARK(BM_search_every_text)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_search_worst_case(benchmark::State &state) {
  run_search(state, letter_a_data(), std::string(1000, 'a') + "b", false,
             "search 734 MB, 1000 a + b");
}
BENCHMARK(BM_search_worst_case)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void release(SearchData &data) {
  clip_store_clear(&data.rec);
  data.ready = false;
}

} // namespace

namespace bench {

void remove_search_data() {
  release(g_words);
  release(g_letter_a);
  if (!search_dir().empty())
    remove_tree(search_dir());
  search_dir().clear();
}

} // namespace bench
