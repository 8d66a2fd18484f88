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
std::string read_file(const std::string &path);
// Writes bytes to path (truncating); false on any failure.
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

// ---- Figures ----

// One row of the table: clipstore's measurement, the floor's, and the goal
// for their ratio (0 when none is set).
struct Figure {
  std::string name;
  std::string unit; // "ms" or "MiB"
  double clipstore;
  double floor;
  double goal;
  std::string floor_name;
};

// Records (or replaces) a figure and shows it as counters of the benchmark.
void record_figure(benchmark::State &state, const Figure &figure);
// Prints every recorded figure as one table.
void print_figures(FILE *out);

// ---- Clean-up of the data each benchmark file made ----

void remove_saved_stores();
void remove_search_data();
void remove_read_data();
void remove_memory_data();

} // namespace bench
