/* SPDX-License-Identifier: MIT
 *
 * A C program that only exits, linked as the command must be: dynamically,
 * with the C library and yyjson (which Debian ships as a shared library
 * only). What the command's --version costs beyond this is its own. */
#include <yyjson.h>

int main(int argc, char **argv) {
  (void)argv;
  /* A use of yyjson that never runs, so that the linker keeps it. */
  return argc > 99 ? (int)(yyjson_version() & 1) : 0;
}
