// SPDX-License-Identifier: MIT
// Private declarations of text search.
#pragma once

#include <stddef.h>

#include "clipstore.h"

// 1 when needle occurs in haystack with ASCII letters A-Z folded to a-z
// (every other byte compared exactly), else 0. Linear time.
int ci_contains(const char *haystack, const char *needle);

// The same on counted byte strings.
int ci_contains_n(const char *haystack, size_t haystack_len, const char *needle,
                  size_t needle_len);

// The score of a text that contains query ignoring case: 0 for an empty
// query, 1500 - offset for an exact-case first occurrence below offset 500,
// 1000 for one further on, 100 when only a case-folded match exists.
int clip_search_score(const char *text, size_t text_len, const char *query,
                      size_t query_len);
