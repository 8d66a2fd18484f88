// SPDX-License-Identifier: MIT
// Runs every benchmark, then prints the table of ratios. With
// --table=FILE the table goes to FILE instead of standard output.
#include <stdio.h>
#include <string.h>

#include "bench_support.h"

int main(int argc, char **argv) {
  const char *table_path = nullptr;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--table=", 8) == 0)
      table_path = argv[i] + 8;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::remove_saved_stores();
  bench::remove_search_data();
  bench::remove_read_data();
  bench::remove_memory_data();
  FILE *out = table_path ? fopen(table_path, "w") : stdout;
  if (!out) {
    perror(table_path);
    return 1;
  }
  bench::print_figures(out);
  if (out != stdout)
    fclose(out);
  return 0;
}
