// SPDX-License-Identifier: MIT
// Writes generated texts for the comparison script: the files DIR/FIRST to
// DIR/FIRST+COUNT-1, each of BYTES bytes from the benchmarks' text generator
// seeded with its number, so every run and every machine gets the same
// texts. With --ascii the texts are plain ASCII words.
//
// Usage: clipstore_make_texts [--ascii] DIR FIRST COUNT BYTES
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench_support.h"

int main(int argc, char **argv) {
  const bool ascii = argc > 1 && strcmp(argv[1], "--ascii") == 0;
  if (ascii) {
    --argc;
    ++argv;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: clipstore_make_texts [--ascii] DIR FIRST COUNT "
                    "BYTES\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long first = strtol(argv[2], nullptr, 10);
  const long count = strtol(argv[3], nullptr, 10);
  const size_t bytes = strtoul(argv[4], nullptr, 10);
  for (long n = first; n < first + count; ++n) {
    bench::Rng rng{static_cast<uint64_t>(n) * 1000003u + 17};
    // A serial number first, so that no two texts are alike.
    std::string text = ascii ? bench::make_ascii_text(&rng, bytes)
                             : bench::make_text(&rng, bytes);
    char serial[32];
    const int len = snprintf(serial, sizeof serial, "clip %06ld ", n);
    if (static_cast<size_t>(len) <= text.size()) {
      memcpy(text.data(), serial, static_cast<size_t>(len));
      // No character may be left cut by the number.
      for (size_t i = static_cast<size_t>(len);
           i < text.size() &&
           (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
           ++i)
        text[i] = ' ';
    }
    const std::string path = dir + "/" + std::to_string(n);
    if (!bench::write_file(path, text.data(), text.size())) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
