/* SPDX-License-Identifier: MIT
 *
 * The commands on the store of the table in main.c: store, list, search,
 * get, pin, unpin, delete and wipe. */
#ifndef CLIPSTORE_STORE_COMMANDS_H
#define CLIPSTORE_STORE_COMMANDS_H

#include "options.h"

int run_store(const Options *o);
int run_list(const Options *o);
int run_search(const Options *o);
int run_get(const Options *o);
int run_pin(const Options *o);
int run_unpin(const Options *o);
int run_delete(const Options *o);
int run_wipe(const Options *o);

#endif
