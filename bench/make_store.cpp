// SPDX-License-Identifier: MIT
// Makes a store for the comparison script in one save: the texts
// TEXTS/0 to TEXTS/COUNT-1 (as clipstore_make_texts wrote them) become
// its clips, oldest first, the first PINNED of them pinned, as that many
// captures would have left it. Filling a large history capture by capture
// would rewrite the whole index every time.
//
// Usage: clipstore_make_store DIR TEXTS COUNT PINNED
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "clipstore.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: clipstore_make_store DIR TEXTS COUNT PINNED\n");
    return 2;
  }
  const std::string texts_dir = argv[2];
  const long count = strtol(argv[3], nullptr, 10);
  const long pinned = strtol(argv[4], nullptr, 10);
  std::vector<std::string> texts;
  for (long n = 0; n < count; ++n) {
    texts.push_back(bench::read_file(texts_dir + "/" + std::to_string(n)));
    if (texts.back().empty()) {
      fprintf(stderr, "clipstore_make_store: no text %s/%ld\n",
              texts_dir.c_str(), n);
      return 1;
    }
  }
  if (!clip_init(argv[1]) ||
      !bench::fill_store(&g_store, texts, static_cast<int32_t>(pinned), true)) {
    fprintf(stderr, "clipstore_make_store: %s\n", clip_last_error());
    return 1;
  }
  return 0;
}
