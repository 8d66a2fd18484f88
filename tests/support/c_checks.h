/* SPDX-License-Identifier: MIT
 *
 * The check of the command's C tests: CHECK(cond) says on stderr which
 * condition failed, where, and counts it in failures, which main turns into
 * the exit status. Included once, by the test's own file. */
#ifndef CLIPSTORE_TEST_C_CHECKS_H
#define CLIPSTORE_TEST_C_CHECKS_H

#include <stdio.h>

static int failures = 0; /* failed checks */

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif
