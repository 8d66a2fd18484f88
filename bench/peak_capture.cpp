// SPDX-License-Identifier: MIT
// Helper process of the peak-memory benchmark: opens a store as a watcher
// would, resets the peak resident size, captures one new 1 MiB text, and
// prints "<peak bytes> <store text bytes>" for the capture alone.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "clipstore.h"

namespace {

// A "Vm...:" line of /proc/self/status in bytes, or 0.
size_t status_bytes(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f)
    return 0;
  char line[256];
  size_t kib = 0;
  const size_t key_len = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, key_len) == 0)
      sscanf(line + key_len, "%zu", &kib);
  fclose(f);
  return kib * 1024;
}

// Sets the peak resident size back to the current one.
bool reset_peak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f)
    return false;
  const bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s STORE_DIR\n", argv[0]);
    return 2;
  }
  if (!clip_init(argv[1])) {
    fprintf(stderr, "clip_init: %s\n", clip_last_error());
    return 1;
  }
  size_t text_bytes = 0;
  for (int32_t k = 0; k < g_store.entry_count; ++k)
    text_bytes += g_store.entries[k].text ? strlen(g_store.entries[k].text) : 0;
  bench::Rng rng{static_cast<uint64_t>(getpid())};
  std::string text = bench::make_text(&rng, CLIP_MAX_TEXT_BYTES);
  char number[32];
  const int len = snprintf(number, sizeof number, "%d ", getpid());
  memcpy(text.data(), number, static_cast<size_t>(len));
  if (!reset_peak()) {
    fprintf(stderr, "cannot reset the peak resident size\n");
    return 1;
  }
  char *result = clip_push_text(text.c_str());
  const size_t peak = status_bytes("VmHWM:");
  if (!result) {
    fprintf(stderr, "clip_push_text: %s\n", clip_last_error());
    return 1;
  }
  clip_free_string(result);
  printf("%zu %zu\n", peak, text_bytes);
  return 0;
}
