/* SPDX-License-Identifier: MIT
 *
 * The PNG signature: the eight bytes every PNG file starts with. */
#include <string.h>

#include "png_signature.h"

bool is_png(const unsigned char *bytes, size_t len) {
  static const unsigned char kSignature[8] = {0x89, 'P',  'N',  'G',
                                              '\r', '\n', 0x1a, '\n'};
  return len >= sizeof kSignature &&
         memcmp(bytes, kSignature, sizeof kSignature) == 0;
}
