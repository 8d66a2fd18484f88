// SPDX-License-Identifier: MIT
// Shared helpers of the benchmarks: throwaway directories, generated texts,
// stores filled without a save per clip, timing, and the table of figures.
//
// Every figure is a pair measured in the same run, side by side: what
// clipstore takes, and the floor that the machine sets for the same work.
// The table reports their ratio, since absolute times drift on a shared
// machine while the ratio of two neighbouring measurements mostly does not.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "clipstore.h"

namespace bench {

// ---- Files and directories ----

// A new empty directory under $TMPDIR (or /tmp).
std::string make_temp_dir(const char *tag);
// Removes a file or a directory tree; missing paths are ignored.
void remove_tree(const std::string &path);

// A new directory under the temporary directory, removed with everything
// in it when the scope ends, whichever way the benchmark returns.
struct TempDir {
  std::string path;
  explicit TempDir(const char *tag) : path(make_temp_dir(tag)) {}
  ~TempDir() {
    remove_tree(path);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
};
std::string read_file(const std::string &path);
// The library writes the index in pieces of this size; the floors write
// theirs alike, with the same system calls.
constexpr size_t kWritePieceBytes = 256 * 1024;
// Writes bytes to path (truncating) in pieces of kWritePieceBytes; false on
// any failure.
bool write_file(const std::string &path, const void *bytes, size_t byte_count);
// Writes bytes through "<path>.tmp" and a rename over path, with the same
// calls the library makes for the index; false on any failure.
bool write_and_rename(const std::string &path, const void *bytes,
                      size_t byte_count);

// ---- Generated data ----

// A deterministic pseudo-random source (splitmix64).
struct Rng {
  uint64_t state;
};
uint64_t next_random(Rng *rng);

// Text of exactly byte_count bytes of valid UTF-8, as copied prose and
// code look: words of a fixed vocabulary separated by spaces and
// punctuation, a line break every 60 to 80 bytes (a fifth of the lines
// indented by a tab), about 3 % of the words with accented Latin or
// Cyrillic letters, 2 % holding backslashes and 4 % in double quotes. The
// word "notset" and the word "needle" in any case never occur in it.
std::string make_text(Rng *rng, size_t byte_count);

// Plain ASCII text of exactly byte_count bytes: words and spaces or
// punctuation only, nothing that a JSON string escapes.
std::string make_ascii_text(Rng *rng, size_t byte_count);

// Fills a store record with the texts, oldest first, the first pinned_count
// of them pinned, as captures would have; saves once when save is true.
bool fill_store(ClipStoreState *rec, const std::vector<std::string> &texts,
                int32_t pinned_count, bool save);

// ---- Timing ----

double now_seconds();
double median(std::vector<double> values);
// The q-quantile (0..1) of the values, interpolated between neighbours.
double quantile(std::vector<double> values, double q);

// ---- Figures ----

// One row of the table: clipstore's measurements and the floor's, taken in
// pairs (the i-th of each side by side, their order alternating from pair
// to pair), and the goal for their ratio (0 when none is set). Every
// repetition of a benchmark (--benchmark_repetitions, 3 in `make bench`) is
// one round whose pairs are added to the figure.
struct Figure {
  std::string name;
  std::string unit; // "ms" or "MiB"
  std::vector<double> clipstore;
  std::vector<double> floor;
  double goal;
  std::string floor_name;
  std::vector<double> round_ratios; // the median ratio of each round
  size_t round_pairs;               // the pairs of each round
};

// Adds one round's pairs to the figure of that name (times in seconds for
// "ms", bytes for "MiB") and shows the round as counters of the benchmark.
// The short runs with which Google Benchmark chooses the number of
// iterations are left out: a round with more pairs than the rounds kept so
// far replaces them, one with fewer is not kept.
void record_figure(benchmark::State &state, const std::string &name,
                   const std::string &unit, const std::vector<double> &ours,
                   const std::vector<double> &floor, double goal,
                   const std::string &floor_name);
// Prints every recorded figure as one table: the medians of each side, the
// median of the per-pair ratios with their quartiles, and the lowest and
// highest round median.
void print_figures(FILE *out);

// Whether the pair of this iteration times the floor first: every other
// pair does, so that neither side always runs on a cache the other warmed.
inline bool floor_first(size_t pair) {
  return pair % 2 == 1;
}

// ---- Clean-up of the data each benchmark file made ----

void remove_saved_stores();
void remove_search_data();
void remove_read_data();
void remove_memory_data();

} // namespace bench
