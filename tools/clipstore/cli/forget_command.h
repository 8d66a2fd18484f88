/* SPDX-License-Identifier: MIT
 *
 * `clipstore forget --older-than DURATION`: the unpinned clips of that age
 * or older erased at once. */
#ifndef CLIPSTORE_FORGET_COMMAND_H
#define CLIPSTORE_FORGET_COMMAND_H

#include "options.h"

int run_forget(const Options *o);

#endif
