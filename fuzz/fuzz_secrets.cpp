// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes through the command's scan for secrets
// (tools/clipstore/common/secret_text.c). No read outside the text, and the
// same answer wherever the text stands: at each offset of the scan's
// 32-byte blocks, and with a space on either side (a token stays a word
// of its own, a card number stays alone). No crash or hang.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" {
#include "secret_text.h"
}

namespace {

void check_same(SecretKind got, SecretKind expected, const char *where) {
  if (got == expected)
    return;
  fprintf(stderr, "check failed: %s found %s, the text alone %s\n", where,
          secret_kind_name(got), secret_kind_name(expected));
  abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const SecretKind kind = find_secret(data, size);
  std::vector<unsigned char> room(size + 32);
  for (size_t shift = 1; shift < 32; ++shift) {
    if (size)
      memcpy(room.data() + shift, data, size);
    check_same(find_secret(room.data() + shift, size), kind, "shifted");
  }
  std::vector<unsigned char> spaced(size + 2, ' ');
  if (size)
    memcpy(spaced.data() + 1, data, size);
  check_same(find_secret(spaced.data(), spaced.size()), kind, "spaced");
  return 0;
}
